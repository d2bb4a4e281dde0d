#include "core/sites/web.hpp"

#include <charconv>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/base/errors.hpp"
#include "core/base/text.hpp"
#include "core/base/digest.hpp"
#include "core/base/util.hpp"
#include "core/platform/beneath.hpp"
#include "core/platform/files.hpp"

namespace fs = std::filesystem;

namespace web {

namespace {

// A session folder's tree is the browser's upload; deeper than this is no site anyone saved.
constexpr int MAX_DEPTH = 256;
constexpr std::size_t MAX_RELATIVE = 400;

std::string name_of(const fs::path& path) { return text::lossy_utf8(path.filename().native()); }

bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// The k-th candidate for `wanted`: itself, then "<name> (k)" (a file keeps its extension
// after the counter).
fs::path numbered(const fs::path& wanted, unsigned k, bool file) {
    if (k < 2) return wanted;
    auto parent = wanted.parent_path();
    if (file && wanted.has_extension() && wanted.has_stem())
        return parent / (text::lossy_utf8(wanted.stem().native()) + " (" + std::to_string(k) + ")" +
                         text::lossy_utf8(wanted.extension().native()));
    return parent / (name_of(wanted) + " (" + std::to_string(k) + ")");
}

// Tries `place(candidate)` on `wanted` and its numbered siblings until one is free; the
// placing step itself refuses to replace (EEXIST), so a name taken meanwhile moves on.
template <class Place>
fs::path place_unique(const fs::path& wanted, bool file, Place&& place) {
    for (unsigned k = 1;; ++k) {
        auto candidate = numbered(wanted, k, file);
        if (exists_no_follow(candidate)) continue;
        auto ec = place(candidate);
        if (!ec) return candidate;
        if (ec != std::errc::file_exists) throw std::system_error(ec, candidate.string());
    }
}

// Copies what lies below `from` into the existing folder `to`.
void copy_tree(const fs::path& from, const fs::path& to) {
    fs::recursive_directory_iterator it(from, fs::directory_options::skip_permission_denied), end;
    for (; it != end; ++it) {
        if (it.depth() >= MAX_DEPTH)
            throw std::system_error(std::make_error_code(std::errc::too_many_links), it->path().string());
        auto relative = it->path().lexically_relative(from);
        auto type = it->symlink_status().type();
        if (type == fs::file_type::directory) {
            fs::create_directory(to / relative);
        } else if (type == fs::file_type::regular) {
            platform::copy_to_new(it->path(), to / relative);
        } else {
            SPDLOG_WARN("not copied, not a regular file: {}", it->path().string());
        }
    }
}

}  // namespace

WebMeta read_meta(const json::Reader& reader) {
    reader.object("struct WebMeta");
    WebMeta meta;
    if (auto v = reader.opt("title")) meta.title = v->str();
    if (auto v = reader.opt("url")) meta.url = v->str();
    if (auto v = reader.opt("desc")) meta.desc = v->str();
    if (auto v = reader.opt("name")) meta.name = v->str();
    if (auto v = reader.opt("pages")) meta.pages = v->u32();
    return meta;
}

fs::path session_dir(const fs::path& root, std::string_view session) {
    bool ok = session.size() >= 8 && session.size() <= 64;
    for (char c : session)
        ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    if (!ok) throw errors::Error("bad session");
    return root / "incoming" / std::string(session);
}

fs::path marker(const fs::path& session, std::string_view word) {
    return session.parent_path() / (name_of(session) + "." + std::string(word));
}

std::optional<std::int64_t> done_id(const fs::path& session) noexcept {
    try {
        auto text = std::string(text::trim(platform::read_regular(marker(session, "done"), 64)));
        std::string_view digits = text;
        if (digits.starts_with('+')) digits.remove_prefix(1);
        std::int64_t id = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        return id;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Imports& imports() {
    static Imports registry;
    return registry;
}

fs::path unique_dir(const fs::path& path) {
    for (unsigned k = 1;; ++k) {
        auto candidate = numbered(path, k, false);
        if (!exists_no_follow(candidate)) return candidate;
    }
}

void copy_dir(const fs::path& from, const fs::path& to) {
    if (to.has_parent_path()) fs::create_directories(to.parent_path());
    std::error_code ec;
    if (!fs::create_directory(to, ec))
        throw std::system_error(ec ? ec : std::make_error_code(std::errc::file_exists), to.string());
    copy_tree(from, to);
}

std::uint64_t dir_size(const fs::path& dir) noexcept {
    std::uint64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        auto type = it->symlink_status(entry_ec).type();
        if (entry_ec) continue;
        if (type == fs::file_type::regular) {
            auto size = it->file_size(entry_ec);
            if (!entry_ec) total += size;
        } else if (type == fs::file_type::symlink) {
            // A link's own size is the length of what it points to.
            auto target = fs::read_symlink(it->path(), entry_ec);
            if (!entry_ec) total += target.native().size();
        }
    }
    return total;
}

fs::path move_file(const fs::path& from, const fs::path& wanted) {
    std::error_code ec;
    if (fs::symlink_status(from, ec).type() != fs::file_type::regular)
        throw errors::Error("copy " + from.string() + ": not a regular file");
    bool copied = false;
    try {
        auto placed = place_unique(wanted, true, [&](const fs::path& to) {
            auto moved = platform::rename_no_replace(from, to);
            if (!moved || moved == std::errc::file_exists) return moved;
            try {
                platform::copy_to_new(from, to);
            } catch (const std::system_error& e) {
                return e.code();
            }
            copied = true;
            return std::error_code();
        });
        if (copied) fs::remove(from, ec);
        return placed;
    } catch (...) {
        std::throw_with_nested(errors::Error("copy " + from.string()));
    }
}

fs::path move_dir(const fs::path& from, const fs::path& wanted) {
    return place_unique(wanted, false, [&](const fs::path& to) {
        auto moved = platform::rename_no_replace(from, to);
        if (!moved || moved == std::errc::file_exists) return moved;
        // Another file system, most likely: the copy makes its target exclusively, so a name taken
        // meanwhile moves on to the next one.
        std::error_code ec;
        if (!fs::create_directory(to, ec)) return ec ? ec : std::make_error_code(std::errc::file_exists);
        try {
            copy_tree(from, to);
        } catch (...) {
            std::error_code ignored;
            fs::remove_all(to, ignored);
            std::throw_with_nested(errors::Error("copy " + from.string()));
        }
        std::error_code ignored;
        fs::remove_all(from, ignored);
        return std::error_code();
    });
}

bool clean_relative(std::string_view path) noexcept {
    if (path.empty() || path.size() > MAX_RELATIVE || path.front() == '/') return false;
    fs::path p{std::string(path)};
    bool first = true;
    for (const auto& part : p) {
        auto name = part.native();
        if (name.empty()) continue;  // a trailing "/"
        if (name == "..") return false;
        if (name == "." && first) return false;
        first = false;
    }
    return !first;
}

ProjectFile read_project_file(const json::Reader& reader) {
    reader.object("struct ProjectFile");
    ProjectFile file;
    if (auto v = reader.opt("path")) file.path = v->str();
    if (auto v = reader.opt("text")) file.text = v->str();
    if (auto v = reader.opt("b64")) file.b64 = v->str();
    return file;
}

ProjectCopy read_project_copy(const json::Reader& reader) {
    reader.object("struct ProjectCopy");
    ProjectCopy copy;
    if (auto v = reader.opt("url")) copy.url = v->str();
    if (auto v = reader.opt("to")) copy.to = v->str();
    return copy;
}

std::string content(const ProjectFile& file) {
    if (file.text) return *file.text;
    if (!file.b64) return {};
    auto bytes = digest::base64_decode(*file.b64);
    if (!bytes) {
        try {
            throw errors::Error("Invalid symbol or padding");
        } catch (...) {
            std::throw_with_nested(errors::Error("bad base64"));
        }
    }
    return std::move(*bytes);
}

void write_beneath(const fs::path& root, const fs::path& relative, std::string_view bytes) {
    auto file = platform::create_beneath(root, relative);
    platform::write_all(file.get(), bytes, root / relative);
}

void copy_beneath(const fs::path& from, const fs::path& relative, const fs::path& to, const fs::path& to_relative) {
    auto source = platform::open_beneath_sized(from, relative);
    auto target = platform::create_beneath(to, to_relative);
    constexpr std::size_t CHUNK = 1 << 20;
    for (std::uint64_t at = 0;;) {
        auto chunk = platform::read_at(source.fd, at, CHUNK);
        if (chunk.empty()) break;
        platform::write_all(target.get(), chunk, to / to_relative);
        at += chunk.size();
    }
}

bool regular_beneath(const fs::path& root, const fs::path& relative) noexcept {
    try {
        (void)platform::open_beneath(root, relative);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

json::Value to_json(const SiteItem& item) {
    json::Value out = json::Value::object();
    out["id"] = item.id;
    out["title"] = item.title;
    out["url"] = item.url;
    out["pages"] = item.pages;
    out["when"] = item.when;
    out["project"] = item.project;
    return out;
}

std::uint32_t pages_of(std::string_view format) noexcept {
    std::uint32_t pages = 0;
    auto [end, ec] = std::from_chars(format.data(), format.data() + format.size(), pages);
    if (format.empty() || ec != std::errc() || end != format.data() + format.size()) return 1;
    return pages;
}

namespace {
std::mutex trasher_lock;
Trasher installed;  // guarded by trasher_lock
}  // namespace

void set_trasher(Trasher hook) {
    std::lock_guard lock(trasher_lock);
    if (!installed) installed = std::move(hook);
}

Trasher trasher() {
    std::lock_guard lock(trasher_lock);
    return installed;
}

}  // namespace web
