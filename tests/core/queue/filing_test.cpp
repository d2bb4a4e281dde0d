/*
 * Takes downloads, recordings and local files through checking, filing and recovery, and compares
 * the job, the library, the events and the files on disk afterwards. The tests open real cores on
 * temporary folders, use media made by ffmpeg, and call the queue's steps themselves because the
 * fixture turns the scheduler off. A typical test adds a job, changes it to the state it needs,
 * runs one step and then reads the job again by its id. Crash tests open a core in a forked child,
 * kill it at a known point, and open a second core on the same folder to see what the next start
 * repairs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/i18n.hpp"
#include "core/base/util.hpp"
#include "core/engine/ytdlp.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/media/mp4.hpp"
#include "core/model/gallery.hpp"
#include "core/net/http.hpp"
#include "core/platform/files.hpp"
#include "core/queue/queue/parts.hpp"
#include "core/queue/queue.hpp"
#include "core/queue/queue/filing.hpp"
#include "core/queue/queue/inner.hpp"
#include "core/sites/channels.hpp"
#include "core/store/library.hpp"
#include "core/store/sql.hpp"
#include "core/tools/tools.hpp"
#include "support/fixture_cache.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using model::JobState;
using model::Phase;
using queue::Core;
using queue::JobRef;
using testing_support::TempDir;
using testing_support::TestServer;

namespace {

// Puts the common options in front and throws on a failed run, so a broken fixture stops at its
// cause. The output path must come last in args, as the error names args.back().
void ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
    if (testing_support::run(args).status != 0) throw std::runtime_error("ffmpeg failed: " + args.back());
}

// Media made once for all tests of this build: a 4 s video with sound (H.264, and MPEG-2 in
// MP4, which only ffprobe answers for), an audio file, a picture, a recording's raw video
// track.
void make_media(const fs::path& dir) {
    // The tests compare against these numbers: 160x120 pixels and 4 s. -shortest ends the file
    // with the shorter of the two tracks.
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=10:d=4", "-f", "lavfi", "-i", "sine=d=4", "-c:v", "libx264",
            "-preset", "ultrafast", "-c:a", "aac", "-shortest", (dir / "av.mp4").string()});
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=10:d=4", "-f", "lavfi", "-i", "sine=d=4", "-c:v", "mpeg2video",
            "-c:a", "aac", "-shortest", (dir / "mpeg2.mp4").string()});
    ffmpeg({"-f", "lavfi", "-i", "sine=d=3", "-c:a", "aac", (dir / "a.m4a").string()});
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1", (dir / "p.jpg").string()});
    // Sound and picture in one MPEG-TS file of 3 s, which the recovery test puts into a raw folder
    // as what a recording left behind.
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=10:d=3", "-f", "lavfi", "-i", "sine=d=3", "-c:v", "libx264",
            "-preset", "ultrafast", "-c:a", "aac", "-shortest", "-f", "mpegts", (dir / "video.ts").string()});
}

// This process's copy of the media.
const fs::path& media() {
    static TempDir dir;
    static std::once_flag once;
    // The shared set is copied once per process, on first use, and call_once keeps two threads
    // from copying at the same time. Tests copy files out of this folder and leave the originals
    // alone, since later tests read them too.
    std::call_once(once, [] {
        testing_support::copy_fixture(testing_support::shared_fixture("filing-media", make_media), dir.path());
    });
    return dir.path();
}

using testing_support::write_text;

// Stands for a site that answers with a web page where a video was expected; tests save it under
// names such as page.mp4.
constexpr std::string_view PAGE = "<!DOCTYPE html><html><head><title>Sign in</title></head><body>hi</body></html>\n";

// A host without ffprobe, of the kind named.
class Runner final : public tools::Runner {
public:
    // The flag decides what locate and has say about ffprobe, and the two must agree: code may ask
    // has first or go straight to locate. The kind decides the wording of texts and the JS lookup
    // below.
    Runner(std::string kind, bool ffprobe) : kind_(std::move(kind)), ffprobe_(ffprobe) {}
    [[nodiscard]] std::string describe() const override { return "test runner"; }
    [[nodiscard]] std::string kind() const override { return kind_; }
    [[nodiscard]] tools::Path locate(const tools::Toolbox& box, tools::Tool tool) const override {
        if (tool == tools::Tool::Ffprobe && !ffprobe_) throw tools::Missing("ffprobe", "找不到 ffprobe");
        // The desktop lookup of a JS runtime asks the box, which asks a host of any other kind
        // again: such a host bundles none here, or the daily engine check would recurse forever.
        if (tool == tools::Tool::Js && kind_ != "desktop") throw tools::Missing("js-runtime", "no JS runtime");
        // Everything else is looked up as on a desktop, so the tests run the machine's own tools.
        return tools::DesktopRunner().locate(box, tool);
    }
    [[nodiscard]] bool has(const tools::Toolbox&, tools::Tool tool) const override {
        // Answers without searching: true for any tool but ffprobe, which follows the flag.
        return tool != tools::Tool::Ffprobe || ffprobe_;
    }

private:
    std::string kind_;
    bool ffprobe_;
};

// Base of the tests that need a core. It holds the temporary folder, the cores opened on it and
// the ids sent to categorisation, and gives helpers to add jobs, place files and read results.
class FilingE2E : public ::testing::Test {
protected:
    // The tests compare Chinese texts, so the language is set back before each one; a test before
    // it may have switched it.
    void SetUp() override { i18n::set_current(i18n::Lang::ZhCN); }
    void TearDown() override {
        // Stops the cores while the fixture is still whole, because the categorize service given
        // to them holds a pointer to it.
        for (auto& c : cores) c.shutdown();
    }

    // A core on the test's folder, or on `root`.
    Core open(std::string kind = "desktop", bool ffprobe = true, bool owner = false,
              const std::optional<fs::path>& root = {}) {
        // Each call opens a further core and keeps a copy for TearDown. Several may be opened on
        // one folder in turn, which is how a test plays the next start of the program. Tests pass
        // owner as true where that start has to settle what a killed process left.
        queue::Options o;
        o.paths = config::Paths::portable(root.value_or(dir.path()));
        o.owner = owner;
        // Without the scheduler a job added here waits until the test runs a step such as
        // run_gallery on it, so nothing changes the job behind the test's back.
        o.scheduler = false;
        o.sweep_leftovers = false;
        // A picture's three failed attempts wait 0.12 s rather than 3.6 s.
        o.gallery_retry = std::chrono::milliseconds(20);
        o.runner = std::make_shared<Runner>(std::move(kind), ffprobe);
        // Takes the place of real categorisation and notes the ids in the order they come. The
        // lock is there because filing may run on several threads, as in the parallel import test.
        o.services.categorize = [this](const Core&, std::int64_t id) {
            std::lock_guard lock(m);
            categorized.push_back(id);
        };
        cores.push_back(Core::open(std::move(o)));
        return cores.back();
    }

    static model::AddRequest req(std::string url) {
        model::AddRequest r;
        r.url = std::move(url);
        return r;
    }

    // Adds a job and then applies the change, so a test can put it in a state that a plain request
    // does not give. The result is the job as it stood then; after running a step, read it again
    // with core.job.
    JobRef add(const Core& core, std::string url, const std::function<void(model::Job&)>& change = {}) {
        auto j = core.add(req(std::move(url)));
        if (change) j = queue::change_job(queue::inner(core), j->id, change);
        return j;
    }

    // Builds what the run functions take, with a job handle of its own. auth and cancel keep their
    // defaults, so tests that cancel pass a stop token to check_and_ingest instead.
    static engine::Ctx ctx(const Core& core, std::uint64_t id) {
        return engine::Ctx{.tools = core.toolbox(),
                           .client = core.http(),
                           .paths = core.paths(),
                           .settings = core.settings(),
                           .job = std::make_shared<queue::JobHandle>(core, id),
                           .auth = {},
                           .cancel = {}};
    }

    // The text must match the whole line, not a part of it. An empty level accepts a line of any
    // level.
    static bool has_line(const JobRef& j, std::string_view text, std::string_view level = "") {
        return std::ranges::any_of(j->log, [&](const model::LogLine& l) {
            return l.text == text && (level.empty() || l.level == level);
        });
    }

    // Copies a made file into the save folder under a new name.
    fs::path place(const fs::path& from, const std::string& name) {
        // Works on a copy because the steps under test may delete or replace the file they are
        // given. An existing file of that name is overwritten.
        auto to = dir / "save" / name;
        fs::create_directories(to.parent_path());
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        return to;
    }

    static std::int64_t items(const Core& core) {
        return library::with_db(core.library(), [](library::Db& db) {
            // Counts the rows in the table itself, so the number does not depend on how a library
            // listing filters or pages.
            auto st = db.prepare("SELECT COUNT(*) FROM assets");
            st.step();
            return st.i64(0);
        });
    }

    // Empties the receiver as it reads, so a second call sees what came after the first. Items
    // that are not events are passed over.
    static std::vector<std::string> event_types(queue::Receiver& rx) {
        std::vector<std::string> out;
        while (auto item = rx.try_recv())
            if (auto* e = std::get_if<queue::EventRef>(&*item)) out.emplace_back((*e)->type());
        return out;
    }

    // Runs `work` on a core of its own in a forked child and kills the child with SIGKILL once
    // `work` calls its `ready`: "" when it was killed so, else why not. A loaded machine can hold
    // the child up for a long time: killing it before it is ready would test a different,
    // half-written state, so this waits for its word (or its end).
    std::string kill_when_ready(const config::Paths& paths, bool owner,
                                const std::function<void(const Core&, const std::function<void()>&)>& work) {
        // The child reports through this file because after the fork the two processes no longer
        // share memory. It is not removed here, so a test can use the helper once; a second call
        // would find it at once.
        const auto flag = dir / "ready";
        // The core must be opened after the fork: a child gets just the calling thread, so the
        // background threads of a core opened earlier would be missing in it.
        const pid_t pid = fork();
        if (pid < 0) return "no fork";
        if (pid == 0) {
            try {
                queue::Options o;
                o.paths = paths;
                o.owner = owner;
                o.scheduler = false;
                o.sweep_leftovers = false;
                o.runner = std::make_shared<Runner>("desktop", true);
                auto core = Core::open(std::move(o));
                work(core, [&] {
                    std::ofstream(flag) << "1";
                    // Does not return, which holds the work at exactly this point until SIGKILL
                    // arrives. When ready is called from a progress callback, the import stands
                    // still inside that callback.
                    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
                });
            } catch (...) {
            }
            // Reached when the work returned or threw without being killed. _exit skips static
            // destructors and exit handlers, and the swallowed exception cannot reach the test
            // framework, so the child does not go on as a second test run.
            _exit(3);
        }
        int status = 0;
        bool ended = false;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!fs::exists(flag) && std::chrono::steady_clock::now() < give_up) {
            // WNOHANG gives 0 while the child runs and its pid once it has ended. That call also
            // reaps it, so ended must be remembered: the pid may then belong to another process
            // and must not be killed or waited for.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Looked at again after the loop, since the child may have written the flag between the
        // last look and its end, or just at the time limit.
        const bool was_ready = fs::exists(flag);
        if (!ended) {
            kill(pid, SIGKILL);
            // The blocking wait follows the kill, so the child is really gone, with its files and
            // locks released, before the caller opens a core on the same folder.
            waitpid(pid, &status, 0);
        }
        if (!was_ready) return ended ? "the child ended before it was ready" : "the child was not ready in 120 s";
        // A child that left through _exit(3) has a normal exit status, so a work function that
        // came back after ready is told apart from one that was killed.
        return WIFSIGNALED(status) ? "" : "the child ended on its own";
    }

    // Opening a core applies the language from its settings; this variable keeps that at Chinese
    // on any machine. Forked children inherit it.
    testing_support::ScopedEnv lang{"KLIPSO_LANG", "zh-CN"};
    TempDir dir;
    std::mutex m;
    std::vector<std::int64_t> categorized;
    // Declared last so that it is destroyed first, while the folder, the lock and the id list that
    // the cores' callbacks use still exist.
    std::vector<Core> cores;
};

using testing_support::failure_of;

// ---- checking and filing ----

TEST_F(FilingE2E, MediaCheckDeletesWhatIsNotMediaAndFilesWhatIs) {
    // One file given to check_and_ingest, and what must come of it. With a code, the file is
    // deleted and nothing is stored; without one, the file becomes a library item.
    struct Case {
        std::string name;
        std::string file;                 // a made file, or "" for PAGE
        bool ffprobe;
        std::optional<double> page_secs;  // the page's duration (a member preview when far longer)
        std::optional<std::string> code;  // the failure, none when filed
    };
    const std::vector<Case> cases{
        {"page.mp4", "", true, {}, "no_media"},
        {"page.mp4", "", false, {}, "no_media"},  // no ffprobe: the first bytes decide
        {"blob.mp4", "noise", false, {}, "no_media"},
        {"av.mp4", "av.mp4", false, {}, {}},
        {"av.mp4", "av.mp4", true, {}, {}},
        {"a.m4a", "a.m4a", true, {}, {}},
        {"av.mp4", "av.mp4", true, 120.0, "need_login"},
        {"av.mp4", "av.mp4", true, 5.0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} ffprobe={} page={}", c.name, c.ffprobe, c.page_secs.value_or(0)));
        // A folder per case, so the count of library items below starts from 0 and the file names
        // may repeat.
        TempDir here;
        auto core = open("desktop", c.ffprobe, false, here.path());
        auto file = here / c.name;
        if (c.file.empty()) write_text(file, PAGE);
        else if (c.file == "noise") write_text(file, std::string("\x01\x02\x03\x04 not a known format", 24));
        else fs::copy_file(media() / c.file, file);
        auto job = core.add(req("https://example.com/v"));
        if (c.page_secs)
            job = queue::change_job(queue::inner(core), job->id, [&](model::Job& j) {
                // The page's length is compared with the file's 4 s. A page of 120 s makes the
                // file look like a member preview, hence need_login; a page of 5 s is near enough
                // to file it.
                j.info = std::make_shared<engine::MediaInfo>(engine::MediaInfo{.duration = c.page_secs});
            });
        queue::JobHandle handle(core, job->id);
        if (c.code) {
            // The check throws its failure, and by then it must have cleaned up: the file is gone,
            // the library is empty and the job names no item.
            auto f = failure_of([&] { (void)queue::check_and_ingest(core, handle, file); });
            EXPECT_EQ(errors::code_str(f.code), *c.code);
            if (*c.code == "no_media") {
                EXPECT_EQ(f.message, "下载到的文件不是视频或音频（可能是网页），没有保存");
            }
            EXPECT_FALSE(fs::exists(file));
            EXPECT_EQ(items(core), 0);
            EXPECT_FALSE(core.job(job->id)->assetId);
            continue;
        }
        auto got = queue::check_and_ingest(core, handle, file);
        auto item = core.library().get(got.id);
        ASSERT_TRUE(item);
        auto now = core.job(job->id);
        // The job had no path before, so the check itself has to record both the file and the item
        // on it.
        EXPECT_EQ(now->path, file);
        EXPECT_EQ(now->assetId, got.id);
        if (c.file == "a.m4a") {
            EXPECT_EQ(item->type, "audio");
            EXPECT_FALSE(item->thumb);
            continue;
        }
        EXPECT_EQ(item->type, "video");
        EXPECT_EQ(item->width, 160u);
        EXPECT_EQ(item->height, 120u);
        ASSERT_TRUE(item->dur_s);
        // Encoded sound and picture come in whole frames, so the length need not be exactly 4 s.
        EXPECT_NEAR(*item->dur_s, 4.0, 0.15);
        EXPECT_EQ(item->bytes, fs::file_size(file));
        ASSERT_TRUE(item->thumb);
        EXPECT_GT(fs::file_size(*item->thumb), 0u);
        EXPECT_EQ(now->thumb, item->thumb->string());
        // Without ffprobe there is no probe to hand on, yet the size and length checked above must
        // still be right, so they have to come from the file itself.
        if (c.ffprobe) {
            ASSERT_TRUE(got.probe);
            EXPECT_EQ(got.probe->width, 160u);
        }
    }
}

// Goes through preview_after, which compares the length of the finished file with the length the
// page gave. A file that is far shorter fails as needing a login, unless the job has its own
// reason to be short.
TEST(FilingHelpers, MemberPreviewCheck) {
    struct Case {
        double got, page;
        bool failed;
        std::function<void(model::Job&)> change;
    };
    // The cases with a change keep 31 s of 120 s and vary one fact. A live recording, a section,
    // raw arguments, the Aria2 engine or a past live stream explain the short file. An empty list
    // of raw arguments explains nothing, so that case still fails. A length of 0 means the file's
    // length is unknown and proves nothing.
    const std::vector<Case> cases{
        {31, 120, true, {}},
        {31, 100, true, {}},
        {41, 70, false, {}},  // 70 - 41 < 30
        {20, 50, false, {}},  // the page is under a minute
        {31, 120, false, [](model::Job& j) { j.req.record_live = true; }},
        {31, 120, false, [](model::Job& j) { j.req.section = model::Section{.start = 1, .end = 40}; }},
        {31, 120, false, [](model::Job& j) { j.req.raw_args = std::vector<std::string>{"-f", "b"}; }},
        {31, 120, true, [](model::Job& j) { j.req.raw_args = std::vector<std::string>{}; }},
        {31, 120, false, [](model::Job& j) { j.eng = model::Engine::Aria2; }},
        {31, 120, false, [](model::Job& j) { j.info = std::make_shared<engine::MediaInfo>(engine::MediaInfo{.duration = 120, .live_status = "was_live"}); }},
        {0, 120, false, {}},
    };
    for (const auto& c : cases) {
        model::Job job;
        job.url = "https://example.com/v";
        job.info = std::make_shared<engine::MediaInfo>(engine::MediaInfo{.duration = c.page, .live_status = "not_live"});
        // Runs after the defaults are set, since one case replaces the whole info with a was_live
        // one.
        if (c.change) c.change(job);
        ffmpeg::Probe probe;
        probe.kind = "video";
        probe.duration = c.got;
        auto f = queue::preview_after(job, probe);
        SCOPED_TRACE(fmt::format("{} of {}", c.got, c.page));
        EXPECT_EQ(f.has_value(), c.failed);
        if (f) {
            EXPECT_EQ(f->code, errors::ErrorCode::NeedLogin);
            // The raw text keeps both lengths, the file's with one decimal: 31 of 120 gives
            // "downloaded file is 31.0s, the page says 120s".
            EXPECT_EQ(f->raw, fmt::format("downloaded file is {:.1f}s, the page says {:.0f}s", c.got, c.page));
        }
    }
}

TEST_F(FilingE2E, ItemTakesTheJobsFacts) {
    auto core = open();
    // The description is 5000 characters long on purpose, to go past the 4000 that an item keeps.
    auto info = std::make_shared<engine::MediaInfo>(engine::MediaInfo{
        .description = std::string(5000, 'd'), .uploader = "Ann", .duration = 4.0,
        .webpage_url = "https://www.youtube.com/watch?v=abc", .extractor = "youtube"});
    auto a = add(core, "https://www.youtube.com/watch?v=abc", [&](model::Job& j) {
        j.title = "Talk";
        j.untitled = false;
        j.info = info;
        j.section = model::Section{.start = 1, .end = 3};
    });
    // The title here is still the placeholder shown while reading. Because untitled is set, it
    // must not reach the library: the item is named after its file, "my clip", and gets no section
    // label.
    auto b = add(core, "https://example.com/v2", [&](model::Job& j) {
        j.title = "正在读取";
        j.untitled = true;
        j.section = model::Section{.start = 1, .end = 3};
        j.rec = model::Rec{.since = 1};
    });
    // No probe is passed, so the facts must come from the job and the file alone.
    auto first = core.library().get(queue::ingest_probed(core, *a, place(media() / "av.mp4", "x.mp4"), std::nullopt));
    auto second = core.library().get(queue::ingest_probed(core, *b, place(media() / "av.mp4", "my clip.mp4"), std::nullopt));
    ASSERT_TRUE(first && second);
    const model::Section section{.start = 1, .end = 3};
    EXPECT_EQ(first->title, "Talk " + section.label());
    EXPECT_EQ(first->desc.size(), 4000u);
    EXPECT_EQ(first->src, "YouTube");
    EXPECT_EQ(first->uploader, "Ann");
    EXPECT_EQ(first->page, "https://www.youtube.com/watch?v=abc");
    EXPECT_TRUE(first->clip);
    EXPECT_FALSE(first->live);
    EXPECT_EQ(second->title, "my clip");
    EXPECT_EQ(second->src, "example.com");
    // The job's rec is what makes the item a live one; the first job has none and is not live.
    EXPECT_TRUE(second->live);
    // Every new item goes to categorisation.
    EXPECT_EQ(categorized, (std::vector<std::int64_t>{first->id, second->id}));
}

TEST(FilingHelpers, SiteLabels) {
    struct Case {
        std::string link;
        std::optional<std::string> page, extractor;
        std::string label;
    };
    // The page, where known, counts before the file's address, so a file on a CDN is labelled with
    // the site it was found on. An unknown host is cut to its last two parts,
    // cdn.a.media.example.org to example.org, while an IP address stays whole and loses its port.
    // The extractor's name is used when the link has no host.
    const std::vector<Case> cases{
        {"https://www.douyin.com/video/7300000000000000000", {}, {}, "抖音"},
        {"https://www.tiktok.com/@a/video/7300000000000000000", {}, {}, "TikTok"},
        {"https://www.youtube.com/watch?v=abc", {}, {}, "YouTube"},
        {"https://www.bilibili.com/video/BV1xx411c7mD", {}, {}, "哔哩哔哩"},
        {"https://cdn.a.media.example.org/v.mp4", {}, {}, "example.org"},
        {"http://192.168.1.20:8080/v.mp4", {}, {}, "192.168.1.20"},
        {"https://cdn.example.net/v.mp4", "https://www.youtube.com/watch?v=abc", {}, "YouTube"},
        {"not a link", {}, "generic", "generic"},
        {"not a link", {}, {}, ""},
    };
    for (const auto& c : cases) {
        // These views point into the strings of c, which outlives the call.
        std::optional<std::string_view> page, extractor;
        if (c.page) page = *c.page;
        if (c.extractor) extractor = *c.extractor;
        EXPECT_EQ(queue::site_label(c.link, page, extractor), c.label) << c.link;
    }
}

TEST_F(FilingE2E, FinishDoneTextsAndEventOrder) {
    // One way for a job to end. {dir} in the expected texts stands for the folder, which is known
    // once the case has its temporary folder; a notice is expected for an interrupted recording
    // alone.
    struct Case {
        std::string kind;
        bool recording, interrupted;
        bool with_duration;
        std::string line;
        std::optional<std::string> notice;
    };
    const std::string title = "Night show";
    const std::vector<Case> cases{
        {"android", true, true, false, "录制被中断（Klipso 退出时还在录），录到的部分已经整理好，存进了素材库",
         "「Night show」录到的部分整理好了，在素材库里"},
        {"desktop", true, false, false, "录制完成，已保存到 {dir}", {}},
        {"android", true, false, true, "录了 4 秒，已存进素材库", {}},
        {"android", false, false, true, "完成，已存进素材库", {}},
        {"desktop", false, false, true, "完成，已保存到 {dir}", {}},
        {"desktop", true, true, true, "录制被中断（Klipso 退出时还在录），录到的 4 秒 已经整理好，保存到 {dir}",
         "「Night show」录到的 4 秒 整理好了，放在 {dir}，素材库里也有"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir here;
        // The kind picks the wording: the android texts speak of the library, the desktop ones
        // name the folder.
        auto core = open(c.kind, true, false, here.path());
        auto job = core.add(req("https://example.com/live"));
        queue::change_job(queue::inner(core), job->id, [&](model::Job& j) {
            j.title = title;
            j.got = 0.5;
            if (c.recording) j.rec = model::Rec{.since = 1, .stopping = true, .interrupted = c.interrupted};
        });
        auto file = here / "out.mp4";
        fs::copy_file(media() / "av.mp4", file);
        std::optional<ffmpeg::Probe> probe;
        // Without a probe the length is unknown and the sentence has to do without it. With one,
        // 4.0 s reads as "4 秒" in the log and as "0:04" in the job's dur.
        if (c.with_duration) probe = ffmpeg::Probe{.duration = 4.0, .kind = "video"};
        // Subscribed after the job was changed, so the receiver holds just what finish_done sends.
        auto rx = core.subscribe();
        queue::JobHandle handle(core, job->id);
        // No item 7 exists in this library; the id is passed through to the finished event, where
        // it is checked below.
        queue::finish_done(core, handle, file, 7, probe);

        auto dir_text = core.paths().human_dir(file);
        auto fill = [&](std::string text) {
            // Replaces the first {dir}, five characters long. The texts above hold at most one.
            if (auto at = text.find("{dir}"); at != std::string::npos) text.replace(at, 5, dir_text);
            return text;
        };
        auto done = core.job(job->id);
        EXPECT_EQ(done->state, JobState::Done);
        EXPECT_EQ(done->phase, Phase::Done);
        // The size is in megabytes of 1,000,000 bytes and is taken from the file on disk.
        EXPECT_DOUBLE_EQ(done->size, static_cast<double>(fs::file_size(file)) / 1e6);
        EXPECT_EQ(done->when, "刚刚");
        EXPECT_TRUE(has_line(done, fill(c.line)));
        if (c.recording) {
            // The job went in with stopping set. Finishing has to clear it and set the end time,
            // or the job would go on looking like a recording about to stop.
            EXPECT_FALSE(done->rec->stopping);
            EXPECT_TRUE(done->rec->until);
            EXPECT_EQ(done->dur, c.with_duration ? "0:04" : "");
        }

        std::vector<std::string> types;
        std::optional<model::event::Notice> notice;
        std::optional<model::event::Finished> finished;
        while (auto item = rx.try_recv()) {
            auto* e = std::get_if<queue::EventRef>(&*item);
            ASSERT_TRUE(e);
            types.emplace_back((*e)->type());
            if (auto* n = std::get_if<model::event::Notice>(&(*e)->payload)) notice = *n;
            if (auto* f = std::get_if<model::event::Finished>(&(*e)->payload)) finished = *f;
        }
        // The order is part of the contract: the job's new state first, then the notice if there
        // is one, then finished, and the library change last.
        std::vector<std::string> want{"job"};
        if (c.notice) want.emplace_back("notice");
        want.insert(want.end(), {"finished", "library"});
        EXPECT_EQ(types, want);
        ASSERT_TRUE(finished);
        EXPECT_EQ(finished->asset_id, 7);
        EXPECT_EQ(finished->title, title);
        if (c.notice) {
            ASSERT_TRUE(notice);
            // The key holds the job's id, so notices about two interrupted recordings stay apart.
            EXPECT_EQ(notice->key, fmt::format("rec_interrupted_{}", job->id));
            EXPECT_EQ(notice->title, "上次退出时还在录的直播已经保存好了");
            EXPECT_EQ(notice->text, fill(*c.notice));
        }
    }
}

// A recording whose length ffprobe could not tell still reads as a sentence in every language:
// the length is left out, not replaced by a word that fits only the Chinese sentence.
TEST_F(FilingE2E, RecordingOfUnknownLengthReadsInEveryLanguage) {
    testing_support::LangGuard guard;
    struct Case {
        i18n::Lang lang;
        std::string notice;
    };
    const std::vector<Case> cases{
        {i18n::Lang::ZhCN, "「Night show」录到的部分整理好了，在素材库里"},
        {i18n::Lang::En, "The recording of “Night show” has been finalized; it's in the library"},
        {i18n::Lang::ZhTW, "「Night show」錄到的部分整理好了，在素材庫裡"},
        {i18n::Lang::Ja, "「Night show」の録画を整えました。ライブラリにあります"},
        {i18n::Lang::Ko, "‘Night show’ 녹화본을 정리했습니다. 라이브러리에 있습니다"},
        {i18n::Lang::Es, "La grabación de «Night show» está lista en la biblioteca"},
        {i18n::Lang::Fr, "L’enregistrement de «\u202FNight show\u202F» est prêt dans la médiathèque"},
        {i18n::Lang::De, "Die Aufnahme von „Night show“ ist fertig und liegt in der Mediathek"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lang.code()));
        TempDir here;
        auto core = open("android", true, false, here.path());
        i18n::set_current(c.lang);  // after opening, which applies the settings' language
        auto job = core.add(req("https://example.com/live"));
        queue::change_job(queue::inner(core), job->id, [&](model::Job& j) {
            j.title = "Night show";
            j.rec = model::Rec{.since = 1, .stopping = true, .interrupted = true};
        });
        auto file = here / "out.mp4";
        fs::copy_file(media() / "av.mp4", file);
        auto rx = core.subscribe();
        queue::JobHandle handle(core, job->id);
        // The missing probe is what makes the length unknown.
        queue::finish_done(core, handle, file, 7, std::nullopt);

        std::optional<model::event::Notice> notice;
        while (auto item = rx.try_recv())
            if (auto* e = std::get_if<queue::EventRef>(&*item))
                if (auto* n = std::get_if<model::event::Notice>(&(*e)->payload)) notice = *n;
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->text, c.notice);
        // finish_done writes the last log line. A brace in it would be a placeholder that was not
        // filled, and two spaces in a row the gap where the length was left out.
        const auto line = core.job(job->id)->log.back().text;
        EXPECT_EQ(line.find('{'), std::string::npos) << line;
        EXPECT_EQ(line.find("  "), std::string::npos) << line;
    }
}

TEST_F(FilingE2E, DropSectionClearsBothSectionsAndTheLabelSuffix) {
    auto core = open();
    const model::Section section{.start = 2, .end = 5};
    const auto suffix = " · 只下 " + section.label();
    // The first label ends with the section suffix and must lose it; the second has none and must
    // stay as it is. The two lengths also give the two jobs different links.
    for (std::string fmt_text : {"MP4" + suffix, std::string("MP4")}) {
        auto job = add(core, "https://example.com/" + std::to_string(fmt_text.size()), [&](model::Job& j) {
            j.fmt = fmt_text;
            j.section = section;
            // The section is held twice, on the job and in its request, and drop_section has to
            // clear both; with one left, the two would disagree about what to save.
            j.req.section = section;
        });
        queue::JobHandle handle(core, job->id);
        queue::drop_section(core, handle, section, "这个文件不知道有多长，没法截一段，整个保存");
        auto now = core.job(job->id);
        EXPECT_EQ(now->fmt, "MP4");
        EXPECT_FALSE(now->section);
        EXPECT_FALSE(now->req.section);
        EXPECT_TRUE(has_line(now, "这个文件不知道有多长，没法截一段，整个保存", "warn"));
    }
}

// ---- imports ----

TEST_F(FilingE2E, ParallelImportsEachBecomeOneItemWithItsOwnThumbnail) {
    auto core = open();
    std::vector<fs::path> files;
    for (int i = 0; i < 50; ++i)
        files.push_back(place(media() / (i % 2 ? "p.jpg" : "av.mp4"), fmt::format("f{:02}{}", i, i % 2 ? ".jpg" : ".mp4")));
    // Sized before the threads start, so a thread writes to the slots of its own files and needs
    // no lock.
    std::vector<std::int64_t> ids(files.size());
    std::vector<std::string> errors(files.size());
    {
        // Ten callers at a time, each taking every tenth file.
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < 10; ++t)
            threads.emplace_back([&, t] {
                // Thread 3, for example, takes files 3, 13, 23, 33 and 43, so no two threads share
                // a file.
                for (std::size_t i = t; i < files.size(); i += 10) {
                    // An exception leaving a thread would end the whole test program, so it is
                    // kept as text and reported from the main thread.
                    try {
                        ids[i] = core.import_file_with(files[i], std::nullopt, std::nullopt, false);
                    } catch (const std::exception& e) {
                        errors[i] = e.what();
                    }
                }
            });
    }
    std::set<std::int64_t> distinct_ids;
    std::set<fs::path> thumbs;
    for (std::size_t i = 0; i < files.size(); ++i) {
        ASSERT_EQ(errors[i], "") << files[i];
        distinct_ids.insert(ids[i]);
        auto item = core.library().get(ids[i]);
        ASSERT_TRUE(item && item->thumb) << files[i];
        EXPECT_EQ(item->path, files[i]);
        EXPECT_EQ(item->src, "本地");
        EXPECT_GT(fs::file_size(*item->thumb), 0u);
        thumbs.insert(*item->thumb);
    }
    // Fifty different ids and fifty different thumbnails show that no two imports took the same
    // name or overwrote each other.
    EXPECT_EQ(distinct_ids.size(), files.size());
    EXPECT_EQ(thumbs.size(), files.size());
    // Called with false as the last argument, import_file_with sends nothing to categorisation,
    // unlike import_file in a later test.
    EXPECT_TRUE(categorized.empty());
}

TEST_F(FilingE2E, ImportOfDroppedFoldersWhileListingsGoOn) {
    auto core = open();
    const auto drop = dir / "drop";
    constexpr int FILES = 1200;
    fs::create_directories(drop / "deep" / "deeper");
    // A folder whose name marks it as a package is not entered, so in.m4a inside it must appear in
    // none of the counts, and neither must the hidden file.
    fs::create_directories(drop / "Photos.photoslibrary");
    for (int i = 0; i < FILES; ++i) fs::copy_file(media() / "a.m4a", drop / "deep" / fmt::format("{:04}.m4a", i));
    fs::copy_file(media() / "p.jpg", drop / "deep" / "deeper" / "pic.jpg");
    fs::copy_file(media() / "a.m4a", drop / ".hidden.m4a");
    fs::copy_file(media() / "a.m4a", drop / "Photos.photoslibrary" / "in.m4a");
    write_text(drop / "notes.txt", "x");
    write_text(drop / "broken.mp4", PAGE);  // nothing reads it
    fs::copy_file(media() / "av.mp4", drop / "held.mp4");
    // Filed beforehand, so the import meets a file that is already in the library and has to
    // report it under existed.
    const auto held = core.import_file_with(drop / "held.mp4", std::nullopt, std::nullopt, false);

    // Listings one after another for as long as the import runs, each noting what it found.
    std::atomic<bool> importing{true};
    // Written by the listing thread and read here after it was joined, so it needs no lock.
    std::vector<std::int64_t> totals;
    std::jthread lister([&] {
        while (importing) totals.push_back(core.library().query({}).second);
    });
    std::size_t last_done = 0, queued = 0;
    auto report = core.import_paths_max({drop, dir / "missing.mp4"}, 10000, [&](std::size_t done, std::size_t total) {
        // Progress may stand still but not go back.
        EXPECT_GE(done, last_done);
        last_done = done;
        queued = total;
    });
    importing = false;
    lister.join();

    // 1200 clips, the picture and broken.mp4 make 1202 files to read. held.mp4 is recognised
    // before it gets into that count, and notes.txt is left out by its kind. broken.mp4 then
    // fails, so 1201 are added, and with held.mp4 the library ends at 1202.
    EXPECT_EQ(queued, FILES + 2u);  // the clips, the picture and the file nothing reads
    EXPECT_EQ(last_done, queued);
    ASSERT_EQ(report.added.size(), FILES + 1u);
    // Items are added in the order of the walk: the files of a folder by name, with the deeper
    // folder after them here.
    EXPECT_EQ(core.library().get(report.added.front())->path, drop / "deep" / "0000.m4a");
    EXPECT_EQ(core.library().get(report.added.back())->path, drop / "deep" / "deeper" / "pic.jpg");
    EXPECT_EQ(report.existed, std::vector<std::int64_t>{held});
    EXPECT_EQ(report.skipped, 3u);  // notes.txt, broken.mp4, the missing path
    EXPECT_EQ(report.unreadable, 0u);
    EXPECT_FALSE(report.more);
    EXPECT_EQ(items(core), FILES + 2);
    // Listings answered while the files went in, not only before and after.
    EXPECT_TRUE(std::ranges::any_of(totals, [](auto n) { return n > 1 && n < FILES + 2; }))
        << "listings: " << totals.size();

    // The limit: the walk stops once that many files wait (here broken.mp4, first by name),
    // and says so.
    auto more = core.import_paths_max({drop}, 1, {});
    EXPECT_TRUE(more.more);
    EXPECT_TRUE(more.added.empty());
    // The walk ended at broken.mp4, so held.mp4 was not reached and notes.txt was not counted; the
    // one skipped file is broken.mp4 itself.
    EXPECT_TRUE(more.existed.empty());
    EXPECT_EQ(more.skipped, 1u);
}

TEST_F(FilingE2E, AMediaFileWhosePathIsNotTextIsNamedWithTheReason) {
    auto core = open();
    const auto drop = dir / "drop names";
    // The bytes FF and FE cannot occur in UTF-8, so these names cannot be turned into text for the
    // library or for JSON. In the second case the folder's name is the bad one and the file's own
    // name is fine.
    fs::create_directories(drop / "folder \xff");
    fs::copy_file(media() / "a.m4a", drop / "clip \xfe.m4a");
    fs::copy_file(media() / "a.m4a", drop / "folder \xff" / "inside.m4a");
    fs::copy_file(media() / "a.m4a", drop / "fine.m4a");
    write_text(drop / "notes \xfe.txt", "x");
    auto report = core.import_paths_max({drop}, 500, {});
    EXPECT_EQ(report.added.size(), 1u);
    // The two refused media files count as skipped too; the text file makes three. It is not
    // listed under refused, since it would not have been imported under a good name either.
    EXPECT_EQ(report.skipped, 3u);
    const std::string why = i18n::text("文件名里有读不出来的字符，改个名字再放进来");
    // The unreadable byte is shown as U+FFFD, which is EF BF BD in UTF-8, so the user can still
    // tell which file is meant.
    const auto shown = (drop / "clip ").string() + "\xEF\xBF\xBD.m4a";
    EXPECT_EQ(report.refused, (std::vector<queue::ImportReport::Refused>{
                                  {shown, why},
                                  {(drop / "folder ").string() + "\xEF\xBF\xBD/inside.m4a", why}}));
    EXPECT_EQ(json::dump(queue::to_json(report)["refused"][0]), json::dump(json::Value{{"path", shown}, {"reason", why}}));
}

// Run as another user by the test below: imports the folder named by the environment and prints
// its report.
TEST_F(FilingE2E, ImportAsAnotherUser) {
    const char* drop = std::getenv("KLIPSO_IMPORT_DROP");
    // In a normal run the variable is not set and the test skips itself; it does its work when the
    // next test starts this program again with the variable set.
    if (!drop) GTEST_SKIP() << "run by AFolderTheImportCannotOpenIsCountedAndLogged";
    auto core = open();
    auto report = core.import_paths_max({fs::path(drop)}, 500, {});
    // The next test looks for this line in the output, so its wording has to match the one there.
    std::cout << fmt::format("REPORT added {} skipped {} unreadable {}", report.added.size(), report.skipped,
                             report.unreadable)
              << std::endl;
}

TEST_F(FilingE2E, AFolderTheImportCannotOpenIsCountedAndLogged) {
    // Switching to another user needs root, and the import has to run as someone else because root
    // may open a folder whatever its permissions say. The second condition tries the very setpriv
    // options used below.
    if (::geteuid() != 0 ||
        testing_support::run_quiet({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "true"}) != 0)
        GTEST_SKIP() << "needs root and setpriv";
    TempDir tmp;
    const auto drop = tmp / "drop";
    fs::create_directories(drop / "closed");
    fs::copy_file(media() / "a.m4a", drop / "open.m4a");
    fs::copy_file(media() / "a.m4a", drop / "closed" / "inside.m4a");
    const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    // The other user must be able to pass through the parent folder as well, or the import would
    // fail before it got to the closed folder.
    for (const auto& p : {tmp.path(), drop, drop / "open.m4a"}) fs::permissions(p, readable);
    fs::permissions(drop / "closed", fs::perms::owner_all);
    testing_support::ScopedEnv given("KLIPSO_IMPORT_DROP", drop.c_str());
    // Starts this same test program again through /proc/self/exe, limited to the one test above.
    // The folder travels in the environment variable set just before.
    auto ran = testing_support::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     fs::read_symlink("/proc/self/exe").string(),
                                     "--gtest_filter=FilingE2E.ImportAsAnotherUser"});
    // The closed folder counts once as unreadable. The file inside it is in none of the numbers,
    // since the import cannot know of it.
    EXPECT_NE(ran.out.find("REPORT added 1 skipped 0 unreadable 1"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("拖进来的文件夹打不开：" + (drop / "closed").string() + "：Permission denied"),
              std::string::npos)
        << ran.out;
}

// Without ffprobe nothing is walked or stored, and the answer says what to do.
TEST_F(FilingE2E, AnImportWithoutFfprobeSaysSoAndStoresNothing) {
    auto core = open("desktop", false);
    auto receiver = core.subscribe();
    const auto drop = dir / "drop";
    fs::create_directories(drop);
    fs::copy_file(media() / "a.m4a", drop / "a.m4a");
    std::size_t calls = 0;
    try {
        (void)core.import_paths_max({drop}, 500, [&](std::size_t, std::size_t) { ++calls; });
        ADD_FAILURE() << "imported without ffprobe";
    } catch (const errors::Error& e) {
        EXPECT_STREQ(e.what(), "找不到 ffprobe，没法读文件信息。重新安装 Klipso 可以修好");
    }
    // The callback was not called even once, so the refusal came before any progress was made.
    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(items(core), 0);
    EXPECT_FALSE(receiver.try_recv().has_value());
}

TEST_F(FilingE2E, ImportInheritsFromItsParentAndStoresNothingForUnreadableFiles) {
    auto core = open();
    // The source item has every field that the derived item is checked for below, and no
    // thumbnail.
    auto parent_id = core.library().add(library::NewAsset{.kind = "video",
                                                          .title = "Source",
                                                          .description = "about",
                                                          .source_url = "https://example.com/v",
                                                          .page_url = "https://example.com/page",
                                                          .site = "example.com",
                                                          .uploader = "Ann",
                                                          .path = place(media() / "av.mp4", "source.mp4"),
                                                          .format = "MP4",
                                                          .tags = {"cats", "funny"},
                                                          .live = true});
    auto rx = core.subscribe();
    // A title of its own wins over the parent's, and the type comes from the file itself, which is
    // sound although the parent is a video. The other checked facts are copied from the parent.
    auto id = core.import_file(place(media() / "a.m4a", "source (audio).m4a"), "Sound", parent_id);
    auto item = core.library().get(id);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->title, "Sound");
    EXPECT_EQ(item->type, "audio");
    EXPECT_FALSE(item->thumb);
    EXPECT_EQ(item->parent_id, parent_id);
    EXPECT_EQ(item->desc, "about");
    EXPECT_EQ(item->url, "https://example.com/v");
    EXPECT_EQ(item->page, "https://example.com/page");
    EXPECT_EQ(item->src, "example.com");
    EXPECT_EQ(item->uploader, "Ann");
    EXPECT_EQ(item->tags, (std::vector<std::string>{"cats", "funny"}));
    EXPECT_TRUE(item->live);
    EXPECT_EQ(categorized, std::vector<std::int64_t>{id});
    // This also empties the receiver, so the later check sees just what the failed import sent.
    EXPECT_EQ(event_types(rx), std::vector<std::string>{"library"});

    // ffprobe cannot read it: the probe's error, nothing stored, no event.
    auto page = dir / "save/page.mp4";
    write_text(page, PAGE);
    auto before = items(core);
    EXPECT_ANY_THROW((void)core.import_file(page));
    EXPECT_EQ(items(core), before);
    EXPECT_TRUE(event_types(rx).empty());
    EXPECT_TRUE(fs::is_empty(core.paths().thumbs) ||
                std::ranges::distance(fs::directory_iterator(core.paths().thumbs)) == 1);
}

// The files in the thumbnails folder, and the thumbnails the library's items name.
static std::pair<std::set<fs::path>, std::set<fs::path>> thumbs_and_named(const Core& core) {
    // Two sets that should be equal: a file without a name is a leftover, and a name without a
    // file is an item whose picture is missing.
    std::set<fs::path> files, named;
    // Goes into subfolders too, so thumbnails still waiting in an import's own folder are counted.
    for (const auto& e : fs::recursive_directory_iterator(core.paths().thumbs))
        if (e.is_regular_file()) files.insert(e.path());
    for (const auto& item : core.library().query({}).first)
        if (item.thumb) named.insert(*item.thumb);
    return {files, named};
}

// kill -9 while an import makes its thumbnails: the next start leaves none without its item,
// and the same import then files every item with a thumbnail that is there.
TEST_F(FilingE2E, AnImportKilledMidWayLeavesNoThumbnailWithoutItsItem) {
    const auto drop = dir / "drop";
    fs::create_directories(drop);
    for (int i = 0; i < 4; ++i) fs::copy_file(media() / "av.mp4", drop / fmt::format("{}.mp4", i));
    fs::copy_file(media() / "p.jpg", drop / "p.jpg");
    auto paths = config::Paths::portable(dir.path());
    paths.ensure();

    // The callback holds the import at the third finished file of five, so the kill falls while
    // thumbnails are made and, as the check below shows, before any item is stored.
    ASSERT_EQ(kill_when_ready(paths, false, [&](const Core& core, const std::function<void()>& ready) {
                  (void)core.import_paths_max({drop}, 500, [&](std::size_t done, std::size_t) {
                      if (done >= 3) ready();  // three thumbnails are made by now
                  });
              }),
              "");

    auto core = open("desktop", true, true);  // the desktop, which owns the imports
    // Compared with a pair of empty sets: no thumbnail on disk and no item naming one.
    EXPECT_EQ(thumbs_and_named(core), decltype(thumbs_and_named(core))());
    // Counts any entry, so the folder the killed import worked in must be gone as well.
    EXPECT_EQ(std::ranges::distance(fs::directory_iterator(paths.thumbs)), 0);

    auto report = core.import_paths_max({drop}, 500, {});
    // All five are new again, because the killed run had stored none of them.
    EXPECT_EQ(report.added.size(), 5u);
    auto [files, named] = thumbs_and_named(core);
    EXPECT_EQ(files, named);
    EXPECT_EQ(named.size(), 5u);
    // The finished thumbnails lie directly in the thumbnails folder, moved out of the import's own
    // one.
    for (const auto& f : files) EXPECT_EQ(f.parent_path(), paths.thumbs);
}

// A kill after the items were stored and before their thumbnails moved in: the next start moves
// in those its items name and removes the rest; an import of a live process, and a link in the
// place of an import's folder, are left alone.
TEST_F(FilingE2E, TheNextStartSettlesTheThumbnailsOfAKilledImport) {
    auto paths = config::Paths::portable(dir.path());
    (void)open().library().add(library::NewAsset{.kind = "image",
                                                 .title = "Stored",
                                                 .path = place(media() / "p.jpg", "stored.jpg"),
                                                 .thumb = paths.thumbs / "import-1-1.jpg"});
    // Gives a process id whose process has certainly ended: the child exits at once and is waited
    // for, so it does not linger as a zombie that would still look alive.
    auto ended_pid = [] {
        const pid_t gone = fork();
        if (gone == 0) _exit(0);
        waitpid(gone, nullptr, 0);
        return gone;
    };
    // An import's folder is named after its process id, which is how the next start can tell a
    // dead import from a running one.
    const auto dead = paths.thumbs / ".imports" / std::to_string(ended_pid());
    // The parent process is sure to be alive for as long as the test runs, and it is not the
    // process doing the cleaning.
    const auto live = paths.thumbs / ".imports" / std::to_string(getppid());
    const auto link = paths.thumbs / ".imports" / std::to_string(ended_pid());
    for (const auto& d : {dead, live, dir / "elsewhere"}) fs::create_directories(d);
    // The link has the name of a dead import's folder, so its id alone would allow it to be
    // removed. Following it would delete files that lie elsewhere.
    fs::create_directory_symlink(dir / "elsewhere", link);
    write_text(dir / "elsewhere" / "mine.txt", "x");
    fs::copy_file(media() / "p.jpg", dead / "import-1-1.jpg");
    fs::copy_file(media() / "p.jpg", dead / "import-1-2.jpg");
    fs::copy_file(media() / "p.jpg", live / "import-2-1.jpg");
    auto core = open("desktop", true, true);
    // The item stored above names import-1-1.jpg, so that one is moved in. No item names
    // import-1-2.jpg, so it goes away with the dead folder.
    EXPECT_TRUE(fs::exists(paths.thumbs / "import-1-1.jpg"));
    EXPECT_FALSE(fs::exists(paths.thumbs / "import-1-2.jpg"));
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live / "import-2-1.jpg"));
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "mine.txt"));
}

TEST(FilingHelpers, ImportReportAndPackageFolders) {
    // An empty report still writes all its fields, in this order, with empty arrays rather than
    // missing ones.
    EXPECT_EQ(json::dump(queue::to_json(queue::ImportReport{})),
              R"({"added":[],"existed":[],"skipped":0,"unreadable":0,"more":false,"refused":[]})");
    EXPECT_EQ(json::dump(queue::to_json(queue::ImportReport{.added = {3, 4}, .existed = {1}, .skipped = 2,
                                                            .unreadable = 1, .more = true,
                                                            .refused = {{"/a/b.mp4", "why"}}})),
              R"({"added":[3,4],"existed":[1],"skipped":2,"unreadable":1,"more":true,"refused":[{"path":"/a/b.mp4","reason":"why"}]})");
    // The last extension decides, whatever its case: Final.PRPROJ is a package and my.app.backup
    // is not. A name that is just "app" has no extension.
    for (auto [name, package] : std::vector<std::pair<std::string, bool>>{{"Final.PRPROJ", true},
                                                                          {"Photos Library.photoslibrary", true},
                                                                          {"Klipso.app", true},
                                                                          {"my.app.backup", false},
                                                                          {"Movies", false},
                                                                          {"app", false}})
        EXPECT_EQ(queue::is_package_dir(name), package) << name;
}

// ---- WeChat Channels ----

TEST_F(FilingE2E, ChannelsKeepsTheFileOfTheSameVideoOnly) {
    auto core = open();
    // The first two addresses share encfilekey and differ in token, as when one video is resolved
    // twice; the third has another key and so is another video.
    const std::string old_url = "https://finder.video.qq.com/251/20302/stodownload?encfilekey=KEY1&token=a";
    const std::string same = "https://finder.video.qq.com/251/20302/stodownload?encfilekey=KEY1&token=b";
    const std::string other = "https://finder.video.qq.com/251/20302/stodownload?encfilekey=KEY2&token=c";
    struct Case {
        std::string name;
        // No value means that no record file is written, while an empty string writes an empty
        // file, which plays the damaged record.
        std::optional<std::string> stored;  // the record file's text
        std::string url;
        bool filed;  // the job's file is already a library item
        bool kept;
    };
    auto record_of = [](const std::string& url) {
        return json::dump(channels::to_json(channels::Video{.title = "t", .url = url}));
    };
    const std::vector<Case> cases{
        {"same video, new address", record_of(old_url), same, false, true},
        {"another video", record_of(old_url), other, false, false},
        {"no record", {}, other, false, false},
        {"damaged record", "", other, false, false},
        {"already filed", record_of(old_url), other, true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = place(media() / "av.mp4", fmt::format("c{}.mp4", ++n));
        // aria2 keeps its progress in a file of this name next to the download. It has to share
        // the download's fate: left alone, it would describe a file that is gone.
        write_text(fs::path(file.string() + ".aria2"), "mark");
        auto record = dir / fmt::format("rec{}.json", n);
        if (c.stored) write_text(record, *c.stored);
        auto job = add(core, fmt::format("https://channels.weixin.qq.com/x/{}", n), [&](model::Job& j) { j.path = file; });
        // Once the file belongs to a library item it must stay, even though the record shows that
        // the job now points at another video.
        if (c.filed) (void)queue::ingest_probed(core, *job, file, std::nullopt);
        queue::JobHandle handle(core, job->id);
        queue::channels_keep_or_drop(handle, record, channels::Video{.title = "t", .url = c.url});
        EXPECT_EQ(fs::exists(file), c.kept);
        EXPECT_EQ(fs::exists(file.string() + ".aria2"), c.kept);
        // When the file is dropped the job must forget its path too, or the next run would look
        // for a download that no longer exists.
        EXPECT_EQ(core.job(job->id)->path.has_value(), c.kept);
    }
}

// Adds a local web server for tests that really download. Its folder holds one video and one
// picture, and paths under /status/ followed by a code are used for requests that must fail with
// it.
class FilingRunsE2E : public FilingE2E {
protected:
    void SetUp() override {
        FilingE2E::SetUp();
        fs::create_directories(www);
        fs::copy_file(media() / "av.mp4", www / "v.mp4");
        fs::copy_file(media() / "p.jpg", www / "p.jpg");
        // Started after the files are in place.
        server.emplace(www);
    }
    std::size_t requests_for(std::string_view path) const {
        return std::ranges::count_if(server->requests(), [&](const std::string& line) {
            // The server logs a request as one line of JSON; a line without a path counts as an
            // empty one and matches no real path.
            return json::parse(line).value("path", "") == path;
        });
    }
    fs::path www = dir / "www";
    std::optional<TestServer> server;
};

TEST_F(FilingRunsE2E, ChannelsVideoCacheExpiryAndCompleteFiles) {
    auto core = open();
    auto info_of = [&](const JobRef& j) { return queue::info_json_path(core.paths(), j->url, std::nullopt); };
    auto cached = [&](const JobRef& j, const std::string& url, std::chrono::seconds age) {
        // The file is written first and its time set back afterwards, as writing would make it new
        // again. The age of the cached resolution is read from that time.
        auto info = info_of(j);
        write_text(info, json::dump(channels::to_json(channels::Video{.title = "Clip", .url = url})));
        fs::last_write_time(info, fs::file_time_type::clock::now() - age);
    };

    // A resolution 1799 s old is used as it is.
    auto a = add(core, server->url("/status/404/share-a"));
    cached(a, server->url("/v.mp4"), std::chrono::seconds(1799));
    auto ca = ctx(core, a->id);
    // The share link answers 404, so a successful run shows that the cached address was used and
    // the link was not resolved.
    queue::run_channels(core, ca);
    auto done = core.job(a->id);
    EXPECT_EQ(done->state, JobState::Done);
    ASSERT_TRUE(done->path && done->assetId);
    EXPECT_EQ(done->path->filename(), "Clip.mp4");
    // No empty name reservation is left beside the download.
    EXPECT_EQ(std::ranges::distance(fs::directory_iterator(core.paths().videos)), 1);
    // The cached resolution has served its purpose and is removed once the job is done.
    EXPECT_FALSE(fs::exists(info_of(a)));
    EXPECT_EQ(requests_for("/share-a"), 0u);

    // At 1800 s the link is resolved again (here the share link fails).
    auto b = add(core, server->url("/status/404/share-b"));
    cached(b, server->url("/v.mp4"), std::chrono::seconds(1800));
    auto cb = ctx(core, b->id);
    EXPECT_ANY_THROW(queue::run_channels(core, cb));
    EXPECT_NE(core.job(b->id)->state, JobState::Done);

    // A complete file at the job's path is not fetched again.
    auto fetched = requests_for("/v.mp4");
    auto c = add(core, server->url("/status/404/share-c"));
    auto complete = core.paths().videos / "Again.mp4";
    fs::copy_file(media() / "av.mp4", complete);
    // The path points at a whole copy of the video before the run begins, as after a download that
    // was finished but not yet filed.
    queue::change_job(queue::inner(core), c->id, [&](model::Job& j) { j.path = complete; });
    cached(c, server->url("/v.mp4"), std::chrono::seconds(5));
    auto cc = ctx(core, c->id);
    queue::run_channels(core, cc);
    EXPECT_EQ(core.job(c->id)->state, JobState::Done);
    EXPECT_EQ(core.job(c->id)->path, complete);
    // The server saw no further request for the video, so the file on disk was filed as it was.
    EXPECT_EQ(requests_for("/v.mp4"), fetched);

    // A refused address has expired: "network", and the cache is marked stale.
    auto d = add(core, server->url("/status/404/share-d"));
    cached(d, server->url("/status/403/v.mp4"), std::chrono::seconds(5));
    auto cd = ctx(core, d->id);
    auto f = failure_of([&] { queue::run_channels(core, cd); });
    EXPECT_EQ(f.code, errors::ErrorCode::Network);
    EXPECT_EQ(f.message, "视频号的视频地址过期了，点「重试」会重新解析");
    // The cache was 5 s old before the run. Marking it stale sets its time back by more than a
    // year, so the retry resolves the link again instead of using the refused address for up to
    // half an hour.
    auto age = fs::file_time_type::clock::now() - fs::last_write_time(info_of(d));
    EXPECT_GT(age, std::chrono::hours(24 * 365));
}

TEST_F(FilingRunsE2E, ImagePostWithFailingPicturesAndItsRetry) {
    auto core = open();
    engine::gallery::Gallery post{.title = "Trip", .author = "Ann", .page = "https://example.com/post/1",
                                  .site = "Example", .referer = ""};
    for (int i = 0; i < 5; ++i)
        post.items.push_back({.url = server->url(i == 1 || i == 3 ? fmt::format("/status/404/p{}.jpg", i) : "/p.jpg")});
    auto job = add(core, "https://example.com/post/1", [](model::Job& j) { j.title = "Trip"; });
    auto info = queue::info_json_path(core.paths(), job->url, std::nullopt);
    // Writes the post as it is at the time of the call, so changed addresses take effect when it
    // is called again.
    auto cache = [&] { write_text(info, json::dump(engine::gallery::to_json(post))); };
    cache();
    auto c = ctx(core, job->id);
    queue::run_gallery(core, c);
    auto done = core.job(job->id);
    EXPECT_EQ(done->state, JobState::Done);
    // Pictures 1 and 3 of 0 to 4 answer 404, so three are done and two have failed. The job still
    // ends as done, since something was saved.
    EXPECT_EQ(done->gallery, (model::GalleryState{.n = 5, .done = 3, .live = 0, .failed = 2}));
    EXPECT_TRUE(has_line(done, "2 张没下成，可以点「重试」只下这几张", "warn"));
    ASSERT_TRUE(done->path && fs::is_directory(*done->path));
    const auto folder = *done->path;
    auto first = core.library().get(*done->assetId);
    ASSERT_TRUE(first);
    // The number counts within the whole post of five, not within the three that arrived.
    EXPECT_EQ(first->title, "Trip · 1/5");
    EXPECT_EQ(first->src, "Example");
    EXPECT_EQ(first->uploader, "Ann");
    EXPECT_EQ(items(core), 3);

    // The retry fills the same folder; the pictures already there are neither fetched nor filed again.
    for (int i : {1, 3}) post.items[i].url = server->url("/p.jpg");
    cache();
    // The first run left the job as done. Only the state is put back; the path and the library
    // items stay, and the retry needs them to find its folder.
    queue::change_job(queue::inner(core), job->id, [](model::Job& j) { j.state = JobState::Run; });
    queue::run_gallery(core, c);
    done = core.job(job->id);
    EXPECT_EQ(done->path, folder);
    EXPECT_EQ(done->gallery, (model::GalleryState{.n = 5, .done = 5, .live = 0, .failed = 0}));
    EXPECT_EQ(items(core), 5);
    // Five files and no sixth: the three old pictures were not saved a second time under new
    // names, and no second folder was made next to this one.
    EXPECT_EQ(std::ranges::distance(fs::directory_iterator(folder)), 5);
    EXPECT_EQ(std::ranges::distance(fs::directory_iterator(folder.parent_path())), 1);

    // Every picture failing fails the run.
    auto none = add(core, "https://example.com/post/2", [](model::Job& j) { j.title = "Gone"; });
    // All five addresses fail now, so there is nothing to save and the run has to throw instead of
    // ending as done. The counts are still written to the job.
    for (auto& item : post.items) item.url = server->url("/status/404/x.jpg");
    write_text(queue::info_json_path(core.paths(), none->url, std::nullopt), json::dump(engine::gallery::to_json(post)));
    auto cn = ctx(core, none->id);
    auto f = failure_of([&] { queue::run_gallery(core, cn); });
    EXPECT_EQ(f.code, errors::ErrorCode::Network);
    EXPECT_EQ(f.message, "这条帖子的图一张都没下成，过一会儿再试");
    EXPECT_EQ(core.job(none->id)->gallery, (model::GalleryState{.n = 5, .done = 0, .live = 0, .failed = 5}));
}

// ---- recovery ----

TEST_F(FilingE2E, InterruptedRecordingIsRecoveredAfterAKill) {
    auto paths = config::Paths::portable(dir.path());
    paths.ensure();
    // What a recording leaves when the program dies: a raw folder with a video track in it.
    const auto raw = paths.work / "hls-rec-test-1";
    fs::create_directories(raw);
    fs::copy_file(media() / "video.ts", raw / "video.ts");

    ASSERT_EQ(kill_when_ready(paths, true, [&](const Core& core, const std::function<void()>& ready) {
                  auto j = core.add(req("https://example.com/live.m3u8"));
                  queue::JobHandle handle(core, j->id);
                  handle.update([&](model::Job& job) {
                      job.title = "Evening.m3u8";
                      job.untitled = false;
                      job.live = true;
                      // interrupted is not set here. The next start has to work it out from a
                      // recording that has a start and no end.
                      job.rec = model::Rec{.since = 1, .raw = raw};
                  });
                  // The queue must be on disk before ready is called, because SIGKILL gives the
                  // child no chance to save anything afterwards.
                  handle.persist_queue();
                  ready();
              }),
              "");

    auto core = open("android", true, true);
    auto jobs = core.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    auto job = jobs.front();
    ASSERT_TRUE(job->rec && job->rec->interrupted);
    // The start puts the job into the merge phase by itself; the recording is not taken up again,
    // just finished from what is there.
    EXPECT_EQ(job->phase, Phase::Merge);
    auto rx = core.subscribe();
    auto c = ctx(core, job->id);
    queue::recover_recording(core, c);
    auto done = core.job(job->id);
    EXPECT_EQ(done->state, JobState::Done);
    ASSERT_TRUE(done->path && done->assetId);
    EXPECT_EQ(done->path->parent_path(), core.paths().videos);
    // The title "Evening.m3u8" loses its playlist extension in the file's name, while the notice
    // below still shows the title in full.
    EXPECT_EQ(done->path->stem(), "Evening");
    // The raw folder lies in the program's own work folder, so it is deleted once the finished
    // file is filed.
    EXPECT_FALSE(fs::exists(raw));
    ASSERT_TRUE(done->rec->secs);
    // The length comes from the recovered recording rather than a fixed number, since the remuxed
    // file need not be exactly 3 s long.
    auto dur = queue::long_dur(*done->rec->secs);
    EXPECT_TRUE(has_line(done, "录制被中断（Klipso 退出时还在录），录到的 " + dur + " 已经整理好，存进了素材库"));
    bool noticed = false;
    while (auto item = rx.try_recv())
        if (auto* e = std::get_if<queue::EventRef>(&*item))
            if (auto* n = std::get_if<model::event::Notice>(&(*e)->payload))
                noticed = n->key == fmt::format("rec_interrupted_{}", job->id) &&
                          n->text == "「Evening.m3u8」录到的 " + dur + " 整理好了，在素材库里";
    EXPECT_TRUE(noticed);

    // Nothing left to recover: the job fails with the text for a missing recording.
    auto gone = add(core, "https://example.com/b.m3u8",
                    [&](model::Job& j) { j.rec = model::Rec{.since = 1, .raw = paths.work / "hls-rec-gone"}; });
    auto cg = ctx(core, gone->id);
    try {
        queue::recover_recording(core, cg);
        ADD_FAILURE();
    } catch (const errors::Error& e) {
        EXPECT_STREQ(e.what(), "录制被中断了，录到的部分没有找到（可能已经被删掉了）");
    }

    // A raw folder that queue.json names outside the folders the program records into is
    // tidied and filed, but not deleted.
    const auto outside = dir / "elsewhere" / "hls-rec-outside";
    fs::create_directories(outside);
    fs::copy_file(media() / "video.ts", outside / "video.ts");
    auto far = add(core, "https://example.com/c.m3u8", [&](model::Job& j) {
        j.title = "Far";
        j.untitled = false;
        // No restart happens for this job, so the test sets interrupted itself.
        j.rec = model::Rec{.since = 1, .raw = outside, .interrupted = true};
    });
    auto cf = ctx(core, far->id);
    queue::recover_recording(core, cf);
    EXPECT_EQ(core.job(far->id)->state, JobState::Done);
    EXPECT_TRUE(fs::exists(outside / "video.ts"));
}

// A video only ffprobe answers for has its thumbnail made while ffprobe runs: the item gets the
// very frame filing would have taken after the probe, and a check that fails or a cancel
// leaves no thumbnail behind.
TEST_F(FilingE2E, ThumbnailMadeBesideFfprobeIsTheSameFrameOrGone) {
    const auto source = media() / "mpeg2.mp4";
    // These two lines guard the test's premise: exact_info gives nothing for MPEG-2, so ffprobe
    // has to be asked, while info still knows a length that a thumbnail can be started from. If
    // that changed, the cases below would no longer test the parallel path.
    ASSERT_FALSE(mp4::exact_info(source));
    ASSERT_TRUE(mp4::info(source) && mp4::info(source)->duration);
    struct Case {
        std::string name;
        std::optional<double> page_secs;  // far longer than the file: a member preview
        bool cancelled;
    };
    for (const auto& c : {Case{"filed", {}, false}, Case{"preview", 120.0, false}, Case{"cancelled", {}, true}}) {
        SCOPED_TRACE(c.name);
        TempDir here;
        auto core = open("desktop", true, false, here.path());
        auto file = here / "mpeg2.mp4";
        fs::copy_file(source, file);
        auto job = core.add(req("https://example.com/v"));
        if (c.page_secs)
            job = queue::change_job(queue::inner(core), job->id, [&](model::Job& j) {
                j.info = std::make_shared<engine::MediaInfo>(engine::MediaInfo{.duration = c.page_secs});
            });
        queue::JobHandle handle(core, job->id);
        std::stop_source cancel;
        // The stop is requested before the check starts, so the outcome does not depend on timing.
        if (c.cancelled) cancel.request_stop();
        auto thumbs = [&] {
            std::vector<fs::path> out;
            // With the error code a missing folder counts as an empty one instead of throwing.
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(core.paths().thumbs, ec)) out.push_back(e.path());
            return out;
        };
        if (c.cancelled) {
            EXPECT_THROW((void)queue::check_and_ingest(core, handle, file, cancel.get_token()), errors::Cancelled);
            // A cancel says nothing about the file, so it stays; in the preview case below the
            // check has reached a verdict and deletes it.
            EXPECT_TRUE(fs::exists(file));
            EXPECT_TRUE(thumbs().empty());
            continue;
        }
        if (c.page_secs) {
            EXPECT_EQ(errors::code_str(failure_of([&] { (void)queue::check_and_ingest(core, handle, file); }).code), "need_login");
            EXPECT_FALSE(fs::exists(file));
            EXPECT_TRUE(thumbs().empty());
            continue;
        }
        auto got = queue::check_and_ingest(core, handle, file);
        ASSERT_TRUE(got.probe);
        auto item = core.library().get(got.id);
        ASSERT_TRUE(item && item->thumb);
        // Exactly one entry, the item's own: no second picture and no working file from the
        // parallel run is left.
        EXPECT_EQ(thumbs(), std::vector<fs::path>{*item->thumb});
        auto expected = here / "expected.jpg";
        // Makes the reference from the probed length, as filing after the probe would. The early
        // thumbnail knew just the length from the file's header, and must have landed on the same
        // frame.
        ffmpeg::thumbnail({}, core.toolbox(), file, expected, "video", got.probe->duration);
        // Compares the bytes with == inside EXPECT_TRUE, so a mismatch prints the message below
        // and not two whole pictures.
        EXPECT_TRUE(testing_support::read_text(*item->thumb) == testing_support::read_text(expected))
            << "the item's thumbnail is not the frame filing takes after the probe";
    }
}

TEST_F(FilingE2E, CancelledCheckKeepsTheDownload) {
    auto core = open();
    auto file = dir / "save" / "page.mp4";
    // A web page is what the check would delete if it ran to its end. Its survival shows that a
    // cancelled check gives no verdict on the file.
    write_text(file, PAGE);
    auto job = core.add(req("https://example.com/v"));
    queue::JobHandle handle(core, job->id);
    std::stop_source cancel;
    cancel.request_stop();
    EXPECT_THROW((void)queue::check_and_ingest(core, handle, file, cancel.get_token()), errors::Cancelled);
    EXPECT_TRUE(fs::exists(file));
}

}  // namespace
