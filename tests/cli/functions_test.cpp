// The command line's small functions: argument rules, output formats, recordings-left.json
// and the client's rebuilding of the desktop application's failure answers.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "cli/cli.hpp"
#include "core/api/client.hpp"
#include "core/base/i18n.hpp"
#include "core/queue/recordings.hpp"
#include "support/test_support.hpp"

using testing_support::LangGuard;
using testing_support::TempDir;

namespace {

// Each literal is copied into a std::string, so the returned vector owns its text. Word 0 is the
// command, not the program name, which puts the link at index 1; the download_args tests rely on
// that when they pass args[1].
std::vector<std::string> argv(std::initializer_list<const char*> items) { return {items.begin(), items.end()}; }

// The callers cast the result of the tested call to void, because there the call matters only for
// the klipso::Usage it throws.
std::string usage_of(const std::function<void()>& work) {
    return testing_support::error_message<klipso::Usage>(work);
}

}  // namespace

// With two --out options the first value, "a", wins. "--jsonx" must not count as "--json", so a
// prefix is no match. An option that stands last has no value after it and gives nullopt, the same
// answer as an option that is absent.
TEST(CliArgs, OptionsMatchWholeArgumentsAndTakeTheFirstValue) {
    auto a = argv({"download", "https://x.test/v", "--out", "a", "--out", "b", "--jsonx"});
    EXPECT_EQ(klipso::arg_val(a, "--out"), "a");
    EXPECT_FALSE(klipso::has(a, "--json"));
    EXPECT_TRUE(klipso::has(a, "--jsonx"));
    auto last = argv({"download", "https://x.test/v", "--out"});
    EXPECT_EQ(klipso::arg_val(last, "--out"), std::nullopt);
    EXPECT_EQ(klipso::arg_val(last, "--format"), std::nullopt);
}

TEST(CliArgs, LinkIsTheSecondArgument) {
    LangGuard lang;
    // The expected texts below are Chinese, so the language has to be set before the first message
    // is built.
    i18n::set_current(i18n::Lang::ZhCN);
    EXPECT_EQ(klipso::url_arg(argv({"probe", "https://x.test/v"}), "U"), "https://x.test/v");
    EXPECT_EQ(usage_of([] { (void)klipso::url_arg(argv({"probe"}), "U"); }), "U");
    // A word starting with two dashes in second place counts as a missing link, even though a
    // proper link follows it, so only the usage text comes back. A single dash as in "-x" is
    // instead quoted as a bad link, with the usage text on the next line.
    EXPECT_EQ(usage_of([] { (void)klipso::url_arg(argv({"probe", "--audio", "https://x.test/v"}), "U"); }), "U");
    EXPECT_EQ(usage_of([] { (void)klipso::url_arg(argv({"probe", "-x"}), "U"); }),
              "「-x」不像一个完整的链接（要以 http:// 或 https:// 开头）\nU");
    EXPECT_EQ(usage_of([] { (void)klipso::url_arg(argv({"probe", "x.test/v"}), "U"); }),
              "「x.test/v」不像一个完整的链接（要以 http:// 或 https:// 开头）\nU");
}

TEST(CliArgs, Headers) {
    LangGuard lang;
    i18n::set_current(i18n::Lang::ZhCN);
    auto got = klipso::headers(argv({"probe", "u", "--header", "  Referer :  https://r.test/ ", "--header", "X: 1",
                                     "--header", "X: 2", "--header", "Empty:"}));
    std::map<std::string, std::string> want{{"Empty", ""}, {"Referer", "https://r.test/"}, {"X", "2"}};
    EXPECT_EQ(got, want);
    // A --header at the very end has no value at all and gets its own message, different from the
    // one for a value without a colon.
    EXPECT_EQ(usage_of([] { (void)klipso::headers(argv({"probe", "u", "--header"})); }), "--header 后面要写「名字: 值」");
    EXPECT_EQ(usage_of([] { (void)klipso::headers(argv({"probe", "u", "--header", "nocolon"})); }),
              "--header 的格式是「名字: 值」");
    // The value after --header is also an argument of its own: "--header" there starts another one.
    EXPECT_EQ(usage_of([] { (void)klipso::headers(argv({"probe", "u", "--header", "--header"})); }),
              "--header 的格式是「名字: 值」");
}

TEST(CliArgs, SectionTexts) {
    struct Case {
        const char* text;
        std::optional<double> start;
        std::optional<double> end;
        bool parses;
    };
    // Times are turned into seconds: 1:23 is 60 + 23 = 83 and 4:56 is 240 + 56 = 296. An open
    // start becomes 0, while an open end stays nullopt. Hyphen, tilde, em dash, en dash and
    // fullwidth tilde all separate, and a run of them such as "--" counts as one separator. "1:00"
    // has no separator and is refused, as is text that is not a time on either side.
    const Case cases[] = {
        {"1:23-4:56", 83, 296, true}, {"-30", 0, 30, true},         {"90-", 90, std::nullopt, true},
        {"1:00--2:00", 60, 120, true}, {"5~10", 5, 10, true},        {"5\u201410", 5, 10, true},
        {" 5\u2013\uFF5E10 ", 5, 10, true}, {"1:00", {}, {}, false}, {"a-b", {}, {}, false},
        {"5-x", {}, {}, false},
    };
    for (const auto& c : cases) {
        auto got = model::Section::parse(c.text, true);
        // This has to be an ASSERT: if a text that should be refused were parsed, the loop would
        // go on to dereference an empty c.start.
        ASSERT_EQ(got.has_value(), c.parses) << c.text;
        if (!got) continue;
        EXPECT_EQ(got->start, *c.start) << c.text;
        // Both sides are optionals here, so an open end is compared as nullopt and needs no
        // special case.
        EXPECT_EQ(got->end, c.end) << c.text;
        EXPECT_TRUE(got->precise);
    }
}

TEST(CliArgs, DownloadToolArguments) {
    LangGuard lang;
    i18n::set_current(i18n::Lang::ZhCN);
    // --resolution stands last and has no value, so no resolution key may appear in the result.
    // "90-" becomes start 90.0 with a null end, and the format keeps its capitals.
    auto args = argv({"download", "https://x.test/v", "--items", "2,5", "--format", "MP4", "--section", "90-",
                      "--precise", "--audio", "--resolution"});
    // Comparing the dumped text fixes the order of the keys as well as their values. audio_only
    // and record_live are written even when false; start, end and precise appear only when a
    // section was given, as the second case shows.
    EXPECT_EQ(json::dump(klipso::download_args(args, args[1])),
              R"({"url":"https://x.test/v","audio_only":true,"record_live":false,"format":"MP4","items":"2,5",)"
              R"("start":90.0,"end":null,"precise":true})");
    // The spaces around 2.5 are dropped and the value arrives as a JSON number, not as a string.
    auto live = argv({"download", "https://x.test/v", "--record-live", "--max-minutes", " 2.5 "});
    EXPECT_EQ(json::dump(klipso::download_args(live, live[1])),
              R"({"url":"https://x.test/v","audio_only":false,"record_live":true,"max_minutes":2.5})");
    // "0-" has the valid form of a section, from 0 to an open end, but that is the whole video, so
    // it is refused as a usage error.
    EXPECT_EQ(usage_of([] {
                  auto a = argv({"download", "https://x.test/v", "--section", "0-"});
                  (void)klipso::download_args(a, a[1]);
              }),
              "从头下到尾就是整个视频，不用选一段");
}

// The folder after --out is refused in the user's words (the save-folder texts), in every
// language, before anything is fetched: never an AI tool's code and argument name.
TEST(CliArgs, SaveFoldersThatAreRefused) {
    LangGuard lang;
    struct Case {
        std::string folder;
        i18n::Lang language;
        std::string said;
    };
    // The refused path is quoted in a form that can be printed on one line: a line break shows as
    // ⏎, and a byte that is not UTF-8 shows as U+FFFD.
    const Case cases[] = {
        {"/tmp/a\nb", i18n::Lang::ZhCN, "保存位置「/tmp/a⏎b」的名字里有换行，换一个文件夹"},
        {"/tmp/a\nb", i18n::Lang::En, "The save location “/tmp/a⏎b” has a line break in its name. Choose another folder"},
        {"/tmp/x/../y", i18n::Lang::ZhCN, "保存位置「/tmp/x/../y」里有「..」，文件会存到别的文件夹去；请写出完整的路径"},
        {"/tmp/x/../y", i18n::Lang::De,
         "Der Speicherort „/tmp/x/../y“ enthält „..“, dadurch landen die Dateien in einem anderen Ordner. Schreib den "
         "vollständigen Pfad aus"},
        {"/tmp/\xff", i18n::Lang::ZhCN, "保存位置「/tmp/\uFFFD」的名字里有不是 UTF-8 的字符，换一个文件夹"},
    };
    for (const auto& c : cases) {
        // The language changes with each case, so it must be set before the call that builds the
        // message.
        i18n::set_current(c.language);
        EXPECT_EQ(usage_of([&] {
                      auto a = argv({"download", "https://x.test/v", "--out", c.folder.c_str()});
                      (void)klipso::download_args(a, a[1]);
                  }),
                  c.said)
            << c.folder;
    }
    i18n::set_current(i18n::Lang::ZhCN);
    // Two dots inside a name, as in "x..y", are no parent folder. Only a whole ".." component is
    // refused; spaces and Chinese characters pass.
    auto fine = argv({"download", "https://x.test/v", "--out", "/tmp/视频 x..y"});
    EXPECT_EQ(klipso::download_args(fine, fine[1])["output_dir"], "/tmp/视频 x..y");
}

TEST(CliOutput, FailureLines) {
    LangGuard lang;
    i18n::set_current(i18n::Lang::ZhCN);
    // The raw text is printed only when it adds something. It differs from the message here and
    // gets its own block; once it equals the message, or is empty, the block disappears and just
    // the first line and the hint remain.
    auto failure = errors::Failure::make(errors::ErrorCode::Live, "正在直播", "ERROR: live");
    auto hint = "下一步：这是正在进行的直播，要从现在开始录，下载时加上 --record-live\n";
    EXPECT_EQ(klipso::fail_text(failure), std::string("失败（live）：正在直播\n原始报错：\nERROR: live\n") + hint);
    failure.raw = failure.message;
    EXPECT_EQ(klipso::fail_text(failure), std::string("失败（live）：正在直播\n") + hint);
    failure.raw.clear();
    EXPECT_EQ(klipso::fail_text(failure), std::string("失败（live）：正在直播\n") + hint);
}

TEST(CliOutput, EveryCodeHasItsOwnHintInEveryLanguage) {
    LangGuard lang;
    for (auto language : {i18n::Lang::ZhCN, i18n::Lang::En, i18n::Lang::De}) {
        i18n::set_current(language);
        // The set is made anew for each language, so hints must differ from each other within one
        // language, while nothing is compared across languages.
        std::set<std::string> seen;
        // The cast relies on the error codes running from 0 to ERROR_CODE_COUNT - 1 without gaps.
        for (int i = 0; i < errors::ERROR_CODE_COUNT; ++i) {
            auto hint = errors::cli_hint(static_cast<errors::ErrorCode>(i));
            EXPECT_FALSE(hint.empty());
            EXPECT_TRUE(seen.insert(hint).second) << hint;
            // Only the source language may show Chinese.
            if (language != i18n::Lang::ZhCN) {
                EXPECT_EQ(hint.find("\xE7\x9A\x84"), std::string::npos) << hint;
            }
        }
    }
    i18n::set_current(i18n::Lang::ZhCN);
    EXPECT_EQ(errors::cli_hint(errors::ErrorCode::NeedLogin),
              "在 Klipso 里登录这个网站（或者在浏览器里登录后用插件下载），然后重试");
    EXPECT_EQ(errors::cli_hint(errors::ErrorCode::Unknown), "没认出是什么问题，可以把报错原文发给我们");
}

TEST(CliOutput, FileErrorsInTheCataloguesWords) {
    namespace fs = std::filesystem;
    struct Case {
        std::error_code code;
        std::string path;
        std::string text;
    };
    // ENOTDIR and EEXIST share one text, since in both cases something stands where a folder is
    // wanted. With an empty path, as in the EROFS case, the part that names the path is left out
    // altogether.
    const Case cases[] = {
        {{ENOTDIR, std::generic_category()}, "/data/x", "用不了 /data/x：路径上有一个文件，占了文件夹的位置"},
        {{EEXIST, std::generic_category()}, "/data/x", "用不了 /data/x：路径上有一个文件，占了文件夹的位置"},
        {{EISDIR, std::generic_category()}, "/data/settings.json", "用不了 /data/settings.json：这里要的是文件，却是一个文件夹"},
        {{EACCES, std::generic_category()}, "/data", "用不了 /data：没有权限"},
        {{ENOSPC, std::generic_category()}, "/data", "用不了 /data：磁盘满了"},
        {{EROFS, std::generic_category()}, "", "磁盘是只读的"},
        {{ENOENT, std::generic_category()}, "/gone", "用不了 /gone：这个位置不存在"},
    };
    for (const auto& c : cases) {
        // The English words given to filesystem_error must not show up: the text is built from the
        // error code and the path alone.
        EXPECT_EQ(klipso::io_text(fs::filesystem_error("cannot create directories", c.path, c.code)), c.text) << c.path;
        // Within a chain, the other links keep their words.
        auto error = std::make_exception_ptr(fs::filesystem_error("cannot create directories", c.path, c.code));
        try {
            try {
                std::rethrow_exception(error);
            } catch (...) {
                // throw_with_nested stores the exception being handled at that moment, so it has
                // to run inside the catch block. The outer catch then sees the Context with the
                // file error nested in it, and chain_text joins the two with ": ".
                std::throw_with_nested(errors::Context("外面"));
            }
        } catch (...) {
            EXPECT_EQ(klipso::chain_text(std::current_exception()), "外面: " + c.text);
        }
    }
}

TEST(CliOutput, HeadComesFirst) {
    auto body = json::parse(R"({"path":"/a","url":"typed elsewhere","ms":3})");
    // A field of the body beats the head's value but takes the head's position: url and ms come
    // from the body (3, not 12), yet stand right after ok. Only path follows behind them.
    EXPECT_EQ(json::dump(klipso::with_head(true, "https://x.test/v", 12, body)),
              R"({"ok":true,"url":"typed elsewhere","ms":3,"path":"/a"})");
    // An array has no named fields to merge, so just the head is left.
    EXPECT_EQ(json::dump(klipso::with_head(false, "u", 1, json::parse("[1,2]"))), R"({"ok":false,"url":"u","ms":1})");
    auto failure = errors::Failure::make(errors::ErrorCode::Network, "断了", "");
    EXPECT_EQ(json::dump(klipso::fail_json("u", 2, failure)),
              R"({"ok":false,"url":"u","ms":2,"code":"network","fail":)" + json::dump(errors::to_json(failure)) + "}");
}

TEST(CliOutput, SizesAndLengths) {
    LangGuard lang;
    i18n::set_current(i18n::Lang::En);
    EXPECT_EQ(klipso::mb(1'234'567), "1.2 MB");
    EXPECT_EQ(klipso::mb(std::nullopt), "size unknown");
    i18n::set_current(i18n::Lang::Fr);
    EXPECT_EQ(klipso::mb(1'234'567), "1,2 MB");
    // A length of 0 is shown as unknown, just like a missing one. 75 seconds is one minute and 15,
    // hence "1:15".
    EXPECT_EQ(klipso::secs(0), "?");
    EXPECT_EQ(klipso::secs(std::nullopt), "?");
    EXPECT_EQ(klipso::secs(75), "1:15");
}

TEST(CliRecordings, SweptFoldersAndTheLeftList) {
    TempDir dir;
    auto paths = config::Paths::portable(dir.path());
    struct Case {
        std::filesystem::path folder;
        bool swept;
    };
    // A folder counts only at its exact depth: hls-rec-1 directly in the work folder, or a job
    // folder directly under .klipso-tmp. The same name one level deeper, or a folder inside a job,
    // does not count, and neither does the empty path.
    const Case cases[] = {
        {paths.work / "hls-rec-1", true},
        {paths.videos / ".klipso-tmp" / "job-3", true},
        {paths.videos / ".klipso-tmp" / "job-3" / "raw", false},
        {paths.work / "other", false},
        {paths.work / "deeper" / "hls-rec-1", false},
        {paths.videos / "live.ts", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(recordings::swept(paths, c.folder), c.swept) << c.folder;

    // An empty list must not create the file.
    recordings::remember(paths, {});
    EXPECT_FALSE(std::filesystem::exists(paths.work / "recordings-left.json"));
    // The second call adds to the list instead of replacing it. The same folder is kept once,
    // whether it repeats within one call or comes back later spelled with a "." component, and the
    // order of first appearance stays.
    recordings::remember(paths, {paths.work / "hls-rec-1", paths.work / "hls-rec-1"});
    recordings::remember(paths, {paths.work / "." / "hls-rec-1", paths.work / "hls-rec-2"});
    std::vector<std::filesystem::path> want{paths.work / "hls-rec-1", paths.work / "hls-rec-2"};
    EXPECT_EQ(recordings::load(paths.work), want);
}

TEST(CliClient, FailureAnswersBecomeTheSameErrors) {
    LangGuard lang;
    i18n::set_current(i18n::Lang::ZhCN);
    auto fail = R"({"code":"unavailable","message":"没了","raw":"ERROR: gone"})";
    struct Case {
        std::string body;
        std::string text;
        std::optional<std::string> code;
        bool has_failure;
        bool tagged;
    };
    // A known code in front of the message makes the error Tagged, but code_in reports only the
    // separate "code" field, as with LOGIN_GONE. An error that is missing or not a string falls
    // back to the general text, and a fail object with an unknown code yields no failure.
    const Case cases[] = {
        {std::string(R"({"error":"DOWNLOAD_FAILED: 没了","fail":)") + fail + "}", "DOWNLOAD_FAILED: 没了", {}, true, true},
        {std::string(R"({"error":"没了","fail":)") + fail + "}", "没了", {}, true, false},
        {R"({"error":"这次登录已经结束了","code":"LOGIN_GONE"})", "这次登录已经结束了", "LOGIN_GONE", false, false},
        {"{}", "请求失败", {}, false, false},
        {R"({"error":5,"fail":{"code":"nonsense"}})", "请求失败", {}, false, false},
    };
    for (const auto& c : cases) {
        auto error = api::api_error(json::parse(c.body));
        EXPECT_EQ(errors::full_text(error), c.text) << c.body;
        EXPECT_EQ(errors::code_in(error), c.code) << c.body;
        EXPECT_EQ(errors::failure_in(error).has_value(), c.has_failure) << c.body;
        EXPECT_EQ(errors::find<errors::Tagged>(error).has_value(), c.tagged) << c.body;
    }
}

TEST(CliSignals, OnlyThisCommandsRecordingIsStopped) {
    klipso::Saver saver;
    saver.known_ids = {1};
    saver.link = "https://live.test/a.m3u8";
    saver.typed = "https://live.test/a.m3u8?x";
    // The arguments are pasted into the JSON as they are, so rec must itself be valid JSON. The
    // defaults describe a running recording; each case below changes just what should rule its job
    // out.
    auto job = [](int id, std::string url, std::string line, std::string rec = "{}", std::string state = "run") {
        return std::string(R"({"id":)") + std::to_string(id) + R"(,"url":")" + url + R"(","state":")" + state +
               R"(","phase":"dl","rec":)" + rec + R"(,"log":[[0,")" + line + R"("]]})";
    };
    // Job 1 has the right link but is in known_ids. Job 3 has a different url and is recognised by
    // its log line, which ends in the address as typed. The last entry has a negative id and no
    // other fields, and has to be passed over without an exception.
    auto list = "[" + job(1, saver.link, "") + "," +                                     // there before: kept
                job(2, saver.link, "") + "," +                                           // ours by its link
                job(3, "https://other.test/x", "来自 AI 助手（命令行）：" + saver.typed) + "," +  // ours by its line
                job(4, "https://other.test/y", "来自 AI 助手（命令行）：https://other.test/y") + "," +  // another terminal
                job(5, saver.link, "", R"({"until":5})") + "," +                         // already ended
                job(6, saver.link, "", R"({"stopping":true})") + "," +                   // already stopping
                job(7, saver.link, "", "null") + "," +                                   // not a recording
                job(8, saver.link, "", "{}", "pause") + "," + R"({"id":-9})" + "]";
    std::vector<std::uint64_t> want{2, 3};
    EXPECT_EQ(klipso::remote_targets(json::parse(list), saver), want);
}

TEST(CliPaths, AnEmptyHomeIsNoPortableRoot) {
    TempDir dir;
    {
        // The first ScopedEnv lives in a block of its own, so it is gone before the second one
        // sets the same variable.
        testing_support::ScopedEnv home("KLIPSO_HOME", dir.path().c_str());
        EXPECT_EQ(klipso::paths().root, dir.path() / "data");
    }
    // "" as a portable root would put the data folder in whatever folder the program runs in.
    testing_support::ScopedEnv home("KLIPSO_HOME", "");
    EXPECT_EQ(klipso::paths(), config::Paths::default_for_user());
}
