// One tool call from start to end: settings, lookup, call log, events, gates, dispatch; and the
// error convention every tool follows.
#include "core/ai/agent.hpp"

#include <chrono>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/util.hpp"
#include "core/queue/queue.hpp"
#include "core/store/library.hpp"

namespace agent {

namespace {

// The arguments that only advanced mode lets through, present whatever their value.
constexpr std::array<std::string_view, 4> ADVANCED{"ffmpeg_args", "ytdlp_args", "aria2_args", "aria2_threads"};

// Takes the record by value: the time stamp lands on this copy, so the caller can go on filling in
// its own record and announce it again at the end.
void announce(const queue::Core& core, CallRecord record) {
    record.at = util::now_ms();
    core.emit(model::Event{model::event::AgentCall{to_json(record)}});
}

// The gate that refuses the call, if any.
std::optional<std::string> gate(const config::Settings& settings, const Tool& found, const json::Value& args) {
    // The first gate that matches gives the answer, so a call that fails several of them reports
    // only the widest: access as a whole, then the single tool, then its arguments.
    if (!settings.mcp_on) return "ACCESS_OFF: " + i18n::text("用户在 Klipso 里关闭了 AI 助手访问");
    if (tool_off(settings, found.name))
        return "TOOL_OFF: " + i18n::fill("用户关闭了「{tool}」这个功能", {{"tool", i18n::dynamic(found.title)}});
    // The listed keys count by presence, so {"aria2_threads": null} is refused too, while
    // overwrite counts only when flag reads it as true. Arguments that are not an object have no
    // keys to look up and pass this gate.
    if (!settings.adv && args.is_object()) {
        bool advanced = flag(args, "overwrite") ||
                        std::ranges::any_of(ADVANCED, [&](std::string_view key) { return args.contains(key); });
        if (advanced)
            return "ADVANCED_MODE_OFF: " + i18n::text("这些参数需要用户在 Klipso 的「AI 助手」页里打开「高级模式」");
    }
    return std::nullopt;
}

}  // namespace

// Builds the copy of the arguments that goes to the call log and the events. The tool itself is
// given the untouched args, so masking here never changes what runs.
json::Value recorded_args(const json::Value& args) {
    if (!args.is_object()) return args;
    json::Value out = args;
    for (std::string_view key : {"ytdlp_args", "aria2_args", "ffmpeg_args"}) {
        auto it = out.find(key);
        if (it == out.end() || !it->is_array()) continue;
        // Masked as the tool reads the list: its strings in order, other items passed over.
        std::vector<std::string> texts;
        // The strings are gathered first so that mask_args gets the whole list in one call and can
        // judge an argument together with its neighbours.
        for (const auto& item : *it)
            if (item.is_string()) texts.push_back(item.get<std::string>());
        auto masked = queue::mask_args(texts);
        std::size_t next = 0;
        // This second pass must pick items by the same test as the first, or the masked texts
        // would land on the wrong ones. With ["--x", 5, "y"], masked[0] goes to index 0, the 5
        // stays, and masked[1] goes to index 2.
        for (auto& item : *it)
            if (item.is_string() && next < masked.size()) item = masked[next++];
    }
    return out;
}

// Takes apart the "CODE: message" convention at the first ": ". "BAD_ARGS: a: b" gives BAD_ARGS
// and "a: b"; "Error: x" has lower-case letters before the separator, so it gives FAILED with the
// whole text.
std::pair<std::string, std::string> split_error(std::string_view text) {
    auto sep = text.find(": ");
    // A separator at position 0 has to be ruled out here, because all_of is true for an empty
    // range and would accept an empty code.
    if (sep != std::string_view::npos && sep > 0) {
        auto code = text.substr(0, sep);
        if (std::ranges::all_of(code, [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }))
            return {std::string(code), std::string(text.substr(sep + 2))};
    }
    return {"FAILED", std::string(text)};
}

// Turns an exception into the object stored in the call log and sent with the closing event. An
// exception without any text still gives a full object, with error FAILED and an empty message.
json::Value error_json(std::exception_ptr error) {
    auto texts = errors::messages(error);
    auto [code, message] = split_error(texts.empty() ? std::string_view() : std::string_view(texts.front()));
    json::Value out = json::Value::object();
    out["error"] = code;
    out["message"] = message;
    // The failure's own fields are laid over the object and may replace error, but message stays
    // the one split from the exception's first text.
    if (auto failure = errors::failure_in(error)) {
        json::Value form = errors::to_json(*failure);
        if (form.is_object())
            for (auto& [key, value] : form.items())
                if (key != "message") out[key] = value;
    }
    return out;
}

// An unknown tool throws before call_start, so it leaves no row and no event. From there on, a
// gate's refusal and a tool's exception share one path: both are logged, announced and then thrown
// to the caller.
json::Value call(const queue::Core& core, std::string_view who, std::string_view name, const json::Value& args,
                 std::stop_token stop) {
    // Reloading comes before the settings are read, so the gates and adv below work on the fresh
    // values.
    core.reload_settings();
    auto settings = core.settings();
    const Tool* found = tool(name);
    if (!found) throw errors::Error(i18n::fill("没有这个工具：{name}", {{"name", name}}));

    CallRecord record;
    record.who = who;
    record.tool = display_name(found->name);
    record.args = recorded_args(args);
    // The row must exist before the first event goes out, since its id is what the event carries
    // and what call_end later closes.
    record.id = core.library().call_start(record.who, record.tool, record.args);
    record.st = "run";
    // A steady clock keeps the duration right even if the system time is changed during a call.
    auto started = std::chrono::steady_clock::now();
    announce(core, record);

    std::optional<json::Value> value;
    std::exception_ptr error;
    // The refusal is packed as an exception without being thrown, so that the closing code below
    // treats it like a tool's own error.
    if (auto refused = gate(settings, *found, args)) {
        error = std::make_exception_ptr(errors::Error(*refused));
    } else {
        try {
            value = dispatch(who, found->name, core, args, settings.adv, stop);
        } catch (...) {
            error = std::current_exception();
        }
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

    // A failure to close the row replaces the outcome and sends no closing event: the row
    // stays "run" until the next start marks it interrupted.
    record.ms = ms;
    // Exactly one of value and error is set at this point, so an empty value means that error can
    // be rethrown.
    if (value) {
        core.library().call_end(record.id, true, *value, ms);
        record.st = "ok";
        // Copied rather than moved, because the value is still needed as the return value after
        // the record has been given away.
        record.res = *value;
        announce(core, std::move(record));
        return std::move(*value);
    }
    auto object = error_json(error);
    core.library().call_end(record.id, false, object, ms);
    record.st = "err";
    record.res = std::move(object);
    announce(core, std::move(record));
    // The caller gets the original exception with its type intact; the JSON form is only for the
    // log and the event.
    std::rethrow_exception(error);
}

// Every tool name needs its own arm here: one that the lookup in call knows but this chain does
// not ends in the same "no such tool" error. Only convert, subtitle and trim receive adv, and the
// arms that just read the library or list presets take no stop token.
json::Value dispatch(std::string_view who, std::string_view name, const queue::Core& core, const json::Value& args,
                     bool adv, std::stop_token stop) {
    if (name == "download") return download(core, who, args, stop);
    if (name == "convert") return convert(core, args, adv, stop);
    if (name == "subtitle") return subtitle(core, args, adv, stop);
    if (name == "trim") return trim(core, args, adv, stop);
    if (name == "concat") return concat(core, args, stop);
    if (name == "library_query") return library_query(core, args);
    if (name == "search_cues") return search_cues(core, args);
    if (name == "get_cues") return get_cues(core, args);
    if (name == "library_categories") return library_categories(core);
    if (name == "library_set_category") return library_set_category(core, args, stop);
    if (name == "library_add_tag") return library_add_tag(core, args, stop);
    if (name == "preset_run") return preset_run(core, who, args, stop);
    if (name == "preset_list") return preset_list(core);
    if (name == "share_video") return share_video(core, args, stop);
    throw errors::Error(i18n::fill("没有这个工具：{name}", {{"name", name}}));
}

}  // namespace agent
