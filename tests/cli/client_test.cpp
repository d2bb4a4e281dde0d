// The desktop-app client and the commands that use it, against a stand-in desktop
// application: who gets the token, what is sent, and how the command line reports it.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <fstream>
#include <sstream>

#include "cli/backends.hpp"
#include "cli/cli.hpp"
#include "support/test_support.hpp"
#include "tests/cli/program.hpp"

using cli_test::Program;
using testing_support::TempDir;

namespace {

// A stand-in desktop application serving the data folder of a portable root.
struct Desktop {
    // The order of these members matters: paths is built from home, and since members are
    // destroyed in reverse, program goes before the folder it serves.
    TempDir home;
    config::Paths paths = config::Paths::portable(home.path());
    std::unique_ptr<Program> program;

    // The arrival of control.json is the ready signal; until it exists there is no port or token
    // for a client to use. It throws because gtest's ASSERT macros return from the function and
    // can't be used in a constructor.
    explicit Desktop(const std::string& mode) {
        program = std::make_unique<Program>(std::vector<std::string>{cli_test::desktop_bin(), paths.root.string(), mode});
        if (!cli_test::eventually([&] { return std::filesystem::exists(paths.control()); }))
            throw std::runtime_error("the stand-in desktop did not start");
    }
    // Every request it was sent.
    [[nodiscard]] std::vector<json::Value> requests() const {
        // The log is read afresh on each call, one JSON document per line, so counts include what
        // earlier steps of the same test sent. With no log yet, the stream fails to open and the
        // result is empty.
        std::vector<json::Value> out;
        std::ifstream in(paths.root / "requests.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }
    [[nodiscard]] std::vector<json::Value> requests_to(std::string_view path) const {
        std::vector<json::Value> out;
        for (auto& r : requests())
            if (r["path"] == std::string(path)) out.push_back(r);
        return out;
    }
    [[nodiscard]] std::map<std::string, std::optional<std::string>> env() const {
        // The map is returned by value, so a test can change its own copy, as the download test
        // does to put a proxy in place of the empty entries.
        return {{"KLIPSO_HOME", home.path().string()}, {"KLIPSO_LANG", "zh-CN"}, {"KLIPSO_LOG", std::nullopt},
                {"http_proxy", std::nullopt}, {"https_proxy", std::nullopt}, {"all_proxy", std::nullopt}};
    }
};

void write_control(const std::filesystem::path& path, std::uint16_t port, std::uint32_t pid) {
    testing_support::write_text(path, R"({"port":)" + std::to_string(port) + R"(,"token":"t","pid":)" +
                                          std::to_string(pid) + "}");
}

}  // namespace

TEST(CliClientE2E, TheTokenGoesOnlyToTheDesktopApplicationNamedByControlJson) {
    TempDir empty;
    // With no control.json the result is simply empty; an exception here would fail the test.
    EXPECT_FALSE(api::Client::connect(empty / "control.json"));

    Desktop ok("ok");
    auto client = api::Client::connect(ok.paths.control());
    ASSERT_TRUE(client);
    EXPECT_EQ(client->pid(), static_cast<std::uint32_t>(ok.program->pid()));
    // First who listens, then whether the token is still good.
    auto ping = ok.requests_to("/v1/ping");
    // ASSERT rather than EXPECT, because the next lines index both entries. The first ping carries
    // no token and the second does, so a server that fails the first one is not shown it.
    ASSERT_EQ(ping.size(), 2u);
    EXPECT_EQ(ping[0]["auth"], false);
    EXPECT_EQ(ping[1]["auth"], true);
    EXPECT_EQ(client->jobs(), json::Value::array());
    client->job_action(7, model::JobAction::Pickgo);
    auto actions = ok.requests_to("/v1/jobs/7/action");
    ASSERT_EQ(actions.size(), 1u);
    // The body is recorded as text, so this pins the exact bytes sent, and the job number 7
    // appears only in the path.
    EXPECT_EQ(actions[0]["body"], R"({"action":"pickgo"})");
    EXPECT_EQ(actions[0]["auth"], true);

    // A server that answers for another process, and a control.json naming a live process
    // that is not the desktop application (this test), never see the token.
    Desktop other("otherpid");
    EXPECT_FALSE(api::Client::connect(other.paths.control()));
    // The port is what follows the last colon of the base address: one ending in ":4100" gives
    // "4100". Searching from the end skips the colon after the scheme.
    auto port = client->base().substr(client->base().rfind(':') + 1);
    TempDir fake;
    write_control(fake / "control.json", static_cast<std::uint16_t>(std::stoi(port)), ::getpid());
    EXPECT_FALSE(api::Client::connect(fake / "control.json"));
    // A link named control.json is not followed.
    std::filesystem::create_symlink(ok.paths.control(), fake / "linked.json");
    // The link leads to the very file that connected above, so its content can't be the reason for
    // the refusal.
    EXPECT_FALSE(api::Client::connect(fake / "linked.json"));
    // Nor does a control.json that group or others can read or write: anyone may have read
    // its token, or put it there.
    namespace fsp = std::filesystem;
    // Each round adds one bit to the owner's read and write, giving modes 0640, 0604 and 0602. One
    // extra bit is enough for a refusal, and permissions() replaces the whole mode, so the bits do
    // not pile up.
    for (auto wider : {fsp::perms::group_read, fsp::perms::others_read, fsp::perms::others_write}) {
        fsp::permissions(ok.paths.control(), fsp::perms::owner_read | fsp::perms::owner_write | wider);
        EXPECT_FALSE(api::Client::connect(ok.paths.control())) << static_cast<int>(wider);
    }
    for (const auto& r : other.requests()) EXPECT_EQ(r["auth"], false) << json::dump(r);
    // Still the two pings of the first connection: the five refused attempts that used this
    // server's port or control file ended before a ping was sent.
    EXPECT_EQ(ok.requests_to("/v1/ping").size(), 2u);
    // Back at 0600 the same file is accepted again, which ties the refusals above to its mode and
    // not to a server that had gone away.
    fsp::permissions(ok.paths.control(), fsp::perms::owner_read | fsp::perms::owner_write);
    EXPECT_TRUE(api::Client::connect(ok.paths.control()));
}

TEST(CliClientE2E, PatientConnectRetriesOnlyWhileTheProcessLives) {
    // The retry lines are counted by sending the default logger into this string. The sink keeps a
    // reference to the stream, so the old logger must be put back before the function ends; the
    // checks in between are EXPECTs, which do not return early.
    std::ostringstream log;
    auto logger = std::make_shared<spdlog::logger>("client-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    logger->set_level(spdlog::level::info);
    auto old = spdlog::default_logger();
    spdlog::set_default_logger(logger);
    auto count = [&] {
        std::size_t n = 0;
        auto text = log.str();
        // Each hit is counted, then the search resumes one byte further on; without that step it
        // would find the same place for ever.
        for (std::size_t at = 0; (at = text.find("没回话", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    std::array<std::chrono::milliseconds, 3> limits{std::chrono::milliseconds(100), std::chrono::milliseconds(200),
                                                    std::chrono::milliseconds(300)};

    // A process that has ended: one attempt.
    TempDir dead;
    // The child leaves through _exit, so it runs none of the exit handlers or stream flushes
    // copied from the test process. The parent then reaps it, as an unreaped child would keep its
    // process id in use and could still look alive.
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    write_control(dead / "control.json", 9, static_cast<std::uint32_t>(gone));
    EXPECT_FALSE(api::Client::connect_patient(dead / "control.json", limits));
    // A retry line is logged between attempts, so none at all means there was no second attempt.
    EXPECT_EQ(count(), 0u);

    // A live desktop application that never answers: three attempts, two retry lines.
    Desktop silent("silent");
    EXPECT_FALSE(api::Client::connect_patient(silent.paths.control(), limits));
    // Three limits allow three attempts, with a retry line only between them: 3 - 1 = 2.
    EXPECT_EQ(count(), 2u) << log.str();
    spdlog::set_default_logger(old);
}

TEST(CliClientE2E, DownloadRunsInTheDesktopApplication) {
    Desktop ok("ok");
    TempDir trap_root;
    testing_support::TestServer trap(trap_root.path());
    auto env = ok.env();
    // Both spellings of the variable point at a server that records what reaches it, so a request
    // sent through the proxy would show up in the check at the end.
    env["http_proxy"] = trap.url();
    env["HTTP_PROXY"] = trap.url();
    Program ran({cli_test::klipso_bin(), "download", "https://media.test/a.mp4", "--json"}, env);
    ASSERT_EQ(ran.wait(), 0) << ran.err();
    auto value = json::parse(ran.out());
    EXPECT_EQ(value["ok"], true);
    EXPECT_EQ(value["path"], "/saved/clip.mp4");
    auto calls = ok.requests_to("/v1/call");
    ASSERT_EQ(calls.size(), 1u);
    // The recorded body is a JSON string holding JSON, hence the second parse.
    auto body = json::parse(calls[0]["body"].get<std::string>());
    EXPECT_EQ(body["client"], "命令行");
    EXPECT_EQ(body["tool"], "download");
    // Comparing the dumped text fixes the order of the keys too, and shows that the two switches
    // are sent as false when the command line leaves them out.
    EXPECT_EQ(json::dump(body["args"]), R"({"url":"https://media.test/a.mp4","audio_only":false,"record_live":false})");
    // No in-process core was opened, and the proxy saw nothing.
    EXPECT_FALSE(std::filesystem::exists(ok.paths.db()));
    EXPECT_TRUE(trap.requests().empty());

    Program plain({cli_test::klipso_bin(), "download", "https://media.test/a.mp4"}, ok.env());
    ASSERT_EQ(plain.wait(), 0);
    // Without --json the result goes to standard output on its own and the progress line to
    // standard error, so the output can be piped as JSON.
    EXPECT_EQ(plain.out(), json::pretty(json::parse(R"({"path":"/saved/clip.mp4","asset_id":5})")) + "\n");
    EXPECT_EQ(plain.err(), "正在下载…\n");
}

TEST(CliClientE2E, DownloadFailureSeenThroughTheDesktopApplication) {
    Desktop fail("fail");
    Program plain({cli_test::klipso_bin(), "download", "https://media.test/a.mp4"}, fail.env());
    EXPECT_EQ(plain.wait(), 1);
    // A plain failure leaves standard output empty; the reason with its code, the original error
    // and the next step go to standard error after the progress line.
    EXPECT_EQ(plain.out(), "");
    EXPECT_EQ(plain.err(), "正在下载…\n失败（unavailable）：视频已被删除或不存在\n原始报错：\nERROR: gone\n下一步：视频已被删除或不存在\n");

    Program as_json({cli_test::klipso_bin(), "download", "https://media.test/a.mp4", "--json"}, fail.env());
    EXPECT_EQ(as_json.wait(), 1);
    auto value = json::parse(as_json.out());
    // With --json the failure is itself the result, on standard output, and standard error stays
    // empty, without even the progress line. The exit status is 1 in both forms.
    EXPECT_EQ(value["ok"], false);
    EXPECT_EQ(value["error"], "DOWNLOAD_FAILED");
    EXPECT_EQ(value["message"], "视频已被删除或不存在");
    EXPECT_EQ(value["code"], "unavailable");
    EXPECT_EQ(as_json.err(), "");
}

TEST(CliClientE2E, AnAnswerNestedTooDeepIsReadAsNothing) {
    Desktop deep("deep");
    Program ran({cli_test::klipso_bin(), "download", "https://media.test/a.mp4", "--json"}, deep.env());
    EXPECT_EQ(ran.wait(), 0) << ran.err();
    // The time taken differs from run to run, so it is read back from the output and the rest
    // compared exactly. There is no path or asset_id, since nothing was taken from the answer, yet
    // the command still ends with 0.
    EXPECT_EQ(ran.out(), R"({"ok":true,"url":"https://media.test/a.mp4","ms":)" +
                             std::to_string(json::parse(ran.out())["ms"].get<std::uint64_t>()) + "}\n");
}

TEST(CliClientE2E, StatusSeesTheRunningDesktopApplication) {
    Desktop ok("ok");
    Program ran({cli_test::klipso_bin(), "status"}, ok.env());
    ASSERT_EQ(ran.wait(), 0) << ran.err();
    EXPECT_TRUE(ran.out().starts_with("桌面端：运行中\n")) << ran.out();
}

// A control.json that others could read (or plant) is refused, and the status says why, in
// the chosen language, rather than that the application is not running.
TEST(CliClientE2E, StatusNamesARefusedControlFile) {
    Desktop ok("ok");
    // Mode 0644 lets the group and others read the file, and the messages below quote it in the
    // same four digits.
    std::filesystem::permissions(ok.paths.control(), std::filesystem::perms(0644));
    const std::pair<const char*, std::string> cases[] = {
        {"zh-CN", "桌面端：拒绝连接：control.json 别的用户也能读写（权限 0644），不会把里面的令牌发出去\n"},
        {"en", "Desktop app: Refused: other users can read or write control.json (permissions 0644), so its token won't be "
               "sent\n"},
    };
    for (const auto& [lang, first] : cases) {
        auto env = ok.env();
        env["KLIPSO_LANG"] = lang;
        Program ran({cli_test::klipso_bin(), "status"}, env);
        // A refused control file is something for status to report, not a failure of the command,
        // so it still ends with 0.
        ASSERT_EQ(ran.wait(), 0) << ran.err();
        EXPECT_TRUE(ran.out().starts_with(first)) << ran.out();
    }
    EXPECT_TRUE(ok.requests_to("/v1/ping").empty()) << "nothing is asked of a server named by such a file";
}

TEST(CliClientE2E, AnAnswerTooLargeIsAFailure) {
    Desktop huge("huge");
    Program ran({cli_test::klipso_bin(), "download", "https://media.test/a.mp4", "--json"}, huge.env());
    EXPECT_EQ(ran.wait(), 1) << ran.err();
    auto value = json::parse(ran.out());
    EXPECT_EQ(value["ok"], false);
    // The small size shows that the oversized answer is not copied into the error.
    EXPECT_LT(ran.out().size(), 4096u);
}

TEST(CliClientE2E, CtrlCStopsOnlyTheRecordingThisCommandAdded) {
    Desktop record("record");
    const std::string link = "http://127.0.0.1:9/live/index.m3u8";
    Program ran({cli_test::klipso_bin(), "download", link, "--record-live"}, record.env());
    // The interrupt has to wait until the request is on record; sent earlier, it could arrive
    // before there was a recording to stop.
    ASSERT_TRUE(cli_test::eventually([&] { return !record.requests_to("/v1/call").empty(); })) << ran.err();
    // The whole process group is signalled, as a terminal does for Ctrl-C.
    ran.signal_group(SIGINT);
    EXPECT_EQ(ran.wait(), 0) << ran.err();
    // Job 1 gets no action at all and job 2 a single stop, so the command acts on the job it added
    // and not on whatever is there. It then waits for the saved part and ends with 0 despite the
    // interrupt.
    EXPECT_TRUE(record.requests_to("/v1/jobs/1/action").empty());
    auto stops = record.requests_to("/v1/jobs/2/action");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0]["body"], R"({"action":"stop"})");
    EXPECT_NE(ran.err().find("正在保存录到的部分，再按一次 Ctrl-C 直接退出"), std::string::npos) << ran.err();
    EXPECT_NE(ran.err().find("录到的部分已经整理好，放进了素材库：/saved/live.mp4（按了 Ctrl-C 停止，文件 0:12）"),
              std::string::npos)
        << ran.err();
}

TEST(CliClientE2E, McpBackEnds) {
    TempDir none;
    auto nobody = config::Paths::portable(none.path());
    std::vector<std::string> plain{"mcp"}, remote{"mcp", "--remote"};
    EXPECT_EQ(klipso::mcp_backend(plain, nobody).kind, "auto");
    // --remote is a wish that needs a running desktop application: without one the choice falls
    // back to "auto", and only the later check with a desktop gives "remote".
    EXPECT_EQ(klipso::mcp_backend(remote, nobody).kind, "auto");
    Desktop ok("ok");
    EXPECT_EQ(klipso::mcp_backend(plain, ok.paths).kind, "auto");
    EXPECT_EQ(klipso::mcp_backend(remote, ok.paths).kind, "remote");
    std::vector<std::string> both{"mcp", "--remote", "--local"}, local{"mcp", "--local"};
    // --local wins when both flags are given, even with a desktop application running.
    EXPECT_EQ(klipso::mcp_backend(both, ok.paths).kind, "local");
    EXPECT_EQ(klipso::mcp_backend(local, nobody).kind, "local");
}
