// The shared state's look-ups for requests and event streams: the device behind a token, the
// presence counts, the running server's token.
#include <spdlog/spdlog.h>

#include "core/base/digest.hpp"
#include "core/net/httpd.hpp"
#include "remote/server/server.hpp"

namespace klipso_remote::server {

namespace {

// A store write for "lastSeen" at most this often per device.
constexpr std::int64_t SEEN_WRITE_MS = 60'000;

}  // namespace

std::optional<store::Device> Shared::device_by_token(std::string_view token) const {
    const std::string hash = digest::sha256_hex(token);
    const std::int64_t now = this->now();
    std::optional<store::Device> found;
    bool write = false;
    {
        auto st = store.lock();
        store::Device* match = nullptr;
        for (auto& d : st->devices) {
            // Every stored hash is compared in full, so the time taken says nothing of which matched.
            if (httpd::same_secret(d.token_hash, hash) && !match) match = &d;
        }
        if (!match) return std::nullopt;
        match->last_seen = now;
        {
            auto seen = seen_saved.lock();
            auto it = seen->find(match->id);
            if (it == seen->end() || now - it->second > SEEN_WRITE_MS) {
                (*seen)[match->id] = now;
                write = true;
            }
        }
        found = match->clone();
    }
    if (write) {
        auto st = store.lock();
        try {
            store::Store::save(*st, dir);
        } catch (const std::exception& e) {
            SPDLOG_WARN("记不下手机的上次连接时间：{}", e.what());
        }
    }
    return found;
}

bool Shared::has_device(std::string_view id) const {
    auto st = store.lock();
    return std::any_of(st->devices.begin(), st->devices.end(), [&](const store::Device& d) { return d.id == id; });
}

void Shared::set_online(std::string_view id, std::int64_t delta) const {
    {
        auto counts = online.lock();
        auto& count = (*counts)[std::string(id)];
        count = std::max<std::int64_t>(0, count + delta);
    }
    changed();
}

std::optional<std::stop_token> Shared::cancel_token() const {
    auto run = running.lock();
    if (!*run) return std::nullopt;
    return (*run)->token.get_token();
}

std::optional<std::string> Shared::running_fingerprint() const {
    auto run = running.lock();
    if (!*run) return std::nullopt;
    return (*run)->fingerprint;
}

}  // namespace klipso_remote::server
