// The pairing routes: a phone that scanned the link sends its secret back; a phone that was
// given the six digits runs the key exchange in two steps. Both end in `Shared::add_device`.
#include "core/base/digest.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "remote/proto/proto.hpp"
#include "remote/proto/spake2.hpp"
#include "remote/server/routes/routes.hpp"
#include "remote/server/server.hpp"

namespace klipso_remote::server::routes {

namespace {

httpd::Response closed() {
    return reply(409, "PAIR_CLOSED", i18n::text("电脑上没有在显示配对码，在电脑上打开 Klipso › 设置 › 手机"));
}
httpd::Response expired() { return reply(410, "PAIR_EXPIRED", i18n::text("配对码过期了，在电脑上换一个新的")); }
httpd::Response used_up() {
    // The message spells out the number of tries, so it has to change together with `CODE_TRIES`.
    return reply(410, "PAIR_VOID", i18n::text("配对码错了 5 次，已经作废，在电脑上换一个新的"));
}
httpd::Response bad_request() { return reply(400, "BAD_REQUEST", i18n::text("请求的格式不对")); }

// Call this with the pairing lock released, because `add_device` takes it to close the window. If
// saving the device throws, `add_device` has not reached that point yet: the window stays open and
// the phone gets an error reply.
httpd::Response paired(const Shared& shared, const proto::PhoneHello& hello) {
    try {
        return httpd::Response::json(200, proto::to_json(shared.add_device(hello)));
    } catch (...) {
        return fail(std::current_exception());
    }
}

}  // namespace

// Returns the refusal to send, or nothing while a window is open; the moment `expires_at` itself
// already counts as expired. The lock is released on return, so the window can close or be
// replaced right after, and callers must check again under their own lock.
std::optional<httpd::Response> live_pairing(const Shared& shared) {
    auto window = shared.pairing.lock();
    if (!*window) return closed();
    if (shared.now() < (*window)->expires_at) return std::nullopt;
    return expired();
}

httpd::Response pair(const Shared& shared, httpd::Request& request) {
    auto body = parse(request.body, proto::read_pair_req);
    if (!body) return std::move(body.error());
    if (auto refusal = live_pairing(shared)) return std::move(*refusal);
    const std::string_view given = text::trim(body->code);
    bool matched = false;
    bool closed_now = false;
    {
        auto window = shared.pairing.lock();
        // The window may have been closed since `live_pairing` looked.
        if (!*window) return closed();
        matched = httpd::same_secret(given, (*window)->secret);
        // Twenty wrong secrets close the window, so that the secret cannot be searched for.
        if (!matched && ++(*window)->link_misses >= LINK_MISSES) {
            window->reset();
            // Only noted here, so that `changed` is called after the lock is released.
            closed_now = true;
        }
    }
    if (matched) return paired(shared, body->hello);
    if (closed_now) shared.changed();
    return reply(403, "PAIR_WRONG", i18n::text("这个二维码已经换过了，扫电脑上现在显示的"));
}

// Spends one try, runs the desktop's half of the exchange, and keeps the key and both messages
// under a random session id for `pair_finish`.
httpd::Response pair_start(const Shared& shared, httpd::Request& request) {
    auto body = parse(request.body, proto::read_spake_start);
    if (!body) return std::move(body.error());
    const auto phone_msg = digest::base64url_decode(text::trim(body->msg));
    // Comes before the count, so a message that is not valid base64url costs no try. One that the
    // exchange itself rejects, further down, has already cost one.
    if (!phone_msg) return bad_request();
    if (auto refusal = live_pairing(shared)) return std::move(*refusal);

    std::uint64_t serial = 0;
    std::string code;
    {
        auto window = shared.pairing.lock();
        if (!*window) return closed();
        Pairing& w = **window;
        // The start that uses up the last try still gets its session. The window becomes void on
        // the next start, or when a finish fails with all tries spent.
        if (w.void_ || w.tries >= CODE_TRIES) {
            w.void_ = true;
            return used_up();
        }
        // Every start is an attempt, whatever happens next: a phone cannot learn anything
        // about the code without spending one.
        ++w.tries;
        // Copied out so that the exchange runs without the lock. The serial lets `pair_finish`
        // tell whether the window is still the same one.
        serial = w.serial;
        code = w.code;
    }
    // A try was spent, so the `left` that the desktop shows has changed.
    shared.changed();

    const auto fingerprint = shared.running_fingerprint();
    if (!fingerprint) return closed();
    const proto::spake2::SideB side(code, proto::SPAKE_ID_PHONE, proto::SPAKE_ID_DESKTOP);
    auto key = side.finish(*phone_msg);
    if (!key) return bad_request();
    // The confirmation covers the certificate fingerprint besides the key and both messages.
    // `pair_finish` checks the phone's confirmation over the same values, under the phone's role.
    const std::string confirm =
        proto::spake_confirm(*key, proto::ROLE_DESKTOP, *fingerprint, *phone_msg, side.message());

    proto::SpakeStarted started{.session = proto::random_b64(16),
                                .msg = digest::base64url(side.message()),
                                .confirm = digest::base64url(confirm),
                                .name = shared.opts.name};
    const std::int64_t now = shared.now();
    {
        auto sessions = shared.sessions.lock();
        // Phones that never finish leave their sessions behind; each start that gets this far
        // sweeps out those that have run out.
        std::erase_if(*sessions, [&](const auto& entry) { return entry.second.expires_at <= now; });
        (*sessions)[started.session] = Session{.key = std::move(*key),
                                               .phone_msg = *phone_msg,
                                               .server_msg = side.message(),
                                               .serial = serial,
                                               .expires_at = now + SESSION_MS};
    }
    return httpd::Response::json(200, proto::to_json(started));
}

httpd::Response pair_finish(const Shared& shared, httpd::Request& request) {
    auto body = parse(request.body, proto::read_spake_finish);
    if (!body) return std::move(body.error());
    std::optional<Session> session;
    {
        // A session is used once, whatever the outcome.
        auto sessions = shared.sessions.lock();
        auto it = sessions->find(body->session);
        if (it != sessions->end()) {
            session = std::move(it->second);
            sessions->erase(it);
        }
    }
    // Unknown, already used and outdated sessions all get the same answer.
    if (!session || session->expires_at <= shared.now()) return expired();
    if (auto refusal = live_pairing(shared)) return std::move(*refusal);
    const auto fingerprint = shared.running_fingerprint();
    if (!fingerprint) return closed();

    const auto given = digest::base64url_decode(text::trim(body->confirm));
    const bool passed = given && proto::spake_check(session->key, proto::ROLE_PHONE, *fingerprint,
                                                    session->phone_msg, session->server_msg, *given);
    std::uint32_t tries = 0;
    {
        auto window = shared.pairing.lock();
        if (!*window) return closed();
        Pairing& w = **window;
        // The window was replaced after this session began, so its key comes from an old code and
        // must not count for or against the new one.
        if (w.serial != session->serial) return expired();
        if (!passed) {
            // Not counted up here, because `pair_start` already charged this attempt. The copy is
            // used after the lock is released.
            tries = w.tries;
            if (tries >= CODE_TRIES) w.void_ = true;
        }
    }
    if (passed) return paired(shared, body->hello);
    if (tries >= CODE_TRIES) {
        shared.changed();
        return used_up();
    }
    json::Value wrong = json::Value::object();
    wrong["error"] = i18n::text("配对码不对，再看一眼电脑上的 6 位数");
    wrong["code"] = "PAIR_WRONG";
    // `tries` is below `CODE_TRIES` at this point, so the subtraction cannot wrap. Starts made by
    // other phones count too, so the number can drop by more than one between two replies.
    wrong["left"] = CODE_TRIES - tries;
    return httpd::Response::json(403, wrong);
}

}  // namespace klipso_remote::server::routes
