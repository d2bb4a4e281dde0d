// The routes that start longer work as background tasks (send-to-AI bundles, a page's site
// subtitles) and the copy of a finished bundle, with the frame thumbnails the extension shows.
#include <spdlog/spdlog.h>

#include "core/ai/agent.hpp"
#include "core/api/api.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/base/digest.hpp"
#include "core/base/util.hpp"
#include "core/model/login.hpp"
#include "core/store/library.hpp"
#include "core/tools/tasks.hpp"
#include "core/tools/tools.hpp"

namespace fs = std::filesystem;

namespace api {

namespace {

// Thumbnails stay small: they travel inside the task record and every "task" event.
constexpr std::size_t THUMB_MAX_BYTES = 60000;
constexpr std::chrono::seconds THUMB_LIMIT{30};

void read_texts_map(const json::Reader& reader) {
    reader.object("a map");
    for (const auto& [name, value] : reader.value().items()) (void)json::Reader(value, reader.path() + "." + name).str();
}

void read_cookies(const json::Reader& reader) {
    auto n = reader.size();
    for (std::size_t i = 0; i < n; ++i) (void)login::read_cookie(reader.at(i));
}

// What the share route itself needs of the body; the whole body, once its fields have the
// right shapes, goes to the bundle's maker.
struct ShareBody {
    std::optional<std::string> url, page_title;
    json::Value raw;
};

ShareBody read_share_body(const json::Reader& reader) {
    reader.object("struct ShareOpts");
    ShareBody body;
    if (auto v = reader.opt("url")) body.url = v->str();
    if (auto v = reader.opt("asset_id")) (void)v->i64();
    if (auto v = reader.opt("page_title")) body.page_title = v->str();
    if (auto v = reader.opt("max_frames")) (void)v->u64();
    if (auto v = reader.opt("language")) (void)v->str();
    if (auto v = reader.opt("copy")) (void)v->boolean();
    if (auto v = reader.opt("headers")) read_texts_map(*v);
    if (auto v = reader.opt("cookies")) read_cookies(*v);
    if (auto v = reader.opt("user_agent")) (void)v->str();
    if (auto v = reader.opt("playlist_item")) (void)v->u32();
    body.raw = reader.value();
    return body;
}

struct SubsBody {
    std::string url;
    std::optional<std::string> title;
    json::Value raw;
};

SubsBody read_subs_body(const json::Reader& reader) {
    reader.object("struct UrlSubs");
    SubsBody body;
    if (auto v = reader.opt("url")) body.url = v->str();
    if (auto v = reader.opt("code")) (void)v->str();
    if (auto v = reader.opt("title")) body.title = v->str();
    if (auto v = reader.opt("translate")) (void)v->boolean();
    if (auto v = reader.opt("cookies")) read_cookies(*v);
    if (auto v = reader.opt("user_agent")) (void)v->str();
    body.raw = reader.value();
    return body;
}

// Starts the task on a thread the core owns and answers at once; the core's shutdown
// cancels it.
void start_task(const queue::Core& core, std::uint64_t id, std::string kind, std::string title,
                std::optional<std::int64_t> asset, tasks::Tasks::Body body) {
    core.spawn([core, id, kind = std::move(kind), title = std::move(title), asset,
                body = std::move(body)](std::stop_token stop) mutable {
        std::stop_callback cancel(stop, [&] { (void)core.tasks().cancel_task(id); });
        try {
            (void)core.tasks().run_task_as(id, std::move(kind), std::move(title), asset, std::move(body));
        } catch (...) {
            // The task's record carries the failure.
        }
    });
}

// The share result: the bundle with its thumbnails, and the item's title, site and length
// when the library holds it.
json::Value share_result(const queue::Core& core, json::Value bundle, std::stop_token stop) {
    std::vector<fs::path> frames;
    if (auto it = bundle.find("frames"); it != bundle.end() && it->is_array())
        for (const auto& f : *it)
            if (f.is_string()) frames.emplace_back(f.get<std::string>());
    bundle["thumbs"] = frame_thumbs(core, frames, 12, stop);
    auto asset = bundle.find("asset_id");
    if (asset != bundle.end() && asset->is_number_integer()) {
        try {
            if (auto item = core.library().get(asset->get<std::int64_t>())) {
                bundle["title"] = item->title;
                bundle["site"] = item->src;
                bundle["dur"] = item->dur;
            }
        } catch (const std::exception& e) {
            SPDLOG_WARN("share: looking up the item failed: {}", e.what());
        }
    }
    return bundle;
}

[[noreturn]] void not_available() {
    throw errors::Coded("NOT_AVAILABLE", i18n::text("这个功能在这个版本里还不能用"));
}

}  // namespace

Services default_services() {
    Services s;
    s.call = [](const queue::Core& core, std::string_view client, std::string_view tool, const json::Value& args,
                std::stop_token stop) { return agent::call(core, client, tool, args, stop); };
    s.share = [](const queue::Core&, const json::Value&, tasks::Reporter&) -> json::Value { not_available(); };
    s.recopy = [](const queue::Core&, const json::Value&) { not_available(); };
    s.subs = [](const queue::Core&, const json::Value&, tasks::Reporter&) -> json::Value { not_available(); };
    return s;
}

std::vector<std::string> frame_thumbs(const queue::Core& core, const std::vector<fs::path>& frames, std::size_t max,
                                      std::stop_token stop) {
    std::vector<std::string> thumbs;
    auto box = core.toolbox();
    for (const auto& frame : frames) {
        if (thumbs.size() >= max || stop.stop_requested()) break;
        if (!box.has(tools::Tool::Ffmpeg)) break;
        auto command = box.command(tools::Tool::Ffmpeg);
        // An absolute path: a frame name beginning with "-" or a protocol prefix is a file.
        for (std::string a : {"-hide_banner", "-nostdin", "-loglevel", "error", "-i"}) command.arg(a);
        command.arg(fs::absolute(frame).string());
        for (std::string a : {"-frames:v", "1", "-vf", "scale=160:-2", "-q:v", "6", "-f", "image2", "-c:v", "mjpeg",
                              "pipe:1"})
            command.arg(a);
        try {
            auto jpeg = tools::run_ok(std::move(command), stop, THUMB_LIMIT);
            if (jpeg.empty() || jpeg.size() >= THUMB_MAX_BYTES) continue;
            thumbs.push_back("data:image/jpeg;base64," + digest::base64(jpeg));
        } catch (const errors::Cancelled&) {
            break;
        } catch (const std::exception& e) {
            SPDLOG_DEBUG("share: no thumbnail of {}: {}", frame.string(), e.what());
        }
    }
    return thumbs;
}

httpd::Response share(const AppState& state, const httpd::Request& request) {
    auto body = request.json(read_share_body);
    if (auto status = authed(state, request.headers)) return httpd::Response(*status);
    auto title = body.page_title ? *body.page_title : body.url.value_or("");
    auto id = state.core.tasks().next_id();
    auto make = state.services.share;
    auto core = state.core;
    start_task(core, id, "share", std::move(title), std::nullopt,
               [core, make, opts = std::move(body.raw)](tasks::Reporter& r) {
                   return share_result(core, make(core, opts, r), r.cancel());
               });
    json::Value answer = json::Value::object();
    answer["accepted"] = true;
    answer["task"] = id;
    return httpd::Response::json(200, answer);
}

httpd::Response subs(const AppState& state, const httpd::Request& request) {
    auto body = request.json(read_subs_body);
    if (auto status = authed(state, request.headers)) return httpd::Response(*status);
    auto title = body.title && !text::trim(*body.title).empty() ? *body.title : body.url;
    std::optional<std::int64_t> asset;
    try {
        if (auto item = state.core.library().find_by_url(body.url, true); item && item->type == "video")
            asset = item->id;
    } catch (const std::exception& e) {
        SPDLOG_WARN("subtitles: looking up the page in the library failed: {}", e.what());
    }
    auto id = state.core.tasks().next_id();
    auto fetch = state.services.subs;
    auto core = state.core;
    start_task(core, id, "subs", std::move(title), asset,
               [core, fetch, url = body.url, raw = std::move(body.raw)](tasks::Reporter& r) {
                   r.source(url);
                   return fetch(core, raw, r);
               });
    json::Value answer = json::Value::object();
    answer["task"] = id;
    return httpd::Response::json(200, answer);
}

httpd::Response task_copy(const AppState& state, const httpd::Request& request) {
    auto id = path_id(request);
    if (auto status = authed(state, request.headers)) return httpd::Response(*status);
    return answer([&] {
        auto record = state.core.tasks().task(id);
        if (!record) throw errors::Error(i18n::text("这次整理的内容已经找不到了"));
        if (!record->result) throw errors::Error(i18n::text("还没整理好"));
        state.services.recopy(state.core, *record->result);
        json::Value ok = json::Value::object();
        ok["ok"] = true;
        return ok;
    });
}

}  // namespace api
