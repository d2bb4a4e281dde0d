// The request side of the HLS engines: one segment with its waits and size cap, AES-128 keys
// fetched once per address, initialisation sections, and the segment pool of finished streams.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/base/i18n.hpp"
#include "core/base/logging.hpp"
#include "core/engine/hls.hpp"
#include "core/model/login.hpp"
#include "core/net/http.hpp"
#include "core/platform/fd.hpp"
#include "core/platform/files.hpp"
#include "core/tools/failures.hpp"

namespace fs = std::filesystem;

namespace engine::hls {
namespace {

using Key16 = std::array<std::uint8_t, 16>;

http::Request build(std::string_view url, const Headers& headers, const login::Jar& jar) {
    http::Request request;
    request.url = std::string(url);
    for (const auto& [name, value] : headers) request.headers.push_back({name, value});
    jar.apply(request);
    return request;
}

Key16 fetch_key(const http::Client& client, const std::string& address, const Headers& headers, const login::Jar& jar,
                const Limits& limits, std::stop_token stop) {
    if (!is_web(address)) throw errors::Error(fmt::format("not an http(s) key address: {}", address));
    auto request = build(address, headers, jar);
    request.timeout = limits.key;
    request.stall = limits.stall;
    request.max_body = 4096;  // a key is 16 bytes; anything much larger is not a key
    // An answer of another length is no key however often it is asked for.
    auto wrong_length = [&](std::string_view size) {
        return errors::FailureError(errors::Failure::make(errors::ErrorCode::Unsupported, i18n::text("密钥长度不对"),
                                                          fmt::format("key of {} bytes: {}", size, address)));
    };
    http::Response response;
    try {
        response = client.send(request, stop);
    } catch (const http::Error& e) {
        if (stop.stop_requested()) throw errors::Cancelled();
        if (e.kind == http::Error::Kind::Body && e.status) throw wrong_length("more than 4096");
        throw errors::Error(e.what());
    }
    if (response.status < 200 || response.status > 299) {
        // A key the server says is not there (or not ours) stays so for the whole download: the
        // failure is the key's, once, not each segment's on every attempt. A busy server is asked again.
        const bool lasting = response.status >= 400 && response.status <= 499 && response.status != 408 &&
                             response.status != 429;
        if (lasting) throw errors::FailureError(errors::http_status(static_cast<int>(response.status), address));
        throw errors::Error(fmt::format("HTTP {}", response.status));
    }
    if (response.body.size() != 16) throw wrong_length(std::to_string(response.body.size()));
    Key16 key{};
    std::copy(response.body.begin(), response.body.end(), key.begin());
    return key;
}

struct EvpDeleter {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};

// Writes the bytes to a ".part" file and moves it to `target`, so a present file is whole.
void write_whole(const fs::path& target, std::string_view data) {
    auto part = fs::path(target).replace_extension(".part");
    {
        auto fd = platform::open_file(part, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
        platform::write_all(fd.get(), data, part);
    }
    fs::rename(part, target);
}

}  // namespace

// ---- Shared ----

void Shared::add_bytes(double n) {
    std::lock_guard lock(bytes_lock_);
    bytes_ += n;
}

double Shared::bytes() const {
    std::lock_guard lock(bytes_lock_);
    return bytes_;
}

void Shared::set_failure(std::string text) {
    std::lock_guard lock(failure_lock_);
    failure_ = std::move(text);
}

std::optional<std::string> Shared::failure() const {
    std::lock_guard lock(failure_lock_);
    return failure_;
}

void Shared::set_definite(errors::Failure failure) {
    std::lock_guard lock(failure_lock_);
    definite_ = std::move(failure);
}

std::optional<errors::Failure> Shared::definite() const {
    std::lock_guard lock(failure_lock_);
    return definite_;
}

Key16 Shared::key(const std::string& address, const std::function<Key16()>& fetch) {
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lock(keys_lock_);
        auto& s = keys_[address];
        if (!s) s = std::make_shared<Slot>();
        slot = s;
    }
    std::lock_guard lock(slot->lock);
    if (slot->failed) std::rethrow_exception(slot->failed);
    if (!slot->key) {
        try {
            slot->key = fetch();
        } catch (const errors::FailureError&) {
            slot->failed = std::current_exception();
            throw;
        }
    }
    return *slot->key;
}

// ---- One segment ----

std::string range_header(const ByteRange& range) {
    auto o = range.offset.value_or(0);
    auto end = range.length == 0 ? o : o + range.length - 1;
    return fmt::format("bytes={}-{}", o, end);
}

Key16 sequence_iv(std::uint64_t seq) noexcept {
    Key16 iv{};
    for (int i = 0; i < 8; ++i) iv[15 - i] = static_cast<std::uint8_t>(seq >> (8 * i));
    return iv;
}

std::string decrypt(std::string_view data, const Key16& key, const Key16& iv) {
    auto fail = [] { return errors::Error(i18n::text("分片解密失败")); };
    if (data.empty() || data.size() % 16 != 0) throw fail();
    std::unique_ptr<EVP_CIPHER_CTX, EvpDeleter> c(EVP_CIPHER_CTX_new());
    if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1) throw fail();
    EVP_CIPHER_CTX_set_padding(c.get(), 0);
    std::string out(data.size(), '\0');
    int n = 0, tail = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_DecryptUpdate(c.get(), o, &n, reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size())) != 1 ||
        EVP_DecryptFinal_ex(c.get(), o + n, &tail) != 1)
        throw fail();
    out.resize(static_cast<std::size_t>(n + tail));
    if (out.empty()) throw fail();
    auto pad = static_cast<unsigned char>(out.back());
    if (pad < 1 || pad > 16 || pad > out.size()) throw fail();
    for (std::size_t i = out.size() - pad; i < out.size(); ++i)
        if (static_cast<unsigned char>(out[i]) != pad) throw fail();
    out.resize(out.size() - pad);
    return out;
}

std::string fetch_segment(const http::Client& client, const Segment& segment, const Headers& headers,
                          const login::Jar& jar, Shared& shared, double& attempt_bytes, std::stop_token stop) {
    if (!is_web(segment.url)) throw errors::Error(fmt::format("not an http(s) segment address: {}", segment.url));
    auto request = build(segment.url, headers, jar);
    if (segment.range) request.headers.push_back({"Range", range_header(*segment.range)});
    request.stall = shared.limits.stall;
    bool head = false;
    long status = 0;
    request.on_head = [&](const http::Response& r) {
        head = true;
        status = r.status;
        return status >= 200 && status <= 299;
    };
    Capped got;
    try {
        got = read_capped(client, request, MAX_SEGMENT_BYTES, stop, [&](std::string_view piece) {
            attempt_bytes += static_cast<double>(piece.size());
            shared.add_bytes(static_cast<double>(piece.size()));
        });
    } catch (const http::Error& e) {
        if (stop.stop_requested()) throw errors::Cancelled();
        if (e.is_timeout()) throw errors::Error(head || e.stalled_in_body ? i18n::text("30 秒没有收到数据") : i18n::text("连接超时"));
        throw errors::Error(e.what());
    }
    if (!head) status = got.status;
    if (status < 200 || status > 299) throw errors::Error(fmt::format("HTTP {}", status));
    if (got.over) throw errors::Error(fmt::format("segment larger than {} bytes", MAX_SEGMENT_BYTES));
    if (!segment.key) return std::move(got.body);

    const auto& key = *segment.key;
    if (key.method != "AES-128")
        throw errors::Error(i18n::fill("不支持的加密方式 {method}（可能是 DRM 保护的视频）", {{"method", key.method}}));
    if (!key.uri) throw errors::Error(i18n::text("缺少密钥地址"));
    auto secret = shared.key(*key.uri, [&] { return fetch_key(client, *key.uri, headers, jar, shared.limits, stop); });
    try {
        return decrypt(got.body, secret, key.iv ? *key.iv : sequence_iv(segment.seq));
    } catch (const errors::Error& e) {
        // Whole blocks that do not decrypt fail the same way again: the key does not open this
        // stream. A body cut short (a partial block) may come whole on the next attempt.
        if (got.body.empty() || got.body.size() % 16 != 0) throw;
        throw errors::FailureError(errors::Failure::make(errors::ErrorCode::Unsupported, e.what(),
                                                         fmt::format("{} with the key of {}", e.what(), *key.uri)));
    }
}

std::string fetch_init(const http::Client& client, const Init& init, const Headers& headers, const login::Jar& jar,
                       std::stop_token stop, Limits limits) {
    require_web(init.url);
    auto request = build(init.url, headers, jar);
    if (init.range) request.headers.push_back({"Range", range_header(*init.range)});
    request.stall = limits.stall;
    return fetch_capped(client, request, MAX_SEGMENT_BYTES, init.url, stop);
}

errors::Failure seg_failure(std::string_view text, std::string_view address) {
    for (auto at = text.find("HTTP "); at != std::string_view::npos; at = text.find("HTTP ", at + 1)) {
        auto digits = text.substr(at + 5, 3);
        if (digits.size() == 3 && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
            auto failure = errors::http_status(std::stoi(std::string(digits)), address);
            failure.raw = std::string(text);
            return failure;
        }
    }
    auto failure = errors::classify(text, address);
    if (failure.code == errors::ErrorCode::Network || failure.code == errors::ErrorCode::Unknown)
        return errors::Failure::make(errors::ErrorCode::Network, i18n::text("有一小部分一直没下载成功，可以再试一次"), text);
    return failure;
}

std::string fetch_retry(const http::Client& client, const Segment& segment, const Headers& headers,
                        const login::Jar& jar, Shared& shared, std::stop_token stop) {
    for (int attempt = 1;; ++attempt) {
        double bytes = 0;
        try {
            return fetch_segment(client, segment, headers, jar, shared, bytes, stop);
        } catch (const errors::Cancelled&) {
            throw;
        } catch (const errors::FailureError&) {
            throw;  // no retry mends it
        } catch (const errors::Error&) {
            if (attempt >= 3) throw;
        }
        if (!pause(stop, shared.limits.retry_step * attempt)) throw errors::Cancelled();
    }
}

void require_web_media(const Media& media) {
    if (media.init) require_web(media.init->url);
    for (const auto& s : media.segments) {
        require_web(s.url);
        if (s.key && s.key->uri) require_web(*s.key->uri);
    }
}

// ---- The segment pool ----

fs::path segment_file(const fs::path& folder, std::size_t index) { return folder / fmt::format("{:05}.seg", index); }

unsigned worker_count(std::uint32_t threads) noexcept { return std::clamp<std::uint32_t>(threads, 2, 16); }

namespace {

// One stream's segments fetched into their files by a fixed pool of workers, each taking the
// next waiting segment until none is left, while the caller's thread reports progress.
class Pool {
public:
    Pool(const Ctx& ctx, const Media& media, std::size_t base, const Headers& headers, const login::Jar& jar,
         Limits limits, const std::vector<fs::path>& files)
        : ctx_(ctx), media_(media), base_(base), headers_(headers), jar_(jar), limits_(limits), files_(files),
          shared_(limits) {}

    // Marks the segments already on disk done and queues the others, except those that failed
    // for good; whether any is left to fetch.
    bool plan() {
        const auto n = media_.segments.size();
        std::vector<bool> present(n);
        for (std::size_t i = 0; i < n; ++i) {
            std::error_code ec;
            present[i] = fs::exists(files_[i], ec);
        }
        ctx_.job->update([&](model::Job& j) {
            for (std::size_t i = 0; i < n; ++i) {
                auto p = base_ + i;
                if (p >= j.segs.size()) break;
                if (present[i]) j.segs[p] = 2;
                else if (j.segs[p] != 4) j.segs[p] = 0;
            }
        });
        auto job = ctx_.job->snapshot();
        for (std::size_t i = 0; i < n; ++i) {
            auto p = base_ + i;
            if (!present[i] && !(p < job.segs.size() && job.segs[p] == 4)) work_.push_back(i);
        }
        started_ = work_.size();
        return !work_.empty();
    }

    // Fetches every queued segment; throws errors::Cancelled when stopped.
    void fetch_all(std::stop_token stop) {
        const auto count = std::min<std::size_t>(worker_count(ctx_.settings.threads), work_.size());
        std::stop_source drop;
        std::stop_callback forward(stop, [&] { drop.request_stop(); });
        std::vector<std::jthread> workers;
        for (std::size_t w = 0; w < count; ++w) workers.emplace_back([this, token = drop.get_token()] { serve(token); });
        report(stop);
        drop.request_stop();
        workers.clear();
        if (stop.stop_requested()) throw errors::Cancelled();
    }

    [[nodiscard]] std::optional<std::string> failure() const { return shared_.failure(); }
    [[nodiscard]] std::optional<errors::Failure> definite() const { return shared_.definite(); }

private:
    void set_state(std::size_t p, std::uint8_t state, std::optional<std::uint8_t> tries,
                   std::optional<std::pair<std::string, std::string>> line) {
        ctx_.job->update([&](model::Job& j) {
            if (p < j.segs.size()) j.segs[p] = state;
            if (tries && p < j.tries.size()) j.tries[p] = *tries;
            if (line) j.log_lv(line->first, line->second);
        });
    }

    // One worker: the next waiting segment until none is left.
    void serve(std::stop_token token) {
        for (;;) {
            std::size_t i = 0;
            {
                std::lock_guard lock(work_lock_);
                if (work_.empty() || token.stop_requested()) return;
                i = work_.front();
                work_.pop_front();
            }
            fetch(i, token);
            {
                std::lock_guard lock(work_lock_);
                ++finished_;
            }
            finished_cv_.notify_all();
        }
    }

    // One segment, tried again after a failure that may pass, with the job's state and log.
    void fetch(std::size_t i, std::stop_token st) {
        const auto p = base_ + i;
        const auto& segment = media_.segments[i];
        set_state(p, 1, std::nullopt, std::nullopt);
        std::uint8_t attempts = 0;
        {
            auto job = ctx_.job->snapshot();
            if (p < job.tries.size()) attempts = job.tries[p];
        }
        std::string reason;
        std::optional<errors::Failure> definite;
        for (;;) {
            double bytes = 0;
            bool ok = false;
            try {
                auto data = fetch_segment(*ctx_.client, segment, headers_, jar_, shared_, bytes, st);
                try {
                    write_whole(files_[i], data);
                    ok = true;
                } catch (const std::exception& e) {
                    SPDLOG_DEBUG("segment {} could not be written: {}", i, e.what());
                }
            } catch (const errors::Cancelled&) {
                return;
            } catch (const errors::FailureError& e) {
                shared_.add_bytes(-bytes);
                SPDLOG_DEBUG("segment {} failed for good: {}", i, e.what());
                reason = e.what();
                definite = e.failure;
            } catch (const std::exception& e) {
                shared_.add_bytes(-bytes);
                SPDLOG_DEBUG("segment {} failed: {}", i, e.what());
                reason = e.what();
            }
            if (ok) {
                std::optional<std::pair<std::string, std::string>> line;
                if (attempts != 0) line = {{i18n::text("重新下载成功"), ""}};
                set_state(p, 2, std::nullopt, line);
                return;
            }
            if (st.stop_requested()) return;
            attempts = static_cast<std::uint8_t>(attempts + 1);
            if (definite) shared_.set_definite(*definite);
            if (attempts > 2 || definite) {
                set_state(p, 4, attempts,
                          {{i18n::fill("第 {index} 段一直下载失败（{reason}）", {{"index", p + 1}, {"reason", reason}}),
                            "err"}});
                shared_.set_failure(segment.url + " \u2192 " + reason);
                return;
            }
            set_state(p, 3, attempts,
                      {{i18n::fill("网络不稳，第 {index} 段没下好，正在自动重新下载（{reason}）",
                                   {{"index", p + 1}, {"reason", reason}}),
                        "warn"}});
            if (!pause(st, limits_.retry_step * attempts)) return;
            set_state(p, 1, std::nullopt, std::nullopt);
        }
    }

    // Progress: after each finished segment and at least every sample interval, until all
    // are done or stop is requested.
    void report(std::stop_token stop) {
        std::size_t total = 1, base_done = 0;
        double estimate = 0;
        {
            auto job = ctx_.job->snapshot();
            total = std::max<std::size_t>(job.segs.size(), 1);
            estimate = job.size;
            base_done = static_cast<std::size_t>(std::ranges::count(job.segs, 2));
        }
        std::size_t last_percent = 0, seen = 0;
        Speed speed;
        for (;;) {
            bool all_done = false;
            {
                std::unique_lock lock(work_lock_);
                finished_cv_.wait_for(lock, stop, limits_.sample, [&] { return finished_ != seen; });
                seen = finished_;
                all_done = finished_ == started_ || (stop.stop_requested());
            }
            if (stop.stop_requested()) break;
            double b = shared_.bytes();
            double rate = speed.sample(b);
            ctx_.job->update([&](model::Job& j) {
                auto done = static_cast<std::size_t>(std::ranges::count(j.segs, 2));
                auto t = static_cast<double>(total);
                if (done == total) j.got = estimate;
                else
                    j.got = std::max(estimate * static_cast<double>(done) / t,
                                     std::min(estimate * static_cast<double>(base_done) / t + b / 1e6, 0.99 * estimate));
                j.speed = rate / 1e6;
                auto percent = done * 100 / total;
                if (percent <= 99 && percent / 25 > last_percent / 25)
                    j.log_lv(i18n::fill("已下载 {percent}%", {{"percent", (percent / 25) * 25}}), "");
                last_percent = percent;
            });
            if (all_done) break;
        }
    }

    const Ctx& ctx_;
    const Media& media_;
    const std::size_t base_;
    const Headers& headers_;
    const login::Jar& jar_;
    const Limits limits_;
    const std::vector<fs::path>& files_;
    Shared shared_;
    std::mutex work_lock_;  // `work_`, `finished_`
    std::condition_variable_any finished_cv_;
    std::deque<std::size_t> work_;
    std::size_t finished_ = 0;
    std::size_t started_ = 0;
};

}  // namespace

SegmentRun download_segments(const Ctx& ctx, const fs::path& folder, const Media& media, std::size_t base,
                             const Headers& headers, const login::Jar& jar, std::stop_token stop, Limits limits) {
    fs::create_directories(folder);
    SegmentRun run;
    for (std::size_t i = 0; i < media.segments.size(); ++i) run.files.push_back(segment_file(folder, i));
    Pool pool(ctx, media, base, headers, jar, limits, run.files);
    if (!pool.plan()) return run;
    pool.fetch_all(stop);
    run.failure = pool.failure();
    run.definite = pool.definite();
    return run;
}

}  // namespace engine::hls
