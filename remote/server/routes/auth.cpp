// The token check in front of the paired routes, and the two identity routes.
#include "core/base/i18n.hpp"
#include "remote/server/routes/routes.hpp"
#include "remote/server/server.hpp"

namespace klipso_remote::server::routes {

// Calls `next` only when the token belongs to a stored device, and first leaves a `Phone` on the
// request for the handlers behind it. A missing header, another scheme and an unknown token all
// fall through to the same 401, so the reply does not tell them apart.
httpd::Response auth(const Shared& shared, httpd::Request& request, const httpd::Next& next) {
    static constexpr std::string_view SCHEME = "Bearer ";
    auto header = request.header("authorization");
    // The scheme is compared byte for byte: "bearer x" ends in the 401.
    if (header && httpd::visible_ascii(*header) && header->starts_with(SCHEME)) {
        std::string_view token = header->substr(SCHEME.size());
        while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
        while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
        if (auto device = shared.device_by_token(token)) {
            request.put(Phone{device->id, device->name});
            return next(request);
        }
    }
    return reply(401, "UNAUTHORIZED", i18n::text("这台手机还没配对，或者已经在电脑上撤销了"));
}

httpd::Response info(const Shared& shared, httpd::Request&) {
    json::Value body = json::Value::object();
    body["app"] = "klipso";
    body["v"] = 1;
    body["version"] = VERSION;
    body["name"] = shared.opts.name;
    return httpd::Response::json(200, body);
}

httpd::Response me(const Shared& shared, httpd::Request& request) {
    // The pointer is null when no `Phone` was put on the request; the fields are then empty
    // strings.
    const Phone* phone = request.get<Phone>();
    json::Value body = json::Value::object();
    body["device"] = phone ? phone->id : "";
    body["name"] = phone ? phone->name : "";
    body["computer"] = shared.opts.name;
    body["version"] = VERSION;
    return httpd::Response::json(200, body);
}

}  // namespace klipso_remote::server::routes
