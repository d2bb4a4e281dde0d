// The phone server: the state it shares between the desktop, its own threads and every request
// (`Shared`), the handle the desktop keeps (`Remote`) and what the desktop does with it: create,
// listen, stop and report status. Also the computer's name, its LAN addresses and the clock
// the server reads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/net/httpd.hpp"
#include "core/queue/queue.hpp"
#include "remote/proto/proto.hpp"
#include "remote/server/bonjour.hpp"
#include "remote/server/store.hpp"

namespace klipso_remote::server {

// The port a first listen tries after the stored one.
inline constexpr std::uint16_t DEFAULT_PORT = 47863;

// What the host gives `Remote::new_`, fixed for the handle's life.
struct Opts {
    std::string name;                    // the computer name phones see
    std::function<void()> on_change;     // the visible state changed; called with no lock held
    bool advertise = false;              // announce the server on the network while it listens
    std::optional<std::string> bind;     // the address to listen on; none: 0.0.0.0
    // The milliseconds clock ("lastSeen" and its throttle); none: `now_ms`.
    std::function<std::int64_t()> clock;
    // Connection caps and time limits of the server module. A probe may hold its worker for
    // minutes, so the pool is wide and connections are capped below what it and its queue carry.
    httpd::Options limits = server_limits();
    // How often an event stream pings its phone.
    std::chrono::milliseconds ping_period{20'000};

    [[nodiscard]] static httpd::Options server_limits() {
        httpd::Options o;
        o.workers = 96;
        o.queue = 256;
        o.max_connections = 256;
        return o;
    }
};

// A value behind its own lock: `lock()` hands out a lease that holds the lock while it lives.
template <class T>
class Guarded {
public:
    class Lease {
    public:
        Lease(std::mutex& m, T& v) : lock_(m), value_(&v) {}
        T& operator*() const noexcept { return *value_; }
        T* operator->() const noexcept { return value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    [[nodiscard]] Lease lock() const { return Lease(mutex_, value_); }

private:
    mutable std::mutex mutex_;
    mutable T value_;
};

// A counter that watchers wait on: each revocation moves it on, and every open event stream
// then checks whether its phone is still paired.
class Revoked {
public:
    [[nodiscard]] std::uint64_t value() const;
    void bump();
    // Waits until the counter differs from `seen`, `stop` is requested or the time passes;
    // answers the counter.
    std::uint64_t wait_change(std::uint64_t seen, std::stop_token stop, std::chrono::milliseconds limit) const;
    // Calls `wake` at every revocation while the returned handle lives; `wake` must be quick and
    // must not call back into this counter.
    [[nodiscard]] std::shared_ptr<void> watch(std::function<void()> wake) const;

private:
    mutable std::mutex mutex_;  // guards value_ and watchers_
    mutable std::condition_variable_any changed_;
    std::uint64_t value_ = 0;
    mutable std::list<std::function<void()>> watchers_;
};

// The event streams a phone may hold open at once. A phone app keeps one; a few more cover
// reconnects whose old socket has not noticed yet. Beyond them the oldest ends, so that one
// token cannot take the workers and connections every other phone needs.
inline constexpr std::size_t STREAMS_PER_PHONE = 4;

// The event streams in progress, so that stopping can give them a moment to say goodbye, and
// so that each phone keeps within its share.
class Streams {
public:
    // Counts a stream of the phone `id` in, answering its ticket for `leave`. When the phone
    // then holds more than STREAMS_PER_PHONE streams, its oldest is asked to end through the
    // `evict` it entered with.
    std::uint64_t enter(std::string_view id, std::stop_source evict);
    void leave(std::uint64_t ticket);
    // Waits until none is left or the time has passed.
    void wait_gone(std::chrono::milliseconds limit) const;

private:
    struct Open {
        std::uint64_t ticket = 0;
        std::string id;
        std::stop_source evict;
    };
    mutable std::mutex mutex_;  // guards open_ and next_
    mutable std::condition_variable gone_;
    std::vector<Open> open_;  // in the order they came
    std::uint64_t next_ = 0;
};

// The open pairing window: the link secret the QR code carries and the six digits the user
// types, valid for five minutes.
struct Pairing {
    std::string secret;              // 22 characters
    std::string code;                // exactly six digits
    std::uint64_t serial = 0;        // from `Shared::pair_serial`
    std::int64_t expires_at = 0;     // ms since the epoch
    std::uint32_t link_misses = 0;   // wrong link secrets; the window closes at 20
    std::uint32_t tries = 0;         // code exchanges started; five use the code up
    bool void_ = false;              // the code is used up
};

// One code exchange between its start and its finish.
struct Session {
    std::string key;         // the shared key, 32 bytes
    std::string phone_msg;   // the phone's message as decoded
    std::string server_msg;  // ours
    std::uint64_t serial = 0;  // the window it began with
    std::int64_t expires_at = 0;
};

// What the desktop shows of the window.
struct PairingView {
    std::string uri;
    std::string code;
    std::int64_t expires_at = 0;
    bool void_ = false;
    std::uint32_t left = 0;  // code attempts left
};
// Keys "uri", "code", "expiresAt", "void", "left".
[[nodiscard]] nlohmann::ordered_json to_json(const PairingView& view);

// Windows last this long; a code exchange must finish within `SESSION_MS` of its start.
inline constexpr std::int64_t PAIRING_MS = 300'000;
inline constexpr std::int64_t SESSION_MS = 60'000;
inline constexpr std::uint32_t CODE_TRIES = 5;
inline constexpr std::uint32_t LINK_MISSES = 20;

// One run of the server, present while it listens.
struct Running {
    std::stop_source token;              // requested when the run ends
    std::uint16_t port = 0;
    std::vector<std::string> hosts;      // the addresses phones should use
    // The fingerprint of the certificate this run presents. Pairing names this one, not
    // whatever the files hold now, so that a link never pins a certificate nobody serves.
    std::string fingerprint;
    std::optional<bonjour::Advert> advert;
    std::unique_ptr<httpd::Server> server;
};

struct Status {
    bool enabled = false;
    bool running = false;
    std::optional<std::uint16_t> port;
    std::vector<std::string> hosts;
    std::string name;
    std::optional<std::string> error;
    std::vector<DeviceView> devices;
};
// Keys "enabled", "running", "port" (null when stopped), "hosts", "name", "error" (left out
// when none), "devices".
[[nodiscard]] nlohmann::ordered_json to_json(const Status& status);

// The state every part of the server shares. Lock order where locks nest: store, running,
// online, last error (status); store, then seen_saved (token check); pairing, then sessions.
struct Shared {
    Shared(std::filesystem::path dir_, Opts opts_, queue::Core core_);
    ~Shared();
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    const std::filesystem::path dir;  // the data folder's "remote"
    const Opts opts;
    const queue::Core core;
    Revoked revoked;
    mutable Streams streams;
    Guarded<store::Store> store;
    Guarded<std::optional<Pairing>> pairing;
    std::atomic<std::uint64_t> pair_serial{0};
    Guarded<std::unordered_map<std::string, Session>> sessions;
    Guarded<std::optional<Running>> running;
    Guarded<std::unordered_map<std::string, std::int64_t>> online;      // device id → open event streams
    Guarded<std::unordered_map<std::string, std::int64_t>> seen_saved;  // device id → last "lastSeen" write
    Guarded<std::optional<std::string>> last_error;
    // Held for the whole of a listen or a stop, so that two starts at once cannot leave a
    // second server that nothing stops.
    std::mutex lifecycle;

    // Tells the host that the visible state changed. Call it with no lock of this record held.
    void changed() const;
    // The milliseconds clock of the options.
    [[nodiscard]] std::int64_t now() const;
    // The paired device whose token hash matches the token's; moves its "lastSeen" on and
    // writes the store at most once a minute per device for it.
    [[nodiscard]] std::optional<store::Device> device_by_token(std::string_view token) const;
    [[nodiscard]] bool has_device(std::string_view id) const;
    // Adds `delta` to the device's count of open event streams (never below 0), then `changed`.
    void set_online(std::string_view id, std::int64_t delta) const;
    // The running server's token; none while stopped.
    [[nodiscard]] std::optional<std::stop_token> cancel_token() const;
    // The fingerprint of the running server's certificate; none while stopped.
    [[nodiscard]] std::optional<std::string> running_fingerprint() const;
    // Makes the phone a device: a new token (only its hash is stored), the window closed and
    // the exchanges dropped. Throws when the store cannot be written; nothing is kept then.
    [[nodiscard]] proto::Paired add_device(const proto::PhoneHello& hello) const;
};

// The desktop's handle to the phone server: cheap to copy, every copy the same server.
class Remote {
public:
    // The server of `core`'s data folder ("remote" in it), stopped, with the store loaded.
    // Creates no folder and no certificate.
    [[nodiscard]] static Remote new_(queue::Core core, Opts opts);

    // Listens when the stored flag says the user turned the server on; a failure is logged
    // and kept as the status "error". Never throws.
    void start_if_enabled() const noexcept;
    // Starts the server unless it runs: certificate, port (stored, 47863, then any), routes,
    // announcement. Throws with a translated top-level message; nothing is left listening then.
    void listen() const;
    // Ends the run: the port is free and requests in flight are cut when this returns. Closes
    // the pairing window and drops the key exchanges, running or not.
    void stop() const noexcept;
    [[nodiscard]] Status status() const;
    // The pairing window, opened when none is open, it expired or `refresh` asks for a new one
    // (which also drops every code exchange in progress). Throws PAIR_CLOSED while stopped.
    [[nodiscard]] PairingView pairing(bool refresh) const;
    // Forgets the phone: its token stops working and its event streams close. Throws NOT_FOUND
    // for an unknown id, or the store's error (nothing else changes then).
    void revoke(std::string_view id) const;

    [[nodiscard]] const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }

private:
    explicit Remote(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

// The computer's name for phones: the host name without ".local" endings, "Klipso" when it
// is empty. Never throws.
[[nodiscard]] std::string computer_name() noexcept;
// The IPv4 addresses phones can reach: no loopback, link-local or 0.0.0.0, private ranges
// first, otherwise in the system's order. Never throws.
[[nodiscard]] std::vector<std::string> lan_hosts() noexcept;
// Milliseconds since the Unix epoch; 0 before it.
[[nodiscard]] std::int64_t now_ms() noexcept;

namespace detail {
// The choice `lan_hosts` makes from the addresses as listed (host byte order).
[[nodiscard]] std::vector<std::string> pick_hosts(const std::vector<std::uint32_t>& addresses);
// The name `computer_name` makes of the host name program's output.
[[nodiscard]] std::string name_from_hostname(std::string_view output);
}  // namespace detail

}  // namespace klipso_remote::server
