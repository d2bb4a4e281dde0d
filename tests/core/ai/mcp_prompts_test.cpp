// MCP prompts and resources: the prompt texts, the bundles of the shares folder as resources,
// and share reads that must stay inside that folder.
#include "core/ai/mcp_prompts.hpp"
#include "core/base/json.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;
using mcp_prompts::Error;

namespace {

// Builds settings in memory with the access switch and a list of tools turned off. The tests spell
// tools both ways, as share_video and as klipso.share.video, and expect the same effect.
config::Settings with(bool on, std::vector<std::string> off = {}) {
    config::Settings s;
    s.mcp_on = on;
    s.tools_off = std::move(off);
    return s;
}

// Golden files are compared byte for byte, their closing newline included, which is why the list
// test below adds "\n" to its pretty-printed JSON.
std::string golden(const std::string& name) { return read_text(support_dir() / "golden" / name); }

// The text of a prompt_get answer, or "error <code> <message>".
std::string got(const config::Settings& s, const std::string& params) {
    // An answer and a refusal are flattened into one string so that a single table column can hold
    // either. A refusal reads like "error -32602 Unknown prompt: Structure".
    auto a = mcp_prompts::prompt_get(s, json::parse(params));
    if (!a) return "error " + std::to_string(a.error().code) + " " + a.error().message;
    return (*a)["messages"][0]["content"]["text"];
}

// Without a newline, find gives npos and substr returns the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// A shares folder with bundles whose times are set one second apart.
struct Shares {
    // Must stay above paths, whose initialiser reads it. Members are built in the order they are
    // declared.
    TempDir dir;
    config::Paths paths = config::Paths::portable(dir.path());
    Shares() { fs::create_directories(paths.shares); }
    // A larger age means an older folder, counted in seconds back from now. With transcript false
    // the bundle holds no transcript.srt and so gives one resource instead of two.
    fs::path bundle(const std::string& name, int age, bool transcript = true, std::string context = "# context") {
        auto folder = paths.shares / name;
        write_text(folder / "context.md", context);
        if (transcript) write_text(folder / "transcript.srt", "1\n00:00:00,000 --> 00:00:01,000\nhi\n");
        // Present in each bundle so the tests can show that it is neither listed nor readable as a
        // resource.
        write_text(folder / "meta.json", "{}");
        // The time is set last because creating files in a folder updates that folder's own
        // modification time. Set any earlier, it would be overwritten by the writes above.
        fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::seconds(age));
        return folder;
    }
};

// read_share answers on two levels: an empty optional means the address is not a share address at
// all, and inside it is either an error or the contents. The three outcomes become three kinds of
// string. Contents are dumped whole, so the order of the keys is compared too.
std::string read(const config::Settings& s, const std::optional<config::Paths>& p, const std::string& uri) {
    auto a = mcp_prompts::read_share(s, p, uri);
    if (!a) return "no share";
    if (!*a) return "error " + std::to_string(a->error().code) + " " + a->error().message;
    return json::dump((**a)["contents"][0]);
}

}  // namespace

TEST(McpPrompts, ListAndWhenThereIsNone) {
    EXPECT_EQ(json::pretty(mcp_prompts::prompts_list(with(true))) + "\n", golden("mcp_prompts_list.json"));
    // Turned off by the main switch or by share_video in either spelling, the list is a normal
    // answer with an empty array and not an error.
    for (const auto& s : {with(false), with(true, {"share_video"}), with(true, {"klipso.share.video"})})
        EXPECT_EQ(json::dump(mcp_prompts::prompts_list(s)), R"({"prompts":[]})");
}

TEST(McpPrompts, GetRefusalsTargetsAndGoals) {
    const auto on = with(true);
    const std::string asset_text = "The video is item 42 in the user's Klipso library.";
    // The first rows fix the order of the checks. With access off, even the unknown name "nothing"
    // gets the access message, and with share_video off, a call without arguments hears about the
    // tool and not about its missing asset_id. Names are matched by case, and a name that is not a
    // string counts as empty.
    struct Case {
        config::Settings settings;
        std::string params;
        std::string expected;  // the whole answer text's start, or the error
    };
    // An asset_id may be an integer or a string holding one: " 42 " is trimmed to 42, "+7" becomes
    // 7 and "-3" stays negative. Refused are 42.0, "4a" and 9223372036854775808, which is one more
    // than a signed 64-bit integer holds. When both are given, asset_id wins over url. A blank url
    // and arguments sent as an array count as nothing given.
    const Case cases[] = {
        {with(false), R"({"name":"nothing"})", "error -32602 Klipso's AI access is turned off"},
        {with(true, {"share_video"}), R"({"name":"structure"})",
         "error -32602 Prompts aren't available: share_video is turned off in Klipso"},
        {on, R"({"name":"Structure","arguments":{"asset_id":1}})", "error -32602 Unknown prompt: Structure"},
        {on, R"({"name":5,"arguments":{"asset_id":1}})", "error -32602 Unknown prompt: "},
        {on, R"({"name":"structure","arguments":{"asset_id":" 42 "}})", "Outline the structure of this video. " + asset_text},
        {on, R"({"name":"structure","arguments":{"asset_id":"+7"}})", "Outline the structure of this video. The video is item 7 "},
        {on, R"({"name":"structure","arguments":{"asset_id":"-3"}})", "Outline the structure of this video. The video is item -3 "},
        {on, R"({"name":"structure","arguments":{"asset_id":42.0}})", "error -32602 Give asset_id or url"},
        {on, R"({"name":"structure","arguments":{"asset_id":"4a"}})", "error -32602 Give asset_id or url"},
        {on, R"({"name":"structure","arguments":{"asset_id":9223372036854775808}})", "error -32602 Give asset_id or url"},
        {on, R"({"name":"structure","arguments":{"asset_id":42,"url":"https://a.example/v"}})",
         "Outline the structure of this video. " + asset_text},
        {on, R"({"name":"structure","arguments":{"url":"   "}})", "error -32602 Give asset_id or url"},
        {on, R"({"name":"structure","arguments":[1]})", "error -32602 Give asset_id or url"},
        {on, R"({"name":"find_clips","arguments":{"asset_id":42,"goal":" funny "}})",
         "Find moments in this video that would work as short clips (funny). " + asset_text},
        {on, R"({"name":"find_clips","arguments":{"asset_id":42,"goal":"  "}})",
         "Find moments in this video that would work as short clips. " + asset_text},
        // A link is put in as given, even one that looks like a placeholder.
        {on, R"({"name":"find_clips","arguments":{"url":" https://a.example/{goal}/{} ","goal":"x"}})",
         "Find moments in this video that would work as short clips (x). The video is at https://a.example/{goal}/{}. "},
    };
    // A goal is trimmed and put in parentheses, so " funny " gives "(funny)", while a blank goal
    // leaves the parentheses out altogether.
    for (const auto& c : cases) {
        auto text = got(c.settings, c.params);
        // Only the start is compared here, as the instructions that follow are long. The golden
        // files further down check the full texts.
        EXPECT_TRUE(text.starts_with(c.expected)) << c.params << "\n" << text;
    }

    // trim off: the instruction to call it goes, the last three lines are these.
    auto no_trim = got(with(true, {"trim"}), R"({"name":"find_clips","arguments":{"asset_id":42}})");
    // The ending is compared as one piece, so a leftover blank line or list mark from the dropped
    // instruction would show.
    EXPECT_TRUE(no_trim.ends_with("- Its length, and one line on why it works on its own\n\nThen ask the user which ones they "
                                  "want. Answer in the user's language."))
        << no_trim;
    // Searches the complete text, so a mention of the tool in any other sentence fails as well.
    EXPECT_EQ(no_trim.find("trim"), std::string::npos);

    // get_cues off: "(with times)", and get_cues is never named.
    for (const char* args : {R"({"asset_id":42})", R"({"url":"https://a.example/v"})"}) {
        // The tool is switched off by its dotted name here, though the text would call it
        // get_cues. The pieces join into one object, such as
        // {"name":"key_points","arguments":{"asset_id":42}}.
        auto text = got(with(true, {"klipso.get.cues"}), std::string(R"({"name":"key_points","arguments":)") + args + "}");
        // The wording has to be in the opening line, where the prompt says how to reach the video,
        // while the search for get_cues covers the full text.
        EXPECT_NE(first_line(text).find("transcript (with times)"), std::string::npos) << text;
        EXPECT_EQ(text.find("get_cues"), std::string::npos) << text;
    }

    // Each prompt has two golden files, one for a library item and one for a link, because the
    // opening differs between them.
    for (const char* name : {"analyze_shots", "structure", "key_points", "find_clips"}) {
        // Called directly and not through got, which would throw away the role that is checked
        // below.
        auto asset = mcp_prompts::prompt_get(on, json::parse(std::string(R"({"name":")") + name + R"(","arguments":{"asset_id":42}})"));
        // The lines below dereference the answer, so a refusal has to end the test here.
        ASSERT_TRUE(asset);
        EXPECT_EQ((*asset)["messages"][0]["content"]["text"], golden(std::string("mcp_prompt_") + name + "_asset.txt")) << name;
        EXPECT_EQ(json::dump((*asset)["messages"][0]["role"]), R"("user")");
        auto link = got(on, std::string(R"({"name":")") + name + R"(","arguments":{"url":"https://example.com/v/1"}})");
        EXPECT_EQ(link, golden(std::string("mcp_prompt_") + name + "_link.txt")) << name;
    }
}

TEST(McpResources, ListOfTheNewestBundles) {
    Shares shares;
    // Bundle 0 is 100 seconds old and bundle 24 is 76 seconds old, so a higher number is newer.
    // The stamps in the names rise the same way.
    for (int i = 0; i < 25; ++i) shares.bundle(std::to_string(1700000000000 + i) + "-Video " + std::to_string(i), 100 - i);
    shares.bundle("1800000000000-旅行 vlog 第1集", 1, false);
    // A link to a bundle kept elsewhere is listed; a name that is not UTF-8 and a plain file are not.
    TempDir elsewhere;
    write_text(elsewhere / "b" / "context.md", "x");
    // Link and target are both made now, after the bundle dated one second back, which puts this
    // one at the head of the list.
    fs::create_directory_symlink(elsewhere / "b", shares.paths.shares / "1900000000000-linked");
    // The byte ff occurs nowhere in valid UTF-8, so this name could not be written into a JSON
    // answer as it stands.
    fs::create_directory(shares.paths.shares / "bad\xff");
    write_text(shares.paths.shares / "plain-file", "x");

    // The limit counts bundles and not files: 1 + 1 + 18 makes twenty bundles, but 1 + 1 + 36
    // gives 38 entries. The array is copied out of the temporary answer, so it stays usable below.
    auto list = mcp_prompts::resources_list(with(true), shares.paths)["resources"];
    // Newest first: the link (made last), the CJK bundle (context.md only), then 18 of the 25.
    ASSERT_EQ(list.size(), 1u + 1u + 18u * 2u);
    // The linked folder holds just context.md and adds a single entry, so the next bundle begins
    // at index 1.
    EXPECT_EQ(list[0]["name"], "1900000000000-linked/context.md");
    // Compared as dumped text to fix the key order too. The address has its space and non-ASCII
    // bytes percent-encoded, the name keeps them as they are, and the title drops the number and
    // dash in front.
    EXPECT_EQ(json::dump(list[1]),
              R"J({"uri":"klipso://share/1800000000000-%E6%97%85%E8%A1%8C%20vlog%20%E7%AC%AC1%E9%9B%86/context.md",)J"
              R"J("name":"1800000000000-旅行 vlog 第1集/context.md","title":"旅行 vlog 第1集 · context.md",)J"
              R"J("mimeType":"text/markdown","description":"Material Klipso prepared when this video was sent to AI (share_video)"})J");
    // Within a bundle context.md comes before transcript.srt.
    EXPECT_EQ(list[2]["name"], "1700000000024-Video 24/context.md");
    EXPECT_EQ(list[3]["name"], "1700000000024-Video 24/transcript.srt");
    EXPECT_EQ(list[3]["mimeType"], "application/x-subrip");
    // Eighteen bundles counting down from 24 end at 7, so bundles 6 to 0 are the ones cut off.
    EXPECT_EQ(list.back()["name"], "1700000000007-Video 7/transcript.srt");

    for (const auto& s : {with(false), with(true, {"share_video"})})
        EXPECT_EQ(json::dump(mcp_prompts::resources_list(s, shares.paths)), R"({"resources":[]})");
    // Without known paths there is no folder to look in, and that gives an empty list and not an
    // error.
    EXPECT_EQ(json::dump(mcp_prompts::resources_list(with(true), std::nullopt)), R"({"resources":[]})");

    EXPECT_EQ(mcp_prompts::templates_list(with(true))["resourceTemplates"].size(), 1u);
    EXPECT_EQ(mcp_prompts::templates_list(with(true))["resourceTemplates"][0]["uriTemplate"], "klipso://asset/{asset_id}/cues");
    // The template hangs on get_cues, the tool that reads cues, whereas the resource list above
    // hangs on share_video.
    for (const auto& s : {with(false), with(true, {"get_cues"})})
        EXPECT_EQ(json::dump(mcp_prompts::templates_list(s)), R"({"resourceTemplates":[]})");
}

TEST(McpResources, ShareReads) {
    Shares shares;
    shares.bundle("1-旅行 a", 5, true, "# 旅行");
    shares.bundle("2-b", 4);
    // A folder whose name is the single byte 4. It is the target of the %+4 address below, where
    // the two characters after the percent sign are read as the number +4.
    write_text(shares.paths.shares / "\x04" / "context.md", "byte four");
    // Links and a FIFO where a file is expected, a file of exactly the limit and one byte more,
    // and a transcript that is not UTF-8.
    TempDir elsewhere;
    write_text(elsewhere / "b" / "context.md", "outside");
    // Such a linked folder is listed in the test above, yet reading through it must answer "not
    // found", since the file lies outside the shares folder.
    fs::create_directory_symlink(elsewhere / "b", shares.paths.shares / "3-linked");
    fs::create_directories(shares.paths.shares / "4-link-file");
    // Here the folder is real and just the file is a link, so checking the folder alone would not
    // be enough.
    fs::create_symlink(elsewhere / "b" / "context.md", shares.paths.shares / "4-link-file" / "context.md");
    fs::create_directories(shares.paths.shares / "5-fifo");
    // Opening a FIFO for reading normally blocks until somebody opens it for writing, and nobody
    // does here. A read that did not look at the file type first would hang the test.
    ASSERT_EQ(::mkfifo((shares.paths.shares / "5-fifo" / "context.md").c_str(), 0600), 0);
    // The limit is inclusive: MAX_READ bytes are served and one more is refused.
    write_text(shares.paths.shares / "6-big" / "context.md", std::string(mcp_prompts::MAX_READ, 'a'));
    write_text(shares.paths.shares / "7-bigger" / "context.md", std::string(mcp_prompts::MAX_READ + 1, 'a'));
    // In UTF-8 the byte e9 starts a three-byte character, and here nothing follows it.
    write_text(shares.paths.shares / "8-latin1" / "transcript.srt", "caf\xe9");
    write_text(elsewhere / "secret" / "context.md", "secret");

    const auto on = with(true);
    // The refusal repeats the address exactly as it was asked for, still percent-encoded.
    const std::string nf = "error -32002 Resource not found: ";
    struct Case {
        std::string uri, expected;
    };
    // Hex digits work in either case, and the answer carries the address as sent. An encoded slash
    // or encoded dots must not climb out of the folder. Missing, linked or unlisted files share
    // the code -32002, so the answer does not tell them apart, while a file that is found but too
    // large or not UTF-8 gives -32603. An asset address is no error here: it yields an empty
    // answer.
    const Case cases[] = {
        {"klipso://share/1-%E6%97%85%E8%A1%8C%20a/context.md",
         R"({"uri":"klipso://share/1-%E6%97%85%E8%A1%8C%20a/context.md","mimeType":"text/markdown","text":"# 旅行"})"},
        {"klipso://share/1-%e6%97%85%e8%a1%8c%20a/context.md",
         R"({"uri":"klipso://share/1-%e6%97%85%e8%a1%8c%20a/context.md","mimeType":"text/markdown","text":"# 旅行"})"},
        {"klipso://share/2-b/transcript.srt",
         R"({"uri":"klipso://share/2-b/transcript.srt","mimeType":"application/x-subrip","text":"1\n00:00:00,000 --> 00:00:01,000\nhi\n"})"},
        {"klipso://share/%+4/context.md", R"({"uri":"klipso://share/%+4/context.md","mimeType":"text/markdown","text":"byte four"})"},
        {"klipso://share/2-b", nf + "klipso://share/2-b"},
        {"klipso://share/2-b/meta.json", nf + "klipso://share/2-b/meta.json"},
        {"klipso://share/../context.md", nf + "klipso://share/../context.md"},
        {"klipso://share/%2e%2e/context.md", nf + "klipso://share/%2e%2e/context.md"},
        {"klipso://share/..%2f..%2f" + elsewhere.path().filename().string() + "%2fsecret/context.md",
         nf + "klipso://share/..%2f..%2f" + elsewhere.path().filename().string() + "%2fsecret/context.md"},
        {"klipso://share/%G1/context.md", nf + "klipso://share/%G1/context.md"},
        {"klipso://share/%FF/context.md", nf + "klipso://share/%FF/context.md"},
        {"klipso://share/9-none/context.md", nf + "klipso://share/9-none/context.md"},
        {"klipso://share/3-linked/context.md", nf + "klipso://share/3-linked/context.md"},
        {"klipso://share/4-link-file/context.md", nf + "klipso://share/4-link-file/context.md"},
        {"klipso://share/5-fifo/context.md", nf + "klipso://share/5-fifo/context.md"},
        {"klipso://share/7-bigger/context.md", "error -32603 The file is too large to read as a resource"},
        {"klipso://share/8-latin1/transcript.srt", "error -32603 The file is not valid UTF-8 text"},
        {"klipso://asset/1/cues", "no share"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(on, shares.paths, c.uri), c.expected) << c.uri;
    // Kept out of the table so that a failure does not print the full text. Only the length is
    // compared.
    EXPECT_EQ(json::parse(read(on, shares.paths, "klipso://share/6-big/context.md"))["text"].get<std::string>().size(),
              mcp_prompts::MAX_READ);

    // The address is a good one that would otherwise be served, so the refusal can come from
    // nothing but the settings.
    EXPECT_EQ(read(with(false), shares.paths, "klipso://share/2-b/context.md"), "error -32602 Klipso's AI access is turned off");
    EXPECT_EQ(read(with(true, {"share_video"}), shares.paths, "klipso://share/2-b/context.md"),
              "error -32602 Not available: share_video is turned off in Klipso");
    // No shares folder counts as a share that does not exist, with the same code and message.
    EXPECT_EQ(read(on, std::nullopt, "klipso://share/2-b/context.md"), nf + "klipso://share/2-b/context.md");
}

TEST(McpResources, CueAddresses) {
    struct Case {
        std::string uri;
        std::optional<std::int64_t> id;  // none: -32002
        bool cue = true;
    };
    // The prefix alone decides whether an address belongs here. Once it matches, an empty id, a
    // letter or a wrong ending is an error, where another prefix or an empty string gives no
    // answer. A sign is accepted as in the prompts, so +12 means 12.
    const Case cases[] = {
        {"klipso://asset/12/cues", 12}, {"klipso://asset/+12/cues", 12}, {"klipso://asset/-3/cues", -3},
        {"klipso://asset//cues", std::nullopt}, {"klipso://asset/a/cues", std::nullopt},
        {"klipso://asset/12", std::nullopt}, {"klipso://asset/12/cue", std::nullopt},
        {"klipso://share/12/cues", std::nullopt, false}, {"", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto r = mcp_prompts::cues_call(c.uri);
        // The answer is an optional around a value or an error. Its presence has to be settled
        // first, since the lines below look inside.
        ASSERT_EQ(r.has_value(), c.cue) << c.uri;
        if (!c.cue) continue;
        if (c.id) {
            EXPECT_EQ(**r, *c.id) << c.uri;
        } else {
            ASSERT_FALSE(*r) << c.uri;
            // The extra parentheses keep the macro from taking the comma inside the braces as the
            // start of another argument.
            EXPECT_EQ(r->error(), (Error{-32002, "Resource not found: " + c.uri}));
        }
    }
}
