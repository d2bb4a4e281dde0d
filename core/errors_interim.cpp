/*
 * Builds failures from a code and raw text, leaving the message empty.
 */
#include "core/errors_interim.hpp"
namespace errors {
Failure by_code(ErrorCode code, std::string_view, std::string_view raw) { return Failure::make(code, "", raw); }
Failure image_post(std::string_view raw) { return Failure::make(ErrorCode::Unsupported, "", raw).with_reason("image_post"); }
}  // namespace errors
