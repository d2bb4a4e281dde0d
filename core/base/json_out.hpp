// The two ways of writing a record as JSON: `Text` appends compact JSON text straight to a
// string (records that go out many times a second), `Tree` builds a json::Value. Both take the
// same calls, so a record's writer, written once as a template over its output, fixes the key
// order and the omission rules for both forms and the two cannot drift apart.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/text.hpp"

namespace json::out {

inline constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Appends `s` as a JSON string: quotes, escapes and ill-formed UTF-8 replaced.
inline void append_string(std::string& out, std::string_view s) {
    out += '"';
    auto* p = reinterpret_cast<const unsigned char*>(s.data());
    auto* end = p + s.size();
    auto* run = p;  // start of the bytes not yet copied
    auto flush = [&](const unsigned char* upto) { out.append(reinterpret_cast<const char*>(run), upto - run); };
    while (p < end) {
        unsigned c = *p;
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++p;
            continue;
        }
        if (c >= 0x80) {
            int n = text::utf8_sequence(p, end);
            if (n > 0) {
                p += n;
                continue;
            }
            flush(p);
            out += REPLACEMENT;
            p += -n;
            run = p;
            continue;
        }
        flush(p);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: {
                static constexpr char hex[] = "0123456789abcdef";
                char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                out.append(esc, 6);
            }
        }
        ++p;
        run = p;
    }
    flush(end);
    out += '"';
}

// ---- The two ways of writing a record ------------------------------------------------------
//
// Every record's writer is one template over an output: `Text` appends JSON text straight to
// a string (jobs and events go out many times a second), `Tree` builds a json::Value. Both
// take the same calls, so the key order and omission rules are written once and the two
// forms cannot drift apart.

class Text {
public:
    explicit Text(std::string& out) : out_(out), start_(out.size()) {}

    void begin_object() {
        sep();
        out_ += '{';
    }
    void end_object() { out_ += '}'; }
    void begin_array() {
        sep();
        out_ += '[';
    }
    void end_array() { out_ += ']'; }
    void key(std::string_view k) {
        sep();
        append_string(out_, k);
        out_ += ':';
    }

    void put(std::string_view s) {
        sep();
        append_string(out_, s);
    }
    void put(const std::string& s) { put(std::string_view(s)); }
    void put(const char* s) { put(std::string_view(s)); }
    void put(const std::filesystem::path& p) { put(std::string_view(p.native())); }
    void put(bool b) {
        sep();
        out_ += b ? "true" : "false";
    }
    void put(std::nullptr_t) {
        sep();
        out_ += "null";
    }
    void put(double d) {
        sep();
        if (!std::isfinite(d)) {
            out_ += "null";
            return;
        }
        // The JSON library's own shortest round-trip digits, so both forms print alike.
        std::array<char, 64> buf;
        char* last = ::nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), d);
        out_.append(buf.data(), last);
    }
    template <std::integral Int>
        requires(!std::same_as<Int, bool>)
    void put(Int i) {
        sep();
        std::array<char, 24> buf;
        auto res = std::to_chars(buf.data(), buf.data() + buf.size(), i);
        out_.append(buf.data(), res.ptr);
    }
    void put(const json::Value& v) {
        sep();
        out_ += json::dump(v);
    }

private:
    // A comma goes before every key and array item but the first of its container.
    void sep() {
        if (out_.size() == start_) return;
        char last = out_.back();
        if (last != '{' && last != '[' && last != ':') out_ += ',';
    }

    std::string& out_;
    std::size_t start_;
};

class Tree {
public:
    json::Value root;

    void begin_object() { stack_.push_back(place(json::Value::object())); }
    void end_object() { stack_.pop_back(); }
    void begin_array() { stack_.push_back(place(json::Value::array())); }
    void end_array() { stack_.pop_back(); }
    void key(std::string_view k) { key_ = k; }

    void put(std::string_view s) { place(json::Value(std::string(s))); }
    void put(const std::string& s) { place(json::Value(s)); }
    void put(const char* s) { place(json::Value(s)); }
    void put(const std::filesystem::path& p) { place(json::Value(text::lossy_utf8(p.native()))); }
    void put(bool b) { place(json::Value(b)); }
    void put(std::nullptr_t) { place(json::Value(nullptr)); }
    void put(double d) { place(json::number(d)); }
    template <std::integral Int>
        requires(!std::same_as<Int, bool>)
    void put(Int i) {
        if constexpr (std::is_signed_v<Int>) place(json::Value(static_cast<std::int64_t>(i)));
        else place(json::Value(static_cast<std::uint64_t>(i)));
    }
    void put(const json::Value& v) { place(v); }

private:
    // Only the innermost open container grows, so pointers to the outer ones stay valid.
    json::Value* place(json::Value v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        json::Value& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        json::Value& slot = top[key_];
        slot = std::move(v);
        return &slot;
    }

    std::vector<json::Value*> stack_;
    std::string key_;
};

template <class Out, class T>
void kv(Out& o, std::string_view k, const T& v) {
    o.key(k);
    o.put(v);
}

// Written only when present.
template <class Out, class T>
void kv_opt(Out& o, std::string_view k, const std::optional<T>& v) {
    if (v) kv(o, k, *v);
}

// Always written; null when absent.
template <class Out, class T>
void kv_null(Out& o, std::string_view k, const std::optional<T>& v) {
    o.key(k);
    if (v) o.put(*v);
    else o.put(nullptr);
}

// Written only when true.
template <class Out>
void kv_flag(Out& o, std::string_view k, bool v) {
    if (v) kv(o, k, true);
}

}  // namespace json::out
