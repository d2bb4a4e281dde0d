// The extension's messages: each type reads its own fields leniently, then reaches (or starts)
// the desktop application, or does its work in this process.
#include <cstdint>
#include <set>

#include "core/api/api.hpp"
#include "core/api/native_host.hpp"
#include "core/base/digest.hpp"
#include "core/base/i18n.hpp"
#include "core/base/logging.hpp"
#include "core/engine/quick.hpp"
#include "core/model/model.hpp"
#include "core/net/http.hpp"
#include "core/net/net.hpp"
#include "core/platform/languages.hpp"
#include "core/sites/login.hpp"
#include "core/tools/tools.hpp"
#include "core/tools/updater_state.hpp"
#include "core/queue/clipboard.hpp"
#include "core/sites/sniff.hpp"
#include "core/sites/web.hpp"
#include "core/store/library.hpp"

namespace native_host {

namespace {

// ---- Field rules shared by every type ----

const json::Value NULL_VALUE = nullptr;

// Gives a reference into the message, or to the shared null when the message is not an object or
// lacks the key, so callers test only the type of what they get. An absent key and an explicit
// null look the same. The reference lives no longer than the message it was taken from.
const json::Value& field(const json::Value& message, std::string_view key) {
    if (!message.is_object()) return NULL_VALUE;
    auto it = message.find(key);
    return it == message.end() ? NULL_VALUE : *it;
}

// A missing or mistyped text is the empty text.
std::string text_field(const json::Value& message, std::string_view key) {
    const auto& value = field(message, key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

// A missing or mistyped identifier is 0; the request still goes out.
std::uint64_t id_field(const json::Value& message, std::string_view key) {
    const auto& value = field(message, key);
    // The unsigned test comes first because is_number_integer is true for both kinds, and reading
    // as int64 would spoil values above INT64_MAX. A negative number, a fraction such as 3.0 or a
    // quoted "12" falls through to 0.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return 0;
}

// For messages that make sense only while the application is up: nothing is started here, and an
// absent application becomes the APP_NOT_RUNNING error.
api::Client reach(const Host& host) {
    auto client = host.app();
    if (!client) std::rethrow_exception(not_running());
    return std::move(*client);
}

// Like reach, but goes through ensure_app, so the message may bring the application up. Failing
// that, the caller sees the same APP_NOT_RUNNING error.
api::Client reach_or_start(const Host& host) {
    auto client = ensure_app(host.paths, {}, host.ending.get_token());
    if (!client) std::rethrow_exception(not_running());
    return std::move(*client);
}

// Runs a record's reader; its complaint becomes the cause of the translated `refusal`.
template <class Read>
auto read_record(const json::Value& value, std::string_view refusal, Read&& read) {
    // Building the Reader sits inside the try as well, so a value it refuses outright gets the
    // same refusal. throw_with_nested has to run in the handler, since it is the exception being
    // handled that it attaches as the cause.
    try {
        return read(json::Reader(value));
    } catch (...) {
        std::throw_with_nested(errors::Error(i18n::dynamic(refusal)));
    }
}

// ---- The six types of downloads, jobs and the connection ----

json::Value job(const Host& host, const json::Value& message) {
    // The application is looked for before the action is read, so without it the answer is
    // APP_NOT_RUNNING even when the action is also wrong.
    auto client = reach(host);
    const auto action = read_record(field(message, "action"), i18n::key("不认识的操作"),
                                    [](const json::Reader& r) { return model::read_action(r); });
    json::Value body = json::Value::object();
    // The action goes out as the name of the value that was read, not as the text the extension
    // sent.
    body["action"] = model::to_str(action);
    return client.post("/v1/jobs/" + std::to_string(id_field(message, "job")) + "/action", body);
}

json::Value jobs(const Host& host, const json::Value& message) {
    auto client = reach(host);
    // A set, so an id asked for twice yields one job. The answer follows the order of the
    // application's list, not that of the request.
    std::set<std::uint64_t> wanted;
    const auto& ids = field(message, "ids");
    if (ids.is_array()) {
        for (const auto& id : ids) {
            if (id.is_number_unsigned()) {
                wanted.insert(id.get<std::uint64_t>());
            } else if (id.is_number_integer() && id.get<std::int64_t>() >= 0) {
                wanted.insert(static_cast<std::uint64_t>(id.get<std::int64_t>()));
            } else {
                // One bad entry drops the ids gathered before it too: [3, "x", 5] selects nothing
                // and the answer is an empty array.
                wanted.clear();  // a malformed list asks for nothing
                break;
            }
        }
    }
    json::Value out = json::Value::array();
    const json::Value all = client.jobs();
    if (!all.is_array()) return out;
    for (const auto& one : all) {
        const auto& raw = field(one, "id");
        // id_field turns an unusable id into 0, so without this test a job with no proper id would
        // match a request for id 0.
        const bool usable = raw.is_number_unsigned() || (raw.is_number_integer() && raw.get<std::int64_t>() >= 0);
        if (usable && wanted.contains(id_field(one, "id"))) out.push_back(job_lite(one));
    }
    return out;
}

json::Value download(const Host& host, const json::Value& message) {
    // The request is read before the application is reached, so a malformed one is refused without
    // starting anything.
    auto request = read_record(field(message, "req"), i18n::key("请求格式不对"),
                               [](const json::Reader& r) { return model::read_add_request(r); });
    auto client = reach_or_start(host);
    // Set after reading, so it replaces whatever origin the request came with.
    request.origin = "extension";
    return client.post("/v1/jobs", model::to_json(request));
}

// Only the link is required. Headers, cookies and user agent fall back to none when they are
// malformed, and the probe then runs in the application if there is one, otherwise here.
json::Value probe(const Host& host, const json::Value& message) {
    const auto& url_value = field(message, "url");
    if (!url_value.is_string()) throw errors::Error(i18n::text("缺少链接"));
    const std::string url = url_value.get<std::string>();
    std::map<std::string, std::string> headers;
    if (const auto& h = field(message, "headers"); h.is_object()) {
        for (const auto& [name, value] : h.items()) {
            if (!value.is_string()) {
                // The headers are taken whole or not at all: one value that is not text discards
                // those already copied.
                headers.clear();
                break;
            }
            headers[name] = value.get<std::string>();
        }
    }
    std::vector<login::Cookie> cookies;
    try {
        json::Reader list(field(message, "cookies"));
        for (std::size_t i = 0, n = list.size(); i < n; ++i) cookies.push_back(login::read_cookie(list.at(i)));
    } catch (...) {
        // As with the headers, one unreadable cookie empties the list, including the cookies read
        // before it. A missing or mistyped field ends as an empty list too.
        cookies.clear();
    }
    std::optional<std::string> user_agent;
    if (const auto& ua = field(message, "user_agent"); ua.is_string()) user_agent = ua.get<std::string>();

    // The application gets the headers as they came and the cookies beside them; the merging of a
    // cookie header further down belongs to the local probe alone.
    if (auto client = host.app()) {
        json::Value body = json::Value::object();
        body["url"] = url;
        body["headers"] = headers;
        json::Value list = json::Value::array();
        for (const auto& cookie : cookies) list.push_back(login::to_json(cookie));
        body["cookies"] = std::move(list);
        body["user_agent"] = user_agent ? json::Value(*user_agent) : json::Value(nullptr);
        return client->post("/v1/probe", body);
    }
    // No application: the same probe in this process, with tools and a client for this one message.
    const auto settings = config::Settings::read_or_defaults(host.paths.settings());
    const auto box = tools::Toolbox::from_settings(settings, host.sidecar, host.paths.root);
    const auto http = net::build_with(net::effective_from(settings.proxy_mode, settings.proxy_url));
    // Cookies found in the headers join those sent as a list, and this has to happen before
    // probe_ext is given both.
    for (auto& cookie : login::take_cookie_header(headers, url)) cookies.push_back(std::move(cookie));
    return probe::to_json(
        probe::probe_ext(box, *http, url, headers, cookies, user_agent, login::auth_dir(host.paths)));
}

json::Value check(const Host& host, const json::Value& message) {
    // A question the extension garbled still gets an answer: it asks about nothing.
    CheckReq request;
    try {
        request = read_check_req(json::Reader(field(message, "req")));
    } catch (...) {
        request = {};
    }
    if (auto client = host.app()) {
        json::Value body = json::Value::object();
        body["urls"] = request.urls;
        body["page_url"] = request.page_url ? json::Value(*request.page_url) : json::Value(nullptr);
        return client->post("/v1/check", body);
    }
    // Opening would create the file: a user without a library holds nothing.
    std::error_code ec;
    // The error_code form does not throw: a path that cannot be examined counts as absent and is
    // answered with found false.
    if (!std::filesystem::exists(host.paths.db(), ec)) return json::Value{{"found", false}};
    auto library = library::Library::open(host.paths.db());
    // The qualified name selects the three-argument check of native_host. The bare name would find
    // this two-argument function first.
    return native_host::check(library, host.paths, request);
}

// Answers whether or not the application is there, and may mark the host for exit, which is why it
// takes a Host it can change. The application is asked for its version first, then the settings
// are read and the reply is put together from both.
json::Value hello(Host& host, const json::Value& message) {
    auto client = host.app();
    std::optional<std::string> app_version;
    // Only the boolean true counts, not 1 or "true". A test still reports whether the application
    // is there, but sends it no greeting, so appVersion stays null and the host is not told to
    // exit.
    const bool test = field(message, "test") == json::Value(true);
    if (client && !test) {
        json::Value body = json::Value::object();
        const auto& version = field(message, "version");
        const auto& browser = field(message, "browser");
        body["version"] = version.is_string() ? version : json::Value(nullptr);
        body["browser"] = browser.is_string() ? browser : json::Value(nullptr);
        body["detected"] = host.browser ? json::Value(*host.browser) : json::Value(nullptr);
        body["caps"] = field(message, "caps");
        try {
            auto answer = client->post("/v1/hello", body);
            if (auto v = json::string_at(answer, {"version"})) app_version = *v;
        } catch (const std::exception& e) {
            // A greeting that fails does not fail the message: the reply then has app true with
            // appVersion null.
            SPDLOG_DEBUG("hello: {}", e.what());
        }
    }
    if (app_version && updater::newer(*app_version, HOST_VERSION)) {
        SPDLOG_INFO("Klipso 已经是 {}，这个宿主还是 0.5.0：回完手头的消息就退出", *app_version);
        // Only a flag is raised here, so the reply below is still built and returned.
        host.exit_when_idle.store(true, std::memory_order_release);
    }
    // Read again on each hello, so the reply shows the settings as they are now. langSet repeats
    // the setting itself, while lang is the language i18n::apply settled on from it and the
    // system's preferences.
    const auto settings = config::Settings::read_or_defaults(host.paths.settings());
    const auto lang = i18n::apply(settings.language, platform::preferred_languages());
    json::Value out = json::Value::object();
    out["app"] = client.has_value();
    out["version"] = HOST_VERSION;
    out["appVersion"] = app_version ? json::Value(*app_version) : json::Value(nullptr);
    out["clipboard"] = settings.clipboard;
    out["lang"] = lang.code();
    out["langSet"] = settings.language;
    return out;
}

// ---- Pages, sites and sign-in ----

json::Value web_put(const Host& host, const json::Value& message) {
    // A text piece is written from the message itself; a decoded one from its own buffer.
    std::string_view bytes;
    // Declared at function level because bytes may point into it until web::put returns.
    std::optional<std::string> decoded;
    if (const auto& text = field(message, "text"); text.is_string()) {
        // get_ref gives the message's own string; a copy made by get would be gone before the view
        // is used.
        bytes = text.get_ref<const std::string&>();
    } else {
        // Standard base64 with its padding, as the extension writes it.
        static const std::string NONE;
        const auto& b64_value = field(message, "b64");
        const std::string& b64 = b64_value.is_string() ? b64_value.get_ref<const std::string&>() : NONE;
        // A length that is not a multiple of four never reaches the decoder and leaves decoded
        // empty, which the next test reports.
        if (b64.size() % 4 == 0) decoded = digest::base64_decode(b64);
        if (!decoded) {
            try {
                // Thrown only to be caught at once: throw_with_nested needs an exception in flight
                // to attach as the cause. Five characters give "bad base64" caused by "invalid
                // length"; eight with a wrong symbol give "invalid symbol or padding" as the
                // cause.
                throw errors::Error(b64.size() % 4 == 0 ? "invalid symbol or padding" : "invalid length");
            } catch (...) {
                std::throw_with_nested(errors::Error("bad base64"));
            }
        }
        bytes = *decoded;
    }
    web::put(host.paths, text_field(message, "session"), text_field(message, "path"), bytes,
             field(message, "append") == json::Value(true));
    return json::Value::object();
}

json::Value web_cancel(const Host& host, const json::Value& message) {
    web::cancel(host.paths, text_field(message, "session"));
    return json::Value::object();
}

json::Value web_import(const Host& host, const json::Value& message) {
    // The application is started only if launch is exactly true; otherwise it must be running
    // already.
    auto client = field(message, "launch") == json::Value(true) ? reach_or_start(host) : reach(host);
    json::Value body = json::Value::object();
    // The fields pass through unread, and a missing one is sent as null, so the body has all three
    // keys whatever the message held.
    for (auto key : {"session", "kind", "meta"}) body[key] = field(message, key);
    return client.post("/v1/web/import", body);
}

json::Value web_open(const Host& host, const json::Value& message) {
    auto client = reach(host);
    std::int64_t id = 0;
    const auto& asset = field(message, "asset");
    // is_number_integer is also true for unsigned values, so they are excluded here and
    // range-checked in the next branch. -4 stays -4, while 9223372036854775808, one above
    // INT64_MAX, leaves the id at 0.
    if (asset.is_number_integer() && !asset.is_number_unsigned()) id = asset.get<std::int64_t>();
    else if (asset.is_number_unsigned() && asset.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        id = static_cast<std::int64_t>(asset.get<std::uint64_t>());
    return client.post("/v1/web/open", json::Value{{"id", id}});
}

json::Value site_project(const Host& host, const json::Value& message) {
    auto client = reach(host);
    json::Value body = json::Value::object();
    // The asset is passed on under the name id with whatever type it has, without the conversion
    // web_open makes.
    body["id"] = field(message, "asset");
    for (auto key : {"fresh", "clear", "files", "copies"}) body[key] = field(message, key);
    return client.post("/v1/site/project", body);
}

json::Value login(const Host& host, const json::Value& message, bool cookies) {
    auto client = host.app();
    // Sign-in never starts the application, and its absence is reported with the login's own error
    // instead of APP_NOT_RUNNING. The qualifier works inside a function also called login because
    // a name before :: is looked up among namespaces and types only.
    if (!client) throw login::handoff_gone();
    json::Value body = json::Value::object();
    body["token"] = text_field(message, "token");
    // Only the login-cookies message adds cookies; login-begin sends the token alone.
    if (cookies) body["cookies"] = field(message, "cookies");
    return client->post(cookies ? "/v1/login/cookies" : "/v1/login/begin", body);
}

// ---- The other messages ----

json::Value open(const Host& host, const json::Value& message) {
    auto client = reach_or_start(host);
    api::FocusTarget target;
    try {
        target = api::read_focus_target(json::Reader(field(message, "target")));
    } catch (...) {
        // A target that cannot be read becomes the default one, so the application is still
        // started and asked for focus.
        target = {};
    }
    return client.post("/v1/focus", api::to_json(target));
}

// An empty action asks for the task itself with a GET. Otherwise the action ends the path of a
// POST with an empty object: task 7 with "cancel" goes to /v1/tasks/7/cancel. A missing or
// mistyped task is sent as 0.
json::Value task(const Host& host, const json::Value& message, std::string_view action) {
    auto client = reach(host);
    const std::string path = "/v1/tasks/" + std::to_string(id_field(message, "task"));
    if (action.empty()) return client.get(path);
    return client.post(path + "/" + std::string(action), json::Value::object());
}

json::Value sniffed(const Host& host, const json::Value& message, const std::vector<std::string>& repeated) {
    // The item is read before the application is looked for, so a bad one is an error either way.
    // The parsed item holds only the last value of a key given twice, so the repeats arrive
    // separately, as paths from the message's root: a doubled url in the item is "item.url".
    const auto item = sniff::read_item(json::Reader(field(message, "item"), "item"), repeated);
    auto client = host.app();
    // No application is an ordinary answer here, not an error, and it does not cause a start.
    if (!client) return json::Value{{"app", false}};
    return client->post("/v1/sniffed", sniff::to_json(item));
}

json::Value copied(const Host& host, const json::Value& message) {
    // The hint is written under the host's root without contacting the application. A link that
    // is_media_link turns down is skipped, and the reply is the same empty object.
    if (auto link = clipboard::is_media_link(text_field(message, "url"))) clipboard::write_hint(host.paths.root, *link);
    return json::Value::object();
}

json::Value tarvek() {
    auto address = web::tarvek_gateway();
    // Coded carries a code apart from its text, unlike the plain errors thrown elsewhere here.
    if (!address) throw errors::Coded("TARVEK_MISSING", "tarvek not found");
    return json::Value{{"url", *address}};
}

}  // namespace

// Cuts a job down to the fields listed here. A listed key the job lacks comes out as null, so the
// reply has the same keys for each job.
json::Value job_lite(const json::Value& job) {
    static constexpr std::string_view KEYS[] = {"id",   "title",   "state", "phase", "got",     "size",   "err",
                                                "path", "fmt",     "assetId", "fail", "choose", "entries", "live"};
    json::Value out = json::Value::object();
    for (auto key : KEYS) out[std::string(key)] = field(job, key);
    const auto& rec = field(job, "rec");
    if (rec.is_object()) {
        static constexpr std::string_view KEPT[] = {"since", "until", "stopping", "secs", "max", "full", "interrupted"};
        json::Value trimmed = json::Value::object();
        // Here absent keys stay absent, unlike those above: a rec of since and url comes out with
        // since alone. A rec that is not an object becomes null.
        for (const auto& [key, value] : rec.items())
            if (std::find(std::begin(KEPT), std::end(KEPT), key) != std::end(KEPT)) trimmed[key] = value;
        out["rec"] = std::move(trimmed);
    } else {
        out["rec"] = nullptr;
    }
    return out;
}

// Picks the work by the exact type. Failures leave as exceptions, which error_reply can turn into
// a reply. Only the sniffed type looks at the repeated keys.
json::Value Host::handle(std::string_view type, const json::Value& message, const std::vector<std::string>& repeated) {
    if (type == "job") return job(*this, message);
    if (type == "jobs") return jobs(*this, message);
    if (type == "download") return download(*this, message);
    if (type == "probe") return probe(*this, message);
    if (type == "check") return check(*this, message);
    if (type == "hello") return hello(*this, message);
    if (type == "web-put") return web_put(*this, message);
    if (type == "web-cancel") return web_cancel(*this, message);
    if (type == "web-import") return web_import(*this, message);
    if (type == "web-open") return web_open(*this, message);
    if (type == "web-sites") return reach(*this).get("/v1/web/sites");
    if (type == "site-project") return site_project(*this, message);
    if (type == "login-begin") return login(*this, message, false);
    if (type == "login-cookies") return login(*this, message, true);
    // The options go on as they came, and missing ones are sent as null.
    if (type == "share") return reach_or_start(*this).post("/v1/share", field(message, "opts"));
    if (type == "subs") return reach_or_start(*this).post("/v1/subs", field(message, "opts"));
    if (type == "open") return open(*this, message);
    if (type == "task") return task(*this, message, "");
    if (type == "task-cancel") return task(*this, message, "cancel");
    // The type and the action differ in name here: recopy posts to the task's copy path.
    if (type == "recopy") return task(*this, message, "copy");
    if (type == "sniffed") return sniffed(*this, message, repeated);
    if (type == "copied") return copied(*this, message);
    if (type == "tarvek") return tarvek();
    throw errors::Error("unknown message type " + std::string(type));
}

}  // namespace native_host
