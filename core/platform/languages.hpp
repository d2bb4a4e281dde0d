// The user's preferred interface languages, most preferred first, as the system states them
// (LANGUAGE, then LC_ALL, LC_MESSAGES and LANG).
#pragma once

#include <string>
#include <vector>

namespace platform {

[[nodiscard]] std::vector<std::string> preferred_languages() noexcept;

}  // namespace platform
