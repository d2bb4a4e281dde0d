// Settings, presets, sign-in records and sniffed media held by the core.
#include <spdlog/spdlog.h>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/platform/languages.hpp"
#include "core/queue/queue/inner.hpp"

namespace queue {

// Keeps the core's settings, presets, sign-in records and sniffed media current, with a separate
// lock for each. A settings patch is merged over the present values, saved, installed as a new
// tool box and then as settings, and finally announced by an event. Reloading joins that path at
// the install step and saves nothing. For sign-ins, the ids of failed jobs found waiting on a site
// can be passed to the retry, which flags each one before acting on it. Sniffed items wait in a
// short list until they are taken by URL.
config::Settings Core::patch_settings(const json::Value& patch) const {
    auto current = settings();
    json::Value merged = config::to_json(current);
    if (patch.is_object())
        for (const auto& [key, value] : patch.items()) merged[key] = value;
    auto next = config::read_settings(json::Reader(merged));

    // The merged JSON holds only the key's hint, so an unmentioned key must be put back by hand. A
    // patch that names llmApiKey, even to blank it, skips this.
    bool has_key = patch.is_object() && patch.contains("llmApiKey");
    if (!has_key) {
        auto& services = inner_->options.services;
        bool keep = text::trim(current.llm_base_url).empty() ||
                    services.llm_origin(next.llm_base_url) == services.llm_origin(current.llm_base_url);
        // The stored key goes only to an endpoint of the same origin.
        next.llm_api_key = keep ? current.llm_api_key : std::string();
    }
    bool names_model = patch.is_object() && (patch.contains("llmBaseUrl") || patch.contains("llmModel"));
    // Vision belongs to the old model, so a real change of address or model resets it. Sending the
    // same values again leaves it alone.
    if (names_model && !patch.contains("llmVision") &&
        (next.llm_base_url != current.llm_base_url || next.llm_model != current.llm_model))
        next.llm_vision.clear();
    next = std::move(next).with_hint();
    set_settings(next);
    // The event carries the front ends' form: the key's hint, never the key.
    emit(model::Event{model::event::Settings{config::to_json(next)}});
    return next;
}

namespace {
// Makes the settings current: the language, a tool box built from them, then the settings.
void install(detail::State& in, config::Settings next) {
    (void)i18n::apply(next.language, platform::preferred_languages());
    // Built before any lock is taken, so readers wait only for the swap, and before next is moved
    // from below.
    auto box = tools::Toolbox::from_settings(next, in.options.sidecar_dir, in.paths.root).with_runner(in.runner);
    {
        std::unique_lock lock(in.toolbox_lock);
        in.toolbox = std::move(box);
    }
    std::unique_lock lock(in.settings_lock);
    in.settings = std::move(next);
}
}  // namespace

void Core::set_settings(config::Settings next) const {
    next = std::move(next).with_hint();
    // Saving comes first: if it throws, the running settings and tool box stay as they were.
    next.save(inner_->paths.settings());
    install(*inner_, std::move(next));
    kick();
}

void Core::reload_settings() const {
    auto& reader = inner_->settings_reader;
    // A configured settings_reader takes the place of the settings file.
    install(*inner_, reader ? reader->read() : config::Settings::load(inner_->paths.settings()));
}

void Core::set_presets(std::vector<Preset> list) const {
    inner_->options.services.save_presets(list, inner_->paths.presets());
    std::unique_lock lock(inner_->presets_lock);
    inner_->presets = std::move(list);
}

void Core::set_login_store(std::shared_ptr<login::Store> store) const {
    std::unique_lock lock(inner_->login_store_lock);
    inner_->login_store = std::move(store);
}

void Core::login_mark(std::string_view key, login::How how, std::optional<std::int64_t> at) const {
    // Held through the save as well, so that files are written in the same order as the changes. A
    // failed save is only logged and the mark stays in memory.
    std::lock_guard lock(inner_->logins_lock);
    inner_->logins.mark(key, how, at);
    try {
        inner_->logins.save(inner_->paths.logins());
    } catch (const std::exception& e) {
        SPDLOG_WARN("saving logins.json: {}", e.what());
    }
}

bool Core::login_forget(std::string_view key) const {
    std::lock_guard lock(inner_->logins_lock);
    auto removed = std::erase_if(inner_->logins.sites, [&](const login::Record& r) { return r.site == key; });
    if (removed == 0) return false;
    try {
        inner_->logins.save(inner_->paths.logins());
    } catch (const std::exception& e) {
        SPDLOG_WARN("saving logins.json: {}", e.what());
    }
    return true;
}

std::vector<std::uint64_t> Core::login_waiting(std::string_view key) const {
    std::vector<std::uint64_t> ids;
    for (const auto& j : jobs()) {
        if (j->state != model::JobState::Failed || !j->fail) continue;
        if (j->fail->code != errors::ErrorCode::NeedLogin && j->fail->code != errors::ErrorCode::NeedVerify) continue;
        // A job matches by its own URL or by the page it was requested from.
        if (login::url_in_key(j->url, key) || (j->req.page_url && login::url_in_key(*j->req.page_url, key)))
            ids.push_back(j->id);
    }
    return ids;
}

std::size_t Core::login_retry(const std::vector<std::uint64_t>& ids) const {
    std::size_t count = 0;
    for (auto id : ids) {
        auto j = job(id);
        // Jobs may have gone or moved on since the ids were gathered; those are skipped and not
        // counted.
        if (!j || j->state != model::JobState::Failed) continue;
        emit_job(*this, change_job(*inner_, id, [](model::Job& job) { job.wants_login = true; }));
        try {
            act(id, model::JobAction::Retry);
            ++count;
        } catch (const std::exception&) {
        }
    }
    return count;
}

void Core::push_sniffed(json::Value item) const {
    {
        std::lock_guard lock(inner_->sniffed_lock);
        auto& list = inner_->sniffed;
        const auto url = item.value("url", std::string());
        std::erase_if(list, [&](const json::Value& v) { return v.value("url", std::string()) == url; });
        // The list gets a copy because the event takes the original. When 50 are held, a new url
        // pushes out the oldest at the back.
        list.push_front(item);
        while (list.size() > 50) list.pop_back();
    }
    emit(model::Event{model::event::Sniffed{std::move(item)}});
}

std::optional<json::Value> Core::take_sniffed(std::string_view url) const {
    std::lock_guard lock(inner_->sniffed_lock);
    auto& list = inner_->sniffed;
    for (auto it = list.begin(); it != list.end(); ++it) {
        auto u = it->find("url");
        if (u != it->end() && u->is_string() && u->get_ref<const std::string&>() == url) {
            // Moved out before erase destroys the element; returning at once avoids using the dead
            // iterator.
            json::Value out = std::move(*it);
            list.erase(it);
            return out;
        }
    }
    return std::nullopt;
}

}  // namespace queue
