// The system clipboard as the core writes it: plain text, HTML and a list of files in one
// change. The clipboard belongs to the desktop's main loop, so the core only holds the writer
// that a host installs (the desktop's, which posts to its main loop and waits with a time
// limit); without one, writing fails with a clear error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pasteboard {

// What one change of the clipboard offers; an absent form is not offered.
struct Contents {
    std::optional<std::string> text;
    std::optional<std::string> html;
    std::optional<std::vector<std::string>> files;  // absolute paths, as display text
};

// A clipboard facility. `write` replaces the clipboard's contents with all the given forms at
// once, or throws errors::Error with the facility's own text and leaves them as they were.
class Writer {
public:
    virtual ~Writer() = default;
    virtual void write(const Contents& contents) = 0;
};

// Installs (or, with null, removes) the process's clipboard writer.
void install(std::shared_ptr<Writer> writer) noexcept;
// Writes through the installed writer; throws errors::Error "这里没有可用的剪贴板" when none is.
void write(const Contents& contents);

// The file list in the forms X11 and Wayland desktops read: "text/uri-list" (one file URI a
// line, CRLF-ended) and "x-special/gnome-copied-files" ("copy" and the URIs, LF-separated).
[[nodiscard]] std::string uri_list(const std::vector<std::string>& paths);
[[nodiscard]] std::string gnome_copied_files(const std::vector<std::string>& paths);

}  // namespace pasteboard
