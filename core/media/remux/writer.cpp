// The progressive MP4 writer: ftyp, moov, then one mdat whose samples are interleaved in
// chunks of at most one second and 1024 samples.
#include <cerrno>
#include <cmath>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/media/remux.hpp"
#include "core/media/remux/bytes.hpp"
#include "core/platform/beneath.hpp"
#include "core/platform/io.hpp"
#include "core/tools/failures.hpp"

namespace remux {

using detail::Out;

namespace {

// Largest value a 32-bit box field can hold. Sums are compared against it in 64 bits first, to
// choose a wider box form or to clamp before the narrowing cast.
constexpr std::uint64_t U32 = 0xFFFFFFFF;

// Where one track sits on the shared timeline. media_start counts ticks of the track's own
// timescale from its first decode time; the _ms values use the movie's clock of 1000 ticks a
// second.
struct Timing {
    double start = 0;
    std::int64_t media_start = 0;  // X
    std::uint64_t offset_ms = 0, duration_ms = 0;
    std::uint64_t total = 0;  // sum of sample durations
};

// Needs at least one sample, so callers test for an empty track first. The whole list is scanned
// because with reordered frames the first sample decoded need not be the first shown.
std::int64_t min_pts(const Track& t) {
    std::int64_t m = t.samples.front().dts + t.samples.front().cts;
    for (const auto& s : t.samples) m = std::min(m, s.dts + s.cts);
    return m;
}

// Start in seconds. An explicit edit start wins even when the track has no samples; without one an
// empty track counts as 0.
double start_of(const Track& t) {
    if (t.edit_start) return *t.edit_start;
    if (t.samples.empty()) return 0;
    return static_cast<double>(min_pts(t)) / t.timescale;
}

// The flag keeps the initial 0 from winning: starts of 5.0 and 5.2 give 5.0, not 0. With no tracks
// the answer is 0.
double earliest_of(const std::vector<Track>& tracks) {
    double e = 0;
    bool first = true;
    for (const auto& t : tracks) {
        const auto s = start_of(t);
        if (first || s < e) e = s;
        first = false;
    }
    return e;
}

// Negative values become 0 before the cast to unsigned, where they would otherwise turn into huge
// lengths.
std::uint64_t round_ms(double v) { return v <= 0 ? 0 : static_cast<std::uint64_t>(std::llround(v)); }

// Example at timescale 90000 without an explicit edit: first dts 90000 and smallest presentation
// time 93600 give start 1.04 s and media_start 3600. If another track starts at 1.00 s, offset_ms
// is 40.
Timing timing(const Track& t, double earliest) {
    Timing r;
    r.start = start_of(t);
    for (const auto& s : t.samples) r.total += s.duration;
    if (!t.samples.empty()) {
        const auto first = t.samples.front().dts;
        // Rebased on the first dts because the written duration table counts decode time from
        // zero, not from the source's own clock.
        r.media_start = std::max<std::int64_t>(0, t.edit_start ? t.edit_media_time - first : min_pts(t) - first);
    }
    r.offset_ms = round_ms((r.start - earliest) * 1000);
    // The edit starts at X and lasts the whole sum of durations: presentation runs from the
    // smallest presentation time for as long as decoding does, so nothing at the end is cut.
    r.duration_ms = round_ms(static_cast<double>(r.total) / t.timescale * 1000);
    return r;
}

// Identity transform in fixed point: the first two diagonal entries are 1.0 as 16.16, the last is
// 1.0 as 2.30. The movie header and each track header share it.
void matrix(Out& o) {
    for (const std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) o.u32(v);
}

// Run-length encodes one property of the samples, as the stts and ctts tables want it. Durations
// 3000, 3000, 3003 become (2, 3000), (1, 3003); the counts add up to the number of samples.
template <typename T, typename F>
std::vector<std::pair<std::uint32_t, T>> runs(const std::vector<Sample>& samples, F value) {
    std::vector<std::pair<std::uint32_t, T>> out;
    for (const auto& s : samples) {
        const T v = value(s);
        if (!out.empty() && out.back().second == v) ++out.back().first;
        else out.emplace_back(1, v);
    }
    return out;
}

// The track header: its number, length on the movie's clock and picture size.
void write_tkhd(Out& o, const Track& t, const Timing& tm, std::uint32_t number) {
    const auto at = o.full("tkhd", 0, 3);
    o.u32(0);
    o.u32(0);
    o.u32(number);
    o.u32(0);
    // Version 0 of this box has a 32-bit length, so a longer one saturates instead of wrapping to
    // a small number.
    o.u32(static_cast<std::uint32_t>(std::min(tm.offset_ms + tm.duration_ms, U32)));
    o.zeros(8);
    o.u16(0);
    o.u16(t.video ? 0 : 1);
    o.u16(t.video ? 0 : 0x0100);
    o.u16(0);
    matrix(o);
    // Width and height are 16.16 fixed point: 1920 is written as 0x07800000. The mask keeps the
    // value inside the 16 integer bits.
    o.u32(t.video ? (t.width & 0xFFFF) << 16 : 0);
    o.u32(t.video ? (t.height & 0xFFFF) << 16 : 0);
    o.end(at);
}

// The edit list: an empty edit for a track that starts late, then the track's own span.
void write_edts(Out& o, const Timing& tm) {
    const auto edts = o.open("edts");
    const auto at = o.full("elst", 0, 0);
    // The entry count must match what follows. A track 40 ms late gets two entries, 40 ms of
    // nothing and then its media; one that starts with the movie gets just the second.
    o.u32(tm.offset_ms != 0 ? 2 : 1);
    if (tm.offset_ms != 0) {
        o.u32(static_cast<std::uint32_t>(std::min(tm.offset_ms, U32)));
        // A media time of -1, all bits set, is what marks this entry as empty.
        o.u32(0xFFFFFFFF);
        o.u16(1);
        o.u16(0);
    }
    o.u32(static_cast<std::uint32_t>(std::min(tm.duration_ms, U32)));
    // The two fields use different clocks: the length above is in movie milliseconds, this start
    // is in the track's own timescale.
    o.u32(static_cast<std::uint32_t>(tm.media_start));
    o.u16(1);
    o.u16(0);
    o.end(at);
    o.end(edts);
}

// The media header: the track's clock and length, 64-bit when it does not fit 32.
void write_mdhd(Out& o, const Track& t, const Timing& tm) {
    // The version decides the width of the two dates and the length, so it has to be known before
    // the box is opened. At timescale 90000 the 32-bit form runs out after about 13 hours.
    const bool v1 = tm.total > U32;
    const auto at = o.full("mdhd", v1 ? 1 : 0, 0);
    if (v1) {
        o.u64(0);
        o.u64(0);
        o.u32(t.timescale);
        o.u64(tm.total);
    } else {
        o.u32(0);
        o.u32(0);
        o.u32(t.timescale);
        o.u32(static_cast<std::uint32_t>(tm.total));
    }
    o.u16(0x55C4);
    o.u16(0);
    o.end(at);
}

// The sample tables after the sample description: durations, composition offsets, sync
// samples, chunks and their places in the file.
void write_sample_tables(Out& o, const Track& t, const std::vector<Chunk>& chunks, bool co64) {
    {
        const auto r = runs<std::uint32_t>(t.samples, [](const Sample& s) { return s.duration; });
        const auto at = o.full("stts", 0, 0);
        o.u32(static_cast<std::uint32_t>(r.size()));
        for (const auto& [n, v] : r) {
            o.u32(n);
            o.u32(v);
        }
        o.end(at);
    }
    // One pass decides which optional tables are needed and, for composition offsets, which
    // version.
    bool any_cts = false, negative = false, all_sync = true;
    for (const auto& s : t.samples) {
        any_cts = any_cts || s.cts != 0;
        negative = negative || s.cts < 0;
        all_sync = all_sync && s.sync;
    }
    // Leaving the table out means every sample is shown at its decode time. Version 1 makes the
    // offsets signed, so it is chosen as soon as one is negative.
    if (any_cts) {
        const auto r = runs<std::int32_t>(t.samples, [](const Sample& s) { return s.cts; });
        const auto at = o.full("ctts", negative ? 1 : 0, 0);
        o.u32(static_cast<std::uint32_t>(r.size()));
        for (const auto& [n, v] : r) {
            o.u32(n);
            // The cast keeps the two's complement bits; a reader takes them as negative only
            // because the version above says so.
            o.u32(static_cast<std::uint32_t>(v));
        }
        o.end(at);
    }
    // Without this table a reader treats every sample as a sync sample, so it is written only for
    // video where that would be untrue.
    if (t.video && !all_sync) {
        std::uint32_t count = 0;
        // Counted in a separate pass because the count precedes the entries. The entries below are
        // sample numbers starting at 1.
        for (const auto& s : t.samples) count += s.sync;
        const auto at = o.full("stss", 0, 0);
        o.u32(count);
        for (std::size_t i = 0; i < t.samples.size(); ++i)
            if (t.samples[i].sync) o.u32(static_cast<std::uint32_t>(i + 1));
        o.end(at);
    }
    {
        // An entry is added only where the samples per chunk change, and it holds until the next
        // one. Chunks of 30, 30 and 12 samples give (1, 30), (3, 12), with chunk numbers starting
        // at 1.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const auto n = static_cast<std::uint32_t>(chunks[i].count);
            if (entries.empty() || entries.back().second != n) entries.emplace_back(static_cast<std::uint32_t>(i + 1), n);
        }
        const auto at = o.full("stsc", 0, 0);
        o.u32(static_cast<std::uint32_t>(entries.size()));
        for (const auto& [first, n] : entries) {
            o.u32(first);
            o.u32(n);
            o.u32(1);
        }
        o.end(at);
    }
    {
        const auto at = o.full("stsz", 0, 0);
        // A common size of zero tells the reader that a size for each sample follows.
        o.u32(0);
        o.u32(static_cast<std::uint32_t>(t.samples.size()));
        for (const auto& s : t.samples) o.u32(s.size);
        o.end(at);
    }
    {
        // Both forms have one entry per chunk and differ only in width, 4 or 8 bytes. The length
        // of the table therefore never depends on the offsets themselves, which plan() relies on.
        const auto at = o.full(co64 ? "co64" : "stco", 0, 0);
        o.u32(static_cast<std::uint32_t>(chunks.size()));
        for (const auto& c : chunks) {
            if (co64) o.u64(c.offset);
            else o.u32(static_cast<std::uint32_t>(c.offset));
        }
        o.end(at);
    }
}

// Builds one track's box tree. Each position returned by open() or full() goes back to end() once
// that box's contents are written, so inner boxes are closed before the ones around them.
std::string trak(const Track& t, std::uint32_t number, const std::vector<Chunk>& chunks, bool co64, double earliest) {
    const auto tm = timing(t, earliest);
    Out o;
    const auto trak_at = o.open("trak");
    write_tkhd(o, t, tm, number);
    write_edts(o, tm);
    const auto mdia = o.open("mdia");
    write_mdhd(o, t, tm);
    {
        const auto at = o.full("hdlr", 0, 0);
        o.u32(0);
        o.raw(t.video ? "vide" : "soun");
        o.zeros(12);
        o.raw(t.video ? "VideoHandler" : "SoundHandler");
        o.u8(0);
        o.end(at);
    }
    const auto minf = o.open("minf");
    if (t.video) {
        const auto at = o.full("vmhd", 0, 1);
        o.zeros(8);
        o.end(at);
    } else {
        const auto at = o.full("smhd", 0, 0);
        o.u16(0);
        o.u16(0);
        o.end(at);
    }
    {
        const auto dinf = o.open("dinf");
        const auto dref = o.full("dref", 0, 0);
        o.u32(1);
        // Flag 1 with no content says the media lies in this same file, which is why the chunk
        // offsets are positions in the output.
        o.end(o.full("url ", 0, 1));
        o.end(dref);
        o.end(dinf);
    }
    const auto stbl = o.open("stbl");
    {
        const auto at = o.full("stsd", 0, 0);
        o.u32(1);
        // The sample description is copied as the loaded track carries it; nothing here interprets
        // the codec.
        o.raw(t.entry);
        o.end(at);
    }
    write_sample_tables(o, t, chunks, co64);
    o.end(stbl);
    o.end(minf);
    o.end(mdia);
    o.end(trak_at);
    return o.bytes;
}

std::string ftyp() {
    Out o;
    const auto at = o.open("ftyp");
    o.raw("isom");
    o.u32(512);
    o.raw("isomiso2avc1mp41");
    o.end(at);
    return o.bytes;
}

}  // namespace

// chunks is indexed like tracks and needs a list, possibly empty, for each of them. For the same
// tracks, chunk counts and co64, the result has the same size whatever the offsets are, so it can
// be built once to be measured and again with real offsets.
std::string moov(const std::vector<Track>& tracks, const std::vector<std::vector<Chunk>>& chunks, bool co64) {
    const double earliest = earliest_of(tracks);
    std::uint64_t duration = 0;
    for (const auto& t : tracks) {
        const auto tm = timing(t, earliest);
        // The movie lasts until the latest end among the tracks, their late starts included.
        duration = std::max(duration, tm.offset_ms + tm.duration_ms);
    }
    Out o;
    const auto at = o.open("moov");
    {
        const bool v1 = duration > U32;
        const auto mvhd = o.full("mvhd", v1 ? 1 : 0, 0);
        if (v1) {
            o.u64(0);
            o.u64(0);
            o.u32(1000);
            o.u64(duration);
        } else {
            o.u32(0);
            o.u32(0);
            o.u32(1000);
            o.u32(static_cast<std::uint32_t>(duration));
        }
        o.u32(0x00010000);
        o.u16(0x0100);
        o.zeros(10);
        matrix(o);
        o.zeros(24);
        // The next free track number: tracks are numbered from 1 in list order, so this is one
        // past the last.
        o.u32(static_cast<std::uint32_t>(tracks.size() + 1));
        o.end(mvhd);
    }
    for (std::size_t i = 0; i < tracks.size(); ++i)
        o.raw(trak(tracks[i], static_cast<std::uint32_t>(i + 1), chunks[i], co64, earliest));
    o.end(at);
    return o.bytes;
}

// Cuts each track into chunks, orders them by time across tracks, then fixes their file offsets.
// The index comes before the payload, so its size must be known before an offset can be given, yet
// it contains those offsets; the way out is to measure it with placeholder offsets and build it
// again at the end.
Layout plan(const std::vector<Track>& tracks) {
    Layout layout;
    auto& all = layout.chunks;
    const double earliest = earliest_of(tracks);
    for (std::size_t ti = 0; ti < tracks.size(); ++ti) {
        const auto& t = tracks[ti];
        if (t.samples.empty()) continue;
        const double start = start_of(t);
        const auto first_dts = t.samples.front().dts;
        for (std::size_t i = 0; i < t.samples.size();) {
            Chunk c;
            c.track = ti;
            c.first = i;
            // A chunk takes samples whose dts is less than one second past its first. At timescale
            // 90000 with 3600 ticks a frame that is 25 frames; the one at exactly 90000 opens the
            // next chunk.
            const auto limit = t.samples[i].dts + static_cast<std::int64_t>(t.timescale);
            // The test comes after the first sample is taken, so a chunk is never empty and the
            // outer loop moves on even if one sample lasts longer than a second.
            do {
                c.bytes += t.samples[i].size;
                ++c.count;
                ++i;
            } while (i < t.samples.size() && t.samples[i].dts < limit && c.count < 1024);
            // Seconds from the earliest track start, a scale common to all tracks, so chunks of
            // tracks with different timescales can be compared.
            c.time = start - earliest + static_cast<double>(t.samples[c.first].dts - first_dts) / t.timescale;
            all.push_back(c);
        }
    }
    // strong_order gives a total order over doubles, which sorting needs. Equal times go to the
    // lower track index, and the stable sort keeps equal chunks of one track in sample order.
    std::stable_sort(all.begin(), all.end(), [](const Chunk& a, const Chunk& b) {
        const auto o = std::strong_order(a.time, b.time);
        if (o != 0) return o < 0;
        return a.track < b.track;
    });
    for (const auto& c : all) layout.payload += c.bytes;
    // Copies the chunks out by track at each call, so it has to be called again after offsets are
    // assigned for them to reach the index.
    auto per_track = [&] {
        std::vector<std::vector<Chunk>> out(tracks.size());
        for (const auto& c : all) out[c.track].push_back(c);
        return out;
    };
    const std::uint64_t head = ftyp().size();
    const auto probe_size = moov(tracks, per_track(), false).size();
    // Tests the end of the file with the larger 16-byte mdat header counted in. If that fits in 32
    // bits, each chunk offset does too; if not, the index is measured again with wide entries.
    layout.co64 = head + probe_size + 16 + layout.payload > U32;
    const auto moov_size = moov(tracks, per_track(), layout.co64).size();
    layout.big_mdat = layout.payload + 8 > U32;
    // The first payload byte follows ftyp, moov and the mdat header. start_output() must write the
    // same header size for the same big_mdat, or every offset would be off by 8.
    std::uint64_t pos = head + moov_size + (layout.big_mdat ? 16 : 8);
    for (auto& c : all) {
        c.offset = pos;
        pos += c.bytes;
    }
    // Built a last time now that the offsets are real. Its size equals moov_size, since only
    // values changed.
    layout.moov = moov(tracks, per_track(), layout.co64);
    return layout;
}

namespace {

// Places one demuxed track's bytes as its stream is cut out a second time: walks its samples in
// order beside the chunks they lie in, so each byte of a sample lands at its place in the mdat.
class Placer {
public:
    // The track and the writer are held by reference and must outlive this object. The chunks must
    // be in sample order and cover the samples from the first one.
    Placer(const Track& track, std::vector<Chunk> chunks, detail::PlacedWriter& out)
        : samples_(track.samples), chunks_(std::move(chunks)), out_(out) {
        if (!chunks_.empty()) pos_ = chunks_.front().offset;
    }

    // The bytes at `at` of the track's stream (where the samples' offsets count); bytes outside
    // every sample (before the first key frame, say) are passed over. Answers how many it placed.
    std::uint64_t put(std::uint64_t at, std::string_view bytes) {
        // Calls must come with rising stream positions, as the sample cursor never moves back. A
        // sample may be split over several calls: it stays current until its last byte has been
        // passed.
        std::uint64_t placed = 0;
        while (!bytes.empty()) {
            while (sample_ < samples_.size() && samples_[sample_].offset + samples_[sample_].size <= at) next();
            if (sample_ == samples_.size()) break;
            const auto& s = samples_[sample_];
            if (at < s.offset) {
                const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(s.offset - at, bytes.size()));
                at += skip;
                bytes.remove_prefix(skip);
                continue;
            }
            const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(s.offset + s.size - at, bytes.size()));
            // A sample of 50 bytes at stream offset 100 whose output place is 4000, given 60 bytes
            // at 120, gets 30 bytes written at 4020; the other 30 go on to the next sample.
            out_.write(pos_ + (at - s.offset), bytes.substr(0, k));
            placed += k;
            at += k;
            bytes.remove_prefix(k);
        }
        return placed;
    }

private:
    // Samples lie back to back within a chunk, so the position just grows by the size. After a
    // chunk's last sample it jumps to the next chunk's offset, because other tracks' chunks may
    // lie between.
    void next() {
        pos_ += samples_[sample_].size;
        ++sample_;
        if (chunk_ < chunks_.size() && sample_ == chunks_[chunk_].first + chunks_[chunk_].count && ++chunk_ < chunks_.size())
            pos_ = chunks_[chunk_].offset;
    }

    const std::vector<Sample>& samples_;
    std::vector<Chunk> chunks_;  // this track's, in sample order
    detail::PlacedWriter& out_;
    std::size_t sample_ = 0, chunk_ = 0;
    std::uint64_t pos_ = 0;  // where the current sample starts in the output
};

}  // namespace

namespace {

// An input with the flags it is read with and where its tracks start among all the tracks.
struct Input {
    // Only a reference, so the caller's path must live as long as this entry.
    const fs::path& path;
    bool video, audio;
    // Filled in by load_inputs(): this input's tracks are those from first up to, not including,
    // first + count.
    std::size_t first = 0, count = 0;
};

// The main input's tracks and then the separate audio's, in one list.
Loaded load_inputs(std::vector<Input>& inputs) {
    Loaded loaded;
    for (auto& in : inputs) {
        auto more = load(in.path, in.video, in.audio);
        // Taken before the new tracks are appended, so it is the index of this input's first one.
        in.first = loaded.tracks.size();
        in.count = more.tracks.size();
        for (auto& t : more.tracks) loaded.tracks.push_back(std::move(t));
        for (auto& d : more.dropped) loaded.dropped.push_back(std::move(d));
    }
    // One input without tracks is accepted; it is an error only when none of them gave any.
    if (loaded.tracks.empty()) throw errors::Error(i18n::text("下载到的分片里没有画面也没有声音"));
    return loaded;
}

// Opens the output and writes what comes before the payload: ftyp, moov and the mdat's header.
platform::Fd start_output(const fs::path& output, const Layout& layout) {
    platform::Fd fd;
    try {
        // A link planted at the output's name would send the file elsewhere.
        fd = platform::open_file(output, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    } catch (const std::system_error& error) {
        // I/O errors that from_io() recognises become a described failure; others pass on
        // unchanged.
        if (auto failure = errors::from_io(error)) throw errors::FailureError(std::move(*failure));
        throw;
    }
    Out head;
    head.raw(ftyp());
    head.raw(layout.moov);
    if (layout.big_mdat) {
        // A 32-bit size of 1 announces that the real size follows the type as 64 bits. Either size
        // includes its own header: 1000 payload bytes give 1008 in the short form.
        head.u32(1);
        head.raw("mdat");
        head.u64(layout.payload + 16);
    } else {
        head.u32(static_cast<std::uint32_t>(layout.payload + 8));
        head.raw("mdat");
    }
    platform::write_at(fd, 0, head.bytes, output);
    return fd;
}

// Counts the payload's bytes as they are written, reports each new whole percent and ends the
// run when it is stopped.
class Moved {
public:
    Moved(std::uint64_t payload, const Progress& progress, std::stop_token stop)
        : payload_(payload), progress_(progress), stop_(std::move(stop)) {}

    void operator()(std::uint64_t n) {
        // Checked before counting, so a stop takes effect at the next call, even one that reports
        // zero bytes.
        if (stop_.stop_requested()) throw errors::Cancelled();
        done_ += n;
        // Keeps an empty payload from causing a division by zero.
        const auto whole = std::max<std::uint64_t>(payload_, 1);
        const int pct = static_cast<int>(done_ * 100 / whole);
        // The percentage is cut to a whole number and starts from -1, so the first call reports
        // even at 0%. The callback gets a fraction of the whole, not the percentage.
        if (pct != last_pct_) {
            last_pct_ = pct;
            if (progress_) progress_(static_cast<double>(done_) / static_cast<double>(whole));
        }
    }
    [[nodiscard]] std::uint64_t done() const noexcept { return done_; }

private:
    std::uint64_t payload_, done_ = 0;
    int last_pct_ = -1;
    const Progress& progress_;
    std::stop_token stop_;
};

// MPEG-TS inputs: cut out once more, each sample's bytes going straight to their place.
void place_demuxed(const std::vector<Input>& inputs, const std::vector<Track>& tracks, const Layout& layout,
                   const platform::Fd& fd, const fs::path& output, Moved& moved) {
    std::vector<std::vector<Chunk>> per_track(tracks.size());
    for (const auto& c : layout.chunks) per_track[c.track].push_back(c);
    // The layout is in time order across tracks, whereas Placer walks by sample index.
    for (auto& list : per_track)
        std::sort(list.begin(), list.end(), [](const Chunk& a, const Chunk& b) { return a.first < b.first; });
    for (const auto& in : inputs) {
        std::optional<Placer> video, sound;
        std::optional<detail::PlacedWriter> video_out, sound_out;
        for (auto i = in.first; i < in.first + in.count; ++i) {
            if (!tracks[i].demuxed) continue;
            auto& out = tracks[i].video ? video_out : sound_out;
            // The writer must exist before the Placer that keeps a reference to it. Picture and
            // sound get separate writers because their bytes go to different places in the file.
            out.emplace(fd, output, detail::BUFFER);
            (tracks[i].video ? video : sound).emplace(tracks[i], per_track[i], *out);
        }
        if (!video && !sound) continue;
        // A kind with no demuxed track gets an empty callback. Otherwise only the bytes that
        // landed in a sample are counted, so the total can be compared with the planned payload.
        auto into = [&](std::optional<Placer>& placer) -> detail::Emit {
            if (!placer) return {};
            return [&](std::uint64_t at, std::string_view bytes) { moved(placer->put(at, bytes)); };
        };
        (void)detail::demux_ts(in.path, in.video, in.audio, into(video), into(sound));
        // Writes out what the writer still holds before this input's writers go away.
        if (video_out) video_out->flush();
        if (sound_out) sound_out->flush();
    }
}

// Fragmented-MP4 inputs: each sample read from where it lies, chunks in file order.
void copy_fragmented(const std::vector<Track>& tracks, const Layout& layout, const platform::Fd& fd,
                     const fs::path& output, Moved& moved) {
    // One reader per track, opened at its first chunk. Chunks of different tracks alternate, so
    // each track keeps its own read position.
    std::vector<std::optional<detail::Reader>> readers(tracks.size());
    std::optional<detail::PlacedWriter> copied;
    std::string buf;
    for (const auto& c : layout.chunks) {
        const auto& t = tracks[c.track];
        if (t.demuxed) continue;
        auto& reader = readers[c.track];
        if (!reader) reader.emplace(platform::open_regular(t.source), std::size_t{256} << 10);
        if (!copied) copied.emplace(fd, output, detail::BUFFER);
        // Samples of a chunk are written back to back from its offset, though they may lie apart
        // in the source.
        auto at = c.offset;
        for (std::size_t i = c.first; i < c.first + c.count; ++i) {
            const auto& s = t.samples[i];
            reader->seek(s.offset);
            buf.resize(s.size);
            if (reader->read(buf.data(), s.size) != s.size) throw errors::Error(i18n::text("下载到的分片不完整，封装不了"));
            copied->write(at, buf);
            at += s.size;
            moved(s.size);
        }
    }
    if (copied) copied->flush();
}

// The length is the longest sum of sample durations in seconds; late starts are not added.
Remuxed summary(const std::vector<Track>& tracks, std::vector<std::string> dropped) {
    Remuxed r;
    for (const auto& t : tracks) {
        std::uint64_t total = 0;
        for (const auto& s : t.samples) total += s.duration;
        r.duration = std::max(r.duration, static_cast<double>(total) / t.timescale);
        (t.video ? r.video : r.audio) = true;
    }
    r.dropped = std::move(dropped);
    return r;
}

}  // namespace

// Runs the whole job on the calling thread: load, plan, write the head, then fill in the payload
// from both kinds of input. The planned offsets tie the steps together, so the head and the
// payload must come from the same layout.
Remuxed remux_with(const fs::path& main, const std::optional<fs::path>& audio, const fs::path& output,
                   const Progress& progress, std::stop_token stop) {
    // Removes the output on every exit that did not set ok, whichever step threw. The error_code
    // form of remove keeps a failed deletion from throwing out of the destructor.
    struct Cleanup {
        const fs::path& output;
        bool ok = false;
        ~Cleanup() {
            std::error_code ec;
            if (!ok) fs::remove(output, ec);
        }
    } cleanup{output};

    // The main input is asked for sound only when there is no separate audio file, which in turn
    // is asked for sound alone.
    std::vector<Input> inputs{{main, true, !audio}};
    if (audio) inputs.push_back({*audio, false, true});
    auto loaded = load_inputs(inputs);
    const auto layout = plan(loaded.tracks);
    const auto fd = start_output(output, layout);
    Moved moved(layout.payload, progress, std::move(stop));
    place_demuxed(inputs, loaded.tracks, layout, fd, output, moved);
    copy_fragmented(loaded.tracks, layout, fd, output, moved);
    // an input that changed between the two readings leaves a part of the mdat unwritten
    if (moved.done() != layout.payload) throw errors::Error(i18n::text("下载到的分片不完整，封装不了"));
    auto r = summary(loaded.tracks, std::move(loaded.dropped));
    cleanup.ok = true;
    return r;
}

// Does the work on a thread of its own but waits for it, so to the caller it is one blocking call
// that returns a result or throws.
Remuxed remux(std::stop_token stop, const fs::path& main, const std::optional<fs::path>& audio, const fs::path& output,
              Progress progress) {
    std::optional<Remuxed> result;
    std::exception_ptr error;
    // The caller's stop reaches the worker through a source that exists before the worker does,
    // so a stop requested before or while it starts is never missed.
    std::stop_source own;
    const std::stop_callback forward(stop, [&] { own.request_stop(); });
    // If the stop was already requested, the callback has run inside its constructor, so this sees
    // it before a thread is started.
    if (own.stop_requested()) {
        std::error_code ec;
        fs::remove(output, ec);  // as a stopped run would leave it: gone
        throw errors::Cancelled();
    }
    try {
        std::jthread worker([&] {
            try {
                result = remux_with(main, audio, output, progress, own.get_token());
            } catch (...) {
                // An exception leaving a thread's function would end the program, so it is kept
                // here and rethrown on the calling thread.
                error = std::current_exception();
            }
        });
        // Both result and error are written by the worker, so they may be read only after this
        // join.
        worker.join();
    } catch (const std::exception& e) {
        // Reached when the thread itself cannot be started or joined; errors of the job come
        // through the stored exception instead and keep their type.
        throw errors::Error(std::string("remux: ") + e.what());
    }
    if (error) std::rethrow_exception(error);
    // Without a stored error the worker has returned normally, so the result is set.
    return std::move(*result);
}

std::string dropped_line(const std::vector<std::string>& codecs) {
    std::string names;
    // The separator goes before each name but the first, so nothing trails the last.
    for (const auto& c : codecs) names += (names.empty() ? "" : ", ") + c;
    return i18n::fill("{codecs} 格式放不进 MP4，生成的文件里没有这部分", {{"codecs", names}});
}

}  // namespace remux
