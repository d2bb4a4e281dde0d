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

// Everything that goes out passes here, so lines never interleave; a slow reader of the
// output never holds up a request.
class Outbox {
public:
    void push(json::Value value) {
        std::lock_guard guard(lock_);
        if (closed_) return;
        queue_.push_back(std::move(value));
        ready_.notify_one();
    }
    // No more values will come; the writer ends once the queue is empty.
    void close() {
        std::lock_guard guard(lock_);
        closed_ = true;
        ready_.notify_one();
    }
    // The next value; none once closed and empty.
    std::optional<json::Value> pop() {
        std::unique_lock guard(lock_);
        ready_.wait(guard, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return std::nullopt;
        auto value = std::move(queue_.front());
        queue_.pop_front();
        return value;
    }

private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<json::Value> queue_;
    bool closed_ = false;
};

// Writes each value as one compact line. A write that fails ends the writing for good: the
// client has gone, and what is still queued has nowhere to go.
void write_lines(Outbox& outbox, int fd) {
    bool broken = false;
    while (auto value = outbox.pop()) {
        if (broken) continue;
        auto line = json::dump(*value);
        line.push_back('\n');
        try {
            platform::write_all(fd, line, "MCP output");
        } catch (const std::exception&) {
            broken = true;
        }
    }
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
            auto settings = backend.settings();
            i18n::apply(settings.language, platform::preferred_languages());
            if (session.tools_changed(settings)) {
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

}  // namespace

void serve(int input, int output, std::shared_ptr<Backend> backend, const fs::path& data_dir, ServeOptions options) {
    auto outbox = std::make_shared<Outbox>();
    auto session = std::make_shared<Session>(data_dir);
    std::thread writer([outbox, output] { write_lines(*outbox, output); });
    std::jthread watcher([=](std::stop_token stop) {
        watch(stop, data_dir / "settings.json", options, *backend, *session, *outbox);
    });
    platform::ThreadSet requests;

    // A read error ends serving at once: calls still running are left to the process's end.
    auto abandon = [&] {
        watcher.request_stop();
        watcher.detach();
        requests.leave();
        outbox->close();
        writer.detach();
    };

    auto take = [&](const json::Value& message) {
        if (message.is_object() && json::string_at(message, {"method"}) == "initialize") {
            // Inline: its answer goes out before anything read after it.
            if (auto answer = handle(message, *backend, *session)) outbox->push(std::move(*answer));
            return;
        }
        requests.spawn([message, backend, session, outbox] {
            if (auto answer = handle(message, *backend, *session)) outbox->push(std::move(*answer));
        });
    };

    auto line_done = [&](std::string& line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!text::is_utf8(line)) {
            abandon();
            throw errors::Error(i18n::text("MCP 客户端发来的内容不是有效的 UTF-8 文本"));
        }
        if (text::trim(line).empty()) return;
        json::Value value;
        try {
            value = json::parse(line);
        } catch (...) {
            outbox->push(parse_error());
            return;
        }
        if (value.is_array()) {
            for (const auto& message : value) take(message);
        } else {
            take(value);
        }
    };

    std::string line;
    bool too_long = false;  // skipping the rest of a line past MAX_LINE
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
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const auto end = chunk.find('\n');
            const auto part = chunk.substr(0, end);
            if (!too_long) {
                line.append(part);
                if (line.size() > MAX_LINE) {
                    // Answered as a line that is not JSON; the rest of it is skipped unread.
                    too_long = true;
                    line.clear();
                    line.shrink_to_fit();
                }
            }
            if (end == std::string_view::npos) break;
            chunk.remove_prefix(end + 1);
            if (too_long) {
                too_long = false;
                outbox->push(parse_error());
            } else {
                line_done(line);
                line.clear();
            }
        }
    }
    if (too_long) outbox->push(parse_error());
    else if (!line.empty()) line_done(line);

    watcher.request_stop();
    watcher.join();
    session->ended();
    requests.wait();
    outbox->close();
    writer.join();
}

void serve_stdio(std::span<const std::string>, std::shared_ptr<Backend> backend) {
    auto paths = backend->paths();
    serve(STDIN_FILENO, STDOUT_FILENO, backend, paths ? paths->root : fs::path(), {});
}

}  // namespace mcp
