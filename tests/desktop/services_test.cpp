// The desktop's services on a real core: the subscription schedule and the check-now command
// against a podcast feed on the loopback server, read by the system's yt-dlp, whose enclosures
// are MP3 files made by ffmpeg.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <unistd.h>

#include <iostream>
#include <sstream>

#include "core/ai/agent.hpp"
#include "core/ai/mcp_prompts.hpp"
#include "desktop/commands/services.hpp"
#include "support/subs_feed.hpp"

namespace services_test {

namespace fs = std::filesystem;

using testing_support::eventually;

// Adds to the feed fixture what the schedule's tests need: a stop before teardown, a reader for
// text columns and a collector of events. Time moves when a test adds to `clock`, so a
// subscription becomes due without a real wait.
class SubsSchedule : public testing_support::SubsFeed {
protected:
    void TearDown() override {
        // The schedule was started with the core, so it has to stop before the base class takes
        // its own things down. This also runs after tests that never started one.
        klipso_desktop::subs_cmds::stop(true);
        SubsFeed::TearDown();
    }

    // Gives the first column of the first row. No row and a NULL both give "<null>", which keeps
    // them apart from an empty text.
    std::string text(const std::string& sql) {
        return library::with_db(core->library(), [&](library::Db& db) {
            auto stmt = db.prepare(sql);
            return stmt.step() && !stmt.is_null(0) ? stmt.text(0) : std::string("<null>");
        });
    }

    // The "subs" events received so far, as the pages get them.
    std::vector<json::Value> subs_events(queue::Receiver& events) {
        // Takes whatever is waiting without blocking, so it can be polled from eventually().
        // Events of other types are taken off the queue and dropped.
        while (auto e = events.try_recv())
            if (auto* ev = std::get_if<queue::EventRef>(&*e); ev && *ev && (*ev)->type() == "subs")
                told.push_back(model::to_json(**ev));
        return told;
    }

    // Grows across calls and is never cleared by subs_events. A test clears it before the next
    // step, so that told[0] is the first event of that step.
    std::vector<json::Value> told;
};

TEST_F(SubsSchedule, RepairsFirstThenChecksWhatIsDue) {
    feed(3);
    auto id = subs::add(*core, server->url("/feed.xml"));
    // An item left queued by a run that ended: its job is gone.
    library::with_db(core->library(), [](library::Db& db) {
        db.prepare("UPDATE sub_items SET state = 'queued' WHERE id = (SELECT MIN(id) FROM sub_items)").run();
    });
    // Subscribed before the schedule starts, so no event from its first pass can be missed.
    auto events = core->subscribe();
    const subs::Waits waits{std::chrono::milliseconds(100), std::chrono::milliseconds(200), std::chrono::milliseconds(0)};
    klipso_desktop::subs_cmds::schedule(*core, waits);
    // Read straight after schedule() with no waiting: the repair must be finished by the time the
    // call returns. The other two items of the feed are not 'new', so the count of one is the
    // repaired item alone.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sub_items WHERE state = 'new'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sub_items WHERE state = 'queued'"), 0);

    // Nothing due: passes come and go without a check and without an event.
    const auto checked_at = count("SELECT last_check FROM subs");
    // Real time, long enough for several passes at the short waits given above. `clock` stands
    // still meanwhile, so nothing becomes due.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(subs_events(events).empty());
    EXPECT_EQ(count("SELECT last_check FROM subs"), checked_at);

    // Due with nothing new: the pages are told all the same, with the unseen count.
    clock += subs::DUE_MS;
    ASSERT_TRUE(eventually([&] { return !subs_events(events).empty(); }));
    // The one unseen item is the one repaired above; the check itself found nothing, so the news
    // is empty.
    EXPECT_EQ(told[0], json::parse(R"({"type":"subs","fresh":1,"news":[]})"));
    // The time of the check is taken from the test's clock, not from the system's.
    EXPECT_EQ(count("SELECT last_check FROM subs"), clock.load());

    // Eleven new entries of an automatic subscription: none is queued, the news says held.
    subs::update(*core, id, "auto", "mp3");
    // Three entries are already known, so fourteen make eleven new ones. With the repaired item
    // still unseen, the event below counts 11 + 1 = 12.
    feed(14);
    told.clear();
    clock += subs::DUE_MS;
    ASSERT_TRUE(eventually([&] { return !subs_events(events).empty(); }));
    EXPECT_EQ(told[0], json::parse(R"({"type":"subs","fresh":12,"news":[{"id":1,"title":"Loop Cast","n":11,"held":true}]})"));
    // Held means that the new items are recorded but neither marked as queued nor tied to a job,
    // and the core's own job list stays empty too.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sub_items WHERE state = 'queued' OR job_id IS NOT NULL"), 0);
    EXPECT_TRUE(core->jobs().empty());

    // A feed that fails while the program quits leaves the subscription as it was.
    library::with_db(core->library(), [](library::Db& db) {
        // Recognisable values: had the coming failure been recorded, the count or the text would
        // no longer match.
        db.prepare("UPDATE subs SET fails = 1, error = 'earlier'").run();
    });
    const auto before = count("SELECT last_check FROM subs");
    fs::remove(www / "feed.xml");
    // Forgets earlier readings of the address, so that the next check has to ask the server and
    // meets the missing file.
    engine::ytdlp::probe_cache_clear();
    quitting = true;
    told.clear();
    clock += subs::DUE_MS;
    // The event arrives even though the check failed, which gives the test a moment to wait for.
    // Only after it do the unchanged columns prove anything.
    ASSERT_TRUE(eventually([&] { return !subs_events(events).empty(); }));
    EXPECT_EQ(count("SELECT fails FROM subs"), 1);
    EXPECT_EQ(text("SELECT error FROM subs"), "earlier");
    EXPECT_EQ(count("SELECT last_check FROM subs"), before);
}

// The check-now command: every listed subscription or one by id; a missing one and one that
// another check holds count in "n" and nothing else.
TEST_F(SubsSchedule, CheckNowAnswersTheDocumentWithWhatWasChecked) {
    auto events = core->subscribe();
    // With no subscriptions at all the command still answers a full document, with an empty array
    // for the list, and still tells the pages.
    auto view = klipso_desktop::subs_cmds::check_now(*core, std::nullopt, std::chrono::milliseconds(0));
    EXPECT_EQ(view["checked"], json::parse(R"({"n":0,"fresh":0,"failed":0})"));
    EXPECT_EQ(view["subs"], json::Value::array());
    ASSERT_TRUE(eventually([&] { return !subs_events(events).empty(); }));
    EXPECT_EQ(told[0], json::parse(R"({"type":"subs","fresh":0,"news":[]})"));

    // An id that doesn't exist is counted in "n" but is neither a failure nor an exception.
    view = klipso_desktop::subs_cmds::check_now(*core, 4242, std::chrono::milliseconds(0));
    EXPECT_EQ(view["checked"], json::parse(R"({"n":1,"fresh":0,"failed":0})"));

    feed(2);
    auto id = subs::add(*core, server->url("/feed.xml"));
    // The subscription was added when the feed had two entries. The two that come now are what the
    // later check must report as fresh.
    feed(4);
    {
        // Takes the claim that a running check would hold. It lasts until the end of this block,
        // and meanwhile the command passes over the subscription without waiting for it.
        auto claim = subs::Busy::take(id);
        ASSERT_TRUE(claim);
        view = klipso_desktop::subs_cmds::check_now(*core, std::nullopt, std::chrono::milliseconds(0));
        EXPECT_EQ(view["checked"], json::parse(R"({"n":1,"fresh":0,"failed":0})"));
    }
    // The same call once the claim is gone: the two entries are still fresh, so the skipped round
    // used nothing up.
    view = klipso_desktop::subs_cmds::check_now(*core, std::nullopt, std::chrono::milliseconds(0));
    EXPECT_EQ(view["checked"], json::parse(R"({"n":1,"fresh":2,"failed":0})"));
    EXPECT_EQ(view["subs"][0]["id"], id);

    fs::remove(www / "feed.xml");
    engine::ytdlp::probe_cache_clear();
    view = klipso_desktop::subs_cmds::check_now(*core, id, std::chrono::milliseconds(0));
    EXPECT_EQ(view["checked"]["failed"], 1);
    // "error" is there only when something failed; the exact comparisons above would not match if
    // it were present in them.
    EXPECT_TRUE(view["checked"].contains("error"));
}

// ---- AI assistants ----

namespace services_agent_test {

using testing_support::error_message;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

TEST(DesktopSkill, NamesEveryToolPromptAndErrorCode) {
    const std::string doc(klipso_desktop::agent_cmds::skill());
    EXPECT_TRUE(doc.starts_with("---\nname: klipso\ndescription: ")) << doc.substr(0, 80);
    EXPECT_NE(doc.find("\n---\n"), std::string::npos);
    // Bounds in bytes, not characters, that keep the document from losing a large part or growing
    // unnoticed.
    EXPECT_GT(doc.size(), 12'000u);
    EXPECT_LT(doc.size(), 16'000u);
    std::vector<std::string> names;
    for (const auto& tool : agent::TOOLS) names.emplace_back(tool.name);
    config::Settings on;
    on.mcp_on = true;
    // Access is on and no tool is switched off, so the settings leave no reason for a prompt to be
    // missing from the list.
    on.tools_off.clear();
    const auto prompts = mcp_prompts::prompts_list(on);
    for (const auto& prompt : prompts["prompts"]) names.push_back(prompt["name"].get<std::string>());
    // Tools and prompts together, counted before the error codes are added. A new tool or prompt
    // fails here until this number is changed along with the document.
    EXPECT_EQ(names.size(), 18u);
    for (std::string code : {"ACCESS_OFF", "TOOL_OFF", "ADVANCED_MODE_OFF", "BAD_ARGS", "OUTPUT_EXISTS", "BAD_OUTPUT",
                             "OUTPUT_NOT_WRITABLE", "FILE_NOT_FOUND", "DOWNLOAD_FAILED", "PRESET_NOT_FOUND",
                             "PRESET_NOT_ALLOWED", "PRESET_FAILED", "CANCELLED", "FAILED", "UNSAFE_ARG", "NO_MODEL"})
        names.push_back(code);
    // The cast relies on the codes being numbered from 0 to ERROR_CODE_COUNT - 1 without gaps.
    for (int i = 0; i < errors::ERROR_CODE_COUNT; ++i)
        names.emplace_back(errors::code_str(static_cast<errors::ErrorCode>(i)));
    // The backticks belong to the search: without them FAILED would be found inside PRESET_FAILED,
    // and a code missing from the document would go unnoticed.
    for (const auto& name : names) EXPECT_NE(doc.find("`" + name + "`"), std::string::npos) << name;
}

// The export keeps what the user had: an identical file stays, a different one is kept under
// the first free backup name, and a folder it cannot make answers why.
TEST(DesktopSkill, ExportKeepsEarlierFiles) {
    testing_support::LangGuard lang;
    i18n::set_current(i18n::Lang::ZhCN);
    TempDir tmp;
    const auto skill = std::string(klipso_desktop::agent_cmds::skill());
    const auto dir = tmp / "out" / "klipso";
    auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        // A directory is read in no particular order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    };
    // Neither "out" nor "klipso" exists yet, so the export makes both and answers the path of the
    // file it wrote.
    EXPECT_EQ(klipso_desktop::agent_cmds::export_to(tmp / "out"), dir / "SKILL.md");
    EXPECT_EQ(read_text(dir / "SKILL.md"), skill);
    (void)klipso_desktop::agent_cmds::export_to(tmp / "out");
    // The second export met an identical file, so it made no backup.
    EXPECT_EQ(listing(), std::vector<std::string>{"SKILL.md"});
    write_text(dir / "SKILL.md", "mine");
    (void)klipso_desktop::agent_cmds::export_to(tmp / "out");
    write_text(dir / "SKILL.md", "mine again");
    (void)klipso_desktop::agent_cmds::export_to(tmp / "out");
    // The first edit went to "SKILL.md.bak"; that name was then taken, so the second went to
    // "(2)". A space sorts before a dot, which is why "SKILL.md (2).bak" stands in the middle.
    EXPECT_EQ(listing(), (std::vector<std::string>{"SKILL.md", "SKILL.md (2).bak", "SKILL.md.bak"}));
    EXPECT_EQ(read_text(dir / "SKILL.md.bak"), "mine");
    EXPECT_EQ(read_text(dir / "SKILL.md (2).bak"), "mine again");
    EXPECT_EQ(read_text(dir / "SKILL.md"), skill);

    // A plain file stands where the export needs a folder. The answer names that cause, not a
    // general failure to write.
    write_text(tmp / "file", "x");
    EXPECT_EQ(error_message([&] { return klipso_desktop::agent_cmds::export_to(tmp / "file"); }),
              "这个文件夹不能写入：路径上有一个文件，占了文件夹的位置");
}

// Run as another user by the test below: exports into the folder named by the environment and
// prints what it answered.
TEST(DesktopSkill, ExportAsAnotherUser) {
    const char* into = std::getenv("KLIPSO_EXPORT_INTO");
    // In an ordinary run the variable is not set, so this test reports itself as skipped and does
    // nothing.
    if (!into) GTEST_SKIP() << "run by ExportIntoAFolderItCannotWrite";
    i18n::set_current(i18n::Lang::ZhCN);
    // Answered before it is printed: the log's line comes first.
    const auto answer = error_message([&] { return klipso_desktop::agent_cmds::export_to(into); });
    std::cout << "ANSWER " << answer << "\n";
}

TEST(DesktopSkill, ExportIntoAFolderItCannotWrite) {
    // Only root can change to another user. The trial run of `true` shows that setpriv exists and
    // may switch here; it is not started at all when we are not root.
    if (::geteuid() != 0 || testing_support::run_quiet({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                                        "true"}) != 0)
        GTEST_SKIP() << "needs root and setpriv";
    TempDir tmp;
    // Others may list and enter the folder but not write to it, so the export fails at the writing
    // and not at reaching the folder.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    testing_support::ScopedEnv into("KLIPSO_EXPORT_INTO", tmp.path().c_str());
    // Starts this same test program again as the other user, with only the helper test selected;
    // the folder reaches it through the environment. The link is resolved here because inside the
    // new process /proc/self would mean setpriv.
    auto ran = testing_support::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     fs::read_symlink("/proc/self/exe").string(),
                                     "--gtest_filter=DesktopSkill.ExportAsAnotherUser"});
    // The line break is part of the search, so nothing may follow the expected reason.
    EXPECT_NE(ran.out.find("ANSWER 这个文件夹不能写入：没有权限\n"), std::string::npos) << ran.out;
    EXPECT_FALSE(fs::exists(tmp / "klipso"));
}

TEST(DesktopAgent, ConfigPathNeedsAHomeAndAKnownClient) {
    testing_support::LangGuard lang;
    i18n::set_current(i18n::Lang::ZhCN);
    TempDir tmp;
    {
        testing_support::ScopedEnv home("HOME", tmp.path().c_str());
        EXPECT_EQ(klipso_desktop::agent_cmds::config_path("cursor"), tmp / ".cursor" / "mcp.json");
        EXPECT_EQ(error_message([] { return klipso_desktop::agent_cmds::config_path("gemini"); }),
                  "不支持的客户端：gemini");
    }
    // A null value removes the variable. Both are removed so that neither can supply a home, and
    // the client is a known one, so the error can only be about the missing folder.
    testing_support::ScopedEnv home("HOME", nullptr);
    testing_support::ScopedEnv profile("USERPROFILE", nullptr);
    EXPECT_EQ(error_message([] { return klipso_desktop::agent_cmds::config_path("claude"); }), "找不到用户目录");
}

}  // namespace services_agent_test

// ---- the browser extension's host ----

namespace services_ext_test {

using testing_support::TempDir;
using testing_support::write_text;

// Whether the process is gone or only waits to be reaped.
bool ended(int pid) {
    std::string stat;
    try {
        stat = testing_support::read_text("/proc/" + std::to_string(pid) + "/stat");
    } catch (...) {
        return true;
    }
    // The program's name stands in brackets and may itself hold spaces or brackets, so the last
    // ")" is the one to look for. In "123 (sleep) Z 1" it is at 10, and the state is two further
    // on, at 12.
    auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// Stand-in hosts in python3: each records its pid and its child's, then behaves as the row says.
TEST(DesktopExtensionTest, TalksToTheHostAndLeavesNoProcess) {
    testing_support::LangGuard lang;
    i18n::set_current(i18n::Lang::ZhCN);
    // A null `reply` or `error` means that talk() must leave that part empty. In the "ok without
    // data" row both are null: success with nothing to hand over.
    struct Row {
        std::string name;
        std::string act;  // python code after reading the frame; `send(obj)` writes a reply
        nlohmann::json reply;
        nlohmann::json error;
    };
    // The two malformed rows end differently. A length of 2^31 is refused as soon as it is read,
    // though the host stays alive. A frame that promises 50 bytes and brings 2 before the host
    // exits counts as an early exit.
    const std::vector<Row> rows = {
        {"answers", "send({'id': 1, 'ok': True, 'data': {'hello': 'klipso', 'v': 2}})",
         nlohmann::json{{"hello", "klipso"}, {"v", 2}}, nullptr},
        {"ok without data", "send({'id': 1, 'ok': True})", nullptr, nullptr},
        {"silent", "time.sleep(60)", nullptr, "宿主没有回应"},
        {"ends at once", "sys.exit(0)", nullptr, "宿主提前退出了：连接断开了"},
        {"refuses with a text", "send({'id': 1, 'ok': False, 'error': 'no desktop'})", nullptr, "no desktop"},
        {"refuses with an object", "send({'id': 1, 'ok': False, 'error': {'code': 'X', 'message': 'm'}})", nullptr,
         "宿主回了错误"},
        {"announces 2^31 bytes",
         "sys.stdout.buffer.write(struct.pack('=I', 2**31)); sys.stdout.flush(); time.sleep(60)", nullptr,
         "宿主回了错误"},
        {"cut short", "sys.stdout.buffer.write(struct.pack('=I', 50) + b'{}'); sys.stdout.flush()", nullptr,
         "宿主提前退出了：连接断开了"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir data;
        native_host::Install opts(data / "klipso", data.path());
        // The pids are written before the frame is read, so they are known even when the host
        // never answers. The child's output goes to DEVNULL because a child holding the host's
        // pipe would keep it open after the host exits. Dumping the path as JSON gives a quoted
        // and escaped Python string.
        write_text(opts.wrapper(),
                   "#!/usr/bin/python3\n"
                   "import json, os, struct, subprocess, sys, time\n"
                   "child = subprocess.Popen(['sleep', '60'], stdout=subprocess.DEVNULL)\n"
                   "open(" + nlohmann::json((data / "pids").string()).dump() +
                       ", 'w').write('%d %d' % (os.getpid(), child.pid))\n"
                   "n = struct.unpack('=I', sys.stdin.buffer.read(4))[0]\n"
                   "msg = json.loads(sys.stdin.buffer.read(n))\n"
                   "assert msg == {'id': 1, 'type': 'hello', 'test': True}, msg\n"
                   "def send(obj):\n"
                   "    b = json.dumps(obj).encode()\n"
                   "    sys.stdout.buffer.write(struct.pack('=I', len(b)) + b)\n"
                   "    sys.stdout.flush()\n" +
                       row.act + "\n");
        // The script is started as a program, so it needs the execute permission.
        fs::permissions(opts.wrapper(), fs::perms::owner_all);
        const auto started = std::chrono::steady_clock::now();
        auto talked = klipso_desktop::ext_cmds::talk(opts, std::chrono::seconds(3));
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(talked.reply, row.reply);
        EXPECT_EQ(talked.error, row.error);
        if (row.name == "announces 2^31 bytes") {
            // Finishing before the limit shows that the length itself was refused and that talk()
            // did not wait for the bytes.
            EXPECT_LT(took, std::chrono::seconds(3));
        }
        if (row.name == "silent") {
            // A silent host is given the whole limit before talk() gives up.
            EXPECT_GE(took, std::chrono::seconds(3));
        }
        std::istringstream pids(testing_support::read_text(data / "pids"));
        int host = 0, child = 0;
        pids >> host >> child;
        // If the pids could not be read both would be 0, and ended(0) is true as there is no such
        // entry in /proc, so the check below would pass without proving anything.
        ASSERT_GT(child, 0);
        // The child would sleep for 60 seconds by itself. Being gone within 10 means that talk()
        // ended it as well, not only the host that it started.
        EXPECT_TRUE(testing_support::eventually([&] { return ended(host) && ended(child); }, std::chrono::seconds(10)));
    }
    // With no wrapper file in the folder, and with no install at all, the answer is the same: not
    // registered.
    TempDir empty;
    auto talked = klipso_desktop::ext_cmds::talk(native_host::Install(empty / "klipso", empty.path()));
    EXPECT_EQ(talked.error, "宿主还没有注册");
    talked = klipso_desktop::ext_cmds::talk(std::nullopt);
    EXPECT_EQ(talked.error, "宿主还没有注册");
}

TEST(DesktopExtension, ExtensionsPageByBrowser) {
    for (auto [id, page] : std::vector<std::pair<std::string, std::string>>{
             {"edge", "edge://extensions"}, {"edge-beta", "edge://extensions"}, {"edg", "chrome://extensions"},
             {"arc", "arc://extensions"}, {"vivaldi", "vivaldi://extensions"}, {"brave", "brave://extensions"},
             {"opera", "opera://extensions"}, {"chrome", "chrome://extensions"}, {"Brave", "chrome://extensions"}})
        EXPECT_EQ(klipso_desktop::ext_cmds::extensions_page(id), page) << id;
}

}  // namespace services_ext_test

}  // namespace services_test
