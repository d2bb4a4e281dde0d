#include "core/model/gallery.hpp"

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

}  // namespace engine::gallery
