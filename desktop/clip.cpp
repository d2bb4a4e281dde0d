#include "desktop/clip.hpp"

#include "core/platform/pasteboard.hpp"

namespace klipso_desktop::clip {

std::optional<std::string> set_text(const std::string& text) {
    try {
        pasteboard::Contents contents;
        contents.text = text;
        pasteboard::write(contents);
        return std::nullopt;
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
}

}  // namespace klipso_desktop::clip
