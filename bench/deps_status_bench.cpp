// The desktop's tool list (`deps_status`: each outside program's version probe in turn, then the
// downloaded speech models) against the same five version commands run one after another by sh.
#include <filesystem>
#include <string>

#include "bench_setup.hpp"
#include "bench_support.hpp"
#include "core/media/whisper_setup.hpp"
#include "core/tools/tools.hpp"

namespace {

const std::filesystem::path& data_dir() {
    static const std::filesystem::path dir = bench::fresh_folder();
    return dir;
}

tools::Toolbox box() {
    tools::Toolbox b;
    b.data_dir = data_dir();
    return b;
}

const std::string SPEECH_PROBE = "import faster_whisper,sys;sys.stdout.write(faster_whisper.__version__)";

// The programs the tool box finds, quoted for sh; a missing one stays a bare name (the shell
// then fails to start it, as the probe does).
std::string quoted(tools::Tool tool, const std::string& fallback) {
    std::string path = fallback;
    try {
        path = box().path(tool).string();
    } catch (const std::exception&) {
    }
    return "'" + path + "'";
}

double ours() {
    return bench::seconds([] {
        auto rows = box().status();
        bench::keep(rows);
        bench::keep(whisper_setup::models(whisper_setup::models_dir(data_dir())));
    });
}

double theirs() {
    static const std::string line = quoted(tools::Tool::YtDlp, "yt-dlp") + " --version; " +
                                    quoted(tools::Tool::Ffmpeg, "ffmpeg") + " -version; " +
                                    quoted(tools::Tool::Aria2c, "aria2c") + " --version; " +
                                    quoted(tools::Tool::Js, "node") + " --version; " +
                                    quoted(tools::Tool::Python, "python3") + " -c '" + SPEECH_PROBE + "'";
    return bench::seconds([] { bench::keep(bench::run_quiet({"sh", "-c", line})); });
}

}  // namespace

int main(int argc, char** argv) {
    const int status = bench::main(argc, argv,
                                   {{.name = "tool status: five version probes",
                                     .ours = "klipso deps_status",
                                     .theirs = "sh running the five commands",
                                     .run_ours = ours,
                                     .run_theirs = theirs,
                                     .goal = "<= 1.1x"}});
    std::error_code ec;
    std::filesystem::remove_all(data_dir(), ec);
    return status;
}
