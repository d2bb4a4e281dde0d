// The event stream: a phone's WebSocket that follows the queue live until the phone leaves,
// is revoked or the server stops.
#include <spdlog/spdlog.h>

#include "core/model/model.hpp"
#include "remote/server/routes/routes.hpp"
#include "remote/server/server.hpp"

namespace klipso_remote::server::routes {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string jobs_message(const Shared& shared) {
    json::Value msg = json::Value::object();
    msg["type"] = "jobs";
    msg["jobs"] = json::Value::array();
    for (const auto& job : shared.core.jobs())
        if (job) msg["jobs"].push_back(job_json(*job));
    return msg.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

// Counts the stream in while it lives, so that stopping can give it a moment to say goodbye
// and a phone's newer streams can end it.
class Counted {
public:
    Counted(const Shared& shared, std::string_view id, std::stop_source evict)
        : shared_(shared), ticket_(shared_.streams.enter(id, std::move(evict))) {}
    ~Counted() { shared_.streams.leave(ticket_); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

private:
    const Shared& shared_;
    std::uint64_t ticket_;
};

}  // namespace

std::optional<json::Value> event_json(const model::Event& event) {
    json::Value msg = json::Value::object();
    if (const auto* e = std::get_if<model::event::Job>(&event.payload)) {
        if (!e->job) return std::nullopt;
        msg["type"] = "job";
        msg["job"] = job_json(*e->job);
    } else if (const auto* e = std::get_if<model::event::JobRemoved>(&event.payload)) {
        msg["type"] = "job_removed";
        msg["id"] = e->id;
    } else if (const auto* e = std::get_if<model::event::Finished>(&event.payload)) {
        msg["type"] = "finished";
        msg["id"] = e->id;
        msg["title"] = e->title;
        msg["asset_id"] = e->asset_id ? json::Value(*e->asset_id) : json::Value(nullptr);
    } else if (std::holds_alternative<model::event::Library>(event.payload)) {
        msg["type"] = "library";
    } else {
        return std::nullopt;
    }
    return msg;
}

void ws_loop(const Shared& shared, const Phone& phone, httpd::WebSocket& ws, std::chrono::milliseconds ping_period) {
    // A stream that arrives while the server stops ends at once, without a word: not even a
    // Close frame.
    const auto run = shared.cancel_token();
    if (!run || run->stop_requested()) {
        ws.drop();
        return;
    }
    std::stop_source evicted;
    const Counted counted(shared, phone.id, evicted);
    auto events = shared.core.subscribe();
    std::uint64_t seen = shared.revoked.value();
    shared.set_online(phone.id, +1);
    struct Offline {
        const Shared& shared;
        const std::string& id;
        ~Offline() { shared.set_online(id, -1); }
    } offline{shared, phone.id};

    // The token was checked before the upgrade: a revocation since then moved the counter
    // before `seen` was read, so the store is asked again now that the stream is registered.
    auto revoked = [&] {
        if (shared.has_device(phone.id)) return false;
        ws.close(4001, "revoked");
        return true;
    };
    if (revoked()) return;

    // Subscribed first: a change made after the list was read comes as an event (maybe twice).
    bool sending = ws.send_text(jobs_message(shared));
    auto next_ping = steady_clock::now() + ping_period;
    while (sending) {
        // One wait for every source: the run, the socket, a revocation, an event, the ping.
        std::stop_source wake;
        std::stop_callback on_stop(*run, [&] { wake.request_stop(); });
        std::stop_callback on_end(ws.ended(), [&] { wake.request_stop(); });
        std::stop_callback on_evict(evicted.get_token(), [&] { wake.request_stop(); });
        auto watch = shared.revoked.watch([&] { wake.request_stop(); });
        if (shared.revoked.value() != seen) wake.request_stop();
        const auto now = steady_clock::now();
        auto item = now < next_ping
                        ? events.recv(wake.get_token(), std::chrono::ceil<milliseconds>(next_ping - now))
                        : events.try_recv();

        if (run->stop_requested()) {
            ws.close(4002, "stopped");
            break;
        }
        // What the phone sends means nothing here; it is read only so that it never piles up.
        while (ws.receive(std::stop_token{}, milliseconds(0))) {
        }
        if (ws.ended().stop_requested()) break;
        if (const auto now_revoked = shared.revoked.value(); now_revoked != seen) {
            seen = now_revoked;
            if (revoked()) break;
        }
        if (evicted.stop_requested()) {
            ws.close(1008, "too many streams");
            break;
        }
        // Asked again before anything goes out: a revocation takes the phone from the store
        // before it moves the counter.
        if (item && revoked()) break;
        if (item) {
            if (std::holds_alternative<queue::Receiver::Lagged>(*item)) {
                // Events were lost to the channel's limit: the whole list puts the phone right.
                sending = ws.send_text(jobs_message(shared));
            } else if (auto msg = event_json(*std::get<queue::EventRef>(*item))) {
                sending = ws.send_text(msg->dump(-1, ' ', false, json::Value::error_handler_t::replace));
            }
        }
        if (sending && steady_clock::now() >= next_ping) {
            sending = ws.ping();
            next_ping = steady_clock::now() + ping_period;
        }
    }
}

}  // namespace klipso_remote::server::routes
