// Whole pipeline runs through the queue against the loopback server with the real tools:
// direct files, pages, HLS with its pick wait, sections and conversion, sign-in retries,
// playlists and live recordings.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "core/engine/ytdlp.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/queue/queue/parts.hpp"
#include "core/queue/queue.hpp"
#include "core/queue/queue/inner.hpp"
#include "core/store/library.hpp"
#include "core/tools/tools.hpp"
#include "support/core_support.hpp"
#include "support/test_support.hpp"
#include "../media/ffmpeg_fixtures.hpp"

namespace fs = std::filesystem;
using model::JobState;
using queue::Core;
using queue::JobRef;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TestServer;

namespace {

// A host without aria2c: direct files go through the own HTTP client.
class NoAria2 : public tools::Runner {
public:
    [[nodiscard]] std::string describe() const override { return "NoAria2"; }
    [[nodiscard]] std::string kind() const override { return "test"; }
    // Lookup goes to the real desktop runner, so ffmpeg and yt-dlp are found as on a normal host;
    // only has() gives a different answer.
    [[nodiscard]] tools::Path locate(const tools::Toolbox& box, tools::Tool tool) const override {
        return desktop_.locate(box, tool);
    }
    // Answers without looking at the toolbox: true for every tool but Aria2c, whether or not that
    // tool is installed.
    [[nodiscard]] bool has(const tools::Toolbox&, tools::Tool tool) const override {
        return tool != tools::Tool::Aria2c;
    }

private:
    tools::DesktopRunner desktop_;
};

std::string read_all(const fs::path& path) { return testing_support::read_text(path); }

using testing_support::write_text;

// Compares the whole text of a log line, so an expected string must be complete; a part of a line
// does not match.
bool has_line(const model::Job& job, std::string_view text) {
    return std::ranges::any_of(job.log, [&](const model::LogLine& l) { return l.text == text; });
}

// Joins the job's log for the failure message of an assertion, so a failed run shows how far it
// got.
std::string lines_of(const model::Job& job) {
    std::string out;
    for (auto& l : job.log) out += "  " + l.text + "\n";
    return out;
}

// 2 s test-pattern clips in a HLS stream of one-second segments.
fs::path hls_variant(const fs::path& dir, const std::string& name, int w, int h) {
    // ffmpeg does not create the folder for its output, so it has to exist first.
    fs::create_directories(dir);
    // Ten frames a second with a keyframe every ten frames puts a keyframe on each full second,
    // which is where the one-second segments can be cut. A list size of 0 keeps every segment in
    // the playlist. The variant's name prefixes its segments, so several variants can share one
    // folder.
    ffmpeg_test::sh("ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc=s=" + std::to_string(w) + "x" +
                    std::to_string(h) + ":r=10:d=2 -f lavfi -i sine=d=2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
                    "-g 10 -c:a aac -shortest -f hls -hls_time 1 -hls_list_size 0 -hls_segment_filename '" +
                    (dir / (name + "_%03d.ts")).string() + "' '" + (dir / (name + ".m3u8")).string() + "'");
    return dir / (name + ".m3u8");
}

// Gives each test its own data, web and output folders, a loopback server over the web folder, and
// the list of cores it opened. Tests add a job, wait with settle() until its run is over, and then
// inspect the returned snapshot, the files and the library.
class PipelineE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected log lines and messages are the Chinese texts, so the language must be fixed
        // before anything is logged.
        i18n::set_current(i18n::Lang::ZhCN);
        // The probe cache outlives a single test, so results from an earlier one could otherwise
        // answer for this one.
        engine::ytdlp::probe_cache_clear();
        server = std::make_unique<TestServer>(www.path());
        engine::ytdlp::Endpoints ends;
        // Sends the oEmbed lookup to the loopback server instead of YouTube. The endpoints are
        // global to the engine, which is why TearDown puts the defaults back.
        ends.youtube_oembed = server->url("/private");
        engine::ytdlp::set_endpoints(ends);
    }
    void TearDown() override {
        // Runs before the members are destroyed, so the cores stop while the folders and the
        // server they use still exist. It also covers a test that left early through a failed
        // ASSERT; tests that shut down their own core clear the list.
        for (auto& c : cores) c.shutdown();
        engine::ytdlp::set_endpoints(engine::ytdlp::Endpoints{});
    }

    // Opens a running core on the data folder and returns a copy, while the one kept in cores is
    // there for TearDown. A null runner leaves the choice of runner to the core. The services hook
    // acts before opening, the settings hook afterwards.
    Core open(std::shared_ptr<const tools::Runner> runner = nullptr,
              const std::function<void(config::Settings&)>& tweak = {},
              const std::function<void(queue::Services&)>& services = {}) {
        auto o = testing_support::core_options(data.path());
        o.scheduler = true;
        if (services) services(o.services);
        o.owner = true;
        o.tick = std::chrono::milliseconds(200);
        o.runner = std::move(runner);
        cores.push_back(Core::open(std::move(o)));
        auto& core = cores.back();
        // The settings are read, changed and set back as a whole, so fields not named here keep
        // their values. The tweak comes last and can therefore override the output folder and the
        // one-second pick wait.
        auto s = core.settings();
        s.save_dir = out.path().string();
        s.pick_seconds = 1;
        if (tweak) tweak(s);
        core.set_settings(s);
        return core;
    }

    // A core that starts nothing by itself: a test prepares a job by hand, then starts it.
    Core& open_idle() {
        // Unlike open(), this leaves scheduler, owner and settings alone, so files go to the
        // folders in core.paths() and not to the test's out folder. The returned reference points
        // into cores and is invalid once another core is added.
        auto o = testing_support::core_options(data.path());
        cores.push_back(Core::open(std::move(o)));
        return cores.back();
    }

    static model::AddRequest req(std::string url) {
        model::AddRequest r;
        r.url = std::move(url);
        r.origin = "ui";
        return r;
    }

    // The job once its run has ended (done, failed, or waiting for a choice of entries).
    static JobRef settle(const Core& core, std::uint64_t id, std::chrono::seconds limit = std::chrono::seconds(120)) {
        // The steady clock keeps the limit right even if the system time is changed during the
        // run.
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto j = core.job(id);
            // A job that no longer exists ends the wait at once with a null reference, so callers
            // check the result where that could happen.
            if (!j) return j;
            // The state alone is not enough: the run may still be finishing after it has been set,
            // so is_running must be false too. A paused job counts only when it waits for a choice
            // of entries; any other pause keeps the loop going until the limit.
            if ((j->state == JobState::Done || j->state == JobState::Failed || (j->state == JobState::Pause && j->choose)) &&
                !core.is_running(id))
                return j;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // After the limit the job is returned in whatever state it has, so a timeout shows up as a
        // wrong state in the caller's assertion.
        return core.job(id);
    }

    // Polls a condition that settle() cannot express, such as a phase in the middle of a run. The
    // predicate is called many times and must be repeatable.
    template <class Pred>
    static bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // One last check counts a condition that became true during the final sleep.
        return pred();
    }

    // Opening the core and changing settings choose the language again.
    ScopedEnv lang{"KLIPSO_LANG", "zh-CN"};
    TempDir data, www, out;
    std::unique_ptr<TestServer> server;
    std::vector<Core> cores;
};

}  // namespace

TEST_F(PipelineE2E, DirectFileEndsInTheLibraryWithAndWithoutAria2c) {
    auto clip = ffmpeg_test::Clips::make(
        "pattern_20s.mp4", "-f lavfi -i testsrc=s=320x240:r=25:d=20 -f lavfi -i sine=f=440:d=20 -c:v libx264 "
                           "-preset ultrafast -pix_fmt yuv420p -c:a aac -shortest");
    fs::copy_file(clip, www / "pattern.mp4");
    // Facts of the source clip serve as the expected values, so the test does not depend on how
    // ffmpeg rounds the generated length.
    auto facts = ffmpeg::probe(ffmpeg_test::real_tools(), clip);
    // Both passes use the same data folder and link; the clean-up at the end of the body lets the
    // second pass start with the file name free again.
    for (bool aria2 : {true, false}) {
        SCOPED_TRACE(aria2 ? "aria2c" : "own client");
        auto core = open(aria2 ? nullptr : std::make_shared<NoAria2>());
        // Subscribing before the job is added ensures that its first events are in the stream as
        // well.
        auto events = core.subscribe();
        auto job = core.add(req(server->url("/pattern.mp4")));
        auto done = settle(core, job->id);
        ASSERT_TRUE(done);
        ASSERT_EQ(done->state, JobState::Done) << lines_of(*done);
        ASSERT_TRUE(done->assetId);
        auto item = core.library().get(*done->assetId);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->width, facts.width);
        EXPECT_EQ(item->height, facts.height);
        ASSERT_TRUE(item->dur_s && facts.duration);
        EXPECT_NEAR(*item->dur_s, *facts.duration, 0.01);
        ASSERT_TRUE(item->thumb);
        auto thumb = ffmpeg::probe(ffmpeg_test::real_tools(), *item->thumb);
        // The source is 320 pixels wide, so the thumbnail is scaled up to its fixed width and not
        // merely copied from a frame.
        EXPECT_EQ(thumb.width, 960u);

        // job → finished → library, in that order.
        std::vector<std::string> order;
        // The run is over, so the loop takes what is waiting and ends at the first empty read
        // instead of blocking.
        while (auto e = events.try_recv())
            if (auto* ev = std::get_if<queue::EventRef>(&*e)) {
                const auto& p = (*ev)->payload;
                // Job events are kept only for this job, while finished and library events are
                // taken without a check because no other job runs in this core.
                if (auto* j = std::get_if<model::event::Job>(&p); j && j->job->id == job->id) order.push_back("job");
                else if (std::holds_alternative<model::event::Finished>(p)) order.push_back("finished");
                else if (std::holds_alternative<model::event::Library>(p)) order.push_back("library");
            }
        auto finished = std::ranges::find(order, "finished");
        ASSERT_NE(finished, order.end());
        // The entry directly before the first finished event must be a job event, so listeners see
        // the final job before the notice. The library event only has to come somewhere after it.
        EXPECT_EQ(*std::prev(finished), "job");
        EXPECT_NE(std::find(finished, order.end(), "library"), order.end());
        fs::remove_all(out.path() / ".klipso-tmp");
        // The core is shut down and dropped before the next pass opens another one on the same
        // data folder.
        core.shutdown();
        cores.clear();
        fs::remove(done->path.value_or(""));
    }
}

TEST_F(PipelineE2E, HowADirectLinkIsRouted) {
    auto clip = ffmpeg_test::Clips::get("h264_aac_3s.mp4");
    fs::copy_file(clip, www / "clip.mp4");
    auto seg = hls_variant(www / "hls", "one", 160, 120);
    // A finished media playlist whose segments sit elsewhere, served as a ".mp4" link.
    std::string media = read_all(seg);
    // The playlist will be served under another path, where relative names would resolve to the
    // wrong place. Each line that is neither empty nor a tag is made absolute: one_000.ts becomes
    // the server's address followed by /hls/one_000.ts.
    std::string absolute;
    for (auto& line : text::lines(media)) {
        std::string l(line);
        absolute += (!l.empty() && l[0] != '#') ? server->url("/hls/" + l) : l;
        absolute += "\n";
    }
    write_text(www / "stream.mp4", absolute);
    // The page has a video tag with a real clip behind it, so after the switch to yt-dlp there is
    // something to download and the job can end as Done.
    write_text(www / "page.mp4", "<html><body><video src=\"" + server->url("/clip.mp4") + "\"></video></body></html>");
    // The key line uses SAMPLE-AES with Apple's FairPlay key format. The segment seg0.ts is never
    // written, so the expected DRM failure has to come from reading the playlist.
    write_text(www / "drm.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\","
                            "KEYFORMAT=\"com.apple.streamingkeydelivery\"\n#EXTINF:1,\nseg0.ts\n#EXT-X-ENDLIST\n");
    // The stream tag has no address line after it, so this is a master playlist with nothing to
    // choose from.
    write_text(www / "empty_master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\n");
    write_text(www / "tone.mp3", read_all(ffmpeg_test::Clips::get("mp3_only.ts")));

    // With a code set, the case expects a failure, and an empty line or raw text skips that
    // comparison. Without a code, line must appear in the job's log.
    struct Case {
        std::string name;
        std::string path;
        // expected
        JobState state;
        model::Engine engine;
        std::string line;  // a log line, or the failure's message
        std::optional<errors::ErrorCode> code;
        std::string raw;
    };
    auto direct = [&](const std::string& p) { return server->url(p); };
    // The type in an /as/ path is percent-encoded, so text%2Fhtml remains one path segment. Files
    // ending in .mp4 are paired with other types here to show that the answer decides the engine,
    // not the extension.
    std::vector<Case> cases = {
        {"an HTML answer goes to yt-dlp", "/as/text%2Fhtml/page.mp4", JobState::Done, model::Engine::YtDlp,
         "这个地址打开是网页，不是文件，改用下载引擎读取", {}, ""},
        {"mpegurl goes to the HLS engine", "/as/application%2Fvnd.apple.mpegurl/stream.mp4", JobState::Done,
         model::Engine::M3u8, "开始下载", {}, ""},
        {"an endless stream without recording", "/icy/tone.mp3", JobState::Failed, model::Engine::Aria2,
         "这是电台的直播流，会一直播下去", errors::ErrorCode::Live,
         "audio stream without length (icy=true): " + direct("/icy/tone.mp3")},
        {"a DRM key", "/drm.m3u8", JobState::Failed, model::Engine::M3u8, "", errors::ErrorCode::Drm, ""},
        {"a live playlist without recording", "/live/x.m3u8", JobState::Failed, model::Engine::M3u8, "",
         errors::ErrorCode::Live, ""},
        {"a master without variants", "/empty_master.m3u8", JobState::Failed, model::Engine::M3u8,
         "没有找到可下载的清晰度", errors::ErrorCode::NoMedia, "master playlist has no variants: " + direct("/empty_master.m3u8")},
    };
    auto core = open();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = core.add(req(direct(c.path)));
        auto end = settle(core, job->id);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->state, c.state) << lines_of(*end);
        // The engine is checked for failed jobs too, since it shows which way the link was routed
        // before the failure.
        EXPECT_EQ(end->eng, c.engine);
        if (c.code) {
            ASSERT_TRUE(end->fail);
            EXPECT_EQ(end->fail->code, *c.code);
            if (!c.line.empty()) {
                EXPECT_EQ(end->fail->message, c.line);
            }
            if (!c.raw.empty()) {
                EXPECT_EQ(end->fail->raw, c.raw);
            }
        } else {
            EXPECT_TRUE(has_line(*end, c.line)) << lines_of(*end);
        }
    }
}

TEST_F(PipelineE2E, HlsQualityChoice) {
    std::string master = "#EXTM3U\n";
    struct V {
        const char* name;
        int w, h, bw;
    };
    // The order written to the master sets the variant indexes used below: 0 is 1080p, 1 is 720p
    // and 2 is 480p.
    for (auto v : {V{"v1080", 1920, 1080, 5000000}, V{"v720", 1280, 720, 2500000}, V{"v480", 854, 480, 1000000}}) {
        hls_variant(www / "q", v.name, v.w, v.h);
        // The playlists lie beside the master, so the bare file name is enough as a relative
        // address.
        master += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(v.bw) + ",RESOLUTION=" + std::to_string(v.w) + "x" +
                  std::to_string(v.h) + "\n" + v.name + ".m3u8\n";
    }
    write_text(www / "q" / "master.m3u8", master);
    const auto link = server->url("/q/master.m3u8");

    auto core = open(nullptr, [](config::Settings& s) { s.pick_seconds = 1; });
    {
        SCOPED_TRACE("no quality: the highest after the pick wait");
        auto job = core.add(req(link));
        auto end = settle(core, job->id);
        ASSERT_EQ(end->state, JobState::Done) << lines_of(*end);
        EXPECT_TRUE(has_line(*end, "没有选择，自动用 1080p")) << lines_of(*end);
        EXPECT_EQ(end->fmt, "MP4 · 1080p");
        // The deadline of the pick wait must be cleared once the choice is made, or the finished
        // job would still look as if it were waiting.
        EXPECT_FALSE(end->pickUntil);
        auto facts = ffmpeg::probe(ffmpeg_test::real_tools(), *end->path);
        EXPECT_EQ(facts.height, 1080u);
    }
    {
        SCOPED_TRACE("quality 700 takes 480p");
        auto r = req(link);
        // 1080 and 720 both exceed 700, so the best variant within the limit is 480p, index 2. The
        // requested number need not match a variant.
        r.quality = "700";
        auto job = core.add(r);
        auto end = settle(core, job->id);
        ASSERT_EQ(end->state, JobState::Done) << lines_of(*end);
        EXPECT_TRUE(has_line(*end, "按指定的清晰度用 480p")) << lines_of(*end);
        EXPECT_EQ(end->vIdx, 2u);
        EXPECT_EQ(ffmpeg::probe(ffmpeg_test::real_tools(), *end->path).height, 480u);
    }
    {
        SCOPED_TRACE("a pick followed by pickgo ends the wait at once");
        auto s = core.settings();
        // A long wait makes the difference visible: if pickgo had no effect, the job would sit
        // here for sixty seconds.
        s.pick_seconds = 60;
        core.set_settings(s);
        auto job = core.add(req(link));
        // The variants are known only once the job is in the pick phase, so the choice has to wait
        // for it.
        ASSERT_TRUE(eventually([&] { return core.job(job->id)->phase == model::Phase::Pick; }));
        auto started = std::chrono::steady_clock::now();
        core.set_variant(job->id, 1);
        core.act(job->id, model::JobAction::Pickgo);
        auto end = settle(core, job->id);
        // The bound is below the sixty-second wait but still leaves time for download and merging.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));
        ASSERT_EQ(end->state, JobState::Done) << lines_of(*end);
        EXPECT_TRUE(has_line(*end, "选择了 720p")) << lines_of(*end);
        EXPECT_EQ(ffmpeg::probe(ffmpeg_test::real_tools(), *end->path).height, 720u);
    }
}

TEST_F(PipelineE2E, SectionsAndConversion) {
    auto clip = ffmpeg_test::Clips::get("h264_aac_10s.mp4");
    auto tools = ffmpeg_test::real_tools();
    auto core = open();
    // Each case serves the same ten-second clip under its own name, so the checks for leftover
    // files in the output folder cannot be confused by another case.
    auto with = [&](std::string name, std::optional<model::Section> section, std::optional<std::string> format = {}) {
        fs::copy_file(clip, www / name, fs::copy_options::overwrite_existing);
        auto r = req(server->url("/" + name));
        r.section = section;
        r.format = format;
        auto job = core.add(r);
        return settle(core, job->id);
    };
    {
        SCOPED_TRACE("a precise 2-5 s section");
        auto end = with("a.mp4", model::Section{.start = 2, .end = 5, .precise = true});
        ASSERT_EQ(end->state, JobState::Done) << lines_of(*end);
        // From 2 to 5 seconds is 3 seconds; the small tolerance allows for frame and audio packet
        // boundaries.
        EXPECT_NEAR(*ffmpeg::probe(tools, *end->path).duration, 3.0, 0.1);
        EXPECT_FALSE(fs::exists(out.path() / "a.mp4"));  // the whole download is gone
        EXPECT_EQ(end->section, (model::Section{.start = 2, .end = 5, .precise = true}));
    }
    {
        SCOPED_TRACE("a section starting past the end");
        auto end = with("b.mp4", model::Section{.start = 30, .end = 40});
        ASSERT_EQ(end->state, JobState::Failed) << lines_of(*end);
        // Both times are shown as minutes and seconds: the start of 30 as 0:30 and the clip's ten
        // seconds as 0:10.
        EXPECT_EQ(end->err, "开始时间 0:30 超过了视频的长度 0:10");
        EXPECT_FALSE(fs::exists(out.path() / "b.mp4"));
    }
    {
        SCOPED_TRACE("a section ending past the end runs to the end");
        auto end = with("c.mp4", model::Section{.start = 2, .end = 60, .precise = true});
        ASSERT_EQ(end->state, JobState::Done) << lines_of(*end);
        // The end of 60 is cut to the clip's length of 10, so 10 - 2 leaves 8 seconds.
        EXPECT_NEAR(*ffmpeg::probe(tools, *end->path).duration, 8.0, 0.2);
    }
    {
        SCOPED_TRACE("conversion to MP3 files an audio item");
        auto end = with("d.mp4", std::nullopt, "MP3");
        ASSERT_EQ(end->state, JobState::Done) << lines_of(*end);
        EXPECT_EQ(end->path->extension(), ".mp3");
        // The library type follows the converted file, not the video that was downloaded.
        EXPECT_EQ(core.library().get(*end->assetId)->type, "audio");
        EXPECT_FALSE(fs::exists(out.path() / "d.mp4"));
    }
}

namespace {

// The in-app sign-in store holding a YouTube sign-in.
struct YoutubeStore : login::Store {
    // Hands out one made-up cookie whatever domains are asked for, which is enough to make the
    // engine pass a cookie file.
    std::vector<login::Cookie> cookies(const std::vector<std::string>&, std::stop_token) override {
        login::Cookie c;
        c.name = "SID";
        c.value = "signed-in";
        c.domain = ".youtube.com";
        return {c};
    }
};

// The runs of the stand-in yt-dlp, each its argument list.
std::vector<std::vector<std::string>> runs_in(const fs::path& args) {
    // The file holds one argument per line and a "--- run" line before each run. Lines ahead of
    // the first marker are dropped, and a file that does not exist gives an empty list, which the
    // tests rely on after deleting it.
    std::vector<std::vector<std::string>> runs;
    std::ifstream in(args);
    for (std::string line; std::getline(in, line);) {
        if (line == "--- run") runs.emplace_back();
        else if (!runs.empty()) runs.back().push_back(line);
    }
    return runs;
}

// Matches a whole argument, so --cookies is not found in a run that only has
// --cookies-from-browser.
bool has_arg(const std::vector<std::string>& run, std::string_view arg) { return std::ranges::find(run, arg) != run.end(); }

}  // namespace

TEST_F(PipelineE2E, SignInRetries) {
    TempDir state;
    ScopedEnv st("FAKE_YTDLP_STATE", state.path().c_str());
    const auto fake = (testing_support::support_dir() / "fake/yt-dlp-signin").string();
    // Probes are the runs with -J; the rest are downloads. The file is read anew on every call, so
    // the result always covers the runs so far.
    auto probes = [&] {
        std::vector<std::vector<std::string>> out;
        for (auto& r : runs_in(state / "args"))
            if (has_arg(r, "-J")) out.push_back(r);
        return out;
    };
    {
        SCOPED_TRACE("need_login: exactly one retry with the stored sign-in");
        ScopedEnv mode("FAKE_SIGNIN_MODE", "login");
        auto core = open(nullptr, [&](config::Settings& s) { s.ytdlp_path = fake; });
        core.set_login_store(std::make_shared<YoutubeStore>());
        // Besides the cookies in the store, the site has to be marked as signed in; the test sets
        // up both before adding the job.
        core.login_mark("youtube", login::How::Login, 1);
        auto job = core.add(req("https://www.youtube.com/watch?v=dQw4w9WgXcQ"));
        auto end = settle(core, job->id);
        auto p = probes();
        // One probe without cookies and one with them: a third would mean the retry repeats
        // itself.
        ASSERT_EQ(p.size(), 2u) << lines_of(*end);
        EXPECT_FALSE(has_arg(p[0], "--cookies"));
        EXPECT_TRUE(has_arg(p[1], "--cookies"));
        // The need is remembered on the job, which lets the later retry start with the sign-in
        // straight away.
        EXPECT_TRUE(end->wants_login);
        // Only the end of the line is compared, because the text before it gives the reason for
        // the retry.
        EXPECT_TRUE(std::ranges::any_of(end->log, [](auto& l) {
            return l.level == "warn" && l.text.ends_with("，带上登录状态再读一次");
        })) << lines_of(*end);
        EXPECT_TRUE(std::ranges::any_of(end->log, [](auto& l) {
            return l.text.starts_with("带上了登录状态：") && l.text.find("YouTube") != std::string::npos;
        })) << lines_of(*end);

        // A second run starts with the sign-in: its download carries it, and no probe is
        // needed again (the facts are known).
        fs::remove(state / "args");
        core.act(job->id, model::JobAction::Retry);
        (void)settle(core, job->id);
        EXPECT_TRUE(probes().empty());
        auto runs = runs_in(state / "args");
        // The single run is the download, since the check above found no probe among the runs.
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_TRUE(has_arg(runs[0], "--cookies"));
        core.shutdown();
        cores.clear();
    }
    // The next block uses the same state folder and must not count the runs of this one.
    fs::remove(state / "args");
    {
        SCOPED_TRACE("unreadable browser cookies: probe and download without them");
        ScopedEnv mode("FAKE_SIGNIN_MODE", "browser");
        auto core = open(nullptr, [&](config::Settings& s) {
            s.ytdlp_path = fake;
            s.cookies_from_browser = "firefox";
        });
        auto job = core.add(req("https://site.test/v/1"));
        auto end = settle(core, job->id);
        auto runs = runs_in(state / "args");
        auto p = probes();
        // The engine's own retry may read with the browser twice; then once without it.
        ASSERT_GE(p.size(), 2u) << lines_of(*end);
        EXPECT_TRUE(has_arg(p.front(), "--cookies-from-browser"));
        // Exactly one probe runs without the browser option, however often the engine tried with
        // it, and the next check shows that it is the last.
        EXPECT_EQ(std::ranges::count_if(p, [](auto& r) { return !has_arg(r, "--cookies-from-browser"); }), 1);
        EXPECT_FALSE(has_arg(p.back(), "--cookies-from-browser"));
        ASSERT_FALSE(runs.empty());
        EXPECT_FALSE(has_arg(runs.back(), "-J"));  // the download ran
        // The download must leave the browser out as well, or it would fail on the same unreadable
        // cookies after a good probe.
        EXPECT_FALSE(has_arg(runs.back(), "--cookies-from-browser"));
        EXPECT_TRUE(std::ranges::any_of(end->log, [](auto& l) {
            return l.level == "warn" && l.text.ends_with("。这次先不带它的登录状态再读一次");
        })) << lines_of(*end);
    }
}

TEST_F(PipelineE2E, PlaylistWaitsForAChoice) {
    TempDir state;
    ScopedEnv st("FAKE_YTDLP_STATE", state.path().c_str());
    ScopedEnv mode("FAKE_SIGNIN_MODE", "list");
    auto core = open(nullptr, [&](config::Settings& s) {
        s.ytdlp_path = (testing_support::support_dir() / "fake/yt-dlp-signin").string();
    });
    auto job = core.add(req("https://site.test/list/1"));
    auto end = settle(core, job->id);
    // The pause is the expected end of this run: settle() returns it because the job has choose
    // set.
    ASSERT_EQ(end->state, JobState::Pause) << lines_of(*end);
    EXPECT_TRUE(end->choose);
    EXPECT_EQ(end->phase, model::Phase::Probe);
    EXPECT_EQ(end->title, "Three Songs");
    ASSERT_EQ(end->entries.size(), 3u);
    EXPECT_EQ(end->thumb, "https://site.test/b.jpg");
    EXPECT_TRUE(has_line(*end, "这里有 3 个视频，选好要下载的再开始"));
    // Waiting for a choice is not an error, so no failure may be recorded on the job.
    EXPECT_FALSE(end->fail);

    // Each chosen entry becomes a job of its own. The ids 1 and 2 stand for the links ending in a
    // and b, as the checks below show, and the third link must never reach the tool.
    auto chosen = core.choose(job->id, {"1", "2"});
    ASSERT_EQ(chosen.size(), 2u);
    for (auto& j : chosen) (void)settle(core, j->id);
    auto probed = [&](std::string_view link) {
        return std::ranges::any_of(runs_in(state / "args"), [&](auto& r) { return has_arg(r, link); });
    };
    EXPECT_TRUE(probed("https://site.test/v/a"));
    EXPECT_TRUE(probed("https://site.test/v/b"));
    EXPECT_FALSE(probed("https://site.test/v/c"));
}

TEST_F(PipelineE2E, LiveRecordingStoppedByTheUser) {
    // Half-second segments seg100.ts … seg119.ts of one stream.
    fs::create_directories(www / "live");
    // Forcing a keyframe every half second lets the segment muxer cut exactly there: 10 s / 0.5 s
    // gives 20 files. Timestamps are not reset, so they run on from one segment to the next as in
    // a real live stream.
    ffmpeg_test::sh("ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc=s=160x120:r=10:d=10 -f lavfi "
                    "-i sine=d=10 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -force_key_frames 'expr:gte(t,n_forced*0.5)' "
                    "-c:a aac -shortest -f segment -segment_time 0.5 -segment_start_number 100 -reset_timestamps 0 '" +
                    (www / "live" / "seg%d.ts").string() + "'");
    // Counts playlist requests in the server's record. The key in the path keeps the two
    // recordings apart, as both use the same server.
    auto reads = [&](const std::string& key) {
        return std::ranges::count_if(server->requests(), [&](const std::string& line) {
            return line.find("/livewin/" + key + "/") != std::string::npos && line.find("index.m3u8") != std::string::npos;
        });
    };
    auto core = open();
    auto recording = [&](const std::string& key, const std::string& script) {
        auto r = req(server->url("/livewin/" + key + "/" + script + "/live/index.m3u8"));
        r.record_live = true;
        return core.add(r);
    };
    // Lists the recorder's working folders. With the error code, a work folder that does not exist
    // counts as empty and does not throw.
    auto rec_folders = [&] {
        std::vector<fs::path> found;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(core.paths().work, ec))
            if (e.path().filename().string().starts_with("hls-rec-")) found.push_back(e.path());
        return found;
    };
    {
        SCOPED_TRACE("a sliding window recorded until the user stops");
        // Builds twelve windows of three segments, each one segment further: 100-102, 101-103 and
        // so on up to 111-113. Together they name the 14 segments from 100 to 113.
        std::string script;
        for (int first = 100; first <= 111; ++first)
            script += (script.empty() ? "" : ",") + std::to_string(first) + "-" + std::to_string(first + 2);
        auto job = recording("slide", script);
        // Fourteen reads are two more than the script has windows, so the stop does not come while
        // the window is still near its start.
        ASSERT_TRUE(eventually([&] { return reads("slide") >= 14; }, std::chrono::seconds(90)));
        core.act(job->id, model::JobAction::Stop);
        auto end = settle(core, job->id);
        ASSERT_EQ(end->state, JobState::Done) << lines_of(*end);
        // The length of the half-second segments served, give or take one segment.
        auto served = std::ranges::count_if(server->requests(), [](const std::string& line) {
            return line.find("/livewin/slide/") != std::string::npos && line.find(".ts") != std::string::npos;
        });
        EXPECT_GE(served, 13);
        // The length is compared with what was really served, not with a fixed number: 14 segments
        // should give 7 s, and half a second of tolerance is one segment.
        EXPECT_NEAR(*ffmpeg::probe(ffmpeg_test::real_tools(), *end->path).duration, 0.5 * double(served), 0.5);
        EXPECT_TRUE(rec_folders().empty());
    }
    {
        SCOPED_TRACE("nothing recorded");
        auto job = recording("none", "empty");
        // Stopping before the download phase would test another path, so the job must be recording
        // and have read the empty playlist at least twice.
        ASSERT_TRUE(eventually([&] { return reads("none") >= 2 && core.job(job->id)->phase == model::Phase::Dl; }));
        core.act(job->id, model::JobAction::Stop);
        auto end = settle(core, job->id);
        ASSERT_EQ(end->state, JobState::Failed) << lines_of(*end);
        EXPECT_EQ(end->err, "还没有录到内容");
        EXPECT_TRUE(rec_folders().empty());
    }
}

TEST_F(PipelineE2E, DirectDownloadNeverTouchesAUsersFile) {
    // A "video" that is really a web page: refused and deleted, and only the job's own file goes.
    write_text(www / "fake.mp4", "<html><body>sign in first</body></html>");
    // The output folder already holds a file with the name the server suggests, so the job has to
    // pick another one.
    write_text(out / "fake.mp4", "the user's own file");
    auto core = open();
    auto job = core.add(req(server->url("/as/video%2Fmp4/fake.mp4")));
    auto end = settle(core, job->id);
    ASSERT_EQ(end->state, JobState::Failed) << lines_of(*end);
    ASSERT_TRUE(end->fail);
    EXPECT_EQ(end->fail->code, errors::ErrorCode::NoMedia);
    // The failed job keeps its path although the file is gone, which lets the test check that
    // exactly this file was deleted.
    ASSERT_TRUE(end->path);
    EXPECT_NE(*end->path, out / "fake.mp4");
    EXPECT_FALSE(fs::exists(*end->path));
    EXPECT_EQ(read_all(out / "fake.mp4"), "the user's own file");
}

TEST_F(PipelineE2E, SaveFolderThatIsAFileFailsInWords) {
    fs::copy_file(ffmpeg_test::Clips::get("h264_aac_3s.mp4"), www / "c.mp4");
    write_text(out / "plain", "a file where a folder should be");
    auto core = open();
    // The second folder lies below the plain file. The message names the file itself in both
    // cases, because that is the part of the path which is not a folder.
    for (const auto& folder : {out / "plain", out / "plain" / "below"}) {
        auto r = req(server->url("/c.mp4"));
        r.output_dir = folder;
        auto end = settle(core, core.add(r)->id);
        ASSERT_EQ(end->state, JobState::Failed) << lines_of(*end);
        EXPECT_EQ(end->err, "保存位置「" + (out / "plain").string() + "」不是文件夹") << folder;
    }
    EXPECT_EQ(read_all(out / "plain"), "a file where a folder should be");
}

// Direct downloads whose server names are the same each reserve their own name before the
// engine writes, so running side by side none overwrites another.
TEST_F(PipelineE2E, SameNamedDirectFilesRunningTogetherStayApart) {
    fs::copy_file(ffmpeg_test::Clips::get("h264_aac_3s.mp4"), www / "same.mp4");
    // Two jobs run at the same time, which is what makes them compete for the same name.
    auto core = open(nullptr, [](config::Settings& s) { s.concurrency = 2; });
    std::vector<std::uint64_t> ids;
    // The query makes the twenty links distinct, while the file name in the path stays the same.
    for (int i = 0; i < 20; ++i)
        ids.push_back(core.add(req(server->url("/as/video%2Fmp4/same.mp4?n=" + std::to_string(i))))->id);
    // Sets drop duplicates, so sizes equal to the number of jobs prove that no two jobs share a
    // file or a library item.
    std::set<fs::path> paths;
    std::set<std::int64_t> items;
    for (auto id : ids) {
        // Twenty jobs share two slots, so the last ones wait in the queue and need a longer limit.
        auto end = settle(core, id, std::chrono::seconds(300));
        ASSERT_EQ(end->state, JobState::Done) << lines_of(*end);
        ASSERT_TRUE(end->path && end->assetId);
        // A matching size shows that the file is complete and was not cut short by a neighbour
        // writing to it.
        EXPECT_EQ(fs::file_size(*end->path), fs::file_size(www / "same.mp4"));
        paths.insert(*end->path);
        items.insert(*end->assetId);
    }
    EXPECT_EQ(paths.size(), ids.size());
    EXPECT_EQ(items.size(), ids.size());
}

// The program ended after the engine had finished and before filing: the whole file is filed
// as it is on the next run, not fetched again under a second name.
TEST_F(PipelineE2E, FinishedDirectFileIsFiledOnceAfterARestart) {
    fs::copy_file(ffmpeg_test::Clips::get("h264_aac_3s.mp4"), www / "done.mp4");
    // With the scheduler off, the job cannot start before its state has been put in place below.
    auto& core = open_idle();
    auto job = core.add(req(server->url("/done.mp4")));
    engine::MediaInfo facts;
    facts.title = "done.mp4";
    facts.ext = "mp4";
    const auto file = core.paths().videos / "done.mp4";
    fs::create_directories(file.parent_path());
    fs::copy_file(www / "done.mp4", file);
    const auto size = fs::file_size(file);
    // Puts the job in the state it has between download and filing: facts known, path reserved,
    // size recorded and the file on disk. The size is in megabytes, so the byte count is divided
    // by 1e6.
    queue::change_job(queue::inner(core), job->id, [&](model::Job& j) {
        j.info = std::make_shared<const engine::MediaInfo>(facts);
        j.path = file;
        j.size = static_cast<double>(size) / 1e6;
    });
    // Taken before the start, so even a single extra request from the run would change the count.
    const auto asked = server->requests().size();
    queue::start(core, job->id);
    auto end = settle(core, job->id);
    ASSERT_EQ(end->state, JobState::Done) << lines_of(*end);
    EXPECT_EQ(end->path, file);
    // This is the name a second download would get, since done.mp4 is already taken.
    EXPECT_FALSE(fs::exists(core.paths().videos / "done (2).mp4"));
    EXPECT_EQ(server->requests().size(), asked);  // nothing fetched again
}

TEST_F(PipelineE2E, PresetStepsAfterFiling) {
    fs::copy_file(ffmpeg_test::Clips::get("h264_aac_3s.mp4"), www / "p.mp4");
    // The replaced services capture these two by reference, so each block sets what the next run
    // will report without opening a new core.
    std::optional<std::string> failure;
    std::vector<fs::path> outputs;
    auto core = open(nullptr, {}, [&](queue::Services& s) {
        s.load_presets = [](const fs::path&) { return std::vector<queue::Preset>{{.name = "P", .steps = {"转成 MP3"}}}; };
        // Stands in for the real steps: it only checks which preset arrives and returns the
        // prepared report, so nothing is converted.
        s.run_post = [&](const Core&, engine::JobHandle&, const queue::Preset& preset, std::int64_t) {
            EXPECT_EQ(preset.name, "P");
            return queue::PostReport{.outputs = outputs, .failure = failure};
        };
    });
    auto r = req(server->url("/p.mp4"));
    r.preset = "P";
    {
        SCOPED_TRACE("a failed step fails the job and keeps the item");
        failure = "第 1 步没有完成";
        auto end = settle(core, core.add(r)->id);
        ASSERT_EQ(end->state, JobState::Failed) << lines_of(*end);
        EXPECT_EQ(end->err, "第 1 步没有完成");
        EXPECT_TRUE(has_line(*end, "正在执行预设「P」"));
        // Filing comes before the steps, so the item already exists when one of them fails and
        // must stay in the library.
        ASSERT_TRUE(end->assetId);
        EXPECT_TRUE(core.library().get(*end->assetId));
    }
    {
        SCOPED_TRACE("the steps' last output becomes the job's file");
        failure.reset();
        // Neither file is created. The check is only about which path the job takes over, and that
        // is the last in the list.
        outputs = {out / "a.mp3", out / "b.mp3"};
        auto end = settle(core, core.add(r)->id);
        ASSERT_EQ(end->state, JobState::Done) << lines_of(*end);
        EXPECT_EQ(end->path, out / "b.mp3");
    }
}

TEST_F(PipelineE2E, RetriedDirectFileKeepsItsFolder) {
    // A direct MP3 whose facts an earlier run learnt is saved where the first run put it: the
    // music folder, not the video folder of a fresh run's default.
    write_text(www / "tone.mp3", read_all(ffmpeg_test::Clips::get("mp3_only.ts")));
    auto& core = open_idle();
    auto job = core.add(req(server->url("/tone.mp3")));
    engine::MediaInfo facts;
    facts.title = "tone.mp3";
    facts.ext = "mp3";
    // Only the facts and the path are set and no file is placed there, so the run has to fetch it,
    // this time into the folder it was given before.
    queue::change_job(queue::inner(core), job->id, [&](model::Job& j) {
        j.info = std::make_shared<const engine::MediaInfo>(facts);
        j.path = core.paths().music / "tone.mp3";
    });
    queue::start(core, job->id);
    auto end = settle(core, job->id);
    ASSERT_EQ(end->state, JobState::Done) << lines_of(*end);
    EXPECT_EQ(end->path->parent_path(), core.paths().music);
    // The line about reading the video's details would appear if the known facts were ignored and
    // the link probed again.
    EXPECT_FALSE(has_line(*end, "正在读取视频信息"));  // not probed again
}
