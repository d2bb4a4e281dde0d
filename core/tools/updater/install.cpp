// Installation of one release: fetch and prove it, stage it, check its version, self-test it and
// move it into its version folder. Rollback and pruning of the engine folder.
#include <spdlog/spdlog.h>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/platform/files.hpp"
#include "core/tools/tools.hpp"
#include "core/tools/updater.hpp"
#include "core/tools/updater/internal.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace detail {

// Removes a folder of ours with all it holds. A symbolic link is removed as a link: nothing
// it points to outside the engine folder is ever deleted.
void remove_tree(const Path& path) noexcept {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (ec) return;
    if (fs::is_symlink(st)) fs::remove(path, ec);
    else fs::remove_all(path, ec);
}

std::optional<std::string> linked_folder(const Path& data_dir) {
    const auto dir = engine_dir(data_dir);
    for (const auto& folder : {dir.parent_path(), dir, dir / ".download"}) {
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(folder, ec)))
            return i18n::fill("{path} 是一个符号链接，下载引擎不会在那里安装或删除任何东西", {{"path", folder.string()}});
    }
    return std::nullopt;
}

}  // namespace detail

namespace {

// Puts the proved release into the engine folder: the staging folder becomes the version
// folder. A version folder that exists (a reinstall of the active version) keeps a program that
// runs at every moment, since the state file may name it: the two folders are swapped in one
// step, or, where the file system cannot swap, each new file replaces its old copy by a rename,
// which is one step everywhere.
void place(const Path& dir, const std::string& tag, const Path& staging, const Options& options) {
    auto version = dir / tag;
    auto aside = dir / ("." + tag + ".old");
    std::error_code ec;
    if (options.on_step) options.on_step("switch");
    if (!fs::exists(fs::symlink_status(version, ec))) {
        fs::rename(staging, version);
        if (options.on_step) options.on_step("switched");
        return;
    }
    detail::remove_tree(aside);
    if (options.swap_folders && platform::exchange(staging, version)) {
        if (options.on_step) options.on_step("switched");
        fs::rename(staging, aside);
        detail::remove_tree(aside);
        return;
    }
    for (fs::directory_iterator it(staging), end; it != end; ++it) fs::rename(it->path(), version / it->path().filename());
    if (options.on_step) options.on_step("switched");
    detail::remove_tree(staging);
}

}  // namespace

Verdict install(const tools::Toolbox& box, const http::Client& client, const Path& data_dir, const std::string& tag,
                const Flavor& flavor, const std::optional<Path>& in_use, std::vector<std::string>& steps,
                const Options& options, std::stop_token stop) {
    // The tag names folders and files: only a version text may.
    if (!valid_version(tag)) throw errors::Error(i18n::fill("版本号格式不对：{tag}", {{"tag", tag}}));
    // No flavour here ships an archive; the program is the asset itself.
    if (flavor.zipped) throw errors::Error(i18n::text("这个系统还不支持自动更新下载引擎"));
    if (auto why = detail::linked_folder(data_dir)) throw errors::Error(*why);
    const auto dir = engine_dir(data_dir);
    const auto download = dir / ".download";
    fs::create_directories(download);
    // What earlier tags left (refused or broken off) goes; this tag's own download may resume.
    {
        std::error_code ec;
        for (fs::directory_iterator it(download, ec), end; !ec && it != end; it.increment(ec))
            if (!it->path().filename().string().starts_with(tag + "-")) detail::remove_tree(it->path());
    }

    const auto base = detail::release_base(options, tag);
    auto fetch = [&](const std::string& file) {
        return errors::with_context(i18n::fill("下载 {file} 失败", {{"file", file}}),
                                    [&] { return fetch_bytes(client, base + "/" + file, SMALL_CAP, stop); });
    };
    const auto sums = fetch("SHA2-256SUMS");
    const auto signature = fetch("SHA2-256SUMS.sig");
    verify_sums(sums, signature, options.trust);
    steps.push_back(i18n::text("SHA2-256SUMS 的签名验证通过（yt-dlp 官方公钥）"));

    const auto expected = sum_of(sums, flavor.asset);
    if (!expected) throw errors::Error(i18n::fill("SHA2-256SUMS 里没有 {name}", {{"name", flavor.asset}}));
    const auto asset_file = download / (tag + "-" + flavor.asset);
    const auto actual = errors::with_context(i18n::text("下载新版引擎失败"), [&] {
        return download_to(client, base + "/" + flavor.asset, asset_file, options.idle_limit, options.asset_cap, stop);
    });
    if (actual != *expected) {
        std::error_code ec;
        fs::remove(asset_file, ec);
        throw errors::Error(i18n::fill("{name} 的 SHA256 对不上（清单 {expected}，实际 {actual}）",
                                       {{"name", flavor.asset}, {"expected", *expected}, {"actual", actual}}));
    }
    steps.push_back(i18n::fill("{name} 的 SHA256 和签过名的清单一致（{hash}…）",
                               {{"name", flavor.asset}, {"hash", actual.substr(0, 12)}}));

    const auto staging = dir / ("." + tag + ".partial");
    detail::remove_tree(staging);
    fs::create_directories(staging);
    const auto program = exe_as(staging, flavor);
    fs::rename(asset_file, program);
    // Only bytes proved against the signed list ever become a program.
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);

    auto refuse = [&](std::string why) {
        detail::remove_tree(staging);
        return Verdict{false, std::move(why)};
    };
    std::string version;
    try {
        version = exe_version(box, program, stop);
    } catch (const errors::Cancelled&) {
        detail::remove_tree(staging);
        throw;
    } catch (...) {
        return refuse(errors::full_text(std::current_exception()));
    }
    if (version != tag && !version.starts_with(tag + " "))
        return refuse(i18n::fill("版本号对不上：期望 {expect}，实际 {actual}", {{"expect", tag}, {"actual", version}}));
    auto verdict = selftest(box, program, in_use, download, options, stop);
    if (!verdict.passed) return refuse(std::move(verdict.why));

    place(dir, tag, staging, options);
    return verdict;
}

void rollback(const Path& data_dir, std::string_view why) {
    if (auto linked = detail::linked_folder(data_dir)) {
        SPDLOG_WARN("engine rollback: {}", *linked);
        return;
    }
    std::optional<std::string> failed;
    update_state(data_dir, [&](State& s) {
        if (!s.active) return;
        failed = std::exchange(s.active, std::nullopt);
        mark_bad(s, *failed);
        auto previous = std::exchange(s.previous, std::nullopt);
        std::optional<std::string> to;
        if (auto folder = version_dir(data_dir, previous)) {
            std::error_code ec;
            if (fs::is_regular_file(*folder / "yt-dlp_linux", ec) || fs::is_regular_file(*folder / "yt-dlp", ec))
                to = previous;
        }
        s.active = to;
        s.faults = 0;
        s.note(i18n::fill("已退回到{to}：{why}", {{"to", to ? *to : i18n::text("安装包自带的版本")},
                                                  {"why", text::first_chars(why, 300)}}));
    });
    // The folder goes only after the state file stopped naming it.
    if (auto folder = version_dir(data_dir, failed)) detail::remove_tree(*folder);
}

void prune(const Path& data_dir) {
    if (auto linked = detail::linked_folder(data_dir)) {
        SPDLOG_WARN("engine prune: {}", *linked);
        return;
    }
    const auto state = load(data_dir);
    std::error_code ec;
    fs::directory_iterator it(engine_dir(data_dir), fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        if (!it->is_directory(e2)) continue;
        auto name = text::lossy_utf8(it->path().filename().string());
        bool kept = name == state.active || name == state.previous;
        if ((valid_version(name) && !kept) || name.ends_with(".partial") || name.ends_with(".old"))
            detail::remove_tree(it->path());
    }
}

}  // namespace updater
