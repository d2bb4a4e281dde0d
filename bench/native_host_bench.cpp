// The browser's host, `klipso native-host`, against outside tools doing the same transport:
// 1,000 "jobs" messages (50 ids of 1,000 jobs) answered through the desktop application's
// control API, against curl fetching GET /v1/jobs 1,000 times on one connection; and a 1 GiB
// frame drained, against dd reading the same bytes from a pipe (with the host's peak memory);
// and a 256 MiB recorded site of 2,000 files uploaded as "web-put" pieces (base64), against
// python3 reading the same frames and doing the same decoding and writes with its standard
// library.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/api/api.hpp"
#include "core/base/digest.hpp"
#include "core/base/json.hpp"

extern char** environ;
namespace fs = std::filesystem;

namespace {

fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

// A child with pipes on its standard input and output.
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;

    Child(std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) {
        int to[2], from[2];
        if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, to[0], 0);
        posix_spawn_file_actions_adddup2(&fa, from[1], 1);
        // The extra variables take the place of inherited ones of the same name: with both, the
        // child would read the first, and an inherited KLIPSO_HOME would point it elsewhere.
        std::vector<std::string> env;
        auto name = [](std::string_view e) { return e.substr(0, e.find('=') + 1); };
        for (char** e = environ; *e; ++e) {
            const bool replaced = std::any_of(extra_env.begin(), extra_env.end(),
                                              [&](const std::string& x) { return name(x) == name(*e); });
            if (!replaced) env.emplace_back(*e);
        }
        for (const auto& e : extra_env) env.push_back(e);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
            throw std::runtime_error("cannot start " + args[0]);
        posix_spawn_file_actions_destroy(&fa);
        ::close(to[0]);
        ::close(from[1]);
        in = to[1];
        out = from[0];
    }
    ~Child() {
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
        if (pid > 0) {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    void close_in() {
        ::close(in);
        in = -1;
    }
};

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        auto n = ::write(fd, data, size);
        if (n <= 0) throw std::runtime_error("write");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

bool read_exact(int fd, char* data, std::size_t size) {
    while (size > 0) {
        auto n = ::read(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string read_frame(int fd) {
    std::uint32_t n = 0;
    if (!read_exact(fd, reinterpret_cast<char*>(&n), 4)) return {};
    std::string body(n, '\0');
    read_exact(fd, body.data(), n);
    return body;
}

std::string frame(const json::Value& value) {
    std::string body = json::dump(value);
    auto n = static_cast<std::uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&n), 4) + body;
}

constexpr std::uint64_t GIB = 1024ull * 1024 * 1024;

// Streams one frame of `size` zero bytes (length first) into `fd`.
void stream_zeros(int fd, std::uint64_t size, bool with_length) {
    if (with_length) {
        auto n = static_cast<std::uint32_t>(size);
        write_all(fd, reinterpret_cast<const char*>(&n), 4);
    }
    static const std::string chunk(1 << 20, '\0');
    while (size > 0) {
        auto part = std::min<std::uint64_t>(size, chunk.size());
        write_all(fd, chunk.data(), part);
        size -= part;
    }
}

long peak_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

// What python3 does with the same upload: read each frame, decode the piece, write the file
// below the session folder, answer {"id","ok","data"}.
constexpr const char* PYTHON_UPLOAD = R"(
import base64, json, os, struct, sys
root = sys.argv[1]
inp, out = sys.stdin.buffer, sys.stdout.buffer
while True:
    head = inp.read(4)
    if len(head) < 4:
        break
    (n,) = struct.unpack("=I", head)
    m = json.loads(inp.read(n))
    data = base64.b64decode(m["b64"], validate=True)
    path = os.path.join(root, "incoming", m["session"], m["path"])
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "ab" if m.get("append") is True else "wb") as f:
        f.write(data)
    body = json.dumps({"id": m["id"], "ok": True, "data": {}}, separators=(",", ":")).encode()
    out.write(struct.pack("=I", len(body)) + body)
    out.flush()
)";

// Feeds the prepared frames to a child and reads its `replies` answers.
double upload(std::vector<std::string> args, const std::vector<std::string>& env, const std::string& frames,
              int replies) {
    return bench::seconds([&] {
        Child child(std::move(args), env);
        std::thread feed([&] {
            write_all(child.in, frames.data(), frames.size());
            child.close_in();
        });
        for (int i = 0; i < replies; ++i) bench::keep(read_frame(child.out));
        feed.join();
    });
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = bench::parse_options(argc, argv);
    const std::string klipso = (build_dir() / "cli" / "klipso").string();
    const std::string desktop = (build_dir() / "tests" / "standin_host" / "klipso_desktop").string();

    // The desktop stand-in serving the real control API, its job list 1,000 jobs long.
    char tmpl[] = "/tmp/klipso-bench-XXXXXX";
    const fs::path home = ::mkdtemp(tmpl);
    const fs::path data = home / "data";
    fs::create_directories(data);
    json::Value jobs = json::Value::array();
    for (int i = 1; i <= 1000; ++i)
        jobs.push_back({{"id", i}, {"title", "job " + std::to_string(i)}, {"state", "run"}, {"phase", "dl"},
                        {"got", i * 1000}, {"url", "https://example.com/" + std::to_string(i)}});
    std::ofstream(data / "standin.json") << json::dump(json::Value{{"jobs", jobs}});
    const std::string home_env = "KLIPSO_HOME=" + home.string();
    Child app({desktop}, {home_env});
    std::optional<api::ControlInfo> info;
    for (int i = 0; i < 600 && !(info = api::read_control(data / "control.json")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!info) {
        std::fprintf(stderr, "the desktop stand-in did not start (%s)\n", desktop.c_str());
        ::kill(app.pid, SIGKILL);  // else its end, which it never reaches, is waited for
        std::error_code ec;
        fs::remove_all(home, ec);
        return 1;
    }
    json::Value ids = json::Value::array();
    for (int i = 1; i <= 1000; i += 20) ids.push_back(i);

    const std::string url = "http://127.0.0.1:" + std::to_string(info->port) + "/v1/jobs";
    long host_peak = -1;
    // A recorded site of 2,000 files and 256 MiB sent as the extension sends it: pieces of up
    // to 768 KiB (base64 frames near 1 MiB), the later pieces of a file appended. One file in
    // twenty is large (1.5 MiB, two pieces); the others hold 20 to 94 KiB in one piece.
    constexpr std::size_t FILES = 2000, SITE = 256u << 20, PIECE = 768u << 10;
    std::vector<std::size_t> sizes(FILES);
    std::size_t total = 0;
    for (std::size_t i = 0; i < FILES; ++i) {
        sizes[i] = i % 20 == 0 ? 2 * PIECE : (20u << 10) + (i * 2654435761u) % (74u << 10);
        total += sizes[i];
    }
    sizes[0] += SITE - total;  // the first (large) file takes up what the sizes leave over
    std::string source(PIECE + FILES, '\0');
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>((i * 131) ^ (i >> 7) ^ (i >> 13));
    std::string pieces;
    int piece_count = 0;
    for (std::size_t i = 0; i < FILES; ++i) {
        const std::string path = "site/d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".bin";
        for (std::size_t at = 0; at < sizes[i]; at += PIECE) {
            const std::string_view bytes = std::string_view(source).substr(i, std::min(PIECE, sizes[i] - at));
            json::Value message = {{"type", "web-put"}, {"id", piece_count++}, {"session", "bench-session"},
                                   {"path", path}, {"b64", digest::base64(bytes)}};
            if (at > 0) message["append"] = true;
            pieces += frame(message);
        }
    }
    const fs::path upload_host = home / "upload-host", upload_python = home / "upload-python";
    auto fresh = [](const fs::path& dir) {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        fs::create_directories(dir / "data");
    };
    std::vector<bench::Comparison> comparisons{
        {.name = "1,000 jobs messages (50 ids of 1,000 jobs)",
         .ours = "klipso native-host",
         .theirs = "curl, one connection",
         .run_ours =
             [&] {
                 return bench::seconds([&] {
                     Child host({klipso, "native-host"}, {home_env, "KLIPSO_LOG=error"});
                     std::string batch;
                     for (int i = 0; i < 1000; ++i) batch += frame({{"type", "jobs"}, {"id", i}, {"ids", ids}});
                     // Answers are read while the frames go in: the host's answers fill its
                     // pipe long before the last frame is written.
                     std::thread feed([&] { write_all(host.in, batch.data(), batch.size()); });
                     for (int i = 0; i < 1000; ++i) bench::keep(read_frame(host.out));
                     feed.join();
                     host.close_in();
                 });
             },
         .run_theirs =
             [&] {
                 std::vector<std::string> args{"curl", "-s", "-o", "/dev/null", "-H", "Authorization: Bearer " + info->token};
                 for (int i = 0; i < 1000; ++i) args.push_back(url);
                 return bench::seconds([&] {
                     Child curl(args);
                     curl.close_in();
                 });
             },
         .goal = "<= 3x"},
        {.name = "a 1 GiB frame drained",
         .ours = "klipso native-host",
         .theirs = "dd from a pipe",
         .run_ours =
             [&] {
                 Child host({klipso, "native-host"}, {home_env, "KLIPSO_LOG=error"});
                 double took = bench::seconds([&] {
                     stream_zeros(host.in, GIB, true);
                     bench::keep(read_frame(host.out));
                 });
                 host_peak = std::max(host_peak, peak_kib(host.pid));
                 host.close_in();
                 return took;
             },
         .run_theirs =
             [&] {
                 return bench::seconds([&] {
                     Child dd({"dd", "of=/dev/null", "bs=64k", "status=none"});
                     stream_zeros(dd.in, GIB, false);
                     dd.close_in();
                 });
             },
         .goal = "<= 1.5x",
         .bytes = static_cast<double>(GIB)},
        {.name = "a 256 MiB site of 2,000 files uploaded as web-put pieces",
         .ours = "klipso native-host",
         .theirs = "python3 json+base64",
         .run_ours =
             [&] {
                 fresh(upload_host);
                 return upload({klipso, "native-host"}, {"KLIPSO_HOME=" + upload_host.string(), "KLIPSO_LOG=error"},
                               pieces, piece_count);
             },
         .run_theirs =
             [&] {
                 fresh(upload_python);
                 return upload({"python3", "-c", PYTHON_UPLOAD, (upload_python / "data").string()}, {}, pieces,
                               piece_count);
             },
         .goal = "<= 1.2x",
         .bytes = static_cast<double>(SITE)},
    };
    (void)bench::run(options, comparisons);
    if (host_peak >= 0)
        std::printf("klipso native-host peak memory while draining: %.1f MiB (goal < 32 MiB)\n", host_peak / 1024.0);
    ::kill(app.pid, SIGKILL);
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
