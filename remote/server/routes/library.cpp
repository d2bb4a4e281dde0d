// The library routes: items page by page and one by one, without their local paths.

#include <algorithm>
#include <limits>

#include "core/base/i18n.hpp"
#include "core/platform/files.hpp"
#include "core/store/library.hpp"
#include "remote/proto/proto.hpp"
#include "remote/server/routes/routes.hpp"
#include "remote/server/server.hpp"

namespace klipso_remote::server::routes {

namespace {

// A page is at most this long, whatever the phone asks; 60 when it does not say.
constexpr std::uint32_t PAGE_MAX = 200;
constexpr std::uint32_t PAGE_DEFAULT = 60;

}  // namespace

// `hasThumb` takes the place of the thumbnail's path. It is true only if the file can be stamped
// right now, so a recorded thumbnail that has since been deleted gives false. This costs a file
// lookup for each item that records a thumbnail, up to `PAGE_MAX` on a page.
json::Value asset_json(const library::Asset& asset) {
    json::Value v = library::to_json(asset);
    swap_remove(v, "path");
    const bool has_thumb = asset.thumb && platform::file_stamp(*asset.thumb).has_value();
    swap_remove(v, "thumb");
    v["hasThumb"] = has_thumb;
    return v;
}

// The library takes signed ids, so a number above the signed maximum would turn negative in the
// cast below. It is refused as a 404, like an id that did not parse.
std::expected<library::Asset, httpd::Response> get_asset(const Shared& shared, std::optional<std::uint64_t> id) {
    if (!id || *id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(not_found());
    try {
        auto asset = shared.core.library().get(static_cast<std::int64_t>(*id));
        if (!asset) return std::unexpected(not_found());
        return std::move(*asset);
    } catch (...) {
        return std::unexpected(fail(std::current_exception()));
    }
}

httpd::Response library(const Shared& shared, httpd::Request& request) {
    proto::LibQuery asked;
    try {
        // Has its own try block so that a malformed query is refused the way a malformed body is,
        // while errors from the library go through `fail`.
        asked = proto::read_lib_query(request.query);
    } catch (const std::exception& e) {
        return detail::refuse_body(e);
    }
    library::Query query;
    query.q = std::move(asked.q);
    query.kind = std::move(asked.kind);
    if (asked.tag) query.tags.push_back(std::move(*asked.tag));
    query.site = std::move(asked.site);
    query.days = asked.days;
    query.format = std::move(asked.format);
    // No limit gives 60, 0 is raised to 1 and 500 is lowered to 200.
    query.limit = std::clamp<std::uint32_t>(asked.limit.value_or(PAGE_DEFAULT), 1, PAGE_MAX);
    query.offset = asked.offset;
    try {
        auto [items, total] = shared.core.library().query(query);
        json::Value body = json::Value::object();
        body["items"] = json::Value::array();
        for (const auto& item : items) body["items"].push_back(asset_json(item));
        body["total"] = total;
        return httpd::Response::json(200, body);
    } catch (...) {
        return fail(std::current_exception());
    }
}

httpd::Response asset(const Shared& shared, httpd::Request& request) {
    auto found = get_asset(shared, httpd::parse_decimal(request.param("id")));
    if (!found) return std::move(found.error());
    return httpd::Response::json(200, asset_json(*found));
}

}  // namespace klipso_remote::server::routes
