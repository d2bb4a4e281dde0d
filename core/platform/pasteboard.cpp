// The process's clipboard writer and the file-list forms.
#include "core/platform/pasteboard.hpp"

#include <mutex>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"

namespace pasteboard {

namespace {

std::mutex writer_lock;  // guards `installed`
// Null until a host installs a writer, and null again after `install` is given null.
std::shared_ptr<Writer> installed;

// A file URI: every byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(const std::string& path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out = "file://";
    // Unsigned, so that bytes of 0x80 and up don't turn negative and index outside HEX; 0xE4
    // becomes "%E4".
    for (unsigned char c : path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    return out;
}

}  // namespace

void install(std::shared_ptr<Writer> writer) noexcept {
    std::lock_guard lock(writer_lock);
    installed = std::move(writer);
}

void write(const Contents& contents) {
    std::shared_ptr<Writer> writer;
    {
        // Only the pointer is copied under the lock, so a slow writer doesn't hold up `install`,
        // and one replaced meanwhile stays alive until its call returns.
        std::lock_guard lock(writer_lock);
        writer = installed;
    }
    if (!writer) throw errors::Error(i18n::text("这里没有可用的剪贴板"));
    writer->write(contents);
}

std::string uri_list(const std::vector<std::string>& paths) {
    std::string out;
    for (const auto& p : paths) out += file_uri(p) + "\r\n";
    return out;
}

std::string gnome_copied_files(const std::vector<std::string>& paths) {
    std::string out = "copy";
    // The break goes before each URI, so the text has no trailing newline; an empty list gives
    // just "copy".
    for (const auto& p : paths) out += "\n" + file_uri(p);
    return out;
}

}  // namespace pasteboard
