// The sign-in cookie store as the rest of the program reaches it: each operation starts its
// WebKit work on the main thread and waits for WebKit's answer with a time limit, which a busy
// or gone main loop turns into a clear error instead of a hang.
#include <condition_variable>

#include <glib.h>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "desktop/login/login.hpp"

namespace klipso_desktop::login {

namespace {

std::mutex WAIT_LOCK;
std::chrono::milliseconds WAIT = STORE_WAIT;  // guarded by WAIT_LOCK

// One answer from the main thread. The sender closes the channel when its last copy goes
// without having answered.
template <class T>
struct Channel {
    std::mutex lock;  // guards value and closed
    std::condition_variable_any changed;
    std::optional<T> value;
    bool closed = false;
};

template <class T>
struct Sender {
    std::shared_ptr<Channel<T>> channel;
    void send(T value) const {
        {
            std::lock_guard guard(channel->lock);
            if (!channel->value) channel->value = std::move(value);
        }
        channel->changed.notify_all();
    }
    ~Sender() {
        {
            std::lock_guard guard(channel->lock);
            channel->closed = true;
        }
        channel->changed.notify_all();
    }
};

// Starts `work` on the main thread with a reply function and waits for the reply.
template <class T>
T ask_main(std::function<void(std::function<void(T)>)> work, const std::string& late, std::stop_token stop = {}) {
    if (g_main_context_is_owner(g_main_context_default()))
        throw errors::Error("the sign-in store cannot be waited for on the main thread");
    auto channel = std::make_shared<Channel<T>>();
    {
        auto sender = std::make_shared<Sender<T>>();
        sender->channel = channel;
        std::function<void(T)> reply = [sender](T value) { sender->send(std::move(value)); };
        if (!shell::post([work = std::move(work), reply = std::move(reply)] { work(reply); }))
            throw errors::Error("the main loop is gone");
    }
    std::chrono::milliseconds wait;
    {
        std::lock_guard guard(WAIT_LOCK);
        wait = WAIT;
    }
    std::unique_lock guard(channel->lock);
    channel->changed.wait_for(guard, stop, wait, [&] { return channel->value || channel->closed; });
    if (channel->value) return std::move(*channel->value);
    if (stop.stop_requested()) throw errors::Cancelled();
    if (channel->closed) throw errors::Error("the sign-in store ended without an answer");
    throw errors::Error(late);
}

}  // namespace

void set_store_wait(std::chrono::milliseconds wait) {
    std::lock_guard guard(WAIT_LOCK);
    WAIT = wait;
}

std::vector<::login::BrowserCookie> all_stored(std::stop_token stop) {
    return ask_main<std::vector<::login::BrowserCookie>>([](auto reply) { shell::sites::all_cookies(reply); },
                                                        i18n::text("读登录存储超时"), stop);
}

std::vector<::login::Cookie> all_cookies(std::stop_token stop) {
    auto read = all_stored(stop);
    std::vector<::login::Cookie> out;
    out.reserve(read.size());
    for (auto& c : read) out.push_back(std::move(c.cookie));
    return out;
}

std::size_t set_cookies(const std::vector<::login::BrowserCookie>& cookies) {
    if (cookies.empty()) return 0;
    return ask_main<std::size_t>(
        [cookies](auto reply) {
            if (shell::sites::set_cookies(cookies, reply) == 0) reply(0);
        },
        i18n::text("写登录存储超时"));
}

std::size_t delete_cookies(const std::vector<std::string>& domains) {
    if (domains.empty()) return 0;
    return ask_main<std::size_t>([domains](auto reply) { shell::sites::delete_cookies(domains, reply); },
                                 i18n::text("清除登录状态超时"));
}

std::vector<::login::Cookie> DesktopStore::cookies(const std::vector<std::string>& domains, std::stop_token stop) {
    std::vector<::login::Cookie> out;
    for (auto& c : all_cookies(stop)) {
        for (const auto& d : domains)
            if (c.related_to(d)) {
                out.push_back(std::move(c));
                break;
            }
    }
    return out;
}

}  // namespace klipso_desktop::login
