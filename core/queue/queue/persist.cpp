// queue.json: saving the job list and bringing it back when the owner opens.
#include <algorithm>
#include <limits>

#include <spdlog/spdlog.h>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/platform/files.hpp"
#include "core/queue/queue/inner.hpp"
#include "core/queue/recordings.hpp"

namespace fs = std::filesystem;

namespace queue {

namespace {

constexpr std::size_t KEEP_DONE = 30;

fs::path queue_file(const config::Paths& paths) { return paths.root / "queue.json"; }

// What is written of a job: its request without cookies and credential headers, and every
// tool text with the credentials it may quote masked.
json::Value entry(const model::Job& job, bool held) {
    auto req = job.req.without_secrets();
    if (req.raw_args) req.raw_args = mask_args(*req.raw_args);
    model::Job shown = job;
    if (shown.fail) shown.fail->raw = login::redact(shown.fail->raw, job.req.cookies);
    for (auto& line : shown.log) line.text = login::redact(line.text, job.req.cookies);
    shown.req = {};
    json::Value e = json::Value::object();
    e["req"] = model::to_json(req);
    e["title"] = job.title;
    e["pri"] = job.pri;
    e["err"] = job.err ? json::Value(*job.err) : json::Value(nullptr);
    e["job"] = model::to_json(shown);
    if (held) e["held"] = true;
    return e;
}

// ---- Reading saved values; anything of another type is left as adding set it ----

// A JSON integer within signed 64 bits; a float, a text or a larger number is none.
std::optional<std::int64_t> i64_of(const json::Value& obj, std::string_view key) {
    auto v = json::at(obj, {key});
    if (!v || !v->is_number_integer()) return std::nullopt;
    return json::integer_at(obj, {key});
}

template <class T, class Read>
std::optional<T> record_of(const json::Value& obj, std::string_view key, Read read) {
    auto v = json::at(obj, {key});
    if (!v || !v->is_object()) return std::nullopt;
    try {
        return read(json::Reader(*v));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<model::Phase> phase_of(const json::Value& obj) {
    auto v = json::at(obj, {"phase"});
    if (!v) return std::nullopt;
    try {
        return model::read_phase(json::Reader(*v));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::deque<model::LogLine> log_of(const json::Value& arr) {
    std::deque<model::LogLine> out;
    for (const auto& line : arr) {
        model::LogLine l;
        if (line.is_array()) {
            if (line.size() > 0 && line[0].is_number_integer()) {
                if (!line[0].is_number_unsigned() ||
                    line[0].get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                    l.time = line[0].get<std::int64_t>();
            }
            if (line.size() > 1 && line[1].is_string()) l.text = line[1].get<std::string>();
            if (line.size() > 2 && line[2].is_string()) {
                auto lv = line[2].get<std::string>();
                if (lv == "err" || lv == "warn") l.level = lv;
            }
        }
        out.push_back(std::move(l));
    }
    while (out.size() > model::Job::LOG_CAP) out.pop_front();
    return out;
}

// When a recording's raw data was last written: the newest direct entry of a folder, the
// file's own time, else now.
std::int64_t last_write_ms(const fs::path& raw, std::int64_t now) {
    auto ms = [](std::chrono::system_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    };
    std::error_code ec;
    auto st = fs::symlink_status(raw, ec);
    if (ec) return now;
    if (fs::is_directory(st)) {
        std::optional<std::int64_t> newest;
        for (auto it = fs::directory_iterator(raw, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (auto t = platform::modified_no_follow(it->path())) newest = std::max(newest.value_or(ms(*t)), ms(*t));
        }
        return newest.value_or(now);
    }
    if (auto t = platform::modified_no_follow(raw)) return ms(*t);
    return now;
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

void Core::persist_queue() const {
    inner_->saves_asked.fetch_add(1, std::memory_order_acq_rel);
    flush_queue();
}

void Core::save_queue_soon() const {
    auto& in = *inner_;
    // A restore saves once at its end.
    if (!in.owner || in.restoring.load(std::memory_order_acquire)) return;
    in.saves_asked.fetch_add(1, std::memory_order_acq_rel);
    if (in.save_queued.exchange(true, std::memory_order_acq_rel)) return;
    // Once shut down the core runs no thread: the ask stays counted and shutdown writes it.
    spawn([core = *this](std::stop_token) {
        // Cleared before the turn is taken: an ask that comes after this starts a save of its
        // own, which finds nothing left to write when this one took it along.
        queue::inner(core).save_queued.store(false, std::memory_order_release);
        core.flush_queue();
    });
}

void Core::flush_queue() const {
    auto& in = *inner_;
    if (!in.owner || in.restoring.load(std::memory_order_acquire)) return;
    std::lock_guard turn(in.save_lock);
    // Read inside the turn, before the snapshot: every ask counted so far changed the table
    // before it, so this save holds them all.
    const auto asked = in.saves_asked.load(std::memory_order_acquire);
    if (in.saves_written >= asked) return;
    auto all = jobs();
    std::set<std::uint64_t> held;
    {
        std::lock_guard lock(in.held_lock);
        held = in.held;
    }
    std::vector<const JobRef*> chosen;
    chosen.reserve(all.size());
    for (const auto& j : all)
        if (j->state != model::JobState::Done) chosen.push_back(&j);
    std::vector<const JobRef*> done;
    for (auto it = all.rbegin(); it != all.rend() && done.size() < KEEP_DONE; ++it)
        if ((*it)->state == model::JobState::Done) done.push_back(&*it);
    chosen.insert(chosen.end(), done.rbegin(), done.rend());

    decltype(in.saved) now;
    now.reserve(chosen.size());
    std::string out = "[";
    for (const auto* j : chosen) {
        const auto id = (*j)->id;
        const bool is_held = held.contains(id);
        auto& text = now[id];
        auto old = in.saved.find(id);
        if (old != in.saved.end() && old->second.held == is_held && old->second.seen.is(*j))
            text = std::move(old->second);
        else
            text = {.seen = JobSeen(*j), .held = is_held, .text = json::dump(entry(**j, is_held))};
        if (out.size() > 1) out += ',';
        out += text.text;
    }
    out += ']';
    in.saved = std::move(now);
    try {
        platform::write_atomic(queue_file(in.paths), out);
        in.saves_written = asked;
    } catch (const std::exception& e) {
        SPDLOG_WARN("saving queue.json: {}", e.what());
    }
}

namespace {

// queue.json's list of saved jobs; none when there is no file, and a file that is not a list
// is put aside so that the next save does not overwrite what someone may want back.
std::optional<json::Value> read_saved(const fs::path& path) {
    json::Value saved;
    bool readable = false;
    try {
        auto text = platform::read_regular(path, recordings::QUEUE_FILE_MAX);
        saved = json::parse(text);
        readable = saved.is_array();
        if (!readable) platform::move_aside(path, "queue.json is not a list of jobs");
    } catch (const fs::filesystem_error& e) {
        if (e.code() != std::errc::no_such_file_or_directory) platform::move_aside(path, e.what());
    } catch (const std::exception& e) {
        platform::move_aside(path, e.what());
    }
    if (!readable) return std::nullopt;
    return saved;
}

// Restored jobs are numbered after every saved one: a front end that still holds an id from
// before the restart must find no job rather than another one (a "remove" on a stale id would
// otherwise delete a stranger's files).
void number_after(detail::State& in, const json::Value& saved) {
    std::uint64_t past = 0;
    for (const auto& element : saved)
        if (auto j = json::at(element, {"job"}); j && j->is_object())
            if (auto id = json::at(*j, {"id"}); id && id->is_number_unsigned()) past = std::max(past, id->get<std::uint64_t>());
    if (past < std::numeric_limits<std::uint64_t>::max() / 2) {
        auto next = in.next_id.load();
        while (next <= past && !in.next_id.compare_exchange_weak(next, past + 1)) {
        }
    }
}

// Adds a saved request again. A request that no longer passes loses the part that fails, one
// part at a time, and comes back with the rest rather than vanishing.
JobRef add_again(const Core& core, model::AddRequest req) {
    JobRef added;
    std::vector<std::string> dropped;
    for (int attempt = 0; attempt < 4 && !added; ++attempt) {
        try {
            added = core.add(req);
        } catch (const std::exception& e) {
            if (attempt == 0 && req.section) {
                req.section.reset();
                dropped.push_back(std::string("section: ") + e.what());
            } else if (attempt <= 1 && req.preset) {
                req.preset.reset();
                dropped.push_back(std::string("preset: ") + e.what());
            } else if (attempt <= 2 && (req.raw_args || req.output_dir || !req.headers.empty() || req.user_agent)) {
                req.raw_args.reset();
                req.output_dir.reset();
                req.headers.clear();
                req.user_agent.reset();
                dropped.push_back(std::string("tool settings: ") + e.what());
            } else {
                SPDLOG_WARN("queue.json: a saved job cannot be added again ({}): {}", req.url, e.what());
                break;
            }
        }
    }
    if (added)
        for (const auto& d : dropped) SPDLOG_WARN("queue.json: job {} restored without its {}", added->id, d);
    return added;
}

// Puts the saved job's state back on its new job: finished jobs as they ended, an interrupted
// recording to be finished off, a list waiting for its choice, anything else paused or queued.
void restore_fields(model::Job& j, const json::Value& saved_job, const std::optional<std::string>& title, bool held,
                    std::int64_t now) {
    auto state = json::string_at(saved_job, {"state"}).value_or("");
    j.boost = false;
    if (title) {
        j.title = *title;
        auto u = json::at(saved_job, {"untitled"});
        j.untitled = u && u->is_boolean() ? u->get<bool>() : text::contains(*title, "正在读取");
    }
    if (auto log = json::at(saved_job, {"log"}); log && log->is_array() && !log->empty()) j.log = log_of(*log);
    auto rec = record_of<model::Rec>(saved_job, "rec", model::read_rec);
    auto phase = phase_of(saved_job);
    auto paused_like = [&] {
        j.state = model::JobState::Pause;
        auto p = json::string_at(saved_job, {"path"});
        j.path = p && path_exists(*p) ? std::optional<fs::path>(*p) : std::nullopt;
        j.assetId = i64_of(saved_job, "assetId");
        if (!held) log_at(j, now, i18n::text("Klipso 重新打开，任务已恢复，点继续接着下"));
    };
    if (state == "done" || state == "failed") {
        j.state = state == "done" ? model::JobState::Done : model::JobState::Failed;
        j.phase = phase.value_or(model::Phase::Done);
        j.size = json::number_at(saved_job, {"size"}).value_or(0.0);
        j.got = json::number_at(saved_job, {"got"}).value_or(0.0);
        j.fmt = json::string_at(saved_job, {"fmt"}).value_or("");
        j.dur = json::string_at(saved_job, {"dur"}).value_or("");
        j.thumb = json::string_at(saved_job, {"thumb"});
        j.when = json::string_at(saved_job, {"when"});
        j.err = json::string_at(saved_job, {"err"});
        j.audio = json::boolean_at(saved_job, {"audio"}).value_or(false);
        auto p = json::string_at(saved_job, {"path"});
        j.path = p ? std::optional<fs::path>(*p) : std::nullopt;
        j.assetId = i64_of(saved_job, "assetId");
        j.doneAt = i64_of(saved_job, "doneAt");
        j.fail = record_of<errors::Failure>(saved_job, "fail", errors::read_failure);
        j.retryAt = i64_of(saved_job, "retryAt");
        j.playlist = record_of<model::PlaylistRef>(saved_job, "playlist", model::read_playlist_ref);
        j.gallery = record_of<model::GalleryState>(saved_job, "gallery", model::read_gallery_state);
        j.wants_login = j.fail && (j.fail->code == errors::ErrorCode::NeedLogin ||
                                   j.fail->code == errors::ErrorCode::NeedVerify);
    } else if (rec && rec->raw) {
        j.state = model::JobState::Queue;
        j.phase = model::Phase::Merge;
        j.live = true;
        if (!rec->until) rec->until = last_write_ms(*rec->raw, now);
        rec->stopping = true;
        rec->interrupted = true;
        j.rec = rec;
        j.fmt = json::string_at(saved_job, {"fmt"}).value_or("");
        j.thumb = json::string_at(saved_job, {"thumb"});
        j.got = json::number_at(saved_job, {"got"}).value_or(0.0);
        log_at(j, now, i18n::text("Klipso 上次退出时还在录这个直播，正在把录到的部分整理好"));
    } else if (json::boolean_at(saved_job, {"choose"}).value_or(false)) {
        j.state = model::JobState::Pause;
        j.phase = model::Phase::Probe;
        j.choose = true;
        if (auto e = json::at(saved_job, {"entries"}); e && e->is_array()) {
            try {
                j.entries = model::read_entries(json::Reader(*e));
            } catch (const std::exception&) {
            }
        }
        j.thumb = json::string_at(saved_job, {"thumb"});
        j.listKind = json::string_at(saved_job, {"listKind"});
    } else if (state == "pause") {
        paused_like();
    } else if (!phase || *phase == model::Phase::Probe || json::string_at(saved_job, {"phase"}) == std::nullopt) {
        j.state = model::JobState::Queue;
        log_at(j, now, i18n::text("Klipso 重新打开，接着读取视频信息"));
    } else {
        paused_like();
    }
}

}  // namespace

void Core::restore_queue() const {
    auto& in = *inner_;
    in.restoring.store(true, std::memory_order_release);
    if (auto saved = read_saved(queue_file(in.paths))) {
        number_after(in, *saved);
        for (const auto& element : *saved) {
            auto req_v = json::at(element, {"req"});
            if (!req_v) continue;
            model::AddRequest req;
            try {
                req = model::AddRequest::from_json(*req_v);
            } catch (const std::exception& e) {
                SPDLOG_WARN("queue.json: a saved request cannot be read: {}", e.what());
                continue;
            }
            JobRef added = add_again(*this, std::move(req));
            if (!added) continue;

            auto title = json::string_at(element, {"title"});
            static const json::Value no_job = json::Value::object();
            const json::Value* jp = json::at(element, {"job"});
            const json::Value& saved_job = jp && jp->is_object() ? *jp : no_job;
            bool held = json::boolean_at(element, {"held"}).value_or(false);
            auto now = now_ms();
            auto restored =
                change_job(in, added->id, [&](model::Job& j) { restore_fields(j, saved_job, title, held, now); });
            emit_job(*this, restored);
            if (held && restored && restored->state == model::JobState::Pause) {
                {
                    std::lock_guard lock(in.held_lock);
                    in.held.insert(restored->id);
                }
                std::lock_guard lock(in.restored_held_lock);
                in.restored_held.insert(restored->id);
            }
        }
    }
    in.restoring.store(false, std::memory_order_release);
    persist_queue();
}

}  // namespace queue
