// The desktop's services around the core: the subscription schedule, the AI assistants'
// connection, the browser extension's host and the phone server. Their commands are in their
// groups (subscriptions, assistants, extension, phone); the functions here are the ones set-up,
// quitting and other parts call.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/api/native_host.hpp"
#include "core/base/json.hpp"
#include "core/model/config.hpp"
#include "core/queue/queue.hpp"
#include "core/queue/subs.hpp"
#include "desktop/commands/door.hpp"

namespace klipso_desktop {

namespace subs_cmds {
// Repairs the subscription items on the calling thread, then checks the due subscriptions on a
// thread of its own for the life of the process; returns at once.
void schedule(const queue::Core& core, subs::Waits waits = {});
// Asks the schedule's thread to end (at exit); with `wait`, also waits for it to end.
void stop(bool wait = false) noexcept;
// The check-now command: the one subscription, or every one the page lists, `gap` apart;
// answers the page's document with "checked" added.
[[nodiscard]] json::Value check_now(const queue::Core& core, std::optional<std::int64_t> id,
                                    std::chrono::milliseconds gap = std::chrono::seconds(3));
}  // namespace subs_cmds

namespace agent_cmds {
// The client's configuration file; throws Refusal with the translated reason.
[[nodiscard]] std::filesystem::path config_path(std::string_view client);
// The folder dialog: the chosen folder, or none when the user cancels.
[[nodiscard]] std::optional<std::filesystem::path> pick(const std::string& title);
// The skill document for AI assistants, in English.
[[nodiscard]] std::string_view skill();
// Writes the skill document as klipso/SKILL.md in the chosen folder, keeping a different one
// as SKILL.md.bak (or the next free name); answers its path. Throws Refusal.
std::filesystem::path export_to(const std::filesystem::path& chosen);
}  // namespace agent_cmds

namespace ext_cmds {
// The install options of the host, or none when the command-line program is not beside this one.
[[nodiscard]] std::optional<native_host::Install> install_opts(const std::filesystem::path& data_dir);
// Registers the host when its registration is not whole; every outcome is only logged.
void register_native_host(const std::filesystem::path& data_dir);
// Whether set-up registers the host: KLIPSO_HOME unset (or empty), or KLIPSO_REGISTER_HOST present.
[[nodiscard]] bool registers_at_start();
[[nodiscard]] json::Value host_status(const std::filesystem::path& data_dir);
// The test exchange with the host: its reply's data, or the failure's text.
struct Talked {
    json::Value reply = nullptr;
    json::Value error = nullptr;
};
// Starts the registered host, sends it the test message and reads one reply within `limit`;
// the host's process tree is stopped and reaped on every path.
[[nodiscard]] Talked talk(const std::optional<native_host::Install>& opts,
                          std::chrono::milliseconds limit = std::chrono::seconds(8));
// The extensions page a browser opens for its id.
[[nodiscard]] std::string_view extensions_page(std::string_view browser_id);
}  // namespace ext_cmds

// The extension folder shipped with the program, or none.
[[nodiscard]] std::optional<std::filesystem::path> extension_dir();

namespace open_browser {
// Opens the link in the browser of that row; throws Refusal with the translated "not found"
// text naming the browser (the id when there is no row).
void open(std::string_view id, const native_host::Browser* row, const std::string& url);
}  // namespace open_browser

namespace remote_cmds {
// Creates the phone server; it listens when the saved choice says so, without holding set-up.
void init(const queue::Core& core);
// Stops the phone server when one is managed (quit and window end).
void stop() noexcept;
}  // namespace remote_cmds

}  // namespace klipso_desktop
