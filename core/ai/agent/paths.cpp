// Where a tool's input comes from and where its result goes: the "~/" rule, the item or file
// a tool works on, the checks of an exact output, and placing a finished file without ever
// overwriting what is there.
#include "core/ai/agent.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>

#include "core/ai/agent/inner.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/model/config.hpp"
#include "core/base/util.hpp"
#include "core/platform/dirs.hpp"
#include "core/platform/files.hpp"
#include "core/platform/process.hpp"
#include "core/queue/queue.hpp"
#include "core/store/library.hpp"
#include "core/tools/tasks.hpp"
#include "core/tools/tools.hpp"

namespace fs = std::filesystem;

namespace agent {

using detail::coded;

namespace {

// The pid in a scratch name of ours: ".klipso-<pid>-<ms>-<n>" (a folder) or
// ".klipso-copy-<pid>-<ms>-<n>" (a file); none for any other name.
std::optional<std::uint32_t> scratch_owner(std::string_view name, bool& copy) {
    if (!name.starts_with(".klipso-")) return std::nullopt;
    name.remove_prefix(8);
    copy = name.starts_with("copy-");
    if (copy) name.remove_prefix(5);
    std::uint64_t numbers[3] = {};
    for (int i = 0; i < 3; ++i) {
        std::size_t k = 0;
        while (k < name.size() && k < 20 && name[k] >= '0' && name[k] <= '9') ++k;
        if (k == 0) return std::nullopt;
        for (char c : name.substr(0, k)) numbers[i] = numbers[i] * 10 + static_cast<std::uint64_t>(c - '0');
        name.remove_prefix(k);
        if (i < 2) {
            if (!name.starts_with('-')) return std::nullopt;
            name.remove_prefix(1);
        }
    }
    if (!name.empty() || numbers[0] > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(numbers[0]);
}

// Removes what calls killed before their end left in `folder`: scratch folders and copies of
// exactly our shape whose process is gone. A link in such a place is never followed.
void sweep_dead_scratch(const fs::path& folder) noexcept {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        bool copy = false;
        auto pid = scratch_owner(it->path().filename().native(), copy);
        if (!pid || tools::alive(*pid)) continue;
        std::error_code kind;
        auto type = fs::symlink_status(it->path(), kind).type();
        if (kind || type != (copy ? fs::file_type::regular : fs::file_type::directory)) continue;
        (void)tasks::Scratch::adopt(it->path()).remove();
    }
}

// Whether anything is at the path, a link (dangling or not) included.
bool occupied(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Told apart within the process as well, so two calls in one millisecond never share one.
std::atomic<std::uint64_t> scratch_counter{0};

std::string scratch_name(std::string_view what) {
    return ".klipso-" + std::string(what) + std::to_string(platform::self()) + "-" + std::to_string(util::now_ms()) +
           "-" + std::to_string(scratch_counter.fetch_add(1));
}

// The path's components compared as written; ".." and links are not resolved.
bool same_spelling(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

// A line break in a file or folder name cuts the lines of every tool and log that reads it (aria2c
// reads its options line by line), so such a name is refused before anything is made.
void no_line_break(std::string_view name, std::string_view value) {
    if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos)
        coded("BAD_OUTPUT", i18n::fill("{name} 里不能有换行", {{"name", name}}));
}

// A FIFO, socket or device as a tool's input would hold its reader for ever (and a stop cannot
// end a read inside this process); only a regular file, or a link to one, is read.
void regular_input(const fs::path& path, const fs::file_status& st) {
    if (st.type() != fs::file_type::regular)
        coded("BAD_ARGS", i18n::fill("「{path}」不是普通文件，不能当作输入", {{"path", path.string()}}));
}

bool inside(const fs::path& path, const fs::path& root) {
    auto rel = path.lexically_relative(root);
    return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
}

// The settings, secrets, engines and library live in the data folder; no tool result may land
// on them, under any spelling of the path.
bool in_data(const fs::path& path, const fs::path& data) {
    if (data.empty()) return false;
    std::error_code wc;
    auto data_canon = fs::weakly_canonical(data, wc);
    auto weak = fs::weakly_canonical(path, wc);
    auto normal = path.lexically_normal(), data_normal = data.lexically_normal();
    return inside(weak, data_canon) || weak == data_canon || inside(normal, data_normal) || normal == data_normal;
}

}  // namespace

fs::path expand(std::string_view text) {
    if (text.size() > 1 && text.starts_with("~/"))
        if (auto home = platform::home_dir()) return *home / fs::path(text.substr(2));
    return fs::path(text);
}

std::pair<std::int64_t, fs::path> target(const queue::Core& core, const json::Value& args, std::stop_token stop) {
    std::optional<std::int64_t> id;
    if (args.is_object())
        if (auto it = args.find("asset_id"); it != args.end()) {
            if (it->is_number_integer() && !it->is_number_unsigned()) id = it->get<std::int64_t>();
            else if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
                id = static_cast<std::int64_t>(it->get<std::uint64_t>());
        }
    if (id) {
        auto asset = core.library().get(*id);
        if (!asset) throw errors::Error(i18n::fill("素材库里没有 id 为 {id} 的素材", {{"id", *id}}));
        if (!asset->exists) throw errors::Error(i18n::fill("文件已经不在了：{path}", {{"path", asset->path.string()}}));
        std::error_code ec;
        auto st = fs::status(asset->path, ec);
        if (ec || st.type() == fs::file_type::not_found)
            throw errors::Error(i18n::fill("文件已经不在了：{path}", {{"path", asset->path.string()}}));
        regular_input(asset->path, st);
        return {*id, asset->path};
    }
    auto raw = s(args, "path");
    if (!raw) throw errors::Error(i18n::text("需要 path 或 asset_id"));
    auto path = expand(*raw);
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec || st.type() == fs::file_type::not_found)
        coded("FILE_NOT_FOUND", i18n::fill("找不到文件 {path}", {{"path", path.string()}}));
    regular_input(path, st);
    // One file under another spelling ("a/../a.mp4", "//", a link to it) is the item it already is.
    if (auto known = core.library().by_path(path)) return {known->id, path};
    std::error_code cec;
    auto canon = fs::canonical(path, cec);
    for (const auto& spelling : {path.lexically_normal(), canon})
        if (!spelling.empty() && spelling != path)
            if (auto known = core.library().by_path(spelling)) return {known->id, known->path};
    path = path.lexically_normal();
    auto item = core.import_file(path, std::nullopt, std::nullopt, stop);
    return {item, path};
}

fs::path resolve_output(const fs::path& input, std::string_view output, std::string_view ext, bool adv,
                        bool overwrite, const fs::path& data) {
    no_line_break("output", output);
    fs::path path = expand(output);
    if (!path.is_absolute()) coded("BAD_OUTPUT", i18n::text("output 要写完整路径，比如 ~/Movies/片段.mp4"));
    std::error_code ec;
    if (output.ends_with("/") || fs::is_directory(path, ec))
        coded("BAD_OUTPUT", i18n::text("output 要写到文件名；只想指定文件夹请用 output_dir"));
    if (path.has_extension()) {
        auto have = text::lossy_utf8(path.extension().string().substr(1));
        if (!text::iequals(have, ext))
            coded("BAD_OUTPUT", i18n::fill("这个结果是 .{ext} 文件，output 的扩展名要一致", {{"ext", ext}}));
    } else {
        path += "." + std::string(ext);
    }

    std::error_code in_ec, out_ec;
    auto in_canon = fs::canonical(input, in_ec);
    auto out_canon = fs::canonical(path, out_ec);
    bool same = (!in_ec && !out_ec) ? in_canon == out_canon : same_spelling(input, path);
    if (same) coded("BAD_OUTPUT", i18n::text("不能用结果覆盖原文件本身"));

    if (in_data(path, data)) coded("BAD_OUTPUT", i18n::text("output 不能放在 Klipso 自己的数据文件夹里"));

    if (!occupied(path)) return path;
    if (!adv)
        coded("OUTPUT_EXISTS",
              i18n::fill("「{path}」已经存在。普通模式下 Klipso 不会覆盖已有文件，请换个文件名", {{"path", path.string()}}));
    if (!overwrite)
        coded("OUTPUT_EXISTS", i18n::fill("「{path}」已经存在。确实要覆盖的话传 overwrite: true", {{"path", path.string()}}));
    return path;
}

std::optional<fs::path> check_dir(const std::optional<std::string>& output_dir, const fs::path& data) {
    if (!output_dir) return std::nullopt;
    no_line_break("output_dir", *output_dir);
    fs::path dir = expand(*output_dir);
    // A name that no tool, record or listing could carry whole.
    if (!text::is_utf8(dir.native())) coded("BAD_OUTPUT", *config::save_folder_refusal(dir));
    if (in_data(dir, data)) coded("BAD_OUTPUT", i18n::text("output_dir 不能放在 Klipso 自己的数据文件夹里"));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec))
        coded("OUTPUT_NOT_WRITABLE",
              i18n::fill("要保存到的位置「{path}」不能写入，可能是移动硬盘没有连接", {{"path", dir.string()}}));
    return dir;
}

fs::path produce_at(const std::optional<fs::path>& output, const std::optional<fs::path>& output_dir, bool overwrite,
                    const Make& make, std::stop_token stop) {
    if (!output) return make(output_dir);
    fs::path parent = output->parent_path();
    if (parent.empty() || !output->has_filename()) coded("BAD_OUTPUT", i18n::text("output 路径不对"));
    auto not_writable = [&] {
        coded("OUTPUT_NOT_WRITABLE",
              i18n::fill("要保存到的位置「{path}」不能写入，可能是移动硬盘没有连接", {{"path", parent.string()}}));
    };
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) not_writable();
    sweep_dead_scratch(parent);
    // The scratch folder stays beside the output rather than under work/: placing by rename
    // needs the output's file system. It is made exclusively, so a link or folder planted at
    // its name is never used.
    std::optional<tasks::Scratch> scratch;
    for (int attempt = 0; attempt < 8 && !scratch; ++attempt) {
        fs::path dir = parent / scratch_name("");
        if (fs::create_directory(dir, ec) && !ec) scratch.emplace(tasks::Scratch::adopt(dir));
        else if (ec && ec != std::errc::file_exists) break;
    }
    if (!scratch) not_writable();

    fs::path produced = make(scratch->path());
    if (stop.stop_requested()) throw errors::Cancelled();
    place(produced, *output, overwrite);
    return *output;
}

void sweep_interrupted(const queue::Core& core) noexcept {
    try {
        std::set<fs::path> folders;
        for (const auto& call : core.library().calls(500)) {
            const bool interrupted = call.st == "run" || (call.st == "err" && call.res &&
                                                          json::string_at(*call.res, {"error"}) == "INTERRUPTED");
            if (!interrupted) continue;
            auto output = json::string_at(call.args, {"output"});
            if (!output || output->empty()) continue;
            auto parent = expand(*output).parent_path();
            if (!parent.empty()) folders.insert(std::move(parent));
        }
        for (const auto& folder : folders) sweep_dead_scratch(folder);
    } catch (const std::exception& e) {
        SPDLOG_DEBUG("interrupted calls' scratch not swept: {}", e.what());
    }
}

void place(const fs::path& produced, const fs::path& dest, bool overwrite) {
    auto exists = [&] {
        coded("OUTPUT_EXISTS", i18n::fill("「{path}」已经存在，Klipso 不会覆盖它", {{"path", dest.string()}}));
    };
    if (!overwrite && occupied(dest)) exists();

    std::error_code ec;
    if (overwrite) fs::rename(produced, dest, ec);
    else ec = platform::rename_no_replace(produced, dest);
    if (!ec) return;
    if (ec == std::errc::file_exists) exists();

    // Another file system: copy to a new file beside the destination and rename that into
    // place, so a failed copy never leaves a part at the destination.
    fs::path temp = dest.parent_path() / scratch_name("copy-");
    try {
        platform::copy_to_new(produced, temp);
    } catch (const std::system_error& e) {
        coded("OUTPUT_NOT_WRITABLE",
              i18n::fill("写不进「{path}」：{error}", {{"path", dest.string()}, {"error", e.code().message()}}));
    }
    if (overwrite) fs::rename(temp, dest, ec);
    else ec = platform::rename_no_replace(temp, dest);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        if (ec == std::errc::file_exists) exists();
        coded("OUTPUT_NOT_WRITABLE",
              i18n::fill("写不进「{path}」：{error}", {{"path", dest.string()}, {"error", ec.message()}}));
    }
    std::error_code ignored;
    fs::remove(produced, ignored);
}

}  // namespace agent
