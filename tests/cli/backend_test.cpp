// The back ends through which MCP tool calls run: the desktop application when it answers,
// the in-process core otherwise, against a stand-in desktop application that serves the real
// control API over a core of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "cli/backends.hpp"
#include "cli/cli.hpp"
#include "core/ai/agent.hpp"
#include "core/base/i18n.hpp"
#include "support/test_support.hpp"
#include "tests/cli/program.hpp"

namespace fs = std::filesystem;
using cli_test::Program;
using testing_support::TempDir;

namespace {

// A portable root whose data folder the stand-in and the back ends share.
struct Home {
    TempDir dir;
    config::Paths paths = config::Paths::portable(dir.path());
    Home() { paths.ensure(); }
};

// The stand-in desktop application on a data folder; `ping` is "", "late" or a status.
struct Desktop {
    fs::path root;
    std::unique_ptr<Program> program;

    Desktop(const config::Paths& paths, const std::string& ping = "") : root(paths.root) {
        std::error_code ec;
        fs::remove(paths.control(), ec);
        program = std::make_unique<Program>(std::vector<std::string>{cli_test::desktop_bin(), root.string(), "serve", ping});
        if (!cli_test::eventually([&] { return fs::exists(paths.control()); }))
            throw std::runtime_error("the stand-in desktop did not start");
    }
    [[nodiscard]] std::size_t calls() const {
        std::size_t n = 0;
        std::ifstream in(root / "requests.jsonl");
        for (std::string line; std::getline(in, line);)
            if (json::parse(line)["path"] == "/v1/call") ++n;
        return n;
    }
    void stop() {
        program->signal(SIGKILL);
        (void)program->wait();
    }
};

// An opener that counts its openings.
struct Counted {
    std::shared_ptr<std::atomic<int>> openings = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<klipso::CoreSlot> slot() const {
        auto n = openings;
        return std::make_shared<klipso::CoreSlot>([n](const config::Paths& p) {
            ++*n;
            return klipso::local_core(p);
        });
    }
};

// A call that every core answers without any outside program: a tool that does not exist.
json::Value error_of(mcp::Backend& backend, std::string_view tool = "no_such_tool", json::Value args = json::Value::object()) {
    try {
        (void)backend.call("测试", tool, args);
    } catch (...) {
        return agent::error_json(std::current_exception());
    }
    return nullptr;
}

// A python3 server on 127.0.0.1 that answers every request with `ping_body` and logs each
// request's authorization header (or "-"); `want` 0 lets the system pick the port.
struct PyServer {
    std::unique_ptr<Program> program;
    fs::path log;
    std::uint16_t port = 0;
    PyServer(const fs::path& dir, const std::string& ping_body, std::uint16_t want = 0) : log(dir / "py.log") {
        const std::string script = R"(
import http.server, socketserver, sys
log, body, port = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3])
class H(http.server.BaseHTTPRequestHandler):
    def do_ANY(self):
        with open(log, 'a') as f:
            f.write(self.command + ' ' + self.path + ' ' + (self.headers.get('authorization') or '-') + '\n')
        self.send_response(200)
        self.send_header('content-type', 'application/json')
        self.send_header('content-length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = do_ANY
    def log_message(self, *a):
        pass
socketserver.TCPServer.allow_reuse_address = True
s = socketserver.TCPServer(('127.0.0.1', port), H)
open(log + '.port', 'w').write(str(s.server_address[1]))
s.serve_forever()
)";
        program = std::make_unique<Program>(
            std::vector<std::string>{testing_support::python(), "-c", script, log.string(), ping_body, std::to_string(want)});
        if (!cli_test::eventually([&] { return fs::exists(log.string() + ".port"); }))
            throw std::runtime_error("the python server did not start");
        cli_test::eventually([&] { return !testing_support::read_text(log.string() + ".port").empty(); });
        port = static_cast<std::uint16_t>(std::stoi(testing_support::read_text(log.string() + ".port")));
    }
    [[nodiscard]] std::string requests() const { return testing_support::read_text(log); }
};

void write_control(const config::Paths& paths, std::uint16_t port, const std::string& token, std::int64_t pid) {
    testing_support::write_text(paths.control(), R"({"port":)" + std::to_string(port) + R"(,"token":")" + token +
                                                     R"(","pid":)" + std::to_string(pid) + "}");
}

std::uint16_t port_of(const config::Paths& paths) { return json::parse(testing_support::read_text(paths.control()))["port"]; }

}  // namespace

TEST(McpBackendE2E, AutoOpensOneCoreAndFollowsTheDesktopApplication) {
    Home home;
    Counted counted;
    klipso::Auto backend(home.paths, counted.slot());

    // Eight first calls at once: one opening, every call in-process.
    std::vector<std::thread> calls;
    std::atomic<int> unknown{0};
    for (int i = 0; i < 8; ++i)
        calls.emplace_back([&] {
            if (error_of(backend)["error"] == "FAILED") ++unknown;
        });
    for (auto& t : calls) t.join();
    EXPECT_EQ(*counted.openings, 1);
    EXPECT_EQ(unknown, 8);

    // The desktop application started: the next call is its own.
    {
        Desktop desktop(home.paths);
        (void)error_of(backend);
        EXPECT_EQ(desktop.calls(), 1u);
        desktop.stop();
    }
    // Gone again: back in-process, on the same core.
    (void)error_of(backend);
    EXPECT_EQ(*counted.openings, 1);
}

TEST(McpBackendE2E, AnAbsentDesktopMeansInProcess) {
    Home home;
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);

    Desktop real(home.paths);
    const auto real_port = port_of(home.paths);
    const auto real_pid = real.program->pid();
    // A python3 server whose ping names another process, on a port that control.json gives
    // with the real desktop application's pid.
    PyServer other(home.dir.path(), R"({"app":"klipso","version":"0.5.0","pid":1})");

    struct Case {
        std::string what;
        std::function<std::unique_ptr<Desktop>()> arrange;
    };
    const Case cases[] = {
        {"no control.json", [&] { fs::remove(home.paths.control()); return nullptr; }},
        {"a folder", [&] { fs::remove(home.paths.control()); fs::create_directory(home.paths.control()); return nullptr; }},
        {"not JSON", [&] { fs::remove_all(home.paths.control()); testing_support::write_text(home.paths.control(), "{port"); return nullptr; }},
        {"a dead pid", [&] { write_control(home.paths, real_port, "x", gone); return nullptr; }},
        {"a late ping", [&] { return std::make_unique<Desktop>(home.paths, "late"); }},
        {"a ping answered 500", [&] { return std::make_unique<Desktop>(home.paths, "500"); }},
        {"a stale token", [&] { write_control(home.paths, real_port, std::string(64, 'f'), real_pid); return nullptr; }},
        {"another pid in the ping", [&] { write_control(home.paths, other.port, "secret-token", real_pid); return nullptr; }},
    };
    for (const auto& c : cases) {
        auto extra = c.arrange();
        const auto before = real.calls();
        Counted counted;
        klipso::Auto backend(home.paths, counted.slot());
        EXPECT_EQ(error_of(backend)["error"], "FAILED") << c.what;
        EXPECT_EQ(*counted.openings, 1) << c.what;
        EXPECT_EQ(real.calls(), before) << c.what;
        if (extra) {
            EXPECT_EQ(extra->calls(), 0u) << c.what;
        }
    }
    EXPECT_EQ(other.requests().find("secret-token"), std::string::npos) << other.requests();
    EXPECT_NE(other.requests().find("GET /v1/ping -"), std::string::npos) << other.requests();
}

TEST(McpBackendE2E, DesktopFailuresComeBackAsTheyWouldInProcess) {
    Home home;
    testing_support::write_text(home.paths.settings(), R"({"toolsOff":["download"]})");
    const json::Value args = {{"url", "http://127.0.0.1:9/a.mp4"}};
    // In process first: opening the core applies the settings' language, as `klipso mcp` does at
    // its start, and the relayed call then asks the desktop for that language.
    json::Value here;
    {
        auto local = klipso::local_core(home.paths);
        try {
            (void)agent::call(local, "测试", "download", args);
        } catch (...) {
            here = agent::error_json(std::current_exception());
        }
    }

    Desktop desktop(home.paths);
    Counted counted;
    klipso::Auto backend(home.paths, counted.slot());
    auto remote = error_of(backend, "download", args);
    EXPECT_EQ(remote["error"], "TOOL_OFF");
    EXPECT_EQ(desktop.calls(), 1u);
    EXPECT_EQ(*counted.openings, 0);
    desktop.stop();
    EXPECT_EQ(remote, here);
}

TEST(McpBackendE2E, AFailureWithItsRecordComesBackWhole) {
    TempDir dir;
    auto paths = config::Paths::portable(dir.path());
    paths.ensure();
    Program fail({cli_test::desktop_bin(), paths.root.string(), "fail"});
    ASSERT_TRUE(cli_test::eventually([&] { return fs::exists(paths.control()); }));
    Counted counted;
    klipso::Auto backend(paths, counted.slot());
    auto failure = errors::Failure::make(errors::ErrorCode::Unavailable, "视频已被删除或不存在", "ERROR: gone");
    auto same = agent::error_json(std::make_exception_ptr(errors::Tagged(failure, "DOWNLOAD_FAILED")));
    EXPECT_EQ(error_of(backend, "download", {{"url", "http://127.0.0.1:9/a.mp4"}}), same);
    EXPECT_EQ(*counted.openings, 0);
}

TEST(McpBackendE2E, AFailedOpeningLeavesTheSlotEmpty) {
    Home home;
    fs::create_directories(home.paths.db());
    Counted counted;
    auto slot = counted.slot();
    klipso::Auto backend(home.paths, slot);
    EXPECT_THROW((void)backend.call("测试", "no_such_tool", json::Value::object()), std::exception);
    EXPECT_FALSE(slot->get());
    fs::remove(home.paths.db());
    EXPECT_EQ(error_of(backend)["error"], "FAILED");
    EXPECT_TRUE(slot->get());
    EXPECT_EQ(*counted.openings, 2);
}

TEST(McpBackendE2E, SettingsAreReadAnewAndRemoteKeepsItsDesktop) {
    Home home;
    Desktop desktop(home.paths);
    auto client = api::Client::connect(home.paths.control());
    ASSERT_TRUE(client);
    klipso::Auto automatic(home.paths, std::make_shared<klipso::CoreSlot>());
    klipso::Local local(klipso::local_core(home.paths));
    klipso::Remote remote(*client, home.paths);
    for (mcp::Backend* backend : std::initializer_list<mcp::Backend*>{&automatic, &local, &remote}) {
        testing_support::write_text(home.paths.settings(), R"({"toolsOff":["trim"]})");
        EXPECT_EQ(backend->settings().tools_off, std::vector<std::string>{"trim"});
        testing_support::write_text(home.paths.settings(), R"({"toolsOff":[]})");
        EXPECT_TRUE(backend->settings().tools_off.empty());
        EXPECT_EQ(backend->paths(), home.paths);
    }

    EXPECT_EQ(error_of(remote)["error"], "FAILED");
    EXPECT_EQ(desktop.calls(), 1u);
    const auto old_port = port_of(home.paths);

    // A new desktop application (new port, token and pid): Remote stays with the old one.
    desktop.stop();
    {
        Desktop again(home.paths);
        const auto logged = again.calls();  // both log into the one data folder
        // The caller is told in plain words what happened and what to do, under a stable code.
        for (int i = 0; i < 2; ++i) {
            auto e = error_of(remote);
            EXPECT_EQ(e["error"], "APP_CLOSED") << e;
            EXPECT_EQ(e["message"], i18n::text("Klipso 桌面程序已经关掉了。重新打开 Klipso，或者重启这个 MCP 服务（不带 --remote 时不用开 Klipso 也能用）")) << e;
        }
        EXPECT_EQ(again.calls(), logged);
        again.stop();
    }
    // Someone else on the old port never hears from Remote.
    PyServer squatter(home.dir.path(), "{}", old_port);
    EXPECT_EQ(error_of(remote)["error"], "APP_CLOSED");
    EXPECT_EQ(squatter.requests(), "");
}
