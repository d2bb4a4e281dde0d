// The MCP tool list, tool results as MCP content, and the session's presence record as the
// desktop application reads it.
#include "core/api/mcp.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/ai/agent.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/util.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// The two fields set here are the ones the listing tests vary; the rest of the settings keep their
// defaults.
config::Settings settings_with(bool on, std::vector<std::string> off) {
    config::Settings s;
    s.mcp_on = on;
    s.tools_off = std::move(off);
    return s;
}

// Keeps the table's order, so the result can be compared directly with a listing. A name that
// matches no row hides nothing and gives the full table.
std::vector<std::string> all_but(std::string_view hidden) {
    std::vector<std::string> out;
    for (const auto& row : agent::TOOLS)
        if (row.name != hidden) out.emplace_back(row.name);
    return out;
}

// What python3's json.dumps(value, indent=2, ensure_ascii=False) makes of the value's text.
std::string python_pretty(const std::string& compact) {
    // The text travels through a file that Python opens as UTF-8, so no quoting can change it.
    // `sys.stdout.write` adds no newline, which lets the output be compared byte for byte.
    TempDir tmp;
    write_text(tmp / "in.json", compact);
    auto ran = run({python(), "-c",
                    "import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1], encoding='utf-8')), "
                    "indent=2, ensure_ascii=False))",
                    (tmp / "in.json").string()});
    return ran.out;
}

// `-w0` turns off the line wrapping of base64, whose line breaks would not match the unbroken
// string in an image block.
std::string coreutils_base64(const fs::path& file) { return run({"base64", "-w0", file.string()}).out; }

}  // namespace

// The main switch off gives an empty list whatever else is set. With it on, a tool is hidden by
// its plain name or by a dotted form: `klipso.library.query` hides `library_query`, and
// `klipso_share.video` hides `share_video`. An unknown name in the list is ignored.
TEST(McpListing, VisibleToolsFollowAccessAndSwitches) {
    struct Case {
        config::Settings settings;
        std::vector<std::string> visible;
    };
    const std::vector<std::string> every = all_but("");
    const Case cases[] = {
        {settings_with(false, {}), {}},
        {settings_with(true, {}), every},
        {settings_with(true, {"download"}), all_but("download")},
        {settings_with(true, {"klipso.library.query"}), all_but("library_query")},
        {settings_with(true, {"klipso_share.video"}), all_but("share_video")},
        {settings_with(true, {"no_such_tool"}), every},
    };
    for (const auto& c : cases) {
        // Both ways of asking are held to the same names in the same order, so the listing sent to
        // a client cannot drift from the list used to notice changes.
        EXPECT_EQ(mcp::visible_tools(c.settings), c.visible);
        auto list = mcp::tools_list(c.settings);
        std::vector<std::string> names;
        for (const auto& t : list["tools"]) names.push_back(t["name"]);
        EXPECT_EQ(names, c.visible);
    }
    // With nothing visible the `tools` key stays and holds an empty array, not null.
    EXPECT_EQ(json::dump(mcp::tools_list(settings_with(false, {}))), R"({"tools":[]})");
    // Guards the helper. If `download` were renamed in the table, `all_but("download")` would
    // return the full list and the case above would pass without hiding anything; 13 of 14 proves
    // that a row was left out.
    EXPECT_EQ(all_but("download").size(), 13u);
}

TEST(McpListing, EntriesAnnotationsAndTitlesInTheAppliedLanguage) {
    // Membership here decides three hints in the loop below. A new tool that only reads must be
    // added, or its expected annotations will be wrong.
    const std::set<std::string> read_only{"library_query", "search_cues", "get_cues", "library_categories", "preset_list"};
    {
        // The inner block ends this guard before the English one starts, so the two languages do
        // not overlap. In Chinese the titles are expected exactly as the table holds them.
        LangGuard zh(i18n::Lang::ZhCN);
        auto list = mcp::tools_list(settings_with(true, {}));
        // Must be an ASSERT: the loop indexes the listing and the tool table with the same counter
        // and relies on there being 14 entries.
        ASSERT_EQ(list["tools"].size(), 14u);
        for (std::size_t i = 0; i < 14; ++i) {
            const auto& t = list["tools"][i];
            const auto& row = agent::TOOLS[i];
            std::vector<std::string> keys;
            // Keys are collected by iteration, so their order is checked as well as their
            // presence.
            for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
            EXPECT_EQ(keys, (std::vector<std::string>{"name", "title", "description", "inputSchema", "annotations"}));
            EXPECT_EQ(t["title"], std::string(row.title));
            EXPECT_EQ(t["description"], std::string(row.description));
            EXPECT_EQ(t["inputSchema"], row.schema());
            const bool ro = read_only.contains(std::string(row.name));
            // Filled in the order the annotations are expected in, because the comparison is
            // between dumped texts and a swapped pair would fail. For `library_query` the hints
            // come out as read-only true, destructive false, idempotent true, open world false;
            // for `download` the first, third and fourth are reversed.
            json::Value expected = json::Value::object();
            expected["title"] = std::string(row.title);
            expected["readOnlyHint"] = ro;
            expected["destructiveHint"] = false;
            expected["idempotentHint"] = ro;
            expected["openWorldHint"] = !ro;
            EXPECT_EQ(json::dump(t["annotations"]), json::dump(expected)) << row.name;
        }
    }
    LangGuard en(i18n::Lang::En);
    auto list = mcp::tools_list(settings_with(true, {}));
    const auto& first = list["tools"][0];
    // The table's title serves as the key for the translation. The inequality on the next line
    // matters too: without it, a title left untranslated on both sides would pass.
    EXPECT_EQ(first["title"], i18n::lookup(i18n::Lang::En, agent::TOOLS[0].title).text);
    EXPECT_NE(first["title"], std::string(agent::TOOLS[0].title));
    EXPECT_EQ(first["annotations"]["title"], first["title"]);
    // Unlike the title, the description stays as the table has it in either language.
    EXPECT_EQ(first["description"], std::string(agent::TOOLS[0].description));
}

// `library_query` takes the plain road, so the whole value ends up in one text block. The values
// pick spots where JSON writers differ: Python keeps empty containers on one line despite the
// indent, writes 1e-7 as `1e-07`, and leaves the character 0x7f unescaped. The big number is above
// the signed 64-bit maximum but still fits an unsigned one.
TEST(McpContent, PrettyTextIsPythonsIndentedJson) {
    const char* values[] = {
        R"({"a":{"b":[1,2,{"c":null}],"d":true},"e":-3.5})",
        R"({"empty_list":[],"empty_object":{},"nested":[[],{}]})",
        R"({"title":"中文标题・日本語","quote":"he said \"hi\"","slash":"a\\b"})",
        R"({"ctl":"\u0001\u001f\b\f\n\r\t\u007f","big":12345678901234567890,"small":1e-7})",
        R"([])", R"({})", R"("plain")", R"(42)",
    };
    for (const char* text : values) {
        auto value = json::parse(text);
        auto result = mcp::to_content("library_query", value);
        ASSERT_EQ(result["content"].size(), 1u);
        EXPECT_EQ(result["content"][0]["text"].get<std::string>(), python_pretty(text)) << text;
    }
}

TEST(McpContent, ResultsBecomeBlocks) {
    TempDir tmp;
    // Three different key frames made by ffmpeg, and a PNG that is still sent as image/jpeg.
    std::vector<fs::path> made;
    // Different colours give different bytes, so a mix-up in the order of the images shows in the
    // base64 comparison.
    for (const char* colour : {"red", "green", "blue"}) {
        auto file = tmp / (std::string(colour) + ".jpg");
        ASSERT_EQ(run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", std::string("color=c=") + colour + ":s=64x48",
                             "-frames:v", "1", file.string()}),
                  0);
        made.push_back(file);
    }
    // Stands at position 4 in the frame list below and is expected under `image/jpeg` like the
    // others: the type is fixed, not read from the file.
    auto png = tmp / "still.png";
    ASSERT_EQ(run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=white:s=32x32", "-frames:v", "1",
                         png.string()}),
              0);

    // 25 paths, the third missing and a number among them: 19 images from the first 20 strings.
    json::Value frames = json::Value::array();
    // Holds the paths that should become images, in order, for comparison with the blocks after
    // the markdown.
    std::vector<fs::path> expected_images;
    for (int i = 0; i < 25; ++i) {
        // The number goes in just before the sixth path, so the array has 26 elements. It must not
        // use up one of the twenty places; if it did, the last expected image would be missing.
        if (i == 5) frames.push_back(7);
        fs::path p = i == 2 ? tmp / "missing.jpg" : i == 4 ? png : made[static_cast<std::size_t>(i) % 3];
        frames.push_back(p.string());
        // The missing file at position 2 does use up a place: positions 0 to 19 are considered,
        // one cannot be read, and 19 remain. No later path moves up to replace it.
        if (i < 20 && i != 2) expected_images.push_back(p);
    }
    // `frames` stands before `asset_id` on purpose, so that the closing text block can show it
    // moved to the end.
    json::Value share = {{"dir", "d"}, {"markdown", "# m"}, {"frames", frames}, {"asset_id", 1}};
    auto result = mcp::to_content("share_video", share);
    const auto& content = result["content"];
    // One markdown block, 19 images, and one text block with the remaining fields.
    ASSERT_EQ(content.size(), 1u + 19u + 1u);
    EXPECT_EQ(json::dump(content[0]), R"({"type":"text","text":"# m"})");
    for (std::size_t i = 0; i < expected_images.size(); ++i) {
        // Shifted by one because block 0 is the markdown.
        const auto& block = content[i + 1];
        EXPECT_EQ(block["type"], "image");
        EXPECT_EQ(block["mimeType"], "image/jpeg");
        EXPECT_EQ(block["data"].get<std::string>(), coreutils_base64(expected_images[i])) << i;
    }
    // The closing text leaves out the markdown, which has its own block, and puts `frames` last.
    // The list itself is unshortened: the number, the missing path and the paths after the
    // twentieth are still in it.
    json::Value rest = {{"dir", "d"}, {"asset_id", 1}, {"frames", frames}};
    EXPECT_EQ(content.back()["text"].get<std::string>(), json::pretty(rest));
    // The structured copy is the untouched input, markdown included, whatever the blocks left out.
    EXPECT_EQ(result["structuredContent"], share);
    EXPECT_EQ(result["isError"], false);
    std::vector<std::string> keys;
    for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"content", "structuredContent", "isError"}));

    struct Case {
        std::string tool;
        json::Value result;
        std::vector<std::string> types;  // of the blocks, in order
        std::string last_text;           // the last block's text, when it is text
    };
    const json::Value small = {{"dir", "d"}, {"markdown", "m"}, {"frames", json::Value::array()}, {"asset_id", 1}};
    // Blocks appear only for what the result holds: no markdown means no leading text, and an
    // empty frame list means no image, though the closing text remains. A `share_video` result
    // that is not an object is printed whole, like that of another tool.
    const Case cases[] = {
        {"library_query", json::parse(R"({"items":[],"total":0})"), {"text"}, json::pretty(json::parse(R"({"items":[],"total":0})"))},
        {"share_video", json::Value{{"frames", json::Value::array({made[0].string()})}}, {"image", "text"}, ""},
        {"share_video", json::Value{{"frames", json::Value::array()}}, {"text"}, "{\n  \"frames\": []\n}"},
        {"share_video", small, {"text", "text"}, "{\n  \"dir\": \"d\",\n  \"asset_id\": 1,\n  \"frames\": []\n}"},
        {"share_video", json::Value::array({1, 2}), {"text"}, json::pretty(json::Value::array({1, 2}))},
        // An alias the back end accepts still takes the plain road.
        {"klipso.share_video", small, {"text"}, json::pretty(small)},
    };
    for (const auto& c : cases) {
        auto r = mcp::to_content(c.tool, c.result);
        std::vector<std::string> types;
        for (const auto& b : r["content"]) types.push_back(b["type"]);
        EXPECT_EQ(types, c.types) << c.tool << " " << json::dump(c.result);
        // A row with an empty `last_text` has its block types and structured content checked, but
        // not its text.
        if (!c.last_text.empty()) {
            EXPECT_EQ(r["content"].back()["text"], c.last_text) << json::dump(c.result);
        }
        EXPECT_EQ(r["structuredContent"], c.result);
    }
    EXPECT_EQ(mcp::to_content("share_video", small)["content"][0]["text"], "m");
}

// A tagged failure carries two codes: the tag goes to `error`, while the failure's own kind goes
// to `code`. The block's text is the pretty form of the same body that `agent::error_json` builds,
// so the two cannot disagree. An error without a tag gets `FAILED` and keeps its own message.
TEST(McpContent, ErrorsBecomeOneBlockMarkedAsError) {
    auto failure = errors::Failure::make(errors::ErrorCode::Unavailable, "视频已被删除或不存在", "ERROR: gone");
    auto coded = std::make_exception_ptr(errors::Tagged(failure, "DOWNLOAD_FAILED"));
    auto r = mcp::error_content(coded);
    auto body = agent::error_json(coded);
    EXPECT_EQ(body["error"], "DOWNLOAD_FAILED");
    EXPECT_EQ(body["code"], "unavailable");
    ASSERT_EQ(r["content"].size(), 1u);
    EXPECT_EQ(r["content"][0]["text"].get<std::string>(), json::pretty(body));
    EXPECT_EQ(r["structuredContent"], body);
    EXPECT_EQ(r["isError"], true);

    auto plain = mcp::error_content(std::make_exception_ptr(errors::Error("磁盘满了")));
    EXPECT_EQ(plain["structuredContent"]["error"], "FAILED");
    EXPECT_EQ(plain["structuredContent"]["message"], "磁盘满了");
}

TEST(McpSession, DisplayNames) {
    // Matching ignores case and accepts part of a name, as `cursor-vscode` shows. `copilot` and
    // `api-tester` both have "pi" inside a longer word and get that label too. A name that matches
    // nothing is shown as it came.
    const std::pair<const char*, const char*> cases[] = {
        {"claude-ai", "Claude Desktop"}, {"Claude Code", "Claude Code"}, {"CLAUDE code", "Claude Code"},
        {"cursor-vscode", "Cursor"},     {"copilot", "Pi Agent"},       {"api-tester", "Pi Agent"},
        {"Zed", "Zed"},
    };
    for (auto [raw, shown] : cases) EXPECT_EQ(mcp::pretty_client(raw), shown) << raw;
}

TEST(McpSession, RecordFileThroughStartTouchesAndEnd) {
    TempDir tmp;
    mcp::Session session(tmp.path());
    // The record is named after the process, so one process has one file, however many times its
    // session starts.
    const fs::path file = tmp / "mcp_clients" / (std::to_string(::getpid()) + ".json");

    // Before a start nothing is written, and calls carry the default label.
    session.called("download");
    session.heartbeat();
    EXPECT_FALSE(fs::exists(tmp / "mcp_clients"));
    EXPECT_EQ(session.client_name(), "AI 助手");

    session.start("claude-ai", "0.1.0", "2025-03-26");
    EXPECT_EQ(session.client_name(), "Claude Desktop");
    // The start time cannot be known beforehand, so it is taken from the session's own record and
    // placed in the expected text. `seen` must equal it right after a start.
    auto r = *session.record();
    // Compared as text, which fixes the key order and the nulls of a session without calls.
    EXPECT_EQ(read_text(file), R"({"pid":)" + std::to_string(::getpid()) +
                                   R"(,"name":"Claude Desktop","rawName":"claude-ai","version":"0.1.0","protocol":"2025-03-26","started":)" +
                                   std::to_string(r.started) + R"(,"seen":)" + std::to_string(r.started) +
                                   R"(,"lastCall":null,"lastTool":null,"calls":0,"ended":false})");

    // Reads the file afresh at each use, so the checks see what was written and not the session's
    // memory.
    auto on_disk = [&] { return json::parse(read_text(file)); };
    struct Case {
        std::function<void()> touch;
        std::function<void(const json::Value&, const json::Value&)> check;  // before, after
    };
    // The rows build on one another and must stay in this order. `lastCall` is null in the first
    // because no call has been made yet, and the last expects 2 calls from the two `called` rows:
    // neither a heartbeat nor the end counts as one.
    const Case cases[] = {
        {[&] { session.heartbeat(); },
         [](const json::Value& b, const json::Value& a) {
             // Not strictly greater, since both writes may fall on the same clock tick.
             EXPECT_GE(a["seen"], b["seen"]);
             EXPECT_EQ(a["calls"], b["calls"]);
             EXPECT_TRUE(a["lastCall"].is_null());
         }},
        {[&] { session.called("foo"); },
         [](const json::Value& b, const json::Value& a) {
             // A name outside the tool table is recorded as given, while a known one such as
             // `library_query` is recorded in its dotted form.
             EXPECT_EQ(a["lastTool"], "foo");
             EXPECT_EQ(a["calls"], b["calls"].get<int>() + 1);
             EXPECT_EQ(a["lastCall"], a["seen"]);
         }},
        {[&] { session.called("library_query"); },
         [](const json::Value&, const json::Value& a) { EXPECT_EQ(a["lastTool"], "klipso.library.query"); }},
        {[&] { session.ended(); },
         [](const json::Value& b, const json::Value& a) {
             EXPECT_EQ(a["ended"], true);
             EXPECT_GE(a["seen"], b["seen"]);
             EXPECT_EQ(a["calls"], 2);
         }},
    };
    for (const auto& c : cases) {
        auto before = on_disk();
        c.touch();
        c.check(before, on_disk());
    }

    // A second start begins afresh.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // An empty client name falls back to the default label, but `rawName` keeps the empty text.
    // The pause before this lets the clock move on, as `started` must be strictly later.
    session.start("", "", "2025-06-18");
    auto again = on_disk();
    EXPECT_EQ(again["name"], "AI 助手");
    EXPECT_EQ(again["rawName"], "");
    EXPECT_EQ(again["calls"], 0);
    EXPECT_EQ(again["ended"], false);
    EXPECT_GT(again["started"], r.started);

    // Only the record itself is in the folder: no temporary file stays behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp / "mcp_clients")) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(McpSession, ToolsChangedOnlyAfterAListAndOnlyOnce) {
    TempDir tmp;
    mcp::Session session(tmp.path());
    auto all = settings_with(true, {});
    auto hidden = settings_with(true, {"trim"});
    EXPECT_FALSE(session.tools_changed(hidden));  // nothing listed yet: nothing stored
    // Sets the list that later checks compare with.
    session.listed(mcp::visible_tools(all));
    EXPECT_FALSE(session.tools_changed(all));
    // A positive answer also stores the new list, which is why the same question right after it
    // gets false. Switching access off then differs from the stored list and counts as a further
    // change.
    EXPECT_TRUE(session.tools_changed(hidden));
    EXPECT_FALSE(session.tools_changed(hidden));
    EXPECT_TRUE(session.tools_changed(settings_with(false, {})));
}

TEST(McpSession, TheDesktopsReaderSeesEveryWriteWhole) {
    TempDir tmp;
    mcp::Session session(tmp.path());
    session.start("cursor-vscode", "1.2", "2025-06-18");
    const fs::path file = tmp / "mcp_clients" / (std::to_string(::getpid()) + ".json");

    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, reads{0};
    // Starts after `session.start`, so the file already exists. A write made in place would let
    // this loop meet an empty or half-written file, which the strict parser rejects; a failed read
    // counts as bad too.
    std::thread reader([&] {
        while (!done) {
            try {
                (void)json::parse_strict(read_text(file));
                ++reads;
            } catch (...) {
                ++bad;
            }
        }
    });
    std::vector<std::thread> callers;
    // Thirty-two threads share one session. The exact total checked below shows that no increment
    // is lost and that the last write on disk holds the final count.
    for (int i = 0; i < 32; ++i) callers.emplace_back([&] { session.called("download"); });
    for (auto& t : callers) t.join();
    // Set after the callers are joined, so the reader keeps running through their writes. The
    // reader is joined before the counters are judged.
    done = true;
    reader.join();
    EXPECT_EQ(bad, 0);
    // Without this, a reader that never got a turn would pass with zero bad reads.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(json::parse(read_text(file))["calls"], 32);

    // The desktop's side of the same file: it gets the display name and the dotted tool name, and
    // a record touched just now by a running process counts as connected.
    auto list = mcp::client_status(tmp.path(), util::now_ms());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "Cursor");
    EXPECT_TRUE(list[0].connected);
    EXPECT_EQ(list[0].calls, 32);
    EXPECT_EQ(list[0].last_tool, "klipso.download");
}

TEST(McpSession, WriteFailuresNeverStopTheCalls) {
    TempDir tmp;
    // The records folder's place taken by a plain file: touches go on, nothing is written.
    write_text(tmp / "mcp_clients", "not a folder");
    mcp::Session session(tmp.path());
    session.start("Zed", "1", "2025-06-18");
    session.called("download");
    session.ended();
    // The count lives in memory and goes up even though the record could not be saved.
    EXPECT_EQ(session.record()->calls, 1u);
    EXPECT_EQ(read_text(tmp / "mcp_clients"), "not a folder");
}
