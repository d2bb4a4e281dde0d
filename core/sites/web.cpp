#include "core/sites/web.hpp"

#include <charconv>
#include <cstdlib>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/base/errors.hpp"
#include "core/base/util.hpp"
#include "core/base/digest.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/platform/beneath.hpp"
#include "core/platform/files.hpp"

namespace fs = std::filesystem;

namespace web {

namespace {

bool session_char(char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

[[noreturn]] void bad_path() { throw errors::Error("bad path"); }

}  // namespace

fs::path incoming(const config::Paths& paths) { return paths.root / "incoming"; }

fs::path session_dir(const config::Paths& paths, std::string_view session) {
    if (session.size() < 8 || session.size() > 64) throw errors::Error("bad session");
    for (char c : session)
        if (!session_char(c)) throw errors::Error("bad session");
    return incoming(paths) / std::string(session);
}

fs::path marker(const fs::path& session_folder, std::string_view name) {
    return session_folder.parent_path() / (session_folder.filename().string() + "." + std::string(name));
}

fs::path piece_path(std::string_view relative) {
    if (relative.empty() || relative.size() > MAX_PIECE_PATH) bad_path();
    if (relative.front() == '/') bad_path();
    // The system would end the name at a NUL byte: "a\0/../x" would name "a".
    if (relative.find('\0') != std::string_view::npos) bad_path();
    // A line break would cut every line that names the file: the tools' option lines, logs and
    // listings.
    if (relative.find_first_of("\r\n") != std::string_view::npos) bad_path();
    // A drive prefix means another system's absolute path.
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (relative.size() >= 2 && letter(relative[0]) && relative[1] == ':') bad_path();
    fs::path out;
    bool first = true;
    std::size_t at = 0;
    while (at <= relative.size()) {
        auto slash = relative.find('/', at);
        auto part = relative.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        if (part == ".." || (first && part == ".")) bad_path();
        first = false;
        if (!part.empty() && part != ".") out /= std::string(part);
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    if (out.empty()) bad_path();
    return out;
}

void put(const config::Paths& paths, std::string_view session, std::string_view relative, std::string_view bytes,
         bool append) {
    const fs::path folder = session_dir(paths, session);
    const fs::path piece = piece_path(relative);
    std::error_code ec;
    if (fs::symlink_status(marker(folder, "cancelled"), ec).type() != fs::file_type::not_found && !ec)
        throw errors::Error("session cancelled");
    fs::create_directories(incoming(paths));
    // The extension names the paths; every step below "incoming" is opened without following a
    // link and the file is written only when it is a regular one.
    platform::Fd file = platform::open_write_beneath(incoming(paths), folder.filename() / piece, append);
    platform::write_all(file.get(), bytes, folder / piece);
    if (file.close() != 0) throw std::system_error(errno, std::generic_category(), (folder / piece).string());
}

void cancel(const config::Paths& paths, std::string_view session) {
    const fs::path folder = session_dir(paths, session);
    fs::create_directories(incoming(paths));
    const fs::path mark = marker(folder, "cancelled");
    // Created without following a link: a planted one must not empty another file.
    (void)platform::open_write_beneath(incoming(paths), mark.filename(), false);
    std::error_code ec;
    if (fs::symlink_status(folder, ec).type() == fs::file_type::directory) fs::remove_all(folder);
}

void clean_incoming(const config::Paths& paths, std::chrono::system_clock::time_point now) noexcept {
    try {
        const auto now_s = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
        std::error_code ec;
        fs::directory_iterator it(incoming(paths), ec);
        if (ec) return;
        for (const auto& entry : it) {
            const auto st = platform::entry_times(entry.path());
            if (!st) continue;
            const bool importing = entry.path().filename().string().ends_with(".importing");
            const auto when = importing ? st->changed_s : st->modified_s;
            if (when > now_s) continue;
            if (now_s - when <= STALE_AFTER.count()) continue;
            std::error_code ignored;
            if (st->is_dir) fs::remove_all(entry.path(), ignored);
            else fs::remove(entry.path(), ignored);
        }
    } catch (...) {
    }
}

std::optional<std::string> gateway_address(std::string_view text) {
    std::string_view rest = text::trim(text);
    if (rest.starts_with("http://")) rest.remove_prefix(7);
    else if (rest.starts_with("https://")) rest.remove_prefix(8);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    std::string_view host, port;
    if (rest.starts_with('[')) {
        auto close = rest.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        auto colon = rest.rfind(':');
        if (colon == std::string_view::npos) {
            port = rest;
        } else {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
            if (host.find(':') != std::string_view::npos) return std::nullopt;
        }
    }
    if (port.starts_with('+')) port.remove_prefix(1);
    std::uint16_t number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number == 0) return std::nullopt;
    std::string out_host;
    if (host.empty() || host == "*" || host == "::" || host == "0.0.0.0") out_host = "127.0.0.1";
    else if (host.find(':') != std::string_view::npos) out_host = "[" + std::string(host) + "]";
    else out_host = host;
    return "http://" + out_host + ":" + std::to_string(number);
}

std::optional<std::string> tarvek_gateway() noexcept {
    try {
        std::string addr;
        if (const char* env = std::getenv("TARVEK_ADDR"); env && *env && text::is_utf8(env)) {
            addr = env;
        } else {
            const char* home = std::getenv("HOME");
            if (!home || !*home) return std::nullopt;
            // Another program's file: a FIFO or device there must not hold the message, and
            // its size and nesting are capped like any outside text.
            const std::string body =
                platform::read_regular(fs::path(home) / ".config" / "tarvek" / "gateway.json", MAX_GATEWAY_FILE);
            const json::Value doc = json::parse(body);
            auto found = json::string_at(doc, {"addr"});
            if (!doc.is_object() || !found) return std::nullopt;
            addr = *found;
        }
        return gateway_address(addr);
    } catch (...) {
        return std::nullopt;
    }
}

namespace {

// A session folder's tree is the browser's upload; deeper than this is no site anyone saved.
constexpr int MAX_DEPTH = 256;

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

// Copies what lies below `from` into the existing folder `to`, without flushing each file: the
// caller flushes the whole tree once.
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
            platform::copy_to_new(it->path(), to / relative, false);
        } else {
            SPDLOG_WARN("not copied, not a regular file: {}", it->path().string());
        }
    }
}

// Removes what a copy leaves out (links, FIFOs, sockets, devices) from a folder of ours about
// to be renamed into place, so a move on one file system keeps exactly what a copy would.
void drop_irregular(const fs::path& dir) {
    std::vector<fs::path> dropped;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied), end;
    for (; it != end; ++it) {
        if (it.depth() >= MAX_DEPTH)
            throw std::system_error(std::make_error_code(std::errc::too_many_links), it->path().string());
        auto type = it->symlink_status().type();
        if (type != fs::file_type::directory && type != fs::file_type::regular) dropped.push_back(it->path());
    }
    for (const auto& path : dropped) {
        SPDLOG_WARN("not kept, not a regular file: {}", path.string());
        fs::remove(path);  // the entry itself, never what a link points to
    }
}

// Copies `from` into a new hidden folder beside `to` and flushes it; answers that folder. What a
// failed copy left there is removed.
fs::path stage_copy(const fs::path& from, const fs::path& to) {
    for (int attempt = 0;; ++attempt) {
        // Short, whatever the length of the target's name.
        auto staged = to.parent_path() / (".copy-" + util::random_hex(6) + ".part");
        std::error_code ec;
        if (fs::create_directory(staged, ec)) {
            try {
                copy_tree(from, staged);
                platform::flush_file_system(staged);
            } catch (...) {
                std::error_code ignored;
                fs::remove_all(staged, ignored);
                throw;
            }
            return staged;
        }
        if ((ec && ec != std::errc::file_exists) || attempt >= 15)
            throw std::system_error(ec ? ec : std::make_error_code(std::errc::file_exists), staged.string());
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
    platform::flush_file_system(to);
}

std::uint64_t dir_size(const fs::path& dir) noexcept { return platform::tree_size(dir); }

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
    try {
        drop_irregular(from);
    } catch (...) {
        std::throw_with_nested(errors::Error("copy " + from.string()));
    }
    // Across file systems the tree is copied under a hidden name beside the target and flushed,
    // and only then renamed into place: a copy cut short never sits under a name that looks
    // finished.
    std::optional<fs::path> staged;
    try {
        auto placed = place_unique(wanted, false, [&](const fs::path& to) {
            if (!staged) {
                auto moved = platform::rename_no_replace(from, to);
                if (!moved || moved == std::errc::file_exists) return moved;
                // Another file system, most likely.
                staged = stage_copy(from, to);
            }
            return platform::rename_no_replace(*staged, to);
        });
        if (staged) {
            // The rename lasts once the folder holding it is flushed; until then the copy is
            // ours to remove on failure, and the source stays.
            staged = placed;
            platform::flush_file_system(placed.parent_path());
            staged.reset();
            std::error_code ignored;
            fs::remove_all(from, ignored);
        }
        return placed;
    } catch (...) {
        std::error_code ignored;
        if (staged) fs::remove_all(*staged, ignored);
        std::throw_with_nested(errors::Error("copy " + from.string()));
    }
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
    // Standard base64 with its padding, as every sender writes it.
    auto bytes = file.b64->size() % 4 == 0 ? digest::base64_decode(*file.b64) : std::nullopt;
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
    auto file = platform::open_write_beneath(root, relative, false);
    platform::write_all(file.get(), bytes, root / relative);
}

void copy_beneath(const fs::path& from, const fs::path& relative, const fs::path& to, const fs::path& to_relative) {
    auto source = platform::open_beneath_sized(from, relative);
    auto target = platform::open_write_beneath(to, to_relative, false);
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
