#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <stop_token>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/api/mcp.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/platform/io.hpp"
#include "core/platform/languages.hpp"
#include "core/platform/process.hpp"
#include "core/platform/threads.hpp"

namespace fs = std::filesystem;

namespace mcp {
namespace {

// What a client that stops reading may leave us holding. Requests are taken from the input
// only while fewer than MAX_RUNNING run and fewer than MAX_QUEUED bytes of answers wait to be
// written, and every answer counts, those the reader gives itself (parse errors, "initialize")
// too: a client that writes but never reads then finds its input no longer read, and the
// process stays within a fixed size. Sixty-four calls at once is far more than any assistant
// makes; four mebibytes hold thousands of ordinary answers.
constexpr std::size_t MAX_RUNNING = 64;
constexpr std::size_t MAX_QUEUED = 4 * 1024 * 1024;

// Everything that goes out passes here, so lines never interleave; a slow reader of the
// output never holds up a request, only the reading of new ones.
class Outbox {
public:
    void push(const json::Value& value) {
        auto line = json::dump(value);
        line.push_back('\n');
        push_line(std::move(line));
    }
    void push_line(std::string line) {
        std::lock_guard guard(lock_);
        if (closed_) return;
        bytes_ += line.size();
        queue_.push_back(std::move(line));
        ready_.notify_all();
    }
    // Waits until the answers waiting to be written are below the bound: the reader calls it
    // before each line it answers itself.
    void wait_room() {
        std::unique_lock guard(lock_);
        ready_.wait(guard, [&] { return closed_ || bytes_ < MAX_QUEUED; });
    }
    // Waits until another request may run, and counts it in until `finished`.
    void begin() {
        std::unique_lock guard(lock_);
        ready_.wait(guard, [&] { return closed_ || (running_ < MAX_RUNNING && bytes_ < MAX_QUEUED); });
        ++running_;
    }
    void finished() {
        std::lock_guard guard(lock_);
        --running_;
        ready_.notify_all();
    }
    // No more values will come; the writer ends once the queue is empty.
    void close() {
        std::lock_guard guard(lock_);
        closed_ = true;
        ready_.notify_all();
    }
    // The next line; none once closed and empty.
    std::optional<std::string> pop() {
        std::unique_lock guard(lock_);
        ready_.wait(guard, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return std::nullopt;
        auto line = std::move(queue_.front());
        queue_.pop_front();
        bytes_ -= line.size();
        ready_.notify_all();
        return line;
    }

private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::string> queue_;
    std::size_t bytes_ = 0;
    std::size_t running_ = 0;
    bool closed_ = false;
};

// Writes each line. A write that fails ends the writing for good: the client has gone, and
// what is still queued has nowhere to go (it is still taken, so that nothing waits for room).
void write_lines(Outbox& outbox, int fd) {
    bool broken = false;
    while (auto line = outbox.pop()) {
        if (broken) continue;
        try {
            platform::write_all(fd, *line, "MCP output");
        } catch (const std::exception&) {
            broken = true;
        }
    }
}

bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::size_t skip_blank(std::string_view text, std::size_t at) {
    while (at < text.size() && json_blank(text[at])) ++at;
    return at;
}

// The end of the value that starts at `at` in text known to be valid JSON: strings, nesting
// and scalars, without recursion.
std::size_t value_end(std::string_view text, std::size_t at) {
    std::size_t depth = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"') {
            for (++at; at < text.size() && text[at] != '"'; ++at)
                if (text[at] == '\\') ++at;
            if (depth == 0) return at + 1;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0) return at;
            if (--depth == 0) return at + 1;
        } else if (depth == 0 && (c == ',' || json_blank(c))) {
            return at;
        }
    }
    return at;
}

// Whether a line is one JSON value within the nesting limit, without building it.
bool well_formed(std::string_view text) {
    struct Check : nlohmann::json_sax<json::Value> {
        std::size_t depth = 0;
        bool null() override { return true; }
        bool boolean(bool) override { return true; }
        bool number_integer(number_integer_t) override { return true; }
        bool number_unsigned(number_unsigned_t) override { return true; }
        bool number_float(number_float_t, const string_t&) override { return true; }
        bool string(string_t&) override { return true; }
        bool binary(binary_t&) override { return false; }
        bool start_object(std::size_t) override { return ++depth <= json::MAX_DEPTH; }
        bool key(string_t&) override { return true; }
        bool end_object() override { return --depth, true; }
        bool start_array(std::size_t) override { return ++depth <= json::MAX_DEPTH; }
        bool end_array() override { return --depth, true; }
        bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
    } check;
    try {
        return json::Value::sax_parse(text.begin(), text.end(), &check, nlohmann::detail::input_format_t::json, true);
    } catch (...) {
        return false;
    }
}

// The text of the member "id" of the object at the start of `text` (valid JSON), when it has
// one. The last "id" counts, as it does for the parsed value.
std::optional<std::string_view> raw_id(std::string_view text) {
    std::size_t i = skip_blank(text, 0);
    if (i >= text.size() || text[i] != '{') return std::nullopt;
    std::optional<std::string_view> found;
    for (i = skip_blank(text, i + 1); i < text.size() && text[i] == '"';) {
        const std::size_t key_end = value_end(text, i);
        const std::string_view key = text.substr(i, key_end - i);
        bool is_id = key == R"("id")";
        if (!is_id && key.find('\\') != std::string_view::npos) {
            try {
                is_id = json::parse(key) == "id";  // spelt with escapes
            } catch (...) {
            }
        }
        const std::size_t start = skip_blank(text, skip_blank(text, key_end) + 1);  // past the colon
        const std::size_t end = value_end(text, start);
        if (is_id) found = text.substr(start, end - start);
        i = skip_blank(text, end);
        if (i < text.size() && text[i] == ',') i = skip_blank(text, i + 1);
        else break;
    }
    return found;
}

// The answer's line with the request's id written as the client wrote it: a number may be
// larger than 64 bits or spelt "1e2" or "-0", a text may hold escapes, and a client matches
// answers by that text.
std::string answer_line(const json::Value& answer, std::optional<std::string_view> raw) {
    auto line = json::dump(answer);
    if (raw && answer.contains("id") && (answer["id"].is_number() || answer["id"].is_string())) {
        const std::string prefix = R"({"jsonrpc":"2.0","id":)";
        const std::string parsed = prefix + json::dump(answer["id"]);
        if (line.starts_with(parsed)) line.replace(0, parsed.size(), prefix + std::string(*raw));
    }
    line.push_back('\n');
    return line;
}

std::optional<fs::file_time_type> modified(const fs::path& path) {
    std::error_code ec;
    auto t = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return t;
}

json::Value notification(std::string_view method) {
    json::Value n = json::Value::object();
    n["jsonrpc"] = "2.0";
    n["method"] = std::string(method);
    return n;
}

// Tells the client when its tool list changed and keeps the presence record fresh.
void watch(std::stop_token stop, const fs::path& settings_file, ServeOptions options, Backend& backend,
           Session& session, Outbox& outbox) {
    auto seen = modified(settings_file);
    auto last_beat = std::chrono::steady_clock::now();
    for (;;) {
        if (!util::pause(stop, options.poll)) return;
        if (auto now = modified(settings_file); now != seen) {
            seen = now;
            std::optional<config::Settings> settings;
            try {
                settings = backend.settings();
            } catch (const errors::Error&) {
                // Never read: nothing to compare with yet.
            }
            if (settings) i18n::apply(settings->language, platform::preferred_languages());
            if (settings && session.tools_changed(*settings)) {
                outbox.push(notification("notifications/tools/list_changed"));
                outbox.push(notification("notifications/prompts/list_changed"));
                outbox.push(notification("notifications/resources/list_changed"));
            }
        }
        if (std::chrono::steady_clock::now() - last_beat >= options.heartbeat) {
            last_beat = std::chrono::steady_clock::now();
            session.heartbeat();
        }
    }
}

json::Value parse_error() {
    return json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
}

// One serving of an input: the writer and the watcher beside it, the requests running, and the
// line being read. Everything the threads use is shared with them, so that after `abandon` they
// may outlive it.
class Serving {
public:
    Serving(int output, std::shared_ptr<Backend> backend, const fs::path& data_dir, ServeOptions options)
        : backend_(std::move(backend)),
          session_(std::make_shared<Session>(data_dir)),
          outbox_(std::make_shared<Outbox>()),
          writer_([outbox = outbox_, output] { write_lines(*outbox, output); }),
          watcher_([backend = backend_, session = session_, outbox = outbox_, file = data_dir / "settings.json",
                    options](std::stop_token stop) { watch(stop, file, options, *backend, *session, *outbox); }) {}

    // Reads the input to its end, answering each line; throws when it cannot be read or is not
    // UTF-8, after abandoning.
    void read(int input) {
        char buffer[8192];
        for (;;) {
            auto n = platform::read_some(input, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int err = errno;
                abandon();
                throw std::system_error(err, std::generic_category(), "reading the MCP input");
            }
            if (n == 0) break;
            feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        }
        if (too_long_) outbox_->push(parse_error());
        else if (!line_.empty()) take_line(line_);
    }

    // The input has ended: the record is marked ended once the watcher stopped, and this
    // returns when every call has finished and its answer is written.
    void finish() {
        watcher_.request_stop();
        watcher_.join();
        session_->ended();
        requests_.wait();
        outbox_->close();
        writer_.join();
    }

private:
    // Splits what was read into lines; a line longer than MAX_LINE is answered as a line that is
    // not JSON and the rest of it is skipped unread.
    void feed(std::string_view chunk) {
        while (!chunk.empty()) {
            const auto end = chunk.find('\n');
            const auto part = chunk.substr(0, end);
            if (!too_long_) {
                line_.append(part);
                if (line_.size() > MAX_LINE) {
                    too_long_ = true;
                    line_.clear();
                    line_.shrink_to_fit();
                }
            }
            if (end == std::string_view::npos) break;
            chunk.remove_prefix(end + 1);
            if (too_long_) {
                too_long_ = false;
                outbox_->wait_room();
                outbox_->push(parse_error());
            } else {
                take_line(line_);
                line_.clear();
            }
        }
    }

    // One whole line: a message, or a batch of them.
    void take_line(std::string& line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!text::is_utf8(line)) {
            abandon();
            throw errors::Error(i18n::text("MCP 客户端发来的内容不是有效的 UTF-8 文本"));
        }
        if (text::trim(line).empty()) return;
        // A batch is checked whole, then parsed one element at a time: a line of half a million
        // requests never becomes one tree in memory.
        if (!well_formed(line)) {
            outbox_->wait_room();
            outbox_->push(parse_error());
            return;
        }
        const std::size_t first = skip_blank(line, 0);
        if (line[first] != '[') {
            (void)take_text(line);
            return;
        }
        for (std::size_t at = skip_blank(line, first + 1); at < line.size() && line[at] != ']';) {
            const std::size_t end = value_end(line, at);
            if (!take_text(std::string_view(line).substr(at, end - at))) return;
            at = skip_blank(line, end);
            if (at < line.size() && line[at] == ',') at = skip_blank(line, at + 1);
        }
    }

    // One message with its text; false when it cannot be read after all.
    bool take_text(std::string_view text) {
        json::Value message;
        try {
            message = json::parse(text);
        } catch (...) {
            outbox_->wait_room();
            outbox_->push(parse_error());
            return false;
        }
        auto raw = message.is_object() ? raw_id(text) : std::nullopt;
        take(std::move(message), raw);
        return true;
    }

    void take(json::Value message, std::optional<std::string_view> raw) {
        std::optional<std::string> id_text;
        if (raw) id_text = std::string(*raw);
        if (message.is_object() && json::string_at(message, {"method"}) == "initialize") {
            // Inline: its answer goes out before anything read after it.
            outbox_->wait_room();
            if (auto answer = handle(message, *backend_, *session_)) outbox_->push_line(answer_line(*answer, id_text));
            return;
        }
        outbox_->begin();
        requests_.spawn([message = std::move(message), id_text = std::move(id_text), backend = backend_,
                         session = session_, outbox = outbox_] {
            try {
                if (auto answer = handle(message, *backend, *session)) outbox->push_line(answer_line(*answer, id_text));
            } catch (...) {
            }
            outbox->finished();
        });
    }

    // A read error ends serving at once: calls still running are left to the process's end.
    void abandon() {
        watcher_.request_stop();
        watcher_.detach();
        requests_.leave();
        outbox_->close();
        writer_.detach();
    }

    std::shared_ptr<Backend> backend_;
    std::shared_ptr<Session> session_;
    std::shared_ptr<Outbox> outbox_;
    std::thread writer_;
    std::jthread watcher_;
    platform::ThreadSet requests_;
    std::string line_;
    bool too_long_ = false;  // skipping the rest of a line past MAX_LINE
};

}  // namespace

void serve(int input, int output, std::shared_ptr<Backend> backend, const fs::path& data_dir, ServeOptions options) {
    Serving serving(output, std::move(backend), data_dir, options);
    serving.read(input);
    serving.finish();
}

void serve_stdio(std::span<const std::string>, std::shared_ptr<Backend> backend) {
    auto paths = backend->paths();
    serve(STDIN_FILENO, STDOUT_FILENO, backend, paths ? paths->root : fs::path(), {});
}

}  // namespace mcp
