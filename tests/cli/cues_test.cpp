// `klipso query` and `klipso cues`: the tool call each command line makes, the lines printed
// for a tool's result, and the program itself on an in-process core.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "core/base/i18n.hpp"
#include "core/queue/queue.hpp"
#include "core/store/library.hpp"
#include "support/core_support.hpp"
#include "support/test_support.hpp"
#include "tests/cli/program.hpp"

using json::Value;
using testing_support::LangGuard;
using testing_support::TempDir;
namespace fs = std::filesystem;

TEST(CliCues, EachCommandLineMakesOneToolCall) {
    LangGuard lang;
    i18n::set_current(i18n::Lang::ZhCN);
    const std::string usage = "用法：klipso cues search <词> 或 klipso cues get <编号> [--lang 语言]";
    const std::string words = "要写搜什么：klipso cues search <词>";
    const std::string number = "要写素材编号：klipso cues get <编号>";
    // A row that expects a usage error can stop after the second value, since the members left out
    // become empty strings.
    struct Case {
        std::vector<std::string> argv;
        std::string usage;  // the usage error, or empty
        std::string tool;
        std::string args;
    };
    // The words of a search are joined with one space and otherwise kept, so " a" keeps its
    // leading space, but words that are only blanks count as none. An asset number may carry a
    // sign: "-3" and "+7" give -3 and 7. A lone "+", trailing letters and twenty nines, which are
    // more than 64 bits can hold, are refused. A --lang with nothing after it gives null, the same
    // as no --lang.
    const Case cases[] = {
        {{"cues"}, usage},
        {{"cues", "find", "x"}, usage},
        {{"cues", "search"}, words},
        {{"cues", "search", " ", "\t"}, words},
        {{"cues", "search", "hello", "world"}, "", "search_cues", R"({"q":"hello world","per":5,"limit":20})"},
        {{"cues", "search", " a"}, "", "search_cues", R"({"q":" a","per":5,"limit":20})"},
        {{"cues", "get"}, number},
        {{"cues", "get", "12a"}, number},
        {{"cues", "get", "+"}, number},
        {{"cues", "get", "99999999999999999999"}, number},
        {{"cues", "get", "-3"}, "", "get_cues", R"({"asset_id":-3,"lang":null})"},
        {{"cues", "get", "+7", "--lang", "en"}, "", "get_cues", R"({"asset_id":7,"lang":"en"})"},
        {{"cues", "get", "7", "--lang"}, "", "get_cues", R"({"asset_id":7,"lang":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.back());
        try {
            auto [tool, args] = klipso::cues_request(c.argv);
            // Reaching this line means nothing was thrown, so a row that expected an error fails
            // here and shows its message. The catch below works the other way round: a row without
            // an expected error has an empty usage, which the thrown text won't match.
            EXPECT_EQ(c.usage, "");
            EXPECT_EQ(tool, c.tool);
            EXPECT_EQ(json::dump(args), c.args);
        } catch (const klipso::Usage& e) {
            EXPECT_EQ(e.what(), c.usage);
        }
    }
}

TEST(CliCues, ResultsPrintAsAlignedLinesWithTheSummaryApart) {
    LangGuard lang;
    i18n::set_current(i18n::Lang::ZhCN);
    // The number is right-aligned to five places and a missing one prints as null; the source is
    // padded to ten characters. That counts characters, not screen columns: four Chinese
    // characters get six spaces, then the separator. The eleven letters of example.com overflow
    // and push the title along. A source that isn't text, like the 5 here, and a missing title are
    // left blank.
    auto listed = klipso::query_text(Value::parse(R"({"items": [
        {"asset_id": 7, "type": "video", "source": "哔哩哔哩", "title": "猫"},
        {"asset_id": 12345, "type": "audio", "source": 5},
        {"type": "page", "source": "example.com", "title": "t"}], "count": 3})"));
    EXPECT_EQ(listed.out,
              "    7  video  哔哩哔哩       猫\n"
              "12345  audio             \n"
              " null  page   example.com t\n");
    EXPECT_EQ(listed.err, "共 3 项\n");
    // Items that are not a list give no rows instead of an error, and a missing count is printed
    // as null, not worked out from the rows.
    EXPECT_EQ(klipso::query_text(Value::parse(R"({"items": {}})")).out, "");
    EXPECT_EQ(klipso::query_text(Value::parse(R"({"items": []})")).err, "共 null 项\n");

    // Times are rounded to whole seconds: 3725.5 becomes 3726, which is 3600 + 120 + 6, or
    // 1:02:06. A start of 0 prints as blank, just like a missing one. The line about more
    // sentences appears only for the 4; the values 0, -2, 1.5 and a missing one give none.
    auto found = klipso::cues_search_text(Value::parse(R"({"results": [
        {"item": {"asset_id": 3, "title": "Talk"},
         "lines": [{"start": 3725.5, "text": "late"}, {"start": 0, "text": "first"}, {"text": "no time"}],
         "more_lines": 4},
        {"item": {"asset_id": 4, "title": "A"}, "lines": [], "more_lines": 0},
        {"item": {"asset_id": 5, "title": "B"}, "more_lines": -2},
        {"item": {"asset_id": 6, "title": "C"}, "more_lines": 1.5},
        {"item": {"asset_id": 7, "title": "D"}}], "lines": 9, "items": 5})"));
    EXPECT_EQ(found.out,
              "    3  Talk\n"
              "        1:02:06  late\n"
              "                 first\n"
              "                 no time\n"
              "       还有 4 句\n"
              "    4  A\n"
              "    5  B\n"
              "    6  C\n"
              "    7  D\n");
    // Both numbers come from the result's own totals. Only three lines are listed above, with four
    // more announced, yet the summary says 9.
    EXPECT_EQ(found.err, "9 句，在 5 个素材里\n");

    // The cues are printed in the order received, so the late one stays first. An end of 61
    // seconds gives 1:01, and a start of 0 leaves the column blank but keeps its width.
    auto lines = klipso::cues_get_text(Value::parse(R"({"cues": [
        {"start": 3725.5, "end": 3727, "text": "late"}, {"start": 0, "end": 61, "text": "first"}]})"));
    EXPECT_EQ(lines.out, " 1:02:06 → 1:02:07   late\n         → 1:01      first\n");
    EXPECT_EQ(lines.err, "");
    const std::string none = "这条素材还没有逐句字幕，先在素材库里生成字幕\n";
    // An empty list and a value that is no list get the same hint, on standard error, so standard
    // output holds nothing but cues.
    EXPECT_EQ(klipso::cues_get_text(Value::parse(R"({"cues": []})")).err, none);
    EXPECT_EQ(klipso::cues_get_text(Value::parse(R"({"cues": "x"})")).err, none);
}

namespace {

// A data folder with a small library, and the program run on it without a desktop application.
struct Library {
    TempDir dir;
    std::int64_t talk = 0;
    // KLIPSO_HOME is added in the constructor, once dir exists. A test that needs other values
    // changes a copy of the map.
    std::map<std::string, std::optional<std::string>> env{{"KLIPSO_LANG", "zh-CN"}, {"KLIPSO_LOG", std::nullopt}};

    Library() {
        env["KLIPSO_HOME"] = dir.path().string();
        auto o = testing_support::core_options(dir.path());
        auto core = queue::Core::open(std::move(o));
        library::NewAsset a;
        a.kind = "video";
        a.title = "Talk about cats";
        a.site = "YouTube";
        a.path = dir.path() / "talk.mp4";
        // The number is kept for the tests that ask for this item's cues; in a fresh library it is
        // 1, and the second item gets 2.
        talk = core.library().add(a);
        // The newer item is filed a moment later, so that the listing's newest-first order
        // tells the two apart.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        // The same record is filed again with a new title and path, so kind and site carry over to
        // the second item.
        a.title = "Quiet";
        a.path = dir.path() / "quiet.mp4";
        (void)core.library().add(a);
        // The later cue is stored first on purpose: the test of `cues get` can then see that the
        // program lists them by time.
        core.library().set_cues(talk, "en", "platform", {{3725.5, 3727, "cats are great"}, {0, 2, "hello cats"}});
        // The core is shut down before any program runs on the folder, as each program opens a
        // core of its own there.
        core.shutdown();
    }
    // The caller gives only the arguments and the program's path is put in front. What comes back
    // has been started but not waited for, so wait() comes before its status and output are
    // judged.
    std::unique_ptr<cli_test::Program> run(std::vector<std::string> args) const {
        args.insert(args.begin(), cli_test::klipso_bin());
        return std::make_unique<cli_test::Program>(std::move(args), env);
    }
};

}  // namespace

TEST(CliCuesE2E, CommandsCallTheToolsOnAnInProcessCore) {
    Library lib;
    auto listed = lib.run({"query"});
    ASSERT_EQ(listed->wait(), 0) << listed->err();
    EXPECT_EQ(listed->out(), "    2  video  YouTube    Quiet\n"
                             "    1  video  YouTube    Talk about cats\n");
    EXPECT_EQ(listed->err(), "共 2 项\n");
    // Only the first word after `query` is searched for; the extra one neither narrows the result
    // nor causes an error.
    auto one = lib.run({"query", "Quiet", "ignored"});
    ASSERT_EQ(one->wait(), 0) << one->err();
    EXPECT_EQ(one->out(), "    2  video  YouTube    Quiet\n");

    // The two words are searched as the phrase "cats are". The other cue, "hello cats", holds only
    // one of them and is not listed, so the summary counts one sentence.
    auto found = lib.run({"cues", "search", "cats", "are"});
    ASSERT_EQ(found->wait(), 0) << found->err();
    EXPECT_EQ(found->out(), "    1  Talk about cats\n        1:02:06  cats are great\n");
    EXPECT_EQ(found->err(), "1 句，在 1 个素材里\n");

    auto lines = lib.run({"cues", "get", std::to_string(lib.talk)});
    ASSERT_EQ(lines->wait(), 0) << lines->err();
    // Sorted by start, unlike the order they were stored in: the cue from 0 to 2 comes first, with
    // its start left blank.
    EXPECT_EQ(lines->out(), "         → 0:02      hello cats\n 1:02:06 → 1:02:07   cats are great\n");
    // An item without cues in the chosen language is no failure: the status is 0, and the hint
    // goes to standard error.
    auto none = lib.run({"cues", "get", "2", "--lang", "fr"});
    ASSERT_EQ(none->wait(), 0) << none->err();
    EXPECT_EQ(none->out(), "");
    EXPECT_EQ(none->err(), "这条素材还没有逐句字幕，先在素材库里生成字幕\n");

    // Usage errors (2) print only the usage; a tool's refusal ends with 1.
    auto usage = lib.run({"cues", "get", "12a"});
    EXPECT_EQ(usage->wait(), 2);
    EXPECT_EQ(usage->out(), "");
    // Each run is a new process that reads the settings again, so writing the file here is enough
    // to make the next command refuse.
    testing_support::write_text(config::Paths::portable(lib.dir.path()).settings(), R"({"mcpOn": false})");
    auto off = lib.run({"query"});
    EXPECT_EQ(off->wait(), 1);
    EXPECT_EQ(off->out(), "");
    EXPECT_NE(off->err().find("用户在 Klipso 里关闭了 AI 助手访问"), std::string::npos) << off->err();

    // Without any data folder (a user with no home) even a cues command without a sub-command
    // fails with 1.
    auto env = lib.env;
    env["KLIPSO_HOME"] = std::nullopt;
    env["HOME"] = std::nullopt;
    env["XDG_DATA_HOME"] = std::nullopt;
    // Another user id is taken on because clearing the variables may not be enough: a home can
    // also be found through the user database. Changing the id needs the rights of root.
    cli_test::Program lost({"/usr/bin/setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", cli_test::klipso_bin(), "cues"},
                           env);
    // With a data folder, a bare `cues` would be a usage error and end with 2. The 1 shows that
    // the folder is looked up before the sub-command is judged.
    EXPECT_EQ(lost.wait(), 1);
    EXPECT_EQ(lost.out(), "");
}

// One item whose file name is not UTF-8 (written by another program, or an older system)
// never makes the listing fail for the whole library: it is shown with its name repaired.
TEST(CliCuesE2E, AnItemWithANameThatIsNotUtf8LeavesTheListingWhole) {
    Library lib;
    {
        auto core = queue::Core::open(testing_support::core_options(lib.dir.path()));
        library::NewAsset a;
        a.kind = "video";
        // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. In the listing, the one in the
        // title becomes a single U+FFFD and the text around it stays.
        a.title = "Odd \xff name";
        a.site = "YouTube";
        a.path = lib.dir.path() / "odd\xfe.mp4";
        (void)core.library().add(a);
        core.shutdown();
    }
    auto listed = lib.run({"query"});
    ASSERT_EQ(listed->wait(), 0) << listed->err();
    EXPECT_EQ(listed->out(), "    3  video  YouTube    Odd \uFFFD name\n"
                             "    2  video  YouTube    Quiet\n"
                             "    1  video  YouTube    Talk about cats\n");
    EXPECT_EQ(listed->err(), "共 3 项\n");
}

// An answer that a running desktop application gives the command line speaks the command
// line's language, whatever the desktop's own is.
TEST(CliCuesE2E, AnAnswerFromTheDesktopSpeaksTheCallersLanguage) {
    Library lib;
    const auto paths = config::Paths::portable(lib.dir.path());
    struct Case {
        std::string desktop, caller, refusal;
    };
    // The two sides differ in both rounds and swap languages between them, so an answer in the
    // desktop's own language, or in one fixed language, fails at least one round.
    for (const auto& c : {Case{"zh-CN", "en", "The library has no item with id 999"},
                          Case{"en", "zh-CN", "素材库里没有 id 为 999 的素材"}}) {
        SCOPED_TRACE(c.caller);
        std::error_code ec;
        // What the previous round left must go first: an old control.json would end the wait below
        // before the new desktop was ready, and an old request log would satisfy the last check by
        // itself. The error code keeps a missing file from throwing.
        fs::remove(paths.control(), ec);
        fs::remove(paths.root / "requests.jsonl", ec);
        cli_test::Program desktop({cli_test::desktop_bin(), paths.root.string(), "serve"}, {{"KLIPSO_LANG", c.desktop}});
        ASSERT_TRUE(cli_test::eventually([&] { return fs::exists(paths.control()); }));
        auto env = lib.env;
        env["KLIPSO_LANG"] = c.caller;
        // The library holds only items 1 and 2, so 999 brings the refusal whose language is being
        // tested.
        cli_test::Program asked({cli_test::klipso_bin(), "cues", "get", "999"}, env);
        EXPECT_EQ(asked.wait(), 1);
        EXPECT_NE(asked.err().find(c.refusal), std::string::npos) << asked.err();
        // The desktop answered, not a core of the command line's own.
        EXPECT_NE(testing_support::read_text(paths.root / "requests.jsonl").find("/v1/call"), std::string::npos);
    }
}
