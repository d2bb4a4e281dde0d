// The yt-dlp engine against bare yt-dlp on the same loopback page: the full probe of a page
// with a <video> element against "yt-dlp -J", and a download of its 20 MB MP4 through our run
// against a bare "yt-dlp" download. Prints the median of several rounds of each and the
// ratios (the goal is within 1.05x).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/engine/ytdlp.hpp"
#include "core/net/http.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace y = engine::ytdlp;

constexpr int ROUNDS = 5;

class Job : public engine::JobHandle {
public:
    explicit Job(model::Job job) : job_(std::move(job)) {}
    bool update(const Change& change) override {
        std::lock_guard lock(m_);
        change(job_);
        return true;
    }
    [[nodiscard]] model::Job snapshot() const override {
        std::lock_guard lock(m_);
        return job_;
    }
    void persist_queue() override {}

private:
    mutable std::mutex m_;
    model::Job job_;
};

struct Server {
    pid_t pid = -1;
    int port = 0;
    explicit Server(const fs::path& root) {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        std::string script = std::string(KLIPSO_SOURCE_DIR) + "/tests/support/testserver.py";
        std::vector<std::string> args{"python3", script, "--root", root.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        if (posix_spawnp(&pid, "python3", &fa, nullptr, argv.data(), environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        FILE* out = ::fdopen(fds[0], "r");
        char line[64] = {};
        if (!out || !std::fgets(line, sizeof line, out) || std::sscanf(line, "PORT %d", &port) != 1) std::abort();
        std::fclose(out);
    }
    ~Server() {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    [[nodiscard]] std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
};

double seconds_of(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

void sh(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        std::exit(1);
    }
}

}  // namespace

int main() {
    std::string tmpl = (fs::temp_directory_path() / "klipso-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    fs::path dir = tmpl;
    auto root = dir / "site";
    fs::create_directories(root);
    sh(fmt::format("ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc2=s=1280x720:r=25:d=12 "
                   "-c:v libx264 -preset ultrafast -qp 0 '{}'",
                   (root / "big.mp4").string()));
    std::ofstream(root / "page.html") << "<html><head><title>Bench clip</title></head><body>"
                                         "<video src=\"/big.mp4\"></video></body></html>";
    {
        Server server(root);
        auto page = server.url("/page.html");
        tools::Toolbox tools;
        http::Client client;

        std::vector<double> ours_probe, bare_probe, ours_dl, bare_dl;
        for (int i = 0; i < ROUNDS; ++i) {
            y::ProbeReq req;
            req.link = page;
            ours_probe.push_back(seconds_of([&] { (void)y::probe_url_uncached(tools, client, req); }));
            bare_probe.push_back(seconds_of([&] { sh(fmt::format("yt-dlp -q -J '{}' > /dev/null", page)); }));

            auto save = dir / fmt::format("ours{}", i);
            fs::create_directories(save);
            model::Job j;
            j.req.url = page;
            engine::Ctx ctx;
            ctx.job = std::make_shared<Job>(j);
            ctx.client = std::make_shared<http::Client>();
            ctx.auth.dir = dir / "auth";
            ours_dl.push_back(seconds_of([&] { (void)y::download(ctx, page, save, std::nullopt, false); }));
            auto bare = dir / fmt::format("bare{}", i);
            fs::create_directories(bare);
            bare_dl.push_back(seconds_of([&] {
                sh(fmt::format("yt-dlp -q --no-mtime -P '{}' -o '%(title).150B.%(ext)s' '{}'", bare.string(), page));
            }));
        }
        auto report = [](const char* what, double ours, double bare) {
            std::printf("%-9s ours %.3f s  bare yt-dlp %.3f s  ratio %.3fx\n", what, ours, bare, ours / bare);
        };
        report("probe", median(ours_probe), median(bare_probe));
        report("download", median(ours_dl), median(bare_dl));
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
