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

namespace {
Output run_inner(const Ctx& ctx, std::string_view link, const fs::path& out, std::stop_token stop,
                 const Limits& limits, const fs::path& mark_path);
}

void io_err(const std::system_error& error) {
    if (auto f = errors::from_io(error)) throw errors::FailureError(*f);
    throw error;
}

Output run(const Ctx& ctx, std::string_view link, const fs::path& out, std::stop_token stop, Limits limits) {
    stop = ctx.drop_or(stop);
    if (ctx.job->snapshot().live) throw errors::Error(i18n::text("手机上还不能录电台直播"));
    require_web(link);
    const fs::path mark_path = out.string() + ".aria2";

    try {
        return run_inner(ctx, link, out, stop, limits, mark_path);
    } catch (const std::system_error& e) {
        io_err(e);
    }
}

namespace {

constexpr std::size_t WRITE_AT = 1 << 20;

Output run_inner(const Ctx& ctx, std::string_view link, const fs::path& out, std::stop_token stop,
                 const Limits& limits, const fs::path& mark_path) {
    auto job = ctx.job->snapshot();
    const auto headers = job.req.headers;
    const auto jar = ctx.auth.jar();
    std::optional<Mark> mark;
    if (std::error_code ec; fs::exists(out, ec))
        if (auto m = load_mark(mark_path); m && m->url == link) mark = std::move(m);
    if (!mark) {
        mark = Mark{.url = std::string(link)};
        write_mark(mark_path, *mark);
        (void)open_out(out, false);
    }

    Speed speed;
    int attempts = 0;
    auto finish = [&](std::uint64_t size) {
        ctx.job->update([&](model::Job& j) {
            j.got = static_cast<double>(size) / 1e6;
            j.size = static_cast<double>(size) / 1e6;
            j.speed = 0;
        });
        std::error_code ec;
        fs::remove(mark_path, ec);
        return Output{.path = out, .final_form = false};
    };

    for (;;) {
        if (stop.stop_requested()) throw errors::Cancelled();
        std::uint64_t have = size_on_disk(out);
        if (mark->size && *mark->size != 0 && *mark->size == have) return finish(have);

        http::Request request;
        request.url = std::string(link);
        for (const auto& [name, value] : headers) request.headers.push_back({name, value});
        jar.apply(request);
        if (have > 0) {
            request.headers.push_back({"range", fmt::format("bytes={}-", have)});
            if (mark->etag) request.headers.push_back({"if-range", *mark->etag});
            else if (mark->modified) request.headers.push_back({"if-range", *mark->modified});
        }
        request.stall = limits.stall;

        // Decided when the answer's head is in, before its first body byte.
        platform::Fd file;
        bool writing = false, got_head = false;
        std::uint64_t written = 0, at_start = have;
        auto last_report = Clock::now() - std::chrono::seconds(1);
        bool first_report = true;
        std::optional<std::system_error> write_error;
        bool wrong_range = false;

        auto start_writing = [&](const http::Response& r) -> bool {
            auto status = r.status;
            if (status < 200 || status > 299) return false;
            if (status == 206 && have > 0) {
                auto range = readable_header(r, "content-range");
                // A continuation that does not start where we asked would corrupt the file.
                if (!range || start_of(*range) != have) {
                    wrong_range = true;
                    return false;
                }
                ctx.job->update([&](model::Job& j) {
                    j.log_lv(i18n::fill("从 {size} MB 处接着下",
                                        {{"size", i18n::decimal(1, static_cast<double>(have) / 1e6)}}),
                             "");
                });
                file = open_out(out, true);
                if (!mark->size)
                    if (auto total = total_of(*range)) mark->size = *total;
                written = have;
            } else {
                std::optional<std::uint64_t> declared;
                if (auto cl = readable_header(r, "content-length"))
                    if (auto n = httpd::parse_decimal(text::trim(*cl)); n && *n != 0) declared = n;
                mark->size = declared;
                mark->etag = readable_header(r, "etag");
                mark->modified = readable_header(r, "last-modified");
                write_mark(mark_path, *mark);
                file = open_out(out, false);
                written = 0;
                at_start = 0;
            }
            if (mark->size) {
                double mb = static_cast<double>(*mark->size) / 1e6;
                ctx.job->update([&](model::Job& j) { j.size = mb; });
            }
            writing = true;
            return true;
        };
        auto open_for = [&](const http::Response& r) -> bool {
            got_head = true;
            try {
                return start_writing(r);
            } catch (const std::system_error& e) {
                write_error = e;
                return false;
            }
        };
        request.on_head = open_for;

        // The body reaches the file in pieces of about WRITE_AT bytes: one write a piece the
        // client hands over would cost as much as the transfer itself.
        std::string pending;
        auto flush = [&] {
            if (pending.empty() || write_error) return !write_error;
            try {
                platform::write_all(file.get(), pending, out);
            } catch (const std::system_error& e) {
                write_error = e;
            }
            pending.clear();
            return !write_error;
        };
        http::Response response;
        std::optional<http::Error> stream_error;
        try {
            response = ctx.client->stream(
                request,
                [&](std::string_view chunk) {
                    pending.append(chunk);
                    if (pending.size() >= WRITE_AT && !flush()) return false;
                    written += chunk.size();
                    auto now = Clock::now();
                    if (first_report || now - last_report >= std::chrono::milliseconds(250)) {
                        first_report = false;
                        last_report = now;
                        auto rate = speed.sample(static_cast<double>(written));
                        ctx.job->update([&](model::Job& j) {
                            j.got = static_cast<double>(written) / 1e6;
                            j.speed = rate / 1e6;
                        });
                    }
                    return true;
                },
                stop);
        } catch (const http::Error& e) {
            (void)flush();
            if (stop.stop_requested()) throw errors::Cancelled();
            if (!got_head && !writing) {
                auto failure = errors::from_http(e, link);
                if (failure.code == errors::ErrorCode::Unsupported && have == 0) {
                    // Led away from http(s) before a byte came: nothing of this run stays.
                    std::error_code ec;
                    fs::remove(mark_path, ec);
                    if (fs::is_regular_file(out, ec) && fs::file_size(out, ec) == 0 && !ec) fs::remove(out, ec);
                }
                ++attempts;
                if (attempts <= 5 && failure.code == errors::ErrorCode::Network) {
                    if (!pause(stop, limits.retry_wait)) throw errors::Cancelled();
                    continue;
                }
                throw errors::FailureError(failure);
            }
            stream_error = e;
        }
        (void)flush();
        if (write_error) throw *write_error;
        if (stop.stop_requested()) throw errors::Cancelled();

        if (wrong_range) {
            // The partial file cannot be continued safely: start again from nothing.
            (void)open_out(out, false);
            *mark = Mark{.url = std::string(link)};
            write_mark(mark_path, *mark);
            ++attempts;
            if (attempts > 5) throw errors::Error(i18n::text("服务器没把文件发完"));
            continue;
        }
        if (!writing) {
            auto status = response.status;
            if (status == 416 && have > 0) {
                auto range = readable_header(response, "content-range");
                if (range && total_of(*range) == have) return finish(have);
                if (!range && mark->size && *mark->size == have) return finish(have);
                if (!range) {
                    // Nothing tells whether the file is whole: fetch it again rather than
                    // keep a file that may be cut short.
                    (void)open_out(out, false);
                    *mark = Mark{.url = std::string(link)};
                    write_mark(mark_path, *mark);
                    ++attempts;
                    if (attempts > 5) throw errors::FailureError(errors::http_status(416, link));
                    continue;
                }
                throw errors::FailureError(errors::http_status(416, link));
            }
            if (status < 200 || status > 299)
                throw errors::FailureError(errors::http_status(static_cast<int>(status), link));
            // A 2xx answer without a body: the head callback never ran.
            if (!open_for(response)) {
                if (write_error) throw *write_error;
                continue;
            }
        }
        // No fsync: resuming relies only on the bytes that are on disk, so a crash that loses
        // unwritten pages costs a refetch of those bytes, never a wrong file; a sync would
        // cost as long again as a fast download itself.
        file.reset();

        if (!stream_error && (!mark->size || written >= *mark->size)) return finish(written);
        if (written > at_start) attempts = 1;
        else ++attempts;
        if (attempts > 5) {
            if (stream_error) throw errors::FailureError(errors::from_http(*stream_error, link));
            throw errors::Error(i18n::text("服务器没把文件发完"));
        }
        if (!pause(stop, limits.retry_wait)) throw errors::Cancelled();
    }
}

}  // namespace
}  // namespace engine::direct
