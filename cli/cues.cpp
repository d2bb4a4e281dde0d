// `klipso query` and `klipso cues`: one AI tool call each, in the desktop application when it
// answers and in-process otherwise, its JSON result printed as lines for people.
#include <cmath>

#include "cli/backends.hpp"
#include "cli/cli.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"

namespace klipso {

namespace {

// Widths count characters, not bytes or display columns.
std::string right(std::string_view text, std::size_t width) {
    auto n = text::count_chars(text);
    return std::string(n < width ? width - n : 0, ' ') + std::string(text);
}

std::string left(std::string_view text, std::size_t width) {
    auto n = text::count_chars(text);
    return std::string(text) + std::string(n < width ? width - n : 0, ' ');
}

const json::Value& member(const json::Value& value, std::string_view key) {
    static const json::Value none;
    const json::Value* found = json::at(value, {key});
    return found ? *found : none;
}

// A string's text; the empty text for anything else.
std::string text_of(const json::Value& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

double seconds_of(const json::Value& value) { return value.is_number() ? value.get<double>() : 0; }

// Compact JSON; a missing value shows as null.
std::string as_json(const json::Value& value) { return json::dump(value); }

const json::Value& array_or_empty(const json::Value& value) {
    static const json::Value empty = json::Value::array();
    return value.is_array() ? value : empty;
}

void print(const Printed& printed) {
    std::fwrite(printed.out.data(), 1, printed.out.size(), stdout);
    std::fwrite(printed.err.data(), 1, printed.err.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

Printed query_text(const json::Value& result) {
    Printed printed;
    for (const auto& item : array_or_empty(member(result, "items"))) {
        printed.out += right(as_json(member(item, "asset_id")), 5) + "  " + left(text_of(member(item, "type")), 6) +
                       " " + left(i18n::dynamic(text_of(member(item, "source"))), 10) + " " +
                       text_of(member(item, "title")) + "\n";
    }
    printed.err = i18n::fill("共 {n} 项", {{"n", as_json(member(result, "count"))}}) + "\n";
    return printed;
}

Printed cues_search_text(const json::Value& result) {
    Printed printed;
    for (const auto& group : array_or_empty(member(result, "results"))) {
        const auto& item = member(group, "item");
        printed.out += right(as_json(member(item, "asset_id")), 5) + "  " + text_of(member(item, "title")) + "\n";
        for (const auto& line : array_or_empty(member(group, "lines")))
            printed.out += std::string(7, ' ') + right(util::clock(seconds_of(member(line, "start"))), 8) + "  " +
                           text_of(member(line, "text")) + "\n";
        const auto& more = member(group, "more_lines");
        if (more.is_number()) {
            double n = more.get<double>();
            if (n > 0 && n == std::floor(n))
                printed.out += std::string(7, ' ') + i18n::fill("还有 {n} 句", {{"n", as_json(more)}}) + "\n";
        }
    }
    printed.err = i18n::fill("{n} 句，在 {m} 个素材里", {{"n", as_json(member(result, "lines"))},
                                                      {"m", as_json(member(result, "items"))}}) +
                  "\n";
    return printed;
}

Printed cues_get_text(const json::Value& result) {
    Printed printed;
    const auto& list = member(result, "cues");
    for (const auto& cue : array_or_empty(list))
        printed.out += right(util::clock(seconds_of(member(cue, "start"))), 8) + " → " +
                       left(util::clock(seconds_of(member(cue, "end"))), 8) + "  " + text_of(member(cue, "text")) + "\n";
    if (!list.is_array() || list.empty())
        printed.err = i18n::text("这条素材还没有逐句字幕，先在素材库里生成字幕") + "\n";
    return printed;
}

std::pair<std::string, json::Value> cues_request(Args args) {
    if (args.size() < 2 || (args[1] != "search" && args[1] != "get"))
        throw Usage(i18n::text("用法：klipso cues search <词> 或 klipso cues get <编号> [--lang 语言]"));
    json::Value call = json::Value::object();
    if (args[1] == "search") {
        std::string words;
        for (std::size_t i = 2; i < args.size(); ++i) words += (i > 2 ? " " : "") + args[i];
        if (text::trim(words).empty()) throw Usage(i18n::text("要写搜什么：klipso cues search <词>"));
        call["q"] = words;
        call["per"] = 5;
        call["limit"] = 20;
        return {"search_cues", std::move(call)};
    }
    auto id = args.size() > 2 ? json::parse_integer(args[2]) : std::nullopt;
    if (!id) throw Usage(i18n::text("要写素材编号：klipso cues get <编号>"));
    call["asset_id"] = *id;
    auto lang = arg_val(args, "--lang");
    call["lang"] = lang ? json::Value(*lang) : json::Value();
    return {"get_cues", std::move(call)};
}

int query(Args args) {
    auto where = paths();
    Auto backend(where, std::make_shared<CoreSlot>());
    json::Value call = json::Value::object();
    call["q"] = args.size() > 1 ? json::Value(args[1]) : json::Value();
    call["limit"] = 50;
    print(query_text(backend.call(CALLER, "library_query", call)));
    return 0;
}

int cues(Args args) {
    auto where = paths();
    Auto backend(where, std::make_shared<CoreSlot>());
    auto [tool, call] = cues_request(args);
    auto result = backend.call(CALLER, tool, call);
    print(tool == "search_cues" ? cues_search_text(result) : cues_get_text(result));
    return 0;
}

}  // namespace klipso
