#include "core/base/logging.hpp"

#include <cstdlib>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace logging {

spdlog::level::level_enum level_from(std::string_view filter, spdlog::level::level_enum fallback) noexcept {
    // A filter is a comma list of "level" or "target=level"; our own target and bare levels count.
    auto level = fallback;
    while (!filter.empty()) {
        auto cut = filter.find(',');
        auto item = filter.substr(0, cut);
        if (auto eq = item.find('='); eq != std::string_view::npos) {
            auto target = item.substr(0, eq);
            if (target.starts_with("klipso")) item = item.substr(eq + 1);
            else item = {};
        }
        if (!item.empty()) {
            auto parsed = spdlog::level::from_str(std::string(item));
            // spdlog answers "off" for words it does not know; only take "off" when it was said.
            if (parsed != spdlog::level::off || item == "off") level = parsed;
            if (item == "warn" || item == "warning") level = spdlog::level::warn;
        }
        if (cut == std::string_view::npos) break;
        filter.remove_prefix(cut + 1);
    }
    return level;
}

void init(spdlog::level::level_enum fallback) noexcept {
    try {
        const char* filter = std::getenv("KLIPSO_LOG");
        auto logger = spdlog::stderr_color_mt("klipso");
        logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%l%$ %s:%# %v");
        logger->set_level(level_from(filter ? filter : "", fallback));
        spdlog::set_default_logger(logger);
    } catch (...) {
    }
}

}  // namespace logging
