/*
 * Picks out YouTube failures whose raw output, once lowered, holds one of five phrases for passing
 * trouble; Tool failures are ruled out first.
 */
#include <array>
#include <string_view>

#include "core/tools/failures.hpp"

namespace errors {

bool youtube_flaky(const Failure& failure) {
    if (failure.code == ErrorCode::Tool) return false;
    static constexpr std::array<std::string_view, 5> PASSING{
        "this video is not available", "requested format is not available", "no video formats found",
        "page needs to be reloaded", "video unavailable"};
    return has(lower(failure.raw), PASSING);
}

}  // namespace errors
