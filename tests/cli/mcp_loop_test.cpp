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
#include <thread>

#include "cli/cli.hpp"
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
        auto flat = cli_test::environment(env);
        std::vector<char*> envp, argv;
        for (auto& s : flat) envp.push_back(s.data());
        envp.push_back(nullptr);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
        int rc = posix_spawn(&pid_, args[0].c_str(), &fa, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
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
    [[nodiscard]] std::map<std::string, std::optional<std::string>> env() const {
        return {{"KLIPSO_HOME", dir.path().string()}, {"KLIPSO_LANG", "zh-CN"}, {"KLIPSO_LOG", std::nullopt},
                {"http_proxy", std::nullopt}, {"https_proxy", std::nullopt}, {"all_proxy", std::nullopt}};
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

TEST(McpLoopE2E, InputThatIsNotUtf8EndsAtOnce) {
    Home home;
    SlowDesktop desktop(home);
    auto mcp = home.mcp();
    mcp->write(INIT + "\n" +
              R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"download","arguments":{"url":"https://a.example/v"}}})" +
              "\n");
    ASSERT_EQ(mcp->lines(1).size(), 1u);
    ASSERT_TRUE(cli_test::eventually([&] { return fs::exists(home.record(mcp->pid())); }));
    const auto started = std::chrono::steady_clock::now();
    mcp->write("{\"x\":\"\xff\"}\n");
    EXPECT_EQ(mcp->wait(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    auto err = mcp->err_text();
    EXPECT_EQ(err, "MCP 客户端发来的内容不是有效的 UTF-8 文本\n");
    EXPECT_EQ(json::parse(testing_support::read_text(home.record(mcp->pid())))["ended"], false);
    EXPECT_NE(::kill(mcp->pid(), 0), 0);
    desktop.release();
}

TEST(McpLoopE2E, AClientThatStopsReadingDoesNotEndUs) {
    Home home;
    auto mcp = home.mcp({}, false);
    mcp->write(ping("1") + "\n" + INIT + "\n" + ping("2") + "\n");
    ASSERT_TRUE(cli_test::eventually([&] { return fs::exists(home.record(mcp->pid())); }));
    mcp->close_input();
    EXPECT_EQ(mcp->wait(), 0);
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
