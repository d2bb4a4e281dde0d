#include "core/engine/direct.hpp"

#include <cerrno>
#include <charconv>
#include <fstream>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/net/http.hpp"
#include "core/net/httpd.hpp"
#include "core/platform/fd.hpp"
#include "core/platform/files.hpp"
#include "core/tools/failures.hpp"

namespace fs = std::filesystem;

namespace engine::direct {
namespace {

using Clock = std::chrono::steady_clock;

platform::Fd open_out(const fs::path& path, bool append) {
    return platform::open_file(path, O_WRONLY | (append ? O_APPEND : (O_CREAT | O_TRUNC)));
}

// The output, to be written from its first byte. It is cut only when it holds something: on
// ext4 a file truncated, even an empty one, has every byte written after it pushed to the disk
// on its last close (the guard for files rewritten in place), and the download's end would wait
// for the whole file to reach the disk.
platform::Fd open_from_start(const fs::path& path) {
    auto fd = platform::open_file(path, O_WRONLY | O_CREAT);
    return platform::file_size(fd) == 0 ? std::move(fd) : open_out(path, false);
}

void write_mark(const fs::path& path, const Mark& mark) {
    auto fd = open_out(path, false);
    platform::write_all(fd.get(), to_text(mark), path);
}

// A mark file is a few hundred bytes; anything much larger is not ours.
std::optional<Mark> load_mark(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > 64 * 1024 || ec) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    return read_mark(text);
}

std::uint64_t size_on_disk(const fs::path& path) {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    return ec ? 0 : n;
}

}  // namespace

std::string to_text(const Mark& mark) {
    json::Value v = json::Value::object();
    v["url"] = mark.url;
    v["size"] = mark.size ? json::Value(*mark.size) : json::Value(nullptr);
    v["etag"] = mark.etag ? json::Value(*mark.etag) : json::Value(nullptr);
    v["modified"] = mark.modified ? json::Value(*mark.modified) : json::Value(nullptr);
    return v.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

std::optional<Mark> read_mark(std::string_view text) {
    try {
        auto v = json::parse(text);
        if (!v.is_object() || !v.contains("url") || !v["url"].is_string()) return std::nullopt;
        Mark m;
        m.url = v["url"].get<std::string>();
        if (v.contains("size") && v["size"].is_number_unsigned()) m.size = v["size"].get<std::uint64_t>();
        if (v.contains("etag") && v["etag"].is_string()) m.etag = v["etag"].get<std::string>();
        if (v.contains("modified") && v["modified"].is_string()) m.modified = v["modified"].get<std::string>();
        return m;
    } catch (...) {
        return std::nullopt;
    }
}

void save_mark(const fs::path& path, const Mark& mark) {
    try {
        write_mark(path, mark);
    } catch (const std::system_error& e) {
        io_err(e);
    }
}

std::optional<std::uint64_t> total_of(std::string_view content_range) noexcept {
    auto slash = content_range.rfind('/');
    return httpd::parse_decimal(text::trim(slash == std::string_view::npos ? content_range : content_range.substr(slash + 1)));
}

std::optional<std::uint64_t> start_of(std::string_view content_range) noexcept {
    auto s = text::trim(content_range);
    if (!s.starts_with("bytes")) return std::nullopt;
    s.remove_prefix(5);
    auto dash = s.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return httpd::parse_decimal(text::trim(s.substr(0, dash)));
}

void io_err(const std::system_error& error) {
    if (auto f = errors::from_io(error)) throw errors::FailureError(*f);
    throw error;
}

namespace {

constexpr std::size_t WRITE_AT = 1 << 20;

// What one request of a download has done. What it writes is decided when the answer's head
// is in, before its first body byte.
struct Attempt {
    std::uint64_t have = 0;  // bytes on disk when it started
    platform::Fd file;
    bool writing = false;
    bool got_head = false;
    bool wrong_range = false;
    std::uint64_t written = 0;
    std::uint64_t at_start = 0;
    Clock::time_point last_report = Clock::now() - std::chrono::seconds(1);
    bool first_report = true;
    std::optional<std::system_error> write_error;
    std::optional<http::Error> stream_error;
    // The body reaches the file in pieces of about WRITE_AT bytes: one write a piece the
    // client hands over would cost as much as the transfer itself.
    std::string pending;
    http::Response response;
};

// What follows an answer that started no writing.
enum class Next { Retry, Proceed, Whole };

// One link into `out`, resumed across requests (and runs) through its mark file.
class Download {
public:
    Download(const Ctx& ctx, std::string_view link, const fs::path& out, std::stop_token stop, const Limits& limits,
             const fs::path& mark_path)
        : ctx_(ctx), link_(link), out_(out), stop_(std::move(stop)), limits_(limits), mark_path_(mark_path) {}

    Output run() {
        resume_or_start();
        for (;;) {
            if (stop_.stop_requested()) throw errors::Cancelled();
            std::uint64_t have = size_on_disk(out_);
            if (mark_.size && *mark_.size != 0 && *mark_.size == have) return finish(have);
            if (auto done = attempt(have)) return *done;
        }
    }

private:
    // The mark of an earlier run of the same link is kept with its partial file; otherwise
    // both start empty.
    void resume_or_start() {
        if (std::error_code ec; fs::exists(out_, ec))
            if (auto m = load_mark(mark_path_); m && m->url == link_) {
                mark_ = std::move(*m);
                return;
            }
        restart();
    }

    // Empties the file and its mark: what is there cannot be continued safely.
    void restart() {
        mark_ = Mark{.url = link_};
        write_mark(mark_path_, mark_);
        (void)open_out(out_, false);
    }

    Output finish(std::uint64_t size) {
        ctx_.job->update([&](model::Job& j) {
            j.got = static_cast<double>(size) / 1e6;
            j.size = static_cast<double>(size) / 1e6;
            j.speed = 0;
        });
        std::error_code ec;
        fs::remove(mark_path_, ec);
        return Output{.path = out_, .final_form = false};
    }

    // One request from `have` on: the download's output, or none to go on with another.
    std::optional<Output> attempt(std::uint64_t have) {
        Attempt a;
        a.have = have;
        a.at_start = have;
        if (!transfer(a)) return std::nullopt;
        (void)flush(a);
        if (a.write_error) throw *a.write_error;
        if (stop_.stop_requested()) throw errors::Cancelled();

        if (a.wrong_range) {
            restart();
            ++attempts_;
            if (attempts_ > 5) throw errors::Error(i18n::text("服务器没把文件发完"));
            return std::nullopt;
        }
        if (!a.writing) switch (unanswered(a)) {
                case Next::Whole: return finish(have);
                case Next::Retry: return std::nullopt;
                case Next::Proceed: break;
            }
        // No fsync: resuming relies only on the bytes that are on disk, so a crash that loses
        // unwritten pages costs a refetch of those bytes, never a wrong file; a sync would
        // cost as long again as a fast download itself.
        a.file.reset();

        if (!a.stream_error && (!mark_.size || a.written >= *mark_.size)) return finish(a.written);
        if (a.written > a.at_start) attempts_ = 1;
        else ++attempts_;
        if (attempts_ > 5) {
            if (a.stream_error) throw errors::FailureError(errors::from_http(*a.stream_error, link_));
            throw errors::Error(i18n::text("服务器没把文件发完"));
        }
        if (!pause(stop_, limits_.retry_wait)) throw errors::Cancelled();
        return std::nullopt;
    }

    http::Request request_for(std::uint64_t have) const {
        http::Request request;
        request.url = link_;
        for (const auto& [name, value] : headers_) request.headers.push_back({name, value});
        jar_.apply(request);
        if (have > 0) {
            request.headers.push_back({"range", fmt::format("bytes={}-", have)});
            if (mark_.etag) request.headers.push_back({"if-range", *mark_.etag});
            else if (mark_.modified) request.headers.push_back({"if-range", *mark_.modified});
        }
        request.stall = limits_.stall;
        return request;
    }

    // Streams the answer into the file. False when the request failed before its head and
    // is to be made again; a failure after it is kept in `a.stream_error`.
    bool transfer(Attempt& a) {
        auto request = request_for(a.have);
        request.on_head = [&](const http::Response& r) { return open_for(a, r); };
        try {
            a.response = ctx_.client->stream(
                request, [&](std::string_view chunk) { return take(a, chunk); }, stop_);
        } catch (const http::Error& e) {
            (void)flush(a);
            if (stop_.stop_requested()) throw errors::Cancelled();
            if (!a.got_head && !a.writing) return unreached(a, e);
            a.stream_error = e;
        }
        return true;
    }

    // The request failed before any answer: retried on a network failure, else thrown.
    bool unreached(const Attempt& a, const http::Error& e) {
        auto failure = errors::from_http(e, link_);
        if (failure.code == errors::ErrorCode::Unsupported && a.have == 0) {
            // Led away from http(s) before a byte came: nothing of this run stays.
            std::error_code ec;
            fs::remove(mark_path_, ec);
            if (fs::is_regular_file(out_, ec) && fs::file_size(out_, ec) == 0 && !ec) fs::remove(out_, ec);
        }
        ++attempts_;
        if (attempts_ <= 5 && failure.code == errors::ErrorCode::Network) {
            if (!pause(stop_, limits_.retry_wait)) throw errors::Cancelled();
            return false;
        }
        throw errors::FailureError(failure);
    }

    bool open_for(Attempt& a, const http::Response& r) {
        a.got_head = true;
        try {
            return start_writing(a, r);
        } catch (const std::system_error& e) {
            a.write_error = e;
            return false;
        }
    }

    bool start_writing(Attempt& a, const http::Response& r) {
        auto status = r.status;
        if (status < 200 || status > 299) return false;
        if (status == 206 && a.have > 0) {
            auto range = readable_header(r, "content-range");
            // A continuation that does not start where we asked would corrupt the file.
            if (!range || start_of(*range) != a.have) {
                a.wrong_range = true;
                return false;
            }
            ctx_.job->update([&](model::Job& j) {
                j.log_lv(i18n::fill("从 {size} MB 处接着下", {{"size", i18n::decimal(1, static_cast<double>(a.have) / 1e6)}}),
                         "");
            });
            a.file = open_out(out_, true);
            if (!mark_.size)
                if (auto total = total_of(*range)) mark_.size = *total;
            a.written = a.have;
        } else {
            std::optional<std::uint64_t> declared;
            if (auto cl = readable_header(r, "content-length"))
                if (auto n = httpd::parse_decimal(text::trim(*cl)); n && *n != 0) declared = n;
            mark_.size = declared;
            mark_.etag = readable_header(r, "etag");
            mark_.modified = readable_header(r, "last-modified");
            write_mark(mark_path_, mark_);
            a.file = open_from_start(out_);
            a.written = 0;
            a.at_start = 0;
        }
        if (mark_.size) {
            double mb = static_cast<double>(*mark_.size) / 1e6;
            ctx_.job->update([&](model::Job& j) { j.size = mb; });
        }
        a.writing = true;
        return true;
    }

    bool take(Attempt& a, std::string_view chunk) {
        a.pending.append(chunk);
        if (a.pending.size() >= WRITE_AT && !flush(a)) return false;
        a.written += chunk.size();
        auto now = Clock::now();
        if (a.first_report || now - a.last_report >= std::chrono::milliseconds(250)) {
            a.first_report = false;
            a.last_report = now;
            auto rate = speed_.sample(static_cast<double>(a.written));
            ctx_.job->update([&](model::Job& j) {
                j.got = static_cast<double>(a.written) / 1e6;
                j.speed = rate / 1e6;
            });
        }
        return true;
    }

    bool flush(Attempt& a) {
        if (a.pending.empty() || a.write_error) return !a.write_error;
        try {
            platform::write_all(a.file.get(), a.pending, out_);
        } catch (const std::system_error& e) {
            a.write_error = e;
        }
        a.pending.clear();
        return !a.write_error;
    }

    // An answer that started no writing: a range past the end, a refusal, or a 2xx answer
    // without a body (whose head callback never ran).
    Next unanswered(Attempt& a) {
        auto status = a.response.status;
        if (status == 416 && a.have > 0) {
            auto range = readable_header(a.response, "content-range");
            if (range && total_of(*range) == a.have) return Next::Whole;
            if (!range && mark_.size && *mark_.size == a.have) return Next::Whole;
            if (!range) {
                // Nothing tells whether the file is whole: fetch it again rather than keep a
                // file that may be cut short.
                restart();
                ++attempts_;
                if (attempts_ > 5) throw errors::FailureError(errors::http_status(416, link_));
                return Next::Retry;
            }
            throw errors::FailureError(errors::http_status(416, link_));
        }
        if (status < 200 || status > 299)
            throw errors::FailureError(errors::http_status(static_cast<int>(status), link_));
        if (!open_for(a, a.response)) {
            if (a.write_error) throw *a.write_error;
            return Next::Retry;
        }
        return Next::Proceed;
    }

    const Ctx& ctx_;
    const std::string link_;
    const fs::path& out_;
    const std::stop_token stop_;
    const Limits& limits_;
    const fs::path& mark_path_;
    const std::map<std::string, std::string> headers_ = ctx_.job->snapshot().req.headers;
    const login::Jar jar_ = ctx_.auth.jar();
    Mark mark_;
    Speed speed_;
    int attempts_ = 0;
};

}  // namespace

Output run(const Ctx& ctx, std::string_view link, const fs::path& out, std::stop_token stop, Limits limits) {
    stop = ctx.drop_or(stop);
    if (ctx.job->snapshot().live) throw errors::Error(i18n::text("手机上还不能录电台直播"));
    require_web(link);
    const fs::path mark_path = out.string() + ".aria2";

    try {
        return Download(ctx, link, out, stop, limits, mark_path).run();
    } catch (const std::system_error& e) {
        io_err(e);
    }
}

}  // namespace engine::direct
