// A core with subscriptions turned on and a podcast feed on the loopback server, read by the
// system's yt-dlp, whose enclosures are MP3 files made by ffmpeg; its clock and quitting flag
// are the test's.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/i18n.hpp"
#include "core/engine/ytdlp.hpp"
#include "core/queue/queue.hpp"
#include "core/queue/subs.hpp"
#include "core/store/library.hpp"
#include "core/store/sql.hpp"
#include "support/core_support.hpp"
#include "support/test_support.hpp"

namespace testing_support {

// Lets a test rewrite a feed, set the time the core sees and wait for the result in the library.
// The fixture starts the server and then the core, whose scheduler ticks every 200 ms; the test
// calls feed or feed_of, stores a new clock value if needed, and polls count through this helper.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last check, so a condition met during the final sleep, or with a limit of zero, still
    // counts.
    return pred();
}

class SubsFeed : public ::testing::Test {
protected:
    // A failed ffmpeg run returns early, with server and core still empty.
    void SetUp() override {
        i18n::set_current(i18n::Lang::ZhCN);
        if (std::system(("ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i sine=frequency=330 -t 1 '" +
                         (www / "ep.mp3").string() + "'")
                            .c_str()) != 0)
            FAIL() << "ffmpeg";
        server.emplace(www.path());
        auto o = core_options(data.path());
        o.scheduler = true;
        o.owner = true;
        o.tick = std::chrono::milliseconds(200);
        // The core reads the fixture's atomics through this, so its time stands still until the
        // test stores another value.
        o.clock = [this] { return clock.load(); };
        o.quitting = [this] { return quitting.load(); };
        // Must come before the options are moved into open.
        subs::install(o.services);
        core.emplace(queue::Core::open(std::move(o)));
        auto s = core->settings();
        s.save_dir = (data / "out").string();
        core->set_settings(s);
    }
    void TearDown() override {
        if (core) core->shutdown();
    }

    // The feed with episodes 1..n (the newest first, as feeds list them).
    void feed(int n) {
        std::vector<int> episodes;
        // feed(3) lists 3, 2, 1; feed(0) writes a channel without episodes.
        for (int i = n; i >= 1; --i) episodes.push_back(i);
        feed_of(episodes);
    }
    // Keeps the given order. Episode 3 gets guid ep3 and /ep.mp3?n=3, so episodes have distinct
    // addresses though one MP3 is on disk.
    void feed_of(const std::vector<int>& episodes) {
        std::string items;
        for (int i : episodes)
            items += "<item><title>Ep " + std::to_string(i) + "</title><guid>ep" + std::to_string(i) +
                     "</guid><enclosure url=\"" + server->url("/ep.mp3?n=" + std::to_string(i)) +
                     "\" type=\"audio/mpeg\" length=\"1\"/></item>\n";
        write_text(www / "feed.xml",
                   "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Loop Cast</title>"
                   "<link>http://127.0.0.1/</link><description>d</description>\n" +
                       items + "</channel></rss>");
        // The feed's address stays the same, so a cached probe could hide the new episodes.
        engine::ytdlp::probe_cache_clear();
    }

    // The first column of the first row, or -1 when the query yields no row.
    std::int64_t count(const std::string& sql) {
        return library::with_db(core->library(), [&](library::Db& db) {
            auto stmt = db.prepare(sql);
            return stmt.step() ? stmt.i64(0) : -1;
        });
    }

    // Members are destroyed in reverse: the core goes before the flags it reads, the server and
    // these folders.
    TempDir www, data;
    ScopedEnv lang{"KLIPSO_LANG", "zh-CN"};
    std::optional<TestServer> server;
    std::atomic<std::int64_t> clock{1'700'000'000'000};
    std::atomic<bool> quitting{false};
    std::optional<queue::Core> core;
};

}  // namespace testing_support
