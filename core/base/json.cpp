/*
 * Reads JSON text into a tree and turns what goes wrong into errors that say where. `parse` first
 * scans the text for depth and long plain strings, then reads it through `Builder` with those
 * strings copied from the source, or with the library's own reader. `parse_strict` goes through
 * `Builder` too, which then also refuses repeated keys, and `parse_body` maps its errors to HTTP
 * statuses. `Reader` carries a path into each failure, and `where` turns such a path back into a
 * position. The `*_at` lookups answer none where `Reader` would throw. The end converts a
 * `Failure` to JSON and back.
 */
#include "core/base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>
#include <unordered_set>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/base/text.hpp"

namespace json {

SyntaxError::SyntaxError(std::string message, std::size_t line_, std::size_t column_)
    : errors::Error(std::move(message)), line(line_), column(column_) {}

// The base class is initialised first and copies both strings into its text; only then are they
// moved into the members. The text reads "a.b: message", or the message alone at the root.
DataError::DataError(std::string path_, std::string message_)
    : errors::Error(path_.empty() ? message_ : path_ + ": " + message_),
      path(std::move(path_)),
      message(std::move(message_)) {}


namespace {

// Line and column (both from 1) of a byte offset.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return {line, column};
}

SyntaxError depth_error(std::string_view text, std::size_t offset) {
    auto [line, column] = line_column(text, offset);
    return SyntaxError("nesting deeper than the depth limit of " + std::to_string(MAX_DEPTH) + " levels at line " +
                           std::to_string(line) + " column " + std::to_string(column),
                       line, column);
}

// The first byte at or after `from` that a string's fast path must look at: a quote, a
// backslash, a control byte or a byte of a multi-byte character; `text.size()` when none is.
std::size_t next_special(std::string_view text, std::size_t from) noexcept {
    const char* p = text.data();
    const std::size_t size = text.size();
#if defined(__SSE2__)
    // Sixteen bytes at a time; as signed bytes, control bytes and those of 0x80 and above are
    // both below 0x20.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    // A block is loaded only while sixteen bytes remain, so nothing is read past the end; the byte
    // loop below takes the rest.
    for (; from + 16 <= size; from += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmplt_epi8(v, space));
        // Bit k of the mask stands for byte k, so the lowest set bit is the first hit: a match in
        // byte 5 gives mask 0x20 and the result `from` + 5.
        if (const int mask = _mm_movemask_epi8(hit)) return from + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    for (; from < size; ++from) {
        const auto c = static_cast<unsigned char>(p[from]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return from;
    }
    return size;
}

// Strings at least this long skip the byte-wise reader when they need no decoding.
constexpr std::size_t LONG_STRING = 256;

// A string of the text that reads as its bytes unchanged: between the quotes at `open` and
// `close`, no escape, no control byte, valid UTF-8. `ordinal` counts the strings before it,
// object keys included.
struct PlainString {
    std::size_t open, close, ordinal;
};

struct Scan {
    // The offset of the bracket that opens one level more than the limit.
    std::optional<std::size_t> too_deep;
    // In text order with rising ordinals, which `Builder::take_long` relies on as it advances
    // through them with one index.
    std::vector<PlainString> long_plain;
};

// One pass over the text: the nesting depth, brackets inside strings not counted, and the long
// strings that need no decoding. Strings are crossed at the speed of `next_special`.
Scan scan(std::string_view text) {
    Scan out;
    std::size_t depth = 0, strings = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t open = i;
            bool plain = true;
            // `i` stands on a byte that needs a decision each time round. It may step past the end
            // after a backslash; `next_special` then returns the size and the loop stops.
            for (i = open + 1; (i = next_special(text, i)) < text.size();) {
                const auto b = static_cast<unsigned char>(text[i]);
                if (b == '"') break;
                if (b == '\\') {
                    plain = false;
                    i += 2;
                } else if (b < 0x20) {
                    plain = false;
                    ++i;
                } else {
                    const int n = text::utf8_sequence(reinterpret_cast<const unsigned char*>(text.data()) + i,
                                                      reinterpret_cast<const unsigned char*>(text.data()) + text.size());
                    // Malformed UTF-8 makes the string not plain, so it stays in the text and the
                    // real reader judges it.
                    if (n <= 0) plain = false;
                    i += n > 0 ? static_cast<std::size_t>(n) : 1;
                }
            }
            if (i >= text.size()) break;  // not closed: the reader reports it
            // The length counts the bytes between the quotes. Shorter strings are not recorded but
            // still raise the ordinal, as the reader reports them too.
            if (plain && i - open - 1 >= LONG_STRING) out.long_plain.push_back({open, i, strings});
            ++strings;
        } else if (c == '[' || c == '{') {
            // Stops at the first bracket over the limit. Whatever long strings were found so far
            // are of no use then, since `parse` throws.
            if (++depth > MAX_DEPTH) {
                out.too_deep = i;
                return out;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A stray closing bracket at depth 0 must not wrap the unsigned counter; the reader
            // reports it later. Whether the bracket kinds match is not checked here either.
            --depth;
        }
    }
    return out;
}

std::optional<std::size_t> too_deep_at(std::string_view text) { return scan(text).too_deep; }

std::size_t depth_offset(std::string_view text) { return too_deep_at(text).value_or(0); }

// Builds the tree itself: it can see every key of every object as it arrives (refusing a
// repeated one when strict), and it can take the long strings it is handed in place of the
// empty ones the reader met at their positions.
class Builder : public nlohmann::json_sax<Value> {
public:
    // `long_plain` are strings of `text` that the reader is given as "" (none when it reads
    // `text` itself).
    Builder(std::string_view text, bool strict, std::span<const PlainString> long_plain = {})
        : text_(text), strict_(strict), long_plain_(long_plain) {}

    // At most one of the two errors is set: the callback that records one returns false, which
    // stops the reader.
    Value root;
    std::optional<DataError> data_error;
    std::optional<SyntaxError> syntax_error;

    bool null() override { return put(Value(nullptr)); }
    bool boolean(bool v) override { return put(Value(v)); }
    bool number_integer(number_integer_t v) override { return put(Value(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Value(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
    bool string(string_t& v) override {
        // Has to run for each string and each key, long or not, because it also counts the
        // ordinal.
        take_long(v);
        return put(Value(std::move(v)));
    }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override {
        // Checked before the container is added, so the tree never grows beyond the limit.
        if (too_deep()) return false;
        Value* slot = place(Value::object());
        frames_.push_back({slot, {}, {}, 0});
        return true;
    }
    bool key(string_t& k) override {
        take_long(k);
        auto& top = frames_.back();
        // `insert` copies the key, so `k` is still whole for the error text and for the move
        // below. When not strict, no keys are collected and a repeated key overwrites the earlier
        // value in `place`.
        if (strict_ && !top.keys.insert(k).second) {
            data_error.emplace(path_of_parent(), "duplicate field `" + k + "`");
            return false;
        }
        top.key = std::move(k);
        return true;
    }
    bool end_object() override {
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (too_deep()) return false;
        Value* slot = place(Value::array());
        frames_.push_back({slot, {}, {}, 0});
        return true;
    }
    bool end_array() override {
        frames_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        // The library counts the bytes it has read, so the offending byte is one before
        // `position`. At position 0 nothing was read and the start is reported.
        auto [line, column] = line_column(text_, position > 0 ? position - 1 : 0);
        std::string what = ex.what();
        // nlohmann prefixes "[json.exception.parse_error.101] parse error at line 1, column 2: ".
        if (auto at = what.find("syntax error"); at != std::string::npos) what = what.substr(at);
        syntax_error.emplace(what + " at line " + std::to_string(line) + " column " + std::to_string(column),
                             line, column);
        return false;
    }

private:
    // The reader itself keeps its own stack, but copying or writing the tree recurses. Outside
    // strict reading the depth was checked before reading.
    bool too_deep() {
        if (!strict_ || frames_.size() < MAX_DEPTH) return false;
        // Scans the text a second time to find the bracket, a cost paid only when the text is
        // refused.
        syntax_error.emplace(depth_error(text_, depth_offset(text_)));
        return true;
    }

    // The one copy of a long string: from the text into the tree.
    void take_long(string_t& s) {
        const std::size_t ordinal = strings_++;
        // Ordinals rise in the list, so comparing with the next entry is enough. Were one string
        // left uncounted, later long strings would stay empty.
        if (next_long_ < long_plain_.size() && long_plain_[next_long_].ordinal == ordinal) {
            const auto& plain = long_plain_[next_long_++];
            s.assign(text_.data() + plain.open + 1, plain.close - plain.open - 1);
        }
    }

    // One open container. `value` points into the tree, which holds because only the innermost
    // container grows while it is open. `key` is the name waiting for its value, and `index`
    // counts the items already added to an array.
    struct Frame {
        Value* value;
        std::unordered_set<std::string> keys;
        std::string key;
        std::size_t index;
    };

    // Puts a value at the root, at the end of the open array or under the pending key, and returns
    // its address in the tree for a container's frame.
    Value* place(Value v) {
        if (frames_.empty()) {
            root = std::move(v);
            return &root;
        }
        auto& top = frames_.back();
        if (top.value->is_array()) {
            top.value->push_back(std::move(v));
            ++top.index;
            return &top.value->back();
        }
        // Creates the member, or finds the existing one if the key came before, in which case the
        // last value wins.
        auto& slot = (*top.value)[top.key];
        slot = std::move(v);
        return &slot;
    }
    bool put(Value v) {
        place(std::move(v));
        return true;
    }
    // The path of the object whose key repeats.
    std::string path_of_parent() const {
        std::string path;
        // The innermost frame is left out, as it is the object itself; the outer ones give the
        // steps to it. In {"a":[{"b":1,"b":2}]} the path is "a[0]".
        for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
            const auto& f = frames_[i];
            if (f.value->is_array()) {
                // `place` has already counted the item being read, so its index is one less.
                path += "[" + std::to_string(f.index - 1) + "]";
            } else {
                if (!path.empty()) path += ".";
                path += f.key;
            }
        }
        return path;
    }

    std::string_view text_;
    bool strict_;
    std::span<const PlainString> long_plain_;
    std::size_t strings_ = 0, next_long_ = 0;
    std::vector<Frame> frames_;
};

// The text read with its long plain strings handed over whole: the reader sees "" in their
// places. Such a swap keeps a valid text valid and an invalid one invalid, so nothing is
// answered when the shortened text does not read, and the byte-wise reader then reports the
// original's error.
std::optional<Value> parse_long_strings(std::string_view text, const std::vector<PlainString>& long_plain) {
    std::string shortened;
    std::size_t kept = text.size();
    // Only the bytes between the quotes go: a text of 300 bytes with one plain string of 280
    // leaves 20.
    for (const auto& plain : long_plain) kept -= plain.close - plain.open - 1;
    shortened.reserve(kept);
    std::size_t from = 0;
    for (const auto& plain : long_plain) {
        // Copies up to and including the opening quote, then continues at the closing one, so ""
        // stands where the string was.
        shortened.append(text.substr(from, plain.open + 1 - from));
        from = plain.close;
    }
    shortened.append(text.substr(from));
    // The builder gets the original text, because the recorded offsets refer to it, while the
    // reader below runs over the shortened one.
    Builder builder(text, false, long_plain);
    try {
        // The last argument demands that the whole input be used, so bytes after the value are an
        // error.
        if (!Value::sax_parse(shortened.begin(), shortened.end(), &builder, nlohmann::detail::input_format_t::json, true))
            return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    if (builder.syntax_error) return std::nullopt;
    return std::move(builder.root);
}

}  // namespace

Value parse_strict(std::string_view text) {
    Builder builder(text, true);
    bool ok = false;
    try {
        // The long strings are not taken out here: the reader runs over the original, so the
        // positions it reports fit the text as it was sent.
        ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    } catch (const nlohmann::json::exception& e) {
        throw SyntaxError(e.what(), 0, 0);
    }
    // Checked before the general refusal, since a recorded error says more than "invalid JSON".
    if (builder.data_error) throw *builder.data_error;
    if (builder.syntax_error) throw *builder.syntax_error;
    if (!ok) throw SyntaxError("invalid JSON", 0, 0);
    // `root` is a member, not a local, so without the move the whole tree would be copied.
    return std::move(builder.root);
}

namespace {

// A forward-only walk over JSON text that is known to be valid.
struct Walker {
    std::string_view text;
    std::size_t at = 0;

    void space() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    }
    // Past one value, nested ones included, without recursion.
    bool skip() {
        space();
        std::size_t depth = 0;
        bool in_string = false;
        for (; at < text.size(); ++at) {
            char c = text[at];
            if (in_string) {
                // Passes over the escaped character, so an escaped quote does not end the string.
                if (c == '\\') ++at;
                else if (c == '"') {
                    in_string = false;
                    // A string or container is left with `at` just behind its closing byte. A
                    // scalar has no closing byte, so it ends in front of the comma, space or
                    // bracket that follows.
                    if (depth == 0) return ++at, true;
                }
                continue;
            }
            if (c == '"') in_string = true;
            else if (c == '[' || c == '{') ++depth;
            else if (c == ']' || c == '}') {
                if (depth == 0) return true;  // the end of the enclosing value: a scalar just ended
                if (--depth == 0) return ++at, true;
            } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
                return true;
            }
        }
        // A top-level scalar may end with the text; a container still open here means the value
        // was incomplete.
        return depth == 0;
    }
    std::optional<std::string> key() {
        space();
        std::size_t from = at;
        if (at >= text.size() || text[at] != '"') return std::nullopt;
        for (++at; at < text.size() && text[at] != '"'; ++at)
            if (text[at] == '\\') ++at;
        if (at >= text.size()) return std::nullopt;
        ++at;
        try {
            // Decoding the token with its quotes makes a key written with escapes equal to its
            // plain spelling. `at` is already past the closing quote by then.
            return parse(text.substr(from, at - from)).get<std::string>();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    bool expect(char c) {
        space();
        if (at >= text.size() || text[at] != c) return false;
        ++at;
        return true;
    }
    // Into the member `name` of the object here.
    bool member(std::string_view name) {
        if (!expect('{')) return false;
        while (true) {
            auto k = key();
            if (!k || !expect(':')) return false;
            // Leaves the walk right behind the colon, in front of the member's value. An empty
            // object or one without the name ends in false, when `key` or the comma is not found.
            if (*k == name) return true;
            if (!skip() || !expect(',')) return false;
        }
    }
    // Into item `index` of the array here.
    bool item(std::size_t index) {
        if (!expect('[')) return false;
        // Each skipped item must be followed by a comma, so an index beyond the last item fails
        // here.
        for (std::size_t i = 0; i < index; ++i)
            if (!skip() || !expect(',')) return false;
        return true;
    }
};

}  // namespace

std::string where(std::string_view text, std::string_view path) {
    Walker w{text};
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '[') {
            auto close = path.find(']', i);
            if (close == std::string_view::npos) return {};
            std::size_t index = 0;
            for (std::size_t j = i + 1; j < close; ++j) {
                if (path[j] < '0' || path[j] > '9') return {};
                index = index * 10 + static_cast<std::size_t>(path[j] - '0');
            }
            if (!w.item(index)) return {};
            i = close + 1;
        } else {
            // The dot separates a name from the step before it; the first name has none.
            if (path[i] == '.') ++i;
            auto stop = path.find_first_of(".[", i);
            if (stop == std::string_view::npos) stop = path.size();
            if (!w.member(path.substr(i, stop - i))) return {};
            i = stop;
        }
    }
    w.space();
    // `at` is one past the value, and the check for 0 keeps the subtraction below from wrapping.
    if (!w.skip() || w.at == 0) return {};
    auto [line, column] = line_column(text, w.at - 1);
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// " at line L column C" of the closing quote of the first key that repeats within its object,
// in the order a reader meets them; empty when none does. Walks without recursion.
std::string repeated_key_at(std::string_view text) {
    struct Level {
        // Arrays get a level too, so that a comma can tell from the innermost level whether a key
        // or an item follows.
        bool object;
        std::unordered_set<std::string> keys;
    };
    std::vector<Level> levels;
    // Tells keys from string values: set after "{" and after a comma inside an object, cleared
    // once the key is read. It is only set while a level is open, so `levels.back()` exists where
    // a key is handled.
    bool expect_key = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '{' || c == '[') {
            levels.push_back({c == '{', {}});
            expect_key = c == '{';
        } else if (c == '}' || c == ']') {
            if (!levels.empty()) levels.pop_back();
            expect_key = false;
        } else if (c == ',') {
            expect_key = !levels.empty() && levels.back().object;
        } else if (c == '"') {
            std::size_t from = i;
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            if (i >= text.size()) return {};
            if (!expect_key) continue;
            expect_key = false;
            std::string key;
            try {
                // Keys are compared decoded, as the strict reader does, so two spellings of one
                // key count as a repeat.
                key = parse(text.substr(from, i + 1 - from)).get<std::string>();
            } catch (const std::exception&) {
                return {};
            }
            if (!levels.back().keys.insert(std::move(key)).second) {
                auto [line, column] = line_column(text, i);
                return " at line " + std::to_string(line) + " column " + std::to_string(column);
            }
        }
    }
    return {};
}

}  // namespace

Value parse_body(std::string_view body) {
    try {
        return parse_strict(body);
    } catch (const SyntaxError& e) {
        // Text that is not JSON, or is nested too deeply, is a 400; its message already holds the
        // position. A readable body with a repeated key is a 422, and there the position is looked
        // up separately.
        throw errors::HttpError(400, std::string("Failed to parse the request body as JSON: ") + e.what());
    } catch (const DataError& e) {
        // Only a repeated key is found while parsing; the rest is the reader's, which knows its path.
        throw errors::HttpError(422, std::string("Failed to deserialize the JSON body into the target type: ") + e.what() +
                                         repeated_key_at(body));
    }
}

Value parse(std::string_view text) {
    const Scan found = scan(text);
    if (found.too_deep) throw depth_error(text, *found.too_deep);
    // When this way gives no value, the text is read again in full below, which produces the error
    // for the original text.
    if (!found.long_plain.empty())
        if (auto value = parse_long_strings(text, found.long_plain)) return std::move(*value);
    try {
        return Value::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        auto [line, column] = line_column(text, e.byte > 0 ? e.byte - 1 : 0);
        throw SyntaxError(e.what(), line, column);
    }
}

Value number(double value) noexcept {
    // JSON has no notation for infinity or NaN, so they become null.
    if (!std::isfinite(value)) return Value(nullptr);
    return Value(value);
}

// Compact output with non-ASCII characters left as they are. With `replace`, malformed UTF-8 comes
// out as U+FFFD; the default handler would throw.
std::string dump(const Value& value) { return value.dump(-1, ' ', false, Value::error_handler_t::replace); }

std::string pretty(const Value& value) { return value.dump(2, ' ', false, Value::error_handler_t::replace); }

std::string describe(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Value::value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Value::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Value::value_t::number_float: return "floating point `" + value.dump() + "`";
        // Dumping gives the quotes and escapes, so control characters in the input cannot break up
        // an error message.
        case Value::value_t::string: return "string " + value.dump(-1, ' ', false, Value::error_handler_t::replace);
        case Value::value_t::array: return "a sequence";
        case Value::value_t::object: return "a map";
        default: return "a value";
    }
}

const Reader& Reader::object(std::string_view expected) const {
    if (!value_->is_object()) fail_type(expected);
    return *this;
}

// Refuses the first key that is not in the list. A value that is not an object passes, since its
// type is for `object` to check.
const Reader& Reader::only(std::initializer_list<std::string_view> keys) const {
    if (!value_->is_object()) return *this;
    for (const auto& [key, _] : value_->items()) {
        if (std::find(keys.begin(), keys.end(), std::string_view(key)) != keys.end()) continue;
        std::string expected;
        for (auto k : keys) expected += (expected.empty() ? "`" : ", `") + std::string(k) + "`";
        // The path names the unknown field itself, not the object around it.
        std::string path = path_.empty() ? key : path_ + "." + key;
        throw DataError(path, "unknown field `" + key + "`, expected " +
                                  (keys.size() == 0 ? std::string("nothing") : "one of " + expected));
    }
    return *this;
}

// Absent gives none, but a null member is returned as a reader. On a value that is not an object
// `find` gives `end()`, so the field counts as absent.
std::optional<Reader> Reader::get(std::string_view key) const {
    auto it = value_->find(key);
    if (it == value_->end()) return std::nullopt;
    std::string child = path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    return Reader(*it, std::move(child));
}

Reader Reader::need(std::string_view key) const {
    auto r = get(key);
    if (!r) fail("missing field `" + std::string(key) + "`");
    return std::move(*r);
}

// For optional fields: null and absent mean the same, while `need` accepts a null and leaves it to
// the typed read to refuse it.
std::optional<Reader> Reader::opt(std::string_view key) const {
    auto r = get(key);
    if (r && r->is_null()) return std::nullopt;
    return r;
}

std::size_t Reader::size(std::string_view expected) const {
    if (!value_->is_array()) fail_type(expected);
    return value_->size();
}

// The index is not checked here; callers take it from below `size()`, which also makes sure that
// the value is an array.
Reader Reader::at(std::size_t index) const {
    return Reader((*value_)[index], path_ + "[" + std::to_string(index) + "]");
}

std::string Reader::str() const {
    if (!value_->is_string()) fail_type("a string");
    return value_->get<std::string>();
}

bool Reader::boolean() const {
    if (!value_->is_boolean()) fail_type("a boolean");
    return value_->get<bool>();
}

double Reader::number() const {
    if (!value_->is_number()) fail_type("f64");
    // Integers are accepted and converted; beyond 2^53 a double may not hold them exactly.
    return value_->get<double>();
}

bool is_json_content_type(std::string_view content_type) noexcept {
    // Parameters such as "; charset=utf-8" do not matter and are cut off first.
    auto mime = content_type.substr(0, content_type.find(';'));
    auto is_space = [](char c) { return c == ' ' || c == '\t'; };
    while (!mime.empty() && is_space(mime.front())) mime.remove_prefix(1);
    while (!mime.empty() && is_space(mime.back())) mime.remove_suffix(1);
    auto same = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   // Only the left side is lowered, so the text on the right must be given in
                   // lower case.
                   return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
               });
    };
    constexpr std::string_view prefix = "application/";
    if (mime.size() < prefix.size() || !same(mime.substr(0, prefix.size()), prefix)) return false;
    auto subtype = mime.substr(prefix.size());
    // Accepts "json" and suffixed types such as "problem+json"; the length test refuses a bare
    // "+json" with nothing before it.
    return same(subtype, "json") || (subtype.size() > 5 && same(subtype.substr(subtype.size() - 5), "+json"));
}

void Reader::fail(std::string message) const { throw DataError(path_, std::move(message)); }

void Reader::fail_type(std::string_view expected) const {
    fail("invalid type: " + describe(*value_) + ", expected " + std::string(expected));
}

// For a value of the right type that lies outside what is allowed; `fail_type` is for the wrong
// type.
void Reader::fail_range(std::string_view expected) const {
    fail("invalid value: " + describe(*value_) + ", expected " + std::string(expected));
}

// Returns a pointer into `value`, valid only while that tree lives unchanged, or null when a step
// is missing or is not an object. An empty path gives the value itself.
const Value* at(const Value& value, std::initializer_list<std::string_view> path) noexcept {
    const Value* cur = &value;
    for (auto key : path) {
        if (!cur->is_object()) return nullptr;
        auto it = cur->find(key);
        if (it == cur->end()) return nullptr;
        cur = &*it;
    }
    return cur;
}

std::optional<std::string> string_at(const Value& value, std::initializer_list<std::string_view> path) {
    auto* p = at(value, path);
    if (!p || !p->is_string()) return std::nullopt;
    return p->get<std::string>();
}

std::optional<std::string> text_at(const Value& value, std::initializer_list<std::string_view> path) {
    auto* p = at(value, path);
    // Unlike `string_at`, an empty string counts as absent.
    if (!p || !p->is_string() || p->get_ref<const std::string&>().empty()) return std::nullopt;
    return p->get<std::string>();
}

std::optional<std::int64_t> parse_integer(std::string_view t) noexcept {
    // from_chars takes no "+", so a plus is dropped here; the digits are checked after the one
    // sign either way, so that a second sign ("+-5") is refused rather than read.
    const bool plus = t.starts_with('+');
    if (plus) t.remove_prefix(1);
    std::string_view digits = !plus && t.starts_with('-') ? t.substr(1) : t;
    // For "+-5" the plus is gone and the minus is still in `digits`, so it is refused; "-5" has
    // its sign taken off first and passes.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int64_t out = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    // Digits that do not fit 64 bits are refused, not clamped: 9223372036854775808 gives none.
    if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
    return out;
}

std::optional<double> number_at(const Value& value, std::initializer_list<std::string_view> path) noexcept {
    auto* p = at(value, path);
    if (!p || !p->is_number()) return std::nullopt;
    return p->get<double>();
}

std::optional<bool> boolean_at(const Value& value, std::initializer_list<std::string_view> path) noexcept {
    auto* p = at(value, path);
    if (!p || !p->is_boolean()) return std::nullopt;
    return p->get<bool>();
}

std::optional<std::int64_t> integer_at(const Value& value, std::initializer_list<std::string_view> path, Blanks blanks) {
    auto* p = at(value, path);
    if (!p) return std::nullopt;
    // Asked first because `is_number_integer` is also true for unsigned values, and one above the
    // signed maximum would come out negative.
    if (p->is_number_unsigned()) {
        auto u = p->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (p->is_number_integer()) return p->get<std::int64_t>();
    // A floating-point number ends here and gives none, even 3.0; only strings are still tried as
    // digits.
    if (!p->is_string()) return std::nullopt;
    std::string_view t = p->get_ref<const std::string&>();
    return parse_integer(blanks == Blanks::Trim ? text::trim(t) : t);
}

}  // namespace json

namespace errors {

// Optional fields are left out when unset, not written as null. `action` and `next` follow from
// the code, so `read_failure` does not read them back.
nlohmann::ordered_json to_json(const Failure& f) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["code"] = code_str(f.code);
    j["message"] = f.message;
    j["raw"] = f.raw;
    j["action"] = action_of(f.code);
    j["next"] = next_of(f.code);
    if (f.starts_at) j["startsAt"] = *f.starts_at;
    if (f.site) j["site"] = *f.site;
    if (f.reason) j["reason"] = *f.reason;
    if (f.brief) j["brief"] = *f.brief;
    return j;
}

Failure read_failure(const json::Reader& r) {
    r.object("struct Failure");
    Failure f;
    auto code = r.get("code");
    if (!code) r.fail("missing field `code`");
    auto text = code->str();
    auto parsed = parse_code(text);
    // Failing on the child reader puts `code` into the error's path; a missing field is reported
    // on the object, as there is no child to name.
    if (!parsed) code->fail("unknown variant `" + text + "`");
    f.code = *parsed;
    auto message = r.get("message");
    if (!message) r.fail("missing field `message`");
    f.message = message->str();
    // `raw` may be absent and is then empty, but a null is refused, because `get` returns it and
    // `str` wants a string. The fields below use `opt` and accept null.
    if (auto raw = r.get("raw")) f.raw = raw->str();
    if (auto at = r.opt("startsAt")) f.starts_at = at->i64();
    if (auto v = r.opt("site")) f.site = v->str();
    if (auto v = r.opt("reason")) f.reason = v->str();
    if (auto v = r.opt("brief")) f.brief = v->str();
    return f;
}

}  // namespace errors
