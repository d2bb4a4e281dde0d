// Classifying a 2 MB error output against `grep -F -i -f` over the same needle list, and the
// cost of starting and reading `ffprobe -version` through tools::output against a bare
// posix_spawn.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_setup.hpp"
#include "bench_support.hpp"
#include "core/base/errors.hpp"
#include "core/tools/failures.hpp"
#include "core/tools/tools.hpp"

extern char** environ;

namespace {

// What a long yt-dlp run leaves on standard error: progress, warnings, then the failure.
const std::string& big_stderr() {
    // Built once, on the first call, and shared by the classifier and the file that grep reads, so
    // both search the same bytes.
    static const std::string text = [] {
        std::string t;
        int i = 0;
        while (t.size() < 2'000'000) {
            // The counters wrap at different lengths, so the lines vary. For i = 1234 the line
            // shows 23.4%, ETA 04:34 and fragment 434.
            t += fmt::format("\x1b[0;94m[download]\x1b[0m {:5.1f}% of ~ 812.34MiB at  3.21MiB/s ETA 04:{:02} (frag {}/800)\n",
                             (i % 1000) / 10.0, i % 60, i % 800);
            if (i % 97 == 0) t += "WARNING: [youtube] abc: Some formats may be missing; retrying fragment\n";
            ++i;
        }
        // The failure comes last, so a search from the front reaches it only after some two
        // million bytes of progress and warnings.
        t += "ERROR: [youtube] abc: Sign in to confirm you’re not a bot. Use --cookies-from-browser\n";
        return t;
    }();
    return text;
}

// Makes the folder with grep's two input files on the first call and returns the same path
// afterwards. The needles come from the classifier's own list, one per line as grep -f expects.
const std::filesystem::path& scratch() {
    static const std::filesystem::path dir = [] {
        const auto d = bench::fresh_folder();
        std::ofstream(d / "stderr.txt", std::ios::binary) << big_stderr();
        std::ofstream needles(d / "needles.txt", std::ios::binary);
        for (auto n : errors::all_needles()) needles << n << '\n';
        return d;
    }();
    return dir;
}


void grep_once() {
    bench::run_quiet({"grep", "-F", "-i", "-f", (scratch() / "needles.txt").string(), (scratch() / "stderr.txt").string()});
}

void classify_once() { bench::keep(errors::classify(big_stderr(), "https://www.youtube.com/watch?v=abc")); }

// Looks up the program's full path, which the direct run needs because posix_spawn, unlike
// posix_spawnp, does not search PATH.
std::string ffprobe() {
    auto p = tools::which("ffprobe");
    return p ? p->string() : "ffprobe";
}

void ffprobe_tools_once() {
    tools::Command c(ffprobe());
    c.arg("-version");
    bench::keep(tools::run_full(c, std::nullopt));
}

// The same run without the tool layer: spawn, read the pipe, wait.
void ffprobe_direct_once() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // In the child, standard output becomes the write end of the pipe, and the read end is closed
    // because only the parent reads.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string program = ffprobe();
    // A writable array, since argv takes char pointers that are not const.
    char arg1[] = "-version";
    char* argv[] = {program.data(), arg1, nullptr};
    pid_t pid = -1;
    posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string out;
    char buf[65536];
    // End of file arrives only when no write end remains open, so the parent has to close its own
    // copy before this loop. Reading must also come before waiting: a child blocked on a full pipe
    // would never exit.
    for (long n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // Waiting collects the finished child, so repeated calls leave no zombie processes behind.
    int status = 0;
    ::waitpid(pid, &status, 0);
    bench::keep(out);
}

// A round: the mean of several calls, each too short to time alone.
bench::Round mean_of(void (*work)(), int calls) {
    // Captures by value, because the returned function outlives this call's parameters. One clock
    // reading spans the whole loop: 20 calls taking 0.5 seconds together give 0.025.
    return [work, calls] {
        return bench::seconds([&] {
                   for (int i = 0; i < calls; ++i) work();
               }) /
               calls;
    };
}

}  // namespace

int main(int argc, char** argv) {
    bench::run(bench::parse_options(argc, argv),
                              {{.name = "classify 2 MB of error output",
                                .ours = "klipso errors::classify",
                                .theirs = "grep -F -i -f needles",
                                .run_ours = mean_of(classify_once, 10),
                                .run_theirs = mean_of(grep_once, 10)},
                               {.name = "run ffprobe -version and read it",
                                .ours = "klipso tools::output",
                                .theirs = "bare posix_spawn",
                                .run_ours = mean_of(ffprobe_tools_once, 20),
                                .run_theirs = mean_of(ffprobe_direct_once, 20)}});
    // Removal comes after the last round because the files are reused throughout, and a failure to
    // remove them is ignored.
    std::error_code ec;
    std::filesystem::remove_all(scratch(), ec);
    return 0;
}
