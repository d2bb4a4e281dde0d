// Unpacking a signed application archive: every entry is checked before anything of it is
// written, and everything is created below the destination without following a link.
#include <sys/stat.h>

#include <memory>

#include <archive.h>
#include <archive_entry.h>

#include "core/base/i18n.hpp"
#include "core/platform/beneath.hpp"
#include "core/platform/io.hpp"
#include "core/platform/library.hpp"
#include "core/tools/updater.hpp"

namespace updater {

namespace detail {
extern const char ARCHIVE_LIBRARY[];  // the soname, found at build time
}

namespace {

// libarchive is loaded when an update is first unpacked.
struct Archive {
    platform::Library library{detail::ARCHIVE_LIBRARY};
    KLIPSO_LIBRARY_FUNCTION(archive_entry_filetype);
    KLIPSO_LIBRARY_FUNCTION(archive_entry_hardlink);
    KLIPSO_LIBRARY_FUNCTION(archive_entry_mode);
    KLIPSO_LIBRARY_FUNCTION(archive_entry_pathname);
    KLIPSO_LIBRARY_FUNCTION(archive_entry_size);
    KLIPSO_LIBRARY_FUNCTION(archive_entry_symlink);
    KLIPSO_LIBRARY_FUNCTION(archive_error_string);
    KLIPSO_LIBRARY_FUNCTION(archive_read_data_block);
    KLIPSO_LIBRARY_FUNCTION(archive_read_free);
    KLIPSO_LIBRARY_FUNCTION(archive_read_new);
    KLIPSO_LIBRARY_FUNCTION(archive_read_next_header);
    KLIPSO_LIBRARY_FUNCTION(archive_read_open_filename);
    KLIPSO_LIBRARY_FUNCTION(archive_read_support_filter_gzip);
    KLIPSO_LIBRARY_FUNCTION(archive_read_support_format_tar);
};

const Archive& libarchive() { return platform::loaded<Archive>(); }

struct ReadFree {
    void operator()(archive* a) const noexcept { libarchive().archive_read_free(a); }
};

[[noreturn]] void refuse(std::string_view name, std::string_view why) {
    throw errors::Error(i18n::fill("更新包里的「{name}」不能装：{why}", {{"name", std::string(name)}, {"why", std::string(why)}}));
}

// A relative name of plain components: no "..", nothing absolute, nothing empty.
bool plain_relative(std::string_view name) {
    if (name.empty() || name.front() == '/') return false;
    for (const auto& part : Path(name)) {
        if (part == "..") return false;
    }
    return true;
}

}  // namespace

void unpack_archive(const Path& archive_path, const Path& dest, std::uint64_t cap) {
    const Archive* loaded = nullptr;
    try {
        loaded = &libarchive();
    } catch (const std::runtime_error& e) {
        throw errors::Error(i18n::fill("读不了更新包：{error}", {{"error", e.what()}}));
    }
    const Archive& lib = *loaded;
    std::unique_ptr<archive, ReadFree> in(lib.archive_read_new());
    lib.archive_read_support_filter_gzip(in.get());
    lib.archive_read_support_format_tar(in.get());
    if (lib.archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
        throw errors::Error(i18n::fill("读不了更新包：{error}", {{"error", lib.archive_error_string(in.get())}}));
    std::uint64_t total = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = lib.archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            throw errors::Error(i18n::fill("读不了更新包：{error}", {{"error", lib.archive_error_string(in.get())}}));
        const char* raw_name = lib.archive_entry_pathname(entry);
        std::string name = raw_name ? raw_name : "";
        while (name.size() > 1 && name.back() == '/') name.pop_back();
        if (name.starts_with("./")) name.erase(0, 2);
        if (name == "." || name.empty()) continue;
        if (!plain_relative(name)) refuse(name, i18n::text("名字指到了包外面"));
        if (lib.archive_entry_hardlink(entry)) refuse(name, i18n::text("是硬链接"));
        const auto mode = lib.archive_entry_mode(entry);
        if (mode & (S_ISUID | S_ISGID)) refuse(name, i18n::text("带着 set-id 权限"));
        const auto type = lib.archive_entry_filetype(entry);
        const Path target = dest / Path(name).lexically_normal();
        const Path parent = target.parent_path();
        if (parent != dest) platform::create_dirs_beneath(dest, parent);
        auto folder = platform::open_folder(parent);
        const std::string leaf = target.filename().string();
        if (type == AE_IFDIR) {
            platform::create_dirs_beneath(dest, target);
            platform::set_mode(platform::open_folder(target), (mode & 0777) | 0700);
        } else if (type == AE_IFLNK) {
            const char* to = lib.archive_entry_symlink(entry);
            // Links that only lead down stay inside whatever else the archive links.
            if (!to || !plain_relative(to)) refuse(name, i18n::text("链接指到了包外面"));
            platform::link_in(folder, leaf, to);
        } else if (type == AE_IFREG) {
            auto size = lib.archive_entry_size(entry);
            if (size < 0 || total + static_cast<std::uint64_t>(size) > cap) refuse(name, i18n::text("更新包太大"));
            auto out = platform::create_in(folder, leaf, 0600);
            const void* block = nullptr;
            std::size_t length = 0;
            la_int64_t offset = 0;
            for (;;) {
                int r = lib.archive_read_data_block(in.get(), &block, &length, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r != ARCHIVE_OK)
                    throw errors::Error(i18n::fill("读不了更新包：{error}", {{"error", lib.archive_error_string(in.get())}}));
                total += length;
                if (total > cap) refuse(name, i18n::text("更新包太大"));
                platform::write_at(out, static_cast<std::uint64_t>(offset), {static_cast<const char*>(block), length},
                                   target);
            }
            platform::flush_to_disk(out.get(), target);
            platform::set_mode(out, mode & 0777);
        } else {
            refuse(name, i18n::text("不是普通文件、文件夹或链接"));
        }
    }
}

}  // namespace updater
