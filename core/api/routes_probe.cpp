// POST "/v1/probe": the quick probe with the browser extension's sign-in state.
#include "core/api/api.hpp"
#include "core/base/text.hpp"
#include "core/engine/quick.hpp"
#include "core/model/login.hpp"
#include "core/sites/login.hpp"

namespace api {

namespace {

struct ProbeBody {
    std::string url;
    std::map<std::string, std::string> headers;
    std::vector<login::Cookie> cookies;
    std::optional<std::string> user_agent;
};

// Only "url" is required; the other fields keep their empty defaults when absent. Each header
// value gets a reader whose path is extended by its name: a path of "headers" and the name
// "Referer" give "headers.Referer", so an error can point at the exact entry.
ProbeBody read_probe_body(const json::Reader& reader) {
    reader.object("struct ProbeBody");
    ProbeBody body;
    auto url = reader.need("url");
    body.url = url.str();
    if (auto headers = reader.get("headers")) {
        headers->object("a map");
        for (const auto& [name, value] : headers->value().items())
            body.headers[name] = json::Reader(value, headers->path() + "." + name).str();
    }
    if (auto cookies = reader.get("cookies")) {
        auto n = cookies->size();
        for (std::size_t i = 0; i < n; ++i) body.cookies.push_back(login::read_cookie(cookies->at(i)));
    }
    if (auto ua = reader.opt("user_agent")) body.user_agent = ua->str();
    return body;
}

// A setting of nothing but whitespace counts as unset: "  " trims to an empty string and gives
// false.
bool configured(std::string_view value) { return !text::trim(value).empty(); }

}  // namespace

httpd::Response probe(const AppState& state, const httpd::Request& request) {
    auto body = request.json(read_probe_body);
    if (auto status = authed(state, request.headers)) return httpd::Response(*status);
    return answer([&] {
        // Raw cookie headers become cookies of the link's host and never reach the probe as
        // headers, so they take the credentialed road like the cookie list.
        auto cookies = std::move(body.cookies);
        // Has to run before probe_ext is handed body.headers below, or a raw cookie header would
        // still be among them. Its cookies are appended after the listed ones, with no check for
        // duplicates here.
        auto from_header = login::take_cookie_header(body.headers, body.url);
        cookies.insert(cookies.end(), from_header.begin(), from_header.end());
        auto info = probe::probe_ext(state.core.toolbox(), *state.core.http(), body.url, body.headers, cookies,
                                     body.user_agent, login::auth_dir(state.core.paths()), request.stop);
        auto out = probe::to_json(info);
        // "canTranslate" is either true or absent, never false. It needs subtitles in the probe's
        // answer and both model settings filled in: an address with a blank model name leaves the
        // key out.
        auto settings = state.core.settings();
        if (out.contains("subs") && configured(settings.llm_base_url) && configured(settings.llm_model))
            out["canTranslate"] = true;
        return out;
    });
}

}  // namespace api
