// The subscriptions' side of the library's tables: which entries are kept, the events that
// tell the front ends, and the queue's write-backs. The statements live in core/store/subs.
#include <algorithm>
#include <map>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/net/net.hpp"
#include "core/queue/queue.hpp"
#include "core/queue/subs.hpp"
#include "core/sites/login.hpp"
#include "core/store/subs.hpp"

namespace subs {

namespace {

// Feeds are outside data: only web links are kept as entry links and pictures, so nothing
// else (file:, javascript:, data:) is ever offered to the queue or shown as an image.
bool web_link(std::string_view link) {
    auto lower = text::ascii_lower(link.substr(0, 8));
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) return false;
    return net::Url::try_parse(link).has_value();
}

std::optional<std::string> web_thumb(const std::optional<std::string>& thumb) {
    if (thumb && web_link(*thumb)) return thumb;
    return std::nullopt;
}

// An entry is stored when its link is empty (nothing to follow) or a web link.
bool storable(const model::Entry& entry) { return entry.url.empty() || web_link(entry.url); }

// The entries that may be stored, as they are stored.
std::vector<Item> storable_items(const std::vector<model::Entry>& entries) {
    std::vector<Item> items;
    for (const auto& entry : entries)
        if (storable(entry))
            items.push_back({entry_key(entry), entry.url, entry.title, dur_text(entry.dur), web_thumb(entry.thumb)});
    return items;
}

std::int64_t unread(const queue::Core& core) noexcept {
    try {
        return Store(core.library()).unread();
    } catch (...) {
        return 0;
    }
}

void send(const queue::Core& core, std::int64_t fresh, json::Value news) noexcept {
    try {
        core.emit(model::Event{model::event::Subs{fresh, std::move(news)}});
    } catch (...) {
    }
}

// The "subs" event with no news after a write-back changed an item.
void tell_changed(const queue::Core& core) noexcept {
    send(core, unread(core), json::Value::array());
}

}  // namespace

std::int64_t now(const queue::Core& core) { return std::max<std::int64_t>(0, core.now_ms()); }

std::int64_t insert_sub(const queue::Core& core, std::string_view url, std::optional<std::string> list_key,
                        std::optional<std::string_view> listing_title, const std::vector<model::Entry>& entries,
                        std::string_view mode, std::string_view fmt) {
    auto kind = list_kind(url);
    if (kind == "post") kind = "playlist";
    auto plat = login::site_key(url).value_or("");

    // The probe titles a channel page "<name> · 频道里最新的视频"; the subscription shows the name.
    std::string title(listing_title.value_or(""));
    auto suffix = i18n::fill("{channel} · 频道里最新的视频", {{"channel", ""}});
    if (!suffix.empty() && title.ends_with(suffix)) title.resize(title.size() - suffix.size());
    if (text::trim(title).empty()) {
        auto parsed = net::Url::try_parse(url);
        title = parsed && !parsed->host().empty() ? parsed->host() : std::string(url);
    }

    std::optional<std::string> thumb;
    for (const auto& entry : entries)
        if (storable(entry))
            if (auto t = web_thumb(entry.thumb)) {
                thumb = t;
                break;
            }
    const std::string stored_mode = mode == "auto" ? "auto" : "notify";

    Sub sub{std::string(url), std::move(list_key), kind, title, plat, thumb, stored_mode, std::string(fmt)};
    auto id = Store(core.library()).create(sub, storable_items(entries), now(core));
    if (!id) throw errors::Error(i18n::text("已经订阅过了"));
    return *id;
}

std::vector<std::int64_t> insert_new(const queue::Core& core, std::int64_t sub,
                                     const std::vector<model::Entry>& entries) {
    return Store(core.library()).add_new(sub, storable_items(entries), now(core));
}

std::vector<std::int64_t> due(const queue::Core& core) { return Store(core.library()).due(now(core) - DUE_MS); }

json::Value view(const queue::Core& core) { return Store(core.library()).view(); }

void remove(const queue::Core& core, std::int64_t sub) { Store(core.library()).remove(sub); }

void update(const queue::Core& core, std::int64_t sub, std::optional<std::string_view> mode,
            std::optional<std::string_view> fmt) {
    if (fmt) check_fmt(*fmt);
    std::optional<std::string_view> stored_mode;
    if (mode) stored_mode = *mode == "auto" ? std::string_view("auto") : std::string_view("notify");
    Store(core.library()).update(sub, stored_mode, fmt);
}

void on_job_end(const queue::Core& core, std::int64_t item, std::optional<std::int64_t> asset, bool done) noexcept {
    try {
        auto changed = Store(core.library()).job_ended(item, asset, done);
        if (changed) tell_changed(core);
    } catch (const std::exception& e) {
        SPDLOG_WARN("订阅的条目没回写（条目 {}）：{}", item, errors::full_text(e));
    }
}

void on_job_removed(const queue::Core& core, std::int64_t item) noexcept {
    try {
        for (const auto& job : core.jobs())
            if (job->req.sub_item == item) return;
        auto changed = Store(core.library()).job_removed(item);
        if (changed) tell_changed(core);
    } catch (...) {
    }
}

void reconcile(const queue::Core& core) noexcept {
    try {
        std::map<std::int64_t, std::int64_t> jobs;  // item → the latest job naming it
        for (const auto& job : core.jobs())
            if (job->req.sub_item) jobs[*job->req.sub_item] = static_cast<std::int64_t>(job->id);
        Store(core.library()).reconcile(jobs);
    } catch (const std::exception& e) {
        SPDLOG_WARN("订阅的条目对账没做成：{}", errors::full_text(e));
    }
}

void tell(const queue::Core& core, const std::vector<News>& news) noexcept {
    const auto fresh = unread(core);
    json::Value list = json::Value::array();
    try {
        for (const auto& n : news) list.push_back(to_json(n));
    } catch (...) {
    }
    send(core, fresh, std::move(list));
}

json::Value to_json(const News& news) {
    json::Value out = json::Value::object();
    out["id"] = news.id;
    out["title"] = news.title;
    out["n"] = news.n;
    out["held"] = news.held;
    return out;
}

json::Value to_json(const Checked& checked) {
    json::Value out = json::Value::object();
    out["n"] = checked.n;
    out["fresh"] = checked.fresh;
    out["failed"] = checked.failed;
    out["error"] = checked.error ? json::Value(*checked.error) : json::Value(nullptr);
    return out;
}

}  // namespace subs
