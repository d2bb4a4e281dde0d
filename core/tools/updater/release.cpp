// The release feed: the newest tag, small release files and the streamed, hashed asset.
#include <condition_variable>
#include <fstream>
#include <mutex>

#include <spdlog/spdlog.h>

#include "core/base/digest.hpp"
#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/net/http.hpp"
#include "core/net/net.hpp"
#include "core/tools/failures.hpp"
#include "core/tools/updater.hpp"
#include "core/tools/updater/internal.hpp"

namespace updater {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace detail {

// The result has no trailing slash; install adds "/" and the file name.
std::string release_base(const Options& options, std::string_view tag) {
    return options.download_base + "/yt-dlp/yt-dlp/releases/download/" + std::string(tag);
}

std::string last_err_line(std::string_view err) {
    auto lines = text::lines(err);
    return lines.empty() ? std::string() : std::string(text::trim(lines.back()));
}

}  // namespace detail

namespace {

// A request's failure as the classified record, kept as the error's cause.
[[noreturn]] void throw_http(const http::Error& e, const std::string& url) {
    throw errors::FailureError(errors::from_http(e, url));
}

// The body of a GET, refusing more than `cap` bytes.
http::Response get_capped(const http::Client& client, http::Request request, std::uint64_t cap, std::stop_token stop,
                          bool& too_big) {
    std::string body;
    too_big = false;
    auto response = client.stream(
        request,
        [&](std::string_view chunk) {
            // The size is tested before appending. With a cap of 10 and 8 bytes held, a piece of 3
            // is refused and the body stays at 8. The caller has to look at too_big, since the
            // response returned then carries a truncated body.
            if (body.size() + chunk.size() > cap) {
                too_big = true;
                return false;
            }
            body.append(chunk);
            return true;
        },
        stop);
    response.body = std::move(body);
    return response;
}

[[noreturn]] void too_large(const std::string& url, std::uint64_t cap) {
    throw errors::Error("answer larger than " + std::to_string(cap) + " bytes: " + url);
}

}  // namespace

std::string fetch_bytes(const http::Client& client, const std::string& url, std::uint64_t cap, std::stop_token stop) {
    http::Request request;
    request.url = url;
    request.timeout = 60s;
    bool too_big = false;
    http::Response response;
    try {
        response = get_capped(client, request, cap, stop, too_big);
    } catch (const http::Error& e) {
        // Counts as a cancellation only when the caller's own token asked for it; otherwise it is
        // reported as a failed request.
        if (e.kind == http::Error::Kind::Cancelled && stop.stop_requested()) throw errors::Cancelled();
        throw_http(e, url);
    }
    // The status goes before the size, so an oversized error page is reported by its status.
    if (response.status < 200 || response.status > 299)
        throw errors::FailureError(errors::http_status(static_cast<std::uint16_t>(response.status), url));
    if (too_big) too_large(url, cap);
    return std::move(response.body);
}

std::string download_to(const http::Client& client, const std::string& url, const Path& file,
                        std::chrono::milliseconds idle, std::uint64_t cap, std::stop_token stop) {
    // The limit is on silence, not on the whole transfer: a watchdog stops the request when no
    // piece came for `idle`, so a slow but steady download takes as long as it needs.
    std::stop_source halt;
    // The stream watches one token for two causes: the caller's stop is forwarded into halt, and
    // the watchdog stops halt directly. The caller's token is therefore untouched by a stall.
    std::stop_callback forward(stop, [&] { halt.request_stop(); });
    std::mutex m;
    std::condition_variable_any cv;
    // Starts at the present moment, so waiting for the first piece counts as silence too. The
    // mutex guards it between the stream's callback and the watchdog.
    auto last = std::chrono::steady_clock::now();
    bool stalled = false, finished = false;
    std::jthread watchdog([&](std::stop_token) {
        std::unique_lock lock(m);
        while (!finished) {
            // Arriving pieces only move `last` and do not wake this thread; it works out the
            // deadline anew on waking. With an idle limit of 60 s and a piece at 50 s, it wakes at
            // 60, finds the deadline at 110 and sleeps on.
            auto deadline = last + idle;
            if (std::chrono::steady_clock::now() >= deadline) {
                stalled = true;
                halt.request_stop();
                return;
            }
            cv.wait_until(lock, deadline, [&] { return finished; });
        }
    });
    // Ends the watchdog through `finished`, as its thread ignores its own stop token. The flag is
    // set under the lock so the wake-up cannot be missed. After the join, `stalled` can be read
    // without the lock.
    auto stop_watchdog = [&] {
        {
            std::lock_guard lock(m);
            finished = true;
        }
        cv.notify_all();
        if (watchdog.joinable()) watchdog.join();
    };

    // A link planted under the file's name is replaced, never written through.
    std::error_code ec;
    fs::remove(file, ec);
    std::ofstream out;
    digest::Sha256 sha;
    std::uint64_t written = 0;
    bool too_big = false, write_failed = false;
    http::Request request;
    request.url = url;
    http::Response response;
    try {
        response = client.stream(
            request,
            [&](std::string_view chunk) {
                {
                    std::lock_guard lock(m);
                    last = std::chrono::steady_clock::now();
                }
                // Refused before the write, so bytes past the cap never reach the file. A total of
                // exactly `cap` is accepted.
                if (written + chunk.size() > cap) {
                    too_big = true;
                    return false;
                }
                // Opened with the first piece, so a request that fails before any body leaves no
                // file behind.
                if (!out.is_open()) {
                    out.open(file, std::ios::binary | std::ios::trunc);
                    if (!out) {
                        write_failed = true;
                        return false;
                    }
                }
                // Hashes the same pieces that are written, so the file need not be read again for
                // its digest.
                sha.update(chunk);
                out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                if (!out) {
                    write_failed = true;
                    return false;
                }
                written += chunk.size();
                return true;
            },
            halt.get_token());
    } catch (const http::Error& e) {
        stop_watchdog();
        // Asked first, because a stall ends the request through halt and would otherwise look like
        // an ordinary failed request.
        if (stalled) throw errors::Error(i18n::text("下载新版引擎时 60 秒没有收到数据"));
        if (e.kind == http::Error::Kind::Cancelled && stop.stop_requested()) throw errors::Cancelled();
        throw_http(e, url);
    }
    stop_watchdog();
    // The callback does not see the status, so an error page may already be in the file by now. It
    // is closed and removed here, lest it pass for the asset.
    if (response.status < 200 || response.status > 299) {
        out.close();
        fs::remove(file, ec);
        throw errors::FailureError(errors::http_status(static_cast<std::uint16_t>(response.status), url));
    }
    if (too_big) too_large(url, cap);
    if (!out.is_open()) out.open(file, std::ios::binary | std::ios::trunc);  // an empty asset
    // Pushes buffered bytes out before the state is tested, so a write that fails only now, such
    // as on a full disk, is still reported instead of a digest being returned.
    out.flush();
    if (write_failed || !out)
        throw fs::filesystem_error("writing", file, std::make_error_code(std::errc::io_error));
    out.close();
    // Says only what arrived; install compares it with the sum from the signed list.
    return sha.hex();
}

namespace {

// A request that never reached the server: no connection, no answer in time, or the request
// could not be sent. The transport's own text is no sentence for a user.
bool unreached(const http::Error& e) {
    return e.kind == http::Error::Kind::Connect || e.kind == http::Error::Kind::Timeout ||
           e.kind == http::Error::Kind::Send;
}

}  // namespace

std::string latest_tag(const http::Client& client, const Options& options, std::stop_token stop) {
    // Holds why the API attempt failed. It is shown only if the second way, through the release
    // page's address, fails as well.
    std::string first;
    bool first_unreached = false;
    {
        http::Request request;
        request.url = options.api_base + "/repos/yt-dlp/yt-dlp/releases/latest";
        request.headers.push_back({"Accept", "application/vnd.github+json"});
        request.timeout = 20s;
        try {
            bool too_big = false;
            auto response = get_capped(client, request, SMALL_CAP, stop, too_big);
            if (response.status < 200 || response.status > 299) {
                first = i18n::fill("GitHub API 返回 {status}", {{"status", response.status}});
            } else if (too_big) {
                first = "answer larger than " + std::to_string(SMALL_CAP) + " bytes";
            } else {
                auto value = json::parse(response.body);
                // A top-level value that is not an object gets end() here, and the test below
                // rejects it before `tag` is used.
                auto tag = value.is_object() ? value.find("tag_name") : value.end();
                if (!value.is_object() || tag == value.end() || !tag->is_string()) {
                    first = i18n::text("GitHub API 的结果里没有版本号");
                } else {
                    auto text = tag->get<std::string>();
                    // A tag of the wrong form ends the call with an error; the release page is not
                    // tried after it.
                    if (!valid_version(text)) throw errors::Error(i18n::fill("版本号格式不对：{tag}", {{"tag", text}}));
                    return text;
                }
            }
        } catch (const http::Error& e) {
            if (e.kind == http::Error::Kind::Cancelled && stop.stop_requested()) throw errors::Cancelled();
            first = e.what();
            first_unreached = unreached(e);
        } catch (const json::SyntaxError& e) {
            // Broken JSON leads to the second way, but first_unreached stays false because the
            // server did answer.
            first = e.what();
        }
    }
    SPDLOG_DEBUG("GitHub API 失败，改读跳转地址：{}", first);
    http::Request request;
    request.url = options.web_base + "/yt-dlp/yt-dlp/releases/latest";
    request.timeout = 20s;
    http::Response response;
    try {
        // Only the final address matters; the page itself is not read.
        response = client.stream(request, [](std::string_view) { return false; }, stop);
    } catch (const http::Error& e) {
        if (e.kind == http::Error::Kind::Cancelled && stop.stop_requested()) throw errors::Cancelled();
        // Only when neither request reached its server does the user get the plain advice about
        // network and proxy. In other cases both reasons are joined in one message.
        if (first_unreached && unreached(e)) {
            SPDLOG_DEBUG("release host not reached: {}; {}", first, e.what());
            const auto host = net::Url::try_parse(request.url);
            throw errors::Error(i18n::fill("连不上发布新版的网站 {host}，检查网络和代理设置后再试",
                                           {{"host", host ? host->host() : request.url}}));
        }
        throw errors::Error(i18n::fill("{error}；读 release 页面也失败：{error2}", {{"error", first}, {"error2", e.what()}}));
    }
    // An address ending in "/releases/tag/2025.01.02" gives "2025.01.02". The status is not
    // consulted: valid_version alone decides whether the last part counts as a tag. An address
    // without a slash is tested whole.
    auto slash = response.url.rfind('/');
    auto tag = slash == std::string::npos ? response.url : response.url.substr(slash + 1);
    if (valid_version(tag)) return tag;
    throw errors::Error(
        i18n::fill("{error}；release 页面地址里没有版本号：{url}", {{"error", first}, {"url", response.url}}));
}

}  // namespace updater
