// Reading ffprobe's JSON reply and ffmpeg's filter listing; no process is started here.
#include <charconv>
#include <cmath>

#include "core/base/json.hpp"
#include "core/media/ffmpeg/probe.hpp"
#include "core/base/text.hpp"

namespace ffmpeg {

namespace {

// A whole text as a float: sign, fraction and exponent allowed, no surrounding blanks.
std::optional<double> parse_f64(std::string_view text) {
    // std::from_chars takes no leading plus, so it is removed here. What follows may not bring a
    // second sign, or "+-5" would be read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Stopping short of the end counts as failure, so "12abc" gives none rather than 12.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// A whole text as an unsigned integer: one leading "+", no "-", no overflow.
template <class U>
std::optional<U> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    U v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// A missing key, a negative number, a fraction or a number written as a string all give none.
std::optional<std::uint32_t> u32_of(const json::Value& obj, std::string_view key) {
    auto* v = json::at(obj, {key});
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
    if (v->is_number_integer()) {
        auto i = v->get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint32_t>(i);
    }
    return std::nullopt;
}

// Cover art is listed by ffprobe as a video stream; only this disposition flag tells it from a
// real picture track.
bool attached_pic(const json::Value& stream) {
    auto* disp = json::at(stream, {"disposition"});
    if (!disp) return false;
    auto* ap = json::at(*disp, {"attached_pic"});
    return ap && ap->is_number_integer() && ap->get<std::int64_t>() == 1;
}

bool codec_type_is(const json::Value& stream, std::string_view type) {
    auto t = json::string_at(stream, {"codec_type"});
    return t && *t == type;
}

}  // namespace

std::optional<double> parse_rate(std::string_view text) noexcept {
    auto slash = text.find('/');
    auto num = slash == std::string_view::npos ? text : text.substr(0, slash);
    // A rate without a slash is divided by 1, so "25" gives 25.
    auto den = slash == std::string_view::npos ? std::string_view("1") : text.substr(slash + 1);
    auto n = parse_f64(text::trim_ascii(num));
    auto d = parse_f64(text::trim_ascii(den));
    // Written as "not above zero" rather than "zero or less" so that NaN, for which both
    // comparisons are false, is turned away too. It also keeps the division below from dividing by
    // zero.
    if (!n || !d || !(*n > 0) || !(*d > 0)) return std::nullopt;
    return *n / *d;
}

// Picks one picture and one sound stream first, then copies their facts into the record. The two
// pointers look into `reply`, which must stay unchanged until the end. A missing section or key
// leaves its field at the default, so a partial reply still yields a record.
Probe parse_probe(const json::Value& reply, const std::filesystem::path& path) noexcept {
    Probe p;
    const json::Value* video = nullptr;
    const json::Value* audio = nullptr;
    if (auto* streams = json::at(reply, {"streams"}); streams && streams->is_array()) {
        for (const auto& s : *streams) {
            // The first match of each type wins. Cover art is passed over, so a song with an
            // embedded image does not count as video, and a real video stream listed after the
            // image is still found.
            if (!video && codec_type_is(s, "video") && !attached_pic(s)) video = &s;
            if (!audio && codec_type_is(s, "audio")) audio = &s;
        }
    }
    const json::Value* format = json::at(reply, {"format"});
    if (format) {
        // The container's duration and size are read as strings. An unreadable duration stays
        // none, while an unreadable size becomes 0.
        if (auto d = json::string_at(*format, {"duration"})) p.duration = parse_f64(*d);
        if (auto s = json::string_at(*format, {"size"})) p.size = parse_unsigned<std::uint64_t>(*s).value_or(0);
    }
    // At this point duration and size are filled in, but the picture and sound fields below are
    // not; the call is told only whether such streams exist.
    settle_kind(p, video != nullptr, audio != nullptr, path);

    if (video) {
        p.width = u32_of(*video, "width");
        p.height = u32_of(*video, "height");
        p.video_codec = json::string_at(*video, {"codec_name"});
        if (auto r = json::string_at(*video, {"avg_frame_rate"})) p.fps = parse_rate(*r);
        // An average rate of "0/0" parses to none, and then the stream's r_frame_rate stands in.
        if (!p.fps)
            if (auto r = json::string_at(*video, {"r_frame_rate"})) p.fps = parse_rate(*r);
        if (auto* tags = json::at(*video, {"tags"})) p.encoder = json::string_at(*tags, {"encoder"});
    }
    if (audio) {
        p.has_audio = true;
        p.audio_codec = json::string_at(*audio, {"codec_name"});
        if (auto r = json::string_at(*audio, {"sample_rate"})) p.sample_rate = parse_unsigned<std::uint32_t>(*r);
        p.channels = u32_of(*audio, "channels");
    }
    return p;
}

// Takes the rotation from the side data when there is one, else from the older "rotate" tag, and
// swaps the sides for an odd number of quarter turns.
std::optional<std::pair<std::uint32_t, std::uint32_t>> display_size_of(const json::Value& stream) noexcept {
    auto w = u32_of(stream, "width");
    auto h = u32_of(stream, "height");
    if (!w || !h) return std::nullopt;
    double angle = 0;
    bool found = false;
    if (auto* list = json::at(stream, {"side_data_list"}); list && list->is_array()) {
        for (const auto& sd : *list) {
            auto* r = json::at(sd, {"rotation"});
            if (r && r->is_number()) {
                angle = r->get<double>();
                // The first numeric rotation settles it, even when it is 0: the tag is then not
                // consulted.
                found = true;
                break;
            }
        }
    }
    if (!found)
        if (auto* tags = json::at(stream, {"tags"}))
            if (auto rot = json::string_at(*tags, {"rotate"})) angle = parse_f64(*rot).value_or(0);
    // Direction does not matter for the size, so the sign is dropped, and rounding lets 89.9 count
    // as 90. For 1920x1080, -90 and 270 both leave 90 after the remainder by 180 and give
    // 1080x1920; 180 leaves 0 and keeps the size.
    double a = std::round(std::fabs(angle));
    // A tag text such as "nan" parses as a number, so it can get this far; it is taken as no turn.
    if (std::isnan(a)) a = 0;
    if (std::fmod(a, 180.0) == 90.0) return std::pair{*h, *w};
    return std::pair{*w, *h};
}

bool filter_listed(std::string_view listing, std::string_view name) noexcept {
    for (auto line : text::lines(listing)) {
        int piece = 0;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && text::is_ascii_space(line[i])) ++i;
            if (i >= line.size()) break;
            auto start = i;
            while (i < line.size() && !text::is_ascii_space(line[i])) ++i;
            // In a line like " T.C scale V->V", piece 1 is the flags and piece 2 the name. The
            // whole piece must match, so "scale" is not found in "scale2ref", nor in a description
            // further along the line.
            if (++piece == 2) {
                if (line.substr(start, i - start) == name) return true;
                break;
            }
        }
    }
    return false;
}

}  // namespace ffmpeg
