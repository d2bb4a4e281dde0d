// The command door: the gate that asks which view may call what, the table of every command
// with its arguments and the thread it runs on, the reading of the arguments, and the bodies
// that live in the command layer. A command whose body another part builds answers that it is
// not there yet, after its arguments were read like every other's.
#include <charconv>
#include <map>
#include <mutex>

#include <spdlog/spdlog.h>

#include "core/base/i18n.hpp"
#include "core/platform/threads.hpp"
#include "core/queue/subs.hpp"
#include "core/store/library.hpp"
#include "desktop/commands/door.hpp"
#include "desktop/desktop.hpp"
#include "desktop/error_text.hpp"
#include "desktop/login/login.hpp"
#include "desktop/services.hpp"

namespace klipso_desktop {

namespace {

// Main bodies run on the thread that calls invoke_handler, which returns only after they have
// answered, so a slow one holds that thread up. Async bodies get a worker thread and may still be
// running after it returned.
enum class Mode { Main, Async };

// What an argument must be. A "?" in the table marks an optional one; "[...]" a list.
enum class Kind { U64, Index, I64, Text, Flag, Count, Height, Record, Any };

struct Param {
    std::string key;
    Kind kind = Kind::Any;
    bool optional = false;
    bool list = false;
    std::string record;  // the record's name in messages
};

using Body = std::function<json::Value(const shell::Invocation&, const Args&)>;

struct Command {
    Mode mode = Mode::Main;
    std::vector<Param> params;
    Body body;  // empty: built by a later part
    bool needs_app = true;
};

// Turns a row's argument words into Params, in the order read_args then checks them. "id:i64
// add:text?" gives a required I64 `id` and an optional Text `add`; an empty spec gives no Params.
std::vector<Param> parse_params(std::string_view spec) {
    std::vector<Param> out;
    while (!spec.empty()) {
        auto end = spec.find(' ');
        std::string_view word = spec.substr(0, end);
        // Without a further blank this was the last word, so the rest becomes empty and ends the
        // loop; adding 1 to npos would wrap to 0 and start the spec over.
        spec = end == std::string_view::npos ? std::string_view() : spec.substr(end + 1);
        if (word.empty()) continue;
        Param p;
        auto colon = word.find(':');
        p.key = std::string(word.substr(0, colon));
        std::string_view type = word.substr(colon + 1);
        // The mark comes off before the brackets are looked at, so an optional list is written
        // "[i64]?". In "[i64?]" the mark would stay inside the brackets, and "i64?" would be taken
        // for a record's name.
        if (type.ends_with('?')) {
            p.optional = true;
            type.remove_suffix(1);
        }
        if (type.starts_with('[')) {
            p.list = true;
            type = type.substr(1, type.size() - 2);
        }
        static const std::map<std::string_view, Kind> KINDS = {
            {"u64", Kind::U64},     {"idx", Kind::Index},   {"i64", Kind::I64},  {"text", Kind::Text},
            {"path", Kind::Text},   {"flag", Kind::Flag},   {"count", Kind::Count}, {"height", Kind::Height},
            {"any", Kind::Any}};
        if (auto it = KINDS.find(type); it != KINDS.end()) p.kind = it->second;
        else {
            // A name outside KINDS is a record, not an error: a mistyped "u46" would make the
            // command demand an object there.
            p.kind = Kind::Record;
            p.record = std::string(type);
        }
        out.push_back(std::move(p));
    }
    return out;
}

// Checks one value against its kind; throws json::DataError with the reader's description.
void check_value(const Param& p, const json::Value& value) {
    // Only the checking counts here: the values read are thrown away, and the bodies read the raw
    // JSON again through Args. read_args takes lists apart first, so `value` is a single element.
    json::Reader reader(value);
    switch (p.kind) {
        case Kind::U64:
        case Kind::Index:
        case Kind::Count: (void)reader.u64(); break;
        case Kind::Height: (void)reader.u32(); break;
        case Kind::I64: (void)reader.i64(); break;
        case Kind::Text: (void)reader.str(); break;
        case Kind::Flag: (void)reader.boolean(); break;
        case Kind::Any: break;
        case Kind::Record:
            // These three records are read in full, so a bad field is refused before the body
            // runs. Any other record, such as Edit or TrimOpts, is only checked to be an object,
            // and its fields are left to the body.
            if (p.record == "AddRequest") (void)model::read_add_request(reader);
            else if (p.record == "JobAction") (void)model::read_action(reader);
            else if (p.record == "Query") (void)library::Query::read(reader);
            else reader.object("struct " + p.record);
            break;
    }
}

std::string invalid(std::string_view key, std::string_view cmd, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " + std::string(reason);
}

// Reads the arguments in the table's order; throws Refusal with the first one's text.
Args read_args(const Command& command, const shell::Invocation& call) {
    Args args;
    for (const auto& p : command.params) {
        // Arguments that are no object count as none given: a command with only optional ones, or
        // with no arguments, still runs, and a required one is refused as missing.
        const json::Value* value = call.args.is_object() ? json::at(call.args, {p.key}) : nullptr;
        // null for an optional argument is the same as leaving it out, so bodies see one case.
        // null for a required one goes on to check_value, where Kind::Any takes it and the other
        // kinds try to read it as their type.
        if (!value || (p.optional && value->is_null())) {
            if (p.optional) continue;
            if (!value)
                throw Refusal(invalid(p.key, call.cmd, "command " + call.cmd + " missing required key " + p.key));
        }
        try {
            if (p.list) {
                json::Reader list(*value);
                // An empty list passes; a command that needs at least one entry has to check that
                // itself. The first bad element ends the reading, and the refusal names the
                // argument, not the element's place.
                const auto n = list.size("a sequence");
                for (std::size_t i = 0; i < n; ++i) check_value(p, (*value)[i]);
            } else {
                check_value(p, *value);
            }
        } catch (const json::DataError& error) {
            throw Refusal(invalid(p.key, call.cmd, error.what()));
        }
        // The raw JSON is kept, and only for keys the table names: anything else a page sends is
        // ignored without an error and never gets into Args.
        args.given.emplace(p.key, *value);
    }
    return args;
}

// Takes the place of a missing body. table() lets it run without the App, so such a command
// answers with its argument errors first and with this refusal once they are right.
json::Value later(const shell::Invocation& call, const Args&) {
    throw Refusal(i18n::fill("{cmd} 还不能用", {{"cmd", call.cmd}}));
}

// ---- the bodies of this layer ----

json::Value library_count(const shell::Invocation&, const Args&) { return core_of().library().count(); }

// The event goes out only after the store call has returned; when that throws, no event is sent
// and run() rejects the call. The merge, the reorder and the tag clearing below keep the same
// order.
json::Value category_delete(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    core.library().delete_category(a.i64("id"));
    core.emit_library();
    return nullptr;
}

json::Value category_merge(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    core.library().merge_category(a.i64("from"), a.i64("into"));
    core.emit_library();
    return nullptr;
}

json::Value category_reorder(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    core.library().reorder_categories(a.ids("ids"));
    core.emit_library();
    return nullptr;
}

json::Value ai_tags_clear(const shell::Invocation&, const Args&) {
    auto core = core_of();
    auto removed = core.library().clear_ai_tags();
    core.emit_library();
    return removed;
}

json::Value subs_list(const shell::Invocation&, const Args&) { return subs::view(core_of()); }

json::Value sub_remove(const shell::Invocation&, const Args& a) {
    auto core = core_of();
    subs::remove(core, a.i64("id"));
    return subs::view(core);
}

// Longer than any link a site hands out; a page that sends more sends something else.
constexpr std::size_t MAX_LINK = 64 * 1024;

json::Value add_job(const shell::Invocation&, const Args& a) {
    auto request = model::read_add_request(json::Reader(*a.get("req")));
    // size() counts bytes, and the limit itself passes: 65,536 bytes are accepted, 65,537 refused.
    // The check has to stand before the add, which takes the request by move.
    if (request.url.size() > MAX_LINK) throw Refusal(i18n::text("这个链接太长了，不像是视频链接"));
    return model::to_json(*core_of().add(std::move(request)));
}

json::Value job_action(const shell::Invocation&, const Args& a) {
    core_of().act(a.u64("id"), model::read_action(json::Reader(*a.get("action"))));
    return nullptr;
}

json::Value pause_all(const shell::Invocation&, const Args&) {
    core_of().pause_all();
    return nullptr;
}

json::Value resume_all(const shell::Invocation&, const Args&) {
    core_of().resume_all();
    return nullptr;
}

json::Value set_variant(const shell::Invocation&, const Args& a) {
    core_of().set_variant(a.u64("id"), a.u64("idx"));
    return nullptr;
}

json::Value js_log(const shell::Invocation&, const Args& a) {
    // Only the exact level "error" is logged as one; any other text, "warn" included, passes
    // false.
    ui_log(a.text("level") == "error", a.text("msg"));
    return nullptr;
}

json::Value open_url_cmd(const shell::Invocation&, const Args& a) {
    open_url(a.text("url"));
    return nullptr;
}

json::Value open_path_cmd(const shell::Invocation&, const Args& a) {
    open_path(a.text("path"));
    return nullptr;
}

json::Value reveal_cmd(const shell::Invocation&, const Args& a) {
    reveal(a.opt_text("path"));
    return nullptr;
}

json::Value media_src_cmd(const shell::Invocation&, const Args& a) { media_server::media_src(a.text("path")); }

json::Value remote_status(const shell::Invocation& call, const Args&) { return remote_cmds::status(call); }

// name, mode, arguments, body (none: a later part's).
struct Row {
    std::string_view name;
    Mode mode;
    std::string_view params;
    // Null both for a body that a group supplies and for one that does not exist yet; table()
    // tells the two apart by looking the name up in bound_bodies().
    BodyFn body;
    // Counts only together with a body in the same row: a group's body brings its own flag, and
    // `later` runs without the App whatever stands here.
    bool needs_app = true;
};

constexpr Mode M = Mode::Main;
constexpr Mode A = Mode::Async;

// A new command needs its row here first: without one a call is answered as not found unless the
// hook takes it, and a group's body of that name makes table() throw.
const std::vector<Row>& rows() {
    static const std::vector<Row> ROWS = {
        // queue and jobs
        {"add_job", M, "req:AddRequest", add_job},
        {"job_action", M, "id:u64 action:JobAction", job_action},
        {"pause_all", M, "", pause_all},
        {"resume_all", M, "", resume_all},
        {"set_variant", M, "id:u64 idx:idx", set_variant},
        {"choose_entries", M, "id:u64 ids:[text]", nullptr},
        {"take_sniffed", M, "url:text", nullptr},
        {"task_cancel", M, "id:u64", nullptr},
        // library items and saved sites
        {"library_query", M, "q:Query", nullptr},
        {"library_get", M, "id:i64", nullptr},
        {"library_count", M, "", library_count},
        {"library_tags", M, "id:i64 add:text? remove:text?", nullptr},
        {"library_remove", M, "id:i64", nullptr},
        {"library_trash", A, "id:i64", nullptr},
        {"library_find_url", A, "url:text", nullptr},
        {"library_import", A, "paths:[path]", nullptr},
        {"library_cues", A, "id:i64 lang:text?", nullptr},
        {"library_cues_search", A, "q:text per:count? kind:text?", nullptr},
        {"site_open", A, "id:i64", nullptr},
        {"site_open_project", A, "id:i64", nullptr},
        {"site_snapshot", M, "id:i64", nullptr},
        {"site_project_dir", M, "id:i64", nullptr},
        {"copy_files", A, "ids:[i64]", nullptr},
        {"library_frames", A, "id:i64 n:count?", nullptr},
        {"library_waveform", A, "id:i64 n:count?", nullptr},
        {"subtitle_tracks", A, "id:i64 refresh:flag?", nullptr},
        // categories
        {"library_categories", M, "", nullptr},
        {"category_save", M, "id:i64? name:text desc:text?", nullptr},
        {"category_delete", M, "id:i64", category_delete},
        {"category_merge", M, "from:i64 into:i64", category_merge},
        {"category_reorder", M, "ids:[i64]", category_reorder},
        {"asset_set_category", M, "ids:[i64] cat:i64?", nullptr},
        {"ai_tags_clear", M, "", ai_tags_clear},
        {"categorize_estimate", M, "", nullptr},
        {"categorize_propose", A, "", nullptr},
        {"categorize_apply", M, "edits:[Edit]", nullptr},
        {"categorize_discard", M, "", nullptr},
        {"categorize_rest", A, "", nullptr},
        // media tasks and tools
        {"task_trim", A, "id:i64 opts:TrimOpts", nullptr},
        {"task_convert", A, "id:i64 format:text height:height? quality:text?", nullptr},
        {"task_subtitle", A, "id:i64 opts:SubOpts burn:flag", nullptr},
        {"task_concat", A, "ids:[i64]", nullptr},
        {"task_cut_lines", A, "lines:[CutLine]", nullptr},
        {"library_share", A, "id:i64", nullptr},
        {"install_whisper", A, "model:text?", nullptr},
        {"engine_update", A, "force:flag?", nullptr},
        {"engine_status", A, "", nullptr},
        {"deps_status", A, "", nullptr},
        {"llm_test", A, "", nullptr},
        {"preset_trial", A, "preset:Preset assetId:i64?", nullptr},
        // subscriptions
        {"subs_list", M, "", subs_list},
        {"sub_add", A, "url:text mode:text? fmt:text?", nullptr},
        {"sub_check", A, "id:i64?", nullptr},
        {"sub_update", M, "id:i64 mode:text? fmt:text?", nullptr},
        {"sub_item", M, "id:i64 act:text", nullptr},
        {"sub_remove", M, "id:i64", sub_remove},
        // settings, presets and dialogs
        {"set_settings", M, "patch:any", nullptr},
        {"set_presets", M, "presets:[Preset]", nullptr},
        {"preset_check", M, "preset:Preset", nullptr},
        {"choose_save_dir", A, "", nullptr},
        {"save_dir_label", M, "", nullptr},
        {"pick_audio_file", A, "", nullptr},
        {"pick_folder", A, "title:text?", nullptr},
        {"proxy_status", A, "", nullptr},
        // AI assistants
        {"agent_info", M, "", nullptr},
        {"mcp_status", M, "", nullptr},
        {"mcp_config_plan", M, "client:text", nullptr},
        {"mcp_config_write", M, "client:text", nullptr},
        {"export_skill", A, "", nullptr},
        // browser extension
        {"extension_status", M, "", nullptr},
        {"extension_register", M, "", nullptr},
        {"extension_test", A, "", nullptr},
        {"extension_path", M, "", nullptr},
        {"extension_install_help", M, "browser:text?", nullptr},
        // phone server
        {"remote_status", M, "", remote_status, false},
        {"remote_enable", A, "on:flag", nullptr},
        {"remote_pairing", M, "refresh:flag?", nullptr},
        {"remote_revoke", M, "id:text", nullptr},
        // window, clipboard, links and files
        {"boot", M, "", nullptr},
        {"page_painted", M, "", nullptr},
        {"window_ctl", M, "action:text", nullptr},
        {"js_log", M, "level:text msg:text", js_log, false},
        {"clip_check", M, "", nullptr},
        {"read_clipboard", M, "", nullptr},
        {"copy_text", M, "text:text", nullptr},
        {"drag_link", M, "", nullptr},
        {"open_url", M, "url:text", open_url_cmd, false},
        {"open_path", M, "path:path", open_path_cmd, false},
        {"reveal", M, "path:text?", reveal_cmd, false},
        {"media_src", M, "path:path", media_src_cmd, false},
        // sign-in
        {"login_open", A, "url:text? site:text? jobId:u64? kind:text?", nullptr},
        {"login_done", A, "", nullptr},
        {"login_close", M, "jobId:u64?", nullptr},
        {"login_cancel", M, "", nullptr},
        {"login_sites", A, "", nullptr},
        {"login_logout", A, "site:text", nullptr},
        {"login_browser", A, "on:flag", nullptr},
        {"login_bar_state", M, "", nullptr},
        {"login_show_extension", M, "", nullptr},
        // self-update
        {"app_update_status", M, "", nullptr},
        {"app_update_check", A, "", nullptr},
        {"app_update_download", A, "", nullptr},
        {"app_update_restart", A, "", nullptr},
    };
    return ROWS;
}

// The groups' bodies by name; a body bound twice or to no row is a fault of the build.
std::map<std::string_view, Bound> bound_bodies() {
    std::map<std::string_view, Bound> out;
    for (const auto* group : {&window_bodies(), &library_bodies(), &service_bodies(), &task_bodies(), &tool_bodies(),
                              &login_bodies(), &update_bodies()})
        for (const auto& b : *group)
            if (!out.emplace(b.name, b).second) throw std::logic_error("command body bound twice: " + std::string(b.name));
    return out;
}

const std::map<std::string, Command, std::less<>>& table() {
    // Built on the first call and only read after that, so worker threads may keep references into
    // it. A logic_error leaves it unbuilt and goes to the caller of invoke_handler, outside the
    // try in run(), and the next call starts over.
    static const auto TABLE = [] {
        auto bound = bound_bodies();
        std::map<std::string, Command, std::less<>> out;
        for (const auto& row : rows()) {
            Command c;
            c.mode = row.mode;
            c.params = parse_params(row.params);
            bool needs_app = row.needs_app;
            BodyFn body = row.body;
            if (auto it = bound.find(row.name); it != bound.end()) {
                if (body) throw std::logic_error("command body bound twice: " + std::string(row.name));
                body = it->second.body;
                needs_app = it->second.needs_app;
                // A body that has found its row leaves the map, so whatever is still there after
                // the loop belongs to no command.
                bound.erase(it);
            }
            c.body = body ? Body(body) : Body(later);
            c.needs_app = body ? needs_app : false;
            // emplace keeps the first entry of a name and drops a later one, so each name may
            // stand in rows() only once.
            out.emplace(std::string(row.name), std::move(c));
        }
        if (!bound.empty()) throw std::logic_error("command body for no command: " + std::string(bound.begin()->first));
        return out;
    }();
    return TABLE;
}

void run(const Command& command, const shell::Invocation& call) {
    try {
        // Asked before the arguments are read: without the App even a call with bad arguments gets
        // this text. The flag is false for commands that run without it, such as js_log.
        if (command.needs_app && !app()) throw Refusal("state not managed for field `app` on command `" + call.cmd + "`");
        auto args = read_args(command, call);
        // The body finishes before resolve is called, so one that throws goes straight to the
        // reject below. Refusals, argument errors and failures inside the core all reach the page
        // this way.
        call.reply->resolve(command.body(call, args));
    } catch (...) {
        call.reply->reject(e(std::current_exception()));
    }
}

// Async commands, each on a thread of its own; a thread the system refuses waits for one of
// ours to end.
platform::ThreadSet& workers() {
    // Never deleted, so no destructor runs at exit while a command's thread may still be using the
    // set.
    static auto* set = new platform::ThreadSet();
    return *set;
}

}  // namespace

queue::Core core_of() {
    auto held = app();
    if (!held) throw Refusal("state not managed: App");
    return held->core;
}

std::string e(std::exception_ptr error) { return error_text(std::move(error)); }

bool invoke_handler(shell::Invocation& call) {
    const auto& all = table();
    auto it = all.find(call.cmd);
    // False means one thing, that the name is not in the table. A command that was refused or
    // failed has answered for itself through run() and still counts as handled.
    if (it == all.end()) return false;
    const Command& command = it->second;
    if (command.mode == Mode::Main) {
        run(command, call);
        return true;
    }
    // The thread may outlive this function: `command` can be a reference because the table lasts
    // as long as the program, but `call` has to be copied, since the caller's own ends when
    // invoke_gate returns. True is returned without waiting for the answer.
    workers().spawn([&command, call]() { run(command, call); });
    return true;
}

namespace {
CommandHook& command_hook() {
    static CommandHook hook;
    return hook;
}
}  // namespace

// The hook is held without a lock, so it has to be set while no other thread can be in
// invoke_gate.
void set_command_hook(CommandHook hook) { command_hook() = std::move(hook); }

// The way in for a view's call: the hook is asked first, then the view's right to the command,
// then the table. A view without the right and an unknown name are rejected here; the rest is
// answered by run(), at once or from a worker.
void invoke_gate(shell::Invocation call) {
    // A hook that returns true has taken the call over, its answer included, since nothing below
    // runs; false lets the call go on as if there were no hook.
    if (const auto& hook = command_hook(); hook && hook(call)) return;
    if (!login::allowed(call.label, call.cmd)) {
        SPDLOG_WARN("界面 {} 不允许调用 {}", call.label, call.cmd);
        call.reply->reject(i18n::fill("{cmd} 不允许在这里调用", {{"cmd", call.cmd}}));
        return;
    }
    if (!invoke_handler(call)) call.reply->reject("Command " + call.cmd + " not found");
}

}  // namespace klipso_desktop
