/*
 * Exercises the parts that engines share: size parsing, folder measuring, job updates through Ctx,
 * the size watch, stream tidying and GraceStop. A MemoryJob holds the job, so tests can read back
 * what was reported and how often the queue was persisted. The GraceStop tests use real processes,
 * and there order matters: the guard is built on a running tool before the stop is requested or
 * the tool is reaped.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "core/base/errors.hpp"
#include "core/engine/aria2.hpp"
#include "core/engine/engine.hpp"
#include "core/platform/process.hpp"
#include "support/engine_support.hpp"
#include "support/pid_namespace.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(EngineHelpers, SizesAndLargestFiles) {
    struct Case {
        std::string text;
        std::optional<double> bytes;
    };
    // Units with an i are binary and the others decimal: 12.5 MiB is 12.5 × 1,048,576 =
    // 13,107,200, while 700 kB is 700,000. A bare number means bytes. A unit that is not known, or
    // one without a number, gives no value rather than zero.
    const Case cases[] = {{"12.5MiB", 13107200}, {" 700 kB ", 700000}, {"3", 3},        {"5 B", 5},
                          {"1.2TB", {}},         {"MiB", {}},         {"2GiB", 2147483648.0}};
    for (const auto& c : cases) EXPECT_EQ(engine::parse_size(c.text), c.bytes) << c.text;

    TempDir dir;
    // A folder that does not exist measures zero instead of throwing.
    EXPECT_EQ(engine::size_under(dir / "missing"), 0u);
    EXPECT_EQ(engine::size_under(dir.path()), 0u);
    EXPECT_FALSE(engine::largest_file(dir.path()));
    fs::create_directories(dir / "sub");
    // Each temporary stream closes at the end of its statement, so the bytes are on disk before
    // they are measured.
    std::ofstream(dir / "a") << "0123456789";
    std::ofstream(dir / "sub/b") << "01234";
    std::ofstream(dir / "empty");
    // Subfolders count: 10 bytes in a, 5 in sub/b and none in empty.
    EXPECT_EQ(engine::size_under(dir.path()), 15u);
    EXPECT_EQ(engine::largest_file(dir.path()), dir / "a");

    // Links are neither counted nor walked: a link to a big folder elsewhere adds nothing.
    TempDir elsewhere;
    std::ofstream(elsewhere / "huge") << std::string(1000, 'x');
    fs::create_directory_symlink(elsewhere.path(), dir / "link");
    EXPECT_EQ(engine::size_under(dir.path()), 15u);
    EXPECT_EQ(engine::largest_file(dir.path()), dir / "a");
}

TEST(EngineContext, RawRecordingAndSizeWatch) {
    TempDir dir;
    auto job = std::make_shared<engine_test::MemoryJob>();
    engine::Ctx ctx;
    ctx.job = job;
    ctx.note_raw(dir / "raw.ts");
    // Without a recording on the job there is nowhere to store the path, so rec stays empty, yet
    // the queue is still persisted.
    EXPECT_FALSE(job->snapshot().rec);
    EXPECT_EQ(job->persisted(), 1);
    job->update([](model::Job& j) { j.rec = model::Rec{}; });
    ctx.note_raw(dir / "raw.ts");
    EXPECT_EQ(job->snapshot().rec->raw, dir / "raw.ts");
    // MemoryJob::update does not persist, so both counted calls come from note_raw.
    EXPECT_EQ(job->persisted(), 2);

    // The watch writes sizes only in this phase, so it has to be set before the watch starts.
    job->update([](model::Job& j) { j.phase = model::Phase::Dl; });
    {
        auto watch = engine::watch_size(dir.path(), job, std::chrono::milliseconds(300));
        std::ofstream(dir / "part") << std::string(2'000'000, 'x');
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls for up to ten seconds because the watch reports on its own schedule. Comparing
        // with 2.0 exactly works, as 2,000,000 bytes divide evenly into millions.
        while (job->snapshot().got != 2.0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto snap = job->snapshot();
    EXPECT_DOUBLE_EQ(snap.got, 2.0);
    job->update([](model::Job& j) {
        j.phase = model::Phase::Merge;
        j.got = 0;
    });
    {
        // The 2,000,000-byte file is still there, so a watch that ignored the phase would have set
        // got back to 2.0 within these 500 ms.
        auto watch = engine::watch_size(dir.path(), job, std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(job->snapshot().got, 0);  // not in phase "dl": untouched
}

TEST(StreamTidyE2E, RawRecordingBecomesPlayableBesideIt) {
    TempDir save;
    auto raw = save / "Radio show.ts";
    ASSERT_EQ(testing_support::run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=d=2", "-c:a", "aac", "-f",
                                    "mpegts", raw.string()})
                  .status,
              0);
    // Both likely output names are taken beforehand, so the tidied file has to find another name
    // instead of overwriting one of them.
    std::ofstream(save / "Radio show.m4a") << "taken";
    std::ofstream(save / "Radio show.mp4") << "taken";
    auto job = std::make_shared<engine_test::MemoryJob>();
    engine::Ctx ctx;
    ctx.job = job;
    auto out = engine::aria2::tidy_stream(ctx, raw);
    EXPECT_EQ(out.parent_path(), save.path());
    EXPECT_TRUE(out.stem().string().starts_with("Radio show")) << out;
    EXPECT_NE(out.filename().string(), "Radio show.m4a");
    EXPECT_NE(out.filename().string(), "Radio show.mp4");
    EXPECT_TRUE(fs::file_size(out) > 100);
    // The raw recording goes once its playable form exists, and so does the working folder.
    EXPECT_FALSE(fs::exists(raw));
    EXPECT_FALSE(fs::exists(save / ".klipso-tmp"));
}

// A stop that comes after the tool ended and was reaped (its pid handed to another process
// in the test's own pid namespace) sends that process nothing.
TEST(EngineGraceStop, AStopAfterTheReapSignalsNoStranger) {
    testing_support::in_pid_namespace([] {
        tools::Command command("/bin/true");
        auto proc = tools::spawn(command);
        // The number is copied before the wait because it is needed after the process has been
        // reaped.
        const int pid = static_cast<int>(*proc.pid());
        std::stop_source cancel;
        // Fulfilled when the stop reaches its kill step. Without waiting for it, the state could
        // be read before a wrong signal had been sent.
        std::promise<void> killed;
        engine::GraceStop grace(cancel.get_token(), proc, std::chrono::seconds(60), {},
                                {.on_kill = [&] { killed.set_value(); }});
        (void)proc.wait();
        auto stranger = testing_support::stranger_on(pid);
        if (!stranger) GTEST_SKIP() << "cannot choose the next pid here";
        cancel.request_stop();
        EXPECT_EQ(killed.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        // S is sleeping and R running; a process hit by a fatal signal would be a zombie or gone.
        char state = platform::state(*stranger);
        EXPECT_TRUE(state == 'S' || state == 'R') << "state " << state;
        ::kill(*stranger, SIGKILL);
        ::waitpid(*stranger, nullptr, 0);
    });
}

// A tool that ignores the stop's SIGINT is given the grace and then the reap time; a stop
// requested meanwhile ends that wait at once and the tree is killed.
TEST(EngineGraceStop, AStopEndsTheReapAtOnce) {
    tools::Command command("/bin/sh");
    // An ignored signal stays ignored in child processes, so the sleep survives SIGINT as well as
    // the shell.
    command.arg("-c").arg("trap '' INT; sleep 300");
    auto proc = tools::spawn(command);
    // cancel begins the graceful stop of the tool, and outer later calls off the wait for it.
    std::stop_source cancel, outer;
    engine::GraceStop grace(cancel.get_token(), proc, std::chrono::seconds(60), {}, {});
    cancel.request_stop();
    ASSERT_TRUE(grace.requested());
    std::jthread stopper([&] {
        // The delay lets reap begin waiting first, so the stop has to interrupt a wait already
        // under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        outer.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    try {
        (void)grace.reap(proc, std::chrono::seconds(60), outer.get_token());
    } catch (const errors::Cancelled&) {
        // The stop may also end the wait for the killed tree: the reap was called off.
    }
    // Grace and reap time are 60 s each and the sleep is 300 s, so finishing in under ten proves
    // that none of them was waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}
