// Media fixtures for the ffmpeg tests: clips made with ffmpeg's lavfi sources once per test
// run into one shared scratch folder, a tool box on the real programs, and stand-in ffmpeg
// scripts for what the real program cannot show (hardware encoders).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

#include "core/ffmpeg/interim_toolbox.hpp"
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

// Clips shared by every test of this run, made on first use.
class Clips {
public:
    static fs::path get(const std::string& name) {
        static Clips clips;
        std::lock_guard lock(clips.mutex_);
        auto path = clips.dir_.path() / name;
        if (!fs::exists(path)) make(name, path);
        return path;
    }

private:
    static void make(const std::string& name, const fs::path& out) {
        const std::string ff = "ffmpeg -hide_banner -nostdin -loglevel error -y ";
        const std::string o = " '" + out.string() + "'";
        if (name == "h264_aac_10s.mp4")
            sh(ff + "-f lavfi -i testsrc=s=320x240:r=25:d=10 -f lavfi -i sine=f=440:d=10 -c:v libx264 -preset ultrafast "
                    "-pix_fmt yuv420p -c:a aac -shortest" + o);
        else if (name == "h264_aac_3s.mp4")
            sh(ff + "-f lavfi -i testsrc=s=320x240:r=25:d=3 -f lavfi -i sine=f=440:d=3 -c:v libx264 -preset ultrafast "
                    "-pix_fmt yuv420p -c:a aac -shortest" + o);
        else if (name == "vp9_opus.webm")
            sh(ff + "-f lavfi -i testsrc=s=160x120:r=10:d=2 -f lavfi -i sine=d=2 -c:v libvpx-vp9 -deadline realtime "
                    "-c:a libopus" + o);
        else if (name == "colours.mp4")
            sh(ff + "-f lavfi -i color=c=red:s=320x240:r=25:d=2 -f lavfi -i color=c=yellow:s=320x240:r=25:d=2 "
                    "-f lavfi -i color=c=blue:s=320x240:r=25:d=2 -f lavfi -i color=c=gray:s=320x240:r=25:d=2 "
                    "-filter_complex '[0][1][2][3]concat=n=4:v=1:a=0' -c:v libx264 -preset ultrafast -pix_fmt yuv420p" + o);
        else if (name == "long_120s.mp4")
            sh(ff + "-f lavfi -i testsrc=s=1280x720:r=2:d=120 -c:v libx264 -preset ultrafast -pix_fmt yuv420p" + o);
        else if (name == "hd_2997_sound.mp4")
            sh(ff + "-f lavfi -i testsrc=s=1920x1080:r=30000/1001:d=1 -f lavfi -i sine=d=1 -c:v libx264 -preset ultrafast "
                    "-pix_fmt yuv420p -c:a aac -shortest" + o);
        else if (name == "720_silent.mp4")
            sh(ff + "-f lavfi -i testsrc=s=1280x720:r=25:d=1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p" + o);
        else if (name == "rec.ts")
            sh(ff + "-f lavfi -i testsrc=s=320x240:r=25:d=6 -f lavfi -i sine=d=6 -c:v libx264 -preset ultrafast "
                    "-pix_fmt yuv420p -c:a aac -shortest -f mpegts" + o);
        else if (name == "mp3_only.ts")
            sh(ff + "-f lavfi -i sine=d=4 -c:a libmp3lame -f mpegts" + o);
        else if (name == "opus_only.ogg")
            sh(ff + "-f lavfi -i sine=d=4 -c:a libopus" + o);
        else if (name == "tone_60s.m4a")
            sh(ff + "-f lavfi -i 'sine=f=220:d=60,volume=0.5' -f lavfi -i 'anoisesrc=d=60:a=0.2' "
                    "-filter_complex amix=inputs=2 -c:a aac" + o);
        else throw std::runtime_error("unknown fixture " + name);
    }

    testing_support::TempDir dir_;
    std::mutex mutex_;
};

}  // namespace ffmpeg_test
