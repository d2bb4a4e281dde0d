// Clipboard copies of bundles and library files.
#include "core/ai/share.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/platform/pasteboard.hpp"

namespace share {

namespace {

// The clipboard takes paths as text; bytes that are not valid UTF-8 are replaced, so such a path
// may no longer match its file.
std::vector<std::string> display(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back(text::lossy_utf8(p.string()));
    return out;
}

}  // namespace

void copy_bundle(std::string_view markdown, const std::vector<std::filesystem::path>& frames) {
    std::string html = "<pre>";
    for (char c : markdown) {
        // Inside "pre", line breaks survive and only these two characters could start markup.
        // Going byte by byte is fine, since UTF-8 never uses ASCII bytes within a longer
        // character.
        if (c == '&') html += "&amp;";
        else if (c == '<') html += "&lt;";
        else html.push_back(c);
    }
    html += "</pre>";
    pasteboard::write({std::string(markdown), std::move(html), display(frames)});
}

void copy_files(const std::vector<std::filesystem::path>& files) {
    pasteboard::write({std::nullopt, std::nullopt, display(files)});
}

void recopy(const json::Value& stored) {
    auto markdown = stored.is_object() ? json::string_at(stored, {"markdown"}) : std::nullopt;
    // Also reached when the stored value is not an object.
    if (!markdown) throw errors::Error(i18n::text("这次整理的内容已经找不到了"));
    std::vector<std::filesystem::path> frames;
    // Frames are optional: a missing list or entries that are not strings are skipped, and the
    // text is still copied.
    if (auto list = json::at(stored, {"frames"}); list && list->is_array())
        for (const auto& f : *list)
            if (f.is_string()) frames.emplace_back(f.get<std::string>());
    copy_bundle(*markdown, frames);
}

}  // namespace share
