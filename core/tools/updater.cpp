/*
 * Reads the engine's saved state from disk, compares version texts and finds the program file of
 * the active version. `load` hands the text of the JSON file to `parse_state`, and a file that is
 * missing or cannot be parsed gives a default State. `active_engine_as` goes from that state
 * through `valid_version` to a path, so a recorded text must look like a version before it becomes
 * a folder name. `newer` compares two versions part by part through `parse_version`. Nothing here
 * writes to disk.
 */
#include "core/tools/updater.hpp"

#include <fstream>
#include <sstream>

#include "core/base/json.hpp"

namespace updater {

std::filesystem::path engine_dir(const std::filesystem::path& data_dir) { return data_dir / "engines" / "yt-dlp"; }
std::filesystem::path state_file(const std::filesystem::path& data_dir) { return engine_dir(data_dir) / "state.json"; }

// All or nothing: an exception from one field drops the fields read before it too, so a caller
// never gets a half-filled State.
std::optional<State> parse_state(std::string_view text) {
    try {
        auto value = json::parse_strict(text);
        json::Reader r(value);
        r.object("struct EngineState");
        State s;
        auto opt_text = [&](std::string_view key) -> std::optional<std::string> {
            if (auto v = r.opt(key)) return v->str();
            return std::nullopt;
        };
        auto opt_int = [&](std::string_view key) -> std::optional<std::int64_t> {
            if (auto v = r.opt(key)) return v->i64();
            return std::nullopt;
        };
        s.active = opt_text("active");
        s.previous = opt_text("previous");
        s.last_check = opt_int("lastCheck");
        s.latest = opt_text("latest");
        s.last_result = opt_text("lastResult");
        s.last_error = opt_text("lastError");
        if (auto v = r.get("faults")) s.faults = v->u32();
        if (auto v = r.get("bad"))
            for (std::size_t i = 0, n = v->size(); i < n; ++i) s.bad.push_back(v->at(i).str());
        s.last_health = opt_int("lastHealth");
        if (auto v = r.get("log")) {
            for (std::size_t i = 0, n = v->size(); i < n; ++i) {
                auto entry = v->at(i);
                if (entry.size("a tuple of size 2") != 2) entry.fail("invalid length, expected a tuple of size 2");
                s.log.emplace_back(entry.at(0).i64(), entry.at(1).str());
            }
        }
        return s;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The catch-all keeps the noexcept promise; without it an exception such as a failed allocation
// would end the process.
State load(const std::filesystem::path& data_dir) noexcept {
    try {
        std::ifstream in(state_file(data_dir), std::ios::binary);
        if (!in) return {};
        std::stringstream buffer;
        buffer << in.rdbuf();
        if (in.bad()) return {};
        return parse_state(buffer.str()).value_or(State{});
    } catch (...) {
        return {};
    }
}

// Digits and dots only, starting with a digit, so a text that passes cannot hold a path separator
// or be "..". "2025.01.15" passes, "v2025.01.15" does not.
bool valid_version(std::string_view text) noexcept {
    if (text.empty() || text.size() > 32) return false;
    if (text[0] < '0' || text[0] > '9') return false;
    for (char c : text)
        if (c != '.' && (c < '0' || c > '9')) return false;
    return true;
}

// Gives one number per dot-separated part and at least one in total: " v1.2rc3. " becomes {1, 2,
// 0}, because reading stops at the first non-digit and an empty part counts as 0.
std::vector<std::uint64_t> parse_version(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    while (text.starts_with('v')) text.remove_prefix(1);
    std::vector<std::uint64_t> out;
    std::size_t start = 0;
    for (;;) {
        auto dot = text.find('.', start);
        auto piece = text.substr(start, dot == text.npos ? text.npos : dot - start);
        std::uint64_t value = 0;
        bool overflow = false;
        for (char c : piece) {
            if (c < '0' || c > '9') break;
            auto digit = static_cast<std::uint64_t>(c - '0');
            // Tested before multiplying, as the product itself could wrap. With value
            // 1844674407370955161 a next digit 5 still fits exactly, while 6 lowers the bound to
            // 1844674407370955160 and the whole part becomes 0.
            if (value > (UINT64_MAX - digit) / 10) {
                overflow = true;
                break;
            }
            value = value * 10 + digit;
        }
        out.push_back(overflow ? 0 : value);
        if (dot == text.npos) break;
        start = dot + 1;
    }
    return out;
}

bool newer(std::string_view a, std::string_view b) {
    auto x = parse_version(a), y = parse_version(b);
    auto n = std::max(x.size(), y.size());
    // Padding with zeros makes "2025.1" equal to "2025.01.0", and "2025.01.15.1" newer than
    // "2025.01.15".
    x.resize(n, 0);
    y.resize(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return x[i] > y[i];
    return false;
}

std::optional<Flavor> flavor(std::string_view kind) {
    // The desktop build for Linux ships the engine as a single program, not an archive.
    if (kind == "desktop") return Flavor{"yt-dlp_linux", "yt-dlp_linux", false};
    if (kind == "android") return Flavor{"yt-dlp", "yt-dlp", false};
    return std::nullopt;
}

std::optional<std::pair<std::string, std::filesystem::path>> active_engine_as(const std::filesystem::path& data_dir,
                                                                             const Flavor& f) noexcept {
    try {
        auto state = load(data_dir);
        // The version names a folder: anything but a version text ("../x") is not followed.
        if (!state.active || !valid_version(*state.active)) return std::nullopt;
        auto path = engine_dir(data_dir) / *state.active / f.exe;
        std::error_code ec;
        // With the error code a path that cannot be examined counts as no engine, the same as a
        // missing file.
        if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
        return std::pair{*state.active, path};
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace updater
