// `klipso mcp` as an AI client drives it: lines in on standard input, lines out on standard
// output; and the stdio loop's settings watcher with shortened intervals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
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

// A program with its standard input, output and error on pipes of the test.
class Piped {
public:
    // `read_output` false: the output's reading end is closed at once, as by a client that
    // went away.
    Piped(std::vector<std::string> args, const std::map<std::string, std::optional<std::string>>& env,
          bool read_output = true) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = cli_test::spawn(args, env, {in[0], out[1], err[1]}, true);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        if (pid_ < 0) throw std::runtime_error("cannot start " + args[0]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        if (!read_output) {
            ::close(out_);
            out_ = -1;
            return;
        }
        // The test writes large inputs while the program answers: a reader keeps the output
        // flowing so neither side waits on the other.
        reader_ = std::thread([this] {
            char buffer[65536];
            for (ssize_t n; (n = ::read(out_, buffer, sizeof buffer)) > 0;) {
                std::lock_guard guard(lock_);
                out_text_.append(buffer, static_cast<std::size_t>(n));
                newlines_ += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
                changed_.notify_all();
            }
        });
    }
    ~Piped() {
        close_input();
        if (!status_) ::kill(pid_, SIGKILL), (void)wait();
        if (reader_.joinable()) reader_.join();
        if (out_ >= 0) ::close(out_);
        ::close(err_);
    }

    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            auto n = ::write(in_, bytes.data(), bytes.size());
            if (n <= 0) throw std::runtime_error("write");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void close_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    // The output's complete lines once at least `n` have come (or the limit has passed).
    std::vector<std::string> lines(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, limit, [&] { return count_lines() >= n; });
        std::vector<std::string> out;
        std::size_t at = 0;
        for (auto end = out_text_.find('\n'); end != std::string::npos; at = end + 1, end = out_text_.find('\n', at))
            out.push_back(out_text_.substr(at, end - at));
        return out;
    }
    // The status once the program has ended within `limit`; none while it still runs.
    std::optional<int> wait_for(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }
    int wait() {
        if (!status_) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return *status_;
    }
    std::string err_text() {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(err_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }
    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    std::size_t count_lines() const { return newlines_; }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::string out_text_;
    std::size_t newlines_ = 0;
};

struct Home {
    TempDir dir;
    config::Paths paths = config::Paths::portable(dir.path());
    std::map<std::string, std::optional<std::string>> more_env;
    [[nodiscard]] std::map<std::string, std::optional<std::string>> env() const {
        std::map<std::string, std::optional<std::string>> out{
            {"KLIPSO_HOME", dir.path().string()}, {"KLIPSO_LANG", "zh-CN"}, {"KLIPSO_LOG", std::nullopt},
            {"http_proxy", std::nullopt},         {"https_proxy", std::nullopt}, {"all_proxy", std::nullopt}};
        for (const auto& [name, value] : more_env) out[name] = value;
        return out;
    }
    std::unique_ptr<Piped> mcp(std::vector<std::string> extra = {}, bool read_output = true) const {
        std::vector<std::string> args{cli_test::klipso_bin(), "mcp", "--stdio"};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<Piped>(args, env(), read_output);
    }
    [[nodiscard]] fs::path record(pid_t pid) const { return paths.root / "mcp_clients" / (std::to_string(pid) + ".json"); }
};

std::string ping(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"; }
std::string pong(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})"; }
const std::string PARSE_ERROR = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
const std::string INIT = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"clientInfo":{"name":"claude-ai","version":"0.1.0"}}})";

std::size_t threads_of(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

// The stand-in desktop application whose calls wait for <data>/release.
struct SlowDesktop {
    const Home& home;
    Program program;
    explicit SlowDesktop(const Home& h)
        : home(h), program({cli_test::desktop_bin(), (fs::create_directories(h.paths.root), h.paths.root.string()), "slow"}) {
        if (!cli_test::eventually([&] { return fs::exists(home.paths.control()); }))
            throw std::runtime_error("the stand-in desktop did not start");
    }
    void release() const { testing_support::write_text(home.paths.root / "release", ""); }
};

}  // namespace

TEST(McpLoopE2E, LinesInLinesOut) {
    Home home;
    auto mcp = home.mcp();
    mcp->write("\n   \n" + ping("1") + "\r\n{bad\n[]\n[" + ping("2") + "," + ping("3") + "]\n42\n" + ping("99") + "\n");
    auto lines = mcp->lines(5);
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected{pong("1"), PARSE_ERROR, pong("2"), pong("3"), pong("99")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);

    // initialize is answered before anything written after it, even in one write.
    Home other;
    auto second = other.mcp();
    second->write(INIT + "\n" + R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" + "\n");
    auto two = second->lines(2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(json::parse(two[0])["id"], 0);
    EXPECT_EQ(json::parse(two[1])["result"]["tools"].size(), 14u);
    second->close_input();
    EXPECT_EQ(second->wait(), 0);
    mcp->close_input();
    EXPECT_EQ(mcp->wait(), 0);
}

// A typo in settings.json never brings back a tool the user switched off, and the file stays
// as the user left it, to be mended.
TEST(McpLoopE2E, ADamagedSettingsFileIsNeitherMovedNorForgotten) {
    Home home;
    home.paths.ensure();
    const std::string damaged = R"({"toolsOff": ["library_query"],)";
    auto list = [](int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list"})"; };
    auto call = [](int id) {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
               R"(,"method":"tools/call","params":{"name":"library_query","arguments":{}}})";
    };
    auto answer = [](const std::vector<std::string>& lines, int id) {
        for (const auto& line : lines)
            if (auto v = json::parse(line); v["id"] == id) return v;
        return json::Value();
    };
    const std::string file = home.paths.settings().string();

    // Never read: calls are refused with the file named.
    testing_support::write_text(home.paths.settings(), damaged);
    auto mcp = home.mcp();
    mcp->write(call(1) + "\n" + list(2) + "\n");
    auto lines = mcp->lines(2);
    auto refused = answer(lines, 1);
    EXPECT_EQ(refused["result"]["isError"], true) << refused;
    EXPECT_NE(json::dump(refused).find(file), std::string::npos) << refused;
    EXPECT_NE(json::dump(answer(lines, 2)["error"]).find(file), std::string::npos) << answer(lines, 2);

    // Read once: those settings stay in force while the file is damaged.
    testing_support::write_text(home.paths.settings(), R"({"toolsOff": ["library_query"]})");
    mcp->write(list(3) + "\n");
    lines = mcp->lines(3);
    EXPECT_EQ(answer(lines, 3)["result"]["tools"].size(), 13u);
    testing_support::write_text(home.paths.settings(), damaged);
    mcp->write(list(4) + "\n" + call(5) + "\n");
    lines = mcp->lines(5);
    EXPECT_EQ(answer(lines, 4)["result"]["tools"].size(), 13u) << answer(lines, 4);
    EXPECT_EQ(answer(lines, 5)["result"]["isError"], true) << answer(lines, 5);
    mcp->close_input();
    EXPECT_EQ(mcp->wait(), 0);

    EXPECT_EQ(testing_support::read_text(home.paths.settings()), damaged);
    EXPECT_FALSE(fs::exists(home.paths.root / "settings.json.bad"));
}

TEST(McpLoopE2E, ASlowCallNeitherBlocksOthersNorIsLostAtTheEnd) {
    Home home;
    SlowDesktop desktop(home);
    auto mcp = home.mcp();
    mcp->write(INIT + "\n" +
              R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"download","arguments":{"url":"https://a.example/v"}}})" +
              "\n" + ping("2") + "\n");
    auto lines = mcp->lines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], pong("2"));

    // Input ends during the call: the record says ended before the answer goes out.
    mcp->close_input();
    ASSERT_TRUE(cli_test::eventually([&] {
        auto text = testing_support::read_text(home.record(mcp->pid()));
        return !text.empty() && json::parse(text)["ended"] == true;
    }));
    EXPECT_EQ(mcp->lines(2, std::chrono::seconds(0)).size(), 2u);
    desktop.release();
    lines = mcp->lines(3);
    ASSERT_EQ(lines.size(), 3u);
    auto answer = json::parse(lines[2]);
    EXPECT_EQ(answer["id"], 1);
    EXPECT_EQ(answer["result"]["structuredContent"]["asset_id"], 9);
    EXPECT_EQ(mcp->wait(), 0);
}

// Gone, or dead and waiting to be collected.
static bool dead(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

// A line that is not UTF-8 ends the program at once, while a call waits: on the desktop
// application that never answers, or on a page probe's yt-dlp that sleeps for minutes in this
// process (which must not outlive it). The bound is far above an exit's own time, for a loaded
// machine, and below anything that waits: the calls (never, or 300 s) and the settings
// watcher's 2 s poll.
TEST(McpLoopE2E, InputThatIsNotUtf8EndsAtOnce) {
    constexpr auto BOUND = std::chrono::milliseconds(1500);
    const std::string call =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"download","arguments":{"url":"https://site.test/watch/1"}}})";
    for (const bool local : {false, true}) {
        SCOPED_TRACE(local ? "in this process" : "on the desktop application");
        Home home;
        TempDir state;
        std::optional<SlowDesktop> desktop;
        if (local) {
            fs::create_directories(home.paths.root);
            testing_support::write_text(home.paths.settings(),
                                        json::dump(json::Value{{"ytdlpPath", testing_support::fake_tool("yt-dlp-scripted")}}));
            home.more_env = {{"FAKE_YTDLP_MODE", "sleep-long"}, {"FAKE_YTDLP_STATE", state.path().string()}};
        } else {
            desktop.emplace(home);
        }
        auto mcp = home.mcp(local ? std::vector<std::string>{"--local"} : std::vector<std::string>{});
        mcp->write(INIT + "\n" + call + "\n");
        ASSERT_EQ(mcp->lines(1).size(), 1u);
        ASSERT_TRUE(cli_test::eventually([&] { return fs::exists(home.record(mcp->pid())); }));
        std::vector<pid_t> tools;
        if (local) {
            ASSERT_TRUE(cli_test::eventually([&] {
                std::ifstream in(state.path() / "pids");
                for (pid_t p; in >> p;) tools.push_back(p);
                return !tools.empty();
            })) << "the call's yt-dlp did not start";
        } else {
            ASSERT_TRUE(cli_test::eventually([&] {
                return testing_support::read_text(home.paths.root / "requests.jsonl").find("/v1/call") != std::string::npos;
            }));
        }
        const auto started = std::chrono::steady_clock::now();
        mcp->write("{\"x\":\"\xff\"}\n");
        auto status = mcp->wait_for(std::chrono::seconds(60));
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(status) << "still running";
        EXPECT_EQ(*status, 1);
        EXPECT_LT(took, BOUND) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_EQ(mcp->lines(1).size(), 1u) << "the call was answered";
        EXPECT_EQ(mcp->err_text(), "MCP 客户端发来的内容不是有效的 UTF-8 文本\n");
        EXPECT_EQ(json::parse(testing_support::read_text(home.record(mcp->pid())))["ended"], false);
        // No child left: the program's group is empty, and the call's tool is gone with it.
        EXPECT_TRUE(cli_test::eventually([&] { return ::kill(-mcp->pid(), 0) != 0; }, std::chrono::seconds(5)));
        for (pid_t tool : tools) EXPECT_TRUE(cli_test::eventually([&] { return dead(tool); }, std::chrono::seconds(5))) << tool;
        if (desktop) desktop->release();
    }
}

TEST(McpLoopE2E, AClientThatStopsReadingDoesNotEndUs) {
    Home home;
    auto mcp = home.mcp({}, false);
    mcp->write(ping("1") + "\n" + INIT + "\n" + ping("2") + "\n");
    ASSERT_TRUE(cli_test::eventually([&] { return fs::exists(home.record(mcp->pid())); }));
    mcp->close_input();
    EXPECT_EQ(mcp->wait(), 0);
}

// A client matches answers by the id's text: a number comes back as it was written, also one
// beyond 64 bits or in a form a parser would normalise, alone or in a batch.
TEST(McpLoopE2E, IdsComeBackAsTheyWereWritten) {
    Home home;
    auto mcp = home.mcp();
    const std::vector<std::string> ids{"123456789012345678901234567890", "1e2", "-0", "1.50", "-12", "0.0", "7", R"("s")",
                                       R"("\u0041")"};
    std::string batch = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        mcp->write(ping(ids[i]) + "\n");
        batch += std::string(i ? " , " : " ") + R"({ "method" : "ping", "id" : )" + ids[i] + R"(, "jsonrpc":"2.0" })";
    }
    mcp->write(batch + "]\n" + R"({"jsonrpc":"2.0","id":1,"id":2e0,"method":"ping"})" + "\n");
    auto lines = mcp->lines(2 * ids.size() + 1);
    ASSERT_EQ(lines.size(), 2 * ids.size() + 1);
    std::multiset<std::string> got(lines.begin(), lines.end()), expected;
    for (const auto& id : ids) expected.insert(pong(id)), expected.insert(pong(id));
    expected.insert(pong("2e0"));
    EXPECT_EQ(got, expected);
    mcp->close_input();
    EXPECT_EQ(mcp->wait(), 0);
}

// A client that writes but never reads: the input stops being read once answers pile up, and
// the process keeps to a fixed size, whether the answers come from calls or from the reader
// itself (parse errors, "initialize"); unbounded, each input here would pile up gigabytes.
TEST(McpLoopE2E, AClientThatNeverReadsCostsAFixedAmount) {
    std::string batches;
    for (int line = 0; line < 4; ++line) {
        batches += "[";
        for (int i = 0; i < 480'000; ++i) batches += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"method":"ping"})";
        batches += "]\n";
    }
    const std::pair<const char*, std::string> inputs[] = {
        {"batches of calls", std::move(batches)},
        {"lines that are not JSON", testing_support::repeat("x\n", 16'000'000)},
        {"initialize lines", testing_support::repeat(INIT + "\n", 200'000)},
    };
    for (const auto& [what, input] : inputs) {
        Home home;
        cli_test::Stalled mcp({cli_test::klipso_bin(), "mcp", "--stdio"}, home.env());
        const auto total = input.size();
        mcp.feed(input);
        ASSERT_TRUE(mcp.input_stalls()) << what;
        EXPECT_LT(mcp.written(), total) << what;
        // 100 MiB: a line of the input (14 MB) and the answers and calls held at their bounds.
        EXPECT_LT(mcp.status("VmHWM"), 100u * 1024) << what << ": " << mcp.status("VmHWM") << " KiB";
        // Threads that finished a call linger a moment for the next, and on a starved machine a
        // finished one may not have said so before the next call comes: a few times the 64 calls
        // at once, never one per request.
        EXPECT_LT(mcp.most_threads(), 512u) << what;
    }
}

TEST(McpLoopE2E, HostileInput) {
    Home home;
    auto mcp = home.mcp();
    mcp->write(ping("0") + "\n");
    ASSERT_EQ(mcp->lines(1).size(), 1u);
    const auto before = threads_of(mcp->pid());

    std::string huge = "{\"x\":\"" + std::string(17 * 1024 * 1024, 'a') + "\"}\n";
    mcp->write(huge + ping("1") + "\n");
    auto lines = mcp->lines(3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], PARSE_ERROR);
    EXPECT_EQ(lines[2], pong("1"));

    mcp->write(std::string(10'000, '[') + std::string(10'000, ']') + "\n" + ping("2") + "\n");
    lines = mcp->lines(5);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], PARSE_ERROR);
    EXPECT_EQ(lines[4], pong("2"));

    std::string many = "[";
    for (int i = 0; i < 100'000; ++i) many += (i ? "," : "") + ping(std::to_string(1000 + i));
    mcp->write(many + "]\n");
    lines = mcp->lines(5 + 100'000, std::chrono::seconds(240));
    ASSERT_EQ(lines.size(), 5u + 100'000u);
    std::vector<bool> answered(100'000);
    for (std::size_t i = 5; i < lines.size(); ++i) answered[json::parse(lines[i])["id"].get<std::size_t>() - 1000] = true;
    EXPECT_EQ(std::count(answered.begin(), answered.end(), true), 100'000);
    EXPECT_TRUE(cli_test::eventually([&] { return threads_of(mcp->pid()) <= before; })) << threads_of(mcp->pid()) << " " << before;
    mcp->close_input();
    EXPECT_EQ(mcp->wait(), 0);
}

namespace {

// mcp::serve in this process on pipes, with short watcher intervals.
struct InProcess {
    Home home;
    int in[2]{-1, -1}, out[2]{-1, -1};
    std::thread server, reader;
    std::mutex lock;
    std::vector<std::string> lines;

    InProcess() {
        home.paths.ensure();
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        auto backend = std::make_shared<klipso::Auto>(home.paths, std::make_shared<klipso::CoreSlot>());
        server = std::thread([this, backend] {
            mcp::serve(in[0], out[1], backend, home.paths.root,
                       {.poll = std::chrono::milliseconds(50), .heartbeat = std::chrono::milliseconds(200)});
            ::close(out[1]);
        });
        reader = std::thread([this] {
            std::string text;
            char buffer[4096];
            for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
                text.append(buffer, static_cast<std::size_t>(n));
                for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n')) {
                    std::lock_guard guard(lock);
                    lines.push_back(text.substr(0, end));
                    text.erase(0, end + 1);
                }
            }
        });
    }
    ~InProcess() {
        if (in[1] >= 0) ::close(in[1]);
        server.join();
        reader.join();
        ::close(in[0]);
        ::close(out[0]);
    }
    void send(const std::string& line) {
        auto text = line + "\n";
        if (::write(in[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("write");
    }
    std::vector<std::string> seen() {
        std::lock_guard guard(lock);
        return lines;
    }
    // Sends a ping and answers every line before its answer.
    std::vector<std::string> after_ping(const std::string& id) {
        send(ping(id));
        EXPECT_TRUE(cli_test::eventually([&] {
            auto all = seen();
            return std::find(all.begin(), all.end(), pong(id)) != all.end();
        }));
        return seen();
    }
    void settings(const std::string& text) { testing_support::write_text(home.paths.settings(), text); }
    // For an edit that should bring nothing there is no event to wait for: several polls give
    // the watcher its chance to report it wrongly.
    void settings_unreported(const std::string& text) {
        settings(text);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
};

const std::string TOOLS_CHANGED = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";
const std::string PROMPTS_CHANGED = R"({"jsonrpc":"2.0","method":"notifications/prompts/list_changed"})";
const std::string RESOURCES_CHANGED = R"({"jsonrpc":"2.0","method":"notifications/resources/list_changed"})";

}  // namespace

TEST(McpWatcherE2E, NotificationsLanguageAndHeartbeats) {
    testing_support::ScopedEnv no_lang("KLIPSO_LANG", nullptr);
    // The system's language is not the one the edit below picks, so that its effect shows.
    testing_support::ScopedEnv system_lang("LANGUAGE", "zh_CN");
    testing_support::LangGuard restore(i18n::Lang::ZhCN);
    InProcess server;
    const auto record = server.home.record(::getpid());

    // Before any tools/list an edit tells nothing; before initialize a heartbeat writes nothing.
    server.settings_unreported(R"({"toolsOff":["trim"]})");
    EXPECT_EQ(server.after_ping("1"), std::vector<std::string>{pong("1")});
    EXPECT_FALSE(fs::exists(record));

    server.send(INIT);
    server.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    ASSERT_TRUE(cli_test::eventually([&] { return server.seen().size() == 3; }));
    ASSERT_TRUE(fs::exists(record));
    const auto first_seen = json::parse(testing_support::read_text(record))["seen"].get<std::int64_t>();
    EXPECT_TRUE(cli_test::eventually([&] {
        return json::parse(testing_support::read_text(record))["seen"].get<std::int64_t>() > first_seen;
    }));

    // A tool switched off: the three notifications once, in this order.
    server.settings(R"({"toolsOff":["trim","download"]})");
    ASSERT_TRUE(cli_test::eventually([&] { return server.seen().size() >= 6; }));
    auto lines = server.after_ping("3");
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
              (std::vector<std::string>{TOOLS_CHANGED, PROMPTS_CHANGED, RESOURCES_CHANGED, pong("3")}));

    // Touched again without a change to the visible tools: nothing.
    server.settings_unreported(R"({"toolsOff":["download","trim"]})");
    EXPECT_EQ(server.after_ping("4").size(), 8u);

    // The language applied by the watcher names the tools of later lists.
    server.settings(R"({"toolsOff":["download","trim"],"language":"en"})");
    ASSERT_TRUE(cli_test::eventually([] { return i18n::current() == i18n::Lang::En; }));
    server.send(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})");
    ASSERT_TRUE(cli_test::eventually([&] { return server.seen().size() == 9; }));
    auto listed = json::parse(server.seen().back());
    EXPECT_EQ(listed["result"]["tools"][0]["title"], i18n::lookup(i18n::Lang::En, agent::TOOLS[1].title).text);
}

TEST(McpLoopE2E, ARecordFolderThatCannotBeWrittenStopsNoCall) {
    TempDir top;
    fs::permissions(top.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    const fs::path home = top / "home";
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    auto env = Home().env();
    env["KLIPSO_HOME"] = home.string();
    env["HOME"] = home.string();
    // The server runs as another user, so that a folder it may not write stops it even here.
    // That user may not reach the build folder (a checkout in root's home): the program is
    // linked, or else copied, into the test's own folder.
    const fs::path program = top / "klipso";
    std::error_code linked;
    fs::create_hard_link(cli_test::klipso_bin(), program, linked);
    if (linked) fs::copy_file(cli_test::klipso_bin(), program);
    Piped mcp({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program.string(), "mcp"}, env);
    const auto call = [&](int id) {
        mcp.write(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                  R"(,"method":"tools/call","params":{"name":"no_such_tool"}})" + "\n");
    };
    mcp.write(INIT + "\n");
    ASSERT_EQ(mcp.lines(1).size(), 1u);
    const fs::path folder = home / "data" / "mcp_clients";
    const fs::path record = folder / (std::to_string(mcp.pid()) + ".json");
    ASSERT_TRUE(cli_test::eventually([&] { return fs::exists(record); }));
    const auto before = testing_support::read_text(record);

    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    call(1);
    auto lines = mcp.lines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(json::parse(lines[1])["result"]["isError"], true);
    EXPECT_EQ(testing_support::read_text(record), before);

    fs::permissions(folder, fs::perms::owner_all);
    call(2);
    ASSERT_EQ(mcp.lines(3).size(), 3u);
    EXPECT_EQ(json::parse(testing_support::read_text(record))["calls"], 2);
    mcp.close_input();
    EXPECT_EQ(mcp.wait(), 0);
}
