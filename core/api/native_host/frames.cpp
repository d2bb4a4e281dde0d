// The host's wire: length-prefixed frames read from the browser, the replies written back, and
// the envelopes of failed messages.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <unordered_set>
#include <variant>

#include <re2/re2.h>
#include "core/api/native_host.hpp"
#include "core/base/errors.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/platform/process.hpp"
#include "core/tools/failures.hpp"

namespace native_host {

namespace {

enum class Got { All, None, Short, Failed };

// Reads exactly `size` bytes; `None` when the input ended before the first of them.
Got read_exact(int fd, char* buffer, std::size_t size, int& error) {
    std::size_t got = 0;
    while (got < size) {
        long n = platform::read_some(fd, buffer + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return Got::Failed;
        }
        if (n == 0) return got == 0 ? Got::None : Got::Short;
        got += static_cast<std::size_t>(n);
    }
    return Got::All;
}

// Copies `size` bytes to nowhere through a fixed buffer: memory never follows the length.
Got drain(int fd, std::uint64_t size, int& error) {
    char buffer[64 * 1024];
    while (size > 0) {
        long n = platform::read_some(fd, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof buffer)));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return Got::Failed;
        }
        if (n == 0) return Got::Short;
        size -= static_cast<std::uint64_t>(n);
    }
    return Got::All;
}

// The reader's complaint with where it stopped, without the bytes it echoes after "last read":
// a frame may carry cookies, and the complaint is logged and sent back.
std::string complaint(const json::SyntaxError& error) {
    std::string what = error.what();
    // nlohmann: "[json.exception.parse_error.101] parse error at line L, column C: <complaint>;
    // last read: '<bytes>'[; expected ...]".
    if (what.starts_with("[json.exception")) {
        auto column = what.find(", column ");
        auto colon = column == std::string::npos ? what.find("] ") : what.find(": ", column);
        if (colon != std::string::npos) what.erase(0, colon + 2);
    }
    if (auto read = what.find("; last read: '"); read != std::string::npos) {
        auto expected = what.rfind("'; expected ");
        if (expected != std::string::npos && expected >= read) what.erase(read, expected + 1 - read);
        else what.erase(read);
    }
    if (what.find(" at line ") == std::string::npos && error.line > 0)
        what += " at line " + std::to_string(error.line) + " column " + std::to_string(error.column);
    return what;
}

json::Value frame_error(const json::Value& id, std::string_view code, const std::string& text) {
    SPDLOG_WARN("插件发来的一条消息读不了（{}，编号 {}）：{}", code, json::dump(id), text);
    json::Value reply = json::Value::object();
    reply["id"] = id;
    reply["ok"] = false;
    reply["error"] = text;
    reply["code"] = code;
    return reply;
}

// Walks valid JSON text without building it, noting every key an object has seen before.
class RepeatFinder : public nlohmann::json_sax<json::Value> {
public:
    std::vector<std::string> found;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        frames_.push_back({true, {}, {}, 0});
        return true;
    }
    bool key(string_t& k) override {
        auto& top = frames_.back();
        top.key = k;
        if (!top.keys.insert(k).second) {
            std::string path = here();
            if (std::find(found.begin(), found.end(), path) == found.end()) found.push_back(std::move(path));
        }
        return true;
    }
    bool end_object() override {
        frames_.pop_back();
        return value();
    }
    bool start_array(std::size_t) override {
        frames_.push_back({false, {}, {}, 0});
        return true;
    }
    bool end_array() override {
        frames_.pop_back();
        return value();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Frame {
        bool object;
        std::unordered_set<std::string> keys;
        std::string key;
        std::size_t index = 0;
    };
    // A value ended: the next one in an array has the next index.
    bool value() {
        if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
        return true;
    }
    std::string here() const {
        std::string path;
        for (const auto& f : frames_) {
            if (f.object) {
                if (!path.empty()) path += ".";
                path += f.key;
            } else {
                path += "[" + std::to_string(f.index) + "]";
            }
        }
        return path;
    }
    std::vector<Frame> frames_;
};

// The repeated keys of a message that was parsed already (so its depth is within the limit).
std::vector<std::string> repeated_keys(std::string_view text) {
    RepeatFinder finder;
    try {
        (void)json::Value::sax_parse(text.begin(), text.end(), &finder, nlohmann::detail::input_format_t::json, true);
    } catch (...) {
    }
    return std::move(finder.found);
}

// Only the sniffed item refuses a key given twice; the other types keep the last value.
bool wants_repeats(const json::Value& message) {
    const json::Value* type = json::at(message, {"type"});
    return type && type->is_string() && type->get<std::string>() == "sniffed";
}

std::string too_large(std::uint64_t length) { return "message too large (" + std::to_string(length) + " bytes)"; }

// The number of values in JSON text, counted from its separators and brackets outside strings
// without parsing it (exact for valid text; text that is not valid fails its parse anyway).
// Counting stops where the nesting passes the readers' limit: the parse refuses that text as
// too deep, which says more than its size.
std::size_t item_count(std::string_view text) {
    std::size_t items = 1, depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
        } else if (c == '[' || c == '{') {
            ++items;
            if (++depth > json::MAX_DEPTH) return items;
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        } else if (c == ',') {
            ++items;
        }
    }
    return items;
}

// The value of a body, or the reader's complaint about it. A body that parses only once its
// lone surrogate halves are repaired is replaced by the repaired text, so that what is looked
// at later is what was parsed.
std::variant<json::Value, std::string> parse_body(std::string& bytes) {
    try {
        return json::parse(bytes);
    } catch (const json::SyntaxError& first) {
        if (text::is_utf8(bytes)) {
            // Browsers pass JavaScript strings through, lone surrogate halves included.
            std::string repaired = util::fix_lone_surrogates(bytes);
            try {
                auto value = json::parse(repaired);
                bytes = std::move(repaired);
                return value;
            } catch (const json::SyntaxError&) {
            }
        }
        return "bad message: " + complaint(first);
    }
}

}  // namespace

void read_frames(int in, const FrameSink& sink) {
    for (;;) {
        char head[4];
        int error = 0;
        Got got = read_exact(in, head, sizeof head, error);
        // An input that ends between frames, or inside the length, is the browser letting go.
        if (got != Got::All) return;
        std::uint32_t length = 0;
        std::memcpy(&length, head, sizeof length);  // native byte order, as the browser writes it
        auto cut_short = [&](Got how) {
            std::string why = how == Got::Short ? "frame truncated" : std::strerror(error);
            SPDLOG_WARN("读插件的消息出错，宿主退出：{}", why);
        };
        if (length > MAX_HELD) {
            got = drain(in, length, error);
            if (got != Got::All) return cut_short(got == Got::None ? Got::Short : got);
            if (!sink.reply(frame_error(nullptr, "MESSAGE_TOO_LARGE", too_large(length)))) return;
            continue;
        }
        std::string body;
        // Every byte is read over before it is looked at. (libstdc++ 12 may hand the writer the
        // larger capacity in place of the size asked for.)
        body.resize_and_overwrite(length, [length](char*, std::size_t) { return std::size_t{length}; });
        got = read_exact(in, body.data(), body.size(), error);
        if (got != Got::All) return cut_short(got == Got::None ? Got::Short : got);
        if (length > MAX_PARSED) {
            json::Value id = guess_id(body);
            std::string().swap(body);
            if (!sink.reply(frame_error(id, "MESSAGE_TOO_LARGE", too_large(length)))) return;
            continue;
        }
        const std::size_t items = item_count(body);
        if (items > MAX_ITEMS) {
            json::Value id = guess_id(body);
            std::string().swap(body);
            if (!sink.reply(frame_error(id, "MESSAGE_TOO_LARGE",
                                        "message too large (more than " + std::to_string(MAX_ITEMS) + " values)")))
                return;
            continue;
        }
        auto parsed = parse_body(body);
        if (auto* value = std::get_if<json::Value>(&parsed)) {
            Incoming incoming{std::move(*value), {}, body.size() + items * ITEM_WEIGHT};
            if (wants_repeats(incoming.message)) incoming.repeated = repeated_keys(body);
            if (!sink.message(std::move(incoming))) return;
            continue;
        }
        if (!sink.reply(frame_error(guess_id(body), "BAD_MESSAGE", std::get<std::string>(parsed)))) return;
    }
}

json::Value guess_id(std::string_view bytes) {
    static const RE2 pattern = [] {
        RE2::Options options;
        // The bytes need not be UTF-8.
        options.set_encoding(RE2::Options::EncodingLatin1);
        return RE2(R"re("id"\s*:\s*(\d{1,15})\b)re", options);
    }();
    std::set<std::uint64_t> found;
    re2::StringPiece input(bytes.data(), bytes.size());
    std::string digits;
    while (RE2::FindAndConsume(&input, pattern, &digits)) {
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec == std::errc() && end == digits.data() + digits.size()) found.insert(value);
        if (found.size() > 1) return nullptr;
    }
    if (found.size() == 1) return *found.begin();
    return nullptr;
}

std::string reply_frame(const json::Value& reply) {
    std::string frame;
    write_msg(frame, reply);
    const std::size_t body = frame.size() - sizeof(std::uint32_t);
    if (body <= MAX_REPLY) return frame;
    json::Value refusal = json::Value::object();
    const json::Value* id = json::at(reply, {"id"});
    refusal["id"] = id ? *id : json::Value(nullptr);
    refusal["ok"] = false;
    refusal["error"] = "reply too large (" + std::to_string(body) + " bytes)";
    refusal["code"] = "REPLY_TOO_LARGE";
    frame.clear();
    write_msg(frame, refusal);
    if (frame.size() - sizeof(std::uint32_t) > MAX_REPLY) {
        // The id alone is too large: the refusal goes without it, since a larger frame would
        // make the browser close the port.
        refusal["id"] = nullptr;
        frame.clear();
        write_msg(frame, refusal);
    }
    return frame;
}

std::exception_ptr not_running() { return std::make_exception_ptr(errors::Error("APP_NOT_RUNNING")); }

json::Value error_reply(const json::Value& id, std::string_view type, const json::Value& request,
                        std::exception_ptr error) noexcept {
    json::Value reply = json::Value::object();
    try {
        reply["id"] = id;
        reply["ok"] = false;
        auto failure = errors::failure_in(error);
        const auto messages = errors::messages(error);
        const std::string outer = messages.empty() ? std::string() : messages.front();
        if (!failure && (type == "download" || type == "probe") && outer != "APP_NOT_RUNNING") {
            std::string link;
            if (auto url = json::string_at(request, {"url"})) link = *url;
            else if (auto inner = json::string_at(request, {"req", "url"})) link = *inner;
            failure = errors::from_error(error, link);
        }
        if (failure) {
            reply["error"] = failure->message;
            reply["code"] = errors::code_str(failure->code);
            reply["fail"] = errors::to_json(*failure);
            return reply;
        }
        reply["error"] = outer;
        if (auto code = errors::code_in(error)) reply["code"] = *code;
    } catch (...) {
        reply["error"] = "failed";
    }
    return reply;
}

}  // namespace native_host
