// The hidden page reader. The page's injected script posts each watched response as a message of
// its own, which is decoded and put to the matcher on the main thread while the capture waits on
// a worker: a navigation of the page, or the next report, never stands in its way. A text past
// the cap comes as its length alone and is dropped with a log line, so a huge answer never
// reaches this process. Between captures the page's reports are stopped and the view blanked.
#include "desktop/page_reader.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/base/errors.hpp"
#include "core/base/text.hpp"
#include "core/net/net.hpp"
#include "desktop/login/login.hpp"
#include "desktop/main_loop.hpp"

namespace klipso_desktop::page_reader {

namespace {

constexpr std::string_view STOP_SCRIPT = "window.__klipsoPage&&(window.__klipsoStop=true)";
constexpr std::size_t PREVIEW = 300;

// The capture in progress.
struct Current {
    std::shared_ptr<login::Signal> wake;
    std::optional<std::string> body;
    std::optional<std::string> preview;
    std::uint64_t reports = 0;
    bool stop = false;
    std::function<webpage::Verdict(std::string_view, std::string_view)> matcher;
};

// Shared by every capture and the view's handlers; the view lives as long as the process.
struct Shared {
    std::mutex blank_lock;  // guards blank
    std::shared_ptr<login::Signal> blank;
    std::mutex current_lock;  // guards current
    std::optional<Current> current;
    std::mutex gate_lock;  // guards busy
    std::condition_variable_any gate_free;
    bool busy = false;
};

Shared& shared() {
    static Shared s;
    return s;
}

// The one capture admitted at a time; released however the capture ends.
class Permit {
public:
    explicit Permit(std::stop_token stop) {
        auto& s = shared();
        std::unique_lock guard(s.gate_lock);
        if (!s.gate_free.wait(guard, stop, [&] { return !s.busy; })) throw errors::Cancelled();
        s.busy = true;
    }
    ~Permit() {
        auto& s = shared();
        {
            std::lock_guard guard(s.gate_lock);
            s.busy = false;
        }
        s.gate_free.notify_one();
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
};

std::optional<Current> take_current() {
    std::lock_guard guard(shared().current_lock);
    return std::exchange(shared().current, std::nullopt);
}

// The view's navigations follow the site views' rule; the report host is never let through.
bool on_navigate(const std::string& uri) { return !webpage::is_report(uri) && login::may_navigate(uri); }

// One report the page posted: asked of the matcher on the main thread while the capture waits.
void on_report(const std::string& text) {
    auto seen = webpage::parse_message(text);
    if (!seen) {
        SPDLOG_WARN("看不见的网页交出来的内容读不出来");
        return;
    }
    if (!seen->body) {
        SPDLOG_WARN("看不见的网页交出来的内容太大（{} 字），丢掉了：{}", seen->size, text::first_chars(seen->url, 120));
        return;
    }
    const std::string& body = *seen->body;
    SPDLOG_DEBUG("看不见的网页交出来一份（{} 字）：{}", body.size(), text::first_chars(seen->url, 120));
    std::lock_guard guard(shared().current_lock);
    auto& current = shared().current;
    if (!current) return;
    ++current->reports;
    webpage::Verdict verdict = webpage::Verdict::Wait;
    try {
        verdict = current->matcher ? current->matcher(seen->url, body) : webpage::Verdict::Wait;
    } catch (const std::exception& error) {
        SPDLOG_WARN("看不见的网页：判断出错：{}", error.what());
    }
    std::shared_ptr<login::Signal> wake;
    switch (verdict) {
        case webpage::Verdict::Take:
            current->body = body;
            wake = std::exchange(current->wake, nullptr);
            break;
        case webpage::Verdict::Wait: current->preview = std::string(text::first_chars(body, PREVIEW)); break;
        case webpage::Verdict::GiveUp:
            current->preview = std::string(text::first_chars(body, PREVIEW));
            current->stop = true;
            wake = std::exchange(current->wake, nullptr);
            break;
    }
    if (wake) wake->fire();
}

void on_load(bool started, const std::string& uri) {
    SPDLOG_DEBUG("看不见的网页：{} {}", started ? "开始" : "完成", text::first_chars(uri, 120));
    if (started) {
        (void)shell::sites::silence(VIEW);
        return;
    }
    if (!uri.starts_with("about:")) return;
    std::shared_ptr<login::Signal> blank;
    {
        std::lock_guard guard(shared().blank_lock);
        blank = std::exchange(shared().blank, nullptr);
    }
    if (blank) blank->fire();
}

shell::sites::SiteView reader_view() {
    shell::sites::SiteView site;
    site.label = std::string(VIEW);
    site.user_agent = ::login::login_user_agent();
    site.script = webpage::init_script();
    site.handlers.navigate = on_navigate;
    site.handlers.load = on_load;
    site.handlers.popup = [](const std::string&) {};
    site.handlers.message_name = std::string(webpage::REPORT_HANDLER);
    // The page's own cap is in characters; a text of that many is at most three bytes each, in
    // JSON with its address.
    site.handlers.message_cap = 3 * webpage::MAX_BODY + 64 * 1024;
    site.handlers.message = on_report;
    return site;
}

// Owns the view for one capture: when the capture ends early (an error, a stop request), the
// page's reports are stopped and the view is blanked without waiting.
class Leave {
public:
    ~Leave() {
        if (!armed_) return;
        (void)take_current();
        (void)shell::post([] {
            shell::evaluate(VIEW, std::string(STOP_SCRIPT));
            shell::load(VIEW, "about:blank");
        });
    }
    void disarm() noexcept { armed_ = false; }

private:
    bool armed_ = true;
};

void step(std::function<void()> work, std::chrono::milliseconds wait) {
    if (!main_loop::call(std::move(work), wait)) throw errors::Error("page reader: the main thread did not answer");
}

}  // namespace

std::shared_ptr<Reader> Reader::make(Limits limits) { return std::shared_ptr<Reader>(new Reader(limits)); }

webpage::Outcome Reader::capture(const webpage::Capture& capture, std::stop_token stop) {
    Permit permit(stop);
    // Only web pages: a local or inline document would run with the sign-in store's cookies.
    auto url = net::Url::parse(capture.url);
    if (url.scheme() != "http" && url.scheme() != "https")
        throw errors::Error("page reader: not a web page: " + url.scheme());

    bool built = false;
    step([&] {
        if (shell::exists(VIEW)) return;
        shell::sites::open_hidden(std::string(WINDOW), "Klipso", {1280, 800}, reader_view());
        built = true;
    }, limits_.main_thread);
    if (built) {
        if (!login::attach_blocker(VIEW)) {
            (void)main_loop::call([] { shell::sites::destroy(WINDOW); }, limits_.main_thread);
            throw errors::Error("page reader: content blocker not attached");
        }
        bool muted = false;
        step([&] { muted = shell::sites::silence(VIEW); }, limits_.main_thread);
        SPDLOG_INFO("建了看不见的读取网页（整块静音：{}）", muted);
    }

    auto wake = std::make_shared<login::Signal>();
    {
        std::lock_guard guard(shared().current_lock);
        shared().current = Current{.wake = wake, .matcher = capture.matcher};
    }
    const auto start = std::chrono::steady_clock::now();
    Leave leave;
    step([href = url.href()] { shell::load(VIEW, href); }, limits_.main_thread);

    {
        // Wakes on the matcher's verdict, the time limit, or a stop request.
        std::stop_callback on_stop(stop, [wake] { wake->close(); });
        (void)wake->wait(capture.limit);
    }
    if (stop.stop_requested()) throw errors::Cancelled();

    auto done = take_current().value_or(Current{});
    webpage::Outcome outcome{.body = std::move(done.body), .last = std::move(done.preview), .caught = done.reports};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    SPDLOG_INFO("看不见的网页：{} 用了 {} 毫秒，接住 {} 份，{}", capture.url, ms.count(), done.reports,
                outcome.body ? "拿到了" : done.stop ? "不用再等了" : "没等到");

    // Blank the view before the next capture may use it.
    try {
        step([] { shell::evaluate(VIEW, std::string(STOP_SCRIPT)); }, limits_.main_thread);
    } catch (const std::exception&) {
    }
    for (int attempt = 1; attempt <= limits_.blank_attempts; ++attempt) {
        auto blank = std::make_shared<login::Signal>();
        {
            std::lock_guard guard(shared().blank_lock);
            shared().blank = blank;
        }
        if (!main_loop::call([] { shell::load(VIEW, "about:blank"); }, limits_.main_thread)) break;
        if (blank->wait(limits_.blank)) break;
        SPDLOG_INFO("看不见的网页：第 {} 次换空白页没换成", attempt);
    }
    leave.disarm();
    return outcome;
}

void close() {
    take_current();
    shell::sites::destroy(WINDOW);
}

}  // namespace klipso_desktop::page_reader
