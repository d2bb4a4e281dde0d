// Stand-ins for failure builders of the tool layer that is not merged yet; removed at merge.
#pragma once
#include "core/errors.hpp"
namespace errors {
class Cancelled : public Error {
public:
    Cancelled() : Error("CANCELLED") {}
};
[[nodiscard]] Failure by_code(ErrorCode code, std::string_view link, std::string_view raw);
[[nodiscard]] Failure image_post(std::string_view raw);
}  // namespace errors
