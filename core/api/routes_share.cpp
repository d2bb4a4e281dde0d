// The routes that start longer work as background tasks (send-to-AI bundles, a page's site
// subtitles) and the copy of a finished bundle, with the frame thumbnails the extension shows.
#include <spdlog/spdlog.h>

#include "core/ai/agent.hpp"
#include "core/ai/share.hpp"
#include "core/ai/subtitle_job.hpp"
#include "core/api/api.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/base/digest.hpp"
#include "core/base/util.hpp"
#include "core/store/library.hpp"
#include "core/tools/tasks.hpp"
#include "core/tools/tools.hpp"

namespace fs = std::filesystem;

namespace api {

namespace {

// Thumbnails stay small: they travel inside the task record and every "task" event.
constexpr std::size_t THUMB_MAX_BYTES = 60000;
constexpr std::chrono::seconds THUMB_LIMIT{30};

// What the routes themselves need of a body: read whole, so that a body of the wrong shape is
// refused before the token; the body itself goes to the work's slot.
struct ShareBody {
    share::ShareOpts opts;
    json::Value raw;
};

ShareBody read_share_body(const json::Reader& reader) {
    return {share::read_share_opts(reader), reader.value()};
}

struct SubsBody {
    subtitle::UrlSubs request;
    json::Value raw;
};

SubsBody read_subs_body(const json::Reader& reader) {
    return {subtitle::read_url_subs(reader), reader.value()};
}

// Starts the task on a thread the core owns and answers at once; the core's shutdown
// cancels it.
void start_task(const queue::Core& core, std::uint64_t id, std::string kind, std::string title,
                std::optional<std::int64_t> asset, tasks::Tasks::Body body) {
    // Recorded before the answer names it: a caller that asks for the task at once must find it
    // running, not missing, however late its thread starts.
    tasks::TaskStatus waiting;
    waiting.id = id;
    waiting.kind = kind;
    waiting.title = title;
    waiting.asset_id = asset;
    core.tasks().record(waiting);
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

}  // namespace

Services default_services() {
    Services s;
    s.call = [](const queue::Core& core, std::string_view client, std::string_view tool, const json::Value& args,
                std::stop_token stop) { return agent::call(core, client, tool, args, stop); };
    s.share = [](const queue::Core& core, const json::Value& opts, tasks::Reporter& reporter) {
        // The bundle's step texts stay out of the task record: the extension shows its own.
        auto progress = [&reporter](double fraction, const std::string&) { reporter.pct(fraction); };
        return share::to_json(share::share(core, share::read_share_opts(json::Reader(opts)), progress, reporter.cancel()));
    };
    s.recopy = [](const queue::Core&, const json::Value& result) { share::recopy(result); };
    s.subs = [](const queue::Core& core, const json::Value& body, tasks::Reporter& reporter) {
        return subtitle::from_url(subtitle::read_url_subs(json::Reader(body)), core, reporter);
    };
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
        command.max_out = THUMB_MAX_BYTES;  // a larger answer is no thumbnail: reading stops there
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
    auto title = body.opts.page_title ? *body.opts.page_title : body.opts.url.value_or("");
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
    const auto& url = body.request.url;
    auto title = body.request.title && !text::trim(*body.request.title).empty() ? *body.request.title : url;
    std::optional<std::int64_t> asset;
    try {
        if (auto item = state.core.library().find_by_url(url, true); item && item->type == "video")
            asset = item->id;
    } catch (const std::exception& e) {
        SPDLOG_WARN("subtitles: looking up the page in the library failed: {}", e.what());
    }
    auto id = state.core.tasks().next_id();
    auto fetch = state.services.subs;
    auto core = state.core;
    start_task(core, id, "subs", std::move(title), asset,
               [core, fetch, url, raw = std::move(body.raw)](tasks::Reporter& r) {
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
