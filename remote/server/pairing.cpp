// Pairing a phone from the desktop's side: the window with its code and link, the device a
// successful exchange creates, and taking a device away again.
#include <spdlog/spdlog.h>

#include "core/base/digest.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "remote/proto/spake2.hpp"
#include "remote/server/server.hpp"

namespace klipso_remote::server {

namespace {

// Names longer than this are cut: the desktop lists them in one line.
constexpr std::size_t NAME_CHARS = 40;

std::string platform_of(std::string_view given) {
    std::string p = text::ascii_lower(text::trim(given));
    return p == "android" || p == "ios" ? p : "other";
}

std::string name_of(std::string_view given, const std::string& platform) {
    std::string name(text::trim(text::first_chars(given, NAME_CHARS)));
    if (!name.empty()) return name;
    if (platform == "ios") return "iPhone";
    if (platform == "android") return i18n::text("Android 手机");
    return i18n::text("手机");
}

}  // namespace

nlohmann::ordered_json to_json(const PairingView& view) {
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["uri"] = view.uri;
    v["code"] = view.code;
    v["expiresAt"] = view.expires_at;
    v["void"] = view.void_;
    v["left"] = view.left;
    return v;
}

PairingView Remote::pairing(bool refresh) const {
    Shared& s = *shared_;
    proto::PairLink link;
    {
        auto run = s.running.lock();
        if (!*run) std::rethrow_exception(errors::coded("PAIR_CLOSED", i18n::text("先打开「让手机连接这台电脑」")));
        link.hosts = (*run)->hosts;
        link.port = (*run)->port;
        link.fp = (*run)->fingerprint;
    }
    link.name = s.opts.name;

    auto window = s.pairing.lock();
    const std::int64_t now = s.now();
    if (refresh || !*window || now >= (*window)->expires_at) {
        Pairing fresh;
        fresh.serial = s.pair_serial.fetch_add(1);
        fresh.secret = proto::random_b64(16);
        fresh.code = proto::spake2::random_code();
        fresh.expires_at = now + PAIRING_MS;
        *window = std::move(fresh);
        // Exchanges begun with the old window must not finish against the new one.
        s.sessions.lock()->clear();
    }
    const Pairing& w = **window;
    link.secret = w.secret;
    return PairingView{.uri = link.to_uri(),
                       .code = w.code,
                       .expires_at = w.expires_at,
                       .void_ = w.void_,
                       .left = w.tries >= CODE_TRIES ? 0 : CODE_TRIES - w.tries};
}

void Remote::revoke(std::string_view id) const {
    Shared& s = *shared_;
    {
        auto st = s.store.lock();
        auto removed = std::erase_if(st->devices, [&](const store::Device& d) { return d.id == id; });
        if (removed == 0) std::rethrow_exception(errors::coded("NOT_FOUND", i18n::text("没有这台手机")));
        store::Store::save(*st, s.dir);
    }
    s.revoked.bump();
    s.changed();
}

proto::Paired Shared::add_device(const proto::PhoneHello& hello) const {
    const std::string token = proto::random_b64(32);
    store::Device device;
    device.platform = platform_of(hello.platform);
    device.name = name_of(hello.name, device.platform);
    device.id = proto::random_b64(6);
    device.token_hash = digest::sha256_hex(token);
    device.paired_at = now();
    device.last_seen = now();
    {
        auto st = store.lock();
        st->devices.push_back(device.clone());
        try {
            store::Store::save(*st, dir);
        } catch (...) {
            // A device kept only in memory would be written by the next save, a phone that
            // nobody holds the token of.
            st->devices.pop_back();
            throw;
        }
    }
    pairing.lock()->reset();
    sessions.lock()->clear();
    SPDLOG_INFO("配对了一台手机：{}（{}）", device.name, device.platform);
    changed();
    return proto::Paired{.token = token, .device = device.id, .name = opts.name};
}

}  // namespace klipso_remote::server
