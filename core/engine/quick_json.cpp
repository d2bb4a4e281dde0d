// The quick-probe answer as JSON: one writer per record, a template over the output, so the
// tree (which the control API extends) and the direct text (which the phone server sends) agree
// byte for byte.
#include "core/base/json_out.hpp"
#include "core/engine/quick.hpp"

namespace probe {
namespace {

using json::out::kv;
using json::out::kv_flag;
using json::out::kv_null;
using json::out::kv_opt;

template <class Out>
void write(Out& o, const Quality& q) {
    o.begin_object();
    kv(o, "label", q.label);
    kv_null(o, "height", q.height);
    kv_null(o, "bytes", q.bytes);
    kv_opt(o, "uri", q.uri);
    kv_flag(o, "separateAudio", q.separate_audio);
    o.end_object();
}

// Records of other modules go in through their own JSON writers.
template <class Out, class List>
void list_of(Out& o, std::string_view key, const List& items) {
    if (items.empty()) return;
    o.key(key);
    o.begin_array();
    for (const auto& item : items) o.put(to_json(item));
    o.end_array();
}

template <class Out>
void write(Out& o, const ProbeInfo& p) {
    o.begin_object();
    kv(o, "kind", p.kind);
    kv_opt(o, "id", p.id);
    kv_null(o, "title", p.title);
    kv_null(o, "duration", p.duration);
    kv_null(o, "thumbnail", p.thumbnail);
    kv_null(o, "site", p.site);
    kv_null(o, "width", p.width);
    kv_null(o, "height", p.height);
    o.key("qualities");
    o.begin_array();
    for (const auto& q : p.qualities) write(o, q);
    o.end_array();
    kv_null(o, "audio", p.audio);
    kv_null(o, "size", p.size);
    kv_flag(o, "choose", p.choose);
    list_of(o, "entries", p.entries);
    if (p.playlist) kv(o, "playlist", model::to_json(*p.playlist));
    kv_flag(o, "isLive", p.is_live);
    list_of(o, "subs", p.subs);
    kv_opt(o, "lang", p.lang);
    o.end_object();
}

}  // namespace

json::Value to_json(const Quality& quality) {
    json::out::Tree t;
    write(t, quality);
    return std::move(t.root);
}

json::Value to_json(const ProbeInfo& info) {
    json::out::Tree t;
    write(t, info);
    return std::move(t.root);
}

std::string to_text(const ProbeInfo& info) {
    std::string out;
    json::out::Text t(out);
    write(t, info);
    return out;
}

}  // namespace probe
