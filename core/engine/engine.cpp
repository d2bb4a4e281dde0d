#include "core/engine/engine.hpp"

#include <unistd.h>
#include <cerrno>
#include <algorithm>
#include <charconv>
#include <csignal>
#include <condition_variable>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/net/address.hpp"
#include "core/net/http.hpp"
#include "core/net/httpd.hpp"
#include "core/net/net.hpp"
#include "core/platform/process.hpp"
#include "core/tools/failures.hpp"

namespace engine {

namespace fs = std::filesystem;

void Ctx::note_raw(const fs::path& path) const {
    if (!job) return;
    job->update([&](model::Job& j) {
        if (j.rec) j.rec->raw = path;
    });
    job->persist_queue();
}

SizeWatch watch_size(fs::path path, std::shared_ptr<JobHandle> job, std::chrono::milliseconds period) {
    return SizeWatch(std::jthread([path = std::move(path), job = std::move(job), period](std::stop_token stop) {
        Speed speed;
        while (pause(stop, period)) {
            auto size = static_cast<double>(size_under(path));
            auto rate = speed.sample(size);
            job->update([&](model::Job& j) {
                if (j.phase != model::Phase::Dl) return;
                j.got = size / 1e6;
                j.speed = rate / 1e6;
            });
        }
    }));
}

namespace {

// Hands every regular file under a folder, with its size, to `take`; links are not followed and
// what cannot be read is passed over.
template <class Take>
void each_file(const fs::path& folder, Take take) noexcept {
    std::vector<fs::path> stack{folder};
    std::error_code ec;
    while (!stack.empty()) {
        auto dir = std::move(stack.back());
        stack.pop_back();
        fs::directory_iterator it(dir, ec), end;
        if (ec) continue;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            auto s = it->symlink_status(ec);
            if (ec) continue;
            if (fs::is_directory(s)) {
                stack.push_back(it->path());
            } else if (fs::is_regular_file(s)) {
                auto n = it->file_size(ec);
                if (!ec) take(it->path(), n);
            }
        }
    }
}

}  // namespace

std::uint64_t size_under(const fs::path& path) noexcept {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (ec) return 0;
    if (fs::is_regular_file(st)) {
        auto n = fs::file_size(path, ec);
        return ec ? 0 : n;
    }
    if (!fs::is_directory(st)) return 0;
    std::uint64_t total = 0;
    each_file(path, [&](const fs::path&, std::uint64_t n) { total += n; });
    return total;
}

std::optional<fs::path> largest_file(const fs::path& folder) noexcept {
    std::optional<std::pair<fs::path, std::uint64_t>> best;
    each_file(folder, [&](const fs::path& p, std::uint64_t n) {
        if (n > 0 && (!best || n > best->second)) best = {p, n};
    });
    if (!best) return std::nullopt;
    return best->first;
}

std::optional<double> parse_size(std::string_view input) noexcept {
    auto t = text::trim(input);
    std::size_t letter = 0;
    while (letter < t.size() && !((t[letter] >= 'A' && t[letter] <= 'Z') || (t[letter] >= 'a' && t[letter] <= 'z')))
        ++letter;
    auto number = text::trim(t.substr(0, letter));
    auto unit = text::trim(t.substr(letter));
    if (number.starts_with('+')) number.remove_prefix(1);
    if (number.empty()) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    if (ec != std::errc{} || p != number.data() + number.size()) return std::nullopt;
    double mul = 0;
    if (unit.empty() || unit == "B") mul = 1;
    else if (unit == "KB" || unit == "kB") mul = 1e3;
    else if (unit == "MB") mul = 1e6;
    else if (unit == "GB") mul = 1e9;
    else if (unit == "KiB") mul = 1024.0;
    else if (unit == "MiB") mul = 1048576.0;
    else if (unit == "GiB") mul = 1073741824.0;
    else if (unit == "TiB") mul = 1099511627776.0;
    else return std::nullopt;
    return v * mul;
}

bool is_web(std::string_view link) noexcept {
    auto url = net::Url::try_parse(link);
    return url && (url->scheme() == "http" || url->scheme() == "https");
}

void require_web(std::string_view link) {
    if (is_web(link)) return;
    throw errors::FailureError(errors::by_code(errors::ErrorCode::Unsupported, link,
                                               fmt::format("not an http(s) address: {}", text::first_chars(link, 200))));
}

bool public_only(const model::AddRequest& request) noexcept {
    if (!request.sub_item) return false;
    auto url = net::Url::try_parse(request.url);
    return !url || !net::local_host(url->host());
}

std::shared_ptr<const http::Client> client_for(std::shared_ptr<const http::Client> client,
                                               const model::AddRequest& request) {
    if (!client || !public_only(request)) return client;
    auto options = client->options();
    options.refuse_host = [](std::string_view host) { return net::local_host(host); };
    return std::make_shared<const http::Client>(std::move(options));
}

Capped read_capped(const http::Client& client, const http::Request& request, std::size_t cap, std::stop_token stop,
                   const std::function<void(std::string_view)>& on_piece) {
    Capped got;
    // An announced length within the cap is taken as a size hint, so the body grows once.
    http::Request sized = request;
    sized.on_head = [&](const http::Response& r) {
        if (auto length = r.header("content-length"))
            if (auto n = httpd::parse_decimal(text::trim(*length)); n && *n <= cap) got.body.reserve(*n);
        return !request.on_head || request.on_head(r);
    };
    auto response = client.stream(
        sized,
        [&](std::string_view piece) {
            if (got.body.size() + piece.size() > cap) {
                got.over = true;
                return false;
            }
            if (on_piece) on_piece(piece);
            got.body.append(piece);
            return true;
        },
        stop);
    got.status = response.status;
    return got;
}

std::string fetch_capped(const http::Client& client, const http::Request& request, std::size_t cap,
                         std::string_view link, std::stop_token stop) {
    Capped got;
    try {
        got = read_capped(client, request, cap, stop);
    } catch (const http::Error& e) {
        throw errors::FailureError(errors::from_http(e, link));
    }
    if (got.status != 0 && (got.status < 200 || got.status > 299))
        throw errors::FailureError(errors::http_status(static_cast<std::uint16_t>(got.status), link));
    if (got.over)
        throw errors::FailureError(
            errors::by_code(errors::ErrorCode::Unknown, link, fmt::format("answer is larger than {} bytes: {}", cap, link)));
    return std::move(got.body);
}

std::optional<json::Value> fetch_api_json(const http::Client& client, std::string url, std::chrono::seconds limit,
                                          std::stop_token stop) {
    constexpr std::size_t MAX_API_BYTES = 4 * 1024 * 1024;
    try {
        http::Request r;
        r.url = std::move(url);
        r.timeout = limit;
        return parse_outside_json(fetch_capped(client, r, MAX_API_BYTES, r.url, stop));
    } catch (...) {
        return std::nullopt;
    }
}

json::Value parse_outside_json(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) throw json::DataError("", "nested deeper than " + std::to_string(max_depth) + " levels");
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return json::parse(text);
}

std::optional<std::string> readable_header(const http::Response& response, std::string_view name) {
    auto v = response.header(name);
    if (!v || !httpd::visible_ascii(*v)) return std::nullopt;
    return v;
}

tools::Proc spawn_tool(tools::Command& command, std::string_view name) {
    try {
        return tools::spawn(command);
    } catch (const std::exception& e) {
        throw errors::FailureError(tools::spawn_failure(name, e.what()));
    }
}

double Speed::sample(double bytes) {
    auto now = std::chrono::steady_clock::now();
    if (!last_) {
        last_ = {now, bytes};
        return value_;
    }
    double dt = std::chrono::duration<double>(now - last_->first).count();
    if (dt < 0.25) return value_;
    double rate = std::max(bytes - last_->second, 0.0) / dt;
    value_ = value_ == 0 ? rate : value_ * 0.7 + rate * 0.3;
    last_ = {now, bytes};
    return value_;
}

void job_log(const Ctx& ctx, std::string text, std::string_view level) {
    ctx.job->update([&](model::Job& j) { j.log_lv(text, level); });
}

void mark_finishing(const Ctx& ctx) {
    ctx.job->update([](model::Job& j) {
        j.phase = model::Phase::Merge;
        j.merge = 0;
        j.speed = 0;
        if (j.rec) {
            j.rec->stopping = true;
            if (!j.rec->until) j.rec->until = util::now_ms();
        }
    });
}

GraceStop::GraceStop(std::stop_token cancel, tools::Proc& proc, std::chrono::milliseconds grace, std::stop_source reader,
                     Hooks hooks)
    : proc_(proc), reader_(std::move(reader)), hooks_(std::move(hooks)) {
    timer_ = std::jthread([this, grace](std::stop_token timer_stop) {
        std::unique_lock lock(m_);
        if (!cv_.wait(lock, timer_stop, [&] { return requested_; })) return;
        lock.unlock();
        if (hooks_.on_stop) hooks_.on_stop();
        // Through the handle: the tool may have ended and been reaped by the reading thread
        // meanwhile, and its pid be another process's by now.
        bool delivered = proc_.signal(SIGINT);
        if (delivered && !pause(timer_stop, grace)) return;  // the tool ended within the grace
        if (hooks_.on_kill) hooks_.on_kill();
        proc_.kill_tree();
        // What the tool wrote before it died is still read (its last lines may name its result):
        // the output ends once the tree is gone, unless a process that left the tree holds it.
        (void)pause(timer_stop, std::chrono::seconds(1));
        reader_.request_stop();
    });
    on_cancel_.emplace(std::move(cancel), std::function<void()>([this] {
                           std::lock_guard lock(m_);
                           requested_ = true;
                           cv_.notify_all();
                       }));
}

GraceStop::~GraceStop() { end(); }

void GraceStop::end() {
    on_cancel_.reset();
    if (timer_.joinable()) {
        timer_.request_stop();
        timer_.join();
    }
}

bool GraceStop::requested() const {
    std::lock_guard lock(m_);
    return requested_;
}

std::optional<int> GraceStop::reap(tools::Proc& proc, std::chrono::milliseconds reap, std::stop_token stop) {
    std::optional<int> status;
    if (!requested()) {
        status = proc.wait(stop);
    } else {
        auto until = std::chrono::steady_clock::now() + reap;
        // A stop ends the grace at once: the tree is killed below.
        while (!(status = proc.try_wait()) && std::chrono::steady_clock::now() < until)
            if (!util::pause(stop, std::chrono::milliseconds(50))) break;
        if (!status) {
            proc_.kill_tree();
            status = proc.wait(stop);
        }
    }
    end();
    return status;
}

}  // namespace engine
