// Subscribing, checking for new entries, queuing them and the background loop.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/engine/ytdlp.hpp"
#include "core/queue/plain.hpp"
#include "core/queue/queue.hpp"
#include "core/queue/subs.hpp"
#include "core/sites/detect.hpp"
#include "core/sites/login.hpp"
#include "core/store/subs.hpp"

namespace subs {

namespace {

std::mutex busy_lock;              // guards `busy` only, for one insert or removal
std::set<std::int64_t> busy;       // subscriptions whose check runs

using util::pause;

// What the subscription keeps as its failure and the check reports: the reader's sentence, never
// a library's own words (those go to the log).
std::string message_of(const std::exception& e) {
    // Only a FailureError carries a finished sentence of its own; every other exception goes
    // through `plain::text`.
    if (auto* failure = dynamic_cast<const errors::FailureError*>(&e)) return failure->failure.message;
    return plain::text(e);
}

}  // namespace

// A moved-from claim holds no id and returns before locking, so the id is released once, by the
// claim that last held it.
Busy::Claim::~Claim() {
    if (!id_) return;
    std::lock_guard lock(busy_lock);
    busy.erase(*id_);
}

std::optional<Busy::Claim> Busy::take(std::int64_t id) {
    std::lock_guard lock(busy_lock);
    // Testing and marking are one insert under the lock, so two callers cannot both get the same
    // id. The caller must keep the returned claim alive for as long as its check runs.
    if (!busy.insert(id).second) return std::nullopt;
    return std::optional<Claim>(std::in_place, id);
}

Listing fetch(const queue::Core& core, std::string_view url, std::stop_token stop) {
    const auto started = std::chrono::steady_clock::now();
    auto auth = queue::auth_for_url(core, url, stop);
    engine::ytdlp::ProbeReq req;
    req.link = std::string(url);
    req.keep_list = true;
    // Credentials are attached only when there are cookies or a browser to take them from;
    // otherwise the request keeps its default.
    if (!auth.cookies.empty() || auth.browser) req.auth = std::move(auth);
    std::string link(url);
    req.note = [link](const std::string& line) { SPDLOG_INFO("订阅 {}：{}", link, line); };
    auto probed = engine::ytdlp::probe_url(core.toolbox(), *core.http(), req, stop);
    // The probe answers with one of several result types; anything but a list of entries means the
    // link cannot be subscribed to.
    auto* list = std::get_if<engine::ytdlp::Entries>(&probed);
    if (!list) throw errors::Error(i18n::text("这是一个视频，不是频道、播放列表或播客，订阅不了"));
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    SPDLOG_INFO("订阅 {}：读到 {} 条（{:.1f} 秒）", link, list->entries.size(), seconds);
    // The entries are moved out here, so the log line that counts them has to come before.
    return {std::move(list->entries), std::move(list->title), std::move(list->id)};
}

std::int64_t add(const queue::Core& core, std::string_view url, std::string_view mode, std::string_view fmt,
                 std::stop_token stop) {
    // The checks run from cheap to costly: format, link shape and the stored URLs are all tested
    // before the probe goes out to the network.
    check_fmt(fmt);
    auto link = detect::canonical(text::trim(url));
    if (!detect::detect(link)) throw errors::Error(i18n::text("链接好像不完整，检查一下是不是少复制了开头的 https://"));
    // "post" also stands for links that `list_kind` cannot place, so it is refused here only when
    // the link belongs to a site known to `login`. Other links go on to `fetch`, which decides by
    // what the probe finds.
    if (list_kind(link) == "post" && login::site_of(link))
        throw errors::Error(i18n::text("这是一条帖子，不是频道、播放列表或播客，订阅不了"));
    if (Store(core.library()).has_url(link)) throw errors::Error(i18n::text("已经订阅过了"));
    auto listing = fetch(core, link, stop);
    // The list key needs the id the probe found, so a list already subscribed to under another URL
    // shows up only here, where `insert_sub` throws.
    return insert_sub(core, link, list_key(link, listing.id), listing.title, listing.entries, mode, fmt);
}

void download(const queue::Core& core, std::int64_t item, std::string_view fmt) {
    // No URL means the item is not in a state that may be queued, and the call ends without an
    // error.
    auto url = Store(core.library()).take(item);
    if (!url) return;
    auto wanted = fmt_req(fmt);
    model::AddRequest req;
    req.url = *url;
    req.quality = wanted.quality;
    req.format = wanted.format;
    req.audio_only = wanted.audio_only;
    req.origin = "subs";
    // Ties the job to the item: `on_job_removed` and `reconcile` find the item's jobs by this
    // field.
    req.sub_item = item;
    try {
        (void)core.add(std::move(req));
    } catch (const std::exception&) {
        // The refusal is held while the item is marked as failed, then thrown on with its original
        // type, so the caller sees why the queue said no.
        auto refusal = std::current_exception();
        Store(core.library()).fail(item);
        std::rethrow_exception(refusal);
    }
}

Pass check_many(const queue::Core& core, const std::vector<std::int64_t>& ids, std::stop_token stop,
                std::chrono::milliseconds gap) {
    Pass pass;
    // Counts the ids asked for, including those skipped below because they are already being
    // checked or no longer exist.
    pass.checked.n = static_cast<std::int64_t>(ids.size());
    bool first = true;
    for (auto id : ids) {
        // The gap lies between subscriptions, not before the first. An interrupted wait ends the
        // whole pass by throwing, so the caller gets no partial result.
        if (!first && !pause(stop, gap)) throw errors::Cancelled();
        first = false;
        // Held through fetching, storing and queuing; leaving the iteration early by `continue` or
        // an exception releases it as well.
        auto claim = Busy::take(id);
        if (!claim) continue;

        std::optional<std::string> failure;
        std::int64_t k = 0;
        bool held = false;
        try {
            auto row = Store(core.library()).get(id);
            if (!row) continue;
            const auto& [url, mode, fmt, title] = *row;
            std::optional<Listing> listing;
            try {
                listing = fetch(core, url, stop);
            } catch (const errors::Cancelled&) {
                // Passed on ahead of the general handler, so that a stop is not stored as a
                // failure of the subscription.
                throw;
            } catch (const std::exception& e) {
                failure = message_of(e);
                // While the program is quitting, the failure is still counted in this pass but not
                // written to the subscription.
                if (!core.quitting()) {
                    try {
                        Store(core.library()).failed(id, now(core), 3, *failure);
                        SPDLOG_INFO("订阅 {} 没查成：{}", id, *failure);
                    } catch (const std::exception& store) {
                        // If storing the failure fails too, the store's error replaces the first
                        // one in the report.
                        failure = message_of(store);
                    }
                }
            }
            if (listing) {
                auto fresh = insert_new(core, id, listing->entries);
                k = static_cast<std::int64_t>(fresh.size());
                // Above the limit nothing is queued, not even the first ten: 10 new entries are
                // all considered for download, 11 are all held for the user.
                if (mode == "auto" && k > AUTO_MAX) {
                    held = true;
                    SPDLOG_INFO("订阅 {} 一次查出 {} 个新的，超过 {} 个，不自动下载", id, k, AUTO_MAX);
                } else if (mode == "auto") {
                    for (auto item : fresh) {
                        auto item_url = Store(core.library()).item_url(item);
                        if (!auto_allowed(url, item_url)) {
                            SPDLOG_WARN("订阅 {} 的条目 {} 指向本机或内网地址，留给用户自己决定", id, item);
                            continue;
                        }
                        try {
                            download(core, item, fmt);
                        } catch (const std::exception&) {
                        }
                    }
                }
            }
        } catch (const errors::Cancelled&) {
            throw;
        } catch (const std::exception& e) {
            failure = message_of(e);
        }
        // Released before the reporting below, so another caller may check this subscription from
        // here on.
        claim.reset();

        if (failure) {
            ++pass.checked.failed;
            // Only the first error is kept as the text, while `failed` counts them all: three
            // failures give 3 and the first one's sentence.
            if (!pass.checked.error) pass.checked.error = *failure;
            continue;
        }
        pass.checked.fresh += k;
        if (k == 0) continue;
        try {
            // The row is read again because the user may have changed the mode or removed the
            // subscription during the fetch. An automatic subscription makes news only when held:
            // 4 new entries add to `fresh` alone, 11 also add a news item.
            auto row = Store(core.library()).get(id);
            if (row && (row->mode != "auto" || held)) pass.news.push_back({id, row->title, k, held});
        } catch (const std::exception&) {
        }
    }
    return pass;
}

Pass check(const queue::Core& core, std::optional<std::int64_t> sub, std::stop_token stop,
           std::chrono::milliseconds gap) {
    std::vector<std::int64_t> ids;
    if (sub) {
        ids.push_back(*sub);
    } else {
        ids = Store(core.library()).all();
    }
    return check_many(core, ids, stop, gap);
}

void item_act(const queue::Core& core, std::int64_t item, std::string_view action) {
    if (action == "download") {
        auto fmt = Store(core.library()).item_fmt(item);
        if (!fmt) throw errors::Error(fmt::format("no subscription item {}", item));
        download(core, item, *fmt);
    } else if (action == "skip") {
        // "skip" and "new" are opposite moves between the same two states, with the expected
        // present state given first.
        Store(core.library()).move(item, "new", "skipped");
    } else if (action == "new") {
        Store(core.library()).move(item, "skipped", "new");
    } else {
        throw errors::Error(fmt::format("unknown act {}", action));
    }
}

void loop(const queue::Core& core, std::stop_token stop, Waits waits) {
    if (!pause(stop, waits.first)) return;
    for (;;) {
        try {
            // Asked anew on each round. With the default waits, a subscription that passes its six
            // hours is picked up at the next round, about ten minutes later at most plus the
            // length of a running pass.
            auto ids = due(core);
            if (!ids.empty()) {
                auto pass = check_many(core, ids, stop, waits.gap);
                tell(core, pass.news);
            }
        } catch (const errors::Cancelled&) {
            return;
        } catch (const std::exception& e) {
            // Failures of single subscriptions are already counted inside `check_many`; what
            // arrives here, such as a failing `due`, is logged and the loop tries again after the
            // next wait.
            SPDLOG_WARN("订阅检查没做成：{}", errors::full_text(e));
        }
        if (!pause(stop, waits.every)) return;
    }
}

void install(queue::Services& services) {
    // The optional is always filled: a link that cannot be placed comes back as "post", not as
    // none.
    services.list_kind = [](std::string_view link) { return std::optional<std::string>(list_kind(link)); };
    services.sub_job_end = [](const queue::Core& core, std::int64_t item, std::optional<std::int64_t> asset, bool ok) {
        on_job_end(core, item, asset, ok);
    };
    services.sub_job_removed = [](const queue::Core& core, std::int64_t item) { on_job_removed(core, item); };
}

}  // namespace subs
