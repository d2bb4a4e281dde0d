/*
 * Starts, stops and reports on the phone server, and provides the waiting and counting its event
 * streams rely on. `listen` builds a run in a local variable and stores it only once the server is
 * up; `stop` and the destructor swap it out first and end it without holding its lock. `listen`
 * and `stop` both hold `lifecycle` throughout, so they run one after the other. Cancelling a run's
 * token tells the streams to end, and `Streams` lets `stop` wait for them. The remaining functions
 * find the name and addresses that phones are given.
 */
#include "remote/server/server.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <spdlog/spdlog.h>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/platform/interfaces.hpp"
#include "core/tools/tools.hpp"
#include "remote/server/routes/routes.hpp"
#include "remote/server/tls.hpp"

namespace klipso_remote::server {

namespace {

// How long stopping waits for event streams to send their goodbye.
constexpr std::chrono::milliseconds STREAM_GOODBYE{2000};

bool is_loopback(const std::string& address) {
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const auto& item : items) out += (out.size() > 1 ? ", \"" : "\"") + item + "\"";
    return out + "]";
}

}  // namespace

// ---- the revocation counter ----

std::uint64_t Revoked::value() const {
    std::lock_guard lock(mutex_);
    return value_;
}

// The callbacks run under the lock that dropping a `watch` handle also takes. Once a handle is
// gone, its callback is therefore neither running nor called again.
void Revoked::bump() {
    {
        std::lock_guard lock(mutex_);
        ++value_;
        for (const auto& wake : watchers_) wake();
    }
    // Notified after the lock is released, so a woken waiter does not run straight into it.
    changed_.notify_all();
}

std::uint64_t Revoked::wait_change(std::uint64_t seen, std::stop_token stop, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so a bump between the caller's read and this call
    // is not missed: with `seen` 3 and the counter at 4, it returns 4 at once. An unchanged result
    // means the stop or the time limit ended the wait.
    changed_.wait_for(lock, stop, limit, [&] { return value_ != seen; });
    return value_;
}

// List iterators stay valid while other watchers come and go, so the handle can erase its own
// entry later. It points to null and works through its deleter alone, so do not test it as a
// pointer. It must not outlive this counter.
std::shared_ptr<void> Revoked::watch(std::function<void()> wake) const {
    std::list<std::function<void()>>::iterator it;
    {
        std::lock_guard lock(mutex_);
        it = watchers_.insert(watchers_.end(), std::move(wake));
    }
    return std::shared_ptr<void>(nullptr, [this, it](void*) {
        std::lock_guard lock(mutex_);
        watchers_.erase(it);
    });
}

// ---- the event streams ----

std::uint64_t Streams::enter(std::string_view id, std::stop_source evict) {
    std::lock_guard lock(mutex_);
    const std::uint64_t ticket = ++next_;
    open_.push_back(Open{ticket, std::string(id), std::move(evict)});
    std::size_t held = 0;
    // Goes from newest to oldest, counting this phone's streams only. With four open and a fifth
    // entering, the first one is counted fifth and asked to stop. It stays listed until it calls
    // `leave`, so it may be asked again, which has no effect.
    for (auto it = open_.rbegin(); it != open_.rend(); ++it)
        if (it->id == id && ++held > STREAMS_PER_PHONE) it->evict.request_stop();
    return ticket;
}

void Streams::leave(std::uint64_t ticket) {
    {
        std::lock_guard lock(mutex_);
        std::erase_if(open_, [&](const Open& o) { return o.ticket == ticket; });
    }
    gone_.notify_all();
}

void Streams::wait_gone(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Returns the same way whether the list emptied or the time ran out; callers must not take the
    // return as proof that the streams are gone.
    gone_.wait_for(lock, limit, [&] { return open_.empty(); });
}

// ---- status ----

nlohmann::ordered_json to_json(const Status& status) {
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["enabled"] = status.enabled;
    v["running"] = status.running;
    v["port"] = status.port ? nlohmann::ordered_json(*status.port) : nlohmann::ordered_json(nullptr);
    v["hosts"] = status.hosts;
    v["name"] = status.name;
    if (status.error) v["error"] = *status.error;
    v["devices"] = nlohmann::ordered_json::array();
    for (const auto& d : status.devices) v["devices"].push_back(to_json(d));
    return v;
}

// ---- the handle ----

Shared::Shared(std::filesystem::path dir_, Opts opts_, queue::Core core_)
    : dir(std::move(dir_)), opts(std::move(opts_)), core(std::move(core_)), store(store::Store::load(dir)) {}

Shared::~Shared() {
    // Handlers hold this record only weakly, so the last handle may go while a run is on.
    std::optional<Running> run;
    // Takes the run out in one statement, so the lock is free again before the server is stopped.
    // The weak pointers no longer lock by now, so later requests answer 503. Unlike
    // `Remote::stop`, this does not wait for the streams' goodbyes.
    run.swap(*running.lock());
    if (run) {
        run->token.request_stop();
        if (run->server) run->server->stop();
    }
}

void Shared::changed() const {
    if (opts.on_change) opts.on_change();
}

std::int64_t Shared::now() const { return opts.clock ? opts.clock() : now_ms(); }

Remote Remote::new_(queue::Core core, Opts opts) {
    auto dir = core.paths().root / "remote";
    return Remote(std::make_shared<Shared>(std::move(dir), std::move(opts), std::move(core)));
}

void Remote::start_if_enabled() const noexcept {
    // The store's lease ends with this condition. It has to, since `listen` locks the store again
    // and the mutex is not recursive.
    if (!shared_->store.lock()->enabled) return;
    try {
        listen();
    } catch (const std::exception& e) {
        SPDLOG_WARN("远程控制没打开：{}", errors::full_text(std::current_exception()));
        *shared_->last_error.lock() = e.what();
    }
}

void Remote::listen() const {
    Shared& s = *shared_;
    std::lock_guard life(s.lifecycle);
    if (s.running.lock()->has_value()) return;

    std::pair<httpd::Tls, std::string> tls;
    try {
        tls = tls::load_or_create(s.dir);
    } catch (...) {
        // The cause stays nested in the chain for the log, while the translated sentence is the
        // outermost message.
        std::throw_with_nested(errors::Error(i18n::text("证书没有准备好")));
    }
    auto& [config, fingerprint] = tls;

    const std::string address = s.opts.bind.value_or("0.0.0.0");
    const std::optional<std::uint16_t> stored = s.store.lock()->port;
    std::vector<std::uint16_t> candidates;
    if (stored) candidates.push_back(*stored);
    candidates.push_back(DEFAULT_PORT);
    // Port 0 lets the system choose a free port, so the actual number is read back from the
    // listener below.
    candidates.push_back(0);
    std::optional<httpd::Listener> listener;
    for (std::uint16_t port : candidates) {
        try {
            listener.emplace(httpd::Listener::bind(address, port));
            break;
        } catch (const std::exception& e) {
            SPDLOG_DEBUG("端口 {} 用不了：{}", port, e.what());
        }
    }
    if (!listener) throw errors::Error(i18n::text("没有找到能用的端口"));
    const std::uint16_t port = listener->port();

    // Also true when no port was stored yet. Saving comes before the server starts, so a failed
    // write leaves by exception while only the local listener exists.
    if (stored != port) {
        auto st = s.store.lock();
        st->port = port;
        store::Store::save(*st, s.dir);
    }

    Running run;
    run.port = port;
    run.hosts = is_loopback(address) ? std::vector<std::string>{address} : lan_hosts();
    run.fingerprint = fingerprint;
    run.server = httpd::Server::start(std::move(*listener), routes::router(shared_), s.opts.limits, std::move(config));
    // The announcement is optional: a failure is logged and the server goes on without it.
    if (s.opts.advertise) {
        try {
            run.advert.emplace(bonjour::Advert::register_(s.opts.name, port, fingerprint));
        } catch (...) {
            SPDLOG_WARN("Bonjour 广播没开成：{}", errors::full_text(std::current_exception()));
        }
    }
    SPDLOG_INFO("远程控制已打开：端口 {}，地址 {}", port, quoted_list(run.hosts));
    *s.running.lock() = std::move(run);
}

void Remote::stop() const noexcept {
    Shared& s = *shared_;
    std::lock_guard life(s.lifecycle);
    std::optional<Running> run;
    // From here `status` reports the server as stopped, although its streams may still be closing.
    run.swap(*s.running.lock());
    if (run) {
        run->token.request_stop();
        // Dropped before the wait, so the server is not announced while it shuts down.
        run->advert.reset();
        // Open event streams close themselves with "stopped" as soon as the token is cancelled;
        // they get a moment for it before the connections are cut.
        s.streams.wait_gone(STREAM_GOODBYE);
        if (run->server) run->server->stop();
        SPDLOG_INFO("远程控制已关闭（端口 {}）", run->port);
    }
    s.pairing.lock()->reset();
    s.sessions.lock()->clear();
}

Status Remote::status() const {
    const Shared& s = *shared_;
    // All four leases last until the return, so the answer shows a single moment. Keep this order,
    // because another nesting could deadlock.
    auto st = s.store.lock();
    auto run = s.running.lock();
    auto online = s.online.lock();
    auto error = s.last_error.lock();
    Status out;
    out.enabled = st->enabled;
    out.running = run->has_value();
    if (*run) {
        out.port = (*run)->port;
        out.hosts = (*run)->hosts;
    }
    out.name = s.opts.name;
    out.error = *error;
    for (const auto& d : st->devices) {
        // A device without an entry has had no stream counted and is shown offline.
        auto count = online->find(d.id);
        out.devices.push_back(DeviceView{.id = d.id,
                                         .name = d.name,
                                         .platform = d.platform,
                                         .paired_at = d.paired_at,
                                         .last_seen = d.last_seen,
                                         .online = count != online->end() && count->second != 0});
    }
    return out;
}

// ---- the computer ----

std::string detail::name_from_hostname(std::string_view output) {
    // Repeated endings are removed too: "Mac.local.local" becomes "Mac". A bare ".local" leaves
    // nothing, and `computer_name` then uses its fallback.
    std::string_view name = text::trim(output);
    while (name.ends_with(".local")) name.remove_suffix(6);
    return std::string(name);
}

std::string computer_name() noexcept {
    try {
        if (auto program = tools::which("hostname")) {
            tools::Command command(*program);
            // With no input to read, the program cannot sit waiting for some.
            command.in = tools::Stdio::Null;
            auto ran = tools::run_full(std::move(command), std::chrono::seconds(5));
            std::string name = detail::name_from_hostname(text::lossy_utf8(ran.out));
            if (!name.empty()) return name;
        }
    } catch (const std::exception& e) {
        SPDLOG_DEBUG("hostname 没有答出电脑名：{}", e.what());
    }
    return "Klipso";
}

std::vector<std::string> detail::pick_hosts(const std::vector<std::uint32_t>& addresses) {
    struct Kept {
        std::uint32_t address;
        bool priv;
    };
    std::vector<Kept> kept;
    for (std::uint32_t a : addresses) {
        // Compares leading bits: the second test matches 169.254.x.x, the link-local range.
        if ((a >> 24) == 127 || (a >> 16) == 0xA9FE || a == 0) continue;
        // The private ranges 10/8, 172.16/12 and 192.168/16. Shifting by 20 leaves twelve bits, so
        // 172.16 through 172.31 match and 172.32 does not.
        bool priv = (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8;
        kept.push_back({a, priv});
    }
    // The sort must be stable to keep the system's order within the private and the other
    // addresses.
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& x, const Kept& y) { return x.priv && !y.priv; });
    std::vector<std::string> out;
    std::optional<std::uint32_t> last;
    for (const auto& k : kept) {
        // Only neighbours are compared, so an address listed twice in a row appears once.
        if (last == k.address) continue;
        last = k.address;
        out.push_back(std::to_string(k.address >> 24) + "." + std::to_string((k.address >> 16) & 255) + "." +
                      std::to_string((k.address >> 8) & 255) + "." + std::to_string(k.address & 255));
    }
    return out;
}

std::vector<std::string> lan_hosts() noexcept {
    try {
        return detail::pick_hosts(platform::ipv4_addresses());
    } catch (...) {
        // A failed lookup gives an empty list, so the server can still start.
        return {};
    }
}

std::int64_t now_ms() noexcept { return util::now_ms(); }

}  // namespace klipso_remote::server
