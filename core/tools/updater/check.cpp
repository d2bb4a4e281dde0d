// The update check, its one-at-a-time guard and the daily loop.
#include <condition_variable>
#include <mutex>

#include <spdlog/spdlog.h>

#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "core/base/util.hpp"
#include "core/net/http.hpp"
#include "core/tools/tools.hpp"
#include "core/platform/files.hpp"
#include "core/tools/updater.hpp"
#include "core/tools/updater/internal.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

// One flag for the whole process, whatever the data folder. `run_check` sets and clears it;
// `check_inner` does not touch it, so a direct call to that is invisible to `checking`.
std::atomic_flag CHECKING = ATOMIC_FLAG_INIT;

// A reinstall on a file system that cannot swap folders moves the active folder aside for a
// moment; when the process died right then, the aside folder is the active engine.
void recover(const Path& data_dir, const Flavor& flavor) {
    // Writes of the state file that a kill broke off leave their temporary files behind.
    platform::remove_write_leftovers(state_file(data_dir));
    auto state = load(data_dir);
    auto folder = version_dir(data_dir, state.active);
    if (!folder) return;
    std::error_code ec;
    // The link itself is examined, not its target, so even a dangling link under the active name
    // counts as present and nothing is renamed over it.
    if (fs::exists(fs::symlink_status(*folder, ec))) return;
    // For an active version 2025.01.15 this is the folder ".2025.01.15.old" beside the version
    // folders.
    auto aside = engine_dir(data_dir) / ("." + *state.active + ".old");
    // An aside folder without the program file is no usable engine, so it is left where it is.
    if (!fs::is_regular_file(exe_as(aside, flavor), ec)) return;
    fs::rename(aside, *folder, ec);
    if (!ec) SPDLOG_WARN("engine folder {} brought back from an interrupted installation", *state.active);
}

}  // namespace

// A tool box without a runner has no flavour, which `check_inner` turns into a "skipped" report.
std::optional<Flavor> flavor(const tools::Toolbox& box) {
    if (!box.runner) return std::nullopt;
    return flavor(box.runner->kind());
}

namespace {

// Every text a check ends with, so that a recorded one is rendered only from these.
constexpr std::string_view OUTCOMES[] = {
    i18n::key("设置里指定了 yt-dlp 的路径，不自动更新"),
    i18n::key("这个系统还不支持自动更新下载引擎"),
    i18n::key("检查更新失败：{error}"),
    i18n::key("已经是最新版（{version}）"),
    i18n::key("{latest} 之前自检没通过，不再自动安装"),
    i18n::key("更新到 {latest} 失败，继续用原来的版本：{error}"),
    i18n::key("新版 {latest} 自检没通过，继续用 {current}：{why}"),
    i18n::key("下载引擎已从 {from} 更新到 {to}"),
    i18n::key("下载引擎已重新安装 {version}"),
};

}  // namespace

// The recorded key is only compared with the fixed list, and the text rendered is the list's own
// entry. A key that is not in the list, or a state without a keyed message, falls back to the
// plain recorded text.
std::optional<std::string> last_result_text(const State& state) {
    if (state.last_message) {
        for (auto outcome : OUTCOMES) {
            if (outcome != state.last_message->key) continue;
            std::vector<i18n::Arg> args;
            for (const auto& [name, value] : state.last_message->values) args.emplace_back(name, value);
            return i18n::fill(outcome, args);
        }
    }
    return state.last_result;
}

void record_check(State& s, const Report& report, std::int64_t now) {
    s.last_check = now;
    s.last_result = report.message;
    s.last_message = report.said;
    // A check that ended before learning the newest version keeps the one recorded earlier.
    if (report.latest) s.latest = report.latest;
    // Any result other than "failed" clears the last error, "rejected" included; a rejection still
    // leaves its message as a note.
    s.last_error = report.result == "failed" ? std::optional(report.message) : std::nullopt;
    if (report.result != "skipped" && report.result != "latest") s.note(report.message);
}

std::int64_t Clock::now_ms() const { return util::now_ms(); }

bool Clock::sleep_for(std::chrono::milliseconds duration, std::stop_token stop) const {
    return util::pause(stop, duration);
}

nlohmann::ordered_json to_json(const Report& r) {
    auto opt = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); };
    json::Value o = json::Value::object();
    o["result"] = r.result;
    o["message"] = r.message;
    o["current"] = opt(r.current);
    o["latest"] = opt(r.latest);
    o["active"] = opt(r.active);
    o["steps"] = r.steps;
    return o;
}

// Only reads the flag, so asking never blocks or delays a check. The answer may be outdated as
// soon as it is given.
bool checking() noexcept { return CHECKING.test(); }

// Works in stages, each able to end the check through `done`: find the flavour, learn the current
// version, ask for the newest tag, compare, install, then switch. The state file's active version
// changes only after the self-test has passed, so an earlier end leaves the engine in use as it
// was.
Report check_inner(const Path& data_dir, const tools::Toolbox& box, const http::Client& client, CheckMode mode,
                   const Options& options, std::stop_token stop) {
    Report report;
    // The message is kept with its values too, so that it can be shown later in any language.
    auto done = [&](std::string result, std::string_view key,
                    std::vector<std::pair<std::string, std::string>> values = {}) {
        std::vector<i18n::Arg> args;
        for (const auto& [name, value] : values) args.emplace_back(name, value);
        report.result = std::move(result);
        report.message = i18n::fill(key, args);
        // Moved only after the text is filled, because the arguments were built from these
        // strings.
        report.said = Message{std::string(key), std::move(values)};
        // Read from disk again, since `state` below was loaded before any switch and would still
        // name the old version.
        report.active = load(data_dir).active;
        return report;
    };
    const auto state = load(data_dir);
    if (box.ytdlp_source() == "custom") return done("skipped", i18n::key("设置里指定了 yt-dlp 的路径，不自动更新"));
    const auto fl = flavor(box);
    if (!fl) return done("skipped", i18n::key("这个系统还不支持自动更新下载引擎"));
    // Must come before the lookups below: they would find no program while the active folder still
    // lies under its aside name.
    recover(data_dir, *fl);

    std::optional<Path> location;
    try {
        // A failed lookup is no reason to stop: `location` stays empty, and a first installation
        // can go ahead without an engine to compare with.
        location = box.path(tools::Tool::YtDlp);
    } catch (...) {
    }
    // The recorded version is believed only while its program file exists, which also saves
    // starting the program. Otherwise the program found by the tool box is asked, and if that
    // fails too the current version stays unknown.
    if (state.active && active_engine_as(data_dir, *fl)) {
        report.current = state.active;
    } else if (location) {
        try {
            report.current = exe_version(box, *location, stop);
        } catch (...) {
        }
    }
    report.steps.push_back(i18n::fill(
        "现在用的版本：{version}",
        {{"version", report.current ? *report.current : i18n::text("没有找到§检查更新时，找不到现在用的下载引擎")}}));

    std::string latest;
    try {
        latest = latest_tag(client, options, stop);
    } catch (...) {
        return done("failed", i18n::key("检查更新失败：{error}"), {{"error", errors::full_text(std::current_exception())}});
    }
    report.latest = latest;
    report.steps.push_back(i18n::fill("GitHub 上的最新版：{latest}", {{"latest", latest}}));

    // An unknown current version is never "latest", so the check goes on to install. Equal
    // versions stop here unless forced: 2025.01.15 is not newer than 2025.1.15.
    if (report.current && !newer(latest, *report.current) && mode != CheckMode::Force)
        return done("latest", i18n::key("已经是最新版（{version}）"), {{"version", *report.current}});
    // The bad list is matched by exact text, not by number, and only in `Auto` mode; a user's own
    // check may try the release again.
    if (mode == CheckMode::Auto && std::find(state.bad.begin(), state.bad.end(), latest) != state.bad.end())
        return done("skipped", i18n::key("{latest} 之前自检没通过，不再自动安装"), {{"latest", latest}});

    Verdict verdict;
    try {
        // `report.steps` is handed over directly, so the steps noted before an exception still
        // reach the report.
        verdict = install(box, client, data_dir, latest, *fl, location, report.steps, options, stop);
    } catch (...) {
        // The release is not marked bad here: a broken download says nothing about the program, so
        // a later automatic check may try it again.
        return done("failed", i18n::key("更新到 {latest} 失败，继续用原来的版本：{error}"),
                    {{"latest", latest}, {"error", errors::full_text(std::current_exception())}});
    }
    if (!verdict.passed) {
        report.steps.push_back(i18n::fill("自检没通过：{why}", {{"why", verdict.why}}));
        // This entry is what makes the next `Auto` check skip the same release instead of
        // downloading it again.
        update_state(data_dir, [&](State& s) { mark_bad(s, latest); });
        return done("rejected", i18n::key("新版 {latest} 自检没通过，继续用 {current}：{why}"),
                    {{"latest", latest},
                     {"current", report.current ? *report.current : i18n::text("原来的版本")},
                     {"why", verdict.why}});
    }
    report.steps.push_back(i18n::fill("自检通过：{why}", {{"why", verdict.why}}));
    // The switch must be recorded before pruning. `prune` keeps only the active and previous
    // versions, so in the other order the new folder would be deleted as belonging to neither.
    update_state(data_dir, [&](State& s) { switch_to(s, latest); });
    prune(data_dir);
    if (report.current && *report.current != latest)
        return done("updated", i18n::key("下载引擎已从 {from} 更新到 {to}"), {{"from", *report.current}, {"to", latest}});
    return done("updated", i18n::key("下载引擎已重新安装 {version}"), {{"version", latest}});
}

// Guards `check_inner` in two steps, the flag for this process and the file lock for other
// processes, then records the outcome. Reports for a linked folder or a busy check return early
// and are not recorded, so they do not postpone the daily check.
Report run_check(const Path& data_dir, const tools::Toolbox& box, const http::Client& client, CheckMode mode,
                 const Options& options, std::stop_token stop) {
    auto busy = [&] {
        Report r;
        r.result = "skipped";
        r.message = i18n::text("正在检查更新，稍等");
        r.active = load(data_dir).active;
        return r;
    };
    // Nothing is locked, written or recorded through a folder that leads elsewhere.
    if (auto why = detail::linked_folder(data_dir)) {
        Report r;
        r.result = "failed";
        r.message = *why;
        return r;
    }
    // Testing and setting are one atomic step, so of two threads arriving together exactly one
    // goes on.
    if (CHECKING.test_and_set()) return busy();
    // The other program sharing the data folder may be checking too; installations of one
    // engine folder never overlap. A lock that cannot be taken at all (a link planted in its
    // place, a folder it cannot be made in) counts as held elsewhere: no check runs unlocked.
    std::optional<platform::FileLock> lock;
    try {
        lock = detail::lock_engine(data_dir, ".check.lock", false);
    } catch (const std::exception& e) {
        SPDLOG_WARN("engine check lock: {}", e.what());
    }
    if (!lock) {
        // The flag was already taken above; left set, it would make every later check in this
        // process answer that one is running.
        CHECKING.clear();
        return busy();
    }
    Report report;
    try {
        report = check_inner(data_dir, box, client, mode, options, stop);
    } catch (const std::exception& e) {
        report.result = "failed";
        report.message = i18n::fill("检查更新失败：{error}", {{"error", errors::full_text(e)}});
        report.active = load(data_dir).active;
    }
    CHECKING.clear();
    // A check that was called off says nothing about the engine: the daily one stays due.
    if (stop.stop_requested()) return report;
    // Taken after the check, so the day until the next one counts from its end, not its start.
    const auto now = options.clock->now_ms();
    update_state(data_dir, [&](State& s) { record_check(s, report, now); });
    return report;
}

bool due(const State& state, std::int64_t now) noexcept {
    if (!state.last_check) return true;
    // Needed before the unsigned subtraction: with now 5 and a last check at 10 the difference
    // would wrap to 2^64 - 5 and look long overdue.
    if (now < *state.last_check) return false;
    // Unsigned, so two times far apart cannot overflow the difference.
    return static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(*state.last_check) >=
           static_cast<std::uint64_t>(DAY_MS);
}

// An exception is logged and the loop goes on. One thrown before `run_check` leaves no check
// recorded, so the next hourly wake-up tries again, whereas a recorded failure waits a full day.
void daily_loop(std::stop_token stop, Daily daily) {
    const auto clock = daily.options.clock;
    if (!clock->sleep_for(DAILY_FIRST, stop)) return;
    for (;;) {
        try {
            const bool on = daily.auto_update();
            const auto state = load(daily.data_dir);
            // The tool box and client are fetched only when a check is really due, so most
            // wake-ups cost one setting and one read of the state file.
            if (on && due(state, clock->now_ms())) {
                auto box = daily.toolbox();
                auto client = daily.http();
                if (!client) throw errors::Error("no HTTP client");
                auto report = run_check(daily.data_dir, box, *client, CheckMode::Auto, daily.options, stop);
                SPDLOG_INFO("每日检查下载引擎：{}", report.message);
            }
        } catch (const std::exception& e) {
            SPDLOG_WARN("每日检查下载引擎：{}", e.what());
        }
        if (!clock->sleep_for(DAILY_EVERY, stop)) return;
    }
}

std::jthread spawn_daily(Daily daily) {
    // The lambda is mutable because it moves `daily` out of itself, which is fine as the thread
    // runs it once. The jthread supplies the stop token, and its destructor requests stop and then
    // joins, so dropping it waits for a running check to return.
    return std::jthread([daily = std::move(daily)](std::stop_token stop) mutable { daily_loop(stop, std::move(daily)); });
}

}  // namespace updater
