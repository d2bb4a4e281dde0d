/*
 * Converts the record of a post and its pictures to JSON and back. Both directions use the same
 * keys: `to_json` writes an unset optional as null, and `read_gallery` fetches optional text
 * through `opt_str`, which takes null and a missing key alike as unset. The pictures keep their
 * order both ways.
 */
#include "core/model/gallery.hpp"

#include <fmt/format.h>

#include "core/base/json.hpp"

namespace engine::gallery {

json::Value to_json(const Item& item) {
    json::Value j = json::Value::object();
    j["url"] = item.url;
    j["alt"] = item.alt ? json::Value(*item.alt) : json::Value();
    j["live"] = item.live ? json::Value(*item.live) : json::Value();
    return j;
}

json::Value to_json(const Gallery& g) {
    json::Value items = json::Value::array();
    for (const auto& item : g.items) items.push_back(to_json(item));
    json::Value j = json::Value::object();
    j["title"] = g.title;
    j["author"] = g.author ? json::Value(*g.author) : json::Value();
    j["page"] = g.page;
    j["site"] = g.site;
    j["referer"] = g.referer;
    j["items"] = std::move(items);
    return j;
}

namespace {

std::optional<std::string> opt_str(const json::Reader& r, std::string_view key) {
    if (auto v = r.opt(key)) return v->str();
    return std::nullopt;
}


}  // namespace

Gallery read_gallery(const json::Reader& r) {
    r.object("struct Gallery");
    Gallery g;
    g.title = r.need("title").str();
    g.author = opt_str(r, "author");
    g.page = r.need("page").str();
    // "site" and "referer" are plain strings in the record, so a missing or null one becomes empty
    // text here and is written back as "" rather than null.
    g.site = opt_str(r, "site").value_or("");
    g.referer = opt_str(r, "referer").value_or("");
    auto items = r.need("items");
    for (std::size_t i = 0, n = items.size(); i < n; ++i) {
        auto one = items.at(i);
        one.object("struct Item");
        g.items.push_back(Item{.url = one.need("url").str(), .alt = opt_str(one, "alt"), .live = opt_str(one, "live")});
    }
    return g;
}

}  // namespace engine::gallery
