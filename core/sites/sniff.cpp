/*
 * Converts sniffed-media records to JSON and back. One template, write, fixes the key order for
 * the tree, text and event forms, so they differ only in the output sink and in whether credential
 * values are masked. On the way in, read_item brings an array or an object to the object form and
 * hands it to read_sniffed, which fills the fields and then applies the header limits. Nothing
 * here keeps state between calls.
 */
#include "core/sites/sniff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "core/base/json_out.hpp"
#include "core/model/model.hpp"

namespace sniff {
namespace {

using json::out::kv;
using json::out::kv_null;

constexpr std::string_view MASK = "***";

// Out is either json::out::Tree or json::out::Text. A key added here must also be added to
// read_sniffed and to KEYS in read_item, or it will not survive a round trip.
template <class Out>
void write(Out& o, const Sniffed& s, bool masked) {
    o.begin_object();
    kv(o, "t", s.t);
    kv(o, "m", s.m);
    kv(o, "host", s.host);
    kv(o, "url", s.url);
    kv(o, "i", s.i);
    kv(o, "page_url", s.page_url);
    kv(o, "page_title", s.page_title);
    kv_null(o, "size", s.size);
    kv_null(o, "content_type", s.content_type);
    o.key("variants");
    o.begin_array();
    for (const auto& v : s.variants) o.put(v);
    o.end_array();
    o.key("headers");
    o.begin_object();
    for (const auto& [name, value] : s.headers) {
        o.key(name);
        // Only the value is replaced; the header's name stays, so a front end can still tell that
        // a Cookie was present.
        if (masked && model::is_credential_header(name)) o.put(MASK);
        else o.put(value);
    }
    o.end_object();
    kv(o, "at", s.at);
    o.end_object();
}

// Expects headers to have been read from this same reader, because each name is looked up in it
// again to report the failing header's own path.
void check_headers(const json::Reader& reader, const std::map<std::string, std::string>& headers) {
    if (headers.size() > MAX_HEADERS)
        reader.fail(fmt::format("invalid length {}, expected at most {} headers", headers.size(), MAX_HEADERS));
    std::size_t total = 0;
    for (const auto& [name, value] : headers) {
        auto at = *reader.get(name);
        if (name.size() > MAX_HEADER_NAME)
            at.fail(fmt::format("invalid length {}, expected a header name of at most {} bytes", name.size(),
                                MAX_HEADER_NAME));
        if (value.size() > MAX_HEADER_VALUE)
            at.fail(fmt::format("invalid length {}, expected a header value of at most {} bytes", value.size(),
                                MAX_HEADER_VALUE));
        total += name.size() + value.size();
    }
    // The sum can be exceeded while each header is within its limits: eight values of 8192 bytes
    // already make 65536, so their names push it over.
    if (total > MAX_HEADER_BYTES)
        reader.fail(fmt::format("invalid length {}, expected headers of at most {} bytes", total, MAX_HEADER_BYTES));
}

}  // namespace

json::Value to_json(const Sniffed& item) {
    json::out::Tree t;
    write(t, item, false);
    // A member is not moved implicitly on return; without std::move the whole tree would be
    // copied.
    return std::move(t.root);
}

std::string to_text(const Sniffed& item) {
    std::string out;
    json::out::Text t(out);
    write(t, item, false);
    return out;
}

json::Value to_event_json(const Sniffed& item) {
    json::out::Tree t;
    write(t, item, true);
    return std::move(t.root);
}

Sniffed read_sniffed(const json::Reader& r) {
    r.object("struct Sniffed");
    Sniffed s;
    for (auto [key, field] : {std::pair{"t", &s.t}, {"m", &s.m}, {"host", &s.host}, {"url", &s.url}, {"i", &s.i},
                              {"page_url", &s.page_url}, {"page_title", &s.page_title}})
        if (auto v = r.get(key)) *field = v->str();
    // The writer emits null for an absent size or content type, hence opt here rather than get.
    if (auto v = r.opt("size")) s.size = v->u64();
    if (auto v = r.opt("content_type")) s.content_type = v->str();
    if (auto v = r.get("variants")) {
        auto n = v->size();
        s.variants.reserve(n);
        for (std::size_t k = 0; k < n; ++k) s.variants.push_back(v->at(k).str());
    }
    if (auto v = r.get("headers")) {
        s.headers = model::read_headers(*v);
        check_headers(*v, s.headers);
    }
    if (auto v = r.get("at")) s.at = v->i64();
    return s;
}

Sniffed read_item(const json::Reader& reader, const std::vector<std::string>& repeated) {
    // The order is part of the array format: position 3 is "url", so reordering would misread
    // arrays.
    static constexpr std::string_view KEYS[] = {"t",          "m",    "host",         "url",      "i",       "page_url",
                                                "page_title", "size", "content_type", "variants", "headers", "at"};
    const json::Value& value = reader.value();
    if (value.is_array()) {
        // Keeps the index into KEYS in range; a shorter array leaves the remaining fields at their
        // defaults.
        if (value.size() > std::size(KEYS))
            reader.fail("invalid length " + std::to_string(value.size()) + ", expected at most 12 elements");
        json::Value object = json::Value::object();
        for (std::size_t i = 0; i < value.size(); ++i) object[std::string(KEYS[i])] = value[i];
        // Passing the original path on makes errors name the field, such as "item.url", though the
        // sender gave a position.
        return read_sniffed(json::Reader(object, reader.path()));
    }
    reader.object("struct Sniffed");
    for (auto key : KEYS) {
        // With reader path "item" and key "url" this gives "item.url"; at the root it is just
        // "url", matching the form used in repeated.
        const std::string path = reader.path().empty() ? std::string(key) : reader.path() + "." + std::string(key);
        if (std::find(repeated.begin(), repeated.end(), path) != repeated.end())
            reader.fail("duplicate field `" + std::string(key) + "`");
    }
    return read_sniffed(reader);
}

}  // namespace sniff
