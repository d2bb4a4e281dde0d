// The recorded-site server against nginx serving the same folder on loopback.
//
// Large answers, read with curl: a 1 GiB recorded body whole, and eight random 64 MiB ranges
// (goal: at least 0.8x nginx's throughput, ours taking at most 1.25x its time).
// Small answers, read by one keep-alive load generator (below) that drives both servers alike
// from a process of its own, so its threads and memory are not counted as the server's:
// 10,000 requests of a 10 KB file over 8 connections, 4,000 random 64 KiB ranges of the large
// file over 8 connections (goal: at least 0.8x nginx's rate), and 20,000 requests of the 10 KB
// file over 500 connections (goal: at least 0.7x nginx's rate). Memory must stay flat: the
// growth of our resident memory over the small-answer rounds is printed with the peaks, and the
// peak of each server while it answers the 500 connections.
// Both servers answer on one and the same CPU, each with one thread (nginx has one worker),
// and everything else (the load generator, curl, this process's main thread) runs on the other
// CPUs: on a shared machine one CPU can be busier than another for seconds at a time, and a
// server left to wander would measure where it landed rather than its work. The two servers
// never answer at the same time, so sharing the CPU costs neither of them anything.
// nginx comes from bench/setup, which installs what only the benchmarks need.
//
// KLIPSO_BENCH_MIB sets the large file's size (default 1024).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "bench_setup.hpp"
#include "bench_support.hpp"
#include "core/base/json.hpp"
#include "core/sites/site.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t SMALL = 10 * 1024;     // the small file
constexpr std::uint64_t RANGE = 64 * 1024;   // one small range
constexpr int CONNECTIONS = 8;
constexpr int MANY_CONNECTIONS = 500;
constexpr int SMALL_REQUESTS = 10'000;
constexpr int RANGE_REQUESTS = 4'000;
constexpr int MANY_REQUESTS = 20'000;

struct Fixture {
    bench::OneCpu cpu;  // the servers answer on it, everything else runs on the others
    fs::path dir;
    std::uint64_t size = 0;
    site::Opened opened;
    std::optional<bench::Nginx> nginx;

    Fixture() {
        dir = bench::fresh_folder();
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
        {
            std::ofstream out(dir / "small.bin", std::ios::binary);
            std::string small(SMALL, 'k');
            out.write(small.data(), static_cast<std::streamsize>(small.size()));
        }
        std::ofstream(dir / "klipso-site.json")
            << json::dump(json::Value{{"start", "https://example.test/"},
                                      {"entries", json::Value::array({{{"m", "GET"},
                                                                       {"u", "https://example.test/big.bin"},
                                                                       {"s", 200},
                                                                       {"t", "video/mp4"},
                                                                       {"f", "big.bin"}},
                                                                      {{"m", "GET"},
                                                                       {"u", "https://example.test/small.bin"},
                                                                       {"s", 200},
                                                                       {"t", "application/octet-stream"},
                                                                       {"f", "small.bin"}}})}});
        // On disk before any round: left dirty, the gigabyte's writeback would start in the
        // middle of the timed rounds and take its share of the CPUs from whichever server ran then.
        ::sync();
        // The server's thread takes the CPU of the thread that starts it.
        cpu.pin(0);
        opened = site::open(dir);
        cpu.step_aside();
        start_nginx();
    }

    ~Fixture() {
        nginx.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void start_nginx() {
        nginx.emplace(dir, " sendfile on;\n client_body_temp_path " + (dir / "nginx").string() + ";\n", "",
                      "  root " + dir.string() + ";\n");
        nginx->wait_until([&] { return fetch(nginx_url(), "") > 0; }, std::chrono::milliseconds(20));
        if (nginx->pid() > 0) cpu.pin(nginx->worker());
    }

    [[nodiscard]] std::string site_url() const {
        return opened.base + "/__klipso/r?u=" + "https%3A%2F%2Fexample.test%2Fbig.bin";
    }
    // The length of one range request.
    [[nodiscard]] std::uint64_t piece() const { return std::min<std::uint64_t>(64ull * 1024 * 1024, size / 4); }
    [[nodiscard]] std::string nginx_url() const { return "http://127.0.0.1:" + std::to_string(nginx->port()) + "/big.bin"; }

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

// ---- the keep-alive load generator ----

// One keep-alive connection that sends a request and reads its whole answer, then the next.
class Client {
public:
    explicit Client(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and reads the answer; its body length, or -1 on any failure or an
    // answer other than 200/206.
    std::int64_t get(const std::string& request) {
        if (fd_ < 0) return -1;
        for (std::size_t sent = 0; sent < request.size();) {
            auto n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return -1;
            sent += static_cast<std::size_t>(n);
        }
        std::size_t end;
        while ((end = unread().find("\r\n\r\n")) == std::string_view::npos)
            if (!fill()) return -1;
        const std::string_view head = unread().substr(0, end);
        if (!(head.starts_with("HTTP/1.1 200") || head.starts_with("HTTP/1.1 206"))) return -1;
        std::int64_t length = -1;
        for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
            if (head.size() - at - 2 >= 15 && ::strncasecmp(head.data() + at + 2, "content-length:", 15) == 0) {
                auto value = head.substr(at + 17);
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                std::from_chars(value.data(), value.data() + value.size(), length);
                break;
            }
        }
        if (length < 0) return -1;
        from_ += end + 4;
        auto left = static_cast<std::size_t>(length);
        while (true) {
            const auto take = std::min(left, to_ - from_);
            from_ += take;
            left -= take;
            if (left == 0) break;
            if (!fill()) return -1;
        }
        return length;
    }

private:
    // Answers are read into one buffer made with the connection and read where they land: a
    // string grown, copied into and cut from the front per answer costs the generator more
    // than the server it measures (page faults and copies of every body), and more for a
    // server whose header and body arrive together.
    std::string_view unread() const { return {buffer_.get() + from_, to_ - from_}; }

    bool fill() {
        if (from_ == to_) from_ = to_ = 0;
        if (to_ == BUFFER) {
            std::memmove(buffer_.get(), buffer_.get() + from_, to_ - from_);
            to_ -= from_;
            from_ = 0;
            if (to_ == BUFFER) return false;  // a header larger than the whole buffer
        }
        auto n = ::recv(fd_, buffer_.get() + to_, BUFFER - to_, 0);
        if (n <= 0) return false;
        to_ += static_cast<std::size_t>(n);
        return true;
    }

    int fd_ = -1;
    // Pages are only taken as answers fill them: 500 connections hold little.
    static constexpr std::size_t BUFFER = 256 * 1024;
    std::unique_ptr<char[]> buffer_ = std::make_unique_for_overwrite<char[]>(BUFFER);
    std::size_t from_ = 0, to_ = 0;
};

// Seconds for `total` requests spread over `connections` keep-alive connections, each thread
// sending the requests `request(rng)` makes one after another; -1 when an answer was wrong.
double drive(int port, int total, int connections, const std::function<std::string(std::mt19937_64&)>& request,
             std::uint64_t body) {
    std::atomic<bool> failed{false};
    std::vector<std::unique_ptr<Client>> clients;
    for (int c = 0; c < connections; ++c) clients.push_back(std::make_unique<Client>(port));
    double took = bench::seconds([&] {
        std::vector<std::jthread> threads;
        for (int c = 0; c < connections; ++c)
            threads.emplace_back([&, c] {
                std::mt19937_64 rng(static_cast<std::uint64_t>(c) + 1);
                const int mine = total / connections + (c < total % connections ? 1 : 0);
                for (int i = 0; i < mine && !failed; ++i)
                    if (clients[static_cast<std::size_t>(c)]->get(request(rng)) != static_cast<std::int64_t>(body))
                        failed = true;
            });
    });
    return failed ? -1.0 : took;
}

// `drive` in a forked child process, whose figure comes back through a pipe.
double drive_apart(int port, int total, int connections, const std::function<std::string(std::mt19937_64&)>& request,
                   std::uint64_t body) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const double took = drive(port, total, connections, request, body);
        _exit(::write(fds[1], &took, sizeof took) == sizeof took ? 0 : 1);
    }
    ::close(fds[1]);
    double took = -1;
    if (pid < 0 || ::read(fds[0], &took, sizeof took) != sizeof took) took = -1;
    ::close(fds[0]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    return took;
}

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

// A round: the whole file once, or eight random 64 MiB ranges, read by curl.
bench::Round fetching(bool nginx, bool ranges) {
    return [nginx, ranges, rng = std::mt19937_64(3)]() mutable {
        auto& f = fixture();
        if (nginx && f.nginx->pid() <= 0) return -1.0;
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

// Current resident memory of this process, in MiB.
double resident_mib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// Starts a new peak of resident memory for a process (0: this one).
void reset_peak(pid_t pid) {
    std::ofstream("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/clear_refs") << "5";
}

// A round of small answers: the 10 KB file many times, or many random 64 KiB ranges, over
// `connections` connections.
bench::Round small_answers(bool nginx, bool ranges, int connections = CONNECTIONS) {
    return [nginx, ranges, connections] {
        auto& f = fixture();
        if (nginx && f.nginx->pid() <= 0) return -1.0;
        const int port = nginx ? f.nginx->port() : std::stoi(f.opened.base.substr(f.opened.base.rfind(':') + 1));
        const std::string file = ranges ? "big.bin" : "small.bin";
        const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
        const std::string head =
            nginx ? "GET /" + file + " HTTP/1.1\r\n" + host
                  : "GET /__klipso/r?u=https%3A%2F%2Fexample.test%2F" + file + " HTTP/1.1\r\n" + host +
                        "x-klipso-token: " + f.opened.token + "\r\n";
        const std::string range_name = nginx ? "Range" : "x-klipso-range";
        auto request = [&](std::mt19937_64& rng) {
            if (!ranges) return head + "\r\n";
            const std::uint64_t first = rng() % (f.size - RANGE);
            return head + range_name + ": bytes=" + std::to_string(first) + "-" + std::to_string(first + RANGE - 1) +
                   "\r\n\r\n";
        };
        const int total = connections > CONNECTIONS ? MANY_REQUESTS : ranges ? RANGE_REQUESTS : SMALL_REQUESTS;
        return drive_apart(port, total, connections, request, ranges ? RANGE : SMALL);
    };
}

}  // namespace

int main(int argc, char** argv) {
    auto options = bench::parse_options(argc, argv);
    auto& f = fixture();
    if (f.nginx->pid() <= 0) {
        std::fprintf(stderr, "nginx could not be started or did not answer (run bench/setup first); no comparison\n");
        return 1;
    }
    if (f.cpu.has_others()) std::printf("both servers answer on CPU %d, the load generator and curl on the others\n", f.cpu.cpu());
    else std::printf("the servers could not be given a CPU of their own; figures depend on where they ran\n");
    // The time lines carry their goal as a time ratio; the rate lines state their rate goal below,
    // and their time ratio's goal is its inverse.
    auto against_nginx = [](std::string name, bench::Round ours, bench::Round theirs, double bytes,
                            std::string goal = "<= 1.25x") {
        return bench::Comparison{.name = std::move(name), .ours = "klipso site server", .theirs = "nginx",
                                 .run_ours = std::move(ours), .run_theirs = std::move(theirs), .goal = std::move(goal),
                                 .bytes = bytes};
    };
    bench::run(options, {against_nginx("whole file", fetching(false, false), fetching(true, false), double(f.size)),
                         against_nginx("eight ranges", fetching(false, true), fetching(true, true), 8.0 * double(f.piece()))});
    const double before = resident_mib();
    // Rounds of a third of a second: five medians of them move by a tenth from one run to the
    // next, so these take fifteen.
    auto short_rounds = [](bench::Comparison c) {
        c.rounds = 15;
        return c;
    };
    auto small = bench::run(
        options, {short_rounds(against_nginx("10,000 keep-alive requests of a 10 KB file over 8 connections", small_answers(false, false),
                                small_answers(true, false), double(SMALL_REQUESTS) * SMALL, "<= 1.25x, rate >= 0.8x")),
                  short_rounds(against_nginx("4,000 random 64 KiB ranges over 8 connections", small_answers(false, true),
                                small_answers(true, true), double(RANGE_REQUESTS) * RANGE, "<= 1.25x, rate >= 0.8x"))});
    const double after = resident_mib();
    reset_peak(0);
    if (f.nginx->pid() > 0) reset_peak(f.nginx->worker());
    auto many = bench::run(options, {against_nginx("20,000 keep-alive requests of a 10 KB file over 500 connections",
                                                   small_answers(false, false, MANY_CONNECTIONS),
                                                   small_answers(true, false, MANY_CONNECTIONS),
                                                   double(MANY_REQUESTS) * SMALL, "<= 1.43x, rate >= 0.7x")});
    std::printf("peak memory under 500 connections: klipso site server %.1f MiB", peak_mib(0));
    if (f.nginx->pid() > 0) std::printf(", nginx worker %.1f MiB", peak_mib(f.nginx->worker()));
    std::printf(" (the load generator in a process of its own)\n");
    for (const auto& r : small)
        if (r.ours > 0 && r.theirs > 0) std::printf("%s: our rate is %.2fx nginx's (goal >= 0.8x)\n", r.name.c_str(), r.theirs / r.ours);
    for (const auto& r : many)
        if (r.ours > 0 && r.theirs > 0) std::printf("%s: our rate is %.2fx nginx's (goal >= 0.7x)\n", r.name.c_str(), r.theirs / r.ours);
    std::printf("resident memory over the small-answer rounds: %.1f MiB before, %.1f MiB after\n", before, after);
    return 0;
}
