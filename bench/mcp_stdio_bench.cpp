// `klipso mcp` against the reference MCP servers on node, one driver feeding each the same
// lines over a pipe, process start included: 10,000 pipelined pings and 1,000 tools/list
// against mcp-server-everything; a 4 MiB context.md read as a resource against
// mcp-server-filesystem's read_text_file of the same file. `bench/setup` installs the node
// servers into build/default/bench/npm (or the folder named by KLIPSO_BENCH_NPM).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bench/bench_setup.hpp"
#include "bench/bench_support.hpp"

extern char** environ;
namespace fs = std::filesystem;

namespace {

const std::string INIT =
    R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

fs::path self_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }
fs::path npm_dir() {
    if (const char* d = std::getenv("KLIPSO_BENCH_NPM")) return d;
    return self_dir() / "npm";
}
fs::path klipso() { return self_dir().parent_path() / "cli" / "klipso"; }

const fs::path& scratch() {
    static const fs::path dir = [] {
        const auto d = bench::fresh_folder();
        fs::create_directories(d / "home" / "data" / "shares" / "1-bench");
        std::string text;
        while (text.size() < 4 * 1024 * 1024 - 64) text += "A line of the context of a video, written out. 12345\n";
        text.resize(4 * 1024 * 1024, 'x');
        std::ofstream(d / "home" / "data" / "shares" / "1-bench" / "context.md", std::ios::binary) << text;
        return d;
    }();
    return dir;
}

// The input of one comparison, written once.
fs::path input(const std::string& name, const std::function<std::string(int)>& line, int count) {
    auto path = scratch() / (name + ".txt");
    if (!fs::exists(path)) {
        std::ofstream out(path, std::ios::binary);
        out << INIT;
        for (int i = 0; i < count; ++i) out << line(i) << '\n';
    }
    return path;
}

// Starts the server with the input on standard input, reads answers until `answers` lines with
// an "id" have come (initialize's included), then ends it. Seconds, or -1 when it could not run.
double drive(std::vector<std::string> args, const fs::path& in, int answers) {
    return bench::seconds([&] {
        int out[2];
        if (::pipe(out) != 0) return;
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::string home = "KLIPSO_HOME=" + (scratch() / "home").string();
        std::vector<std::string> vars{home};
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("KLIPSO_HOME=")) vars.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            return;
        }
        int seen = 0;
        std::string pending;
        char buffer[65536];
        while (seen < answers) {
            auto n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t at = 0;
            for (auto end = pending.find('\n'); end != std::string::npos; at = end + 1, end = pending.find('\n', at))
                if (pending.find(R"("id":)", at) < end) ++seen;
            pending.erase(0, at);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(out[0]);
    });
}

std::string node_server(const std::string& name) { return (npm_dir() / "node_modules" / ".bin" / name).string(); }

bench::Round ours(const fs::path& in, int answers) {
    return [=] { return drive({klipso().string(), "mcp", "--stdio"}, in, answers); };
}
bench::Round theirs(std::vector<std::string> args, const fs::path& in, int answers) {
    return [=] {
        if (!fs::exists(args[0])) return -1.0;
        return drive(args, in, answers);
    };
}

}  // namespace

int main(int argc, char** argv) {
    // Read before the scratch folder is made: a wrong option ends the run at once.
    const auto options = bench::parse_options(argc, argv);
    auto pings = input("pings", [](int i) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})"; }, 10'000);
    auto lists = input("lists", [](int i) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/list"})"; }, 1'000);
    auto ours_read = input("read", [](int) {
        return std::string(R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"klipso://share/1-bench/context.md"}})");
    }, 1);
    const auto file = (scratch() / "home" / "data" / "shares" / "1-bench" / "context.md").string();
    auto their_read = input("read_fs", [&](int) {
        return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_text_file","arguments":{"path":")" + file + R"("}}})";
    }, 1);
    const auto everything = node_server("mcp-server-everything");
    const auto filesystem = node_server("mcp-server-filesystem");
    const auto shares = (scratch() / "home" / "data" / "shares").string();
    bench::run(options,
               {{.name = "10,000 pipelined pings", .ours = "klipso mcp", .theirs = "mcp-server-everything",
                 .run_ours = ours(pings, 10'001), .run_theirs = theirs({everything, "stdio"}, pings, 10'001),
                 .goal = "<= 1.0x"},
                {.name = "1,000 tools/list", .ours = "klipso mcp", .theirs = "mcp-server-everything",
                 .run_ours = ours(lists, 1'001), .run_theirs = theirs({everything, "stdio"}, lists, 1'001),
                 .goal = "<= 1.0x"},
                {.name = "read a 4 MiB context.md", .ours = "klipso mcp resources/read",
                 .theirs = "mcp-server-filesystem read_text_file", .run_ours = ours(ours_read, 2),
                 .run_theirs = theirs({filesystem, shares}, their_read, 2), .goal = "<= 1.0x"}});
    // The inputs and the 4 MiB share are written anew each run; nothing of them is kept.
    std::error_code ec;
    fs::remove_all(scratch(), ec);
    return 0;
}
