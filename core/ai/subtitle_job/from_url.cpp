// Subtitles for the page the browser extension shows: the site's track saved as SRT, and
// stored with the library video of that page when there is one.
#include "core/ai/subtitle_job.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/engine/quick.hpp"
#include "core/model/config.hpp"
#include "core/model/login.hpp"
#include "core/platform/files.hpp"
#include "core/queue/queue.hpp"
#include "core/sites/login.hpp"
#include "core/store/library.hpp"
#include "core/tools/tasks.hpp"
#include "core/tools/tools.hpp"

namespace subtitle {

namespace fs = std::filesystem;

UrlSubs read_url_subs(const json::Reader& reader) {
    reader.object("struct UrlSubs");
    UrlSubs request;
    if (auto v = reader.opt("url")) request.url = v->str();
    if (auto v = reader.opt("code")) request.code = v->str();
    if (auto v = reader.opt("title")) request.title = v->str();
    if (auto v = reader.opt("translate")) request.translate = v->boolean();
    if (auto v = reader.opt("cookies")) {
        auto n = v->size();
        for (std::size_t i = 0; i < n; ++i) request.cookies.push_back(login::read_cookie(v->at(i)));
    }
    if (auto v = reader.opt("user_agent")) request.user_agent = v->str();
    return request;
}

json::Value from_url(UrlSubs request, const queue::Core& core, tasks::Reporter& reporter) {
    // Only web pages reach yt-dlp: another scheme would have it read files.
    if (!request.url.starts_with("http://") && !request.url.starts_with("https://"))
        throw errors::Error(i18n::text("链接不完整"));
    const auto stop = reporter.cancel();
    const auto& paths = core.paths();
    fs::create_directories(paths.work);
    tasks::sweep_scratch(paths.work);
    // The track fetch makes its own folder and wants it new: it gets one inside a folder this
    // request holds alone, however many requests start in the same millisecond.
    auto scratch = tasks::Scratch::folder(paths.work, "subs-url-");
    const auto folder = scratch.path() / "track";
    reporter.update(0.05, tasks::Note{i18n::text("正在下载字幕…"), std::nullopt});

    const auto toolbox = core.toolbox();
    std::optional<login::Auth> auth;
    if (!request.cookies.empty())
        auth = probe::extension_auth(toolbox, request.cookies, request.user_agent, paths.root / "auth", stop);

    const bool youtube = login::is_youtube(request.url);
    std::string text;
    try {
        text = fetch_one(toolbox, request.url, request.code, folder, auth && !youtube ? login_for(*auth) : LoginFn{}, stop);
    } catch (const errors::Cancelled&) {
        throw;
    } catch (...) {
        // YouTube answers most pages without a sign-in; the extension's cookies are used only
        // when it asks for one.
        auto failure = errors::failure_in(std::current_exception());
        if (!(youtube && auth && failure &&
              (failure->code == errors::ErrorCode::NeedLogin || failure->code == errors::ErrorCode::NeedVerify)))
            throw;
        text = fetch_one(toolbox, request.url, request.code, folder, login_for(*auth), stop);
    }

    auto cues = parse(text);
    if (cues.empty()) throw errors::Error(i18n::text("网站字幕是空的"));
    const std::string code = request.code;
    const auto originals = cues;
    std::string lang = code;
    if (request.translate) {
        reporter.update(0.3, tasks::Note{i18n::text("正在翻译字幕…"), std::nullopt});
        cues = translate(core, cues, translate_target(), stop);
        lang = std::string(i18n::current().code());
    }
    reporter.update(0.95, tasks::Note{i18n::text("正在保存字幕…"), std::nullopt});

    std::optional<library::Asset> item = core.library().find_by_url(request.url, true);
    std::error_code ec;
    if (item && (item->type != "video" || !fs::is_regular_file(item->path, ec))) item.reset();

    fs::path dir;
    std::string stem;
    if (item) {
        dir = item->path.parent_path();
        stem = text::lossy_utf8(item->path.stem().string());
    } else {
        auto save = core.settings().save_dir;
        dir = save.empty() ? paths.videos : fs::path(save);
        stem = util::safe_name(request.title && !text::trim(*request.title).empty() ? *request.title : i18n::text("字幕"));
    }
    fs::create_directories(dir);
    auto rendered = render(cues, "srt");
    auto name = util::fit_name(stem, "." + std::string(util::cut_bytes(util::safe_name(lang), 32)) + ".srt");
    // Reserved by creating it: two requests never write one file.
    auto path = util::unique_path(dir / name);
    platform::write_reserved(path, rendered.content);

    auto plain = to_txt(cues);
    if (item) {
        core.library().set_transcript(item->id, plain);
        store_cues(core, item->id, code, "platform", originals);
        if (request.translate) store_cues(core, item->id, lang, "translated", cues);
        core.emit_library();
    }

    json::Value out = json::Value::object();
    out["path"] = text::lossy_utf8(path.string());
    out["file"] = path.has_filename() ? json::Value(text::lossy_utf8(path.filename().string())) : json::Value(nullptr);
    out["lang"] = lang;
    out["cues"] = cues.size();
    out["text"] = std::string(text::first_chars(plain, 200'000));
    out["assetId"] = item ? json::Value(item->id) : json::Value(nullptr);
    return out;
}

}  // namespace subtitle
