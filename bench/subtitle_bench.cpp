// Converting a 50,000-cue SRT file to WebVTT: our reader and writer (file in, file out) against
// `ffmpeg -i in.srt out.vtt` doing the same conversion (the goal is to be faster).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_support.hpp"
#include "core/media/subtitle.hpp"

// POSIX leaves this declaration to the program. Passing it to posix_spawnp gives ffmpeg the same
// environment as this process.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int CUES = 50'000;

std::string two_digits(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// Formats milliseconds as an SRT time. Adding 1000 and dropping the first digit keeps the leading
// zeros of the fraction: 7 becomes 1007, then 007.
std::string stamp(int ms) {
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    return two_digits(ms / 3'600'000) + ":" + two_digits(ms / 60'000 % 60) + ":" + two_digits(ms / 1000 % 60) + "," +
           frac;
}

// Numbered blocks of one or two lines with some markup, as subtitle files hold them.
std::string make_srt() {
    std::string out;
    for (int i = 0; i < CUES; ++i) {
        // Cues start two seconds apart and last 1.8 seconds, so they never overlap. The last one
        // starts at 99,998,137 ms, or 27:46:38,137, well within the range of an int.
        int start = i * 2000 + 137;
        out += std::to_string(i + 1) + "\r\n" + stamp(start) + " --> " + stamp(start + 1800) + "\r\n";
        if (i % 3 == 0) out += "<i>Line number " + std::to_string(i) + "</i>\r\n";
        out += "字幕 " + std::to_string(i) + " with some ordinary words in it\r\n\r\n";
    }
    return out;
}

struct Files {
    fs::path dir;
    Files() {
        // mkdtemp replaces the X characters in place, so it needs a writable string, and the
        // folder name can be taken from it only after the call.
        std::string tmpl = (fs::temp_directory_path() / "klipso-subtitle-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        std::ofstream(dir / "in.srt", std::ios::binary) << make_srt();
    }
    ~Files() {
        // The error_code overload reports a failed removal without throwing, which matters inside
        // a destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const Files& files() {
    static const Files f;
    return f;
}

double ours() {
    return bench::seconds([] {
        std::ifstream in(files().dir / "in.srt", std::ios::binary);
        std::string text{std::istreambuf_iterator<char>(in), {}};
        auto cues = subtitle::parse(text);
        // A reader that dropped or split cues would do a different amount of work, so a wrong
        // count stops the run.
        if (cues.size() != CUES) std::abort();
        std::ofstream(files().dir / "ours.vtt", std::ios::binary) << subtitle::to_vtt(cues);
    });
}

double ffmpeg() {
    std::string in = (files().dir / "in.srt").string(), out = (files().dir / "theirs.vtt").string();
    std::vector<std::string> args{"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", in, out};
    // These pointers refer to the strings in args, which must stay alive and unchanged until the
    // spawn. The list ends with a null pointer, as the call requires.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // If the spawn fails this stays -1, which on Linux does not read as a normal exit, so the
    // function returns -1.0 instead of a time.
    int status = -1;
    double took = bench::seconds([&] {
        pid_t pid = -1;
        if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return;
        ::waitpid(pid, &status, 0);
    });
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1.0;
}

}  // namespace

int main(int argc, char** argv) {
    return bench::main(argc, argv,
                       {{.name = "SRT to WebVTT, 50,000 cues",
                         .ours = "subtitle::parse + to_vtt",
                         .theirs = "ffmpeg -i in.srt out.vtt",
                         .run_ours = ours,
                         .run_theirs = ffmpeg,
                         .goal = "< 1x"}});
}
