// JSON values, the strict reader for outside bodies, and a typed cursor that names the path
// of a bad field ("cookies[0].secure"). Objects keep their keys in insertion order, so a
// record's writer fixes its key order once.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/errors.hpp"
#include "core/base/json_fwd.hpp"

namespace json {

// Text that is not JSON at all.
class SyntaxError : public errors::Error {
public:
    SyntaxError(std::string message, std::size_t line, std::size_t column);
    std::size_t line = 0, column = 0;
};

// JSON of the wrong shape: a wrong type, a number out of range, a repeated key.
class DataError : public errors::Error {
public:
    DataError(std::string path, std::string message);
    std::string path;     // "" when unknown
    std::string message;  // without the path
};

// The deepest nesting of arrays and objects that the readers accept; deeper text is a
// SyntaxError naming the limit, so that no later copy or dump of a value can exhaust the stack.
inline constexpr std::size_t MAX_DEPTH = 256;

// Parses text, refusing duplicate keys (a DataError naming the key) and anything after the value.
[[nodiscard]] Value parse_strict(std::string_view text);

// Parses text leniently (last duplicate wins); throws SyntaxError.
[[nodiscard]] Value parse(std::string_view text);

// A floating-point number as JSON: null when it is not finite.
[[nodiscard]] Value number(double value) noexcept;

// Compact text of a value; invalid UTF-8 in strings is replaced by U+FFFD rather than thrown.
[[nodiscard]] std::string dump(const Value& value);
// Two-space indented text of a value, with no final newline.
[[nodiscard]] std::string pretty(const Value& value);

// How serde-style messages describe the value found ("integer `1`", "a string", ...).
[[nodiscard]] std::string describe(const Value& value);

// ---- Values at a path of object keys, for outside answers read leniently ----

// The value at the path; none when a step is missing or is not an object.
[[nodiscard]] const Value* at(const Value& value, std::initializer_list<std::string_view> path) noexcept;
// The string at the path, empty or not.
[[nodiscard]] std::optional<std::string> string_at(const Value& value, std::initializer_list<std::string_view> path);
// The string at the path when it is not empty.
[[nodiscard]] std::optional<std::string> text_at(const Value& value, std::initializer_list<std::string_view> path);
// The number at the path: any JSON number, whole or not.
[[nodiscard]] std::optional<double> number_at(const Value& value, std::initializer_list<std::string_view> path) noexcept;
// The boolean at the path; none for anything else (a "true" written as text too).
[[nodiscard]] std::optional<bool> boolean_at(const Value& value, std::initializer_list<std::string_view> path) noexcept;
// Whether the answer's blanks around a number written as text are ignored.
enum class Blanks { Refuse, Trim };
// The whole number at the path: a JSON integer within 64 bits, or a text that
// `parse_integer` reads.
[[nodiscard]] std::optional<std::int64_t> integer_at(const Value& value, std::initializer_list<std::string_view> path,
                                                     Blanks blanks = Blanks::Refuse);
// A decimal integer written as text: one optional sign ("+" or "-") and digits, nothing else
// ("+-5" is not a number), within 64 bits.
[[nodiscard]] std::optional<std::int64_t> parse_integer(std::string_view text) noexcept;

// A read-only cursor over a value that knows its path from the root.
class Reader {
public:
    explicit Reader(const Value& value, std::string path = {}) : value_(&value), path_(std::move(path)) {}

    [[nodiscard]] const Value& value() const noexcept { return *value_; }
    [[nodiscard]] const std::string& path() const noexcept { return path_; }
    [[nodiscard]] bool is_null() const noexcept { return value_->is_null(); }

    // The object itself; `expected` names the record ("struct AddRequest").
    const Reader& object(std::string_view expected) const;
    // Refuses an object holding a key that is not among `keys` (a DataError at that key), for
    // bodies that must not carry what the record does not name.
    const Reader& only(std::initializer_list<std::string_view> keys) const;
    // A member; none when absent.
    [[nodiscard]] std::optional<Reader> get(std::string_view key) const;
    // A member that is absent or null gives none.
    [[nodiscard]] std::optional<Reader> opt(std::string_view key) const;
    // A member the record requires: a DataError "missing field `key`" at this object when absent.
    [[nodiscard]] Reader need(std::string_view key) const;
    // The array's items with their positions in the path.
    [[nodiscard]] std::size_t size(std::string_view expected = "a sequence") const;
    [[nodiscard]] Reader at(std::size_t index) const;

    [[nodiscard]] std::string str() const;
    [[nodiscard]] bool boolean() const;
    [[nodiscard]] double number() const;
    [[nodiscard]] std::int64_t i64() const { return integer<std::int64_t>(); }
    [[nodiscard]] std::uint64_t u64() const { return integer<std::uint64_t>(); }
    [[nodiscard]] std::uint32_t u32() const { return integer<std::uint32_t>(); }

    template <class Int>
    [[nodiscard]] Int integer() const {
        if (value_->is_number_unsigned()) {
            auto v = value_->get<std::uint64_t>();
            if (v <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return static_cast<Int>(v);
            fail_range(int_name<Int>());
        }
        if (value_->is_number_integer()) {
            auto v = value_->get<std::int64_t>();
            if constexpr (std::numeric_limits<Int>::is_signed) {
                if (v >= std::numeric_limits<Int>::min() && v <= std::numeric_limits<Int>::max())
                    return static_cast<Int>(v);
            } else {
                if (v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<Int>::max())
                    return static_cast<Int>(v);
            }
            fail_range(int_name<Int>());
        }
        fail_type(int_name<Int>());
    }

    [[noreturn]] void fail(std::string message) const;
    [[noreturn]] void fail_type(std::string_view expected) const;

private:
    // The type's name as the messages give it: "u32", "i64" ...
    template <class Int>
    static std::string int_name() {
        return (std::numeric_limits<Int>::is_signed ? "i" : "u") + std::to_string(sizeof(Int) * 8);
    }
    [[noreturn]] void fail_range(std::string_view expected) const;
    const Value* value_;
    std::string path_;
};

// Reads an HTTP body with `read(Reader)`, turning errors into the answers a JSON API gives:
// 400 for text that is not JSON, 422 naming the path of the bad field.
// The body alone, with the same answers for text that is not JSON or repeats a key.
[[nodiscard]] Value parse_body(std::string_view body);
// " at line L column C" naming the last character of the value at `path` ("a.b[2]") in the
// text, the whole text's value for an empty path; empty when the path is not found.
[[nodiscard]] std::string where(std::string_view text, std::string_view path);

template <class Read>
auto read_body(std::string_view body, Read&& read) -> decltype(read(std::declval<const Reader&>())) {
    Value value = parse_body(body);
    try {
        return read(Reader(value));
    } catch (const DataError& e) {
        throw errors::HttpError(422, std::string("Failed to deserialize the JSON body into the target type: ") + e.what() +
                                 where(body, e.path));
    }
}

// The text a JSON API answers when the request's content type is not JSON (status 415).
inline constexpr std::string_view WRONG_CONTENT_TYPE = "Expected request with `Content-Type: application/json`";

// Whether a Content-Type header names JSON: application/json or application/<x>+json, any
// case, parameters such as "; charset=utf-8" allowed. An empty (missing) header is not JSON.
[[nodiscard]] bool is_json_content_type(std::string_view content_type) noexcept;

}  // namespace json

namespace errors {

// The JSON of the shared Failure record:
// {"code","message","raw","action","next"[,"startsAt"][,"site"][,"reason"][,"brief"]}
[[nodiscard]] nlohmann::ordered_json to_json(const Failure& failure);
// Reads what `to_json` wrote; "action", "next" and unknown keys are ignored. Throws json::DataError.
[[nodiscard]] Failure read_failure(const json::Reader& reader);

}  // namespace errors
