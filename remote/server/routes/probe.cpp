// POST /v1/probe: what a link holds, from the core's quick probe without sign-in.
#include "core/base/text.hpp"
#include "core/engine/quick.hpp"
#include "core/net/http.hpp"
#include "remote/server/routes/routes.hpp"
#include "remote/server/server.hpp"

namespace klipso_remote::server::routes {

ProbeBody read_probe_body(const json::Reader& r) {
    r.object("struct ProbeBody").only({"url"});
    auto url = r.need("url");
    return {url.str()};
}

httpd::Response probe(const Shared& shared, httpd::Request& request) {
    auto body = parse(request.body, read_probe_body);
    if (!body) return std::move(body.error());
    const std::string link(text::trim(body->url));
    if (!is_web_link(link)) return bad_link();
    try {
        // Under the request's stop: a phone that leaves or a server that stops ends the probe.
        auto info = probe::probe(shared.core.toolbox(), *shared.core.http(), link, {}, request.stop);
        return httpd::Response::json(200, probe::to_json(info));
    } catch (...) {
        return fail(std::current_exception());
    }
}

}  // namespace klipso_remote::server::routes
