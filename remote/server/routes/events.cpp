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

// Counts the stream in while it lives, so that stopping can give it a moment to say goodbye.
class Counted {
public:
    explicit Counted(const Shared& shared) : shared_(shared) { shared_.streams.enter(); }
    ~Counted() { shared_.streams.leave(); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

private:
    const Shared& shared_;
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
    const Counted counted(shared);
    auto events = shared.core.subscribe();
    std::uint64_t seen = shared.revoked.value();
    shared.set_online(phone.id, +1);
    struct Offline {
        const Shared& shared;
        const std::string& id;
        ~Offline() { shared.set_online(id, -1); }
    } offline{shared, phone.id};

    // Subscribed first: a change made after the list was read comes as an event (maybe twice).
    bool sending = ws.send_text(jobs_message(shared));
    auto next_ping = steady_clock::now() + ping_period;
    while (sending) {
        // One wait for every source: the run, the socket, a revocation, an event, the ping.
        std::stop_source wake;
        std::stop_callback on_stop(*run, [&] { wake.request_stop(); });
        std::stop_callback on_end(ws.ended(), [&] { wake.request_stop(); });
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
        if (const auto revoked = shared.revoked.value(); revoked != seen) {
            seen = revoked;
            if (!shared.has_device(phone.id)) {
                ws.close(4001, "revoked");
                break;
            }
        }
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
