// The host's run loop: a reader thread on the browser's input, a thread per message, and one
// writer of replies, so frames never interleave; and which browser started the process.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "core/api/native_host.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/platform/files.hpp"
#include "core/platform/process.hpp"
#include "core/base/util.hpp"
#include "core/platform/threads.hpp"
#include "core/sites/web.hpp"

namespace native_host {

namespace {

using Clock = std::chrono::steady_clock;

// What a browser that stops reading, or a desktop application that stops answering, may leave
// the host holding: messages run at most MAX_RUNNING at a time, at most MAX_WAITING more wait
// parsed, and replies wait to be written up to MAX_QUEUED bytes (a reply frame is at most
// MAX_REPLY). At these bounds the host stops reading its input until there is room, so a
// stalled peer costs a fixed amount of memory and threads. Eight at once is more than the
// extension ever has in flight; four mebibytes hold four of the largest replies.
constexpr std::size_t MAX_RUNNING = 8;
constexpr std::size_t MAX_WAITING = 4;
constexpr std::size_t MAX_QUEUED = 4 * 1024 * 1024;
// Parsed messages waiting or running weigh at most this much together (one alone may weigh
// more, up to a whole 8 MiB body): twelve large bodies at once would otherwise hold a hundred
// mebibytes and more. With the reader's own message and the replies, the host stays within
// 64 MiB whatever a browser sends.
constexpr std::size_t MAX_HELD_WEIGHT = 8 * 1024 * 1024;

// The one queue that every reply passes on its way out. It ends when every sender has let go
// and nothing is left to write.
class Replies {
public:
    void add_sender() {
        std::lock_guard guard(lock_);
        ++senders_;
    }
    void drop_sender() {
        std::lock_guard guard(lock_);
        --senders_;
        changed_.notify_all();
    }
    // A reply sent after the writer stopped is dropped. Waits while the replies not yet
    // written reach MAX_QUEUED bytes.
    bool push(const json::Value& reply) {
        std::string frame = reply_frame(reply);
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return stopped_ || bytes_ < MAX_QUEUED; });
        if (stopped_) return true;
        bytes_ += frame.size();
        queue_.push_back(std::move(frame));
        changed_.notify_all();
        return true;
    }
    // The next frame; none once every sender is gone and the queue is empty.
    std::optional<std::string> pop() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return !queue_.empty() || senders_ == 0; });
        if (queue_.empty()) return std::nullopt;
        std::string next = std::move(queue_.front());
        queue_.pop_front();
        bytes_ -= next.size();
        ++writing_;
        changed_.notify_all();
        return next;
    }
    void written() {
        std::lock_guard guard(lock_);
        --writing_;
        changed_.notify_all();
    }
    void stop() {
        std::lock_guard guard(lock_);
        stopped_ = true;
        writing_ = 0;
        queue_.clear();
        bytes_ = 0;
        changed_.notify_all();
    }
    // Waits until every reply queued so far is out (or the writer has stopped).
    void wait_written() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return stopped_ || (queue_.empty() && writing_ == 0); });
    }

private:
    std::mutex lock_;  // guards everything below
    std::condition_variable changed_;
    std::deque<std::string> queue_;  // reply frames
    std::size_t bytes_ = 0;
    int senders_ = 0;
    int writing_ = 0;
    bool stopped_ = false;
};

// Parsed messages from the reader to the loop.
class Messages {
public:
    // Waits while MAX_WAITING messages wait already, or while those held weigh too much to
    // take this one too.
    bool push(Incoming message) {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] {
            return queue_.size() < MAX_WAITING && (held_ == 0 || held_ + message.weight <= MAX_HELD_WEIGHT);
        });
        held_ += message.weight;
        queue_.push_back(std::move(message));
        changed_.notify_all();
        return true;
    }
    void close() {
        std::lock_guard guard(lock_);
        closed_ = true;
        changed_.notify_all();
    }
    // The next message once fewer than MAX_RUNNING run; none once closed and empty.
    std::optional<Incoming> pop() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return (!queue_.empty() && running_ < MAX_RUNNING) || (queue_.empty() && closed_); });
        if (queue_.empty()) return std::nullopt;
        Incoming next = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        changed_.notify_all();
        return next;
    }
    // A message taken by `pop` has its reply queued.
    void done(std::size_t weight) {
        std::lock_guard guard(lock_);
        --running_;
        held_ -= weight;
        changed_.notify_all();
    }

private:
    std::mutex lock_;  // guards queue_ and closed_
    std::condition_variable changed_;
    std::deque<Incoming> queue_;
    std::size_t running_ = 0;
    std::size_t held_ = 0;  // the weight of the messages waiting and running
    bool closed_ = false;
};

void write_replies(int out, Replies& replies, std::stop_source& ending) {
    while (auto frame = replies.pop()) {
        try {
            platform::write_all(out, *frame, "stdout");
            replies.written();
        } catch (const std::exception& e) {
            // The browser is gone or the pipe broke: reading and handling go on until the input
            // ends, and later replies are dropped.
            SPDLOG_WARN("给插件回消息失败：{}", e.what());
            replies.stop();
            ending.request_stop();
            return;
        }
    }
}

void handle_one(const std::shared_ptr<Host>& host, const std::shared_ptr<Replies>& replies, Messages& messages,
                const Incoming& incoming) {
    const json::Value& message = incoming.message;
    json::Value id = nullptr;
    std::string type;
    if (message.is_object()) {
        if (auto it = message.find("id"); it != message.end()) id = *it;
        if (auto it = message.find("type"); it != message.end() && it->is_string()) type = it->get<std::string>();
    }
    const auto started = Clock::now();
    json::Value reply;
    try {
        json::Value data = host->handle(type, message, incoming.repeated);
        reply = json::Value::object();
        reply["id"] = id;
        reply["ok"] = true;
        reply["data"] = std::move(data);
    } catch (...) {
        reply = error_reply(id, type, message, std::current_exception());
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    std::string outcome = "成功";
    if (!reply.value("ok", false)) {
        const json::Value* error = json::at(reply, {"error"});
        outcome = error && error->is_string() ? error->get<std::string>() : "失败";
    }
    if (ms > 3000) SPDLOG_INFO("插件消息 {}（{}）用了 {}ms，{}", type, json::dump(id), ms, outcome);
    else SPDLOG_DEBUG("插件消息 {}（{}）{}ms {}", type, json::dump(id), ms, outcome);
    replies->push(reply);
    messages.done(incoming.weight);
    replies->drop_sender();
    if (host->pending.fetch_sub(1, std::memory_order_acq_rel) == 1 && host->exit_when_idle.load(std::memory_order_acquire)) {
        const auto seen = host->taken.load(std::memory_order_acquire);
        (void)util::pause(host->ending.get_token(), std::chrono::milliseconds(300));
        // A message taken meanwhile, answered or not, moves the end to 300 ms after the last
        // reply; its own task looks again then.
        if (host->pending.load(std::memory_order_acquire) != 0 || host->taken.load(std::memory_order_acquire) != seen)
            return;
        // The replies already queued are the extension's answers: they leave before the process.
        replies->wait_written();
        SPDLOG_INFO("宿主退出，等插件用新版本重新连接");
        std::_Exit(0);
    }
}

std::vector<std::string_view> split(std::string_view text, char sep, bool keep_empty) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    for (;;) {
        auto next = text.find(sep, at);
        auto part = text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
        if (keep_empty || !part.empty()) out.push_back(part);
        if (next == std::string_view::npos) return out;
        at = next + 1;
    }
}

bool segment_matches(std::string_view pattern, std::string_view text) {
    auto star = pattern.find('*');
    if (star == std::string_view::npos) return pattern == text;
    if (!text.starts_with(pattern.substr(0, star))) return false;
    return glob_seg_rest(pattern.substr(star + 1), text.substr(star));
}

constexpr std::string_view WRAPPERS[] = {"sh", "zsh", "ksh", "csh", "env", "cmd", "bash", "dash", "tcsh", "fish", "nohup"};

}  // namespace

bool glob_seg_rest(std::string_view pattern, std::string_view text) noexcept {
    for (std::size_t skip = 0; skip <= text.size(); ++skip)
        if (segment_matches(pattern, text.substr(skip))) return true;
    return false;
}

std::optional<std::string> browser_of_path(std::string_view path, const std::vector<Browser>& rows) {
    const auto parts = split(path, '/', false);
    for (auto part : parts) {
        if (part.size() < 4 || !text::iequals(part.substr(part.size() - 4), ".app")) continue;
        for (const auto& row : rows)
            if (text::iequals(part, row.bundle)) return row.id;
    }
    if (parts.size() >= 3 && parts[parts.size() - 3] == "Contents" && parts[parts.size() - 2] == "MacOS") {
        for (const auto& row : rows) {
            std::string_view bare = row.bundle;
            while (bare.size() >= 4 && text::iequals(bare.substr(bare.size() - 4), ".app")) bare.remove_suffix(4);
            if (text::iequals(parts.back(), bare)) return row.id;
        }
    }
    std::string lowered = text::ascii_lower(path);
    for (char& c : lowered)
        if (c == '\\') c = '/';
    const auto segments = split(lowered, '/', true);
    for (const auto& row : rows) {
        for (const auto& pattern : row.patterns) {
            const auto wanted = split(pattern, '/', true);
            if (wanted.size() > segments.size()) continue;
            bool all = true;
            for (std::size_t i = 1; i <= wanted.size() && all; ++i)
                all = segment_matches(wanted[wanted.size() - i], segments[segments.size() - i]);
            if (all) return row.id;
        }
    }
    return std::nullopt;
}

bool is_browser_origin(std::string_view argument) noexcept {
    return argument.size() >= 19 && argument.starts_with("chrome-extension://");
}

std::optional<std::string> detect_browser() noexcept {
    try {
        std::string home;
        if (const char* h = std::getenv("HOME"); h && *h) home = h;
        else if (const char* u = std::getenv("USERPROFILE")) home = u;
        const auto rows = browsers(home);
        int pid = platform::own_parent();
        for (int step = 0; step < 4; ++step) {
            if (pid < 2) return std::nullopt;
            auto exe = platform::exe_path(pid);
            if (!exe) return std::nullopt;
            const int next = platform::parent_of(pid);
            if (auto id = browser_of_path(*exe, rows)) return id;
            std::string_view name = *exe;
            if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
            std::string lowered = text::ascii_lower(name);
            if (lowered.ends_with(".exe")) lowered.resize(lowered.size() - 4);
            if (std::find(std::begin(WRAPPERS), std::end(WRAPPERS), lowered) == std::end(WRAPPERS)) return std::nullopt;
            pid = next;
        }
    } catch (...) {
    }
    return std::nullopt;
}

void run(const config::Paths& paths, const std::optional<std::filesystem::path>& sidecar) {
    // Frames are the only thing on these two pipes: children and stray prints get /dev/null.
    int in = 0, out = 1;
    platform::StdPipes pipes;
    try {
        pipes = platform::take_std_pipes();
        in = pipes.in.get();
        out = pipes.out.get();
    } catch (const std::exception& e) {
        SPDLOG_WARN("宿主没能接管标准输入输出：{}", e.what());
    }

    auto replies = std::make_shared<Replies>();
    auto messages = std::make_shared<Messages>();
    replies->add_sender();  // the reader's
    replies->add_sender();  // the loop's
    // Filled in below, before the first message is handled; the writer tells it when the
    // browser has gone.
    auto host = std::make_shared<Host>();
    std::thread writer([out, replies, host] { write_replies(out, *replies, host->ending); });
    // One thread per message, up to MAX_RUNNING: a slow message never holds back another. When
    // the system refuses a thread, taking the next message waits rather than dropping it.
    platform::ThreadSet threads;

    threads.spawn([in, replies, messages] {
        FrameSink sink{[&](Incoming message) { return messages->push(std::move(message)); },
                       [&](json::Value reply) { return replies->push(std::move(reply)); }};
        read_frames(in, sink);
        messages->close();
        replies->drop_sender();
    });

    try {
        // Made as every other program makes it: the data folder and its own folders private.
        paths.ensure();
    } catch (const std::exception& e) {
        SPDLOG_WARN("宿主没能建好数据文件夹：{}", e.what());
    }
    web::clean_incoming(paths);
    host->paths = paths;
    host->sidecar = sidecar;
    host->browser = detect_browser();

    while (auto message = messages->pop()) {
        host->pending.fetch_add(1, std::memory_order_acq_rel);
        host->taken.fetch_add(1, std::memory_order_acq_rel);
        replies->add_sender();
        threads.spawn([host, replies, messages, message = std::move(*message)] {
            handle_one(host, replies, *messages, message);
        });
    }
    replies->drop_sender();
    writer.join();
}

}  // namespace native_host
