// Where a tool's input comes from and where its result goes: the "~/" rule, the item or file
// a tool works on, the checks of an exact output, and placing a finished file without ever
// overwriting what is there.
#include "core/ai/agent.hpp"

#include <atomic>

#include "core/ai/agent/inner.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/platform/dirs.hpp"
#include "core/platform/files.hpp"
#include "core/platform/process.hpp"
#include "core/queue/queue.hpp"
#include "core/store/library.hpp"
#include "core/tools/tasks.hpp"

namespace fs = std::filesystem;

namespace agent {

using detail::coded;

namespace {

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

bool inside(const fs::path& path, const fs::path& root) {
    auto rel = path.lexically_relative(root);
    return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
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
        return {*id, asset->path};
    }
    auto raw = s(args, "path");
    if (!raw) throw errors::Error(i18n::text("需要 path 或 asset_id"));
    auto path = expand(*raw);
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec || st.type() == fs::file_type::not_found)
        coded("FILE_NOT_FOUND", i18n::fill("找不到文件 {path}", {{"path", path.string()}}));
    if (auto known = core.library().by_path(path)) return {known->id, path};
    auto item = core.import_file(path, std::nullopt, std::nullopt, stop);
    return {item, path};
}

fs::path resolve_output(const fs::path& input, std::string_view output, std::string_view ext, bool adv,
                        bool overwrite, const fs::path& data) {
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

    // The settings, secrets, engines and library live there; no tool result may land on them.
    std::error_code wc;
    auto data_canon = fs::weakly_canonical(data, wc);
    auto out_weak = fs::weakly_canonical(path, wc);
    if (!data.empty() && (inside(out_weak, data_canon) || inside(path.lexically_normal(), data.lexically_normal())))
        coded("BAD_OUTPUT", i18n::text("output 不能放在 Klipso 自己的数据文件夹里"));

    if (!occupied(path)) return path;
    if (!adv)
        coded("OUTPUT_EXISTS",
              i18n::fill("「{path}」已经存在。普通模式下 Klipso 不会覆盖已有文件，请换个文件名", {{"path", path.string()}}));
    if (!overwrite)
        coded("OUTPUT_EXISTS", i18n::fill("「{path}」已经存在。确实要覆盖的话传 overwrite: true", {{"path", path.string()}}));
    return path;
}

std::optional<fs::path> check_dir(const std::optional<std::string>& output_dir) {
    if (!output_dir) return std::nullopt;
    fs::path dir = expand(*output_dir);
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
