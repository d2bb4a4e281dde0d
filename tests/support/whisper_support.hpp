// Speech-recognition fixtures: the stand-in recognition packages (tests/support/stub_wheels.py)
// as a folder for PYTHONPATH or as wheels for pip, the plan the stand-ins follow, a finished
// model in the models folder, and a stand-in recogniser program that prints scripted lines.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "support/fixture_cache.hpp"
#include "support/test_support.hpp"

namespace testing_support {

// The stand-in packages as an import folder; `av` picks PyAV's major version.
inline std::filesystem::path stub_site(int av = 18) {
    return shared_fixture("stub-site-av" + std::to_string(av), [av](const std::filesystem::path& dir) {
        if (run_quiet({python(), (support_dir() / "stub_wheels.py").string(), "site", dir.string(), "--av",
                       std::to_string(av)}) != 0)
            throw std::runtime_error("stub_wheels.py site failed");
    });
}

// The stand-in packages as wheels; `extra` goes to stub_wheels.py ("--without", "faster_whisper").
inline std::filesystem::path stub_wheels(const std::string& name, std::vector<std::string> extra = {}) {
    return shared_fixture("stub-wheels-" + name, [extra](const std::filesystem::path& dir) {
        std::vector<std::string> args{python(), (support_dir() / "stub_wheels.py").string(), "wheels", dir.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        if (run_quiet(args) != 0) throw std::runtime_error("stub_wheels.py wheels failed");
    });
}

// A completely downloaded model in the models folder.
inline void put_model(const std::filesystem::path& models, const std::string& name) {
    write_text(models / ("models--Systran--faster-whisper-" + name) / "snapshots" / "r1" / "model.bin", "x");
}

// A stand-in for the interpreter: ignores its arguments, prints `out` on standard output and
// `err` on standard error, then ends with `status` (a negative one: killed by that signal).
inline std::filesystem::path fake_python(const std::filesystem::path& dir, const std::string& out,
                                         const std::string& err = {}, int status = 0) {
    std::filesystem::create_directories(dir);
    write_text(dir / "out.txt", out);
    write_text(dir / "err.txt", err);
    std::string script = "#!/bin/sh\ncat '" + (dir / "out.txt").string() + "'\ncat '" + (dir / "err.txt").string() +
                         "' >&2\n" + (status < 0 ? "kill -" + std::to_string(-status) + " $$\n" : "exit " + std::to_string(status) + "\n");
    auto path = dir / "python3";
    write_text(path, script);
    ::chmod(path.c_str(), 0755);
    return path;
}

// A 5-second tone as a stereo 44.1 kHz WAV (the speech run converts it to 16 kHz mono).
inline std::filesystem::path tone_clip(const std::filesystem::path& dir, int seconds = 5) {
    auto path = dir / ("tone" + std::to_string(seconds) + ".wav");
    if (run_quiet({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                   "sine=frequency=440:duration=" + std::to_string(seconds), "-ac", "2", "-ar", "44100",
                   path.string()}) != 0)
        throw std::runtime_error("ffmpeg could not make the tone");
    return path;
}

}  // namespace testing_support
