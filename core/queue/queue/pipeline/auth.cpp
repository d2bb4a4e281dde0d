// The engine context of a run and the credentials of a download: which of the extension's
// cookies, a stored in-app sign-in or the user's browser a download carries, and the job log
// line that says so.
#include <spdlog/spdlog.h>

#include "core/base/i18n.hpp"
#include "core/queue/queue/inner.hpp"
#include "core/queue/queue/pipeline.hpp"

namespace queue {

engine::Ctx ctx(const Core& core, std::uint64_t id) {
    std::stop_token cancel;
    std::stop_token stop_rec;
    {
        std::lock_guard lock(queue::inner(core).running_lock);
        if (auto it = queue::inner(core).running.find(id); it != queue::inner(core).running.end()) {
            cancel = it->second.cancel.get_token();
            stop_rec = it->second.stop_rec.get_token();
        }
    }
    // A download a public feed queued reaches public addresses only, whatever it fetches.
    auto client = core.http();
    if (auto job = core.job(id)) client = engine::client_for(std::move(client), job->req);
    engine::Ctx ctx{
        .tools = core.toolbox(),
        .client = std::move(client),
        .paths = core.paths(),
        .settings = core.settings(),
        .job = std::make_shared<JobHandle>(core, id),
        .auth = {},
        .cancel = stop_rec,
        .drop = cancel,
    };
    return ctx;
}

login::Auth auth_for(const Core& core, const model::Job& job, bool wants_login, std::stop_token stop) {
    std::optional<std::string_view> page;
    if (job.req.page_url) page = *job.req.page_url;
    std::optional<std::string_view> agent;
    if (job.req.user_agent) agent = *job.req.user_agent;
    return auth_for_url(core, job.url, page, job.req.cookies, agent, wants_login, job.eng == model::Engine::YtDlp, stop);
}

namespace {

// The impersonation target for a user agent's browser family; `fallback` when the family is
// not recognised (none: no impersonation then).
std::optional<std::string> impersonation(const Core& core, std::string_view agent,
                                         std::optional<std::string_view> fallback, std::stop_token stop) {
    auto family = login::ua_family(agent);
    if (!family) family = fallback;
    if (!family) return std::nullopt;
    auto targets = login::impersonate_targets(core.toolbox(), stop);
    return login::pick_impersonate(targets, *family, login::ua_os(agent));
}

}  // namespace

login::Auth auth_for_url(const Core& core, std::string_view link, std::optional<std::string_view> page,
                               const std::vector<login::Cookie>& cookies, std::optional<std::string_view> user_agent,
                               bool youtube_ok, bool browser_ok, std::stop_token stop) {
    try {
        const auto browser_setting = core.settings().cookies_from_browser;
        login::Plan plan;
        std::optional<login::How> how;
        {
            std::lock_guard lock(queue::inner(core).logins_lock);
            plan = login::plan(link, page, !cookies.empty(), youtube_ok, queue::inner(core).logins, browser_setting);
            if (plan.kind == login::Plan::Kind::Stored)
                if (auto* record = queue::inner(core).logins.get(plan.key)) how = record->how;
        }
        login::Auth auth;
        switch (plan.kind) {
        case login::Plan::Kind::None:
            return {};
        case login::Plan::Kind::Fresh:
            auth.cookies = cookies;
            if (user_agent) {
                auth.user_agent = std::string(*user_agent);
                auth.impersonate = impersonation(core, *user_agent, std::nullopt, stop);
            }
            auth.source = i18n::text("浏览器插件带来的登录状态");
            break;
        case login::Plan::Kind::Stored: {
            auto store = core.login_store();
            if (!store) return {};
            try {
                auth.cookies = store->cookies(login::key_domains(plan.key), stop);
            } catch (const errors::Cancelled&) {
                throw;
            } catch (const std::exception& e) {
                SPDLOG_WARN("{}{}", i18n::text("读登录存储失败："), errors::full_text(e));
                return {};
            }
            if (auth.cookies.empty()) return {};
            auth.user_agent = login::login_user_agent();
            auth.impersonate = impersonation(core, *auth.user_agent, "safari", stop);
            auto site = login::key_name(plan.key);
            auth.source = how == login::How::Verify ? i18n::fill("在 Klipso 里验证过的{site}", {{"site", site}})
                                                    : i18n::fill("Klipso 里登录的{site}账号", {{"site", site}});
            break;
        }
        case login::Plan::Kind::Browser:
            if (!browser_ok) return {};
            auth.browser = plan.key;
            auth.source = i18n::fill("{browser} 里的登录状态", {{"browser", login::browser_name(plan.key)}});
            break;
        }
        auth.dir = login::auth_dir(queue::inner(core).paths);
        return auth;
    } catch (const errors::Cancelled&) {
        throw;
    } catch (const std::exception& e) {
        SPDLOG_WARN("choosing the credentials of {}: {}", link, errors::full_text(e));
        return {};
    }
}

void note_auth(const Core& core, engine::JobHandle& job, const login::Auth& auth, const model::Job& snapshot) {
    if (auth.cookies.empty() && !auth.browser) return;
    auto now = core.now_ms();
    auto line = i18n::fill("带上了登录状态：{from}", {{"from", auth.source}});
    job.update([&](model::Job& j) { log_at(j, now, line); });

    auto youtube = [](std::string_view link) {
        auto* site = login::site_of(link);
        return site && site->id == "youtube";
    };
    if (!youtube(snapshot.url) && !(snapshot.req.page_url && youtube(*snapshot.req.page_url))) return;
    {
        std::lock_guard lock(queue::inner(core).logins_lock);
        if (!queue::inner(core).logins.tell_once("youtube")) return;
        try {
            queue::inner(core).logins.save(queue::inner(core).paths.logins());
        } catch (const std::exception& e) {
            SPDLOG_WARN("saving logins.json: {}", e.what());
        }
    }
    core.emit(model::Event{model::event::Notice{
        .key = "youtube_login",
        .title = i18n::text("这次带上了你的 YouTube 登录状态"),
        .text = i18n::text("这个视频要登录才能看。只有遇到年龄限制、会员视频、要确认不是机器人时才带；用账号大量下载，账号可能被 YouTube 限制。"),
    }});
}

login::Auth auth_for_url(const Core& core, std::string_view link, std::stop_token stop) {
    return auth_for_url(core, link, std::nullopt, {}, std::nullopt, false, true, stop);
}

}  // namespace queue
