// The command line's in-process core and the back ends that AI tool calls go through: the
// desktop application over the control API, or a core in this process.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "cli/cli.hpp"
#include "core/api/client.hpp"
#include "core/api/mcp.hpp"
#include "core/queue/queue.hpp"

namespace klipso {

// The in-process core: never the owner, so the queue file, the cookie sweep and the daily
// engine check stay the desktop application's.
[[nodiscard]] queue::Core local_core(const config::Paths& paths);

// What opens an in-process core; `local_core` unless a test counts the openings.
using CoreOpener = std::function<queue::Core(const config::Paths&)>;

// The in-process core of a back end, opened on first need and kept for the process. One
// opening runs at a time; those who wait for it share its core, and a failed opening leaves
// the slot empty for the next caller to try again.
class CoreSlot {
public:
    explicit CoreSlot(CoreOpener open = local_core) : open_(std::move(open)) {}
    [[nodiscard]] queue::Core get_or_open(const config::Paths& paths);
    [[nodiscard]] std::optional<queue::Core> get() const;

private:
    CoreOpener open_;
    mutable std::mutex lock_;
    std::optional<queue::Core> core_;
};

// Runs one AI tool call on an in-process core.
[[nodiscard]] json::Value call_in_process(const queue::Core& core, std::string_view client, std::string_view tool,
                                          const json::Value& args);

// The desktop application when it answers a ping, else an in-process core opened once.
class Auto final : public mcp::Backend {
public:
    Auto(config::Paths paths, std::shared_ptr<CoreSlot> slot)
        : paths_(std::move(paths)), slot_(std::move(slot)), settings_(paths_.settings()) {}
    json::Value call(std::string_view client, std::string_view tool, const json::Value& args) override;
    [[nodiscard]] config::Settings settings() override;
    [[nodiscard]] std::optional<config::Paths> paths() override { return paths_; }
    [[nodiscard]] const std::shared_ptr<CoreSlot>& slot() const noexcept { return slot_; }

private:
    config::Paths paths_;
    std::shared_ptr<CoreSlot> slot_;
    config::SettingsReader settings_;
};

// Every call in this process.
class Local final : public mcp::Backend {
public:
    explicit Local(queue::Core core) : core_(std::move(core)) {}
    json::Value call(std::string_view client, std::string_view tool, const json::Value& args) override;
    // settings.json read into the core first, so that edits from elsewhere count at once.
    [[nodiscard]] config::Settings settings() override;
    [[nodiscard]] std::optional<config::Paths> paths() override { return core_.paths(); }

private:
    queue::Core core_;
};

// Every call in the desktop application that answered at the start. Once that process is
// gone, calls fail as a refused connection would, without connecting: whoever takes the port
// over must not receive the token.
class Remote final : public mcp::Backend {
public:
    Remote(api::Client client, config::Paths paths)
        : client_(std::move(client)), paths_(std::move(paths)), settings_(paths_.settings()) {}
    json::Value call(std::string_view client, std::string_view tool, const json::Value& args) override;
    [[nodiscard]] config::Settings settings() override;
    [[nodiscard]] std::optional<config::Paths> paths() override { return paths_; }

private:
    api::Client client_;
    config::Paths paths_;
    config::SettingsReader settings_;
};

// The back end `mcp` serves through, with its kind ("local", "remote" or "auto"): --local
// wins, --remote needs a desktop application that answers, anything else is Auto.
struct ChosenBackend {
    std::string_view kind;
    std::shared_ptr<mcp::Backend> backend;
};
[[nodiscard]] ChosenBackend mcp_backend(Args args, const config::Paths& paths);

}  // namespace klipso
