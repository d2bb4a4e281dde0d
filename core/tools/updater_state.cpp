#include "core/tools/updater_state.hpp"


#include <spdlog/spdlog.h>

#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/platform/files.hpp"

namespace updater {

namespace fs = std::filesystem;

Path engine_dir(const Path& data_dir) { return data_dir / "engines" / "yt-dlp"; }
Path state_file(const Path& data_dir) { return engine_dir(data_dir) / "state.json"; }

void State::note(std::string text) {
    SPDLOG_INFO("引擎更新：{}", text);
    log.emplace_back(util::now_ms(), std::move(text));
    if (log.size() > LOG_KEEP) log.erase(log.begin(), log.end() - static_cast<std::ptrdiff_t>(LOG_KEEP));
}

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
        if (auto v = r.opt("lastMessage")) {
            Message m;
            v->object("struct Message");
            if (auto key = v->get("key")) m.key = key->str();
            if (auto values = v->get("values")) {
                for (std::size_t i = 0, n = values->size(); i < n; ++i) {
                    auto pair = values->at(i);
                    if (pair.size("a tuple of size 2") != 2) pair.fail("invalid length, expected a tuple of size 2");
                    m.values.emplace_back(pair.at(0).str(), pair.at(1).str());
                }
            }
            s.last_message = std::move(m);
        }
        return s;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string state_text(const State& s) {
    auto opt = [](const auto& v) -> json::Value { return v ? json::Value(*v) : json::Value(nullptr); };
    json::Value log = json::Value::array();
    for (const auto& [at, text] : s.log) log.push_back(json::Value::array({at, text}));
    json::Value o = json::Value::object();
    o["active"] = opt(s.active);
    o["previous"] = opt(s.previous);
    o["lastCheck"] = opt(s.last_check);
    o["latest"] = opt(s.latest);
    o["lastResult"] = opt(s.last_result);
    o["lastError"] = opt(s.last_error);
    o["faults"] = s.faults;
    o["bad"] = s.bad;
    o["lastHealth"] = opt(s.last_health);
    o["log"] = std::move(log);
    if (s.last_message) {
        json::Value values = json::Value::array();
        for (const auto& [name, value] : s.last_message->values) values.push_back(json::Value::array({name, value}));
        o["lastMessage"] = {{"key", s.last_message->key}, {"values", std::move(values)}};
    }
    return json::pretty(o);
}

namespace {

// The engine state is a version or two, a channel and a few times: under a kilobyte.
constexpr std::size_t STATE_FILE_MAX = 64 * 1024;

// What the file holds: none when it is missing, else the State or, when damaged, nothing.
struct Read {
    bool exists = false;
    std::optional<State> state;
};

Read read_state(const Path& data_dir) noexcept {
    try {
        return {true, parse_state(platform::read_regular(state_file(data_dir), STATE_FILE_MAX))};
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory) return {};
        return {true, std::nullopt};
    } catch (...) {
        return {true, std::nullopt};
    }
}

}  // namespace

State load(const Path& data_dir) noexcept { return read_state(data_dir).state.value_or(State{}); }

void save(const Path& data_dir, const State& state) {
    fs::create_directories(engine_dir(data_dir));
    platform::write_atomic(state_file(data_dir), state_text(state));
}

namespace detail {

std::optional<platform::FileLock> lock_engine(const Path& data_dir, std::string_view name, bool wait) {
    auto dir = engine_dir(data_dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    auto file = dir / std::string(name);
    if (wait) return platform::FileLock::acquire(file);
    return platform::FileLock::try_acquire(file);
}

void save_logged(const Path& data_dir, const State& state, bool damaged) {
    try {
        // A file that could not be read is kept aside, never silently replaced by defaults.
        if (damaged) platform::move_aside(state_file(data_dir), "engine state unreadable");
        save(data_dir, state);
    } catch (const std::exception& e) {
        SPDLOG_WARN("写引擎更新状态失败：{}", e.what());
    }
}

void change_state(const Path& data_dir, const std::function<void(State&)>& change) {
    std::optional<platform::FileLock> lock;
    try {
        lock = lock_engine(data_dir, ".state.lock", true);
    } catch (const std::exception& e) {
        // Without a lock the change is still made: a lost update is better than none.
        SPDLOG_DEBUG("engine state lock: {}", e.what());
    }
    auto read = read_state(data_dir);
    State state = read.state.value_or(State{});
    const State before = state;
    change(state);
    if (state != before) save_logged(data_dir, state, read.exists && !read.state);
}

}  // namespace detail

bool valid_version(std::string_view text) noexcept {
    if (text.empty() || text.size() > 32) return false;
    if (text[0] < '0' || text[0] > '9') return false;
    for (char c : text)
        if (c != '.' && (c < '0' || c > '9')) return false;
    return true;
}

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

Path exe_as(const Path& folder, const Flavor& f) { return folder / f.exe; }

Path exe_in(const Path& folder) {
    for (const char* name : {"yt-dlp_linux", "yt-dlp"}) {
        std::error_code ec;
        if (fs::is_regular_file(folder / name, ec)) return folder / name;
    }
    return folder / "yt-dlp_linux";
}

std::optional<Path> version_dir(const Path& data_dir, const std::optional<std::string>& version) {
    // A version names a folder: anything but a version text ("../x") is never followed.
    if (!version || !valid_version(*version)) return std::nullopt;
    return engine_dir(data_dir) / *version;
}

std::optional<std::pair<std::string, Path>> active_engine_as(const Path& data_dir, const Flavor& f) noexcept {
    try {
        auto state = load(data_dir);
        auto dir = version_dir(data_dir, state.active);
        if (!dir) return std::nullopt;
        auto path = *dir / f.exe;
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) return std::nullopt;
        return std::pair{*state.active, path};
    } catch (...) {
        return std::nullopt;
    }
}

// ---- Changes ----

void switch_to(State& s, std::string_view version) {
    if (s.active != version) {
        s.previous = s.active;
        s.active = std::string(version);
    }
    s.faults = 0;
    std::erase(s.bad, version);
}

void mark_bad(State& s, std::string_view version) {
    if (std::find(s.bad.begin(), s.bad.end(), version) == s.bad.end()) s.bad.emplace_back(version);
}

bool count_outcome(State& s, Outcome outcome, std::int64_t now) {
    if (!outcome) {
        s.faults = 0;
        return false;
    }
    if (*outcome != errors::ErrorCode::Tool && *outcome != errors::ErrorCode::Unknown) return false;
    if (s.faults < UINT32_MAX) ++s.faults;
    // A "tool" failure is due at once and an "unknown" one from the third in a row, but both at
    // most hourly: a page that makes the engine fail on purpose must not start a self-test (or a
    // rollback) on every probe. The difference is taken unsigned after the future check, so
    // absurd stored times cannot overflow.
    if (*outcome == errors::ErrorCode::Unknown && s.faults < 3) return false;
    if (s.last_health && (*s.last_health > now ||
                          static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(*s.last_health) < HEALTH_EVERY_MS))
        return false;
    s.last_health = now;
    return true;
}

bool note_result(const Path& data_dir, Outcome outcome) {
    auto now = util::now_ms();
    return update_state(data_dir, [&](State& s) { return count_outcome(s, outcome, now); });
}

void health_passed(State& s) { s.faults = 0; }

void health_inconclusive(State& s, std::string_view version, std::string_view why) {
    s.faults = 0;
    s.note(i18n::fill("体检：{version} 读不了自检视频（{why}），对照的版本也读不了，多半是网络问题，先不退回",
                      {{"version", version}, {"why", why}}));
}

}  // namespace updater
