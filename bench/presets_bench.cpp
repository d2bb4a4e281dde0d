// The built-in "reference clip" preset (keep the first 30 seconds, remove the sound, convert to
// WebM) run by the preset runner on a 60-second 1080p clip, against the same three ffmpeg
// commands run one after another by hand (the goal is within 1.1x). Ours adds the probes
// between steps, the scratch folder, the move beside the file and the library import.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include "bench_support.hpp"
#include "core/ai/presets_run.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/queue/queue.hpp"
#include "core/store/library.hpp"
#include "core/tools/tools.hpp"

namespace {

namespace fs = std::filesystem;

// Runs one ffmpeg command through the shell and aborts on a non-zero status, so a failed encode
// can't pass for a fast one. With -y an existing output file is overwritten, and -nostdin keeps
// ffmpeg from reading the terminal.
void sh(const std::string& args) {
    auto cmd = "ffmpeg -hide_banner -nostdin -loglevel error -y " + args;
    if (std::system(cmd.c_str()) != 0) std::abort();
}

// Puts each argument in single quotes with a space before it, so results can be joined directly:
// {"-t", "30"} becomes " '-t' '30'". An empty list gives an empty string. Arguments must not
// contain a single quote themselves.
std::string quoted(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += " '" + a + "'";
    return out;
}

// The clip and the core that both sides share. Making them takes an encode and an import, so it
// happens once and stays out of the timings.
struct Fixture {
    fs::path dir;
    fs::path clip;
    std::optional<queue::Core> core;
    std::int64_t item = 0;
    int round = 0;

    Fixture() {
        std::string tmpl = (fs::temp_directory_path() / "klipso-bench-XXXXXX").string();
        // mkdtemp writes the final name over the X characters in place, so it needs a mutable
        // buffer and dir is taken from it afterwards.
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        clip = dir / "clip.mp4";
        sh(fmt::format("-f lavfi -i testsrc2=s=1920x1080:r=25:d=60 -f lavfi -i sine=d=60 -c:v libx264 -preset "
                       "ultrafast -b:v 8M -pix_fmt yuv420p -c:a aac -shortest '{}'",
                       clip.string()));
        queue::Options o;
        o.paths = config::Paths::portable(dir / "k");
        o.scheduler = false;
        o.sweep_leftovers = false;
        // An empty thread is handed back, so no daily work runs beside the measurements.
        o.services.spawn_daily = [](const queue::Core&) { return std::jthread(); };
        core.emplace(queue::Core::open(std::move(o)));
        auto s = core->settings();
        s.hw_encode = false;
        core->set_settings(s);
        item = core->import_file(clip);
    }
    // The core keeps its data under dir, so it is shut down before the folder is deleted. The
    // error code overload keeps a failed removal from throwing out of the destructor.
    ~Fixture() {
        if (core) core->shutdown();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    // Built on the first call, so callers fetch the fixture before they start their clock.
    static Fixture f;
    return f;
}

double ours() {
    auto& f = fixture();
    // The preset is picked by position: if the order of the defaults changes, this index must
    // follow, or the two sides no longer do the same work.
    auto preset = presets::defaults()[2];
    double took = bench::seconds([&] {
        auto report = presets::run_steps(*f.core, preset, f.item, false, {});
        if (report.failed || report.outputs.size() != 1) std::abort();
        std::error_code ec;
        // Each round deletes its output, and this removal counts towards the measured time.
        fs::remove(report.outputs[0], ec);
    });
    return took;
}

// The same commands the runner's steps plan, started by hand.
double theirs() {
    auto& f = fixture();
    auto tools = f.core->toolbox();
    // The counter gives every round its own folder: hand-1, hand-2 and so on.
    auto out = f.dir / fmt::format("hand-{}", ++f.round);
    fs::create_directories(out);
    double took = bench::seconds([&] {
        auto probe = ffmpeg::probe(tools, f.clip);
        // Ends at 30 seconds or at the clip's end, whichever is first: a 60 second clip gives 30,
        // a 20 second one would give 20. An unknown length counts as 30.
        ffmpeg::TrimOpts first{.start = 0, .end = std::min(30.0, probe.duration.value_or(30))};
        auto plan = ffmpeg::trim_plan(probe, first, f.clip);
        auto a = out / ("a." + plan.ext);
        sh(quoted(plan.input) + quoted(plan.output) + " '" + a.string() + "'");
        auto probe_a = ffmpeg::probe(tools, a);
        // Keeps the whole of the first result and drops only the sound, so the end comes from a
        // fresh probe. The probes are timed too, because each plan is built from one.
        ffmpeg::TrimOpts mute{.start = 0, .end = probe_a.duration.value_or(30), .mute = true};
        auto mplan = ffmpeg::trim_plan(probe_a, mute, a);
        auto b = out / ("b." + mplan.ext);
        sh(quoted(mplan.input) + quoted(mplan.output) + " '" + b.string() + "'");
        auto cplan = ffmpeg::convert_plan(ffmpeg::probe(tools, b), "WebM", {}, false);
        // A convert plan is used only for its options and extension, so the input is named here,
        // whereas the trim plans bring their own input arguments.
        sh(" -i '" + b.string() + "'" + quoted(cplan.options) + " '" + (out / ("c." + cplan.ext)).string() + "'");
    });
    // Cleaning up happens after the clock has stopped.
    fs::remove_all(out);
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = bench::parse_options(argc, argv);
    (void)bench::run(options, {{.name = "reference clip preset, 60 s 1080p", .ours = "klipso presets::run_steps",
                                .theirs = "ffmpeg trim, trim -an, convert to WebM", .run_ours = ours,
                                .run_theirs = theirs, .goal = "<= 1.1x"}});
    return 0;
}
