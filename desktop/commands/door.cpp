// The command door: the gate that asks which view may call what, the table of every command
// built from the groups' rows and checked as it is built, the reading of the arguments, and the
// threads the commands run on. The bodies and their rows live in the group files beside this one.
#include <charconv>
#include <map>
#include <mutex>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "core/base/i18n.hpp"
#include "core/model/model.hpp"
#include "core/platform/threads.hpp"
#include "core/store/library.hpp"
#include "desktop/commands/door.hpp"
#include "desktop/desktop.hpp"
#include "desktop/error_text.hpp"
#include "desktop/login/login.hpp"

namespace klipso_desktop {

namespace {

// What an argument must be. A "?" in the table marks an optional one; "[...]" a list.
enum class Kind { U64, Index, I64, Text, Flag, Count, Height, Record, Any };

// One parsed argument rule. `record` is filled only when `kind` is Record.
struct Param {
    std::string key;
    Kind kind = Kind::Any;
    bool optional = false;
    bool list = false;
    std::string record;  // the record's name in messages
};

// A row once its rules are parsed; its name is the key in the table.
struct Command {
    Mode mode = Mode::Main;
    std::vector<Param> params;
    BodyFn body = nullptr;
    bool needs_app = true;
};

// Reads a row's argument rules; throws std::logic_error for a rule it cannot read.
std::vector<Param> parse_params(std::string_view spec, const std::string& command) {
    // "id:i64? name:text" gives two entries: an optional I64 called `id`, then a required Text
    // called `name`.
    std::vector<Param> out;
    while (!spec.empty()) {
        auto end = spec.find(' ');
        std::string_view word = spec.substr(0, end);
        // The rest is cut off before the empty-word test, so doubled spaces are skipped and the
        // loop still advances.
        spec = end == std::string_view::npos ? std::string_view() : spec.substr(end + 1);
        if (word.empty()) continue;
        auto unreadable = [&] {
            return std::logic_error("argument rule `" + std::string(word) + "` of command " + command + " cannot be read");
        };
        Param p;
        auto colon = word.find(':');
        if (colon == std::string_view::npos || colon == 0) throw unreadable();
        p.key = std::string(word.substr(0, colon));
        std::string_view type = word.substr(colon + 1);
        // The "?" is peeled off before the brackets, so "ids:[i64]?" is an optional list, while
        // "ids:[i64?]" keeps an inner "?" and is rejected below.
        if (type.ends_with('?')) {
            p.optional = true;
            type.remove_suffix(1);
        }
        // A bracket on one side only is refused. This also guarantees at least two characters
        // before the `size() - 2` below, which would wrap around on a lone "[".
        if (type.starts_with('[') != type.ends_with(']')) throw unreadable();
        if (type.starts_with('[')) {
            p.list = true;
            type = type.substr(1, type.size() - 2);
        }
        if (type.empty() || type.find_first_of("[]?:") != std::string_view::npos) throw unreadable();
        static const std::map<std::string_view, Kind> KINDS = {
            {"u64", Kind::U64},     {"idx", Kind::Index},   {"i64", Kind::I64},  {"text", Kind::Text},
            {"path", Kind::Text},   {"flag", Kind::Flag},   {"count", Kind::Count}, {"height", Kind::Height},
            {"any", Kind::Any}};
        if (auto it = KINDS.find(type); it != KINDS.end()) p.kind = it->second;
        else {
            // A word that is no known kind is taken as a record's name, so a misspelt kind passes
            // here and demands an object when the command is called.
            p.kind = Kind::Record;
            p.record = std::string(type);
        }
        out.push_back(std::move(p));
    }
    return out;
}

// Checks one value against its kind; throws json::DataError with the reader's description.
void check_value(const Param& p, const json::Value& value) {
    // The readers run only for what they throw. Their results are dropped, and the body later
    // reads the raw value again.
    json::Reader reader(value);
    switch (p.kind) {
        // These three kinds share one check; whether an index or a count is in range is left to
        // the body.
        case Kind::U64:
        case Kind::Index:
        case Kind::Count: (void)reader.u64(); break;
        case Kind::Height: (void)reader.u32(); break;
        case Kind::I64: (void)reader.i64(); break;
        case Kind::Text: (void)reader.str(); break;
        case Kind::Flag: (void)reader.boolean(); break;
        case Kind::Any: break;
        case Kind::Record:
            if (p.record == "AddRequest") (void)model::read_add_request(reader);
            else if (p.record == "JobAction") (void)model::read_action(reader);
            else if (p.record == "Query") (void)library::Query::read(reader);
            else reader.object("struct " + p.record);
            break;
    }
}

// Reads the arguments in the table's order; throws Refusal with the first one's text.
Args read_args(const Command& command, const shell::Invocation& call) {
    Args args;
    for (const auto& p : command.params) {
        // Arguments that are not an object count as having no keys, so the first required one is
        // reported missing.
        const json::Value* value = call.args.is_object() ? json::at(call.args, {p.key}) : nullptr;
        // For an optional argument null equals absent, and it is left out of `args`. A null for a
        // required one goes on to the kind check.
        if (!value || (p.optional && value->is_null())) {
            if (p.optional) continue;
            if (!value)
                throw Refusal(invalid_args(p.key, call.cmd, "command " + call.cmd + " missing required key " + p.key));
        }
        try {
            if (p.list) {
                json::Reader list(*value);
                const auto n = list.size("a sequence");
                for (std::size_t i = 0; i < n; ++i) check_value(p, (*value)[i]);
            } else {
                check_value(p, *value);
            }
        } catch (const json::DataError& error) {
            throw Refusal(invalid_args(p.key, call.cmd, error.what()));
        }
        // Only keys named in the command's rules get here; extra keys sent by the page never reach
        // the body.
        args.given.emplace(p.key, *value);
    }
    return args;
}

// One group's rows into the table; `bodies` is every body bound so far, by the command it
// was bound to.
void add_rows(const Group& rows, std::map<std::string, Command, std::less<>>& out,
              std::map<BodyFn, std::string_view>& bodies) {
    for (const auto& row : rows) {
        const std::string name(row.name);
        if (name.empty()) throw std::logic_error("command without a name");
        if (!row.body) throw std::logic_error("command without a body: " + name);
        if (out.contains(name)) throw std::logic_error("command bound twice: " + name);
        // `emplace` keeps the earlier entry, so `at->second` still names the first command. This
        // catches a copied row whose body was not changed.
        if (auto [at, fresh] = bodies.emplace(row.body, row.name); !fresh)
            throw std::logic_error("one body bound to two commands: " + std::string(at->second) + " and " + name);
        Command c;
        c.mode = row.mode;
        c.params = parse_params(row.params, name);
        c.body = row.body;
        c.needs_app = row.needs_app;
        out.emplace(name, std::move(c));
    }
}

std::map<std::string, Command, std::less<>> build_table(const std::vector<const Group*>& all) {
    std::map<std::string, Command, std::less<>> out;
    std::map<BodyFn, std::string_view> bodies;
    for (const auto* rows : all) add_rows(*rows, out, bodies);
    return out;
}

const std::map<std::string, Command, std::less<>>& table() {
    // Built once, at first use. If building throws, the static stays uninitialised and the next
    // call tries again, so a faulty row keeps failing rather than leaving half a table.
    static const auto TABLE = build_table(groups());
    return TABLE;
}

void run(const Command& command, const shell::Invocation& call) {
    try {
        // Tested before the arguments are read, so a call that comes too early gets this text even
        // if its arguments are wrong too.
        if (command.needs_app && !app()) throw Refusal("state not managed for field `app` on command `" + call.cmd + "`");
        auto args = read_args(command, call);
        // The body's result resolves the reply; anything thrown by the checks or the body lands in
        // the catch below and rejects it, so no exception leaves the thread.
        call.reply->resolve(command.body(call, args));
    } catch (...) {
        call.reply->reject(e(std::current_exception()));
    }
}

// Async commands, each on a thread of its own; a thread the system refuses waits for one of
// ours to end.
platform::ThreadSet& workers() {
    // Never deleted, so no destructor runs on the set at exit while commands may still be running.
    static auto* set = new platform::ThreadSet();
    return *set;
}

}  // namespace

// For key `id` and command `category_delete` the text starts "invalid args `id` for command
// `category_delete`: " and ends with the reason.
std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " + std::string(reason);
}

// Bodies whose row says `needs_app` is false are not screened by `run`, so this test is what
// refuses them if they ask too early.
queue::Core core_of() {
    auto held = app();
    if (!held) throw Refusal("state not managed: App");
    return held->core;
}

std::string e(std::exception_ptr error) { return error_text(std::move(error)); }

const std::vector<const Group*>& groups() {
    // The order decides which of two clashing rows is reported as the second.
    static const std::vector<const Group*> ALL = {
        &downloads_rows(),     &library_rows(),    &categories_rows(), &language_model_rows(),
        &tasks_rows(),         &media_rows(),      &presets_rows(),    &tools_rows(),
        &subscriptions_rows(), &assistants_rows(), &extension_rows(),  &phone_rows(),
        &sign_in_rows(),       &settings_rows(),   &window_rows(),     &updates_rows(),
    };
    return ALL;
}

// Builds a table and throws it away; the one the door uses is untouched.
void check_table(const std::vector<const Group*>& all) { (void)build_table(all); }

// False means only that the name is unknown. True means the call was taken on, and an Async
// command may still be running then.
bool invoke_handler(shell::Invocation& call) {
    const auto& all = table();
    auto it = all.find(call.cmd);
    if (it == all.end()) return false;
    const Command& command = it->second;
    if (command.mode == Mode::Main) {
        run(command, call);
        return true;
    }
    // `call` is copied because the caller's object may be gone before the thread ends; `command`
    // can be a reference because the table is static and does not change.
    workers().spawn([&command, call]() { run(command, call); });
    return true;
}

namespace {
CommandHook& command_hook() {
    static CommandHook hook;
    return hook;
}
}  // namespace

void set_command_hook(CommandHook hook) { command_hook() = std::move(hook); }

void invoke_gate(shell::Invocation call) {
    // The hook comes before the permission check. When it returns true nothing below answers the
    // call, so the hook must have seen to the reply.
    if (const auto& hook = command_hook(); hook && hook(call)) return;
    // Checked before the name is looked up, so a view that may not call a command gets the same
    // refusal whether or not the command exists.
    if (!login::allowed(call.label, call.cmd)) {
        SPDLOG_WARN("界面 {} 不允许调用 {}", call.label, call.cmd);
        call.reply->reject(i18n::fill("{cmd} 不允许在这里调用", {{"cmd", call.cmd}}));
        return;
    }
    if (!invoke_handler(call)) call.reply->reject("Command " + call.cmd + " not found");
}

}  // namespace klipso_desktop
