// Subscriptions: the channels, playlists and podcast feeds the user watches. This module owns
// what a list link is and how lists, entries and formats are keyed; which entries of a feed
// the two library tables `subs` and `sub_items` keep (their statements are core/store/subs's)
// and the view the desktop reads; and the checking: subscribing, finding new entries, telling the front ends, queuing the entries of
// automatic subscriptions and the background loop. The queue reaches the write-backs through
// the hooks that `install` fills.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.hpp"
#include "core/model/model.hpp"

namespace queue {
class Core;
struct Services;
}

namespace subs {

// ---- list kinds and keys ----

// "channel", "playlist", "podcast", or "post" for a single post or a link it cannot place.
[[nodiscard]] std::string list_kind(std::string_view url);
// The site key of the link, ":" and the trimmed list id; none when the id is absent or blank.
[[nodiscard]] std::optional<std::string> list_key(std::string_view url, std::optional<std::string_view> list_id);
// The key that recognises an entry of a list again at every check.
[[nodiscard]] std::string entry_key(const model::Entry& entry);
// Throws errors::Error "unknown subscription format: …" for a format outside the nine.
void check_fmt(std::string_view fmt);
struct FmtReq {
    std::optional<std::string> quality;
    std::string format;
    bool audio_only = false;
};
[[nodiscard]] FmtReq fmt_req(std::string_view fmt);
// "m:ss" or "h:mm:ss" of a positive finite duration; none otherwise.
[[nodiscard]] std::optional<std::string> dur_text(std::optional<double> seconds);
// Whether an entry of a subscription at `sub_url` may be queued without the user: an entry on
// a loopback, private or link-local host only when the subscription's own host is one too, so
// a public feed cannot point downloads into the user's network or at the local control API;
// never an entry whose address is the subscription's own.
[[nodiscard]] bool auto_allowed(std::string_view sub_url, std::string_view entry_url);

// ---- the store ----

// A subscription becomes due this long after its last check.
inline constexpr std::int64_t DUE_MS = 21'600'000;

// Milliseconds since the epoch by the core's clock; 0 before the epoch.
[[nodiscard]] std::int64_t now(const queue::Core& core);
// Creates the subscription and stores its present entries as "old"; its id. Throws
// errors::Error "已经订阅过了" when the URL or list key is taken (nothing stored).
std::int64_t insert_sub(const queue::Core& core, std::string_view url, std::optional<std::string> list_key,
                        std::optional<std::string_view> title, const std::vector<model::Entry>& entries,
                        std::string_view mode, std::string_view fmt);
// Stores the entries not seen before as "new" and marks the check successful; the new item
// ids in entry order. All or nothing.
std::vector<std::int64_t> insert_new(const queue::Core& core, std::int64_t sub,
                                     const std::vector<model::Entry>& entries);
// Ids whose last check lies DUE_MS or more ago, oldest check first.
[[nodiscard]] std::vector<std::int64_t> due(const queue::Core& core);
// {"subs": [...], "items": [...], "every": 6}: every "new" item and the 400 newest acted on.
[[nodiscard]] json::Value view(const queue::Core& core);
void remove(const queue::Core& core, std::int64_t sub);
// Unknown formats fail before anything changes; an unknown id changes nothing.
void update(const queue::Core& core, std::int64_t sub, std::optional<std::string_view> mode,
            std::optional<std::string_view> fmt);
// Write-backs of the queue; they log or drop their errors, never throw.
void on_job_end(const queue::Core& core, std::int64_t item, std::optional<std::int64_t> asset, bool done) noexcept;
void on_job_removed(const queue::Core& core, std::int64_t item) noexcept;
// At start-up: items whose job is gone go back to "new" (queued) or lose the job id.
void reconcile(const queue::Core& core) noexcept;

// ---- checking ----

struct Listing {
    std::vector<model::Entry> entries;
    std::optional<std::string> title;
    std::optional<std::string> id;
};

// One subscription with new entries; `held`: automatic, but too many to queue.
struct News {
    std::int64_t id = 0;
    std::string title;
    std::int64_t n = 0;
    bool held = false;
};
[[nodiscard]] json::Value to_json(const News& news);

struct Checked {
    std::int64_t n = 0;
    std::int64_t fresh = 0;
    std::int64_t failed = 0;
    std::optional<std::string> error;
};
[[nodiscard]] json::Value to_json(const Checked& checked);

struct Pass {
    std::vector<News> news;
    Checked checked;
};

// At most this many new entries of one check are queued automatically.
inline constexpr std::int64_t AUTO_MAX = 10;

// The list behind a link through the probe, with the site's credentials. Throws the probe's
// failure, or errors::Error when the link holds one video or post.
[[nodiscard]] Listing fetch(const queue::Core& core, std::string_view url, std::stop_token stop = {});
// Subscribes; the new id. Throws errors::Error with a translated sentence.
std::int64_t add(const queue::Core& core, std::string_view url, std::string_view mode = "notify",
                 std::string_view fmt = "best", std::stop_token stop = {});
// Checks the subscriptions one after another, `gap` apart; failures are counted, never thrown
// (except errors::Cancelled).
[[nodiscard]] Pass check_many(const queue::Core& core, const std::vector<std::int64_t>& ids,
                              std::stop_token stop = {}, std::chrono::milliseconds gap = std::chrono::seconds(3));
// One subscription, or all of them (newest first) when none is named.
[[nodiscard]] Pass check(const queue::Core& core, std::optional<std::int64_t> sub, std::stop_token stop = {},
                         std::chrono::milliseconds gap = std::chrono::seconds(3));
// Queues an item that is "new" or "failed"; nothing for any other state. Throws the queue's
// refusal (the item is then "failed").
void download(const queue::Core& core, std::int64_t item, std::string_view fmt);
// Sends the "subs" event with the unread count. Never fails.
void tell(const queue::Core& core, const std::vector<News>& news) noexcept;
// "download", "skip" or "new" on one item; throws errors::Error "unknown act …" otherwise.
void item_act(const queue::Core& core, std::int64_t item, std::string_view action);

// The ids whose check runs, process-wide: a subscription is checked by one caller at a time.
class Busy {
public:
    class Claim {
    public:
        explicit Claim(std::int64_t id) noexcept : id_(id) {}
        Claim(Claim&& other) noexcept : id_(std::exchange(other.id_, std::nullopt)) {}
        Claim& operator=(Claim&&) = delete;
        Claim(const Claim&) = delete;
        ~Claim();

    private:
        std::optional<std::int64_t> id_;
    };
    // A claim, or none when the id's check already runs.
    [[nodiscard]] static std::optional<Claim> take(std::int64_t id);
};

// The background loop's waits.
struct Waits {
    std::chrono::milliseconds first{60'000};
    std::chrono::milliseconds every{600'000};
    std::chrono::milliseconds gap{3'000};
};
// Checks the due subscriptions after `first`, then `every` after each pass ended, telling the
// front ends each time; returns when stop is requested. Run `reconcile` before it.
void loop(const queue::Core& core, std::stop_token stop, Waits waits = {});

// Fills the queue's hooks: list kinds of jobs and the write-backs of job ends and removals.
void install(queue::Services& services);

}  // namespace subs
