// Throughput and peak memory of the recorded-site server serving a 1 GiB recorded body, whole
// and by ranges, against nginx serving the same folder on loopback; both are read with curl.
// Goal: at least 0.8x nginx's throughput (ours taking at most 1.25x its time), memory flat in
// the file size. nginx comes from bench/setup, which installs what only the benchmarks need.
//
// KLIPSO_BENCH_MIB sets the file size (default 1024).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "core/base/json.hpp"
#include "core/sites/site.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Fixture {
    fs::path dir;
    std::uint64_t size = 0;
    site::Opened opened;
    pid_t nginx = -1;
    int nginx_port = 0;

    Fixture() {
        char tmpl[] = "/tmp/klipso-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        const char* mib = std::getenv("KLIPSO_BENCH_MIB");
        size = static_cast<std::uint64_t>(mib ? std::atoll(mib) : 1024) * 1024 * 1024;
        {
            std::ofstream out(dir / "big.bin", std::ios::binary);
            std::string chunk(1 << 20, '\0');
            std::mt19937_64 rng(1);
            for (std::uint64_t done = 0; done < size; done += chunk.size()) {
                for (std::size_t i = 0; i < chunk.size(); i += 8) {
                    auto v = rng();
                    std::memcpy(chunk.data() + i, &v, 8);
                }
                out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            }
        }
        std::ofstream(dir / "klipso-site.json")
            << json::dump(json::Value{{"start", "https://example.test/"},
                                      {"entries", json::Value::array({{{"m", "GET"},
                                                                       {"u", "https://example.test/big.bin"},
                                                                       {"s", 200},
                                                                       {"t", "video/mp4"},
                                                                       {"f", "big.bin"}}})}});
        opened = site::open(dir);
        start_nginx();
    }

    ~Fixture() {
        if (nginx > 0) {
            ::kill(nginx, SIGTERM);
            ::waitpid(nginx, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void start_nginx() {
        nginx_port = 20000 + static_cast<int>(::getpid() % 20000);
        fs::create_directories(dir / "nginx/logs");
        std::ofstream(dir / "nginx/nginx.conf")
            << "user root;\nworker_processes 1;\ndaemon off;\npid " << (dir / "nginx/nginx.pid").string()
            << ";\nerror_log " << (dir / "nginx/logs/error.log").string()
            << ";\nevents { worker_connections 64; }\nhttp {\n access_log off;\n sendfile on;\n"
            << " client_body_temp_path " << (dir / "nginx").string() << ";\n server {\n  listen 127.0.0.1:"
            << nginx_port << ";\n  root " << dir.string() << ";\n }\n}\n";
        std::string conf = (dir / "nginx/nginx.conf").string(), prefix = (dir / "nginx").string();
        std::vector<std::string> args{"nginx", "-c", conf, "-p", prefix};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&nginx, "nginx", nullptr, nullptr, argv.data(), environ) != 0) nginx = -1;
        for (int i = 0; i < 100 && nginx > 0; ++i) {
            if (fetch(nginx_url(), "") > 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    [[nodiscard]] std::string site_url() const {
        return opened.base + "/__klipso/r?u=" + "https%3A%2F%2Fexample.test%2Fbig.bin";
    }
    // The length of one range request.
    [[nodiscard]] std::uint64_t piece() const { return std::min<std::uint64_t>(64ull * 1024 * 1024, size / 4); }
    [[nodiscard]] std::string nginx_url() const { return "http://127.0.0.1:" + std::to_string(nginx_port) + "/big.bin"; }

    // Bytes curl received for one request.
    static std::uint64_t fetch(const std::string& url, const std::string& header, const std::string& more = "") {
        std::string cmd = "curl -s -o /dev/null -w '%{size_download}' " + more;
        if (!header.empty()) cmd += "-H '" + header + "' ";
        cmd += "'" + url + "'";
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) return 0;
        char buf[64] = {};
        std::fgets(buf, sizeof buf, p);
        ::pclose(p);
        return std::strtoull(buf, nullptr, 10);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Peak resident memory of a process, in MiB.
double peak_mib(pid_t pid) {
    std::ifstream in("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

pid_t nginx_worker(pid_t master) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::ifstream stat(e.path() / "stat");
        std::string pid, comm, state;
        pid_t ppid = 0;
        if (stat >> pid >> comm >> state >> ppid && ppid == master) return std::stoi(pid);
    }
    return master;
}

// A round: the whole file once, or eight random 64 MiB ranges, read by curl.
bench::Round fetching(bool nginx, bool ranges) {
    return [nginx, ranges, rng = std::mt19937_64(3)]() mutable {
        auto& f = fixture();
        if (nginx && f.nginx <= 0) return -1.0;
        const std::string url = nginx ? f.nginx_url() : f.site_url();
        const std::string auth = nginx ? "" : "-H 'x-klipso-token: " + f.opened.token + "' ";
        const std::string header_name = nginx ? "Range" : "x-klipso-range";
        return bench::seconds([&] {
            if (!ranges) {
                Fixture::fetch(url, "", auth);
                return;
            }
            for (int i = 0; i < 8; ++i) {
                std::uint64_t first = rng() % (f.size - f.piece());
                Fixture::fetch(url, header_name + ": bytes=" + std::to_string(first) + "-" +
                                        std::to_string(first + f.piece() - 1),
                               auth);
            }
        });
    };
}

}  // namespace

int main(int argc, char** argv) {
    auto options = bench::parse_options(argc, argv);
    auto& f = fixture();
    if (f.nginx <= 0) std::fprintf(stderr, "nginx could not be started; run bench/setup first\n");
    bench::run(options, {{.name = "whole file",
                          .ours = "klipso site server",
                          .theirs = "nginx",
                          .run_ours = fetching(false, false),
                          .run_theirs = fetching(true, false),
                          .goal = "<= 1.25x",
                          .bytes = static_cast<double>(f.size)},
                         {.name = "eight ranges",
                          .ours = "klipso site server",
                          .theirs = "nginx",
                          .run_ours = fetching(false, true),
                          .run_theirs = fetching(true, true),
                          .goal = "<= 1.25x",
                          .bytes = 8.0 * static_cast<double>(f.piece())}});
    std::printf("peak memory for a %.0f MiB file: klipso %.1f MiB", static_cast<double>(f.size) / (1024 * 1024),
                peak_mib(0));
    if (f.nginx > 0) std::printf(", nginx worker %.1f MiB", peak_mib(nginx_worker(f.nginx)));
    std::printf("\n");
    return 0;
}
