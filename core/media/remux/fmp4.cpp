// Input recognition and fragmented-MP4 reading: samples stay where they are in the input.
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/media/remux.hpp"
#include "core/media/remux/bytes.hpp"
#include "core/platform/beneath.hpp"
#include "core/platform/io.hpp"

namespace remux {


namespace {

constexpr std::uint64_t BOX_LIMIT = 64ull << 20;

struct FTrack {
    Track track;
    std::uint32_t number = 0;
    std::int64_t decode_time = 0;
    std::uint32_t def_duration = 0, def_size = 0, def_flags = 0;
};

std::optional<std::string_view> path_of(std::string_view b, std::initializer_list<std::string_view> types) {
    std::optional<std::string_view> at = b;
    for (const auto t : types) {
        at = child(*at, t);
        if (!at) return std::nullopt;
    }
    return at;
}

std::uint8_t version_of(std::string_view payload) { return static_cast<std::uint8_t>(payload[0]); }
std::uint32_t flags_of(std::string_view payload) { return be32(payload, 0) & 0xFFFFFF; }

void read_moov(std::string_view moov, std::vector<FTrack>& tracks) {
    std::uint32_t movie_scale = 0;
    if (auto mvhd = child(moov, "mvhd"); mvhd && !mvhd->empty()) {
        if (version_of(*mvhd) == 0 && mvhd->size() >= 16) movie_scale = be32(*mvhd, 12);
        else if (version_of(*mvhd) == 1 && mvhd->size() >= 24) movie_scale = be32(*mvhd, 20);
    }
    const auto boxes = children(moov);
    for (const auto& box : boxes) {
        if (box.type != "trak") continue;
        const auto trak = moov.substr(box.payload, box.length);
        const auto tkhd = child(trak, "tkhd");
        const auto mdhd = path_of(trak, {"mdia", "mdhd"});
        const auto hdlr = path_of(trak, {"mdia", "hdlr"});
        const auto stsd = path_of(trak, {"mdia", "minf", "stbl", "stsd"});
        if (!tkhd || tkhd->size() < 84 || !mdhd || mdhd->size() < 24 || !hdlr || hdlr->size() < 12 || !stsd ||
            stsd->size() < 16)
            continue;
        const auto handler = hdlr->substr(8, 4);
        if (handler != "vide" && handler != "soun") continue;
        const auto entries = children(stsd->substr(8));
        if (entries.empty()) continue;
        const auto& e = entries.front();
        if (e.type == "encv" || e.type == "enca") throw errors::Error(i18n::text("这个视频是加密的，封装不了"));
        FTrack f;
        f.number = be32(*tkhd, version_of(*tkhd) == 1 ? 20 : 12);
        f.track.video = handler == "vide";
        f.track.width = be32(*tkhd, tkhd->size() - 8) >> 16;
        f.track.height = be32(*tkhd, tkhd->size() - 4) >> 16;
        f.track.timescale = std::max<std::uint32_t>(be32(*mdhd, version_of(*mdhd) == 1 ? 20 : 12), 1);
        f.track.entry = std::string(stsd->substr(8 + e.start, static_cast<std::size_t>(e.size)));
        if (movie_scale != 0) {
            if (auto elst = path_of(trak, {"edts", "elst"}); elst && elst->size() >= 8) {
                const bool v1 = version_of(*elst) == 1;
                const std::size_t step = v1 ? 20 : 12;
                const std::uint64_t count = be32(*elst, 4);
                std::uint64_t delay = 0;
                for (std::uint64_t i = 0; i < count && 8 + (i + 1) * step <= elst->size(); ++i) {
                    const std::size_t at = 8 + static_cast<std::size_t>(i) * step;
                    const std::uint64_t dur = v1 ? be64(*elst, at) : be32(*elst, at);
                    const std::int64_t media = v1 ? static_cast<std::int64_t>(be64(*elst, at + 8))
                                                  : static_cast<std::int32_t>(be32(*elst, at + 4));
                    if (media < 0) {
                        delay += dur;
                        continue;
                    }
                    f.track.edit_start = static_cast<double>(delay) / movie_scale;
                    f.track.edit_media_time = media;
                    break;
                }
            }
        }
        tracks.push_back(std::move(f));
    }
    if (auto mvex = child(moov, "mvex")) {
        for (const auto& box : children(*mvex)) {
            if (box.type != "trex" || box.length <= 23) continue;
            const auto trex = mvex->substr(box.payload, box.length);
            for (auto& f : tracks)
                if (f.number == be32(trex, 4)) {
                    f.def_duration = be32(trex, 12);
                    f.def_size = be32(trex, 16);
                    f.def_flags = be32(trex, 20);
                }
        }
    }
}

// A file whose sample records claim more data than it holds is damaged or hostile; believing
// it would cost memory and time in proportion to the claim and write a file of nothing.
[[noreturn]] void claims_too_much() {
    throw errors::Error(i18n::text("下载到的 MP4 分片坏了：记下的内容比文件本身还多，封装不了"));
}

// Real sound and pictures average far more than this many bytes a sample, so a count beyond the
// file's size over it is a claim, not media; small files keep some room.
constexpr std::uint64_t MIN_SAMPLE_BYTES = 32;
std::uint64_t max_samples(std::uint64_t file_size) { return file_size / MIN_SAMPLE_BYTES + 4096; }

// What a track fragment's header sets for its runs: where their data offsets count from, and
// the sample duration, size and flags that a run without its own records uses.
struct FragmentDefaults {
    std::uint64_t base = 0;
    std::uint32_t duration = 0, size = 0, flags = 0;
};

FragmentDefaults read_tfhd(std::string_view tfhd, std::uint64_t moof_start, const FTrack& f) {
    FragmentDefaults d{moof_start, f.def_duration, f.def_size, f.def_flags};
    const auto tf = flags_of(tfhd);
    std::size_t at = 8;
    if (tf & 0x1) {
        if (tfhd.size() >= 16) d.base = be64(tfhd, 8);
        at += 8;
    }
    if (tf & 0x2) at += 4;
    for (auto [bit, field] : {std::pair{0x8u, &d.duration}, std::pair{0x10u, &d.size}, std::pair{0x20u, &d.flags}}) {
        if (!(tf & bit)) continue;
        if (at + 4 <= tfhd.size()) *field = be32(tfhd, at);
        at += 4;
    }
    return d;
}

// Adds one track run's samples to `f`; `pos` is where the next sample's data lies, carried from
// run to run. `claimed`: the bytes that every sample read so far says it holds. Samples of sound
// and pictures never share bytes, so a total beyond the file's size is a claim, however the runs
// overlap.
void read_trun(std::string_view trun, const FragmentDefaults& d, std::uint64_t& pos, std::uint64_t file_size,
               const std::vector<FTrack>& tracks, FTrack& f, std::uint64_t& claimed) {
    const auto rf = flags_of(trun);
    const bool v1 = version_of(trun) == 1;
    const std::uint32_t count = be32(trun, 4);
    std::size_t r = 8;
    if (rf & 0x1) {
        if (trun.size() >= 12) pos = d.base + static_cast<std::int64_t>(static_cast<std::int32_t>(be32(trun, 8)));
        r += 4;
    }
    std::optional<std::uint32_t> first_flags;
    if (rf & 0x4) {
        if (r + 4 <= trun.size()) first_flags = be32(trun, r);
        r += 4;
    }
    const std::size_t record =
        4 * (((rf & 0x100) != 0) + ((rf & 0x200) != 0) + ((rf & 0x400) != 0) + ((rf & 0x800) != 0));
    // A count is believed only as far as the box holds its records, or, without per-sample
    // records, as far as the samples fit in the file.
    const std::size_t room = r <= trun.size() ? trun.size() - r : 0;
    if (record != 0 && std::uint64_t{count} > room / record) return;
    if (record == 0 && count != 0) {
        if ((rf & 0x200) == 0 && d.size == 0) return;
        if (pos > file_size || std::uint64_t{count} * d.size > file_size - pos) claims_too_much();
        if (std::uint64_t{count} * d.size > file_size - std::min(claimed, file_size)) claims_too_much();
    }
    std::uint64_t held = count;
    for (const auto& t : tracks) held += t.track.samples.size();
    if (held > max_samples(file_size)) claims_too_much();
    auto& samples = f.track.samples;
    samples.reserve(samples.size() + count);
    for (std::uint32_t i = 0; i < count; ++i) {
        Sample s;
        s.duration = d.duration;
        s.size = d.size;
        std::uint32_t sf = (i == 0 && first_flags) ? *first_flags : d.flags;
        if (rf & 0x100) {
            s.duration = be32(trun, r);
            r += 4;
        }
        if (rf & 0x200) {
            s.size = be32(trun, r);
            r += 4;
        }
        if (rf & 0x400) {
            sf = be32(trun, r);
            r += 4;
        }
        if (rf & 0x800) {
            const auto v = be32(trun, r);
            s.cts = v1 ? static_cast<std::int32_t>(v) : static_cast<std::int32_t>(std::min<std::uint32_t>(v, 0x7FFFFFFF));
            r += 4;
        }
        if (pos > file_size || s.size > file_size - pos || s.size > file_size - claimed) claims_too_much();
        claimed += s.size;
        s.dts = f.decode_time;
        s.offset = pos;
        s.sync = !((sf & 0x10000) && f.track.video);
        f.decode_time = static_cast<std::int64_t>(static_cast<std::uint64_t>(f.decode_time) + s.duration);
        pos += s.size;
        samples.push_back(s);
    }
}

// Reads the samples of every fragment of a track of ours in one moof; `claimed` as for the runs.
void read_moof(std::string_view moof, std::uint64_t moof_start, std::uint64_t file_size, std::vector<FTrack>& tracks,
               std::uint64_t& claimed) {
    for (const auto& box : children(moof)) {
        if (box.type != "traf") continue;
        const auto traf = moof.substr(box.payload, box.length);
        const auto tfhd = child(traf, "tfhd");
        if (!tfhd || tfhd->size() < 8) continue;
        FTrack* f = nullptr;
        for (auto& t : tracks)
            if (t.number == be32(*tfhd, 4)) f = &t;
        if (!f) continue;
        const auto defaults = read_tfhd(*tfhd, moof_start, *f);
        if (auto tfdt = child(traf, "tfdt"); tfdt && tfdt->size() > 7) {
            // times this far out are damage; the cap keeps every sum of them within 64 bits
            const std::uint64_t t = (version_of(*tfdt) == 1 && tfdt->size() > 11) ? be64(*tfdt, 4) : be32(*tfdt, 4);
            f->decode_time = static_cast<std::int64_t>(std::min<std::uint64_t>(t, std::uint64_t{1} << 62));
        }
        std::uint64_t pos = defaults.base;
        for (const auto& rbox : children(traf)) {
            if (rbox.type != "trun" || rbox.length <= 7) continue;
            read_trun(traf.substr(rbox.payload, rbox.length), defaults, pos, file_size, tracks, *f, claimed);
        }
    }
}

Loaded load_fmp4(const fs::path& input, bool take_video, bool take_audio) {
    const auto fd = platform::open_regular(input);
    const auto size = platform::file_size(fd);
    std::vector<FTrack> tracks;
    std::uint64_t claimed = 0;
    std::uint64_t at = 0;
    char head[16];
    auto read_at = [&](char* buf, std::size_t n, std::uint64_t off) { return platform::read_at(fd, off, buf, n); };
    while (size - at >= 8) {
        if (read_at(head, 8, at) != 8) break;
        const std::string_view h(head, 16);
        std::uint64_t box = be32(h, 0);
        std::uint64_t header = 8;
        if (box == 1) {
            if (size - at < 16 || read_at(head + 8, 8, at + 8) != 8) break;
            box = be64(h, 8);
            header = 16;
        } else if (box == 0) {
            box = size - at;
        }
        if (box < header || box > size - at) break;
        const auto type = h.substr(4, 4);
        const bool is_moov = type == "moov" && tracks.empty();
        // a moov or moof larger than this is damage, not metadata
        if ((is_moov || type == "moof") && box - header > BOX_LIMIT) {
            at += box;
            continue;
        }
        if (is_moov || (type == "moof" && !tracks.empty())) {
            // the box lies inside the file, so its payload is bounded by the file size
            std::string payload(static_cast<std::size_t>(box - header), '\0');
            if (read_at(payload.data(), payload.size(), at + header) != payload.size()) break;
            if (is_moov) read_moov(payload, tracks);
            else read_moof(payload, at, size, tracks, claimed);
        }
        at += box;
    }
    if (tracks.empty()) throw errors::Error(i18n::text("下载到的 MP4 分片里没有初始化信息（moov），封装不了"));
    Loaded out;
    for (const bool want_video : {true, false}) {
        if (want_video ? !take_video : !take_audio) continue;
        for (auto& f : tracks) {
            if (f.track.video != want_video || f.track.samples.empty()) continue;
            f.track.source = input;
            out.tracks.push_back(std::move(f.track));
            break;
        }
    }
    return out;
}

}  // namespace

Loaded load(const fs::path& input, bool take_video, bool take_audio) {
    char head[189];
    std::size_t got = 0;
    {
        const auto fd = platform::open_regular(input);
        got = platform::read_full(fd.get(), head, sizeof head, input);
    }
    if (got >= 1 && static_cast<std::uint8_t>(head[0]) == 0x47 && (got < 189 || static_cast<std::uint8_t>(head[188]) == 0x47))
        return demux_ts(input, take_video, take_audio);
    if (got >= 8) {
        const std::string_view type(head + 4, 4);
        if (type == "ftyp" || type == "styp" || type == "sidx" || type == "moov" || type == "moof")
            return load_fmp4(input, take_video, take_audio);
    }
    throw errors::Error(i18n::text("下载到的分片不是 MPEG-TS 也不是 MP4，封装不了"));
}

}  // namespace remux
