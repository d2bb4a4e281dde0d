// The subscription tables of the library file, `subs` and `sub_items`: every statement on
// them. What a list link is, which entries are kept and when a check runs belong to the
// subscriptions of core/queue; this part stores and reads what they decide.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_fwd.hpp"

namespace library {
class Library;
}

namespace subs {

// One entry of a list as it is stored.
struct Item {
    std::string key;
    std::string url;
    std::string title;
    std::optional<std::string> dur;
    std::optional<std::string> thumb;
};

// A new subscription.
struct Sub {
    std::string url;
    std::optional<std::string> list_key;
    std::string kind;
    std::string title;
    std::string plat;
    std::optional<std::string> thumb;
    std::string mode;  // "auto" or "notify"
    std::string fmt;
};

// What a check reads of a subscription.
struct Stored {
    std::string url;
    std::string mode;
    std::string fmt;
    std::string title;
};

class Store {
public:
    explicit Store(library::Library& library) noexcept : library_(library) {}

    // Creates the subscription with its present entries as "old", its check time `at`; its
    // id, or none when its link or list key is taken (nothing stored).
    std::optional<std::int64_t> create(const Sub& sub, const std::vector<Item>& items, std::int64_t at);
    // Stores the entries not seen before as "new" and marks the check at `at` successful; the
    // new item ids in entry order. All or nothing.
    std::vector<std::int64_t> add_new(std::int64_t sub, const std::vector<Item>& items, std::int64_t at);
    // Counts one failed check at `at`; from the `keep`-th failure in a row on, `error` is the
    // subscription's shown error.
    void failed(std::int64_t sub, std::int64_t at, std::int64_t keep, std::string_view error);

    [[nodiscard]] bool has_url(std::string_view url);
    [[nodiscard]] std::optional<Stored> get(std::int64_t sub);
    // Every id, newest subscription first.
    [[nodiscard]] std::vector<std::int64_t> all();
    // Ids whose last check lies at or before `limit`, oldest check first.
    [[nodiscard]] std::vector<std::int64_t> due(std::int64_t limit);
    // Items in state "new".
    [[nodiscard]] std::int64_t unread();
    // {"subs": [...], "items": [...], "every": 6}: every "new" item and the 400 newest acted on.
    [[nodiscard]] json::Value view();
    void remove(std::int64_t sub);
    void update(std::int64_t sub, std::optional<std::string_view> mode, std::optional<std::string_view> fmt);

    // The item's link; empty when there is no such item.
    [[nodiscard]] std::string item_url(std::int64_t item);
    // The format of the item's subscription; none when there is no such item.
    [[nodiscard]] std::optional<std::string> item_fmt(std::int64_t item);
    // Marks a "new" or "failed" item "queued"; its link, or none when it was in no such state.
    [[nodiscard]] std::optional<std::string> take(std::int64_t item);
    // Sets the item's state to `to` where it is `from`.
    void move(std::int64_t item, std::string_view from, std::string_view to);
    // Marks the item "failed" whatever its state.
    void fail(std::int64_t item);
    void link_job(std::int64_t item, std::int64_t job);
    // A job of the item ended: "done" (with its asset) or "failed" when it was queued; whether
    // the item changed.
    bool job_ended(std::int64_t item, std::optional<std::int64_t> asset, bool done);
    // A queued item's job was removed: back to "new"; whether the item changed.
    bool job_removed(std::int64_t item);
    // Items whose job is gone go back to "new" (queued) or lose the job id; `jobs` maps an item
    // to the latest job that names it.
    void reconcile(const std::map<std::int64_t, std::int64_t>& jobs);

private:
    library::Library& library_;
};

}  // namespace subs
