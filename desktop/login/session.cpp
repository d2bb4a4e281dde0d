// The life of one sign-in: opening it, the poller that sees a table site signed in, the bar's
// "done" and "cancel", the main window's close, and `end`, through which every ending goes so
// that the first one wins and later ones find nothing. The sign-in commands that call these are
// in the sign-in group of desktop/commands/.
#include <algorithm>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/util.hpp"
#include "core/net/net.hpp"
#include "desktop/commands/door.hpp"
#include "desktop/desktop.hpp"
#include "desktop/login/login.hpp"
#include "desktop/main_loop.hpp"

namespace klipso_desktop::login {

namespace {

std::int64_t now_secs() { return util::now_ms() / 1000; }

// Runs `work` on a thread of its own after `wait`.
void later(std::chrono::milliseconds wait, std::function<void()> work) {
    // The thread is detached and outlives the caller, so `work` has to own what it uses; the
    // callers capture the core and the generation by value.
    std::thread([wait, work = std::move(work)] {
        std::this_thread::sleep_for(wait);
        try {
            work();
        } catch (const std::exception& error) {
            SPDLOG_WARN("登录窗口：{}", error.what());
        }
    }).detach();
}

bool window_exists() {
    bool there = false;
    // A main loop that does not take the step up in time counts as no window, which also ends the
    // wait in login_open.
    if (!main_loop::call([&] { there = shell::exists(WINDOW); }, waits().main_thread)) return false;
    return there;
}

std::optional<std::size_t> end_session(const queue::Core* core, std::optional<::login::How> how,
                                       std::optional<std::uint64_t> gen) {
    std::optional<Session> ended;
    {
        std::lock_guard guard(state().session_lock);
        // The check and the removal share one lock, so of several endings racing for a session
        // just one gets it. A caller holding generation 3 leaves a session of generation 4 alone;
        // without a generation, whichever session is open is ended.
        if (!state().session || (gen && state().session->gen != *gen)) return std::nullopt;
        ended = std::exchange(state().session, std::nullopt);
    }
    std::size_t retried = 0;
    // Without an outcome nothing is marked or retried: the sign-in was cancelled or closed. The
    // core is null only when called through end_unchecked, which passes no outcome either.
    if (how && core) {
        core->login_mark(ended->site, *how, util::now_ms());
        // Downloads that began waiting after the window opened are added once each: jobs 5 and 7
        // with 7 and 9 waiting give 5, 7, 9.
        auto ids = ended->jobs;
        for (auto id : core->login_waiting(ended->site))
            if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
        retried = core->login_retry(ids);
    }
    SPDLOG_INFO("登录窗口结束：{} {}，重试了 {} 个任务", ended->site, ended->kind == Kind::Verify ? "Verify" : "Login",
                retried);
    // Runs after session_lock is released, because it can wait for the main thread, and the
    // page-load handler there takes the same lock.
    destroy_window();
    if (how) tell_main("done", *ended, retried, how);
    else tell_main("closed", *ended, 0, std::nullopt);
    return retried;
}

::login::How outcome_of(std::string_view site, std::size_t written) {
    // A site outside the table has no known sign-in cookies to look for, so the number of cookies
    // just written decides: 3 written means Login, 0 means Verify. A table site is judged by the
    // store, and a failed read counts as Verify.
    if (!::login::site_by_id(site)) return written > 0 ? ::login::How::Login : ::login::How::Verify;
    try {
        return ::login::logged_in(site, all_cookies(), now_secs()) ? ::login::How::Login : ::login::How::Verify;
    } catch (...) {
        return ::login::How::Verify;
    }
}

}  // namespace

json::Value to_json(const Opened& opened) {
    json::Value out = json::Value::object();
    out["site"] = opened.site;
    out["name"] = ::login::key_name(opened.site);
    out["kind"] = std::string(to_text(opened.kind));
    out["waiting"] = opened.waiting;
    out["url"] = opened.url;
    return out;
}

std::expected<std::string, std::string> target_url(std::string_view site, bool verify,
                                                   const std::optional<std::string>& url) {
    std::optional<std::string> given;
    // A given address counts only when it is http(s) and belongs to the site's key; otherwise it
    // is dropped silently and the fallbacks below decide.
    if (url && (url->starts_with("http://") || url->starts_with("https://")) && ::login::url_in_key(*url, site))
        given = url;
    const auto* row = ::login::site_by_id(site);
    std::optional<std::string> chosen;
    // A sign-in to a table site goes to the row's login address even when a page was given. A
    // verification prefers the given page, since that is where the site asked for it, and falls
    // back to the row.
    if (!verify) chosen = row ? std::optional<std::string>(std::string(row->login_url)) : given;
    else chosen = given ? given : row ? std::optional<std::string>(std::string(row->login_url)) : std::nullopt;
    if (!chosen && site.starts_with("host:")) {
        const auto host = site.substr(5);
        if (!host.empty() && host.find_first_of(" /@") == std::string_view::npos)
            chosen = "https://" + std::string(host) + "/";
    }
    if (!chosen) return std::unexpected(i18n::text("不知道要打开哪个网址"));
    try {
        (void)net::Url::parse(*chosen);
    } catch (...) {
        return std::unexpected(e(std::current_exception()));
    }
    return *chosen;
}

Opened login_open(const queue::Core& core, std::optional<std::string> url, std::optional<std::string> site,
                  std::optional<std::uint64_t> job, std::optional<std::string> kind) {
    bool verify = kind == "verify";
    std::optional<std::string> address = std::move(url);
    queue::JobRef found = job ? core.job(*job) : nullptr;
    // A known job's own address replaces the `url` argument, its page being preferred to its
    // download address when that page starts with "http".
    if (found)
        address = found->req.page_url && found->req.page_url->starts_with("http") ? *found->req.page_url : found->url;

    std::string key;
    // A named site wins over the one derived from the address, and an empty name counts as none
    // given.
    if (site && !site->empty()) {
        if (!::login::site_by_id(*site) && !site->starts_with("host:"))
            throw Refusal(i18n::fill("不认识的网站：{site}", {{"site", *site}}));
        key = *site;
    } else {
        auto derived = address ? ::login::site_key(*address) : std::nullopt;
        if (!derived) throw Refusal(i18n::text("不知道要登录哪个网站"));
        key = std::move(*derived);
    }
    if (key == "youtube") verify = false;
    auto target = target_url(key, verify, address);
    if (!target) throw Refusal(target.error());

    auto jobs = core.login_waiting(key);
    // The job that asked goes first unless it is already among the waiting ones, so it is retried
    // even if the core does not list it.
    if (found && std::ranges::find(jobs, found->id) == jobs.end()) jobs.insert(jobs.begin(), found->id);

    std::vector<std::string> marks;
    try {
        // Taken before the window opens, as the baseline the poller compares with. If the store
        // cannot be read the baseline stays empty, and any sign-in marks found later count as new.
        marks = login_marks(key, all_cookies());
    } catch (...) {
    }

    // One opening at a time, from taking the session to showing it: two at once would build or
    // reuse one window in turns, and it could end with one call's title over another's page,
    // or a page loaded into a site view whose rules were not in yet. The last call to take the
    // lock is the last one installed and the last one shown.
    static std::mutex opening;
    std::lock_guard one(opening);

    // The previous window is being torn down: a new one is built only once it has gone.
    if (state().replacing.exchange(false)) {
        // Bounded: with the default waits, 60 looks 50 ms apart pause for about 3 seconds in all,
        // after which opening goes on even if the old window is still there.
        const auto w = waits();
        for (int look = 0; look < w.gone_looks && window_exists(); ++look) std::this_thread::sleep_for(w.gone_step);
    }

    Session session;
    session.gen = ++state().next_gen;
    session.site = key;
    session.jobs = std::move(jobs);
    session.host = ::login::host_of(*target).value_or("");
    session.secure = target->starts_with("https://");
    session.marks = std::move(marks);
    session.url = *target;
    session.kind = verify ? Kind::Verify : Kind::Login;
    std::optional<Session> replaced;
    {
        std::lock_guard guard(state().session_lock);
        // Installs a copy, because the local session is still needed for showing and reporting.
        // The replaced session does not go through `end`: its window may be reused, so it must not
        // be torn down.
        replaced = std::exchange(state().session, session);
    }
    if (replaced) tell_main("closed", *replaced, 0, std::nullopt);

    if (auto failed = show(session, *target)) {
        {
            std::lock_guard guard(state().session_lock);
            // The session may have ended while `show` was waiting, so it is cleared only if it is
            // still this one.
            if (state().session && state().session->gen == session.gen) state().session.reset();
        }
        throw Refusal(i18n::fill("登录窗口打不开：{err}", {{"err", *failed}}));
    }
    // Ended meanwhile (closed, cancelled): its "closed" went out, and no "open" may follow it.
    bool current = false;
    {
        std::lock_guard guard(state().session_lock);
        current = state().session && state().session->gen == session.gen;
    }
    if (current) tell_main("open", session, 0, std::nullopt);
    // The poller recognises a sign-in by the marks of a table site; for a "host:" site the user
    // has to press "done".
    if (current && ::login::site_by_id(key)) spawn_poller(core, session.gen);
    return Opened{.site = key, .url = *target, .kind = session.kind, .waiting = session.jobs.size()};
}

void spawn_poller(const queue::Core& core, std::uint64_t gen) {
    std::thread([core, gen] {
        while (!QUITTING) {
            std::this_thread::sleep_for(waits().poll);
            if (QUITTING) return;
            std::string site;
            std::vector<std::string> before;
            {
                std::lock_guard guard(state().session_lock);
                // A session that ended or was replaced stops its poller here, so no poller acts on
                // a later sign-in.
                if (!state().session || state().session->gen != gen) return;
                site = state().session->site;
                before = state().session->marks;
            }
            std::vector<::login::Cookie> cookies;
            try {
                cookies = all_cookies();
            } catch (...) {
                // A failed read costs one round only; the next one tries again.
                continue;
            }
            auto now = login_marks(site, cookies);
            // Having marks is not enough, as the user may have been signed in already: "a=1"
            // before and "a=1" now goes on, "a=2" ends the sign-in. No marks at all is never a
            // success. The lists are sorted, so cookie order does not matter.
            if (!now.empty() && now != before) {
                (void)end(core, ::login::How::Login, gen);
                return;
            }
        }
    }).detach();
}

void login_done(const queue::Core& core) {
    std::string site;
    std::uint64_t gen = 0;
    std::vector<::login::BrowserCookie> pending;
    {
        std::lock_guard guard(state().session_lock);
        if (!state().session) return;
        site = state().session->site;
        gen = state().session->gen;
        // Taken out under the lock, so a second "done" during the settling time does not write the
        // same cookies again.
        pending = std::exchange(state().session->pending, {});
    }
    std::size_t written = 0;
    if (!pending.empty()) {
        try {
            // Waits for the main thread, so session_lock must not be held here.
            written = set_cookies(pending);
            SPDLOG_INFO("在浏览器里登录：{} 写进了浏览器里的 {} 个 cookie", site, written);
        } catch (...) {
            SPDLOG_WARN("在浏览器里登录：{} 的 cookie 没写进登录存储：{}", site, errors::full_text(std::current_exception()));
        }
    }
    const auto how = outcome_of(site, written);
    // The generation is fixed now, before the delay: if another sign-in opens meanwhile, this
    // ending finds a different one and does nothing.
    later(waits().settle, [core, how, gen] { (void)end(core, how, gen); });
}

void login_cancel(const queue::Core& core) {
    std::optional<std::uint64_t> gen;
    {
        std::lock_guard guard(state().session_lock);
        if (state().session) gen = state().session->gen;
    }
    if (gen) later(waits().settle, [core, gen] { (void)end(core, std::nullopt, gen); });
}

void login_close(const queue::Core& core, std::optional<std::uint64_t> job) {
    std::optional<std::uint64_t> gen;
    {
        std::lock_guard guard(state().session_lock);
        auto& s = state().session;
        // With a job given, only a session that lists that job is closed; without one, whichever
        // is open.
        if (s && (!job || std::ranges::find(s->jobs, *job) != s->jobs.end())) gen = s->gen;
    }
    if (gen) (void)end(core, std::nullopt, gen);
}

std::optional<std::size_t> end(const queue::Core& core, std::optional<::login::How> how, std::optional<std::uint64_t> gen) {
    return end_session(&core, how, gen);
}

// Tests for a value, not for the count: an ended session answers 0 retried here, which still has
// to read as true.
bool end_unchecked() { return end_session(nullptr, std::nullopt, std::nullopt).has_value(); }

}  // namespace klipso_desktop::login
