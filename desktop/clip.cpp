/*
 * Writes a text to the clipboard as its only form and turns any exception into a returned message;
 * none means success.
 */
#include "desktop/clip.hpp"

#include "core/platform/pasteboard.hpp"
#include "desktop/error_text.hpp"

namespace klipso_desktop::clip {

std::optional<std::string> set_text(const std::string& text) {
    try {
        pasteboard::Contents contents;
        contents.text = text;
        pasteboard::write(contents);
        return std::nullopt;
    } catch (...) {
        return error_text(std::current_exception());
    }
}

}  // namespace klipso_desktop::clip
