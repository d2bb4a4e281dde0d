/*
 * Downloads the items of an image post into one folder and returns one outcome per item in post
 * order. download starts up to three workers that take indexes from a shared counter and hand each
 * to one, which reuses a saved picture or gets one through fetch, then does the same for a live
 * photo's video. fetch judges a body by its leading bytes and stores it through write_kept. pair
 * gives the JPEG and its clip a common identifier; if that fails, the clip is kept unpaired.
 * Cancellation travels up as errors::Cancelled, while other failures cost a retry or leave a
 * result empty.
 */
#include "core/engine/gallery.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/base/i18n.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/media/live_photo.hpp"
#include "core/model/login.hpp"
#include "core/net/http.hpp"
#include "core/net/httpd.hpp"
#include "core/tools/tasks.hpp"

namespace fs = std::filesystem;

namespace engine::gallery {
namespace {

using Clock = std::chrono::steady_clock;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A failed open need not set errno, so ENOENT stands in and the thrown code cannot read as
    // success.
    if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), p.string());
    return {std::istreambuf_iterator<char>(in), {}};
}

// Writes the bytes through a ".part" file moved into place, so a present file is whole.
void write_kept(const fs::path& target, std::string_view data) {
    // The suffix goes after the full name, as in "01.jpg.part", so the extension is "part" and
    // existing() does not take a half-written file for a saved picture.
    fs::path part = target.string() + ".part";
    tasks::Partial guard(part);
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        // Flushed before the state is tested: a write error on buffered bytes would otherwise
        // surface only in the destructor, which drops it. The inner scope then closes the stream
        // before the rename, since Windows may refuse to move an open file.
        out.flush();
        if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), part.string());
    }
    fs::rename(part, target);
    // Reached only once the rename has succeeded; on an exception the guard is destroyed without
    // keep().
    guard.keep();
}

bool non_empty(const fs::path& p) {
    std::error_code ec;
    // On error file_size returns the largest value, which would pass the size test, so ec is
    // checked last.
    return fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 0 && !ec;
}

// A live photo: the clip rewrapped as MOV and both files given one content identifier.
fs::path pair(const Env& env, const fs::path& picture, const fs::path& clip, const fs::path& folder,
              const std::string& s, std::stop_token stop) {
    // Both new versions are built in memory before either is written, so an error while wrapping,
    // reading or tagging leaves the downloaded picture and clip as they were. The caller must pass
    // a JPEG picture.
    auto id = live_photo::new_id();
    fs::path wrapped = folder / (s + ".live.pairing.mov");
    tasks::Partial guard(wrapped);
    try {
        auto cmd = env.tools.command(tools::Tool::Ffmpeg);
        for (const auto* a : {"-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-i"}) cmd.arg(a);
        cmd.arg(ffmpeg::file_arg(clip));
        // Streams are copied, not re-encoded. The first video stream is required, while the "?"
        // lets a clip without sound through.
        for (const auto* a : {"-map", "0:v:0", "-map", "0:a?", "-c", "copy", "-f", "mov"}) cmd.arg(a);
        cmd.arg(ffmpeg::file_arg(wrapped));
        (void)tools::run_ok(std::move(cmd), stop);
    } catch (const errors::Cancelled&) {
        // Cancellation has to pass unchanged; the handler below would turn it into an ordinary
        // error, and one() would then keep the clip and report success.
        throw;
    } catch (...) {
        throw errors::Error(i18n::text("视频换成 MOV 失败"));
    }
    auto mov_text = read_file(wrapped);
    auto jpg_text = read_file(picture);
    auto mov = live_photo::mov_with_id(live_photo::Bytes(mov_text.begin(), mov_text.end()), id);
    auto jpg = live_photo::jpeg_with_id(live_photo::Bytes(jpg_text.begin(), jpg_text.end()), id);
    auto out = folder / (s + ".mov");
    write_kept(picture, std::string_view(reinterpret_cast<const char*>(jpg.data()), jpg.size()));
    write_kept(out, std::string_view(reinterpret_cast<const char*>(mov.data()), mov.size()));
    std::error_code ec;
    // The MOV now replaces the clip. A failed delete is ignored because the pair is already
    // complete.
    fs::remove(clip, ec);
    return out;
}

}  // namespace

Env Env::of(const Ctx& ctx) { return Env{.tools = ctx.tools, .client = ctx.client, .jar = ctx.auth.jar()}; }

// Index 0 of 5 gives "01" and index 0 of 120 gives "001". The name depends on the count, which is
// why existing() also compares stems as numbers.
std::string stem(std::size_t index, std::size_t count) {
    auto digits = std::max<std::size_t>(fmt::format("{}", count).size(), 2);
    return fmt::format("{:0{}}", index + 1, digits);
}

std::optional<std::string> image_ext(std::string_view h) {
    auto u = [&](std::size_t i) { return static_cast<unsigned char>(h[i]); };
    // Comes before the first use of u(), which reads bytes 0 to 2 without a bounds check; the
    // longer signatures check their own length.
    if (h.size() < 3) return std::nullopt;
    if (u(0) == 0xFF && u(1) == 0xD8 && u(2) == 0xFF) return "jpg";
    if (h.starts_with("GIF8")) return "gif";
    if (h.size() >= 4 && u(0) == 0x89 && h.substr(1, 3) == "PNG") return "png";
    if (h.size() >= 12 && h.starts_with("RIFF") && h.substr(8, 4) == "WEBP") return "webp";
    if (h.size() >= 12 && h.substr(4, 4) == "ftyp") {
        auto major = h.substr(8, 4);
        // These two brands are generic and do not tell AVIF from HEIC, so the list of compatible
        // brands decides. It starts at byte 16, after the size, "ftyp", the major brand and the
        // minor version. With a box size of 24, the brands at 16 and 20 are looked at.
        if (major == "mif1" || major == "msf1") {
            std::uint64_t len = (std::uint64_t{u(0)} << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
            // The box size comes from the data, so it is cut to the bytes at hand. A size below 20
            // leaves no brand to read, and the answer is "heic".
            auto end = std::min<std::uint64_t>(len, h.size());
            for (std::size_t i = 16; i + 4 <= end; i += 4)
                if (h.substr(i, 4) == "avif" || h.substr(i, 4) == "avis") return "avif";
            return "heic";
        }
        if (major == "heic" || major == "heix" || major == "heim" || major == "heis" || major == "hevc") return "heic";
        if (major == "avif" || major == "avis") return "avif";
    }
    return std::nullopt;
}

std::optional<std::string> video_ext(std::string_view h) {
    // The brand is not looked at, so each file with an "ftyp" box at this place is named mp4.
    if (h.size() >= 8 && h.substr(4, 4) == "ftyp") return "mp4";
    return std::nullopt;
}

// Matches the exact stem or the same number, so "1.jpg" and "001.jpg" both serve "01". If several
// files match, the first one the directory yields wins, and that order is unspecified. An
// unreadable folder counts as having no picture.
std::optional<fs::path> existing(const fs::path& folder, std::string_view s) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    auto wanted = httpd::parse_decimal(s);
    for (const auto& e : it) {
        auto p = e.path();
        auto st = p.stem().string();
        auto ext = p.extension().string();
        if (!ext.empty()) ext.erase(0, 1);
        // The test of `wanted` is needed because two empty optionals compare equal: without it a
        // stem that is not a number would match each file whose name is not a number.
        bool same = st == s || (wanted && httpd::parse_decimal(st) == wanted);
        if (!same) continue;
        // Keeps a live photo's "01.mov" or "01.mp4" from being returned as the picture "01".
        if (ext != "webp" && ext != "heic" && ext != "avif" && ext != "jpg" && ext != "png" && ext != "gif") continue;
        std::error_code e2;
        auto size = fs::file_size(p, e2);
        if (!e2 && size > 0) return p;
    }
    return std::nullopt;
}

// The extension comes from the sniffed bytes, not from the address or the content type, so the
// caller learns the final name only from the returned path. Nothing is written until status, size
// and kind have passed.
std::pair<fs::path, std::uint64_t> fetch(const http::Client& client, std::string_view address, std::string_view referer,
                                         const std::optional<std::string>& cookie, const fs::path& folder,
                                         std::string_view s, Sniffer sniff, std::stop_token stop, Limits limits) {
    if (!is_web(address)) throw errors::Error(fmt::format("not an http(s) address: {}", address));
    http::Request request;
    request.url = std::string(address);
    request.headers.push_back({"Referer", std::string(referer)});
    if (cookie) request.headers.push_back({"Cookie", *cookie, true});
    request.stall = limits.head;
    // With the default limits this is 60 s plus 180 s, so 240 s for the whole request, while
    // silence is limited to 60 s.
    request.timeout = limits.head + limits.body;
    std::optional<std::uint64_t> announced;
    // Returning false turns the answer down at its head, before a body that would be useless is
    // read. A length that is missing or unreadable does not stop it; the cap given to read_capped
    // still applies.
    request.on_head = [&](const http::Response& r) {
        if (r.status < 200 || r.status > 299) return false;
        if (auto cl = r.header("content-length"))
            if (auto n = httpd::parse_decimal(text::trim(*cl)); n && *n > MAX_ITEM_BYTES) {
                announced = n;
                return false;
            }
        return true;
    };
    Capped got;
    try {
        got = read_capped(client, request, MAX_ITEM_BYTES, stop);
    } catch (const http::Error& e) {
        // A stop can surface as an HTTP error. It is tested first, so that a cancelled download is
        // not logged and retried as a failed one.
        if (stop.stop_requested()) throw errors::Cancelled();
        if (e.is_timeout()) throw errors::Error("timeout");
        throw errors::Error(e.what());
    }
    if (got.status < 200 || got.status > 299) throw errors::Error(fmt::format("HTTP {}", got.status));
    // Tested ahead of the body, so that an answer turned down at its head is reported with its
    // announced size and not as empty.
    if (announced) throw errors::Error(fmt::format("too large: Some({})", *announced));
    if (got.body.empty() || got.over) throw errors::Error(fmt::format("empty or too large: {}", got.body.size()));
    const auto& body = got.body;
    auto kind = sniff(body);
    if (!kind) {
        // The first 40 bytes go into the message, made valid UTF-8, which often shows that an HTML
        // or JSON error page came back.
        auto start = text::lossy_utf8(std::string_view(body).substr(0, 40));
        throw errors::Error(fmt::format("not an image/video: {:?}", start));
    }
    auto target = folder / fmt::format("{}.{}", s, *kind);
    write_kept(target, body);
    return {target, body.size()};
}

std::pair<std::optional<Got>, std::uint64_t> one(const Env& env, const Gallery& gallery, std::size_t index,
                                                 const fs::path& folder, std::stop_token stop, Limits limits) {
    const auto& item = gallery.items[index];
    const auto s = stem(index, gallery.items.size());
    std::uint64_t bytes = 0;
    // With the default step the waits are 600, 1200 and 1800 ms. A stop during the wait ends the
    // item through Cancelled.
    auto wait = [&](int k) {
        if (!pause(stop, limits.retry_step * k)) throw errors::Cancelled();
    };

    std::optional<fs::path> picture = existing(folder, s);
    // A HEIC from the main address is held back while the alternative address is tried, since
    // pair() needs a JPEG. If three rounds bring nothing else, the HEIC becomes the picture.
    std::optional<fs::path> heic_fallback;
    for (int k = 1; !picture && k <= 3; ++k) {
        std::vector<std::string> candidates;
        // Once the HEIC is on disk, later rounds ask only the alternative address and do not
        // download the same file again.
        if (!heic_fallback) candidates.push_back(item.url);
        if (item.alt) candidates.push_back(*item.alt);
        for (const auto& address : candidates) {
            try {
                auto cookie = env.jar.header_for(address);
                auto [path, size] = fetch(*env.client, address, gallery.referer, cookie, folder, s, image_ext, stop, limits);
                bytes += size;
                if (address == item.url && item.alt && path.extension() == ".heic") {
                    heic_fallback = path;
                    continue;
                }
                // The HEIC is removed only when the new picture has another path. With equal paths
                // the new download has already replaced it, and removing it would delete the
                // result.
                if (heic_fallback && *heic_fallback != path) {
                    std::error_code ec;
                    fs::remove(*heic_fallback, ec);
                }
                picture = path;
                break;
            } catch (const errors::Cancelled&) {
                throw;
            } catch (const std::exception& e) {
                SPDLOG_INFO("{}", i18n::fill("图集第 {n} 张（第 {k} 次）没下成：{url}：{error}",
                                             {{"n", index + 1}, {"k", k}, {"url", address}, {"error", e.what()}}));
            }
        }
        if (!picture) wait(k);
    }
    if (!picture && heic_fallback) picture = heic_fallback;
    if (!picture) return {std::nullopt, bytes};

    Got got{.picture = *picture};
    if (item.live) {
        std::optional<fs::path> clip;
        // A finished video from an earlier run is taken as it is, the paired MOV before the
        // unpaired MP4. Nothing is fetched or paired again.
        if (non_empty(folder / (s + ".mov"))) got.live = folder / (s + ".mov");
        else if (non_empty(folder / (s + ".mp4"))) got.live = folder / (s + ".mp4");
        for (int k = 1; !got.live && !clip && k <= 3; ++k) {
            try {
                auto cookie = env.jar.header_for(*item.live);
                auto [path, size] =
                    fetch(*env.client, *item.live, gallery.referer, cookie, folder, s + ".live", video_ext, stop, limits);
                bytes += size;
                clip = path;
            } catch (const errors::Cancelled&) {
                throw;
            } catch (const std::exception& e) {
                SPDLOG_INFO("{}", i18n::fill("图集第 {n} 张的实况视频（第 {k} 次）没下成：{error}",
                                             {{"n", index + 1}, {"k", k}, {"error", e.what()}}));
                // Cancelled thrown from inside this handler is not caught by its sibling handlers
                // and leaves the function.
                wait(k);
            }
        }
        if (clip) {
            try {
                // Thrown on purpose to reach the handler below, which keeps the clip. That handler
                // logs a warning only for a JPEG, because for other formats no pairing was tried.
                if (picture->extension() != ".jpg") throw errors::Error("not a JPEG picture");
                got.live = pair(env, *picture, *clip, folder, s, stop);
            } catch (const errors::Cancelled&) {
                throw;
            } catch (const std::exception& e) {
                if (picture->extension() == ".jpg")
                    SPDLOG_WARN("{}", i18n::fill("实况照片没配成对，照原样留着视频：{error}", {{"error", e.what()}}));
                auto kept = folder / (s + ".mp4");
                std::error_code ec;
                fs::rename(*clip, kept, ec);
                // If the rename fails, the clip still exists under its ".live" name, so that path
                // is returned.
                got.live = ec ? *clip : kept;
            }
        }
    }
    // A live photo whose video could not be had still counts as obtained, with `live` left empty.
    return {got, bytes};
}

// Failed items leave an empty slot and do not stop the others. After a stop the function throws
// even if all items were finished; the files stay in the folder, where a later run finds them.
std::vector<std::optional<Got>> download(const Env& env, const Gallery& gallery, const fs::path& folder,
                                         const Progress& progress, std::stop_token stop, Limits limits) {
    const auto n = gallery.items.size();
    std::vector<std::optional<Got>> results(n);
    std::mutex lock;  // `next`, `results`, the counters and the progress calls
    std::size_t next = 0;
    std::uint64_t done = 0, failed = 0, bytes = 0;
    const auto started = Clock::now();
    std::exception_ptr cancelled;
    auto worker = [&] {
        for (;;) {
            std::size_t i = 0;
            {
                std::lock_guard g(lock);
                // The stop is checked before an index is taken, so no new item starts after it.
                if (next >= n || stop.stop_requested()) return;
                i = next++;
            }
            // Stays empty with 0 bytes if one() throws an ordinary exception, so the item is
            // counted as failed below.
            std::pair<std::optional<Got>, std::uint64_t> r;
            try {
                r = one(env, gallery, i, folder, stop, limits);
            } catch (const errors::Cancelled&) {
                std::lock_guard g(lock);
                cancelled = std::current_exception();
                return;
            } catch (const std::exception& e) {
                SPDLOG_WARN("gallery item {} failed: {}", i + 1, e.what());
            }
            // Held through the progress call, so callbacks do not overlap and the counts they
            // receive rise in step. A slow callback holds up the other workers.
            std::lock_guard g(lock);
            results[i] = r.first;
            ++(r.first ? done : failed);
            bytes += r.second;
            // At least half a second, so a speed worked out from the first quick items is not
            // absurdly high.
            auto secs = std::max(std::chrono::duration<double>(Clock::now() - started).count(), 0.5);
            if (progress) progress(done, failed, bytes, secs);
        }
    };
    {
        // The end of this scope joins the workers, so `cancelled` and `results` can be read
        // afterwards without the lock. An empty gallery starts no thread.
        std::vector<std::jthread> pool;
        for (std::size_t w = 0; w < std::min<std::size_t>(3, n); ++w) pool.emplace_back(worker);
    }
    if (cancelled || stop.stop_requested()) throw errors::Cancelled();
    return results;
}

}  // namespace engine::gallery
