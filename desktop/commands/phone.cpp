// The phone server in the desktop program: created at set-up, listening when the user turned it
// on, the settings' phone section's commands, and the change event that tells the pages to read
// its state again.
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "desktop/commands/services.hpp"
#include "desktop/desktop.hpp"
#include "remote/server/server.hpp"

namespace klipso_desktop::remote_cmds {

namespace {

namespace srv = klipso_remote::server;

// Guards REMOTE, which stays empty until init() has run. It is held only to copy or set the value,
// never while the server works.
std::mutex REMOTE_LOCK;
std::optional<srv::Remote> REMOTE;

// Hands out a copy, so callers use the server after the lock is released and a slow listen or stop
// cannot block other commands.
std::optional<srv::Remote> managed() {
    std::lock_guard guard(REMOTE_LOCK);
    return REMOTE;
}

srv::Remote server_of(const shell::Invocation& call) {
    auto remote = managed();
    if (!remote) throw Refusal("state not managed for field `remote` on command `" + call.cmd + "`");
    return *remote;
}

// Saves the choice; the server's state stays as it is when the save fails.
void save_choice(const srv::Remote& remote, bool on) {
    const auto& shared = *remote.shared();
    auto store = shared.store.lock();
    store->enabled = on;
    srv::store::Store::save(*store, shared.dir);
}

// The server acts first and the choice is saved second, so a listen() that throws leaves the saved
// choice as it was. A throw from either step also skips clearing the last error and the change
// notice.
json::Value remote_enable(const shell::Invocation& call, const Args& a) {
    auto remote = server_of(call);
    if (a.flag("on")) {
        remote.listen();
        save_choice(remote, true);
    } else {
        remote.stop();
        save_choice(remote, false);
    }
    *remote.shared()->last_error.lock() = std::nullopt;
    // The lock on last_error was a temporary that ended with the previous statement, so it is not
    // held here or during status().
    remote.shared()->changed();
    return srv::to_json(remote.status());
}

json::Value remote_pairing(const shell::Invocation& call, const Args& a) {
    return srv::to_json(server_of(call).pairing(a.flag("refresh")));
}

json::Value remote_revoke(const shell::Invocation& call, const Args& a) {
    auto remote = server_of(call);
    remote.revoke(a.text("id"));
    return srv::to_json(remote.status());
}

json::Value remote_status(const shell::Invocation& call, const Args&) { return srv::to_json(server_of(call).status()); }

}  // namespace

void init(const queue::Core& core) {
    srv::Opts opts;
    opts.name = srv::computer_name();
    opts.advertise = true;
    opts.on_change = [] { shell::emit("klipso://event", json::Value{{"type", "remote"}}); };
    auto remote = srv::Remote::new_(core, std::move(opts));
    {
        std::lock_guard guard(REMOTE_LOCK);
        // A second call keeps the first server and returns before the thread below, so the start
        // runs once.
        if (REMOTE) return;
        REMOTE = remote;
    }
    try {
        // The thread owns its copy of the handle, since init() may return first. The catch sees
        // only a failure to create the thread; the server stays managed, so remote_enable can
        // still turn it on.
        std::thread([remote] { remote.start_if_enabled(); }).detach();
    } catch (const std::exception& error) {
        SPDLOG_WARN("远程控制没打开：{}", error.what());
    }
}

// Leaves the saved choice alone, unlike remote_enable with "on" false, so a server that was on
// listens again at the next start.
void stop() noexcept {
    if (auto remote = managed()) remote->stop();
}

}  // namespace klipso_desktop::remote_cmds

namespace klipso_desktop {

const Group& phone_rows() {
    using enum Mode;
    static const Group ROWS = {
        {"remote_status", Main, "", remote_cmds::remote_status, false},
        {"remote_enable", Async, "on:flag", remote_cmds::remote_enable, false},
        {"remote_pairing", Main, "refresh:flag?", remote_cmds::remote_pairing, false},
        {"remote_revoke", Main, "id:text", remote_cmds::remote_revoke, false},
    };
    return ROWS;
}

}  // namespace klipso_desktop
