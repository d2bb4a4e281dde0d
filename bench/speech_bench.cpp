// The speech run and burning, each against the same outside commands run by hand:
//   speech: subtitle::whisper on a 10-minute clip (the stand-in recognition packages of the
//           tests, so the script's own work is small) against ffmpeg's conversion to 16 kHz WAV
//           plus the speech script run directly;
//   burn:   subtitle::burn of 60 lines into a 60 s 720p clip against ffmpeg with the same
//           subtitles filter and encoder settings.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/media/subtitle.hpp"
#include "core/media/whisper_setup.hpp"
#include "core/model/config.hpp"
#include "core/tools/tasks.hpp"
#include "core/tools/tools.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::run_quiet;

struct Setup {
    testing_support::TempDir dir;
    config::Paths paths;
    tools::Toolbox toolbox;
    fs::path speech_clip, burn_clip, site;

    // The order matters: the packages must exist before PYTHONPATH names them, and the paths must
    // be set before anything is written below their root. The environment change is process-wide
    // and inherited by children, so the Python started by hand on the bare side sees the same
    // packages.
    Setup() {
        paths = config::Paths::portable(dir.path());
        paths.ensure();
        tasks::set_work_dir(paths.work);
        site = dir / "site";
        if (run_quiet({testing_support::python(), (testing_support::support_dir() / "stub_wheels.py").string(), "site",
                       site.string()}) != 0)
            std::abort();
        ::setenv("PYTHONPATH", site.c_str(), 1);
        // Points the tool lookup at the interpreter that the bare side starts directly, so that
        // both sides run the same Python.
        toolbox.overrides = {{"python3", fs::path(testing_support::python())}};
        toolbox.data_dir = paths.root;
        testing_support::write_text(paths.root / "models/models--Systran--faster-whisper-small/snapshots/r/model.bin", "x");
        // The plan describes 300 segments, one every two seconds, which fill the 600 seconds of
        // the generated clip. Segment 0 runs from 0 to 1.5 and segment 299 from 598 to 599.5.
        std::string plan = R"({"language":"en","duration":600,"segments":[)";
        for (int i = 0; i < 300; ++i)
            plan += (i ? "," : "") + std::string(R"({"start":)") + std::to_string(i * 2) + R"(,"end":)" +
                    std::to_string(i * 2 + 1.5) + R"(,"text":"line )" + std::to_string(i) + "\"}";
        plan += "]}";
        testing_support::write_text(paths.root / "models/plan.json", plan);
        speech_clip = dir / "talk.m4a";
        burn_clip = dir / "clip.mp4";
        if (run_quiet({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=300:duration=600",
                       "-ac", "2", "-c:a", "aac", speech_clip.string()}) != 0 ||
            run_quiet({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                       "testsrc=size=1280x720:rate=30:duration=60", "-f", "lavfi", "-i", "sine=d=60", "-shortest",
                       "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                       burn_clip.string()}) != 0)
            std::abort();
    }
};

// A function-local static: the first call builds the fixture, later calls return the same one, and
// it is destroyed when the process exits.
Setup& setup() {
    static Setup s;
    return s;
}

// Sixty cues, one per second, each 0.9 seconds long. The last runs from 59 to 59.9, so all of them
// fall inside the 60-second clip and none overlap.
std::vector<subtitle::Cue> lines() {
    std::vector<subtitle::Cue> cues;
    for (int i = 0; i < 60; ++i) cues.push_back({i * 1.0, i + 0.9, "Subtitle line " + std::to_string(i)});
    return cues;
}

double speech() {
    auto& s = setup();
    return bench::seconds([&] {
        auto heard = subtitle::whisper(s.paths, s.toolbox, s.speech_clip, std::nullopt, "small", {});
        bench::keep(heard);
    });
}

double speech_bare() {
    // The fixture, the output path and the script are all settled before the clock starts, so the
    // timed part holds just the two commands. The script path comes from the same data folder that
    // our side works in.
    auto& s = setup();
    auto wav = s.dir / "bare.wav";
    auto script = whisper_setup::ensure_script(s.paths.root);
    return bench::seconds([&] {
        run_quiet({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-i", s.speech_clip.string(), "-vn",
                   "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", wav.string()});
        run_quiet({testing_support::python(), script.string(), wav.string(), "--model", "small", "--models-dir",
                   (s.paths.root / "models").string()});
    });
}

double burn() {
    auto& s = setup();
    // Declared outside the timed lambda so that the path survives it; the finished video can then
    // be deleted after the clock has stopped, and rounds do not pile up files.
    fs::path out;
    double t = bench::seconds([&] { out = subtitle::burn(s.paths, s.toolbox, s.burn_clip, lines(), {}); });
    fs::remove(out);
    return t;
}

double burn_bare() {
    auto& s = setup();
    auto folder = s.dir / "bare";
    fs::create_directories(folder);
    // Both sides burn the same cues, here turned into SRT by the library's own writer before the
    // timing begins.
    testing_support::write_text(folder / "sub.srt", subtitle::to_srt(lines()));
    auto out = s.dir / "bare.mp4";
    // Changing into the folder lets the filter name the file simply as sub.srt, so no character of
    // a longer path needs escaping inside the filter argument. The -y flag lets each round
    // overwrite the previous bare.mp4.
    return bench::seconds([&] {
        // The same filter and encoder settings as ours, from the subtitle file's folder.
        auto command = "cd '" + folder.string() + "' && ffmpeg -hide_banner -nostdin -y -loglevel error -i '" +
                       s.burn_clip.string() +
                       "' -vf \"subtitles='sub.srt'\" -c:v libx264 -crf 20 -pix_fmt yuv420p -c:a aac -b:a 192k "
                       "-movflags +faststart '" + out.string() + "'";
        // The commands are joined with &&, so a failed cd also gives a non-zero status and stops
        // the benchmark.
        if (std::system(command.c_str()) != 0) std::abort();
    });
}

}  // namespace

int main(int argc, char** argv) {
    auto options = bench::parse_options(argc, argv);
    (void)bench::run(options, {{.name = "speech 10 min", .ours = "klipso subtitle::whisper",
                                .theirs = "ffmpeg to WAV + script", .run_ours = speech, .run_theirs = speech_bare,
                                .goal = "<= 1.1x"},
                               {.name = "burn 60 s 720p", .ours = "klipso subtitle::burn",
                                .theirs = "ffmpeg -vf subtitles", .run_ours = burn, .run_theirs = burn_bare,
                                .goal = "<= 1.05x"}});
    return 0;
}
