// The AI tool table and its argument readers, without a core: lookup, display names, the
// switched-off test, the lenient getters, the schemas, the error convention and the download
// tool's argument rules.
#include <gtest/gtest.h>

#include <set>

#include "core/ai/agent.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "support/test_support.hpp"

using agent::LinkKind;
using testing_support::error_message;
using json::Value;
using Strings = std::optional<std::vector<std::string>>;

namespace {

class AgentTable : public ::testing::Test {
protected:
    // The expected messages are Chinese catalogue texts, so the language is fixed before each test
    // instead of being left to the machine.
    void SetUp() override { i18n::set_current(i18n::Lang::ZhCN); }
};

}  // namespace

// The cases fit one order of steps: leading dotted prefixes go first, then an underscore prefix,
// and the dots that are left turn into underscores. library.set_category behind the prefix thus
// becomes library_set_category. Case and blanks are not forgiven, and a name made only of prefixes
// finds nothing.
TEST_F(AgentTable, LookupFindsCanonicalNamesThroughEveryPrefix) {
    struct Case {
        const char* name;
        const char* found;  // nullptr: nothing
    };
    const Case cases[] = {
        {"download", "download"},
        {"klipso.download", "download"},
        {"klipso_download", "download"},
        {"klipso.klipso.download", "download"},
        {"klipso.klipso_download", "download"},
        {"klipso_klipso.download", nullptr},  // the "klipso." behind a removed "klipso_" stays
        {"library.query", "library_query"},
        {"klipso.library.query", "library_query"},
        {"klipso_library.query", "library_query"},
        {"klipso.library.set_category", "library_set_category"},
        {"Download", nullptr},
        {" download", nullptr},
        {"download ", nullptr},
        {"", nullptr},
        {"klipso.", nullptr},
        {"klipso.klipso_", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const agent::Tool* t = agent::tool(c.name);
        if (!c.found) {
            EXPECT_EQ(t, nullptr);
            continue;
        }
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->name, c.found);
        EXPECT_EQ(t, agent::tool(c.found));  // the one static entry
    }
}

TEST_F(AgentTable, TheFourteenToolsAndTheirDisplayNames) {
    // The order counts, since the loop compares entry by entry with TOOLS. A display name turns
    // only the first underscore into a dot, so library_set_category shows as library.set_category
    // behind the prefix.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"download", "klipso.download"},
        {"convert", "klipso.convert"},
        {"subtitle", "klipso.subtitle"},
        {"trim", "klipso.trim"},
        {"concat", "klipso.concat"},
        {"library_query", "klipso.library.query"},
        {"search_cues", "klipso.search.cues"},
        {"get_cues", "klipso.get.cues"},
        {"library_categories", "klipso.library.categories"},
        {"library_set_category", "klipso.library.set_category"},
        {"library_add_tag", "klipso.library.add_tag"},
        {"preset_run", "klipso.preset.run"},
        {"preset_list", "klipso.preset.list"},
        {"share_video", "klipso.share.video"},
    };
    // Must stop the test on a mismatch, since the loop indexes TOOLS by the size of expected.
    ASSERT_EQ(agent::TOOLS.size(), expected.size());
    std::set<std::string> read_only;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& t = agent::TOOLS[i];
        EXPECT_EQ(t.name, expected[i].first);
        auto shown = agent::display_name(t.name);
        EXPECT_EQ(shown, expected[i].second);
        EXPECT_EQ(agent::tool(shown), &t) << shown;
        if (t.read_only) read_only.insert(std::string(t.name));
        // Every title is a catalogue text, translated where it is shown.
        EXPECT_NE(i18n::lookup(i18n::Lang::En, t.title).text, t.title) << t.title;
    }
    // Compared as a whole set, so a tool that gains or loses the read-only flag fails here until
    // this list is changed.
    EXPECT_EQ(read_only, (std::set<std::string>{"library_query", "search_cues", "get_cues", "library_categories",
                                                "preset_list"}));
}

TEST_F(AgentTable, SwitchedOffTools) {
    struct Case {
        std::vector<std::string> off;
        std::set<std::string> switched;
    };
    // Entries may use the same spellings as a lookup. The unknown "no_such_tool" and the miscased
    // "Trim" switch nothing off and do not disturb the entries beside them.
    const Case cases[] = {
        {{}, {}},
        {{"download"}, {"download"}},
        {{"klipso.download"}, {"download"}},
        {{"klipso_download"}, {"download"}},
        {{"klipso.klipso.download"}, {"download"}},
        {{"klipso.trim", "no_such_tool"}, {"trim"}},
        {{"Trim", "klipso.library.set_category"}, {"library_set_category"}},
    };
    for (const auto& c : cases) {
        config::Settings settings;
        settings.tools_off = c.off;
        std::set<std::string> got;
        // Asks about every tool, not only the listed ones, so an entry that switches off too much
        // is noticed as well.
        for (const auto& t : agent::TOOLS)
            if (agent::tool_off(settings, t.name)) got.insert(std::string(t.name));
        EXPECT_EQ(got, c.switched) << ::testing::PrintToString(c.off);
    }
}

TEST_F(AgentTable, LenientGetters) {
    auto args = Value::parse(R"({"blank": "  \t", "wide": "　", "padded": "  a b  ", "num": 5, "yes": true,
        "text_true": "true", "list": [1], "mixed": ["a", 1, null, "", "b"], "plain": "a", "empty": []})");
    EXPECT_EQ(agent::s(args, "blank"), std::nullopt);
    EXPECT_EQ(agent::s(args, "wide"), std::nullopt);  // a full-width blank is blank
    EXPECT_EQ(agent::s(args, "padded"), "  a b  ");
    EXPECT_EQ(agent::s(args, "num"), std::nullopt);
    EXPECT_EQ(agent::s(args, "missing"), std::nullopt);
    EXPECT_EQ(agent::s(Value("x"), "x"), std::nullopt);

    EXPECT_TRUE(agent::flag(args, "yes"));
    // Only a JSON true sets a flag; the text "true" and the number 5 do not.
    EXPECT_FALSE(agent::flag(args, "text_true"));
    EXPECT_FALSE(agent::flag(args, "list"));
    EXPECT_FALSE(agent::flag(args, "num"));
    EXPECT_FALSE(agent::flag(args, "missing"));

    // Elements that are not texts, here 1 and null, are dropped, while the empty text stays.
    EXPECT_EQ(agent::strs(args, "mixed"), (Strings{{"a", "", "b"}}));
    EXPECT_EQ(agent::strs(args, "plain"), std::nullopt);
    // An empty list stays different from a missing one. The raw argument rules depend on this,
    // because there an empty list counts as given.
    EXPECT_EQ(agent::strs(args, "empty"), (Strings{std::vector<std::string>{}}));
    EXPECT_EQ(agent::strs(args, "missing"), std::nullopt);
}

TEST_F(AgentTable, MergeKeepsPlacesAndAppends) {
    // b keeps its place and takes the new value, while c goes to the end; comparing the dumped
    // text checks the order too.
    auto merged = agent::merge(Value::parse(R"({"a": 1, "b": 2})"), Value::parse(R"({"b": 3, "c": 4})"));
    EXPECT_EQ(json::dump(merged), R"({"a":1,"b":3,"c":4})");
    // An addition that is not an object changes nothing, and a base that is not an object is
    // returned as it is.
    EXPECT_EQ(json::dump(agent::merge(Value::parse(R"({"a": 1})"), Value::array())), R"({"a":1})");
    EXPECT_EQ(json::dump(agent::merge(Value(5), Value::parse(R"({"a": 1})"))), "5");
}

TEST_F(AgentTable, SchemasMatchTheGoldenFileAndTheMetaSchema) {
    namespace fs = std::filesystem;
    for (const auto& t : agent::TOOLS) {
        auto golden = testing_support::read_text(testing_support::source_dir() / "tests/core/data" /
                                                 ("agent." + std::string(t.name) + "_schema.golden.json"));
        // Compares character by character, so key order, indentation and the final newline count.
        // A wanted change to a schema needs its golden file changed too.
        EXPECT_EQ(json::pretty(t.schema()) + "\n", golden) << t.name;
    }

    // Every schema a client is handed is a valid JSON Schema.
    testing_support::TempDir dir;
    Value all = Value::array();
    for (const auto& t : agent::TOOLS) all.push_back(t.schema());
    all.push_back(agent::schema_frame(agent::merge(agent::merge(agent::target_props(), agent::output_props("output file")),
                                                   agent::adv_ffmpeg())));
    testing_support::write_text(dir / "schemas.json", json::dump(all));
    // check_schema tests the schema itself, not data against it, and raises on the first bad one.
    // "valid" is printed after the loop, so any failure, a missing jsonschema package included,
    // leaves the output without it.
    auto ran = testing_support::run(
        {testing_support::python(), "-c",
         "import json, sys, jsonschema\n"
         "for s in json.load(open(sys.argv[1])):\n"
         "    jsonschema.Draft202012Validator.check_schema(s)\n"
         "print('valid')\n",
         (dir / "schemas.json").string()});
    EXPECT_EQ(ran.out, "valid\n");

    EXPECT_TRUE(agent::output_props("subtitle file")["output"]["description"].get<std::string>().starts_with(
        "Full path of the subtitle file, including the file name."));
}

TEST_F(AgentTable, SplitError) {
    struct Case {
        const char* text;
        const char* code;
        const char* message;
    };
    // A code is made of capitals and underscores and must be followed by a colon and a blank.
    // Otherwise the code is FAILED and the whole text is the message: "BAD1: x" fails on the
    // digit, "A:B" on the missing blank.
    const Case cases[] = {
        {"BAD_ARGS: 需要 url", "BAD_ARGS", "需要 url"},
        {"OUTPUT_EXISTS: a: b", "OUTPUT_EXISTS", "a: b"},  // only the first ": " splits
        {"Bad_ARGS: x", "FAILED", "Bad_ARGS: x"},
        {"BAD1: x", "FAILED", "BAD1: x"},
        {"BAD ARGS: x", "FAILED", "BAD ARGS: x"},
        {": x", "FAILED", ": x"},
        {"CANCELLED", "FAILED", "CANCELLED"},
        {"A:B", "FAILED", "A:B"},
    };
    for (const auto& c : cases) {
        auto [code, message] = agent::split_error(c.text);
        EXPECT_EQ(code, c.code) << c.text;
        EXPECT_EQ(message, c.message) << c.text;
    }
}

TEST_F(AgentTable, ErrorJsonKeepsTheErrorsMessageAndAppendsTheFailure) {
    auto failure = errors::Failure::make(errors::ErrorCode::NeedLogin, "要先登录", "ERROR: Sign in to confirm");
    failure.site = "YouTube";
    auto error = std::make_exception_ptr(errors::Tagged(failure, "DOWNLOAD_FAILED"));
    auto object = agent::error_json(error);
    std::vector<std::string> keys;
    for (auto& [k, v] : object.items()) keys.push_back(k);
    // "error" is the tag given to Tagged, while "code" names the kind of failure, so the two can
    // differ in one answer.
    EXPECT_EQ(keys, (std::vector<std::string>{"error", "message", "code", "raw", "action", "next", "site"}));
    EXPECT_EQ(object["error"], "DOWNLOAD_FAILED");
    EXPECT_EQ(object["message"], "要先登录");
    EXPECT_EQ(object["code"], "need_login");
    EXPECT_EQ(object["site"], "YouTube");

    // Context around the failure: the outermost text is split, the failure still found.
    std::exception_ptr nested;
    try {
        try {
            throw errors::FailureError(failure);
        } catch (...) {
            // throw_with_nested has to run inside the catch block, since it attaches the exception
            // being handled at that moment, here the failure.
            std::throw_with_nested(errors::Error("OUTPUT_NOT_WRITABLE: 外层"));
        }
    } catch (...) {
        nested = std::current_exception();
    }
    object = agent::error_json(nested);
    EXPECT_EQ(object["error"], "OUTPUT_NOT_WRITABLE");
    EXPECT_EQ(object["message"], "外层");
    EXPECT_EQ(object["code"], "need_login");
    // A cancellation carries no failure, so only the two basic keys appear. Its text has no colon
    // and so falls under FAILED as a whole, as in the SplitError table.
    EXPECT_EQ(json::dump(agent::error_json(std::make_exception_ptr(errors::Cancelled()))),
              R"({"error":"FAILED","message":"CANCELLED"})");
}

TEST_F(AgentTable, RecordedArgumentsMaskCredentials) {
    auto args = Value::parse(R"({"url": "https://a.test/v", "ytdlp_args": ["--password", 7, "hunter2",
        "--add-header", "Cookie: sid=1", "--username=me", "-f", "best"],
        "aria2_args": ["--header=Authorization: Bearer abc", "--header", "Proxy-Authorization: Basic xyz", "-x4"],
        "ffmpeg_args": ["-metadata", "title=x"], "other": ["--password", "kept"]})");
    auto kept = agent::recorded_args(args);
    // The secret is the next text after the option: the 7 is passed over and "hunter2" is masked.
    // In the form with an equals sign only the part behind the sign goes, and a header keeps its
    // name but loses its value.
    EXPECT_EQ(json::dump(kept["ytdlp_args"]),
              R"(["--password",7,"***","--add-header","Cookie: ***","--username=***","-f","best"])");
    EXPECT_EQ(json::dump(kept["aria2_args"]),
              R"(["--header=Authorization: ***","--header","Proxy-Authorization: ***","-x4"])");
    EXPECT_EQ(kept["ffmpeg_args"], args["ffmpeg_args"]);
    EXPECT_EQ(kept["other"], args["other"]);
    EXPECT_EQ(kept["url"], args["url"]);
    EXPECT_EQ(agent::recorded_args(Value("x")), Value("x"));
}

// ---- The download tool's argument rules ----

TEST_F(AgentTable, RawArgumentsByLinkKind) {
    // none means that the argument was not given, empty that it was given with nothing in it; the
    // table tells the two apart.
    const Strings none;
    const Strings empty{std::vector<std::string>{}};
    const Strings y{{"-f", "best"}};
    const Strings a{{"-x4"}};
    const std::string hls = "BAD_ARGS: M3U8 由 Klipso 自己的引擎下载，不接受 yt-dlp / aria2 参数";
    const std::string file = "BAD_ARGS: 这是媒体直链，由 aria2 下载，ytdlp_args 用不上，请改用 aria2_args";
    const std::string page = "BAD_ARGS: 这个链接由 yt-dlp 下载，aria2_args 用不上，请改用 ytdlp_args";
    struct Case {
        LinkKind kind;
        Strings ytdlp, aria2;
        Strings answer;
        std::string error;
    };
    // A kind uses one list at most. If that list is given, the other is dropped without a word; if
    // only the wrong one is given, the call is refused with a text naming the right one. HLS takes
    // neither, and undetected links follow the page rules.
    const Case cases[] = {
        {LinkKind::Hls, none, none, none, ""},
        {LinkKind::Hls, empty, none, none, hls},  // an empty list counts as given
        {LinkKind::Hls, none, a, none, hls},
        {LinkKind::File, none, none, none, ""},
        {LinkKind::File, empty, none, none, file},
        {LinkKind::File, y, a, a, ""},  // the yt-dlp list is dropped
        {LinkKind::File, none, empty, empty, ""},
        {LinkKind::Page, none, none, none, ""},
        {LinkKind::Page, none, empty, none, page},
        {LinkKind::Page, y, a, y, ""},
        {LinkKind::Undetected, none, a, none, page},
        {LinkKind::Undetected, y, none, y, ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        Strings got;
        // got is set only when the call returns, so the answer is compared only in the cases
        // without an error.
        auto error = error_message([&] { return got = agent::raw_args_for(c.kind, c.ytdlp, c.aria2); });
        EXPECT_EQ(error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(got, c.answer);
        }
    }
}

TEST_F(AgentTable, LiveLimit) {
    const std::string not_number = "BAD_ARGS: max_minutes 要写分钟数，比如 30";
    // Also the answer to "inf": it can be read as a number, yet it gets this text and not the one
    // about the upper limit.
    const std::string not_positive = "BAD_ARGS: max_minutes 要大于 0（单位是分钟）";
    const std::string too_long = "BAD_ARGS: 录直播最多录 180 分钟，max_minutes 请写 180 以内";
    struct Case {
        const char* who;
        const char* args;
        std::optional<std::uint64_t> secs;
        std::string error;
    };
    // For "claude" the default is 600 s and the most is 180 minutes. "命令行" has neither, so giving
    // nothing means no limit and 600 minutes become 36000 s. Seconds are rounded: 0.01 minutes are
    // 0.6 s and give 1.
    const Case cases[] = {
        {"claude", "{}", 600, ""},
        {"claude", R"({"max_minutes": null})", 600, ""},
        {"命令行", "{}", std::nullopt, ""},
        {"命令行", R"({"max_minutes": 600})", 36000, ""},
        {"claude", R"({"max_minutes": 180})", 10800, ""},
        {"claude", R"({"max_minutes": 180.5})", std::nullopt, too_long},
        {"claude", R"({"max_minutes": 0.01})", 1, ""},
        {"claude", R"({"max_minutes": 0.5})", 30, ""},
        {"claude", R"({"max_minutes": 0.0125})", 1, ""},  // 0.75 s rounds to 1
        {"claude", R"({"max_minutes": "30"})", 1800, ""},
        {"claude", R"({"max_minutes": " 2.5 "})", 150, ""},
        {"claude", R"({"max_minutes": 0})", std::nullopt, not_positive},
        {"claude", R"({"max_minutes": -0.0})", std::nullopt, not_positive},
        {"claude", R"({"max_minutes": "-0"})", std::nullopt, not_positive},
        {"claude", R"({"max_minutes": -3})", std::nullopt, not_positive},
        {"claude", R"({"max_minutes": "inf"})", std::nullopt, not_positive},
        {"claude", R"({"max_minutes": "abc"})", std::nullopt, not_number},
        {"claude", R"({"max_minutes": ""})", std::nullopt, not_number},
        {"claude", R"({"max_minutes": true})", std::nullopt, not_number},
        {"claude", R"({"max_minutes": [5]})", std::nullopt, not_number},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.who) + " " + c.args);
        std::optional<std::uint64_t> got;
        auto error = error_message([&] { return got = agent::live_limit(c.who, Value::parse(c.args)); });
        EXPECT_EQ(error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(got, c.secs);
        }
    }
}

TEST_F(AgentTable, SectionArgument) {
    const std::string bad_start = "BAD_ARGS: start 要写秒数或时间，比如 90 或 \"1:30\"";
    const std::string bad_end = "BAD_ARGS: end 要写秒数或时间，比如 90 或 \"1:30\"";
    struct Case {
        const char* args;
        // No section and no error means that the whole video is wanted.
        std::optional<model::Section> section;
        std::string error;
    };
    // Times are seconds or clock text: "1:02:03" is 3600 + 120 + 3 = 3723 s, and a full-width
    // colon works as well. "1:75" is refused because its seconds exceed 59. A missing start counts
    // as 0, but a start of 0 without an end selects nothing less than everything and is refused.
    const Case cases[] = {
        {"{}", std::nullopt, ""},
        {R"({"precise": false})", std::nullopt, ""},
        {R"({"start": 90})", model::Section{90, std::nullopt, false}, ""},
        {R"({"end": 30})", model::Section{0, 30, false}, ""},
        {R"({"start": "1：30", "end": "2:00", "precise": true})", model::Section{90, 120, true}, ""},
        {R"({"start": null, "end": "1:02:03"})", model::Section{0, 3723, false}, ""},
        {R"({"start": 0})", std::nullopt, "BAD_ARGS: 从头下到尾就是整个视频，不用选一段"},
        {R"({"start": 30, "end": 30})", std::nullopt, "BAD_ARGS: 结束时间要晚于开始时间"},
        {R"({"start": "1:75"})", std::nullopt, bad_start},
        {R"({"start": -5})", std::nullopt, bad_start},
        {R"({"start": true})", std::nullopt, bad_start},
        {R"({"start": "abc", "end": "x"})", std::nullopt, bad_start},  // start is read first
        {R"({"start": 5, "end": [1]})", std::nullopt, bad_end},
        {R"({"precise": true})", std::nullopt, "BAD_ARGS: precise 要和 start、end 一起用（只下一段时精确剪切）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        std::optional<model::Section> got;
        auto error = error_message([&] { return got = agent::section_arg(Value::parse(c.args)); });
        EXPECT_EQ(error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(got, c.section);
        }
    }
}

TEST_F(AgentTable, ItemList) {
    struct Case {
        const char* args;
        // Input that yields no item gives no value here, not an empty list.
        Strings items;
    };
    // A text is cut at commas, its parts are trimmed and empty parts dropped: " 1, 3 ,,5 " gives
    // 1, 3 and 5. A list is treated differently: its texts stay as they are, blank ones included,
    // and of its numbers 2 is kept while -1 and 1.5 are dropped, though a bare -1 or 2.5 is
    // accepted.
    const Case cases[] = {
        {R"({"items": "all"})", Strings{{"all"}}},
        {R"({"items": ["all"]})", Strings{{"all"}}},
        {R"({"items": " 1, 3 ,,5 "})", Strings{{"1", "3", "5"}}},
        {R"({"items": 3})", Strings{{"3"}}},
        {R"({"items": -1})", Strings{{"-1"}}},
        {R"({"items": 2.5})", Strings{{"2.5"}}},
        {R"({"items": ["a", 2, -1, 1.5, null, " ", ""]})", Strings{{"a", "2", " ", ""}}},
        {R"({"items": "  , "})", std::nullopt},
        {R"({"items": []})", std::nullopt},
        {R"({"items": true})", std::nullopt},
        {R"({"items": {"a": 1}})", std::nullopt},
        {R"({"items": null})", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(agent::item_list(Value::parse(c.args)), c.items) << c.args;
}
