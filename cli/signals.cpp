/*
 * Ends the process in one place, whether a command finished or a signal came. block_signals masks
 * the watched signals before threads exist, and on_signals starts the thread that takes them with
 * sigwait, so the handling runs as ordinary code, free of the limits on signal handlers. A
 * registered Saver lets the first Ctrl-C stop a recording, in this process's core or in the
 * desktop application. On the way out, exit_path uses it to report what a recording leaves behind.
 */
#include <pthread.h>
#include <signal.h>

#include <csignal>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "cli/backends.hpp"
#include "cli/cli.hpp"
#include "core/base/i18n.hpp"
#include "core/queue/recordings.hpp"

namespace fs = std::filesystem;

namespace klipso {

// Set just before the first stop request of a Ctrl-C and not cleared again here.
std::atomic<bool> CTRL_C_SAVED{false};

namespace {

// Guards SAVER, which the command and the signal threads both use. Callers get a shared_ptr copy,
// so the object outlives the lock.
std::mutex SAVER_LOCK;
std::shared_ptr<const Saver> SAVER;

// One set for both the mask and sigwait: a signal that is masked but not waited for would stay
// pending unseen, and one that is not masked could end the process directly.
sigset_t watched() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

// One way out for the entry and every watcher: the first caller ends the process, a second one
// waits here until it has.
std::mutex EXITING;

[[noreturn]] void exit_path(int status, bool interrupted = false) noexcept {
    EXITING.lock();
    auto held = saver();
    // The leftovers are listed before the tools are killed, because their end can change the job
    // states that the list is made from. Each step has its own try block: an exception leaving
    // this noexcept function would terminate the process and skip the remaining steps.
    std::vector<fs::path> left;
    if (held) {
        try {
            left = held->leftovers();
        } catch (...) {
        }
    }
    try {
        tools::kill_all();
    } catch (...) {
    }
    if (held) {
        try {
            held->left_behind(left);
        } catch (...) {
        }
        // After the tools are gone, so that none writes the file again.
        if (interrupted) {
            try {
                held->drop_unfinished();
            } catch (...) {
            }
        }
    }
    // std::_Exit flushes no streams and runs no destructors, so detached threads cannot meet
    // destroyed globals, but stdout has to be flushed by hand.
    std::fflush(stdout);
    std::_Exit(status);
}

// The Ctrl-C state: a first one during a recording stops it (on a thread of its own, so that
// SIGTERM and SIGHUP still end the process meanwhile); one that comes while that runs waits
// for it and then ends the process.
struct Interrupt {
    std::mutex lock;
    // Set after a stop that took effect: the next Ctrl-C ends the process even if the recording is
    // still being saved.
    bool tried = false;
    bool stopping = false;
    bool pending = false;
};
Interrupt INTERRUPT;

void on_interrupt() {
    std::shared_ptr<const Saver> held;
    bool stop_first = false;
    {
        // The choice is made under the lock. Pressed once during a recording, stopping becomes
        // true and the thread below starts; pressed again meanwhile, pending is set and that
        // thread exits with 130; pressed after it, tried is true and the exit comes at once.
        std::lock_guard guard(INTERRUPT.lock);
        if (INTERRUPT.stopping) {
            INTERRUPT.pending = true;
            return;
        }
        held = saver();
        stop_first = !INTERRUPT.tried && held && held->recording;
        INTERRUPT.stopping = stop_first;
    }
    if (!stop_first) exit_path(130, true);
    std::thread([held] {
        bool stopped = false;
        try {
            stopped = held->stop_recording();
        } catch (...) {
        }
        // No recording was stopped, so there is nothing to wait for and this counts as a plain
        // interrupt.
        if (!stopped) exit_path(130, true);
        bool again = false;
        {
            std::lock_guard guard(INTERRUPT.lock);
            INTERRUPT.tried = true;
            INTERRUPT.stopping = false;
            again = INTERRUPT.pending;
        }
        // Without a second Ctrl-C the process goes on, so that the command can finish the saved
        // recording and exit by itself.
        if (again) exit_path(130, true);
    }).detach();
}

}  // namespace

void set_saver(std::shared_ptr<const Saver> value) {
    std::lock_guard guard(SAVER_LOCK);
    // The first saver stays for the life of the process; later ones are dropped.
    if (!SAVER) SAVER = std::move(value);
}

std::shared_ptr<const Saver> saver() {
    std::lock_guard guard(SAVER_LOCK);
    return SAVER;
}

// Writing to a closed pipe then fails with an error instead of killing the process before its
// tools are stopped.
void ignore_broken_pipes() noexcept { std::signal(SIGPIPE, SIG_IGN); }

void block_signals() noexcept {
    auto set = watched();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ignore_broken_pipes();
}

void on_signals() {
    std::thread([] {
        auto set = watched();
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            // The shell convention of 128 plus the signal number: SIGTERM is 15, SIGHUP 1 and
            // SIGINT 2, giving 143, 129 and 130.
            if (sig == SIGTERM) exit_path(143, true);
            if (sig == SIGHUP) exit_path(129, true);
            if (sig == SIGINT) on_interrupt();
        }
    }).detach();
}

void finish(int status) noexcept { exit_path(status); }

// Picks from the desktop's job list the recordings that belong to this command and still need a
// stop. A job whose fields are missing or of the wrong type is passed over, since a wrong id would
// stop somebody else's recording.
std::vector<std::uint64_t> remote_targets(const json::Value& jobs, const Saver& saver) {
    std::vector<std::uint64_t> out;
    if (!jobs.is_array()) return out;
    const std::string own_line = std::string("来自 AI 助手（") + std::string(CALLER) + "）：";
    for (const auto& job : jobs) {
        const auto* id = json::at(job, {"id"});
        if (!id || !id->is_number_unsigned()) continue;
        auto n = id->get<std::uint64_t>();
        if (std::ranges::find(saver.known_ids, n) != saver.known_ids.end()) continue;
        bool ours = json::string_at(job, {"url"}) == saver.link;
        if (!ours) {
            // The queue's first line for a tool call names the caller and the link; the whole
            // line must match, or another terminal's recording of another link would count.
            const auto* log = json::at(job, {"log"});
            if (log && log->is_array() && !log->empty() && (*log)[0].is_array() && (*log)[0].size() > 1 &&
                (*log)[0][1].is_string()) {
                const auto& line = (*log)[0][1].get_ref<const std::string&>();
                // An empty typed is skipped, or a line with nothing after the colon would match.
                ours = line == own_line + saver.link || (!saver.typed.empty() && line == own_line + saver.typed);
            }
        }
        if (!ours) continue;
        if (json::string_at(job, {"state"}) != "run" || json::string_at(job, {"phase"}) != "dl") continue;
        const auto* rec = json::at(job, {"rec"});
        if (!rec || !rec->is_object()) continue;
        const auto* until = json::at(*rec, {"until"});
        const auto* stopping = json::at(*rec, {"stopping"});
        // A recording that has until set, or is already stopping, gets no further stop.
        if ((until && !until->is_null()) || (stopping && stopping->is_boolean() && stopping->get<bool>())) continue;
        out.push_back(n);
    }
    return out;
}

namespace {

// Told before the first stop is sent: the recording can end, and the command print its summary
// and exit, before the stop request even returns.
void announce_saving() {
    static std::atomic<bool> told{false};
    // The exchange lets one caller through, so several jobs give a single message.
    if (told.exchange(true)) return;
    CTRL_C_SAVED.store(true, std::memory_order_release);
    err_line("\n" + i18n::text("正在保存录到的部分，再按一次 Ctrl-C 直接退出"));
}

}  // namespace

// True when at least one stop request went through without an exception; one that fails does not
// keep the others from being sent. The desktop is asked only if this process has no core of its
// own. False makes on_interrupt end the process.
bool Saver::stop_recording() const {
    if (auto core = local_core ? local_core->get() : std::nullopt) {
        bool any = false;
        for (const auto& job : core->jobs()) {
            if (job->state != model::JobState::Run || job->phase != model::Phase::Dl || !job->rec) continue;
            if (job->rec->until || job->rec->stopping) continue;
            try {
                announce_saving();
                core->act(job->id, model::JobAction::Stop);
                any = true;
            } catch (...) {
            }
        }
        return any;
    }
    auto desktop = api::Client::connect(paths.control());
    if (!desktop) return false;
    json::Value jobs;
    try {
        jobs = desktop->jobs();
    } catch (...) {
        return false;
    }
    bool any = false;
    for (auto id : remote_targets(jobs, *this)) {
        try {
            announce_saving();
            desktop->job_action(id, model::JobAction::Stop);
            any = true;
        } catch (...) {
        }
    }
    return any;
}

// Lists the raw recording data of unfinished jobs that exists on disk. A path that cannot be
// checked counts as absent, because the error_code form of exists does not throw.
std::vector<fs::path> Saver::leftovers() const {
    std::vector<fs::path> out;
    auto core = local_core ? local_core->get() : std::nullopt;
    if (!core) return out;
    for (const auto& job : core->jobs()) {
        if (job->state == model::JobState::Done || !job->rec || !job->rec->raw) continue;
        std::error_code ec;
        if (fs::exists(*job->rec->raw, ec)) out.push_back(*job->rec->raw);
    }
    return out;
}

void Saver::left_behind(const std::vector<fs::path>& folders) const {
    recordings::remember(paths, folders);
    for (const auto& folder : folders) {
        if (recordings::swept(paths, folder)) {
            err_line("\n" + i18n::fill("没整理完就退出了，录到的原始数据留在：{path}，{n} 天后会自动删掉（想留着就先挪到别处）",
                                       {{"path", folder.string()}, {"n", 7}}));
        } else {
            // aria2 keeps its control file beside the download under the same name plus ".aria2",
            // so "a.flv" has "a.flv.aria2". It serves only to resume, and a missing one is no
            // error here.
            std::error_code ec;
            fs::remove(fs::path(folder.string() + ".aria2"), ec);
            err_line("\n" + i18n::fill("没整理完就退出了，录到的部分留在：{path}（没有整理过，有的播放器拖不了进度条；不要了可以直接删掉）",
                                       {{"path", folder.string()}}));
        }
    }
}

// Acts only on a core in this process; jobs handed to the desktop are left alone. The tools must
// be dead first, or they could write the files again.
void Saver::drop_unfinished() const {
    auto core = local_core ? local_core->get() : std::nullopt;
    if (!core) return;
    for (const auto& path : queue::drop_unfinished(*core))
        err_line("\n" + i18n::fill("没下完就退出了，下了一半的文件已经删掉：{path}", {{"path", path.string()}}));
}

}  // namespace klipso
