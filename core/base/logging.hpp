// Process logging: one spdlog logger on standard error whose level filter comes from
// KLIPSO_LOG. Log through the SPDLOG_* macros so that every event names its file and line.
#pragma once

#include <string_view>

#include <spdlog/spdlog.h>

namespace logging {

// Reads KLIPSO_LOG ("debug", "klipso=trace,info", ...) and sets up the default logger; a
// value that names no level gives `fallback`.
void init(spdlog::level::level_enum fallback = spdlog::level::info) noexcept;

// The level a KLIPSO_LOG value asks for; `fallback` when it names none.
[[nodiscard]] spdlog::level::level_enum level_from(std::string_view filter,
                                                   spdlog::level::level_enum fallback = spdlog::level::info) noexcept;

}  // namespace logging
