// The phone server against nginx answering the same bytes of GET /v1/info over TLS with the
// same certificate on loopback, both driven by wrk: one connection kept alive (the median
// request time; goal: within 2x of nginx and under 1 ms), and a new TLS connection for every
// request (seconds per request; goal: within 2x).
// Then a 1 GiB library file streamed to a phone (curl over TLS) against nginx serving the same
// file: whole, and 500 random 1 MiB ranges over one kept-alive connection (goal: within 1.5x);
// and the memory the server takes for each of four parallel downloads (goal: under 4 MiB).
// nginx and wrk come from bench/setup, which installs what only the benchmarks need.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "bench/bench_setup.hpp"
#include "bench/bench_support.hpp"
#include "core/queue/queue.hpp"
#include "core/store/library.hpp"
#include "remote/server/server.hpp"

namespace {

namespace fs = std::filesystem;
namespace srv = klipso_remote::server;

std::string capture(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

struct Fixture {
    fs::path dir;
    std::optional<queue::Core> core;
    std::optional<srv::Remote> remote;
    std::uint16_t port = 0;
    std::optional<bench::Nginx> nginx;
    std::string body;
    std::string token;
    std::int64_t item = 0;
    fs::path big;

    Fixture() {
        dir = bench::fresh_folder();
        queue::Options o;
        o.paths = config::Paths::portable(dir / "data");
        o.scheduler = false;
        o.sweep_leftovers = false;
        core = queue::Core::open(std::move(o));
        remote = srv::Remote::new_(*core, srv::Opts{.name = "Box", .bind = "127.0.0.1"});
        remote->listen();
        port = remote->status().port.value_or(0);
        body = capture("curl -sk " + ours());
        auto state = core->paths().root / "remote";
        (void)capture("openssl x509 -inform der -in " + (state / "cert.der").string() + " -out " +
                      (dir / "cert.pem").string());
        (void)capture("openssl pkey -inform der -in " + (state / "key.der").string() + " -out " +
                      (dir / "key.pem").string());
        big = dir / "big.bin";
        (void)capture("head -c 1073741824 /dev/urandom > " + big.string());
        library::NewAsset a;
        a.kind = "other";
        a.title = "big";
        a.path = big;
        a.format = "bin";
        a.size = fs::file_size(big);
        item = core->library().add(a);
        token = remote->shared()->add_device({"bench", "android"}).token;
        start_nginx();
    }

    ~Fixture() {
        nginx.reset();
        if (remote) remote->stop();
        if (core) core->shutdown();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void start_nginx() {
        nginx.emplace(dir, "", " ssl",
                      "  ssl_certificate " + (dir / "cert.pem").string() + ";\n  ssl_certificate_key " +
                          (dir / "key.pem").string() +
                          ";\n  ssl_protocols TLSv1.2 TLSv1.3;\n  location = /v1/info {\n   default_type application/json;\n"
                          "   return 200 '" + body + "';\n  }\n  location = /big.bin {\n   alias " + big.string() +
                          ";\n  }\n");
        nginx->wait_until([&] { return capture("curl -sk " + theirs()) == body; }, std::chrono::milliseconds(50));
    }

    [[nodiscard]] std::string ours() const { return "https://127.0.0.1:" + std::to_string(port) + "/v1/info"; }
    [[nodiscard]] std::string theirs() const {
        return "https://127.0.0.1:" + std::to_string(nginx->port()) + "/v1/info";
    }
    [[nodiscard]] std::string our_file() const {
        return "https://127.0.0.1:" + std::to_string(port) + "/v1/library/" + std::to_string(item) + "/file";
    }
    [[nodiscard]] std::string their_file() const {
        return "https://127.0.0.1:" + std::to_string(nginx->port()) + "/big.bin";
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

double to_seconds(double value, const std::string& unit) {
    if (unit == "us") return value / 1e6;
    if (unit == "ms") return value / 1e3;
    if (unit == "s") return value;
    return -1;
}

// The median latency of one kept-alive connection, over one second of requests.
double kept_alive(const std::string& url) {
    auto out = capture("wrk -t1 -c1 -d1s --latency " + url + " 2>&1");
    std::smatch m;
    static const std::regex median(R"(50%\s+([0-9.]+)(us|ms|s)\b)");
    if (!std::regex_search(out, m, median) || out.find("Non-2xx") != std::string::npos) return -1;
    return to_seconds(std::stod(m[1]), m[2]);
}

// Seconds per request when every request opens a new TLS connection.
double new_connections(const std::string& url) {
    auto out = capture("wrk -t1 -c1 -d1s -H 'Connection: close' " + url + " 2>&1");
    std::smatch m;
    static const std::regex rate(R"(Requests/sec:\s+([0-9.]+))");
    if (!std::regex_search(out, m, rate) || out.find("Non-2xx") != std::string::npos) return -1;
    double rps = std::stod(m[1]);
    return rps > 0 ? 1 / rps : -1;
}

// Seconds to fetch the whole file once.
double whole(const std::string& url) {
    return bench::seconds(
        [&] { (void)capture("curl -sk -o /dev/null -H 'Authorization: Bearer " + fixture().token + "' " + url); });
}

// Seconds for 500 random 1 MiB ranges, one after another on one connection (the same ranges
// for both sides in a round).
double ranges(const std::string& url, unsigned seed) {
    const auto config = fixture().dir / "ranges.conf";
    {
        std::ofstream out(config);
        std::uint64_t x = seed * 2654435761u + 1;
        const std::uint64_t size = fs::file_size(fixture().big), mib = 1 << 20;
        for (int i = 0; i < 500; ++i) {
            x = x * 6364136223846793005u + 1442695040888963407u;
            const std::uint64_t start = (x >> 11) % (size - mib);
            out << "url = \"" << url << "\"\nrange = \"" << start << "-" << start + mib - 1
                << "\"\noutput = \"/dev/null\"\nheader = \"Authorization: Bearer " << fixture().token
                << "\"\ninsecure\nsilent\n" << (i + 1 < 500 ? "next\n" : "");
        }
    }
    return bench::seconds([&] { (void)capture("curl -K " + config.string()); });
}

// The resident memory of a process in KiB (its peak when `peak`).
long memory_kib(pid_t pid, bool peak) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string key = peak ? "VmHWM:" : "VmRSS:";
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) return std::stol(line.substr(key.size()));
    return -1;
}

// The server's extra memory per stream while four downloads of the file run at once, in MiB:
// the resident size is sampled throughout and its highest value taken.
double memory_per_stream(const std::string& url, pid_t pid) {
    const long before = memory_kib(pid, false);
    std::atomic<bool> done{false};
    long highest = before;
    std::thread sampler([&] {
        while (!done) {
            highest = std::max(highest, memory_kib(pid, false));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<std::thread> downloads;
    for (int i = 0; i < 4; ++i)
        downloads.emplace_back([&] {
            (void)capture("curl -sk --limit-rate 200M -o /dev/null -H 'Authorization: Bearer " + fixture().token + "' " +
                          url);
        });
    for (auto& d : downloads) d.join();
    done = true;
    sampler.join();
    return static_cast<double>(highest - before) / 1024.0 / 4.0;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = bench::parse_options(argc, argv);
    if (fixture().body.empty() || capture("curl -sk " + fixture().theirs()) != fixture().body) {
        std::fprintf(stderr, "the phone server or nginx did not answer (bench/setup installs nginx and wrk)\n");
        return 1;
    }
    bench::run(options, {
                            {.name = "GET /v1/info, one kept-alive TLS connection (goal also: under 1 ms)",
                             .ours = "phone server",
                             .theirs = "nginx",
                             .run_ours = [] { return kept_alive(fixture().ours()); },
                             .run_theirs = [] { return kept_alive(fixture().theirs()); },
                             .goal = "<= 2x"},
                            {.name = "GET /v1/info, a new TLS connection per request",
                             .ours = "phone server",
                             .theirs = "nginx",
                             .run_ours = [] { return new_connections(fixture().ours()); },
                             .run_theirs = [] { return new_connections(fixture().theirs()); },
                             .goal = "<= 2x"},
                            {.name = "a 1 GiB file, whole",
                             .ours = "phone server",
                             .theirs = "nginx",
                             .run_ours = [] { return whole(fixture().our_file()); },
                             .run_theirs = [] { return whole(fixture().their_file()); },
                             .goal = "<= 1.5x",
                             .bytes = 1073741824.0},
                            {.name = "500 random 1 MiB ranges of it, one connection",
                             .ours = "phone server",
                             .theirs = "nginx",
                             .run_ours = [] { return ranges(fixture().our_file(), 7); },
                             .run_theirs = [] { return ranges(fixture().their_file(), 7); },
                             .goal = "<= 1.5x",
                             .bytes = 500.0 * 1048576.0},
                        });
    if (options.filter.empty() || std::string("memory per stream").find(options.filter) != std::string::npos) {
        std::printf("memory per stream, four parallel downloads of the 1 GiB file (goal: under 4 MiB more each):\n"
                    "  phone server %.2f MiB, nginx %.2f MiB\n",
                    memory_per_stream(fixture().our_file(), ::getpid()),
                    memory_per_stream(fixture().their_file(), fixture().nginx->worker()));
    }
    return 0;
}
