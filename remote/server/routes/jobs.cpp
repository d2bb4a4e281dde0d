// The job routes: the queue as a phone sees it (no local paths) and what a phone may do to it.
#include <algorithm>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/model/model.hpp"
#include "core/net/net.hpp"
#include "remote/proto/proto.hpp"
#include "remote/server/routes/routes.hpp"
#include "remote/server/server.hpp"

namespace klipso_remote::server::routes {

namespace {

std::optional<std::uint64_t> path_id(const httpd::Request& request) { return httpd::parse_decimal(request.param("id")); }

httpd::Response ok() {
    json::Value body = json::Value::object();
    body["ok"] = true;
    return httpd::Response::json(200, body);
}

json::Value job_list(const std::vector<queue::JobRef>& jobs) {
    json::Value out = json::Value::array();
    // Null entries are passed over, so the array may be shorter than the list.
    for (const auto& job : jobs)
        if (job) out.push_back(job_json(*job));
    return out;
}

// The steps the three job actions share: the id before the body, then the body, then the job.
template <class Read, class Act>
httpd::Response on_job(const Shared& shared, const httpd::Request& request, Read&& read, Act&& act) {
    // A bad id is a 404 even when the body is malformed too, since the body has not been looked at
    // yet.
    const auto id = path_id(request);
    if (!id) return not_found();
    auto body = parse(request.body, std::forward<Read>(read));
    if (!body) return std::move(body.error());
    // The job may still vanish between this check and `act`; whatever is thrown then becomes a
    // reply through `fail`.
    if (!shared.core.job(*id)) return not_found();
    try {
        return act(*id, *body);
    } catch (...) {
        return fail(std::current_exception());
    }
}

}  // namespace

// Puts the last member in the place of the removed one: taking "b" out of a, b, c, d inserts a, d,
// c into the new object. A value that is not an object, or lacks the key, stays as it is. The
// object is rebuilt, so iterators and references into it are invalid afterwards.
void swap_remove(json::Value& object, std::string_view key) {
    if (!object.is_object() || !object.contains(key)) return;
    std::vector<std::pair<std::string, json::Value>> items;
    items.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it) items.emplace_back(it.key(), std::move(it.value()));
    auto at = std::find_if(items.begin(), items.end(), [&](const auto& item) { return item.first == key; });
    // When the key is already last it is simply popped, without moving an element onto itself. The
    // vector is not empty here, because the key was found above.
    if (at != items.end() - 1) *at = std::move(items.back());
    items.pop_back();
    json::Value rebuilt = json::Value::object();
    for (auto& [k, v] : items) rebuilt[k] = std::move(v);
    object = std::move(rebuilt);
}

// Starts from the model's full JSON and takes out what a phone must not see. This is a list of
// exclusions: a field added to `model::to_json` goes out to phones unless it is removed here as
// well.
json::Value job_json(const model::Job& job) {
    json::Value v = model::to_json(job);
    swap_remove(v, "path");
    // Looked up only after "path" is gone, because that removal rebuilds `v`; "thumb" is likewise
    // looked up afresh below.
    if (auto rec = v.find("rec"); rec != v.end() && rec->is_object()) {
        swap_remove(*rec, "raw");
        swap_remove(*rec, "out");
    }
    if (auto thumb = v.find("thumb"); thumb != v.end() && thumb->is_string()) {
        const auto& t = thumb->get_ref<const std::string&>();
        // A web address stays, as a phone can load it by itself; any other string is treated as
        // local and removed. `t` refers into `v`, so it must not be used after the removal.
        if (!t.starts_with("http://") && !t.starts_with("https://")) swap_remove(v, "thumb");
    }
    return v;
}

httpd::Response not_found() { return reply(404, "NOT_FOUND", i18n::text("找不到了，可能已经在电脑上删掉")); }

bool is_web_link(std::string_view link) {
    auto url = net::Url::try_parse(link);
    return url && (url->scheme() == "http" || url->scheme() == "https");
}

httpd::Response bad_link() {
    return reply(400, "BAD_REQUEST", i18n::text("链接好像不完整，检查一下是不是少复制了开头的 https://"));
}

ActBody read_act_body(const json::Reader& r) {
    r.object("struct ActBody").only({"action"});
    auto action = r.need("action");
    auto parsed = model::parse_action(action.str());
    // `parsed` is empty here, so the dereference below relies on `fail` throwing.
    if (!parsed) action.fail("unknown job action");
    return {*parsed};
}

VariantBody read_variant_body(const json::Reader& r) {
    r.object("struct VariantBody").only({"index"});
    auto index = r.need("index");
    return {index.u64()};
}

EntriesBody read_entries_body(const json::Reader& r) {
    r.object("struct EntriesBody").only({"ids"});
    auto ids = r.need("ids");
    EntriesBody out;
    const std::size_t n = ids.size();
    // Ids keep the order in which they were sent, with any duplicates.
    for (std::size_t i = 0; i < n; ++i) out.ids.push_back(ids.at(i).str());
    return out;
}

httpd::Response jobs(const Shared& shared, httpd::Request&) {
    return httpd::Response::json(200, job_list(shared.core.jobs()));
}

httpd::Response add(const Shared& shared, httpd::Request& request) {
    auto body = parse(request.body, proto::read_add_job);
    if (!body) return std::move(body.error());
    // The trimmed copy is both what gets checked and what is queued, so the two cannot differ.
    const std::string link(text::trim(body->url));
    // The length is tested first, which spares parsing an overlong link.
    if (link.size() > MAX_LINK || !is_web_link(link)) return bad_link();
    const Phone* phone = request.get<Phone>();
    model::AddRequest add;
    add.url = link;
    add.quality = std::move(body->quality);
    add.format = std::move(body->format);
    add.audio_only = body->audio_only;
    add.preset = std::move(body->preset);
    // A phone named "Pixel" gives "remote:Pixel"; without a `Phone` on the request the origin is
    // just "remote:".
    add.origin = "remote:" + (phone ? phone->name : std::string());
    try {
        auto job = shared.core.add(std::move(add));
        return httpd::Response::json(200, job_json(*job));
    } catch (...) {
        return fail(std::current_exception());
    }
}

httpd::Response action(const Shared& shared, httpd::Request& request) {
    return on_job(shared, request, read_act_body, [&](std::uint64_t id, const ActBody& body) {
        shared.core.act(id, body.action);
        return ok();
    });
}

httpd::Response variant(const Shared& shared, httpd::Request& request) {
    return on_job(shared, request, read_variant_body, [&](std::uint64_t id, const VariantBody& body) {
        shared.core.set_variant(id, body.index);
        return ok();
    });
}

httpd::Response entries(const Shared& shared, httpd::Request& request) {
    return on_job(shared, request, read_entries_body, [&](std::uint64_t id, const EntriesBody& body) {
        // Unlike the other two actions, this one answers with the jobs that `choose` returns
        // rather than a bare ok.
        return httpd::Response::json(200, job_list(shared.core.choose(id, body.ids)));
    });
}

}  // namespace klipso_remote::server::routes
