#include "core/sites/login.hpp"
#include "core/sites/login/internal.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

#include "core/tools/tools.hpp"
#include "core/tools/updater.hpp"
#include "core/base/text.hpp"

namespace login {

// ---------------------------------------------------------------------------------------------
// User agents and impersonation

const std::string& safari_user_agent() {
    // There is no Safari here to ask for its version, so the sign-in windows and the downloads
    // that carry their cookies present the fixed current release.
    static const std::string UA =
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.6 "
        "Safari/605.1.15";
    return UA;
}

std::string login_user_agent() { return safari_user_agent(); }

std::optional<std::string_view> ua_family(std::string_view user_agent) {
    auto ua = ascii_lower(user_agent);
    if (contains(ua, "firefox/")) return "firefox";
    if (contains(ua, "chrome/") || contains(ua, "chromium/") || contains(ua, "edg/")) return "chrome";
    if (contains(ua, "safari/") && contains(ua, "version/")) return "safari";
    return std::nullopt;
}

std::optional<std::string_view> ua_os(std::string_view user_agent) {
    auto ua = ascii_lower(user_agent);
    if (contains(ua, "windows nt")) return "windows";
    if (contains(ua, "iphone") || contains(ua, "ipad")) return "ios";
    if (contains(ua, "android")) return "android";
    if (contains(ua, "macintosh") || contains(ua, "mac os x")) return "macos";
    if (contains(ua, "linux") || contains(ua, "x11")) return "linux";
    return std::nullopt;
}

std::vector<Target> parse_targets(std::string_view text) {
    std::vector<Target> out;
    auto word_name = [](std::string_view word) { return ascii_lower(word.substr(0, word.find('-'))); };
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (contains(line, "unavailable") || line.empty() || line.front() == '-' || line.front() == '[') continue;
        std::vector<std::string_view> words;
        for (std::size_t i = 0; i < line.size();) {
            while (i < line.size() && is_ascii_space(line[i])) ++i;
            auto start = i;
            while (i < line.size() && !is_ascii_space(line[i])) ++i;
            if (i > start) words.push_back(line.substr(start, i - start));
        }
        if (words.size() < 3) continue;
        auto family = word_name(words[0]);
        if (family == "client") continue;
        out.emplace_back(std::move(family), word_name(words[1]));
    }
    return out;
}

namespace {
// yt-dlp program path → its targets; filled once per path, never cleared.
struct TargetCache {
    std::mutex lock;
    std::map<std::filesystem::path, std::vector<Target>> known;  // guarded by `lock`
};
TargetCache& target_cache() {
    static TargetCache cache;
    return cache;
}
}  // namespace

std::vector<Target> impersonate_targets(const tools::Toolbox& box, std::stop_token stop) {
    std::filesystem::path program;
    try {
        program = box.runner->locate(box, tools::Tool::YtDlp);
    } catch (const std::exception&) {
        return {};
    }
    {
        std::lock_guard guard(target_cache().lock);
        if (auto it = target_cache().known.find(program); it != target_cache().known.end()) return it->second;
    }
    std::vector<Target> targets;
    // An engine too old for the option would only fail on it; it is not asked at all.
    auto version = tools::engine_version(*box.runner, program, box.data_dir);
    if (!version || !updater::newer(IMPERSONATE_SINCE, *version)) {
        try {
            auto command = box.ytdlp_at(program);
            command.arg("--list-impersonate-targets");
            auto ran = tools::run_full(std::move(command), std::chrono::seconds(60), stop);
            if (ran.ok) targets = parse_targets(ran.out + "\n" + ran.err);
        } catch (const std::exception& e) {
            SPDLOG_DEBUG("no impersonation targets from {}: {}", program.string(), errors::full_text(e));
        }
    }
    std::lock_guard guard(target_cache().lock);
    target_cache().known[program] = targets;
    return targets;
}

std::optional<std::string> pick_impersonate(const std::vector<Target>& targets, std::string_view family,
                                            std::optional<std::string_view> os) {
    if (os)
        for (const auto& [f, o] : targets)
            if (f == family && o == *os) return std::string(family) + ":" + std::string(*os);
    for (const auto& [f, o] : targets)
        if (f == family) return std::string(family);
    return std::nullopt;
}

}  // namespace login
