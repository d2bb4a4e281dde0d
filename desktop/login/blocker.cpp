// The content rule list of site views: compiled once per process on the main thread and added
// to each site view before it loads anything, so no outside page reaches our schemes, our
// command channel or local files.
#include <thread>

#include <spdlog/spdlog.h>

#include "core/model/config.hpp"
#include "desktop/login/login.hpp"
#include "desktop/main_loop.hpp"

namespace klipso_desktop::login {

namespace {

std::mutex LIMITS_LOCK;
BlockerLimits LIMITS;  // guarded by LIMITS_LOCK

// Touched on the main thread only: compiling has started or succeeded.
bool PREPARED = false;

}  // namespace

void set_blocker_limits(BlockerLimits limits) {
    std::lock_guard guard(LIMITS_LOCK);
    LIMITS = limits;
}

std::string rules_json() {
    // Our schemes, local files, and the loopback names the same schemes have in their http form.
    static constexpr std::string_view FILTERS[] = {
        R"(^asset:)",
        R"(^ipc:)",
        R"(^klipso-app:)",
        R"(^file:)",
        R"(^https?://asset\\.localhost)",
        R"(^https?://ipc\\.localhost)",
        R"(^https?://klipso-app\\.localhost)",
    };
    std::string out = "[\n";
    for (std::size_t i = 0; i < std::size(FILTERS); ++i) {
        out += R"(    {"trigger": {"url-filter": ")";
        out += FILTERS[i];
        out += R"("}, "action": {"type": "block"}})";
        out += i + 1 < std::size(FILTERS) ? ",\n" : "\n";
    }
    out += "]";
    return out;
}

namespace blocker {

std::filesystem::path dir() { return config::Paths::from_env().root / "webkit" / "filters"; }

void prepare() {
    if (PREPARED) return;
    PREPARED = true;
    const bool started = shell::sites::compile_rules(dir(), RULES_ID, rules_json(), [](std::optional<std::string> error) {
        if (!error) return;
        SPDLOG_WARN("网站那块的拦截规则编译失败：{}", *error);
        PREPARED = false;
    });
    // The flag stays: without a store there is nothing to compile into in this process.
    if (!started) SPDLOG_WARN("没有拿到 WebKit 的拦截规则存储");
}

}  // namespace blocker

bool attach_blocker(std::string_view view_label) {
    BlockerLimits limits;
    {
        std::lock_guard guard(LIMITS_LOCK);
        limits = LIMITS;
    }
    const std::string label(view_label);
    for (int attempt = 0; attempt < limits.attempts; ++attempt) {
        bool attached = false;
        try {
            (void)main_loop::call(
                [&] {
                    blocker::prepare();
                    attached = shell::sites::rules_ready() && shell::sites::attach_rules(label);
                },
                limits.answer);
        } catch (const std::exception& error) {
            SPDLOG_DEBUG("拦截规则没加上：{}", error.what());
        }
        if (attached) return true;
        std::this_thread::sleep_for(limits.pause);
    }
    return false;
}

}  // namespace klipso_desktop::login
