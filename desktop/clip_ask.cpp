// The clipboard prompt. The watcher notes every change of the clipboard with whether one of our
// windows had the focus then (a copy of our own is never offered); gaining the focus notes a
// change first as foreign, so a copy made just before switching back counts, and losing it notes
// one as our own, so a copy made just before switching away (or closing the window) does not;
// the offer is judged once per change or hint, when the main window gains the focus with the
// page ready. Only focus events (and a window's end) move the focus. The count only rises: a
// watcher's look that was overtaken by a focus change reports an older count, which the gate
// ignores.
#include <algorithm>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/base/text.hpp"
#include "desktop/clip.hpp"
#include "desktop/clipboard.hpp"
#include "desktop/desktop.hpp"

namespace klipso_desktop::clip_ask {

std::atomic<bool> PAGE_READY{false};

Gate& gate() {
    static auto* held = new Gate();
    return *held;
}

Focused& focused() {
    static auto* held = new Focused();
    return *held;
}

std::int64_t count() noexcept { return klipso_desktop::clipboard::change_count(); }

std::optional<std::string> read_text() { return klipso_desktop::clipboard::read_text(); }

namespace {

using Clock = std::chrono::steady_clock;

bool any_focused() {
    auto& f = focused();
    std::lock_guard guard(f.lock);
    return !f.labels.empty();
}

bool main_focused() {
    auto& f = focused();
    std::lock_guard guard(f.lock);
    return std::ranges::find(f.labels, "main") != f.labels.end();
}

void observe(std::int64_t changes, bool own) {
    auto& g = gate();
    std::lock_guard guard(g.lock);
    g.gate.observe(changes, Clock::now(), own);
}

[[noreturn]] void watcher() {
    for (;;) {
        const auto changes = count();
        const bool own = any_focused();
        observe(changes, own);
        std::this_thread::sleep_for(times().clip_watch);
    }
}

// The part after "://" up to the next "/".
std::string_view host_of(std::string_view link) {
    auto at = link.find("://");
    if (at == std::string_view::npos) return {};
    link.remove_prefix(at + 3);
    return link.substr(0, link.find('/'));
}

}  // namespace

void start(const std::filesystem::path& data) {
    if (auto hint = ::clipboard::take_hint(data, times().clip_window)) {
        const auto now = Clock::now();
        const auto age = std::chrono::duration_cast<Clock::duration>(hint->age);
        if (age <= now.time_since_epoch()) {
            SPDLOG_INFO("剪贴板提示：插件记下 {} 秒前在网页里复制过视频链接",
                        std::chrono::duration_cast<std::chrono::seconds>(hint->age).count());
            auto& g = gate();
            std::lock_guard guard(g.lock);
            g.gate.hinted(hint->url, now - age);
        }
    }
    std::thread(watcher).detach();
}

void focus_changed(std::string_view label, bool gained) {
    if (!gained) {
        // A copy the watcher has not seen yet was made while this window had the focus: it is
        // noted as our own before the window stops counting, also one whose notice is still on
        // its way when the window goes.
        bool had = false;
        {
            auto& f = focused();
            std::lock_guard guard(f.lock);
            had = std::find(f.labels.begin(), f.labels.end(), label) != f.labels.end();
        }
        if (!had) return;
        observe(klipso_desktop::clipboard::settled_change_count(), true);
        auto& f = focused();
        std::lock_guard guard(f.lock);
        std::erase(f.labels, label);
        return;
    }
    observe(count(), false);
    {
        auto& f = focused();
        std::lock_guard guard(f.lock);
        if (std::ranges::find(f.labels, label) == f.labels.end()) f.labels.emplace_back(label);
    }
    if (label == "main" && PAGE_READY.load(std::memory_order_acquire)) ask();
}

void clip_check() {
    PAGE_READY.store(true, std::memory_order_release);
    if (main_focused()) ask();
}

void ask() {
    auto held = app();
    if (!held) return;
    const auto& core = held->core;
    if (!core.settings().clipboard) return;
    const auto changes = count();
    ::clipboard::Offer offer;
    {
        auto& g = gate();
        std::lock_guard guard(g.lock);
        offer = g.gate.activate(changes, Clock::now(), times().clip_window);
    }
    if (offer.kind == ::clipboard::Offer::Kind::None) return;
    auto text = read_text();
    auto link = text ? ::clipboard::is_media_link(*text) : std::nullopt;
    if (!link) {
        SPDLOG_INFO("剪贴板提示：1 分钟内复制过，但剪贴板里不是视频链接，不问");
        return;
    }
    if (offer.kind == ::clipboard::Offer::Kind::HintedLink && text::trim(offer.link) != *link) {
        SPDLOG_INFO("剪贴板提示：插件记下的链接后来被别的复制换掉了，不问");
        return;
    }
    SPDLOG_INFO("剪贴板提示：问一句要不要下载（{}）", host_of(*link));
    core.emit_clipboard(*link);
}

}  // namespace klipso_desktop::clip_ask
