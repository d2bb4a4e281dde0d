// The desktop's commands, one file per group in this folder (downloads, library, categories,
// language model, tasks, media, presets, tools, subscriptions, assistants, extension, phone,
// sign-in, settings, window, updates). Each group file holds its commands' bodies and, right
// beside them, its rows: name, thread and argument rules. A newcomer adding a command edits one
// file: the body and its row in the group it belongs to. (A new group is a new file here, its
// rows declared below, listed in `groups()` and named in desktop/CMakeLists.txt.) The door,
// door.cpp, builds its table from the groups' rows and checks it as it does; this header is what
// every body is handed: the arguments as the table read them, the refusal a body throws with a
// text of its own, and the opened core.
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

// The refusal's text for an argument that breaks its rule, in the form the page's callers read.
[[nodiscard]] std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view reason);

// The opened core; a refusal while set-up has not put it in.
[[nodiscard]] queue::Core core_of();

using BodyFn = json::Value (*)(const shell::Invocation&, const Args&);

// Where a command runs: on the main thread, or on a thread of its own.
enum class Mode { Main, Async };

// One command of a group. `params` are the argument rules, words "key:kind" in the order they
// are read: a "?" after the kind makes the argument optional, "[kind]" a list; the kinds are
// u64, idx, i64, text, path, flag, count, height, any, or a record's name (AddRequest,
// JobAction and Query are read whole, any other name must be an object). `needs_app`: the
// opened core must be in before the body may run.
struct Row {
    std::string_view name;
    Mode mode;
    std::string_view params;
    BodyFn body;
    bool needs_app = true;
};

using Group = std::vector<Row>;

// The groups' rows, each defined in its group's file.
[[nodiscard]] const Group& downloads_rows();       // the queue and its jobs
[[nodiscard]] const Group& library_rows();         // items, saved sites, subtitle lines, dropped files
[[nodiscard]] const Group& categories_rows();      // the user's categories
[[nodiscard]] const Group& language_model_rows();  // the model test, organising the library by the model
[[nodiscard]] const Group& tasks_rows();           // the task frame's cancel
[[nodiscard]] const Group& media_rows();           // trim, convert, join, cuts, previews, subtitles, sharing
[[nodiscard]] const Group& presets_rows();         // presets, their step check and trial
[[nodiscard]] const Group& tools_rows();           // the outside tools and the speech install
[[nodiscard]] const Group& subscriptions_rows();   // subscriptions
[[nodiscard]] const Group& assistants_rows();      // AI assistants and the folder dialog
[[nodiscard]] const Group& extension_rows();       // the browser extension's host
[[nodiscard]] const Group& phone_rows();           // the phone server
[[nodiscard]] const Group& sign_in_rows();         // sign-in
[[nodiscard]] const Group& settings_rows();        // settings, the save folder, the sound picker
[[nodiscard]] const Group& window_rows();          // the page's start, window, clipboard, links and files
[[nodiscard]] const Group& updates_rows();         // self-update

// Every group, in the order the door reads them.
[[nodiscard]] const std::vector<const Group*>& groups();

// Builds the door's table from `all` as the door does at its first call, and throws
// std::logic_error naming the first fault: a command named twice, one body bound to two
// commands, a row without a body, or an argument rule that cannot be read. The door's own
// table, built from `groups()`, fails every command with that text.
void check_table(const std::vector<const Group*>& all);

}  // namespace klipso_desktop
