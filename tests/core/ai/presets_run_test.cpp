/*
 * Runs presets on real clips with ffmpeg and an opened core, then checks the files left on disk,
 * the library records and the statuses told for each step. The fixture points the home and config
 * folders into a temporary folder before the core opens, so the save steps land there. Most tests
 * file a private copy of a cached clip with item, hand its id to run, and read both the returned
 * report and the recorded calls. The podcast test goes through the download queue instead and
 * needs the preset service installed before its core is opened. A closing test builds a report by
 * hand and needs no core.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "core/ai/presets_run.hpp"
#include "core/base/i18n.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/queue/queue.hpp"
#include "core/store/library.hpp"
#include "core/tools/tools.hpp"
#include "support/core_support.hpp"
#include "support/fixture_cache.hpp"
#include "support/test_support.hpp"
#include "support/whisper_support.hpp"

#include <thread>

namespace fs = std::filesystem;
using presets::Preset;
using presets::RunReport;
using queue::Core;
using testing_support::TempDir;

namespace presets_run_test {

// Throws on a non-zero status, so a clip that could not be made fails the test at once and not
// later as a puzzling missing file.
void sh(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("fixture command failed: " + command);
}

// Small clips with picture and sound, made once per build of the test program.
fs::path clip(const std::string& name, int seconds) {
    // The cache key holds the name but not the length, so one name must always be asked for with
    // the same number of seconds: forty.mp4 with 40 and short.mp4 with 2.
    auto dir = testing_support::shared_fixture("presets-" + name, [&](const fs::path& into) {
        // At 10 frames a second, -g 10 puts a key frame at least once a second. The output path is
        // wrapped in single quotes for the shell and so must not contain one.
        sh("ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i "
           "sine=frequency=440:sample_rate=22050 -t " +
           std::to_string(seconds) + " -c:v libx264 -preset ultrafast -g 10 -c:a aac -shortest '" +
           (into / name).string() + "'");
    });
    return dir / name;
}

// Gives each test its own home, library and work folder. The core is opened in SetUp and not as a
// plain member, because the folder settings have to be on disk first.
class PresetsRunE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // Step names and messages in these tests are the Chinese texts, so the language is fixed
        // before anything is looked up.
        i18n::set_current(i18n::Lang::ZhCN);
        // Docs and Vids are deliberately unlike the usual folder names. A file that turns up in
        // home/Docs/Klipso shows that this setting was read.
        testing_support::write_text(dir / "home/.config/user-dirs.dirs",
                                    "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_VIDEOS_DIR=\"$HOME/Vids\"\n");
        auto o = testing_support::core_options(dir / "k");
        core.emplace(Core::open(std::move(o)));
    }
    void TearDown() override {
        // The subtitler is set on the namespace and not on a core, so it would outlive this test
        // unless it is cleared.
        presets::set_subtitler({});
        if (core) core->shutdown();
    }

    // A private copy of a clip in the user's folder, filed in the library.
    std::pair<std::int64_t, fs::path> item(const std::string& clip_name, int seconds, const std::string& as) {
        // The name given in as must be new within a test, as copy_file throws when the target
        // exists. Copying also keeps the cached clip out of reach of steps that move files.
        auto path = dir / "media" / as;
        fs::create_directories(path.parent_path());
        fs::copy_file(clip(clip_name, seconds), path);
        return {core->import_file(path), path};
    }

    RunReport run(const Preset& preset, std::int64_t id, bool trial = false) {
        // Cleared for each run, so the counts checked afterwards belong to the latest run alone.
        calls.clear();
        return presets::run_steps(*core, preset, id, trial, [this](const presets::StepResult& r) {
            calls[r.index].push_back(r.status);
        });
    }

    // An unknown duration becomes -1, which no expected length comes near.
    double duration(const fs::path& file) { return ffmpeg::probe(core->toolbox(), file).duration.value_or(-1); }
    bool work_is_clean() {
        // Looks just for leftovers whose names start with "preset-". Anything else in the work
        // folder is ignored.
        for (const auto& e : fs::directory_iterator(core->paths().work))
            if (e.path().filename().string().starts_with("preset-")) return false;
        return true;
    }

    // The order of these members matters. The folder comes first because the variables below are
    // built from it, and the core comes after them, so at the end the core goes first, then the
    // variables are restored, then the folder is removed.
    TempDir dir;
    testing_support::ScopedEnv lang{"KLIPSO_LANG", "zh-CN"};
    testing_support::ScopedEnv home{"HOME", (dir / "home").c_str()};
    testing_support::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "home/.config").c_str()};
    std::optional<Core> core;
    std::map<std::size_t, std::vector<std::string>> calls;  // step → statuses told
};

TEST_F(PresetsRunE2E, ReferenceClipLeavesOneSilentWebmBesideTheFile) {
    auto [id, path] = item("forty.mp4", 40, "我的片子.mp4");
    // Presets are picked by position here and below, so reordering the defaults changes what these
    // tests run.
    auto report = run(presets::defaults()[2], id);
    // The text after the check is evaluated only when the check fails, and then failed holds a
    // message, so the dereference is sound.
    ASSERT_FALSE(report.failed) << *report.failed;
    auto expected = path.parent_path() / "我的片子（参考片段）.webm";
    // Three media steps ran but one file is reported: the results in between are not outputs.
    ASSERT_EQ(report.outputs, std::vector<fs::path>{expected});
    // The source and the finished clip are the two entries expected. A third would be an
    // intermediate file left beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 2);
    auto facts = ffmpeg::probe(core->toolbox(), expected);
    // The 40 second source is longer than the 30 seconds kept, so the cut really takes effect.
    EXPECT_NEAR(facts.duration.value_or(0), 30, 0.6);
    EXPECT_FALSE(facts.has_audio);
    auto made = core->library().get(report.assetId);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->path, expected);
    // The new file is a library item of its own that points back to the one it was made from.
    EXPECT_EQ(made->parent_id, id);
    EXPECT_TRUE(work_is_clean());
    // Download step skipped once, the three media steps told twice.
    EXPECT_EQ(calls[0], std::vector<std::string>{"skip"});
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(calls[i], (std::vector<std::string>{"run", "ok"})) << i;
    EXPECT_EQ(presets::to_json(report)["steps"][3]["output"], expected.string());
}

TEST_F(PresetsRunE2E, DouyinFootageIsConvertedThenMovedIntoFinalCut) {
    auto [id, path] = item("short.mp4", 2, "clip.mp4");
    auto report = run(presets::defaults()[0], id);
    ASSERT_FALSE(report.failed) << *report.failed;
    // Both places are reported, first where the converted file was made and then where it was
    // moved to, although the first path no longer exists at the end.
    ASSERT_EQ(report.outputs.size(), 2u);
    EXPECT_EQ(report.outputs[0], path.parent_path() / "clip（抖音素材）.mov");
    auto moved = dir / "home/Vids/Final Cut 素材/clip（抖音素材）.mov";
    EXPECT_EQ(report.outputs[1], moved);
    EXPECT_TRUE(fs::exists(moved));
    EXPECT_FALSE(fs::exists(report.outputs[0]));
    // The move applies to the converted file, so the user's original stays where it was.
    EXPECT_TRUE(fs::exists(path));
    auto made = core->library().get(report.assetId);
    ASSERT_TRUE(made);
    // The library record has to follow the move, or it would point at a file that is gone.
    EXPECT_EQ(made->path, moved);
    EXPECT_EQ(made->parent_id, id);
    EXPECT_EQ(ffmpeg::probe(core->toolbox(), moved).video_codec, "prores");
}

TEST_F(PresetsRunE2E, StepOutcomes) {
    auto [id, path] = item("short.mp4", 2, "a.mp4");
    const auto skipped = i18n::text("前面的步骤没有完成，这一步没有执行");
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        bool trial;
        std::vector<std::string> statuses;
        std::optional<std::string> failed;
    };
    // The rows show two ways of not running. A download, watermark or unknown step is skipped and
    // the run goes on, so the first second is still cut and the sound still removed around the
    // unknown one. A step that errs ends the run, and those after it are skipped. Keeping 0
    // seconds is such an error, because the end would not be later than the start.
    const Case cases[] = {
        {"download and watermark steps", {"下载最高画质", "去除水印", "只下载声音（MP3）"}, false,
         {"skip", "skip", "skip"}, std::nullopt},
        {"an unknown step between good ones", {"只留前 1 秒", "发到微博", "去掉声音"}, false, {"ok", "skip", "ok"},
         std::nullopt},
        {"export before any subtitles", {"导出文字稿", "去掉声音"}, false, {"err", "skip"},
         i18n::text("还没有文字稿，前面需要先有「语音转文字」或「下载网站字幕」")},
        {"keep nothing", {"只留前 0 秒", "转为 MP4"}, false, {"err", "skip"}, i18n::text("结束时间要晚于开始时间")},
    };
    for (const auto& c : cases) {
        auto report = run(Preset{.name = "p", .steps = c.steps}, id, c.trial);
        std::vector<std::string> statuses;
        for (const auto& s : report.steps) statuses.push_back(s.status);
        EXPECT_EQ(statuses, c.statuses) << c.name;
        EXPECT_EQ(report.failed, c.failed) << c.name;
        for (std::size_t i = 0; i < report.steps.size(); ++i) {
            bool ran = report.steps[i].status != "skip";
            // A step that runs is told twice, once at its start and once with its result, whereas
            // a skipped one is told once.
            EXPECT_EQ(calls[i].size(), ran ? 2u : 1u) << c.name << " step " << i;
            // Both failing rows fail at their first step, so each later one must carry the fixed
            // "not carried out" text.
            if (c.failed && i > 0) {
                EXPECT_EQ(report.steps[i].detail, skipped) << c.name;
            }
        }
        EXPECT_TRUE(work_is_clean()) << c.name;
    }
    // A folder without a root is never taken against the working folder.
    auto relative = run(Preset{.name = "p", .steps = {"移动到指定文件夹"}, .dir = "out"}, id);
    EXPECT_EQ(relative.failed, i18n::fill("位置要写完整，从 / 或 ~ 开始：{path}", {{"path", "out"}}));
    // Had the name been joined to the process's current folder, the file would have ended up here.
    EXPECT_FALSE(fs::exists(fs::current_path() / "out" / "a.mp4"));
    EXPECT_TRUE(fs::exists(path));

    auto unknown = run(Preset{.name = "p", .steps = {"发到微博"}}, id);
    EXPECT_EQ(unknown.steps[0].detail, i18n::text("看不懂这一步，跳过了"));
    EXPECT_TRUE(unknown.steps[0].unknown);
    // Nothing ran, so there are no outputs and the report still names the item that was passed in.
    EXPECT_TRUE(unknown.outputs.empty());
    EXPECT_EQ(unknown.assetId, id);

    // Keeping more than there is keeps the whole clip.
    auto longer = run(Preset{.name = "长", .steps = {"只留前 1.5 分钟"}}, id);
    // Asks for 1.5 minutes, 90 seconds, from a clip of 2 seconds.
    ASSERT_EQ(longer.outputs.size(), 1u);
    EXPECT_NEAR(duration(longer.outputs[0]), 2, 0.3);
}

TEST_F(PresetsRunE2E, SaveStepsCopyInATrialAndMoveAfterADownload) {
    auto [id, path] = item("short.mp4", 2, "s.mp4");
    const Preset save{.name = "存", .steps = {"保存到「文稿」文件夹"}};
    auto docs = dir / "home/Docs/Klipso";
    fs::create_directories(docs);
    // Takes the name the save step would want, to force a clash.
    testing_support::write_text(docs / "s.mp4", "someone else's file");

    // A trial leaves the user's file and its record alone: the result is a copy with a new id
    // whose parent is the item.
    auto trial = run(save, id, true);
    ASSERT_FALSE(trial.failed) << *trial.failed;
    // The name was taken: the copy gets a counter and the other file is untouched.
    ASSERT_EQ(trial.outputs, std::vector<fs::path>{docs / "s (2).mp4"});
    EXPECT_EQ(testing_support::read_text(docs / "s.mp4"), "someone else's file");
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(core->library().get(id)->path, path);
    EXPECT_NE(trial.assetId, id);
    EXPECT_EQ(core->library().get(trial.assetId)->parent_id, id);

    // The same preset outside a trial moves the file and keeps the id. The counter reaches 3
    // because s.mp4 is taken and the trial's copy holds "s (2).mp4".
    auto after = run(save, id, false);
    ASSERT_FALSE(after.failed) << *after.failed;
    ASSERT_EQ(after.outputs, std::vector<fs::path>{docs / "s (3).mp4"});
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(core->library().get(id)->path, docs / "s (3).mp4");
    EXPECT_EQ(after.assetId, id);

    // The file is gone now: nothing runs.
    fs::remove(docs / "s (3).mp4");
    auto gone = run(Preset{.name = "p", .steps = {"去掉声音", "导出文字稿"}}, id);
    // The missing file is noticed before the first step, so the failure names the path and not a
    // step.
    EXPECT_EQ(gone.failed, i18n::fill("文件已经不在了：{path}", {{"path", (docs / "s (3).mp4").string()}}));
    for (const auto& s : gone.steps) EXPECT_EQ(s.status, "skip");
    // Even when nothing runs, each of the two steps is told to the callback.
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(run(save, 999999).failed, i18n::text("素材不存在"));
}

// The site's own track through Debian's yt-dlp from a loopback page, exported and moved.
TEST_F(PresetsRunE2E, SiteSubtitlesAreExportedAndMovedWhileTheMediaStays) {
    if (!fs::exists("/usr/bin/yt-dlp")) GTEST_SKIP() << "Debian's yt-dlp is not installed";
    TempDir www;
    testing_support::TestServer server(www.path());
    auto path = dir / "media/talk.mp4";
    fs::create_directories(path.parent_path());
    fs::copy_file(clip("short.mp4", 2), path);
    // Filed by hand and not through item, because the site subtitle step needs a page address and
    // an imported file has none.
    library::NewAsset asset;
    asset.kind = "video";
    asset.title = "Talk";
    asset.path = path;
    asset.page_url = server.url("/subs/ok/page.html");
    auto id = core->library().add(asset);

    const Preset site{.name = "字幕", .steps = {"下载网站字幕", "导出文字稿", "保存到「文稿」文件夹"}};
    auto report = run(site, id);
    ASSERT_FALSE(report.failed) << *report.failed;
    // One output per step: the subtitles, the text exported from them, and that text in its new
    // place.
    ASSERT_EQ(report.outputs.size(), 3u);
    EXPECT_EQ(report.outputs[0].parent_path(), path.parent_path());
    EXPECT_EQ(report.outputs[0].extension(), ".srt");
    EXPECT_EQ(report.outputs[1], path.parent_path() / "talk.txt");
    auto docs = dir / "home/Docs/Klipso";
    EXPECT_EQ(report.outputs[2], docs / "talk.txt");
    EXPECT_NE(testing_support::read_text(docs / "talk.txt").find("Hello from"), std::string::npos);
    EXPECT_FALSE(core->library().cue_langs(id).empty()) << "the lines are stored with the item";
    // The save step takes what the export made last. The subtitles and the video stay, and so does
    // the path in the library.
    EXPECT_TRUE(fs::exists(report.outputs[0]));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(core->library().get(id)->path, path);

    // A file of the user's own has no page to ask.
    auto [local, local_path] = item("short.mp4", 2, "own.mp4");
    // Imported with no page address, so the same step fails with a message of its own.
    auto none = run(Preset{.name = "字幕", .steps = {"下载网站字幕"}}, local);
    EXPECT_EQ(none.failed, i18n::text("这个素材没有来源网址，下载不了网站字幕"));
}

// After a download that names a preset, the queue runs the later steps with the job logger.
TEST_F(PresetsRunE2E, PodcastToTextAfterADownloadThroughTheQueue) {
    TempDir www;
    testing_support::TestServer server(www.path());
    sh("ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i sine=frequency=330 -t 2 '" + (www / "show.mp3").string() +
       "'");
    // The fixture's core works on the same folder, so it is shut down and dropped before a second
    // one opens there with other options.
    core->shutdown();
    core.reset();
    auto o = testing_support::core_options(dir / "k");
    // With the scheduler on, the added job is picked up and run without further calls, and the
    // short tick keeps the wait brief.
    o.scheduler = true;
    o.owner = true;
    o.tick = std::chrono::milliseconds(200);
    // Has to come before the open below, because the options are moved into the core there.
    presets::install(o.services);
    core.emplace(Core::open(std::move(o)));
    auto settings = core->settings();
    settings.save_dir = (dir / "out").string();
    // Speech recognition by the speech script over the stand-in recognition packages.
    settings.python_path = testing_support::python();
    core->set_settings(settings);
    testing_support::put_model(core->paths().root / "models", settings.whisper_model);
    testing_support::write_text(core->paths().root / "models/plan.json",
                                R"({"segments":[{"start":0,"end":1,"text":"hello"}],"language":"en","duration":2})");
    testing_support::ScopedEnv site("PYTHONPATH", testing_support::stub_site().c_str());

    // Subscribed before the job is added, so that none of its early events is missed.
    auto events = core->subscribe();
    model::AddRequest req;
    req.url = server.url("/show.mp3");
    req.preset = presets::defaults()[1].name;
    auto job = core->add(req);
    // The request named just a preset. Adding it filled in sound only and MP3 from the preset's
    // download step.
    EXPECT_TRUE(job->req.audio_only);
    EXPECT_EQ(job->req.format, "MP3");
    auto done = core->wait(job->id);
    ASSERT_EQ(done->state, model::JobState::Done) << done->err.value_or("");
    auto docs = dir / "home/Docs/Klipso";
    ASSERT_TRUE(done->path);
    EXPECT_EQ(done->path->parent_path(), docs);
    EXPECT_EQ(done->path->extension(), ".txt");
    EXPECT_EQ(testing_support::read_text(*done->path), "hello");
    auto audio = core->library().get(*done->assetId);
    // The job's path now points to the text, so the sound file is found through the library
    // record.
    ASSERT_TRUE(audio);
    EXPECT_TRUE(fs::exists(audio->path));
    EXPECT_TRUE(fs::exists(fs::path(audio->path).replace_extension("en.srt"))) << "the recogniser's language names it";
    // The text was moved to the documents folder, so no copy may stay beside the sound file.
    EXPECT_FALSE(fs::exists(fs::path(audio->path).replace_extension("txt")));

    std::vector<std::string> lines;
    for (const auto& l : done->log) lines.push_back(l.text);
    // The numbering counts the download as step 1, so the steps run afterwards are logged from 2
    // to 4.
    for (const char* expected : {"正在执行预设「播客转文字」", "预设第 2 步：语音转文字", "预设第 3 步：导出文字稿",
                                 "预设第 4 步：保存到「文稿」文件夹"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
    bool post = false;
    double merge = -1;
    // try_recv does not wait: it hands out what has queued up and then comes back empty. The job
    // has finished, so its events are already there.
    while (auto e = events.try_recv())
        if (auto* ev = std::get_if<queue::EventRef>(&*e); ev && (*ev)->type() == "job") {
            const auto& j = *std::get<model::event::Job>((*ev)->payload).job;
            if (j.phase == model::Phase::Post) {
                post = true;
                // The highest value is kept because progress is told several times during this
                // phase.
                merge = std::max(merge, j.merge);
            }
        }
    EXPECT_TRUE(post);
    EXPECT_DOUBLE_EQ(merge, 75);  // the fourth of four steps started at 3 / 4
}

}  // namespace presets_run_test

// A report naming files whose names are no UTF-8 is still written out as JSON text.
TEST(PresetsRunReport, PathsThatAreNoUtf8StillSerialise) {
    presets::RunReport report;
    // The byte ff is put in the detail as well as in the path, since both end up as JSON strings.
    report.steps.push_back({.index = 0, .step = "转为 MP4", .status = "ok", .detail = "bad \xff", .output = fs::path("/a/\xff.mp4")});
    report.outputs.push_back(fs::path("/a/\xfe\xff.mp4"));
    std::string text;
    EXPECT_NO_THROW(text = presets::to_json(report).dump());
    // The readable part of the path has to survive, so dropping the whole name would not do.
    EXPECT_NE(text.find("/a/"), std::string::npos);
}
