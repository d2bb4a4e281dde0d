// Media fixtures for the ffmpeg tests: clips made with ffmpeg's lavfi sources once per test
// run into one shared scratch folder, a tool box on the real programs, and stand-in ffmpeg
// scripts for what the real program cannot show (hardware encoders).
#pragma once

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "core/tools/tools.hpp"
#include "support/test_support.hpp"

namespace ffmpeg_test {

namespace fs = std::filesystem;

// The real ffmpeg and ffprobe, with hardware encoding off (this machine has no GPU).
inline tools::Toolbox real_tools() {
    tools::Toolbox t;
    t.hw_encode = false;
    return t;
}

// A tool box whose ffmpeg is `script` (and ffprobe the real one).
inline tools::Toolbox stand_in(const fs::path& script, bool hw = true) {
    tools::Toolbox t;
    t.overrides.emplace_back("ffmpeg", script);
    t.hw_encode = hw;
    return t;
}

inline void sh(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("fixture command failed: " + command);
}

// Writes an executable shell script.
inline fs::path write_script(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
}

// Clips shared by every test of this run, made on first use. They are kept in the test
// program's working folder (the build tree) under a name that carries a hash of the command
// that made them (in its folder name), so the test processes that ctest starts share them and a changed recipe
// makes a new clip.
class Clips {
public:
    static fs::path get(const std::string& name) { return make(name, recipe(name)); }

    // A clip of the caller's own recipe (ffmpeg arguments before the output path), cached the same way.
    static fs::path make(const std::string& name, const std::string& command) {
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        const auto dir = fs::current_path() / "ffmpeg-clips" / std::to_string(std::hash<std::string>{}(command));
        fs::create_directories(dir);
        const auto path = dir / name;
        if (fs::exists(path)) return path;
        const auto temp = dir / (".tmp-" + std::to_string(::getpid()) + "-" + name);
        sh("ffmpeg -hide_banner -nostdin -loglevel error -y " + command + " '" + temp.string() + "'");
        // The first clip kept stays: another test process may be reading it this moment, and a
        // rename over it would hand that process's next look a different file.
        if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot keep the clip " + name);
        fs::remove(temp);
        return path;
    }

private:
    static std::string recipe(const std::string& name) {
        if (name == "h264_aac_10s.mp4")
            return "-f lavfi -i testsrc=s=320x240:r=25:d=10 -f lavfi -i sine=f=440:d=10 -c:v libx264 -preset ultrafast "
                   "-pix_fmt yuv420p -c:a aac -shortest";
        if (name == "h264_aac_3s.mp4")
            return "-f lavfi -i testsrc=s=320x240:r=25:d=3 -f lavfi -i sine=f=440:d=3 -c:v libx264 -preset ultrafast "
                   "-pix_fmt yuv420p -c:a aac -shortest";
        if (name == "vp9_opus.webm")
            return "-f lavfi -i testsrc=s=160x120:r=10:d=2 -f lavfi -i sine=d=2 -c:v libvpx-vp9 -deadline realtime "
                   "-c:a libopus";
        if (name == "colours.mp4")
            return "-f lavfi -i color=c=red:s=320x240:r=25:d=2 -f lavfi -i color=c=yellow:s=320x240:r=25:d=2 "
                   "-f lavfi -i color=c=blue:s=320x240:r=25:d=2 -f lavfi -i color=c=gray:s=320x240:r=25:d=2 "
                   "-filter_complex '[0][1][2][3]concat=n=4:v=1:a=0' -c:v libx264 -preset ultrafast -pix_fmt yuv420p";
        if (name == "long_120s.mp4")
            return "-f lavfi -i testsrc=s=1280x720:r=2:d=120 -c:v libx264 -preset ultrafast -pix_fmt yuv420p";
        if (name == "hd_2997_sound.mp4")
            return "-f lavfi -i testsrc=s=1920x1080:r=30000/1001:d=1 -f lavfi -i sine=d=1 -c:v libx264 -preset ultrafast "
                   "-pix_fmt yuv420p -c:a aac -shortest";
        if (name == "720_silent.mp4")
            return "-f lavfi -i testsrc=s=1280x720:r=25:d=1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p";
        if (name == "rec.ts")
            return "-f lavfi -i testsrc=s=320x240:r=25:d=6 -f lavfi -i sine=d=6 -c:v libx264 -preset ultrafast "
                   "-pix_fmt yuv420p -c:a aac -shortest -f mpegts";
        if (name == "mp3_only.ts") return "-f lavfi -i sine=d=4 -c:a libmp3lame -f mpegts";
        if (name == "opus_only.ogg") return "-f lavfi -i sine=d=4 -c:a libopus";
        if (name == "tone_60s.m4a")
            return "-f lavfi -i 'sine=f=220:d=60,volume=0.5' -f lavfi -i 'anoisesrc=d=60:a=0.2:seed=7' "
                   "-filter_complex amix=inputs=2 -c:a aac";
        throw std::runtime_error("unknown fixture " + name);
    }
};

}  // namespace ffmpeg_test
