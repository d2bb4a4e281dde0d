// The own remuxer: TS and fragmented-MP4 input written as one MP4 that ffmpeg decodes exactly
// as its own stream copy, the time line and layout of the written file, refusals and clean-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/media/remux.hpp"
#include "ffmpeg_fixtures.hpp"
#include "remux_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using ffmpeg_test::Clips;
using remux_test::box_at;
using remux_test::q;
using remux_test::read_file;
using remux_test::shell;
using remux_test::u32;
using remux_test::write_file;

const std::string V4 = "-f lavfi -i testsrc=s=320x240:r=25:d=4 ";
const std::string A4 = "-f lavfi -i sine=f=440:d=4 ";
const std::string X264_BF = "-c:v libx264 -preset veryfast -bf 3 -g 25 -pix_fmt yuv420p ";
const std::string X265 = "-c:v libx265 -preset ultrafast -x265-params log-level=none:bframes=2 ";

fs::path clip(const std::string& name) {
    if (name == "h264_aac.ts") return Clips::make(name, V4 + A4 + X264_BF + "-c:a aac -f mpegts");
    if (name == "hevc_aac.ts") return Clips::make(name, V4 + A4 + X265 + "-c:a aac -f mpegts");
    if (name == "video.ts") return Clips::make(name, V4 + X264_BF + "-f mpegts");
    if (name == "audio.ts") return Clips::make(name, A4 + "-c:a aac -f mpegts");
    if (name == "frag.mp4")
        return Clips::make(name, V4 + A4 + X264_BF + "-c:a aac -movflags "
                                 "frag_keyframe+empty_moov+default_base_moof+negative_cts_offsets -f mp4");
    if (name == "wrap.ts") return Clips::make(name, "-f lavfi -i testsrc=s=320x240:r=25:d=6 -f lavfi -i sine=d=6 " +
                                                        X264_BF + "-c:a aac -output_ts_offset 95441 -f mpegts");
    if (name == "late_audio.ts")
        return Clips::make(name, V4 + "-itsoffset 0.5 " + A4 + X264_BF + "-c:a aac -f mpegts");
    if (name == "mp3.ts") return Clips::make(name, V4 + A4 + X264_BF + "-c:a libmp3lame -f mpegts");
    if (name == "mpeg2_mp3.ts") return Clips::make(name, V4 + A4 + "-c:v mpeg2video -c:a libmp3lame -f mpegts");
    if (name == "small.ts")
        return Clips::make(name, "-f lavfi -i testsrc=s=640x480:r=25:d=2 " + X264_BF + "-f mpegts");
    throw std::runtime_error("unknown clip " + name);
}

// The decoded frames' checksums per stream ("0" video, "1" audio), without time stamps.
std::map<std::string, std::vector<std::string>> frame_hashes(const fs::path& file) {
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream in(shell("ffmpeg -v error -i " + q(file) + " -f framemd5 -"));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const auto comma = line.find(',');
        const auto last = line.rfind(',');
        out[line.substr(0, comma)].push_back(line.substr(last + 1));
    }
    return out;
}

// codec type -> duration of each stream, as ffprobe reads them.
std::map<std::string, double> stream_durations(const fs::path& file) {
    std::map<std::string, double> out;
    std::istringstream in(
        shell("ffprobe -v error -show_entries stream=codec_type,duration -of csv=p=0 " + q(file)));
    for (std::string line; std::getline(in, line);) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        out[line.substr(0, comma)] = std::atof(line.c_str() + comma + 1);
    }
    return out;
}

// ffmpeg's own stream copy of the same inputs.
fs::path reference(const fs::path& dir, const fs::path& main, const std::optional<fs::path>& audio) {
    const auto ref = dir / "ref.mp4";
    std::string cmd = "ffmpeg -v error -y -i " + q(main);
    if (audio) cmd += " -i " + q(*audio) + " -map 0:v -map 1:a";
    shell(cmd + " -c copy -bsf:a aac_adtstoasc " + q(ref));
    return ref;
}

void expect_like_ffmpeg(const fs::path& main, const std::optional<fs::path>& audio = std::nullopt) {
    SCOPED_TRACE(main.filename().string());
    testing_support::TempDir dir;
    const auto out = dir / "out.mp4";
    const auto r = remux::remux_with(main, audio, out, {}, {});
    EXPECT_TRUE(r.video);
    EXPECT_TRUE(r.audio);
    EXPECT_TRUE(r.dropped.empty());
    EXPECT_EQ(shell("ffmpeg -v error -i " + q(out) + " -f null -"), "");
    const auto ref = reference(dir.path(), main, audio);
    const auto mine = frame_hashes(out);
    const auto theirs = frame_hashes(ref);
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine, theirs);
    const auto d_mine = stream_durations(out);
    const auto d_theirs = stream_durations(ref);
    EXPECT_NEAR(d_mine.at("video"), d_theirs.at("video"), 0.04);
    EXPECT_NEAR(d_mine.at("audio"), d_theirs.at("audio"), 1024.0 / 44100);
    EXPECT_NEAR(r.duration, std::max(d_theirs.at("video"), d_theirs.at("audio")), 0.05);
}

TEST(RemuxE2E, CopiesLikeFfmpeg) {
    expect_like_ffmpeg(clip("h264_aac.ts"));
    expect_like_ffmpeg(clip("hevc_aac.ts"));
    expect_like_ffmpeg(clip("video.ts"), clip("audio.ts"));
    expect_like_ffmpeg(clip("frag.mp4"));
    expect_like_ffmpeg(clip("wrap.ts"));
}

TEST(RemuxE2E, GarbageBetweenPacketsIsSkipped) {
    testing_support::TempDir dir;
    const auto ts = read_file(clip("h264_aac.ts"));
    std::string damaged;
    for (std::size_t at = 0, n = 0; at < ts.size(); at += 188, ++n) {
        damaged += ts.substr(at, 188);
        if (n % 40 == 7) damaged += std::string("\x01\x02garbage\x00\x10", 11);
    }
    write_file(dir / "damaged.ts", damaged);
    const auto out = dir / "out.mp4";
    remux::remux_with(dir / "damaged.ts", std::nullopt, out, {}, {});
    EXPECT_EQ(shell("ffmpeg -v error -i " + q(out) + " -f null -"), "");
    EXPECT_EQ(frame_hashes(out), frame_hashes(reference(dir.path(), clip("h264_aac.ts"), std::nullopt)));
}

// Per track of a written file: the chunks in file order as (offset, sample count, start and end
// decode time in seconds of its samples on the movie's time line), from stts, stsc, stco/co64 and elst.
struct Chunks {
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint32_t> counts;
    std::vector<double> first, last;
    std::uint32_t empty_edit_ms = 0;
};
Chunks chunks_of(std::string_view moov, int track) {
    const auto trak = box_at(moov, "trak[" + std::to_string(track) + "]");
    const auto stbl = box_at(trak, "mdia/minf/stbl");
    const auto scale = u32(box_at(trak, "mdia/mdhd"), 12);
    Chunks c;
    const auto elst = box_at(trak, "edts/elst");
    if (u32(elst, 4) == 2 && u32(elst, 12) == 0xFFFFFFFF) c.empty_edit_ms = u32(elst, 8);
    std::vector<std::int64_t> dts;
    const auto stts = box_at(stbl, "stts");
    std::int64_t t = 0;
    for (std::uint32_t i = 0; i < u32(stts, 4); ++i)
        for (std::uint32_t k = 0; k < u32(stts, 8 + 8 * i); ++k, t += u32(stts, 12 + 8 * i)) dts.push_back(t);
    auto co = box_at(stbl, "stco");
    const bool wide = co.empty();
    if (wide) co = box_at(stbl, "co64");
    for (std::uint32_t i = 0; i < u32(co, 4); ++i)
        c.offsets.push_back(wide ? (std::uint64_t{u32(co, 8 + 8 * i)} << 32 | u32(co, 12 + 8 * i)) : u32(co, 8 + 4 * i));
    const auto stsc = box_at(stbl, "stsc");
    const auto entries = u32(stsc, 4);
    for (std::uint32_t e = 0; e < entries; ++e) {
        const auto first = u32(stsc, 8 + 12 * e), per = u32(stsc, 12 + 12 * e);
        const auto next = e + 1 < entries ? u32(stsc, 8 + 12 * (e + 1)) : static_cast<std::uint32_t>(c.offsets.size() + 1);
        for (auto k = first; k < next; ++k) c.counts.push_back(per);
    }
    std::size_t s = 0;
    for (const auto n : c.counts) {
        c.first.push_back(c.empty_edit_ms / 1000.0 + static_cast<double>(dts.at(s)) / scale);
        c.last.push_back(c.empty_edit_ms / 1000.0 + static_cast<double>(dts.at(s + n - 1)) / scale);
        s += n;
    }
    EXPECT_EQ(s, dts.size());
    return c;
}

TEST(RemuxE2E, LateAudioGetsAnEmptyEditAndChunksInterleaveByTime) {
    testing_support::TempDir dir;
    const auto out = dir / "out.mp4";
    remux::remux_with(clip("late_audio.ts"), std::nullopt, out, {}, {});
    const auto bytes = read_file(out);
    const auto moov = box_at(bytes, "moov");
    const auto video = chunks_of(moov, 0);
    const auto audio = chunks_of(moov, 1);
    EXPECT_EQ(video.empty_edit_ms, 0u);
    // the offset that ffmpeg's muxer left between the streams (about 500 ms)
    std::map<std::string, double> starts;
    std::istringstream in(shell("ffprobe -v error -show_entries stream=codec_type,start_time -of csv=p=0 " +
                                q(clip("late_audio.ts"))));
    for (std::string line; std::getline(in, line);)
        starts[line.substr(0, line.find(','))] = std::atof(line.c_str() + line.find(',') + 1);
    const double want = (starts.at("audio") - starts.at("video")) * 1000;
    EXPECT_GT(want, 400);
    EXPECT_NEAR(audio.empty_edit_ms, want, 1.5);
    EXPECT_TRUE(box_at(moov, "trak[1]/mdia/minf/stbl/stss").empty());  // sound has no sync table
    std::vector<std::pair<std::uint64_t, double>> all;
    for (const auto* c : {&video, &audio}) {
        for (std::size_t i = 0; i < c->counts.size(); ++i) {
            EXPECT_LE(c->counts[i], 1024u);
            EXPECT_LT(c->last[i] - c->first[i], 1.0);
            all.emplace_back(c->offsets[i], c->first[i]);
        }
    }
    std::sort(all.begin(), all.end());
    EXPECT_GE(video.counts.size() + audio.counts.size(), 8u);
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].second, all[i].second + 1e-6) << i;
    EXPECT_EQ(shell("ffmpeg -v error -i " + q(out) + " -f null -"), "");
}

// A synthetic track of `count` samples of `size` bytes, one per 1/25 s.
remux::Track synthetic(std::size_t count, std::uint32_t size, bool video) {
    remux::Track t;
    t.video = video;
    t.timescale = video ? 90000 : 48000;
    t.entry = std::string("\0\0\0\x08test", 8);
    for (std::size_t i = 0; i < count; ++i)
        t.samples.push_back({static_cast<std::int64_t>(i) * (video ? 3600 : 1024), 0, video ? 3600u : 1024u, 0, size, true});
    return t;
}

TEST(Remux, LayoutSwitchesToWideOffsetsOnlyWhenNeeded) {
    struct Case {
        std::uint64_t payload;
        bool co64, big_mdat;
    };
    // a few megabytes; a payload just under 4 GiB whose file end passes 4 GiB; above 4 GiB
    for (const auto& c : {Case{5'000'000, false, false}, Case{0xFFFFFFFFull - 1000, true, false},
                          Case{5'000'000'000ull, true, true}}) {
        const std::uint32_t size = 1'000'000;
        auto t = synthetic(static_cast<std::size_t>(c.payload / size), size, true);
        t.samples.back().size += static_cast<std::uint32_t>(c.payload % size);
        const auto layout = remux::plan({t});
        EXPECT_EQ(layout.payload, c.payload);
        EXPECT_EQ(layout.co64, c.co64) << c.payload;
        EXPECT_EQ(layout.big_mdat, c.big_mdat) << c.payload;
        EXPECT_EQ(!box_at(layout.moov, "moov/trak/mdia/minf/stbl/co64").empty(), c.co64);
        EXPECT_EQ(layout.chunks.front().offset, 32 + layout.moov.size() + (c.big_mdat ? 16 : 8));
    }
    // 2000 audio samples inside one second of a coarse clock still make chunks of at most 1024
    auto dense = synthetic(2000, 10, false);
    for (auto& s : dense.samples) s.dts /= 1024;
    const auto layout = remux::plan({dense});
    ASSERT_EQ(layout.chunks.size(), 2u);
    EXPECT_EQ(layout.chunks[0].count, 1024u);
}

TEST(RemuxE2E, PictureSizeComesFromTheCroppedParameterSets) {
    const std::string hd = "-f lavfi -i testsrc=s=1920x1080:r=25:d=0.2 ";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"high_1080.ts", hd + "-c:v libx264 -preset ultrafast -profile:v high -pix_fmt yuv420p -f mpegts"},
        {"high10_1080.ts", hd + "-c:v libx264 -preset ultrafast -profile:v high10 -pix_fmt yuv420p10le -f mpegts"},
        {"hevc_1080.ts", hd + "-c:v libx265 -preset ultrafast -x265-params log-level=none -f mpegts"},
    };
    for (const auto& [name, recipe] : cases) {
        testing_support::TempDir dir;
        const auto loaded = remux::load(Clips::make(name, recipe), true, true);
        ASSERT_EQ(loaded.tracks.size(), 1u) << name;
        EXPECT_EQ(loaded.tracks[0].width, 1920u) << name;
        EXPECT_EQ(loaded.tracks[0].height, 1080u) << name;
    }
}

TEST(RemuxE2E, JoinedRecordingsKeepTheirAudioGapAndParameterSetChanges) {
    testing_support::TempDir dir;
    // 0-3 s, then from 5 s: a 2 s gap in sound; the second part also has another picture size
    const auto a = Clips::make("part_a.ts", "-f lavfi -i testsrc=s=320x240:r=25:d=3 -f lavfi -i sine=d=3 " + X264_BF +
                                                "-c:a aac -f mpegts");
    const auto b = Clips::make("part_b.ts", "-f lavfi -i testsrc=s=640x480:r=25:d=3 -f lavfi -i sine=d=3 " + X264_BF +
                                                "-c:a aac -output_ts_offset 5 -f mpegts");
    write_file(dir / "joined.ts", read_file(a) + read_file(b));
    const auto out = dir / "out.mp4";
    const auto r = remux::remux_with(dir / "joined.ts", std::nullopt, out, {}, {});
    const auto d = stream_durations(out);
    EXPECT_NEAR(d.at("audio"), 8.0, 0.1);
    EXPECT_NEAR(r.duration, 8.0, 0.1);
    const auto bytes = read_file(out);
    EXPECT_EQ(box_at(bytes, "moov/trak/mdia/minf/stbl/stsd").substr(12, 4), "avc3");
    EXPECT_EQ(shell("ffmpeg -v error -i " + q(out) + " -f null -"), "");
}

TEST(RemuxE2E, AdtsFramesSplitAcrossPesPacketsAreJoined) {
    // ffmpeg cuts PES packets at frame boundaries; this stream's PES payloads are cut every 500 bytes
    testing_support::TempDir dir;
    const auto adts = read_file(Clips::make("tone.aac", A4 + "-c:a aac -f adts"));
    std::string ts;
    auto packet = [&](std::uint16_t pid, bool start, std::string_view payload, std::uint8_t& cc) {
        std::string p(4, '\0');
        p[0] = 0x47;
        p[1] = static_cast<char>((start ? 0x40 : 0) | (pid >> 8));
        p[2] = static_cast<char>(pid & 0xFF);
        const std::size_t room = 184;
        if (payload.size() < room) {
            const auto stuff = room - payload.size();  // adaptation field of stuffing
            p[3] = static_cast<char>(0x30 | (cc++ & 0x0F));
            p.push_back(static_cast<char>(stuff - 1));
            if (stuff > 1) {
                p.push_back(0);
                p.append(stuff - 2, static_cast<char>(0xFF));
            }
        } else {
            p[3] = static_cast<char>(0x10 | (cc++ & 0x0F));
        }
        p.append(payload.substr(0, room));
        ts += p;
    };
    std::uint8_t cc_pat = 0, cc_pmt = 0, cc_a = 0;
    const std::string pat("\x00\x00\xb0\x0d\x00\x01\xc1\x00\x00\x00\x01\xf0\x00\x00\x00\x00\x00", 17);
    const std::string pmt("\x00\x02\xb0\x12\x00\x01\xc1\x00\x00\xe1\x00\xf0\x00\x0f\xe1\x01\xf0\x00\x00\x00\x00\x00", 22);
    packet(0, true, pat, cc_pat);
    packet(0x1000, true, pmt, cc_pmt);
    for (std::size_t at = 0; at < adts.size(); at += 500) {
        const auto part = adts.substr(at, 500);
        // PES header with a PTS only on the first packet
        std::string pes("\x00\x00\x01\xc0\x00\x00\x80\x00\x00", 9);
        if (at == 0) {
            pes[7] = static_cast<char>(0x80);
            pes[8] = 5;
            pes += std::string("\x21\x00\x01\x00\x01", 5);
        }
        pes += part;
        const auto len = pes.size() - 6;
        pes[4] = static_cast<char>(len >> 8);
        pes[5] = static_cast<char>(len & 0xFF);
        for (std::size_t k = 0; k < pes.size(); k += 184) packet(0x101, k == 0, std::string_view(pes).substr(k, 184), cc_a);
    }
    write_file(dir / "split.ts", ts);
    const auto loaded = remux::load(dir / "split.ts", false, true);
    ASSERT_EQ(loaded.tracks.size(), 1u);
    std::size_t frames = 0;
    for (std::size_t at = 0; at + 7 <= adts.size(); ++frames)
        at += ((adts[at + 3] & 3u) << 11) | (static_cast<std::uint8_t>(adts[at + 4]) << 3) | (static_cast<std::uint8_t>(adts[at + 5]) >> 5);
    EXPECT_EQ(loaded.tracks[0].samples.size(), frames);
    const auto out = dir / "out.mp4";
    remux::remux_with(dir / "split.ts", std::nullopt, out, {}, {});
    EXPECT_EQ(shell("ffmpeg -v error -i " + q(out) + " -f null -"), "");
    EXPECT_NEAR(stream_durations(out).at("audio"), 4.0, 0.05);
}

TEST(RemuxE2E, WhatCannotBeCarriedIsNamed) {
    i18n::set_current(i18n::Lang::ZhCN);
    testing_support::TempDir dir;
    // neither track: refused naming both codecs
    try {
        (void)remux::remux_with(clip("mpeg2_mp3.ts"), std::nullopt, dir / "x.mp4", {}, {});
        ADD_FAILURE() << "no error";
    } catch (const errors::Error& e) {
        EXPECT_NE(std::string(e.what()).find("MPEG-2"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("MP3"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir / "x.mp4"));
    // pictures with MP3 sound: the picture is written and the sound named as left out
    const auto r = remux::remux_with(clip("mp3.ts"), std::nullopt, dir / "v.mp4", {}, {});
    EXPECT_TRUE(r.video);
    EXPECT_FALSE(r.audio);
    EXPECT_EQ(r.dropped, std::vector<std::string>{"MP3"});
    // neither TS nor MP4
    write_file(dir / "junk.bin", "hello, this is not media at all");
    EXPECT_THROW((void)remux::remux_with(dir / "junk.bin", std::nullopt, dir / "j.mp4", {}, {}),
                 errors::Error);
}

using testing_support::replace_all;

TEST(RemuxE2E, EncryptedEntriesAndImpossibleCountsAreRefused) {
    i18n::set_current(i18n::Lang::ZhCN);
    testing_support::TempDir dir;
    const auto frag = read_file(clip("frag.mp4"));
    write_file(dir / "enca.mp4", replace_all(frag, "mp4a", "enca"));
    try {
        (void)remux::load(dir / "enca.mp4", true, true);
        ADD_FAILURE() << "no error";
    } catch (const errors::Error& e) {
        EXPECT_EQ(std::string(e.what()), "这个视频是加密的，封装不了");
    }
    // the first fragment's trun claims 4 billion samples: that run is refused, the rest is read
    const auto whole = remux::load(clip("frag.mp4"), true, true);
    auto bytes = frag;
    const auto trun = bytes.find("trun");
    ASSERT_NE(trun, std::string::npos);
    bytes.replace(trun + 8, 4, "\xff\xff\xff\xff");
    write_file(dir / "count.mp4", bytes);
    const auto loaded = remux::load(dir / "count.mp4", true, true);
    ASSERT_EQ(loaded.tracks.size(), 2u);
    EXPECT_LT(loaded.tracks[0].samples.size(), whole.tracks[0].samples.size());
    EXPECT_GT(loaded.tracks[0].samples.size(), 0u);
}

// Time stamps that leap an hour ahead or restart at 0 (joined segments across a discontinuity,
// an encoder restart) carry on, as ffmpeg's stream copy does: same length within a frame, and a
// file that decodes without complaint.
TEST(RemuxE2E, TimeJumpsCarryOnLikeFfmpeg) {
    testing_support::TempDir dir;
    const auto first = read_file(clip("h264_aac.ts"));
    const auto later = read_file(Clips::make("h264_aac_later.ts", V4 + A4 + X264_BF + "-c:a aac -output_ts_offset 3600 -f mpegts"));
    const std::pair<const char*, std::string> cases[] = {{"leap", first + later}, {"restart", first + first}};
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const auto in = dir / (std::string(name) + ".ts");
        write_file(in, bytes);
        const auto out = dir / (std::string(name) + ".mp4");
        (void)remux::remux_with(in, std::nullopt, out, {}, {});
        EXPECT_EQ(shell("ffmpeg -v error -i " + q(out) + " -f null -"), "");
        const auto mine = stream_durations(out);
        const auto theirs = stream_durations(reference(dir.path(), in, std::nullopt));
        EXPECT_NEAR(mine.at("video"), theirs.at("video"), 1.0 / 25 + 0.001);
        EXPECT_NEAR(mine.at("audio"), theirs.at("audio"), 1.0 / 25 + 0.001);
        EXPECT_EQ(frame_hashes(out).at("0").size(), frame_hashes(in).at("0").size());
    }
}

// Nineteen jumps, ahead and back, between one-second pieces whose sound runs a little longer
// than their pictures: both tracks take the one shift of each jump, so the sound ends where
// ffmpeg's stream copy ends it (within a frame), not a drift of every jump's remainder later.
TEST(RemuxE2E, ManyTimeJumpsKeepTheOffsetOfFfmpeg) {
    testing_support::TempDir dir;
    const auto piece = Clips::make("h264_aac_1s.ts", "-f lavfi -i testsrc=s=320x240:r=25:d=1 -f lavfi -i sine=d=1 " +
                                                          X264_BF + "-c:a aac -f mpegts");
    std::string joined;
    for (int i = 0; i < 20; ++i) {
        const auto part = dir / ("p" + std::to_string(i) + ".ts");
        // 100 s ahead of the one before, or back to near the start
        shell("ffmpeg -v error -y -i " + q(piece) + " -c copy -output_ts_offset " + std::to_string(i % 2 ? 100 * i : i) +
              " -f mpegts " + q(part));
        joined += read_file(part);
    }
    const auto in = dir / "jumps.ts";
    write_file(in, joined);
    const auto out = dir / "jumps.mp4";
    (void)remux::remux_with(in, std::nullopt, out, {}, {});
    EXPECT_EQ(shell("ffmpeg -v error -i " + q(out) + " -f null -"), "");
    const auto mine = stream_durations(out);
    const auto theirs = stream_durations(reference(dir.path(), in, std::nullopt));
    EXPECT_NEAR(mine.at("audio") - mine.at("video"), theirs.at("audio") - theirs.at("video"), 1.0 / 25);
    EXPECT_NEAR(mine.at("video"), theirs.at("video"), 1.0 / 25 + 0.001);
}

// A recording that starts mid-GOP: the frames before the first key frame cannot be decoded and
// are left out, as ffmpeg's stream copy leaves them, and nothing at the end is cut.
TEST(RemuxE2E, StartOnANonKeyFrameDecodesLikeFfmpeg) {
    testing_support::TempDir dir;
    const auto whole = read_file(Clips::make("h264_aac_gop50.ts", V4 + A4 +
                                                "-c:v libx264 -preset veryfast -bf 3 -g 50 -sc_threshold 0 "
                                                "-pix_fmt yuv420p -c:a aac -f mpegts"));
    const auto in = dir / "mid.ts";
    write_file(in, whole.substr(188 * (whole.size() / 188 / 4)));
    const auto out = dir / "mid.mp4";
    (void)remux::remux_with(in, std::nullopt, out, {}, {});
    EXPECT_EQ(shell("ffmpeg -v error -i " + q(out) + " -f null -"), "");
    const auto ref = reference(dir.path(), in, std::nullopt);
    const auto mine = frame_hashes(out), theirs = frame_hashes(ref);
    EXPECT_EQ(mine.at("0"), theirs.at("0"));
    EXPECT_NEAR(stream_durations(out).at("video"), stream_durations(ref).at("video"), 1.0 / 25 + 0.001);
}

std::string be32_bytes(std::uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string make_box(std::string_view type, const std::string& payload) {
    return be32_bytes(static_cast<std::uint32_t>(8 + payload.size())) + std::string(type) + payload;
}

// A fragment of the video track whose runs claim what the file does not hold: each run is
// (flags, sample count, per-sample sizes), its data starting at the mdat's payload.
std::string claiming_fragment(const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::vector<std::uint32_t>>>& runs,
                              std::size_t mdat_bytes) {
    // tfhd: default duration 1 and default size 1 for track 1
    const auto tfhd = make_box("tfhd", be32_bytes(0x020018) + be32_bytes(1) + be32_bytes(1) + be32_bytes(1));
    std::size_t truns = 0;
    for (const auto& [flags, count, sizes] : runs) truns += 8 + 12 + 4 * sizes.size();
    const std::size_t moof_size = 8 + 8 + tfhd.size() + truns;
    std::string traf = tfhd;
    for (const auto& [flags, count, sizes] : runs) {
        std::string p = be32_bytes(flags | 0x1) + be32_bytes(count) + be32_bytes(static_cast<std::uint32_t>(moof_size + 8));
        for (auto size : sizes) p += be32_bytes(size);
        traf += make_box("trun", p);
    }
    return make_box("moof", make_box("traf", traf)) + make_box("mdat", std::string(mdat_bytes, '\0'));
}

// Sample records that claim more data than the file holds are refused while loading, before
// memory or time is spent on the claim, and nothing is written.
TEST(RemuxE2E, RunsClaimingMoreThanTheFileAreRefused) {
    i18n::set_current(i18n::Lang::ZhCN);
    testing_support::TempDir dir;
    const auto frag = read_file(clip("frag.mp4"));
    const auto head = frag.substr(0, frag.find("moof") - 4);  // ftyp and moov
    constexpr std::size_t MB20 = 20u << 20;
    // Runs that each fit but all start at the same bytes: together 2,000 times the file.
    const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::vector<std::uint32_t>>> overlapping(
        2000, {0x200, 1, {150'000}});
    const std::pair<const char*, std::string> cases[] = {
        {"two thousand runs over the same bytes", claiming_fragment(overlapping, 150'000)},
        {"twenty million one-byte samples", claiming_fragment({{0, 20'000'000, {}}}, MB20)},
        {"three runs that each fit", claiming_fragment({{0, 7'000'000, {}}, {0, 7'000'000, {}}, {0, 7'000'000, {}}}, MB20)},
        {"one sample of 0xF0000000 bytes", claiming_fragment({{0x200, 1, {0xF0000000u}}}, 1000)},
    };
    for (const auto& [what, tail] : cases) {
        write_file(dir / "in.mp4", head + tail);
        const auto t0 = std::chrono::steady_clock::now();
        try {
            (void)remux::remux_with(dir / "in.mp4", std::nullopt, dir / "out.mp4", {}, {});
            ADD_FAILURE() << what << ": accepted";
        } catch (const errors::Error& e) {
            EXPECT_EQ(std::string(e.what()), "下载到的 MP4 分片坏了：记下的内容比文件本身还多，封装不了") << what;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << what;
        EXPECT_FALSE(fs::exists(dir / "out.mp4")) << what;
    }
}

// Each input byte is written once: straight into the output, with nothing beside it.
TEST(RemuxE2E, NothingButTheOutputIsWritten) {
    testing_support::TempDir dir;
    fs::copy_file(clip("h264_aac.ts"), dir / "in.ts");
    const auto r = remux::remux_with(dir / "in.ts", std::nullopt, dir / "out.mp4", {}, {});
    EXPECT_TRUE(r.video && r.audio);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"in.ts", "out.mp4"}));

    // A link at the output's name is not followed: the file it points to stays as it was.
    write_file(dir / "victim", "mine");
    fs::create_symlink(dir / "victim", dir / "linked.mp4");
    EXPECT_ANY_THROW((void)remux::remux_with(dir / "in.ts", std::nullopt, dir / "linked.mp4", {}, {}));
    EXPECT_EQ(read_file(dir / "victim"), "mine");
}

TEST(RemuxE2E, StopRemovesTheOutput) {
    testing_support::TempDir dir;
    std::stop_source stop;
    const auto out = dir / "out.mp4";
    // a stop raised while copying, through the progress callback
    EXPECT_THROW((void)remux::remux_with(clip("h264_aac.ts"), std::nullopt, out,
                                         [&](double) { stop.request_stop(); }, stop.get_token()),
                 errors::Cancelled);
    EXPECT_FALSE(fs::exists(out));
    // on its own thread, stopped by the caller's token
    std::stop_source caller;
    caller.request_stop();
    EXPECT_THROW((void)remux::remux(caller.get_token(), clip("h264_aac.ts"), std::nullopt, out),
                 errors::Cancelled);
    EXPECT_FALSE(fs::exists(out));
    // a stop requested before the worker starts is seen before any input is read
    EXPECT_THROW((void)remux::remux(caller.get_token(), dir / "missing.ts", std::nullopt, out),
                 errors::Cancelled);
    // left alone, the worker runs to the end and reports progress
    std::atomic<bool> once = false;
    const auto r = remux::remux(std::stop_token{}, clip("frag.mp4"), std::nullopt, out,
                                [&](double) { once = true; });
    EXPECT_TRUE(once);
    EXPECT_TRUE(r.video && r.audio);
}

}  // namespace
