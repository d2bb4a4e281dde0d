// A page item's quick-probe answer from its yt-dlp info document: one quality row per picture
// size (the short side), best first, each sized with the audio track a video-only format needs.
#include <algorithm>
#include <limits>
#include <map>

#include "core/engine/quick.hpp"

namespace probe {
namespace {

// A non-negative whole JSON number; a fractional or negative one counts as absent.
std::optional<std::uint64_t> unsigned_of(const json::Value& object, std::string_view key) {
    auto* v = json::at(object, {key});
    if (!v || !v->is_number_unsigned()) return std::nullopt;
    return v->get<std::uint64_t>();
}

// Widths and heights keep the low 32 bits.
std::uint32_t pixels(const json::Value& object, std::string_view key) {
    return static_cast<std::uint32_t>(unsigned_of(object, key).value_or(0));
}

bool is_none(const json::Value& object, std::string_view key) { return json::string_at(object, {key}) == "none"; }

// The expected bytes of a format (or of the item): its own size, else its approximate size,
// else its total bitrate (kbit/s) over the item's length.
std::optional<std::uint64_t> size_of(const json::Value& f, std::optional<double> duration) {
    if (auto n = unsigned_of(f, "filesize")) return n;
    if (auto n = unsigned_of(f, "filesize_approx")) return n;
    auto tbr = json::number_at(f, {"tbr"});
    if (duration && tbr) return detail::bytes_of(*tbr * 1000.0 * 0.125 * *duration);
    return std::nullopt;
}

// A present "abr" decides even when it is no number (then 0); only a missing one falls back
// to "tbr".
double audio_rate(const json::Value& f) {
    for (std::string_view key : {"abr", "tbr"})
        if (auto* v = json::at(f, {key})) return v->is_number() ? v->get<double>() : 0.0;
    return 0.0;
}

// The short side of a picture: the smaller of width and height, or the height when the width
// is unknown.
std::uint32_t short_side(std::uint32_t w, std::uint32_t h) { return w != 0 ? std::min(w, h) : h; }

Quality row(std::uint32_t side, std::optional<std::uint64_t> bytes) {
    return Quality{std::to_string(side) + "p", side, bytes, std::nullopt, false};
}

}  // namespace

ProbeInfo from_ytdlp(const json::Value& item) noexcept {
    ProbeInfo out;
    out.kind = "page";
    try {
        auto duration = json::number_at(item, {"duration"});
        static const json::Value NO_FORMATS = json::Value::array();
        const auto* formats = json::at(item, {"formats"});
        if (!formats || !formats->is_array()) formats = &NO_FORMATS;

        const json::Value* best_audio = nullptr;
        double best_rate = 0;
        for (const auto& f : *formats) {
            if (!is_none(f, "vcodec") || is_none(f, "acodec")) continue;
            double rate = audio_rate(f);
            if (!best_audio || best_rate <= rate) {
                best_audio = &f;
                best_rate = rate;
            }
        }
        if (best_audio) out.audio = size_of(*best_audio, duration);

        struct Row {
            double rate = -1.0;
            std::optional<std::uint64_t> bytes;
        };
        std::map<std::uint32_t, Row> rows;
        for (const auto& f : *formats) {
            if (is_none(f, "vcodec")) continue;
            auto h = pixels(f, "height");
            if (h == 0) continue;
            auto side = short_side(pixels(f, "width"), h);
            if (side < 144) continue;
            double rate = json::number_at(f, {"tbr"}).value_or(0.0);
            auto bytes = size_of(f, duration);
            if (bytes && is_none(f, "acodec")) {
                auto a = out.audio.value_or(0);
                bytes = a <= std::numeric_limits<std::uint64_t>::max() - *bytes ? std::optional(*bytes + a)
                                                                                   : std::nullopt;
            }
            auto& r = rows[side];
            if (rate > r.rate || (bytes && !r.bytes)) r = Row{rate, bytes};
        }
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) out.qualities.push_back(row(it->first, it->second.bytes));
        if (out.qualities.empty()) {
            if (auto h = pixels(item, "height"); h != 0)
                out.qualities.push_back(row(short_side(pixels(item, "width"), h), size_of(item, duration)));
        }

        out.id = json::string_at(item, {"id"});
        out.title = json::string_at(item, {"title"});
        out.thumbnail = json::string_at(item, {"thumbnail"});
        out.site = json::string_at(item, {"extractor_key"});
        if (!out.site) out.site = json::string_at(item, {"extractor"});
        out.duration = duration;
        if (auto w = unsigned_of(item, "width")) out.width = static_cast<std::uint32_t>(*w);
        if (!out.qualities.empty()) out.height = out.qualities.front().height;
        out.is_live = json::string_at(item, {"live_status"}) == "is_live";
        out.subs = subtitle::tracks_from_info(item);
        out.lang = json::string_at(item, {"language"});
    } catch (...) {
        // Only memory can run out here: what was read so far is the answer.
    }
    return out;
}

}  // namespace probe
