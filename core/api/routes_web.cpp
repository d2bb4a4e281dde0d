// The routes of pages and sites saved in the browser: importing an uploaded session, listing
// and opening the site clones, and writing a clone's rebuilt project.
#include "core/api/api.hpp"
#include "core/sites/site.hpp"
#include "core/sites/web.hpp"

namespace api {

namespace {

struct ImportBody {
    std::string session;
    std::string kind;
    web::WebMeta meta;
};

// The session and kind are required strings, but their values are not checked here; they go to the
// core as they came. Without "meta" the default WebMeta is used.
ImportBody read_import_body(const json::Reader& reader) {
    reader.object("struct WebImportBody");
    ImportBody body;
    body.session = reader.need("session").str();
    body.kind = reader.need("kind").str();
    if (auto meta = reader.opt("meta")) body.meta = web::read_meta(*meta);
    return body;
}

// The initial values are what an omitted key means: neither flag is set and both lists are empty.
// Only the id has to be sent.
struct ProjectBody {
    std::int64_t id = 0;
    bool fresh = false;
    bool clear = false;
    std::vector<web::ProjectFile> files;
    std::vector<web::ProjectCopy> copies;
};

// List entries are read one by one in the order sent, and the whole body is parsed before
// site_project writes anything, so a bad entry late in a list cannot leave a project half written.
ProjectBody read_project_body(const json::Reader& reader) {
    reader.object("struct SiteProjectBody");
    ProjectBody body;
    body.id = reader.need("id").i64();
    if (auto v = reader.opt("fresh")) body.fresh = v->boolean();
    if (auto v = reader.opt("clear")) body.clear = v->boolean();
    if (auto v = reader.opt("files")) {
        auto n = v->size();
        for (std::size_t i = 0; i < n; ++i) body.files.push_back(web::read_project_file(v->at(i)));
    }
    if (auto v = reader.opt("copies")) {
        auto n = v->size();
        for (std::size_t i = 0; i < n; ++i) body.copies.push_back(web::read_project_copy(v->at(i)));
    }
    return body;
}

}  // namespace

httpd::Response web_import(const AppState& state, const httpd::Request& request) {
    auto body = request.json(read_import_body);
    if (auto status = authed(state, request.headers)) return httpd::Response(*status);
    return answer([&] {
        json::Value out = json::Value::object();
        // The answer holds exactly one of two keys. An id of 7 gives {"id": 7}, while an empty
        // optional gives {"pending": true}: the import has no id to report yet, which is not
        // treated as an error.
        if (auto id = state.core.import_web_poll(body.session, body.kind, body.meta, request.stop))
            out["id"] = *id;
        else
            out["pending"] = true;
        return out;
    });
}

// There is no body to parse, so the token check comes first. With no saved sites the answer is an
// empty array, not null, because the list is created as an array before the loop.
httpd::Response web_sites(const AppState& state, const httpd::Request& request) {
    if (auto status = authed(state, request.headers)) return httpd::Response(*status);
    return answer([&] {
        json::Value list = json::Value::array();
        for (const auto& item : state.core.sites()) list.push_back(web::to_json(item));
        return list;
    });
}

// The id is read as a signed 64-bit integer and not checked for existence here; serve_site
// receives it as sent.
httpd::Response web_open(const AppState& state, const httpd::Request& request) {
    auto id = request.json([](const json::Reader& reader) {
        reader.object("struct WebOpenBody");
        return reader.need("id").i64();
    });
    if (auto status = authed(state, request.headers)) return httpd::Response(*status);
    return answer([&] {
        auto opened = state.core.serve_site(id);
        json::Value out = json::Value::object();
        // All three values come from the same serve_site call, so they describe one opening of the
        // site and should be used together.
        out["url"] = opened.start_url();
        out["base"] = opened.base;
        out["token"] = opened.token;
        return out;
    });
}

httpd::Response site_project(const AppState& state, const httpd::Request& request) {
    auto body = request.json(read_project_body);
    if (auto status = authed(state, request.headers)) return httpd::Response(*status);
    return answer([&] {
        json::Value out = json::Value::object();
        // The flags and both lists go to the core in a single call, and "copied" is that call's
        // own return value, not the number of copies requested.
        out["copied"] = state.core.write_site_project(body.id, body.fresh, body.clear, body.files, body.copies);
        return out;
    });
}

}  // namespace api
