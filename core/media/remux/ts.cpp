// MPEG-TS input: one H.264 or H.265 video stream and one AAC (ADTS) audio stream cut into
// samples in the form MP4 needs, with their timing and sample entries. A first reading only
// measures the samples; the writer reads the input once more and places each sample's bytes
// straight into the output.
#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/media/remux.hpp"
#include "core/media/remux/bytes.hpp"
#include "core/platform/beneath.hpp"
#include "core/platform/io.hpp"

namespace remux {

using detail::Out;

namespace {

constexpr std::size_t PACKET = 188;
// A PES packet may not grow beyond this (a stream of continuations that never starts anew).
constexpr std::size_t PES_LIMIT = 64u << 20;
constexpr std::int64_t WRAP = std::int64_t{1} << 33;
// Decode times that go back, or ahead by more than this (90 kHz ticks, 10 s), are a new time
// line (a discontinuity, an encoder restart): the stream carries on from where it was.
constexpr std::int64_t JUMP = 10 * 90000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    auto q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::int64_t unwrap(std::int64_t t, const std::optional<std::int64_t>& ref) {
    if (!ref) return t;
    return t + WRAP * floor_div(*ref - t + (WRAP >> 1), WRAP);
}

std::int64_t timestamp(std::string_view b, std::size_t at) {
    const auto c = [&](std::size_t i) { return std::int64_t{static_cast<std::uint8_t>(b[at + i])}; };
    return ((c(0) >> 1) & 0x07) << 30 | c(1) << 22 | (c(2) >> 1) << 15 | c(3) << 7 | (c(4) >> 1);
}

[[noreturn]] void fail(std::string_view key) { throw errors::Error(i18n::text(key)); }

// One elementary stream as it is cut out of the input, in the form MP4 samples need: counted,
// and handed on where a second reading places it.
struct Es {
    const detail::Emit* out = nullptr;
    std::uint64_t written = 0;
    void write(std::string_view bytes) {
        if (*out) (*out)(written, bytes);
        written += bytes.size();
    }
    [[nodiscard]] std::uint64_t size() const noexcept { return written; }
};

struct BadSps {};
template <typename T>
T need(std::optional<T> v) {
    if (!v) throw BadSps{};
    return *v;
}

struct Picture {
    std::uint32_t width = 0, height = 0;
    std::uint32_t chroma = 1, luma_depth8 = 0, chroma_depth8 = 0;
};

bool high_profile(std::uint32_t p) {
    for (const auto h : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u})
        if (p == h) return true;
    return false;
}

Picture parse_avc_sps(std::string_view sps) {
    const auto r = rbsp(sps.substr(1));
    if (r.size() < 4) throw BadSps{};
    const std::uint32_t profile = static_cast<std::uint8_t>(r[0]);
    Bits b(r, 3);
    Picture p;
    need(b.ue());
    if (high_profile(profile)) {
        p.chroma = need(b.ue());
        if (p.chroma == 3) need(b.u(1));
        p.luma_depth8 = need(b.ue());
        p.chroma_depth8 = need(b.ue());
        need(b.u(1));
        if (need(b.u(1))) {
            for (int i = 0; i < (p.chroma != 3 ? 8 : 12); ++i) {
                if (!need(b.u(1))) continue;
                const int size = i < 6 ? 16 : 64;
                std::int64_t last = 8, next = 8;
                for (int j = 0; j < size; ++j) {
                    if (next != 0) next = ((last + need(b.se())) % 256 + 256) % 256;
                    last = next == 0 ? last : next;
                }
            }
        }
    }
    need(b.ue());
    const auto poc = need(b.ue());
    if (poc == 0) {
        need(b.ue());
    } else if (poc == 1) {
        need(b.u(1));
        need(b.se());
        need(b.se());
        const auto n = need(b.ue());
        for (std::uint32_t i = 0; i < n; ++i) need(b.se());
    }
    need(b.ue());
    need(b.u(1));
    const std::int64_t w_mbs = need(b.ue()) + std::int64_t{1};
    const std::int64_t h_units = need(b.ue()) + std::int64_t{1};
    const std::int64_t frame_mbs_only = need(b.u(1));
    if (!frame_mbs_only) need(b.u(1));
    need(b.u(1));
    std::int64_t l = 0, rr = 0, t = 0, bo = 0;
    if (need(b.u(1))) {
        l = need(b.ue());
        rr = need(b.ue());
        t = need(b.ue());
        bo = need(b.ue());
    }
    const std::int64_t cx = (p.chroma == 1 || p.chroma == 2) ? 2 : 1;
    const std::int64_t cy = (2 - frame_mbs_only) * (p.chroma == 1 ? 2 : 1);
    const auto w = 16 * w_mbs - cx * (l + rr);
    const auto h = 16 * h_units * (2 - frame_mbs_only) - cy * (t + bo);
    p.width = static_cast<std::uint32_t>(std::clamp<std::int64_t>(w, 0, 0xFFFFFFFF));
    p.height = static_cast<std::uint32_t>(std::clamp<std::int64_t>(h, 0, 0xFFFFFFFF));
    return p;
}

struct HevcSps {
    Picture pic;
    std::string ptl;  // the 12 general profile, tier and level bytes
    std::uint32_t sub_layers = 1;
    bool nesting = false;
};

HevcSps parse_hevc_sps(std::string_view sps) {
    const auto r = rbsp(sps.substr(2));
    if (r.size() < 13) throw BadSps{};
    HevcSps s;
    const auto b0 = static_cast<std::uint8_t>(r[0]);
    const std::uint32_t max_sub = (b0 >> 1) & 7;
    s.sub_layers = max_sub + 1;
    s.nesting = b0 & 1;
    s.ptl = r.substr(1, 12);
    Bits b(r, 13);
    std::array<bool, 8> prof{}, lev{};
    for (std::uint32_t i = 0; i < max_sub; ++i) {
        prof[i] = need(b.u(1));
        lev[i] = need(b.u(1));
    }
    if (max_sub > 0)
        for (auto i = max_sub; i < 8; ++i) need(b.u(2));
    for (std::uint32_t i = 0; i < max_sub; ++i) {
        if (prof[i] && !b.skip(88)) throw BadSps{};
        if (lev[i] && !b.skip(8)) throw BadSps{};
    }
    need(b.ue());
    s.pic.chroma = need(b.ue());
    if (s.pic.chroma == 3) need(b.u(1));
    std::int64_t w = need(b.ue()), h = need(b.ue());
    if (need(b.u(1))) {
        const std::int64_t l = need(b.ue()), rr = need(b.ue()), t = need(b.ue()), bo = need(b.ue());
        const std::int64_t sw = (s.pic.chroma == 1 || s.pic.chroma == 2) ? 2 : 1;
        const std::int64_t sh = s.pic.chroma == 1 ? 2 : 1;
        w -= sw * (l + rr);
        h -= sh * (t + bo);
    }
    s.pic.luma_depth8 = need(b.ue());
    s.pic.chroma_depth8 = need(b.ue());
    s.pic.width = static_cast<std::uint32_t>(std::clamp<std::int64_t>(w, 0, 0xFFFFFFFF));
    s.pic.height = static_cast<std::uint32_t>(std::clamp<std::int64_t>(h, 0, 0xFFFFFFFF));
    return s;
}

// The jumps of an input's time line. Sound and pictures of an input jump together, so the shift
// that the first of them finds at a jump is taken by the other when it meets the same jump (its
// new times close to those the first one met): their offset stays what the input says. Each
// stream meets a jump in its own order, as the packets of the two are interleaved.
struct Timeline {
    std::int64_t shift = 0;    // the last jump's shift
    std::int64_t new_raw = 0;  // the first time read after it, unwrapped
    std::uint64_t jumps = 0;

    // The shift of a stream that meets a jump at `raw`: the one found already, or its own.
    std::int64_t at_jump(std::uint64_t& seen, std::int64_t raw, std::int64_t own) {
        if (jumps > seen && std::llabs(raw - new_raw) <= JUMP) {
            seen = jumps;
            return shift;
        }
        shift = own;
        new_raw = raw;
        seen = ++jumps;
        return own;
    }
};

struct VideoSink {
    Es es;
    bool hevc;
    Timeline* line = nullptr;
    std::vector<Sample> samples;
    std::array<std::optional<std::string>, 3> sets;  // SPS, PPS (H.264); VPS, SPS, PPS (H.265)
    bool changed = false;                             // a parameter set changed mid-stream
    std::optional<std::int64_t> last_raw;             // the last decode time as read, unwrapped
    std::int64_t shift = 0;                           // added to every time read since the last jump
    std::uint64_t jumps_seen = 0;                     // the time line's jumps this stream has met
    std::int64_t step = 3000;                         // the last frame's decode duration

    void pes(std::string_view payload, std::optional<std::int64_t> pts, std::optional<std::int64_t> dts) {
        const auto before = es.size();
        bool sync = false;
        // split at 00 00 01 start codes
        std::size_t i = 0;
        const auto n = payload.size();
        // the first 00 00 01 at or after `from`: found by its 01, the rarer byte
        auto next_start = [&](std::size_t from) {
            for (std::size_t k = from + 2; k < n;) {
                const auto* one = static_cast<const char*>(std::memchr(payload.data() + k, 1, n - k));
                if (!one) return n;
                k = static_cast<std::size_t>(one - payload.data());
                if (payload[k - 1] == 0 && payload[k - 2] == 0) return k - 2;
                ++k;
            }
            return n;
        };
        i = next_start(0);
        while (i < n) {
            const auto begin = i + 3;
            const auto stop = next_start(begin);
            auto unit = payload.substr(begin, stop - begin);
            while (!unit.empty() && unit.back() == 0) unit.remove_suffix(1);
            i = stop;
            if (unit.empty()) continue;
            const auto head = static_cast<std::uint8_t>(unit[0]);
            int slot = -1;
            if (!hevc) {
                const int type = head & 0x1F;
                if (type == 9 || type == 12) continue;
                if (type == 7) slot = 0;
                else if (type == 8) slot = 1;
                else if (type == 5) sync = true;
            } else {
                const int type = (head >> 1) & 0x3F;
                if (type == 35 || type == 38) continue;
                if (type >= 32 && type <= 34) slot = type - 32;
                else if (type >= 16 && type <= 21) sync = true;
            }
            if (slot >= 0 && !changed) {
                auto& stored = sets[static_cast<std::size_t>(slot)];
                if (!stored) {
                    stored = std::string(unit);
                    continue;
                }
                if (*stored == unit) continue;
                // From a change on, every parameter set stays in the samples (avc3 / hev1), so a
                // switch back to the first set is seen by the decoder too.
                changed = true;
            }
            char len[4];
            const auto size = static_cast<std::uint32_t>(unit.size());
            for (int k = 0; k < 4; ++k) len[k] = static_cast<char>((size >> (24 - 8 * k)) & 0xFF);
            es.write(std::string_view(len, 4));
            es.write(unit);
        }
        const auto wrote = es.size() - before;
        if (wrote == 0) return;
        if (pts) {
            Sample s;
            const auto raw = unwrap(dts ? *dts : *pts, last_raw);
            if (last_raw) {
                const auto jump = raw - *last_raw;
                if (jump < 0 || jump > JUMP) shift = line->at_jump(jumps_seen, raw, shift + *last_raw + step - raw);
                else if (jump > 0) step = jump;
            }
            last_raw = raw;
            s.dts = raw + shift;
            const auto p = unwrap(*pts, raw) + shift;
            s.cts = static_cast<std::int32_t>(static_cast<std::uint32_t>(p - s.dts));
            s.offset = before;
            s.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(wrote, 0xFFFFFFFF));
            s.sync = sync;
            samples.push_back(s);
        } else if (!samples.empty()) {
            auto& s = samples.back();
            s.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{s.size} + wrote, 0xFFFFFFFF));
            s.sync = s.sync || sync;
        }
    }
};

constexpr std::array<std::uint32_t, 13> RATES{96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                               22050, 16000, 12000, 11025, 8000,  7350};

struct AudioSink {
    Es es;
    Timeline* line = nullptr;
    std::uint64_t jumps_seen = 0;  // the time line's jumps this stream has met
    std::vector<Sample> samples;
    std::optional<std::int64_t> last_pts;
    std::optional<std::int64_t> last_raw;  // the last time as read, unwrapped
    std::int64_t shift = 0;                // added to every time read since the last jump
    std::optional<std::int64_t> clock;
    std::string carry;
    std::uint32_t rate = 0, channels = 0;
    std::array<std::uint8_t, 2> asc{};
    bool known = false;
    std::uint64_t multi_block_frames = 0;

    void pes(std::string_view payload, std::optional<std::int64_t> pts) {
        if (pts) {
            const auto raw = unwrap(*pts, last_raw);
            // Times that restart or leap ahead carry on from the clock, or from where the
            // pictures' shift puts them; a shorter gap stays.
            bool jumped = false;
            if (last_raw && clock && known && (raw < *last_raw || raw - *last_raw > JUMP)) {
                shift = line->at_jump(jumps_seen, raw, *clock * 90000 / rate - raw);
                jumped = true;
            }
            last_raw = raw;
            const auto p = raw + shift;
            last_pts = p;
            if (carry.empty() && clock && known) {
                const auto want = p * rate / 90000;
                if (jumped || std::llabs(want - *clock) > rate / 2) clock = want;
            }
        }
        carry.append(payload);
        std::size_t at = 0;
        const std::string_view b = carry;
        while (b.size() - at >= 7) {
            const auto c = [&](std::size_t k) { return static_cast<std::uint8_t>(b[at + k]); };
            const std::size_t header = (c(1) & 1) ? 7 : 9;
            const std::size_t length = (std::size_t{c(3) & 3u} << 11) | (std::size_t{c(4)} << 3) | (c(5) >> 5);
            const std::uint32_t index = (c(2) >> 2) & 0x0F;
            if (c(0) != 0xFF || (c(1) & 0xF6) != 0xF0 || index > 12 || length <= header) {
                ++at;
                continue;
            }
            if (length > b.size() - at) break;
            if (!known) {
                known = true;
                rate = RATES[index];
                const std::uint32_t cfg = ((c(2) & 1) << 2) | (c(3) >> 6);
                channels = cfg == 0 ? 2 : cfg == 7 ? 8 : cfg;
                asc = {static_cast<std::uint8_t>((c(2) >> 3) + 8), static_cast<std::uint8_t>(((index & 1) << 7) | (cfg << 3))};
            }
            if (!clock) clock = last_pts ? *last_pts * rate / 90000 : 0;
            const std::uint32_t blocks = (c(6) & 3) + 1;
            const std::uint32_t duration = blocks * 1024;
            if (blocks == 1) {
                Sample s;
                s.dts = *clock;
                s.offset = es.size();
                s.duration = duration;
                s.size = static_cast<std::uint32_t>(length - header);
                s.sync = true;
                es.write(b.substr(at + header, length - header));
                samples.push_back(s);
            } else {
                // Several raw data blocks in one frame would make one invalid sample; the time
                // they cover stays as a gap.
                ++multi_block_frames;
            }
            *clock += duration;
            at += length;
        }
        carry.erase(0, at);
    }
};

void finish_durations(std::vector<Sample>& samples) {
    for (std::size_t i = 0; i + 1 < samples.size(); ++i) {
        const auto d = samples[i + 1].dts - samples[i].dts;
        samples[i].duration = static_cast<std::uint32_t>(std::clamp<std::int64_t>(d, 1, 0xFFFFFFFF));
    }
    if (samples.size() == 1) samples[0].duration = 3000;
    else if (samples.size() > 1) samples.back().duration = samples[samples.size() - 2].duration;
}

std::string avcc(const std::string& sps, const std::string& pps, const Picture& pic) {
    Out o;
    const auto at = o.open("avcC");
    const auto profile = static_cast<std::uint8_t>(sps.size() > 1 ? sps[1] : 0);
    o.u8(1);
    o.u8(profile);
    o.u8(sps.size() > 2 ? static_cast<std::uint8_t>(sps[2]) : 0);
    o.u8(sps.size() > 3 ? static_cast<std::uint8_t>(sps[3]) : 0);
    o.u8(0xFF);
    o.u8(0xE1);
    o.u16(static_cast<std::uint32_t>(sps.size()));
    o.raw(sps);
    o.u8(1);
    o.u16(static_cast<std::uint32_t>(pps.size()));
    o.raw(pps);
    if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
        o.u8(0xFC | (pic.chroma & 3));
        o.u8(0xF8 | (pic.luma_depth8 & 7));
        o.u8(0xF8 | (pic.chroma_depth8 & 7));
        o.u8(0);
    }
    o.end(at);
    return o.bytes;
}

std::string hvcc(const std::array<std::optional<std::string>, 3>& sets, const HevcSps& s) {
    Out o;
    const auto at = o.open("hvcC");
    o.u8(1);
    o.raw(s.ptl);
    o.u16(0xF000);
    o.u8(0xFC);
    o.u8(0xFC | (s.pic.chroma & 3));
    o.u8(0xF8 | (s.pic.luma_depth8 & 7));
    o.u8(0xF8 | (s.pic.chroma_depth8 & 7));
    o.u16(0);
    o.u8(((s.sub_layers & 7) << 3) | (s.nesting ? 4 : 0) | 3);
    o.u8(3);
    for (std::uint32_t k = 0; k < 3; ++k) {
        o.u8(0xA0 + k);
        o.u16(1);
        o.u16(static_cast<std::uint32_t>(sets[k]->size()));
        o.raw(*sets[k]);
    }
    o.end(at);
    return o.bytes;
}

std::string audio_entry(const AudioSink& a) {
    Out o;
    const auto at = o.open("mp4a");
    o.zeros(6);
    o.u16(1);
    o.zeros(8);
    o.u16(a.channels);
    o.u16(16);
    o.zeros(4);
    o.u32(std::min<std::uint32_t>(a.rate, 65535) << 16);
    const auto esds = o.full("esds", 0, 0);
    o.u8(0x03);
    o.u8(25);
    o.u16(1);
    o.u8(0);
    o.u8(0x04);
    o.u8(17);
    o.u8(0x40);
    o.u8(0x15);
    o.u24(0);
    o.u32(0);
    o.u32(0);
    o.u8(0x05);
    o.u8(2);
    o.u8(a.asc[0]);
    o.u8(a.asc[1]);
    o.u8(0x06);
    o.u8(1);
    o.u8(2);
    o.end(esds);
    o.end(at);
    return o.bytes;
}

bool carried(std::uint8_t type) {
    return type == 0x06 || type == 0x0F || type == 0x15 || type == 0x1B || type == 0x24 || type == 0x86;
}
bool audio_type(std::uint8_t type) {
    return type == 0x03 || type == 0x04 || type == 0x0F || type == 0x11 || type == 0x81 || type == 0x87;
}

}  // namespace

std::string rbsp(std::string_view nal) {
    std::string out;
    out.reserve(nal.size());
    int zeros = 0;
    for (const char ch : nal) {
        const auto c = static_cast<std::uint8_t>(ch);
        if (c == 3 && zeros >= 2) {
            zeros = 0;
            continue;
        }
        out.push_back(ch);
        zeros = c == 0 ? zeros + 1 : 0;
    }
    return out;
}

std::string visual_entry(std::string_view fourcc, std::uint32_t width, std::uint32_t height, std::string_view config) {
    Out o;
    const auto at = o.open(fourcc);
    o.zeros(6);
    o.u16(1);
    o.zeros(16);
    o.u16(width & 0xFFFF);
    o.u16(height & 0xFFFF);
    o.u32(0x00480000);
    o.u32(0x00480000);
    o.u32(0);
    o.u16(1);
    o.zeros(32);
    o.u16(0x0018);
    o.u16(0xFFFF);
    o.raw(config);
    o.end(at);
    return o.bytes;
}

std::string stream_name(std::uint8_t type) {
    switch (type) {
        case 0x02: return "MPEG-2";
        case 0x03:
        case 0x04: return "MP3";
        case 0x10: return "MPEG-4 Part 2";
        case 0x11: return "AAC (LATM)";
        case 0x33: return "VVC";
        case 0x81: return "AC-3";
        case 0x87: return "E-AC-3";
        default: return fmt::format("stream_type 0x{:02x}", type);
    }
}

namespace {

// The PMT's packet id from the first program of a PAT section; none when the section is cut
// short or names no program.
std::optional<std::uint16_t> pmt_pid_in(std::string_view payload) {
    const std::size_t ptr = static_cast<std::uint8_t>(payload[0]);
    if (1 + ptr >= payload.size()) return std::nullopt;
    const auto s = payload.substr(1 + ptr);
    if (s.size() < 8 || s[0] != 0) return std::nullopt;
    const std::size_t length = be16(s, 1) & 0x0FFF;
    const std::size_t end = std::min<std::size_t>(length >= 1 ? length - 1 : 0, s.size());
    for (std::size_t e = 8; e + 4 <= end; e += 4)
        if (be16(s, e) != 0) return static_cast<std::uint16_t>(be16(s, e + 2) & 0x1FFF);
    return std::nullopt;
}

// The streams of a PMT section: (stream type, packet id) in its order; none when it is cut short.
std::vector<std::pair<std::uint8_t, std::uint16_t>> streams_in(std::string_view payload) {
    std::vector<std::pair<std::uint8_t, std::uint16_t>> out;
    const std::size_t ptr = static_cast<std::uint8_t>(payload[0]);
    if (1 + ptr >= payload.size()) return out;
    const auto s = payload.substr(1 + ptr);
    if (s.size() < 12 || s[0] != 2) return out;
    const std::size_t info_len = be16(s, 10) & 0x0FFF;
    if (s.size() < info_len + 17) return out;
    const std::size_t length = be16(s, 1) & 0x0FFF;
    const std::size_t end = std::min<std::size_t>(length >= 1 ? length - 1 : 0, s.size());
    for (std::size_t e = 12 + info_len; e + 5 <= end;) {
        out.emplace_back(static_cast<std::uint8_t>(s[e]), static_cast<std::uint16_t>(be16(s, e + 1) & 0x1FFF));
        e += 5 + (be16(s, e + 3) & 0x0FFF);
    }
    return out;
}

// Reads the next packet, finding the sync byte again after a loss; false at the end.
bool next_packet(detail::Reader& in, std::array<char, PACKET>& pkt) {
    if (in.read(pkt.data(), PACKET) < PACKET) return false;
    while (pkt[0] != 0x47) {
        const auto* found = static_cast<const char*>(std::memchr(pkt.data() + 1, 0x47, PACKET - 1));
        std::size_t keep = 0;
        if (found) {
            keep = PACKET - static_cast<std::size_t>(found - pkt.data());
            std::memmove(pkt.data(), found, keep);
        }
        if (in.read(pkt.data() + keep, PACKET - keep) < PACKET - keep) return false;
    }
    return true;
}

// The video track of what the sink gathered, from its first key frame on; none when nothing is left.
std::optional<Track> video_track(VideoSink& video, const fs::path& input) {
    // Frames before the first key frame cannot be decoded (a recording that starts mid-GOP).
    auto& vs = video.samples;
    if (auto key = std::find_if(vs.begin(), vs.end(), [](const Sample& s) { return s.sync; }); key != vs.end())
        vs.erase(vs.begin(), key);
    if (video.samples.empty()) return std::nullopt;
    finish_durations(video.samples);
    Track t;
    t.video = true;
    t.timescale = 90000;
    t.source = input;
    t.demuxed = true;
    try {
        if (!video.hevc) {
            if (!video.sets[0] || !video.sets[1]) fail(i18n::key("画面里没有找到参数集（SPS / PPS），封装不了"));
            const auto pic = parse_avc_sps(*video.sets[0]);
            t.width = pic.width;
            t.height = pic.height;
            t.entry = visual_entry(video.changed ? "avc3" : "avc1", pic.width, pic.height,
                                   avcc(*video.sets[0], *video.sets[1], pic));
        } else {
            if (!video.sets[0] || !video.sets[1] || !video.sets[2])
                fail(i18n::key("画面里没有找到参数集（VPS / SPS / PPS），封装不了"));
            const auto sps = parse_hevc_sps(*video.sets[1]);
            t.width = sps.pic.width;
            t.height = sps.pic.height;
            t.entry = visual_entry(video.changed ? "hev1" : "hvc1", sps.pic.width, sps.pic.height,
                                   hvcc(video.sets, sps));
        }
    } catch (const BadSps&) {
        fail(i18n::key("画面的参数集（SPS）读不懂，封装不了"));
    }
    t.samples = std::move(video.samples);
    return t;
}

// The audio track of what the sink gathered; none when its format was never learnt.
std::optional<Track> audio_track(AudioSink& audio, const fs::path& input) {
    if (!audio.known || audio.samples.empty()) return std::nullopt;
    Track t;
    t.timescale = std::max<std::uint32_t>(audio.rate, 1);
    t.source = input;
    t.demuxed = true;
    t.entry = audio_entry(audio);
    // A step of the clock (a gap between joined recordings, a new start after a jump)
    // lengthens the frame before it, or, going back, shortens the frames it overlaps to
    // a tick each, so the time line stays as the input says, which MP4 writes only as
    // durations.
    auto& samples = audio.samples;
    for (std::size_t i = 0; i + 1 < samples.size(); ++i) {
        samples[i + 1].dts = std::max(samples[i + 1].dts, samples[i].dts + 1);
        const auto span = samples[i + 1].dts - samples[i].dts;
        if (span != std::int64_t{samples[i].duration})
            samples[i].duration = static_cast<std::uint32_t>(std::min<std::int64_t>(span, 0xFFFFFFFF));
    }
    t.samples = std::move(samples);
    return t;
}

}  // namespace

namespace {

// Hands one whole PES packet's payload, with its times, to the sink of its stream.
void deliver_pes(std::string_view b, VideoSink* video, AudioSink* audio) {
    if (b.size() <= 8 || b[0] != 0 || b[1] != 0 || b[2] != 1) return;
    const std::size_t pes_len = be16(b, 4);
    const std::size_t end = (pes_len != 0 && 6 + pes_len <= b.size()) ? 6 + pes_len : b.size();
    const std::size_t start = 9 + static_cast<std::uint8_t>(b[8]);
    if (start > end) return;
    const auto flags = static_cast<std::uint8_t>(b[7]);
    std::optional<std::int64_t> pts, dts;
    if ((flags & 0x80) && b.size() > 13) pts = timestamp(b, 9);
    if ((flags & 0xC0) == 0xC0 && b.size() >= 19) dts = timestamp(b, 14);
    const auto payload = b.substr(start, end - start);
    if (video) video->pes(payload, pts, dts);
    else if (audio) audio->pes(payload, pts);
}

// The tracks the sinks gathered, and the streams of the program that were wanted but not kept.
Loaded loaded_of(std::optional<VideoSink>& video, std::optional<AudioSink>& audio,
                 const std::vector<std::uint8_t>& stream_types, const fs::path& input, bool take_video, bool take_audio) {
    Loaded out;
    if (video)
        if (auto t = video_track(*video, input)) out.tracks.push_back(std::move(*t));
    if (audio) {
        if (auto t = audio_track(*audio, input)) out.tracks.push_back(std::move(*t));
        if (audio->multi_block_frames > 0)
            out.dropped.push_back(fmt::format("AAC ({} ADTS frames with several raw data blocks)",
                                              audio->multi_block_frames));
    }
    std::vector<std::string> names;
    for (const auto type : stream_types) {
        if (carried(type)) continue;
        auto name = stream_name(type);
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        const bool wanted = audio_type(type) ? take_audio : take_video;
        if (wanted && std::find(out.dropped.begin(), out.dropped.end(), name) == out.dropped.end())
            out.dropped.push_back(name);
    }
    if (out.tracks.empty()) {
        if (!names.empty()) throw errors::Error(i18n::fill("这种编码在手机上还封装不了：{codec}", {{"codec", i18n::join(names)}}));
        out.dropped.clear();
    }
    return out;
}

}  // namespace

Loaded demux_ts(const fs::path& input, bool take_video, bool take_audio) {
    return detail::demux_ts(input, take_video, take_audio, {}, {});
}

Loaded detail::demux_ts(const fs::path& input, bool take_video, bool take_audio, const Emit& video_out,
                        const Emit& audio_out) {
    auto fd = platform::open_regular(input);
    // small inputs get small buffers
    const auto buffer = static_cast<std::size_t>(std::clamp<std::uint64_t>(platform::file_size(fd), 4096, detail::BUFFER));
    detail::Reader in(std::move(fd), buffer);
    std::optional<std::uint16_t> pmt_pid;
    bool pmt_read = false;
    std::vector<std::uint8_t> stream_types;
    std::optional<std::uint16_t> video_pid, audio_pid;
    std::optional<VideoSink> video;
    std::optional<AudioSink> audio;
    std::string video_pes, audio_pes;
    Timeline line;

    auto pes_step = [&](std::string_view b, bool is_video) { deliver_pes(b, is_video ? &*video : nullptr, is_video ? nullptr : &*audio); };

    std::array<char, PACKET> pkt{};
    while (next_packet(in, pkt)) {
        const std::string_view p(pkt.data(), PACKET);
        const auto b1 = static_cast<std::uint8_t>(p[1]);
        const auto b3 = static_cast<std::uint8_t>(p[3]);
        if ((b1 & 0x80) || !(b3 & 0x10)) continue;
        const std::uint16_t pid = static_cast<std::uint16_t>(be16(p, 1) & 0x1FFF);
        const bool unit_start = b1 & 0x40;
        std::size_t at = 4;
        if (b3 & 0x20) at = 5 + static_cast<std::uint8_t>(p[4]);
        if (at >= PACKET) continue;
        const auto payload = p.substr(at);

        if (pid == 0 && unit_start && !pmt_pid) {
            pmt_pid = pmt_pid_in(payload);
            continue;
        }
        if (pmt_pid && pid == *pmt_pid && unit_start && !pmt_read) {
            pmt_read = true;
            for (const auto& [type, es_pid] : streams_in(payload)) {
                stream_types.push_back(type);
                if (take_video && !video_pid && (type == 0x1B || type == 0x24)) {
                    video_pid = es_pid;
                    video.emplace(VideoSink{Es{&video_out}, type == 0x24, &line});
                }
                if (take_audio && !audio_pid && type == 0x0F) {
                    audio_pid = es_pid;
                    audio.emplace(AudioSink{Es{&audio_out}, &line});
                }
            }
            continue;
        }
        const bool is_video = video_pid && pid == *video_pid;
        const bool is_audio = audio_pid && pid == *audio_pid;
        if (!is_video && !is_audio) continue;
        auto& buf = is_video ? video_pes : audio_pes;
        if (unit_start) {
            if (!buf.empty()) pes_step(buf, is_video);
            buf.clear();
        } else if (buf.empty()) {
            continue;
        }
        if (buf.size() + payload.size() > PES_LIMIT) {
            buf.clear();
            continue;
        }
        buf.append(payload);
    }
    if (!video_pes.empty()) pes_step(video_pes, true);
    if (!audio_pes.empty()) pes_step(audio_pes, false);

    if (!pmt_read) fail(i18n::key("下载到的分片里没有节目表（PAT / PMT），封装不了"));
    return loaded_of(video, audio, stream_types, input, take_video, take_audio);
}

}  // namespace remux
