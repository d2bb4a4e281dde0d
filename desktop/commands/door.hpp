// What the command door hands each command body: the arguments as the table read them, the
// refusal a body throws with a text of its own, the opened core, and the lists by which each
// group of commands names its bodies (the door joins them to its table by command name).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/errors.hpp"
#include "core/base/json.hpp"
#include "core/queue/queue.hpp"
#include "desktop/shell/shell.hpp"

namespace klipso_desktop {

// The arguments as read: every given argument by its key. The door has checked each one's kind,
// so the readers below do not fail on a present argument.
class Args {
public:
    std::map<std::string, json::Value, std::less<>> given;

    [[nodiscard]] const json::Value* get(std::string_view key) const {
        auto it = given.find(key);
        return it == given.end() ? nullptr : &it->second;
    }
    [[nodiscard]] std::uint64_t u64(std::string_view key) const { return get(key)->get<std::uint64_t>(); }
    [[nodiscard]] std::int64_t i64(std::string_view key) const { return get(key)->get<std::int64_t>(); }
    [[nodiscard]] std::string text(std::string_view key) const { return get(key)->get<std::string>(); }
    [[nodiscard]] bool flag(std::string_view key) const {
        auto* v = get(key);
        return v && v->get<bool>();
    }
    [[nodiscard]] std::optional<std::string> opt_text(std::string_view key) const {
        auto* v = get(key);
        return v ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
    }
    [[nodiscard]] std::vector<std::int64_t> ids(std::string_view key) const {
        std::vector<std::int64_t> out;
        for (const auto& v : *get(key)) out.push_back(v.get<std::int64_t>());
        return out;
    }
};

// A body's failure with a text of its own: the page sees the text as it stands.
struct Refusal : errors::Error {
    using errors::Error::Error;
};

// The opened core; a refusal while set-up has not put it in.
[[nodiscard]] queue::Core core_of();

using BodyFn = json::Value (*)(const shell::Invocation&, const Args&);

// One body of a group: the command's name as the table has it, and whether it needs the
// opened core before it may run.
struct Bound {
    std::string_view name;
    BodyFn body;
    bool needs_app = true;
};

// The groups' bodies. A name the table lacks, or one bound twice, fails every command, so the
// first test that calls one shows it.
[[nodiscard]] const std::vector<Bound>& window_bodies();   // boot, window, queue, clipboard, drops
[[nodiscard]] const std::vector<Bound>& library_bodies();  // items, sites, cues, import, categories, settings, presets, dialogs
[[nodiscard]] const std::vector<Bound>& service_bodies();  // subscriptions, AI assistants, extension, phone server
[[nodiscard]] const std::vector<Bound>& task_bodies();     // media tasks, subtitles, sharing, speech install
[[nodiscard]] const std::vector<Bound>& tool_bodies();     // engine and tool status, model test, filing by AI, preset trial
[[nodiscard]] const std::vector<Bound>& login_bodies();    // sign-in
[[nodiscard]] const std::vector<Bound>& update_bodies();   // self-update

}  // namespace klipso_desktop
