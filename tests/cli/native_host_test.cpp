// The built `klipso native-host` driven by a python3 browser peer: frames, the run loop,
// retiring, starting the desktop application (a stand-in serving the real control API), and
// the messages of downloads, jobs and the greeting.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "cli/program.hpp"
#include "core/api/api.hpp"
#include "core/api/native_host.hpp"
#include "core/base/digest.hpp"
#include "core/base/json.hpp"
#include "core/model/config.hpp"
#include "core/platform/fd.hpp"
#include "core/queue/clipboard.hpp"
#include "core/store/library.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using json::Value;
using namespace testing_support;

namespace {

std::string host_desktop_bin() { return (cli_test::build_dir() / "standin_host" / "klipso_desktop").string(); }

// What one run of the peer left behind: the parsed JSON that it printed, with the replies in order
// of arrival, the host's standard error, its exit status and the times of both. Replies may arrive
// in another order than the messages, so look them up by id unless the order itself is the point.
struct Talk {
    Value result;
    // The reply with this id (null when none came).
    [[nodiscard]] Value reply(const Value& id) const {
        // The first match wins, and a reply that has no id at all counts as one with a null id.
        // That makes `reply(nullptr)` the way to fetch a refusal whose id was left out.
        for (const auto& r : result["replies"])
            if (r["reply"].value("id", Value()) == id) return r["reply"];
        return nullptr;
    }
    // Seconds at which the reply with this id arrived, or -1 when none did. Since -1 also
    // satisfies an upper bound, check the reply itself before asserting that it was fast.
    [[nodiscard]] double at(const Value& id) const {
        for (const auto& r : result["replies"])
            if (r["reply"].value("id", Value()) == id) return r["t"].get<double>();
        return -1;
    }
    [[nodiscard]] std::string err() const { return result["stderr"].get<std::string>(); }
};

// A data folder and home of the test's own; the desktop application is closed unless started.
struct Host {
    // Declared first because the paths and the environment below are built from it. It is also
    // destroyed last, after `~Host` has read the control file inside it.
    TempDir tmp;
    fs::path home = tmp / "home";
    fs::path data = tmp / "klipso" / "data";
    // Set for the peer, and so inherited by the host and by an application that the host starts.
    // An entry set to nullopt removes the variable. The fixed language lets tests compare the
    // Chinese texts literally.
    std::map<std::string, std::optional<std::string>> env{{"KLIPSO_HOME", (tmp / "klipso").string()},
                                                         {"HOME", (tmp / "home").string()},
                                                         {"KLIPSO_LANG", "zh-CN"},
                                                         {"KLIPSO_LOG", "info"}};
    std::optional<pid_t> desktop;

    Host() {
        fs::create_directories(home);
        fs::create_directories(data);
    }
    // The stand-in is no child of the test, and its control file may outlive it: only the
    // process that still runs on this data folder is killed.
    ~Host() { kill_desktop(); }
    bool kill_desktop() const {
        auto pid = desktop_pid();
        return pid && testing_support::signal_if_own(static_cast<pid_t>(*pid), SIGKILL,
                                                     "KLIPSO_HOME=" + (tmp / "klipso").string());
    }

    // Runs one whole conversation: writes the script, lets the peer start the host and play the
    // steps, and returns once the peer has ended. Every call therefore gets a new host process,
    // while the data folder and a started application carry over to the next call. Output that is
    // not JSON throws from the parse.
    Talk talk(const Value& script, std::vector<std::string> program = {}) {
        // Counts over the whole test process, so a second conversation in the same folder never
        // overwrites the script of the first.
        static int n = 0;
        const fs::path file = tmp / ("script" + std::to_string(++n) + ".json");
        write_text(file, json::dump(script));
        if (program.empty()) program = {cli_test::klipso_bin(), "native-host"};
        std::vector<std::string> args{python(), (support_dir() / "native_peer.py").string(), file.string(), "--"};
        // Everything after "--" is the command line that the peer runs as the host.
        args.insert(args.end(), program.begin(), program.end());
        cli_test::Program peer(args, env);
        // EXPECT, not ASSERT: gtest's fatal assertions return without a value, which a function
        // returning `Talk` cannot do.
        EXPECT_EQ(peer.wait(), 0) << peer.err();
        Talk talk;
        talk.result = json::parse(peer.out());
        return talk;
    }

    // Starts the stand-in desktop application and waits until it answers.
    void start_desktop(const Value& options = Value::object()) {
        // Both files must be in place before the conversation below, because the application is
        // launched during it and takes its options from standin.json.
        write_text(data / "standin.json", json::dump(options));
        write_text(data / "app_path", host_desktop_bin() + "\n");
        Value script_launch = Value::array({Value{{"send", {{"type", "download"}, {"id", 0}, {"req", {{"url", ""}}}}}}});
        // Any "reach or start" message starts it; a link that the core refuses adds nothing.
        auto talk_ = talk(script_launch);
        // A failure here leaves `start_desktop` but not the calling test. The launching download
        // stays in requests.jsonl as one POST to /v1/jobs, so a test that counts those must allow
        // for it.
        ASSERT_TRUE(cli_test::eventually([&] { return api::Client::connect(data / "control.json").has_value(); }));
    }
    // Tells what the control file says, not whether that process lives: after a kill the old pid
    // is still returned until the file is removed. Nothing comes back when the file cannot be
    // read.
    std::optional<std::uint32_t> desktop_pid() const {
        auto info = api::read_control(data / "control.json");
        if (!info) return std::nullopt;
        return info->pid;
    }
    std::vector<Value> requests() const {
        std::vector<Value> out;
        std::ifstream in(data / "requests.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }
    // The path must match exactly; an empty method takes any. Matches keep the order of the log.
    std::vector<Value> requests_to(std::string_view path, std::string_view method = "") const {
        std::vector<Value> out;
        for (auto& r : requests())
            if (r["path"] == path && (method.empty() || r["method"] == method)) out.push_back(r);
        return out;
    }
};

// Wraps a message as the peer's "send" step, which frames it and writes it to the host.
Value send(Value message) { return Value{{"send", std::move(message)}}; }

// `n` frames as the browser writes them, the i-th holding `message(i)`.
std::string frames(int n, const std::function<Value(int)>& message) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        const std::string body = json::dump(message(i));
        // Native messaging puts a 32-bit length in the machine's own byte order before the UTF-8
        // body. On a little-endian machine the body `{}` becomes 02 00 00 00 7b 7d.
        const auto size = static_cast<std::uint32_t>(body.size());
        out.append(reinterpret_cast<const char*>(&size), sizeof size);
        out += body;
    }
    return out;
}

// Eleven frames, eleven replies: a bad frame costs its own message and nothing after it. The sizes
// sit on both sides of two limits. 8,388,608 bytes are still parsed, and one byte more is refused
// with its id. 67,108,864 bytes still give back the id, and one byte more is drained unread, so
// its refusal has a null id.
TEST(NativeHostE2E, FramesOfEverySizeAndShape) {
    Host h;
    Value script = Value::array({
        Value{{"hex", "00000000"}},                                   // length 0
        Value{{"sized", 8'388'608}, {"id", 1}},                        // parsed: no type
        Value{{"sized", 8'388'609}, {"id", 2}},
        Value{{"sized", 67'108'864}, {"id", 3}},
        Value{{"drain", 67'108'865}},
        Value{{"hex", "04000000" "7bff7d20"}},                        // not UTF-8
        Value{{"body", std::string(100'000, '[') + std::string(100'000, ']')}},
        Value{{"body", R"({"type":"\ud800x","id":4})"}},              // a lone surrogate
        Value{{"trickle", {{"type", "Download"}, {"id", 5}}}},
        send({{"type", "jobs "}, {"id", 6}}),
        send({{"id", 7}}),
    });
    auto t = h.talk(script);
    EXPECT_EQ(t.result["exit"], 0);
    const auto& replies = t.result["replies"];
    ASSERT_EQ(replies.size(), 11u) << t.err();
    // These frames yield no id to look up, so their replies are counted by a null id together with
    // the code or the exact text.
    int bad = 0, drained = 0;
    for (const auto& r : replies) {
        const auto& reply = r["reply"];
        if (reply["id"].is_null() && reply["code"] == "BAD_MESSAGE") ++bad;
        if (reply["id"].is_null() && reply["error"] == "message too large (67108865 bytes)") ++drained;
    }
    EXPECT_EQ(bad, 3);  // empty, not UTF-8, too deep
    EXPECT_EQ(drained, 1);
    EXPECT_EQ(t.reply(1)["error"], "unknown message type ");
    // Compared as a whole object, so an extra or missing field in the refusal fails as well.
    EXPECT_EQ(t.reply(2), json::parse(R"j({"id":2,"ok":false,"error":"message too large (8388609 bytes)","code":"MESSAGE_TOO_LARGE"})j"));
    EXPECT_EQ(t.reply(3)["error"], "message too large (67108864 bytes)");
    // The three bytes are U+FFFD in UTF-8: the lone surrogate is replaced, not refused, and the
    // reply that quotes the type stays valid text.
    EXPECT_EQ(t.reply(4)["error"], "unknown message type \xEF\xBF\xBDx");
    // Types are matched exactly, without folding case or trimming: "Download" and "jobs " are as
    // unknown as no type at all.
    EXPECT_EQ(t.reply(5)["error"], "unknown message type Download");
    EXPECT_EQ(t.reply(6)["error"], "unknown message type jobs ");
    EXPECT_EQ(t.reply(7)["error"], "unknown message type ");
    // The complaint names where, never the bytes it read.
    for (const auto& r : replies) {
        if (r["reply"].value("code", "") != "BAD_MESSAGE") continue;
        const auto error = r["reply"]["error"].get<std::string>();
        EXPECT_TRUE(error.starts_with("bad message: ")) << error;
        EXPECT_NE(error.find("line"), std::string::npos) << error;
        EXPECT_EQ(error.find("last read"), std::string::npos) << error;
    }
    EXPECT_FALSE(fs::exists(h.data / "requests.jsonl"));
}

// Messages as a careless or hostile page can make the extension send them, on a data folder
// that nothing has used yet.
TEST(NativeHostE2E, HostileMessagesOnANeverUsedDataFolder) {
    Host h;
    // `Host` has just made this folder with the umask's permissions. It is removed so that the
    // host must create it, which is what the permission check further down is about.
    fs::remove_all(h.tmp / "klipso");
    const std::string s = "sess-0001";
    // A reply that echoed this id would exceed MAX_REPLY by itself, however short its error text
    // is.
    const std::string big(native_host::MAX_REPLY + 1000, 'x');  // an id larger than any reply may be
    auto t = h.talk(Value::array({
        send({{"type", "copied"}, {"id", 1}, {"url", "https://a.example/v.mp4"}}),
        send({{"type", "web-put"}, {"id", 2}, {"session", s}, {"path", "p.txt"}, {"text", "x"}}),
        send({{"type", "web-put"}, {"id", 3}, {"session", s}, {"path", std::string("q\0/../../../escape", 18)}, {"text", "x"}}),
        Value{{"body", R"({"type":"sniffed","id":4,"item":{"t":"\ud800","url":"a","url":"b"}})"}},
        send({{"type", "nope"}, {"id", big}}),
        send({{"type", "nope"}, {"id", 6}}),
        Value{{"wait", 6}},
    }));
    ASSERT_EQ(t.result["replies"].size(), 6u) << t.err();
    EXPECT_EQ(t.reply(1), json::parse(R"({"id":1,"ok":true,"data":{}})"));
    EXPECT_EQ(t.reply(2), json::parse(R"({"id":2,"ok":true,"data":{}})"));
    EXPECT_EQ(read_text(h.data / "incoming" / s / "p.txt"), "x");
    EXPECT_TRUE(fs::exists(h.data / "copied-link.json"));
    // The mask keeps the nine permission bits, so this demands exactly 0700: nobody but the owner
    // may list or enter the data folder.
    EXPECT_EQ(fs::status(h.data).permissions() & fs::perms::all, fs::perms::owner_all);

    EXPECT_EQ(t.reply(3), json::parse(R"({"id":3,"ok":false,"error":"bad path"})"));
    // The path holds a NUL after its "q". Code that handed it to the system as a C string would
    // have created this file, because the name ends at the NUL there.
    EXPECT_FALSE(fs::exists(h.data / "incoming" / s / "q"));
    EXPECT_FALSE(fs::exists(h.tmp / "escape"));
    EXPECT_EQ(t.reply(4)["ok"], false);
    // A field given twice is an error, not a case of the last one winning. The lone surrogate in
    // the same item does not get in the way of that complaint.
    EXPECT_NE(t.reply(4)["error"].get<std::string>().find("duplicate field `url`"), std::string::npos) << t.reply(4);

    // The refusal of a reply too large leaves its id out rather than grow past the browser's
    // limit, and the next message is still answered.
    const auto refused = t.reply(nullptr);
    // The other five replies carry their ids 1, 2, 3, 4 and 6, so the null id can only be this
    // refusal.
    EXPECT_EQ(refused["code"], "REPLY_TOO_LARGE") << json::dump(refused).substr(0, 200);
    for (const auto& r : t.result["replies"]) EXPECT_LE(r["n"].get<std::size_t>(), native_host::MAX_REPLY);
    EXPECT_EQ(t.reply(6)["error"], "unknown message type nope");
}

// A browser that stops reading, and a desktop application that takes messages but never
// answers them: the host stops reading its input at a fixed bound of memory and threads.
TEST(NativeHostE2E, StalledPeersCostAFixedAmount) {
    {
        Host h;
        // Declared after `h`, so the host process is gone before its data folder is deleted.
        cli_test::Stalled host({cli_test::klipso_bin(), "native-host"}, h.env);
        // Each error reply quotes its half-mebibyte type.
        const std::string type(500 * 1024, 'y');
        // 2000 frames of over 500 KiB make about 1 GB of input, and the error replies would come
        // to as much again. A host that queued either without a bound would pass the 64 MiB
        // ceiling below many times over.
        std::string input = frames(2000, [&](int i) { return Value{{"type", type}, {"id", i}}; });
        // Taken before the move, which leaves the string's contents unspecified.
        const auto total = input.size();
        host.feed(std::move(input));
        // Wait for the stall first: until then a low count of written bytes means merely that the
        // host is still reading, and the peak memory may still rise.
        ASSERT_TRUE(host.input_stalls());
        EXPECT_LT(host.written(), total);
        // VmHWM is the kernel's high-water mark of resident memory in KiB, so a brief spike counts
        // too. The limit is 64 * 1024 KiB, that is 64 MiB.
        EXPECT_LT(host.status("VmHWM"), 64u * 1024) << host.status("VmHWM") << " KiB";
    }
    {
        // The stand-in accepts connections and never answers.
        Host h;
        cli_test::Program silent({cli_test::desktop_bin(), h.data.string(), "silent"});
        // The control file is how the host finds the application. Started before it exists, the
        // host would answer APP_NOT_RUNNING at once and nothing would pile up.
        ASSERT_TRUE(cli_test::eventually([&] { return fs::exists(h.data / "control.json"); }));
        cli_test::Stalled host({cli_test::klipso_bin(), "native-host"}, h.env);
        std::string input = frames(3000, [](int i) { return Value{{"type", "jobs"}, {"id", i}}; });
        const auto total = input.size();
        host.feed(std::move(input));
        ASSERT_TRUE(host.input_stalls());
        EXPECT_LT(host.written(), total);
        // One thread for each waiting message would mean up to 3000 of them.
        EXPECT_LT(host.most_threads(), 64u);
        EXPECT_LT(host.status("VmHWM"), 64u * 1024) << host.status("VmHWM") << " KiB";
    }
    // Bodies of the largest size that is parsed: of tiny array items (a parsed tree many times
    // its text), and of one long text each. Both kinds are answered, and the host keeps to
    // the same bound.
    const std::string items = "[" + testing_support::repeat("0,", 4'194'200) + "0]";
    // The room of 64 bytes is for the quotes and the fields around the pad. Two quotes make the
    // pad MAX_PARSED - 62 bytes long, and the type, id and braces add at most 30, so the body ends
    // 32 bytes or more under the limit.
    const std::string long_text = "\"" + std::string(native_host::MAX_PARSED - 64, 'y') + "\"";
    for (const auto* pad : {&items, &long_text}) {
        Host h;
        cli_test::Stalled host({cli_test::klipso_bin(), "native-host"}, h.env);
        std::string input;
        // Sixteen bodies of about 8 MiB are some 128 MiB of text, twice the ceiling before
        // anything is parsed. Holding them all at once cannot pass.
        for (int i = 0; i < 16; ++i) {
            const std::string body = R"({"type":"nope","id":)" + std::to_string(i) + R"(,"pad":)" + *pad + "}";
            // A body one byte over the limit would take the short refusal for its size, and the
            // cost of parsing would go unmeasured.
            ASSERT_LE(body.size(), native_host::MAX_PARSED);
            const auto size = static_cast<std::uint32_t>(body.size());
            input.append(reinterpret_cast<const char*>(&size), sizeof size);
            input += body;
        }
        host.feed(std::move(input));
        ASSERT_TRUE(host.input_stalls());
        EXPECT_LT(host.status("VmHWM"), 64u * 1024) << (pad == &items ? "items: " : "text: ") << host.status("VmHWM") << " KiB";
    }
}

TEST(NativeHostE2E, InputEndingInsideAFrame) {
    Host h;
    // Inside the length: the browser let go; no warning.
    auto quiet = h.talk(Value::array({Value{{"hex", "0100"}}}));
    // An input that ends is a normal end for the host, even in the middle of a frame: the exit
    // status is 0 here and in the cases below. What differs is the warning.
    EXPECT_EQ(quiet.result["exit"], 0);
    EXPECT_TRUE(quiet.result["replies"].empty());
    EXPECT_EQ(quiet.err().find("读插件的消息出错"), std::string::npos) << quiet.err();
    // Inside a body, or inside a drained frame: the warning, no reply.
    for (const char* cut : {"10000000" "7b22", "01000004" "0000"}) {
        // The first cut announces 16 bytes (10 00 00 00) and delivers two. The second announces
        // 0x04000001, which is 67,108,865 and so one byte into the drained sizes, and also
        // delivers two. Both ways of reading a body have to notice the early end.
        auto t = h.talk(Value::array({Value{{"hex", cut}}}));
        EXPECT_EQ(t.result["exit"], 0);
        EXPECT_TRUE(t.result["replies"].empty());
        EXPECT_NE(t.err().find("读插件的消息出错，宿主退出"), std::string::npos) << cut << t.err();
    }
}

TEST(NativeHostE2E, ManyMessagesAtOnceAreAllAnswered) {
    Host h;
    auto t = h.talk(Value::array({Value{{"many", 10'000}, {"type", "nope"}}, Value{{"wait", 10'000}}}));
    ASSERT_EQ(t.result["replies"].size(), 10'000u);
    // With 10,000 replies and 10,000 different ids among them, no message was answered twice and
    // none was dropped. An id outside 0 to 9999 makes `at` throw.
    std::vector<bool> seen(10'000);
    for (const auto& r : t.result["replies"]) seen.at(r["reply"]["id"].get<std::size_t>()) = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 10'000);
}

TEST(NativeHostE2E, InputClosedAtOnceStillCleansUpOldSessions) {
    Host h;
    const fs::path incoming = h.data / "incoming";
    fs::create_directories(incoming / "old-session");
    fs::create_directories(incoming / "new-session");
    write_text(incoming / "old-session" / "page.html", "x");
    // Set after page.html is written, since adding a file to a folder renews the folder's
    // modification time and the session would look fresh again.
    const auto two_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(incoming / "old-session", two_days_ago);
    // No message at all: the clean-up belongs to the host's run, not to any request, and it must
    // be finished before the host exits. The session of 48 hours goes and the one made just now
    // stays.
    auto t = h.talk(Value::array());
    EXPECT_EQ(t.result["exit"], 0);
    EXPECT_TRUE(t.result["replies"].empty());
    EXPECT_FALSE(fs::exists(incoming / "old-session"));
    EXPECT_TRUE(fs::exists(incoming / "new-session"));
}

// A tool the host runs (here the page probe's yt-dlp) that reads its input and prints, even on
// the host's own descriptors, never takes a frame from the browser nor puts bytes among them.
TEST(NativeHostE2E, AToolThatReadsAndPrintsSpoilsNoFrame) {
    Host h;
    const fs::path state = h.tmp / "ytdlp";
    fs::create_directories(state);
    // The probe is answered inside the host, as no application runs, and this setting makes it run
    // the scripted tool in place of a real yt-dlp.
    write_text(h.data / "settings.json", json::dump(Value{{"ytdlpPath", fake_tool("yt-dlp-scripted")}}));
    h.env["FAKE_YTDLP_MODE"] = "stray";
    h.env["FAKE_YTDLP_STATE"] = state.string();
    // The probe's id 1000 lies outside the ids of the 200 messages sent with it, so its reply
    // cannot be confused with theirs.
    auto t = h.talk(Value::array({send({{"type", "probe"}, {"id", 1000}, {"url", "https://site.test/watch/1"}}),
                                  Value{{"many", 200}, {"type", "nope"}},
                                  Value{{"wait", 201}}}));
    EXPECT_EQ(t.result["exit"], 0);
    ASSERT_EQ(t.result["replies"].size(), 201u) << t.err();
    std::set<std::uint64_t> ids;
    for (const auto& r : t.result["replies"]) {
        ASSERT_FALSE(r["reply"].contains("raw")) << r.dump();
        ids.insert(r["reply"]["id"].get<std::uint64_t>());
    }
    EXPECT_EQ(ids.size(), 201u);
    EXPECT_TRUE(ids.contains(1000));
    // Without this the test would also pass when the probe failed before it ran the tool, proving
    // nothing about stray reads and prints.
    EXPECT_NE(read_text(state / "runs"), "") << "the tool never ran";
}

TEST(NativeHostE2E, SlowMessageDoesNotHoldBackAFastOne) {
    Host h;
    // A desktop application that takes connections and never answers: reaching it takes the
    // patient pings' whole time.
    cli_test::Program silent({cli_test::desktop_bin(), h.data.string(), "silent"});
    ASSERT_TRUE(cli_test::eventually([&] { return fs::exists(h.data / "control.json"); }));
    auto t = h.talk(Value::array({send({{"type", "jobs"}, {"id", 1}, {"ids", {1}}}), send({{"type", "nope"}, {"id", 2}})}));
    ASSERT_EQ(t.result["replies"].size(), 2u);
    // Message 2 was written after message 1 and is answered before it, so the host works on
    // messages side by side. Callers must pair replies by id, never by position.
    EXPECT_EQ(t.result["replies"][0]["reply"]["id"], 2);
    // A control file and an open port are not enough: an application that never answers its pings
    // counts as not running.
    EXPECT_EQ(t.reply(1), json::parse(R"({"id":1,"ok":false,"error":"APP_NOT_RUNNING"})"));
}

TEST(NativeHostE2E, ClosedApplicationAnswersAtOnce) {
    Host h;
    Value req = {{"url", "https://example.com/v.mp4"}};
    // No app_path, then one that names no program: nothing to start.
    auto none = h.talk(Value::array({send({{"type", "download"}, {"id", 1}, {"req", req}})}));
    EXPECT_EQ(none.reply(1), json::parse(R"({"id":1,"ok":false,"error":"APP_NOT_RUNNING"})"));
    // The file now names a program in a folder that does not exist, so the launch itself fails.
    // The caller gets the same APP_NOT_RUNNING as before, and the details go to the host's log.
    write_text(h.data / "app_path", (h.tmp / "missing" / "klipso_desktop").string());
    auto missing = h.talk(Value::array({send({{"type", "download"}, {"id", 1}, {"req", req}})}));
    EXPECT_EQ(missing.reply(1)["error"], "APP_NOT_RUNNING");
    // A launch that failed must not be followed by the wait for a starting application to answer.
    EXPECT_LT(missing.at(1), 5.0);
    EXPECT_NE(missing.err().find("拉起桌面端失败"), std::string::npos);
    // Cleared so that its absence at the end of the test speaks for the next conversation alone.
    fs::remove(h.data / "launch.log");
    // Messages that only reach never start it.
    write_text(h.data / "app_path", host_desktop_bin());
    auto t = h.talk(Value::array({
        send({{"type", "job"}, {"id", 1}, {"job", 1}, {"action", "bogus"}}),
        send({{"type", "jobs"}, {"id", 2}, {"ids", {1}}}),
        send({{"type", "download"}, {"id", 3}, {"req", "not a request"}}),
        send({{"type", "check"}, {"id", 4}, {"req", {{"urls", {"https://a"}}}}}),
        send({{"type", "hello"}, {"id", 5}}),
        send({{"type", "probe"}, {"id", 6}, {"url", 5}}),
    }));
    EXPECT_EQ(t.reply(1)["error"], "APP_NOT_RUNNING");
    EXPECT_EQ(t.reply(2)["error"], "APP_NOT_RUNNING");
    // Unclassified, a download's error is classified like any other failure of a link.
    EXPECT_TRUE(t.reply(3)["error"].get<std::string>().starts_with("请求格式不对")) << t.reply(3).dump();
    // A download may start the application, but a malformed request is refused before that:
    // neither launch.log nor a control file exists afterwards.
    EXPECT_EQ(t.reply(3)["code"], "unknown");
    EXPECT_EQ(t.reply(4)["data"], json::parse(R"({"found":false})"));
    // Looking something up must not create an empty library as a side effect.
    EXPECT_FALSE(fs::exists(h.data / "library.sqlite"));
    EXPECT_EQ(t.reply(5)["data"],
              json::parse(R"({"app":false,"version":"0.5.0","appVersion":null,"clipboard":true,"lang":"zh-CN","langSet":""})"));
    EXPECT_EQ(t.reply(6)["error"], "缺少链接");
    EXPECT_FALSE(fs::exists(h.data / "launch.log"));
    EXPECT_FALSE(h.desktop_pid());
}

TEST(NativeHostE2E, CheckReadsTheLibraryFileWhenTheApplicationIsClosed) {
    Host h;
    // The same root as KLIPSO_HOME in the host's environment, so the library filled here is the
    // file that the host opens.
    const auto paths = config::Paths::portable(h.tmp / "klipso");
    {
        // The block closes the library again before any host process opens it.
        auto lib = library::Library::open(paths.db());
        fs::create_directories(paths.videos);
        auto add = [&](const std::string& name, const std::string& source, const std::string& page) {
            write_text(paths.videos / name, "x");
            library::NewAsset a;
            a.kind = "video";
            a.title = name;
            a.source_url = source;
            a.page_url = page;
            a.path = paths.videos / name;
            a.format = "MP4";
            a.duration = 65;
            return lib.add(a);
        };
        (void)add("one.mp4", "https://a.test/1.mp4", "");
        (void)add("paged.mp4", "https://cdn.test/c.mp4", "https://a.test/page");
    }
    // Asset 1 is the first one added, and its 65 seconds are shown as "1:05".
    const std::string one =
        R"({"found":true,"assetId":1,"title":"one.mp4","where":"影片 › Klipso","dur":"1:05","kind":"video"})";
    // The expected data are texts, so the order of the fields is compared as well. A page address
    // finds its asset when given as `page_url`; the same address among the `urls` does not,
    // because those are compared with the source links alone.
    struct Case {
        Value req;
        std::string data;
    } cases[] = {
        {json::parse(R"({"urls":["https://a.test/none","https://a.test/1.mp4"]})"), one},
        {json::parse(R"({"urls":[],"page_url":"https://a.test/page"})"),
         R"({"found":true,"assetId":2,"title":"paged.mp4","where":"影片 › Klipso","dur":"1:05","kind":"video"})"},
        {json::parse(R"({"urls":["https://a.test/page"]})"), R"({"found":false})"},
        // Garbled questions ask about nothing.
        {json::parse(R"({"urls":"https://a.test/1.mp4"})"), R"({"found":false})"},
        {json::parse(R"({"urls":["https://a.test/1.mp4", 5]})"), R"({"found":false})"},
        {"https://a.test/1.mp4", R"({"found":false})"},
    };
    Value script = Value::array();
    // The index doubles as the message id, which ties every reply to its case whatever order they
    // come in.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        script.push_back(send({{"type", "check"}, {"id", i}, {"req", cases[i].req}}));
    auto t = h.talk(script);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(json::dump(t.reply(i)["data"]), cases[i].data) << cases[i].req.dump() << t.reply(i).dump();

    // A library file that cannot be opened fails the message; it is not taken for an empty one.
    write_text(paths.db(), std::string(4096, 'z'));
    // The same question found asset 1 a moment ago. The file now holds 4096 letters in place of a
    // database, and "not found" would be a wrong answer, so the message has to fail.
    auto broken = h.talk(Value::array({send({{"type", "check"}, {"id", 1}, {"req", cases[0].req}})}));
    EXPECT_EQ(broken.reply(1)["ok"], false) << broken.reply(1).dump();
    EXPECT_FALSE(h.desktop_pid());
}

TEST(NativeHostE2E, ProbesInTheHostWhenTheApplicationIsClosed) {
    Host h;
    const fs::path site = h.tmp / "site", state = h.tmp / "ytdlp";
    fs::create_directories(site);
    fs::create_directories(state);
    // A real two-second video, so the probe of a direct file link has something genuine to measure
    // and its size can be compared with the file on disk.
    ASSERT_EQ(run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-t", "2",
                         "-pix_fmt", "yuv420p", (site / "v.mp4").string()}),
              0);
    TestServer server(site);
    write_text(h.data / "settings.json", json::dump(Value{{"ytdlpPath", fake_tool("yt-dlp-probe")}}));
    write_text(h.data / "app_path", host_desktop_bin());
    h.env["FAKE_YTDLP_STATE"] = state.string();
    // Kept to be sent again once the application runs. The two answers are compared field by field
    // at the end.
    const Value file = {{"type", "probe"}, {"id", 1}, {"url", server.url("/v.mp4")}};
    auto t = h.talk(Value::array({
        send(file),
        // A cookie header is the browser's sign-in: a cookie file for yt-dlp, never an argument.
        send({{"type", "probe"}, {"id", 2}, {"url", "https://site.test/v/needlogin"}, {"headers", {{"Cookie", "sid=abc"}}}}),
        Value{{"wait", 2}},
        send({{"type", "probe"}, {"id", 3}, {"url", "https://site.test/v/geo"}}),
    }));
    auto here = t.reply(1);
    ASSERT_EQ(here["ok"], true) << here.dump() << t.err();
    EXPECT_EQ(here["data"]["kind"], "file");
    EXPECT_EQ(here["data"]["size"], fs::file_size(site / "v.mp4"));
    EXPECT_FALSE(h.desktop_pid()) << "a probe does not start the application";
    EXPECT_FALSE(fs::exists(h.data / "launch.log"));

    EXPECT_EQ(t.reply(2)["ok"], true) << t.reply(2).dump();
    const std::string args = read_text(state / "args");
    EXPECT_NE(args.find("--cookies"), std::string::npos) << args;
    // Arguments of a running process can be read by other users of the machine, which is why the
    // cookie must travel in a file.
    EXPECT_EQ(args.find("sid=abc"), std::string::npos) << args;
    const std::string jar = read_text(state / "cookies.txt");
    EXPECT_NE(jar.find("site.test"), std::string::npos) << jar;
    // A Netscape cookie file separates its columns with tabs, and the name and the value are the
    // last two of them.
    EXPECT_NE(jar.find("sid\tabc"), std::string::npos) << jar;

    // A failed probe: its classified failure, as the route would answer it.
    const auto failed = t.reply(3);
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed["code"], "geo") << failed.dump();
    ASSERT_TRUE(failed["fail"].is_object()) << failed.dump();
    EXPECT_EQ(failed["fail"]["code"], "geo");
    // The plain `error` repeats the message of the classified failure, so a caller that ignores
    // `fail` shows the same text.
    EXPECT_EQ(failed["error"], failed["fail"]["message"]);

    // With the application running, the route answers: the same information.
    h.start_desktop();
    auto routed = h.talk(Value::array({send(file)}));
    ASSERT_EQ(routed.reply(1)["ok"], true) << routed.reply(1).dump();
    EXPECT_EQ(h.requests_to("/v1/probe").size(), 1u);
    EXPECT_EQ(routed.reply(1)["data"], here["data"]);
}

TEST(NativeHostE2E, StartsTheDesktopWhichOutlivesTheHost) {
    Host h;
    write_text(h.data / "app_path", host_desktop_bin() + "\n");  // the line break is not the path's
    // Left here to show that a launch begins its log anew and does not append to the old one.
    write_text(h.data / "launch.log", "from an earlier launch\n");
    h.env["KLIPSO_LOG"] = "debug";
    auto t = h.talk(Value::array({send({{"type", "download"},
                                        {"id", 1},
                                        {"req", {{"url", "http://127.0.0.1:9/a.mp4"}, {"origin", "ui"}}}})}));
    ASSERT_EQ(t.reply(1)["ok"], true) << t.reply(1).dump() << t.err();
    EXPECT_TRUE(t.reply(1)["data"].contains("id"));
    auto added = h.requests_to("/v1/jobs", "POST");
    ASSERT_EQ(added.size(), 1u);
    // The message claimed the origin "ui". The host replaces it, so a page or extension cannot
    // pass its downloads off as the application's own.
    EXPECT_EQ(json::parse(added[0]["body"].get<std::string>())["origin"], "extension");
    // The log holds this launch's standard error only, and the host's level went with it.
    EXPECT_TRUE(cli_test::eventually([&] { return read_text(h.data / "launch.log").find("standin") != std::string::npos; }));
    EXPECT_EQ(read_text(h.data / "launch.log").find("earlier"), std::string::npos);
    EXPECT_NE(read_text(h.data / "launch.log").find("KLIPSO_LOG=debug"), std::string::npos);
    // The host is gone; the application stays, out of reach of the host's process group.
    auto pid = h.desktop_pid();
    ASSERT_TRUE(pid);
    // Signal 0 delivers nothing; it only reports whether the process exists.
    EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), 0);
    EXPECT_NE(::getpgid(static_cast<pid_t>(*pid)), ::getpgid(0));

    // Without KLIPSO_LOG the application logs at "info".
    ASSERT_TRUE(h.kill_desktop());
    // The application is no child of this test, so it cannot be waited for. Polling until its pid
    // is gone keeps the next launch from meeting the old process.
    ASSERT_TRUE(cli_test::eventually([&] { return ::kill(static_cast<pid_t>(*pid), 0) != 0; }));
    fs::remove(h.data / "control.json");
    // Removes the variable from the host's environment, as opposed to setting it to an empty text.
    h.env["KLIPSO_LOG"] = std::nullopt;
    auto again = h.talk(Value::array({send({{"type", "download"}, {"id", 1}, {"req", {{"url", "http://127.0.0.1:9/b.mp4"}}}})}));
    EXPECT_EQ(again.reply(1)["ok"], true);
    EXPECT_TRUE(cli_test::eventually([&] { return read_text(h.data / "launch.log").find("KLIPSO_LOG=info") != std::string::npos; }));
}

TEST(NativeHostE2E, WaitsForAnApplicationSlowToStart) {
    Host h;
    // The files are written by hand, without `start_desktop`, so that the message timed below is
    // the one that launches the application and has to sit out its 2.8 seconds.
    write_text(h.data / "standin.json", R"({"delay_ms":2800})");
    write_text(h.data / "app_path", host_desktop_bin());
    auto t = h.talk(Value::array({send({{"type", "download"}, {"id", 1}, {"req", {{"url", "http://127.0.0.1:9/a.mp4"}}}})}));
    EXPECT_EQ(t.reply(1)["ok"], true) << t.reply(1).dump();
    // The lower bound shows that the host really waited for the application. The upper one leaves
    // room for a slow machine without letting a much longer wait pass.
    EXPECT_GT(t.at(1), 2.8);
    EXPECT_LT(t.at(1), 12.0);
    // Reached once (a ping, then the same ping with the token), and asked no more after that.
    const auto all = h.requests();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(h.requests_to("/v1/ping").size(), 2u);
    // The log keeps the order of arrival: the download goes out after the pings and nothing
    // follows it.
    EXPECT_EQ(all.back()["path"], "/v1/jobs") << json::dump(Value(all));
}

// A control file left by an application that is gone may name a pid that another process has
// taken since: the clean-up leaves that process alone.
TEST(NativeHostE2E, TheCleanUpKillsNoProcessThatTookTheApplicationsPid) {
    pid_t stranger = -1;
    // Arrays of their own because `posix_spawnp` takes pointers to non-const characters, which
    // string literals do not give. The 30 seconds limit how long the process can linger if the
    // test stops early.
    char arg0[] = "sleep", arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    ASSERT_EQ(::posix_spawnp(&stranger, "sleep", nullptr, nullptr, argv, environ), 0);
    {
        // The inner scope is the test: leaving it runs `~Host`, which finds the stranger's pid in
        // the control file.
        Host h;
        write_text(h.data / "control.json", json::dump(Value{{"port", 9}, {"token", "t"}, {"pid", stranger}}));
        fs::permissions(h.data / "control.json", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        // Makes sure that the clean-up will read this very pid. With an unreadable file the
        // destructor would have nothing to kill and the check below would pass for no reason.
        ASSERT_EQ(h.desktop_pid(), static_cast<std::uint32_t>(stranger));
    }
    int status = 0;
    // With WNOHANG, 0 means that the child has not changed state. A killed one would be reaped
    // here, and its pid returned.
    EXPECT_EQ(::waitpid(stranger, &status, WNOHANG), 0) << "the process on the stale pid was killed: " << status;
    ::kill(stranger, SIGKILL);  // our own child, unreaped
    ::waitpid(stranger, nullptr, 0);
}

TEST(NativeHostE2E, AnApplicationThatAnswersTheFirstPingIsNotStarted) {
    Host h;
    h.start_desktop();
    // Watches every opening of app_path from now on.
    platform::Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    // Added after `start_desktop`, which writes app_path and has the host read it. Those openings
    // would otherwise be counted.
    ASSERT_GE(::inotify_add_watch(watch.get(), (h.data / "app_path").c_str(), IN_OPEN), 0);
    // Empties the queue and tells whether anything was in it, so every call covers the time since
    // the call before. The descriptor does not block: with no event left, `read` fails and the
    // loop ends. The buffer is aligned as the kernel's event records require.
    auto opened = [&] {
        alignas(inotify_event) char buffer[4096];
        bool any = false;
        while (::read(watch.get(), buffer, sizeof buffer) > 0) any = true;
        return any;
    };
    const auto pid = h.desktop_pid();
    auto t = h.talk(Value::array({send({{"type", "download"}, {"id", 1}, {"req", {{"url", "http://127.0.0.1:9/a.mp4"}}}})}));
    EXPECT_EQ(t.reply(1)["ok"], true) << t.reply(1).dump();
    EXPECT_FALSE(opened()) << "app_path was read although the application answered";
    EXPECT_EQ(t.err().find("桌面端连不上"), std::string::npos) << t.err();
    // The pid is unchanged, so the running application was used and not replaced.
    EXPECT_EQ(h.desktop_pid(), pid);

    // Once it is gone, the same message reads app_path to start it again.
    ASSERT_TRUE(h.kill_desktop());
    ASSERT_TRUE(cli_test::eventually([&] { return ::kill(static_cast<pid_t>(*pid), 0) != 0; }));
    fs::remove(h.data / "control.json");
    auto again = h.talk(Value::array({send({{"type", "download"}, {"id", 1}, {"req", {{"url", "http://127.0.0.1:9/a.mp4"}}}})}));
    EXPECT_EQ(again.reply(1)["ok"], true) << again.reply(1).dump();
    EXPECT_TRUE(opened());
}

TEST(NativeHostE2E, MessagesWithTheApplication) {
    Host h;
    // Covers the shapes a job record may have: with and without a link, with a recording that has
    // a `raw` field, and one without an id, which no request can ask for.
    Value jobs = json::parse(R"([{"id":1,"title":"a","url":"u1"},{"id":2,"title":"b"},{"id":3,"title":"c","rec":{"raw":"r","secs":4}},{"title":"no id"}])");
    h.start_desktop({{"jobs", jobs}});
    h.env["KLIPSO_LOG"] = std::nullopt;
    auto t = h.talk(Value::array({
        send({{"type", "jobs"}, {"id", 1}, {"ids", {3, 1}}}),
        send({{"type", "jobs"}, {"id", 2}, {"ids", Value::array()}}),
        send({{"type", "jobs"}, {"id", 3}, {"ids", "1,3"}}),
        send({{"type", "jobs"}, {"id", 4}}),
        send({{"type", "job"}, {"id", 5}, {"job", -1}, {"action", "pause"}}),
        send({{"type", "job"}, {"id", 6}, {"job", "7"}, {"action", "pause"}}),
        send({{"type", "job"}, {"id", 7}, {"job", 1}, {"action", "bogus"}}),
        send({{"type", "download"}, {"id", 8}, {"req", {{"url", "http://127.0.0.1:9/a.mp4"}, {"raw_args", {"--exec", "x"}}}}}),
        send({{"type", "hello"}, {"id", 9}, {"test", true}}),
    }));
    ASSERT_EQ(t.reply(1)["ok"], true) << t.reply(1).dump();
    // The ids were asked for as 3, 1 and the answer comes as 1, 3: the order is that of the
    // application's list, not of the question.
    ASSERT_EQ(t.reply(1)["data"].size(), 2u);
    EXPECT_EQ(t.reply(1)["data"][0]["id"], 1);
    EXPECT_EQ(t.reply(1)["data"][1]["id"], 3);
    // The record is trimmed for the extension: `raw` is dropped and `secs` is kept.
    EXPECT_EQ(t.reply(1)["data"][1]["rec"], json::parse(R"({"secs":4})"));
    // An empty list, a text and a missing field all ask for nothing, and the answer is an empty
    // list instead of an error.
    for (int id : {2, 3, 4}) EXPECT_EQ(t.reply(id)["data"], Value::array()) << id;
    // A negative number and a number written as text are no valid job ids. Both are forwarded as
    // job 0, and the application is left to answer for it.
    EXPECT_EQ(h.requests_to("/v1/jobs/0/action").size(), 2u);
    EXPECT_EQ(t.reply(7)["error"], "不认识的操作");
    EXPECT_EQ(t.reply(8)["ok"], false);
    // One for each "jobs" message, including the three whose ids select nothing.
    EXPECT_EQ(h.requests_to("/v1/jobs", "GET").size(), 4u);
    EXPECT_EQ(h.requests_to("/v1/jobs", "POST").size(), 2u);  // the start's and the refused add
    EXPECT_EQ(t.reply(9)["data"]["app"], true);
    EXPECT_EQ(t.reply(9)["data"]["appVersion"], nullptr);
    // A greeting marked as a test learns that the application is there but leaves no record with
    // it, and so gets no `appVersion` either.
    EXPECT_TRUE(h.requests_to("/v1/hello").empty());

    // A greeting is recorded with the detected browser; the settings' language takes over the
    // host's later texts unless KLIPSO_LANG says otherwise.
    write_text(h.data / "settings.json", R"({"language":"ja","clipboard":false})");
    // It takes precedence over the settings, so the Japanese texts would never appear with it set.
    h.env["KLIPSO_LANG"] = std::nullopt;
    // The step between the two messages waits for the greeting's reply. Without it they would run
    // side by side, and the refusal could still be in the old language.
    auto ja = h.talk(Value::array({send({{"type", "hello"}, {"id", 1}, {"version", "1.2"}, {"caps", {"x"}}}),
                                   Value{{"wait", 1}},
                                   send({{"type", "download"}, {"id", 2}, {"req", 5}})}));
    EXPECT_EQ(ja.reply(1)["data"], json::parse(
        R"({"app":true,"version":"0.5.0","appVersion":"0.5.0","clipboard":false,"lang":"ja","langSet":"ja"})"));
    EXPECT_TRUE(ja.reply(2)["error"].get<std::string>().starts_with("リクエストの形式が正しくありません"));
    auto hello = h.requests_to("/v1/hello");
    // Only this greeting was recorded; the test greeting of the earlier conversation was not.
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(json::parse(hello[0]["body"].get<std::string>()),
              json::parse(R"({"version":"1.2","browser":null,"detected":null,"caps":["x"]})"));
}

TEST(NativeHostE2E, RetiresOnceANewerApplicationIsSeen) {
    Host h;
    // One patch version above the host's own 0.5.0, which is enough to make the host step aside.
    h.start_desktop({{"version", "0.5.1"}});
    // The last step keeps the host's input open, so the exit seen here is the host's own decision
    // and not the usual end of input.
    auto t = h.talk(Value::array({send({{"type", "hello"}, {"id", 1}}), send({{"type", "jobs"}, {"id", 2}, {"ids", {1}}}),
                                  send({{"type", "jobs"}, {"id", 3}, {"ids", {1}}}), Value{{"hold", true}}}));
    EXPECT_EQ(t.result["exit"], 0);
    ASSERT_EQ(t.result["replies"].size(), 3u) << t.err();
    // The three messages are answered side by side, so the latest arrival may belong to any of
    // them.
    const double last = std::max({t.at(1), t.at(2), t.at(3)});
    // The pause after the last reply gives the browser time to send something more before the host
    // goes.
    EXPECT_GE(t.result["exit_t"].get<double>() - last, 0.15);
    EXPECT_LT(t.result["exit_t"].get<double>() - last, 5.0);

    // A message within the wait postpones the end until after its own reply.
    auto later = h.talk(Value::array({send({{"type", "hello"}, {"id", 1}}), Value{{"wait", 1}}, Value{{"sleep", 0.1}},
                                      send({{"type", "jobs"}, {"id", 2}, {"ids", {1}}}), Value{{"hold", true}}}));
    ASSERT_EQ(later.result["replies"].size(), 2u) << later.err();
    // The reply's arrival is stamped by a reader thread that a loaded machine may delay.
    EXPECT_GE(later.result["exit_t"].get<double>() - later.at(2), 0.15);
    EXPECT_GE(later.result["exit_t"].get<double>() - later.at(1), 0.4);

    // Not newer: the host stays until its input ends.
    for (const char* version : {"0.5.0", "0.4.9"}) {
        write_text(h.data / "standin.json", json::dump(Value{{"version", version}}));
        // The version is read at the start, so the old application has to go, and its control file
        // with it, before a new one can take its place.
        ASSERT_TRUE(h.kill_desktop());
        fs::remove(h.data / "control.json");
        h.start_desktop({{"version", version}});
        auto stays = h.talk(Value::array({send({{"type", "hello"}, {"id", 1}}), Value{{"wait", 1}}, Value{{"sleep", 1.0}}}));
        // `closed_t` is when the peer closed the input, one second after the greeting's answer. An
        // exit no earlier than that means the host did not retire by itself.
        EXPECT_GE(stays.result["exit_t"].get<double>(), stays.result["closed_t"].get<double>()) << version;
    }
}

TEST(NativeHostE2E, DetectsTheBrowserThroughShellWrappers) {
    Host h;
    h.start_desktop();
    // A browser program inside a bundle-shaped folder (a copy of python3 running the peer),
    // starting the host through sh and env.
    const fs::path bundle = h.tmp / "Google Chrome.app" / "Contents" / "MacOS";
    fs::create_directories(bundle);
    // A copy, not a link: a process started through a link still runs from the target's path, and
    // the bundle's name would be lost.
    fs::copy_file(fs::canonical("/usr/bin/python3"), bundle / "Google Chrome");
    fs::permissions(bundle / "Google Chrome", fs::perms::owner_all);
    const fs::path script = h.tmp / "hello.json";
    write_text(script, json::dump(Value::array({send({{"type", "hello"}, {"id", 1}}), Value{{"wait", 1}}})));
    // Built by hand because `talk` always runs the peer with the usual python3. The host's
    // ancestors are now sh and, above it, the "browser", so the search has to climb past the
    // wrappers.
    cli_test::Program peer({(bundle / "Google Chrome").string(), (support_dir() / "native_peer.py").string(), script.string(),
                            "--", "/bin/sh", "-c", "env " + cli_test::klipso_bin() + " native-host"},
                           h.env);
    ASSERT_EQ(peer.wait(), 0) << peer.err();
    auto hello = h.requests_to("/v1/hello");
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(json::parse(hello[0]["body"].get<std::string>())["detected"], "chrome");
    // Under a parent that is no browser and no wrapper: none.
    (void)h.talk(Value::array({send({{"type", "hello"}, {"id", 1}}), Value{{"wait", 1}}}));
    hello = h.requests_to("/v1/hello");
    // The log still holds the first greeting, so the new one is at index 1.
    ASSERT_EQ(hello.size(), 2u);
    EXPECT_EQ(json::parse(hello[1]["body"].get<std::string>())["detected"], nullptr);
}

// ---- Pages, sites, sign-in and the other messages ----

TEST(NativeHostE2E, WorkWithoutTheApplication) {
    Host h;
    // A program that could be started is on offer, so the missing launch.log at the end means that
    // none of these messages chose to start it.
    write_text(h.data / "app_path", host_desktop_bin());
    const std::string s = "sess-0001";
    const fs::path file = h.data / "incoming" / s / "p.txt";
    // Fields given by the caller are laid over the defaults, so a test may also replace the
    // session or the path.
    auto put = [&](int id, Value fields) {
        Value m = {{"type", "web-put"}, {"id", id}, {"session", s}, {"path", "p.txt"}};
        m.update(fields);
        return send(m);
    };
    // Pieces one after the other: each waits for the one before, as the extension sends them.
    auto step = [&](Value message) { return h.talk(Value::array({std::move(message), Value{{"wait", 1}}})); };
    // With both fields present the text wins, and the invalid base64 beside it is not even looked
    // at.
    EXPECT_EQ(step(put(1, {{"text", "abc"}, {"b64", "!!"}})).reply(1)["data"], Value::object());
    EXPECT_EQ(read_text(file), "abc");
    // "ZGVm" is base64 for "def", so "abc" grows to "abcdef".
    EXPECT_EQ(step(put(2, {{"b64", "ZGVm"}, {"append", true}})).reply(2)["ok"], true);
    EXPECT_EQ(read_text(file), "abcdef");
    EXPECT_EQ(step(put(3, {{"append", "true"}})).reply(3)["ok"], true);  // a text is not true
    // The text "true" does not switch appending on. A piece without content then starts the file
    // anew and leaves it empty.
    EXPECT_EQ(read_text(file), "");
    // Without `append` the piece replaces the contents: "aGk=" is "hi".
    EXPECT_EQ(step(put(4, {{"b64", "aGk="}})).reply(4)["ok"], true);
    EXPECT_EQ(read_text(file), "hi");
    EXPECT_EQ(step(put(5, {{"b64", "aGk"}})).reply(5), json::parse(R"({"id":5,"ok":false,"error":"bad base64"})"));
    EXPECT_EQ(step(put(6, {{"text", 5}, {"append", true}})).reply(6)["ok"], true);
    // Two pieces have left "hi" untouched: the base64 without its padding was refused before
    // anything was written, and the number given as text counted as no content to append.
    EXPECT_EQ(read_text(file), "hi");

    auto t = h.talk(Value::array({
        send({{"type", "web-cancel"}, {"id", 1}, {"session", s}}),
        send({{"type", "web-import"}, {"id", 2}, {"session", s}, {"kind", "page"}}),
        send({{"type", "login-begin"}, {"id", 3}, {"token", "t"}}),
        send({{"type", "login-cookies"}, {"id", 4}, {"token", "t"}, {"cookies", Value::array()}}),
        send({{"type", "task-cancel"}, {"id", 5}, {"task", 1}}),
        send({{"type", "sniffed"}, {"id", 6}, {"item", {{"url", "https://a.example/v.m3u8"}}}}),
        send({{"type", "sniffed"}, {"id", 7}, {"item", {{"size", -1}}}}),
        send({{"type", "tarvek"}, {"id", 8}}),
        send({{"type", "web-sites"}, {"id", 9}}),
        send({{"type", "recopy"}, {"id", 10}}),
    }));
    EXPECT_EQ(t.reply(1)["data"], Value::object());
    EXPECT_FALSE(fs::exists(h.data / "incoming" / s));
    EXPECT_EQ(t.reply(2)["error"], "APP_NOT_RUNNING");
    // A sign-in lives in the application, so with none running any token is answered as a sign-in
    // that is over, with a code of its own and not APP_NOT_RUNNING.
    EXPECT_EQ(t.reply(3), json::parse(R"({"id":3,"ok":false,"error":"这次登录已经结束了","code":"LOGIN_GONE"})"));
    EXPECT_EQ(t.reply(4)["code"], "LOGIN_GONE");
    EXPECT_EQ(t.reply(5)["error"], "APP_NOT_RUNNING");
    // A sniffed item is no failure when the application is closed; the extension is merely told
    // so. The item is still checked, as the next message shows.
    EXPECT_EQ(t.reply(6)["data"], json::parse(R"({"app":false})"));
    EXPECT_EQ(t.reply(7)["ok"], false);
    EXPECT_NE(t.reply(7)["error"].get<std::string>().find("item.size"), std::string::npos);
    EXPECT_EQ(t.reply(8), json::parse(R"({"id":8,"ok":false,"error":"tarvek not found","code":"TARVEK_MISSING"})"));
    EXPECT_EQ(t.reply(9)["error"], "APP_NOT_RUNNING");
    EXPECT_EQ(t.reply(10)["error"], "APP_NOT_RUNNING");
    EXPECT_FALSE(fs::exists(h.data / "launch.log"));
    EXPECT_FALSE(h.desktop_pid());

    // The copied-link hint: one media link only.
    auto copied = h.talk(Value::array({send({{"type", "copied"}, {"id", 1}, {"url", "see https://a.example/x.mp4 and https://b.example/y.mp4"}}),
                                       Value{{"wait", 1}},
                                       send({{"type", "copied"}, {"id", 2}, {"url", "plain words"}}),
                                       Value{{"wait", 2}}}));
    EXPECT_EQ(copied.reply(1)["data"], Value::object());
    EXPECT_EQ(copied.reply(2)["data"], Value::object());
    // Two links in the first text and none in the second: neither leaves a hint, and both replies
    // are still a plain success.
    EXPECT_FALSE(fs::exists(h.data / "copied-link.json"));
    auto one = h.talk(Value::array({send({{"type", "copied"}, {"id", 1}, {"url", "https://a.example/x.mp4"}})}));
    EXPECT_EQ(one.reply(1)["data"], Value::object());
    EXPECT_EQ(json::parse(read_text(h.data / "copied-link.json"))["url"], "https://a.example/x.mp4");

    // The gateway from the environment.
    h.env["TARVEK_ADDR"] = "0.0.0.0:8787";
    auto gw = h.talk(Value::array({send({{"type", "tarvek"}, {"id", 1}})}));
    // A wildcard address can be listened on but is no proper destination, so the answer names the
    // loopback address and keeps the port.
    EXPECT_EQ(gw.reply(1)["data"], json::parse(R"({"url":"http://127.0.0.1:8787"})"));
}

TEST(NativeHostE2E, ForwardedToTheApplication) {
    Host h;
    h.start_desktop({{"stub_every", true}});
    Value cookies = json::parse(R"([{"name":"sid","value":"SECRET-VALUE","domain":".a.example","expirationDate":1.5e9}])");
    Value item = json::parse(R"({"url":"https://a.example/v.m3u8","headers":{"B":"1","A":"2"},"zz":1})");
    // The most talkative level, so that a cookie's value that reached the log would show up in the
    // check below.
    h.env["KLIPSO_LOG"] = "debug";
    auto t = h.talk(Value::array({
        send({{"type", "web-open"}, {"id", 1}, {"asset", "5"}}),
        send({{"type", "web-open"}, {"id", 2}, {"asset", -3}}),
        send({{"type", "web-open"}, {"id", 3}, {"asset", 9223372036854775808ull}}),
        send({{"type", "web-sites"}, {"id", 4}}),
        send({{"type", "site-project"}, {"id", 5}, {"asset", 7}, {"files", {"a"}}}),
        send({{"type", "login-cookies"}, {"id", 6}, {"token", "tok"}, {"cookies", cookies}}),
        send({{"type", "share"}, {"id", 7}, {"opts", {{"url", "u"}, {"x", {1, 2}}}}}),
        send({{"type", "subs"}, {"id", 8}}),
        send({{"type", "task"}, {"id", 9}, {"task", "7"}}),
        send({{"type", "recopy"}, {"id", 10}, {"task", 4}}),
        send({{"type", "sniffed"}, {"id", 11}, {"item", item}}),
        Value{{"wait", 11}},
        Value{{"body", R"({"type":"sniffed","id":12,"item":{"url":"a","url":"b"}})"}},
        Value{{"wait", 12}},
    }));
    for (int id = 1; id <= 11; ++id) EXPECT_EQ(t.reply(id)["ok"], true) << id << t.reply(id).dump();
    // The parsed bodies of the requests to one path, in the order of arrival. A request without a
    // body gives null, which keeps it apart from one that sent `{}`.
    auto body_of = [&](std::string_view path) {
        auto found = h.requests_to(path);
        EXPECT_FALSE(found.empty()) << path;
        std::vector<Value> bodies;
        for (auto& r : found) bodies.push_back(r["body"].get<std::string>().empty() ? Value() : json::parse(r["body"].get<std::string>()));
        return bodies;
    };
    auto opens = body_of("/v1/web/open");
    // The three messages run side by side, so their order of arrival is open and a multiset is
    // compared. "5" is a text and 9223372036854775808 is one above the largest signed 64-bit
    // number, so both become 0, while -3 is a valid number and passes unchanged.
    std::multiset<std::string> ids;
    for (auto& b : opens) ids.insert(json::dump(b));
    EXPECT_EQ(ids, (std::multiset<std::string>{R"({"id":0})", R"({"id":0})", R"({"id":-3})"}));
    EXPECT_EQ(h.requests_to("/v1/web/sites", "GET").size(), 1u);
    // Fields that the message lacks are sent as null, so the route gets the same set of fields
    // every time, in this order.
    EXPECT_EQ(json::dump(body_of("/v1/site/project")[0]), R"({"id":7,"fresh":null,"clear":null,"files":["a"],"copies":null})");
    EXPECT_EQ(body_of("/v1/login/cookies")[0], Value({{"token", "tok"}, {"cookies", cookies}}));
    EXPECT_EQ(t.err().find("SECRET-VALUE"), std::string::npos);
    EXPECT_EQ(body_of("/v1/share")[0], json::parse(R"({"url":"u","x":[1,2]})"));
    EXPECT_EQ(body_of("/v1/subs")[0], nullptr);
    // The task number came as the text "7", which is read as 0 here just as a job's is.
    EXPECT_EQ(h.requests_to("/v1/tasks/0", "GET").size(), 1u);
    EXPECT_EQ(body_of("/v1/tasks/4/copy")[0], Value::object());
    auto sniffed = body_of("/v1/sniffed");
    // Item 12 names its link twice and was refused in the host, so it must not appear here.
    ASSERT_EQ(sniffed.size(), 1u);
    // The item is rebuilt, not passed through: missing fields get their defaults, the unknown `zz`
    // is gone and the headers are sorted by name.
    EXPECT_EQ(json::dump(sniffed[0]),
              R"({"t":"","m":"","host":"","url":"https://a.example/v.m3u8","i":"","page_url":"","page_title":"","size":null,"content_type":null,"variants":[],"headers":{"A":"2","B":"1"},"at":0})");
    EXPECT_EQ(t.reply(12)["ok"], false);
    EXPECT_NE(t.reply(12)["error"].get<std::string>().find("duplicate field `url`"), std::string::npos);

    // "open": the target as the focus route reads it, the empty one for anything malformed.
    struct Case {
        // `paste` must be a real true, so "yes" becomes false. `task` appears in the body only
        // when it was given, unlike the other fields, which are sent as null.
        Value target;
        std::string sent;
    } cases[] = {
        {{{"page", "library"}}, R"({"page":"library","asset":null,"job":null,"paste":false})"},
        {{{"task", 3}, {"asset", 2}}, R"({"page":null,"asset":2,"job":null,"paste":false,"task":3})"},
        {{{"paste", "yes"}}, R"({"page":null,"asset":null,"job":null,"paste":false})"},
        {"library", R"({"page":null,"asset":null,"job":null,"paste":false})"},
    };
    for (const auto& c : cases) {
        // Earlier cases have left their own requests in the log, so the growth by one is checked
        // and the last entry compared.
        auto before = h.requests_to("/v1/focus").size();
        auto o = h.talk(Value::array({send({{"type", "open"}, {"id", 1}, {"target", c.target}})}));
        EXPECT_EQ(o.reply(1)["ok"], true);
        auto focus = h.requests_to("/v1/focus");
        ASSERT_EQ(focus.size(), before + 1);
        EXPECT_EQ(focus.back()["body"], c.sent) << c.target.dump();
    }
}


// ---- In a real browser ----

// Chromium, headless, in the test's own home folder, with a test extension keyed here and the
// host registered for it by the installer: what the extension saw goes to the loopback test
// server's /results/.
class ChromiumRun {
public:
    // The reason Chromium cannot run at all on this machine, else nothing.
    static std::optional<std::string> unavailable(const fs::path& scratch) {
        if (!fs::exists(program())) return "chromium is not installed (" + program() + ")";
        fs::create_directories(scratch / "home");
        const fs::path log = scratch / "preflight.log";
        // The shell passes the program as `$0` and the flags as `$@`, so none of them needs
        // quoting; only the log's path is part of the command text. `exec` replaces the shell,
        // which makes the pid and the exit status the browser's own.
        std::vector<std::string> args{"/bin/sh", "-c", "exec \"$0\" \"$@\" >'" + log.string() + "' 2>&1", program()};
        for (const auto& flag : flags(scratch / "profile")) args.push_back(flag);
        args.insert(args.end(), {"--dump-dom", "about:blank"});
        cli_test::Program probe(args, {{"HOME", (scratch / "home").string()}, {"XDG_CONFIG_HOME", std::nullopt}});
        const int status = probe.wait();
        // Both signs are needed: a clean exit, and a page printed by the browser as proof that it
        // could render one.
        if (status == 0 && read_text(log).find("<html") != std::string::npos) return std::nullopt;
        std::string tail = read_text(log);
        if (tail.size() > 2000) tail = tail.substr(tail.size() - 2000);
        return "chromium cannot start here (status " + std::to_string(status) + "): " + tail;
    }

    // What a headless run needs; as root, Chromium refuses to start with its sandbox.
    static std::vector<std::string> flags(const fs::path& profile) {
        // The new headless mode runs extensions, on which the whole test rests. The profile folder
        // is the test's own, so no browser already running is reused.
        std::vector<std::string> out{"--headless=new", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                                     "--disable-crash-reporter", "--disable-dev-shm-usage",
                                     // No name is looked up: the test's pages are on 127.0.0.1.
                                     "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                     "--user-data-dir=" + profile.string()};
        if (::geteuid() == 0) out.push_back("--no-sandbox");
        return out;
    }
    static std::string program() { return "/usr/bin/chromium"; }

    // Writes the extension with a key made now; answers its id.
    static std::string write_extension(const fs::path& dir, const fs::path& scratch, const std::string& script) {
        fs::create_directories(dir);
        const fs::path pem = scratch / "key.pem", der = scratch / "key.der";
        if (run_quiet({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", pem.string()}) != 0 ||
            run_quiet({"openssl", "pkey", "-in", pem.string(), "-pubout", "-outform", "DER", "-out", der.string()}) != 0)
            throw std::runtime_error("openssl could not make the extension's key");
        // The public key in DER form is the extension's identity. Its base64 goes into the
        // manifest, and the id is derived from the same bytes, so the id is known before the
        // browser starts and the host can be registered for it.
        const std::string key = read_text(der);
        Value manifest = {{"manifest_version", 3},
                          {"name", "Klipso host test"},
                          {"version", "1.0"},
                          {"key", digest::base64(key)},
                          {"permissions", {"nativeMessaging"}},
                          {"host_permissions", {"http://127.0.0.1/*"}},
                          {"background", {{"service_worker", "bg.js"}}}};
        write_text(dir / "manifest.json", json::dump(manifest));
        write_text(dir / "bg.js", script);
        // The browser's id of an extension: the key's SHA-256, its first 32 hex digits spelled a-p.
        std::string id = digest::hex(digest::sha256(key)).substr(0, 32);
        // A digit counts from 'a' and a letter from 'k', so "3f" becomes "dp". The comparison with
        // '9' relies on lowercase hex, whose letters come after the digits in ASCII.
        for (char& c : id) c = static_cast<char>('a' + (c <= '9' ? c - '0' : c - 'a' + 10));
        return id;
    }

    ChromiumRun(const fs::path& home, const fs::path& extension, const fs::path& log,
                std::map<std::string, std::optional<std::string>> env) {
        std::vector<std::string> args{"/bin/sh", "-c", "exec \"$0\" \"$@\" >'" + log.string() + "' 2>&1", program()};
        // The profile must be this folder below the home: the installer's manifest for Chromium
        // lands in its NativeMessagingHosts folder, where the browser looks for hosts of the user.
        for (const auto& flag : flags(home / ".config" / "chromium")) args.push_back(flag);
        args.push_back("--disable-extensions-except=" + extension.string());
        args.push_back("--load-extension=" + extension.string());
        args.push_back("about:blank");
        env["HOME"] = home.string();
        // If it were inherited, the configuration folder would lie outside the test's home.
        env["XDG_CONFIG_HOME"] = std::nullopt;
        browser_.emplace(args, env);
    }
    ~ChromiumRun() {
        // Chromium runs several processes; the signal goes to the whole group so that no helper,
        // nor a host in that group, stays behind. The wait then reaps the leader.
        browser_->signal_group(SIGKILL);
        (void)browser_->wait();
    }
    // Looks without reaping: the program's own wait collects the status later.
    [[nodiscard]] bool running() {
        siginfo_t info{};
        // WNOWAIT leaves the status for the destructor's wait to collect. A child that still runs
        // leaves `si_pid` at the 0 set above; an ended one fills in its pid.
        if (::waitid(P_PID, static_cast<id_t>(browser_->pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
        return info.si_pid == 0;
    }

private:
    std::optional<cli_test::Program> browser_;
};

// The extension's side: a port to the host; `ask` sends a message and waits for its reply (null
// once the port is gone, which `gone` then names); `report` posts a value to the test server.
constexpr std::string_view EXTENSION_PORT = R"js(
const port = chrome.runtime.connectNative("app.klipso.bridge");
const waiting = new Map();
let gone = null;
port.onMessage.addListener((m) => {
  const done = waiting.get(m.id);
  if (done) { waiting.delete(m.id); done(m); }
});
port.onDisconnect.addListener(() => {
  gone = (chrome.runtime.lastError && chrome.runtime.lastError.message) || "disconnected";
  for (const done of waiting.values()) done(null);
  waiting.clear();
});
const ask = (message) => new Promise((resolve) => {
  if (gone) return resolve(null);
  waiting.set(message.id, resolve);
  port.postMessage(message);
});
const report = (value) => fetch(RESULTS, {method: "POST", body: JSON.stringify(value)});
)js";

// Runs `script` in a test extension for which the installer registers the host, with `site`
// served at SITE and the report read back; throws when Chromium ends without one.
Value run_extension(Host& h, const fs::path& site, const std::string& script) {
    // Started first because its address is written into the extension's script. It also outlives
    // the browser, which is declared later and so is killed earlier.
    TestServer server(site);
    const fs::path extension = h.tmp / "extension";
    const std::string id = ChromiumRun::write_extension(
        extension, h.tmp.path(),
        "const RESULTS = \"" + server.url("/results/native") + "\";\nconst SITE = \"" + server.url("/") + "\";\n" +
            std::string(EXTENSION_PORT) + script);

    // The installer's real work is under test here. KLIPSO_HOME is not set for the browser below,
    // so the host has to find the test's data folder through what gets written now.
    native_host::Install install(cli_test::klipso_bin(), h.data);
    install.home = h.home;
    install.apps = {"/usr/bin"};
    // The browser connects an extension to a host only if the host's manifest lists that
    // extension, so this must be the id computed from the key above.
    install.extension_id = id;
    install.data_home = h.tmp / "klipso";
    const auto written = native_host::install(install);
    const fs::path manifest = h.home / ".config" / "chromium" / "NativeMessagingHosts" / "app.klipso.bridge.json";
    // Fails at once with a clear reason; otherwise the extension would never reach its host and
    // the error would surface much later.
    if (std::find(written.begin(), written.end(), manifest) == written.end())
        throw std::runtime_error("no manifest for chromium");

    const fs::path results = site / "results" / "native";
    const fs::path log = h.tmp / "chromium.log";
    ChromiumRun chromium(h.home, extension, log, {{"KLIPSO_LANG", "zh-CN"}});
    // The wait ends on a result or on the browser's death, so a crash does not cost the full 180
    // seconds. The file is then looked for again, because the browser may have ended right after
    // reporting.
    if (!cli_test::eventually([&] { return fs::exists(results) || !chromium.running(); }, std::chrono::seconds(180)) ||
        !fs::exists(results))
        throw std::runtime_error("chromium ended without a result:\n" + read_text(log));
    return json::parse(read_text(results));
}

TEST(NativeHostE2E, ChromiumTalksToTheHostThroughConnectNative) {
    Host h;
    if (auto reason = ChromiumRun::unavailable(h.tmp / "preflight")) GTEST_SKIP() << *reason;

    // Two jobs whose compact records make a reply of exactly 1 MiB and one a byte larger.
    auto reply_size = [](std::size_t title) {
        // Builds the reply with the host's own `job_lite`, so the size follows the compact
        // record's real form and not a number copied into the test.
        Value job = {{"id", 1}, {"title", std::string(title, 'a')}};
        Value reply = {{"id", "exact"}, {"ok", true}, {"data", Value::array({native_host::job_lite(job)})}};
        return json::dump(reply).size();
    };
    // An empty title gives the size of everything around it, and each 'a' adds one byte, so this
    // length fills the reply exactly. The ids "exact" and "large" are equally long, as are 1 and
    // 2, so one more letter in the second title overshoots by exactly one byte.
    const std::size_t title = native_host::MAX_REPLY - reply_size(0);
    ASSERT_EQ(reply_size(title), native_host::MAX_REPLY);
    Value jobs = Value::array({Value{{"id", 1}, {"title", std::string(title, 'a')}},
                               Value{{"id", 2}, {"title", std::string(title + 1, 'b')}}});
    h.start_desktop({{"jobs", jobs}});

    const fs::path site = h.tmp / "site";
    fs::create_directories(site);
    const Value r = run_extension(h, site, R"js(
(async () => {
  const result = {};
  result.hello = await ask({type: "hello", id: "hello", version: "1.0", browser: "chromium"});
  const exact = await ask({type: "jobs", id: "exact", ids: [1]});
  result.exact = exact && {id: exact.id, ok: exact.ok, size: JSON.stringify(exact).length,
                           titles: exact.ok ? exact.data.map((j) => j.title.length) : exact.error};
  result.large = await ask({type: "jobs", id: "large", ids: [2]});
  // An id larger than any reply may be: its refusal goes without it.
  port.postMessage({type: "nope", id: "i".repeat(1100000)});
  result.after = await ask({type: "hello", id: "after", test: true});
  result.gone = gone;
  await report(result);
})().catch((e) => report({failed: String(e)}));
)js");
    ASSERT_FALSE(r.contains("failed")) << r.dump();
    EXPECT_EQ(r["hello"]["ok"], true) << r.dump();
    EXPECT_EQ(r["hello"]["data"]["app"], true);
    EXPECT_EQ(r["hello"]["data"]["version"], native_host::HOST_VERSION);
    auto hello = h.requests_to("/v1/hello");
    // The script greets twice, but the second greeting is marked as a test and is not recorded.
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(json::parse(hello[0]["body"].get<std::string>())["detected"], "chromium");

    // The script measures characters, which equal bytes here because the reply is plain ASCII. A
    // reply of exactly MAX_REPLY must arrive whole.
    EXPECT_EQ(r["exact"], Value({{"id", "exact"}, {"ok", true}, {"size", native_host::MAX_REPLY}, {"titles", {title}}}));
    EXPECT_EQ(r["large"], Value({{"id", "large"},
                                 {"ok", false},
                                 {"error", "reply too large (" + std::to_string(native_host::MAX_REPLY + 1) + " bytes)"},
                                 {"code", "REPLY_TOO_LARGE"}}));
    // The port stayed open past the refused replies.
    EXPECT_EQ(r["after"]["ok"], true) << r.dump();
    EXPECT_EQ(r["gone"], nullptr);
}

// The extension saves a page while the desktop application is closed: page.html as text, the
// first piece near 1 MiB, and a thumbnail made by ffmpeg as base64 pieces of 768 KiB (frames
// of 1 MiB); the import with "launch" starts the application, which files the page in the
// library. A copied link then leaves the hint that the clipboard prompt reads.
TEST(NativeHostE2E, ChromiumSavesAPageAndLeavesACopiedLinkHint) {
    Host h;
    if (auto reason = ChromiumRun::unavailable(h.tmp / "preflight")) GTEST_SKIP() << *reason;
    write_text(h.data / "app_path", host_desktop_bin());

    const fs::path site = h.tmp / "site";
    fs::create_directories(site);
    // The Chinese and accented letters take two or three bytes in UTF-8 but one unit in a
    // JavaScript string. The script cuts at 1,000,000 units, so the page is grown to 1.3 million
    // bytes to be sure that a second piece is left.
    std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Klipso 页面</title></head><body>\n";
    for (int i = 0; page.size() < 1'300'000; ++i)
        page += "<p>第 " + std::to_string(i) + " 段: café, naïve, 中文 & <b>bold</b></p>\n";
    page += "</body></html>\n";
    write_text(site / "page.html", page);
    // Random noise hardly compresses, which makes a JPEG of this modest size larger than one
    // piece.
    ASSERT_EQ(run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                         "nullsrc=s=1280x960,geq=lum='random(1)*255':cb=128:cr=128", "-frames:v", "1", "-q:v", "2",
                         (site / "thumb.jpg").string()}),
              0);
    const std::string thumb = read_text(site / "thumb.jpg");
    ASSERT_GT(thumb.size(), 768u * 1024) << "the thumbnail must need two pieces";

    const Value r = run_extension(h, site, R"js(
const PIECE = 768 * 1024;
const base64 = (bytes) => {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(binary);
};
(async () => {
  const result = {puts: []};
  const page = await (await fetch(SITE + "page.html")).text();
  const thumb = new Uint8Array(await (await fetch(SITE + "thumb.jpg")).arrayBuffer());
  const session = "chromium-page-0001";
  const put = async (path, piece, append) => {
    const message = Object.assign({type: "web-put", id: "put" + result.puts.length, session, path, append}, piece);
    const reply = await ask(message);
    result.puts.push({size: JSON.stringify(message).length, reply});
  };
  const cut = 1000000;
  await put("page.html", {text: page.slice(0, cut)}, false);
  await put("page.html", {text: page.slice(cut)}, true);
  for (let at = 0; at < thumb.length; at += PIECE) await put("thumb.jpg", {b64: base64(thumb.subarray(at, at + PIECE))}, at > 0);
  result.import = await ask({type: "web-import", id: "import", session, kind: "page", launch: true,
                             meta: {title: "Chromium page", url: "https://a.example/page"}});
  result.copied = await ask({type: "copied", id: "copied", url: "https://a.example/clip.mp4"});
  result.gone = gone;
  await report(result);
})().catch((e) => report({failed: String(e)}));
)js");
    ASSERT_FALSE(r.contains("failed")) << r.dump();
    // Two pieces of the page, then two of the thumbnail, in this order because the script waits
    // for each reply before it sends the next piece.
    ASSERT_EQ(r["puts"].size(), 4u) << r.dump();
    for (const auto& put : r["puts"]) EXPECT_EQ(put["reply"]["data"], Value::object()) << put.dump();
    // The first text piece and the first base64 piece are both frames near 1 MiB.
    for (std::size_t i : {0u, 2u}) {
        // Index 0 is the first text piece and index 2 the first of the thumbnail. 768 KiB are
        // 786,432 bytes, a multiple of three, so their base64 is exactly 1,048,576 characters
        // without padding; the other fields add a little to that.
        EXPECT_GT(r["puts"][i]["size"].get<std::size_t>(), 1'000'000u);
        EXPECT_LT(r["puts"][i]["size"].get<std::size_t>(), 1'100'000u);
    }
    EXPECT_EQ(r["import"]["ok"], true) << r["import"].dump();
    EXPECT_EQ(r["copied"]["data"], Value::object()) << r["copied"].dump();
    EXPECT_EQ(r["gone"], nullptr);

    // The stand-in desktop was started and its real import route filed the page.
    ASSERT_TRUE(h.desktop_pid());
    const fs::path done = h.data / "incoming" / "chromium-page-0001.done";
    // The page is filed after the import was accepted, so the reply alone does not mean that the
    // library has it. The .done file marks the end and holds the new asset's id, which is read
    // below.
    ASSERT_TRUE(cli_test::eventually([&] { return fs::exists(done); }, std::chrono::seconds(60)));
    const auto paths = config::Paths::portable(h.tmp / "klipso");
    auto lib = library::Library::open(paths.db());
    auto item = lib.get(std::stoll(read_text(done)));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->type, "page");
    EXPECT_EQ(item->title, "Chromium page");
    EXPECT_EQ(item->page, "https://a.example/page");
    // Equal byte for byte, so cutting the page and joining it again lost nothing, not even at a
    // letter of several bytes.
    EXPECT_EQ(read_text(item->path), page);
    ASSERT_TRUE(item->thumb);
    EXPECT_EQ(read_text(*item->thumb), thumb);

    // The hint the clipboard prompt takes.
    auto hint = clipboard::take_hint(h.data, std::chrono::minutes(5));
    // Stops here when there is no hint, since the next line reads through it.
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->url, "https://a.example/clip.mp4");
    // Taking the hint uses it up, so the same copied link is not offered a second time.
    EXPECT_FALSE(fs::exists(h.data / "copied-link.json"));
}

}  // namespace
