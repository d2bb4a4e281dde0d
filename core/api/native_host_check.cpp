/*
 * Tells whether the library already holds the media a request names, by trying its media addresses
 * in list order and its page address last.
 */
#include "core/api/native_host.hpp"
#include "core/store/library.hpp"

namespace native_host {

CheckReq read_check_req(const json::Reader& reader) {
    reader.object("struct CheckReq");
    CheckReq request;
    if (auto urls = reader.get("urls")) {
        auto n = urls->size();
        for (std::size_t i = 0; i < n; ++i) request.urls.push_back(urls->at(i).str());
    }
    if (auto page = reader.opt("page_url")) request.page_url = page->str();
    return request;
}

json::Value check(library::Library& library, const config::Paths& paths, const CheckReq& request) {
    std::optional<library::Asset> hit;
    // The first match ends the search, so the order of the list decides which asset is reported
    // when several would match.
    for (const auto& url : request.urls) {
        hit = library.find_by_url(url, false);
        if (hit) break;
    }
    if (!hit && request.page_url) hit = library.find_by_url(*request.page_url, true);
    json::Value answer = json::Value::object();
    answer["found"] = hit.has_value();
    // A miss carries "found" alone; the keys below exist only with a hit.
    if (!hit) return answer;
    answer["assetId"] = hit->id;
    answer["title"] = hit->title;
    answer["where"] = paths.human_dir(hit->path);
    answer["dur"] = hit->dur;
    answer["kind"] = hit->type;
    return answer;
}

}  // namespace native_host
