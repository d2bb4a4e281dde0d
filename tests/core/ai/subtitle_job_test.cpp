// The subtitle job on a library video, its request reading, the start-up backfill and
// burning: the loopback page with a <track> for site lines (Debian's yt-dlp), the speech
// script over the stand-in recognition packages, the loopback chat stand-in for translation.
#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/ai/subtitle_job.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/media/subtitle.hpp"
#include "core/model/config.hpp"
#include "core/model/model.hpp"
#include "core/queue/queue.hpp"
#include "core/store/library.hpp"
#include "support/core_support.hpp"
#include "support/test_support.hpp"
#include "support/whisper_support.hpp"

namespace subtitle_job_test {

namespace fs = std::filesystem;
using subtitle::Cue;
using testing_support::error_text;
using testing_support::LangGuard;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::write_text;


// Absent keys and keys set to null read alike, unknown keys such as "other" are passed over, and a
// value of the wrong type throws instead of falling back to a default.
TEST(SubOpts, Reading) {
    auto read = [](std::string_view text) { return subtitle::read_sub_opts(json::Reader(json::parse(text))); };
    auto d = read("{}");
    EXPECT_EQ(d.source, subtitle::Source::Auto);
    EXPECT_EQ(d.format, "srt");
    EXPECT_FALSE(d.language || d.translate_to || d.model || d.bilingual);
    auto full = read(R"({"source":"whisper","language":null,"format":"VTT","translate_to":"English","model":"base",
                         "bilingual":true,"other":1})");
    EXPECT_EQ(full.source, subtitle::Source::Whisper);
    EXPECT_FALSE(full.language);
    // The format keeps the case it was written in. The txt row of RequestsTable shows that "TXT"
    // still ends as a .txt file.
    EXPECT_EQ(full.format, "VTT");
    EXPECT_EQ(full.translate_to, "English");
    EXPECT_EQ(full.model, "base");
    EXPECT_TRUE(full.bilingual);
    // An unknown source name, two values of the wrong type, and a document that is not an object.
    for (auto bad : {R"({"source":"other"})", R"({"bilingual":"yes"})", R"({"language":5})", R"([])"})
        EXPECT_THROW((void)read(bad), std::exception) << bad;
}

// Each test gets a fresh core, library and clip. Recognition follows plan.json in the models
// folder and translation goes to the loopback chat address, so a test picks the outcome through
// the plan and the request, calls run, then compares the written file with the stored rows.
class SubtitleJobE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // GoogleTest calls TearDown even after a skip here, which is why core is optional and
        // tested there before the shutdown.
        if (!fs::exists("/usr/bin/yt-dlp")) GTEST_SKIP() << "Debian's yt-dlp is not installed";
        auto o = testing_support::core_options(data.path());
        core = queue::Core::open(std::move(o));
        json::Value patch = json::Value::object();
        patch["pythonPath"] = testing_support::python();
        patch["llmBaseUrl"] = server.url("/llm/translate");
        patch["llmModel"] = "m";
        core->patch_settings(patch);
        models = core->paths().root / "models";
        testing_support::put_model(models, "small");
        // The default outcome: two lines of one second each, in Chinese. Tests that need something
        // else replace it before calling run.
        plan(R"({"segments":[{"start":0,"end":1,"text":"你好"},{"start":1,"end":2,"text":"世界"}],"language":"zh-CN","duration":5})");
        fs::create_directories(videos.path());
        video = videos / "talk.mp4";
        // A failed ASSERT in SetUp keeps the test body from running, so no test works on a missing
        // clip. The clip has a real picture stream because BurnResult renders lines onto it.
        ASSERT_EQ(testing_support::run_quiet({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                              "testsrc=size=320x240:rate=10:duration=5", "-f", "lavfi", "-i", "sine=d=5",
                                              "-shortest", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                              video.string()}),
                  0);
    }
    void TearDown() override {
        if (core) core->shutdown();
    }
    // Replaces the whole plan, which then holds for each later run of the same test until the next
    // call.
    void plan(const std::string& text) { write_text(models / "plan.json", text); }
    std::int64_t add_video(const fs::path& path, const std::string& page = {}) {
        library::NewAsset a;
        a.kind = "video";
        a.title = "Talk";
        a.path = path;
        a.page_url = page;
        a.format = "mp4";
        return core->library().add(a);
    }
    // Maps each stored language to where its lines came from. Lines without a language sit under
    // the empty key, as BackfillReadsSubtitleFilesOnce expects.
    std::map<std::string, std::string> stored(std::int64_t id) {
        std::map<std::string, std::string> out;
        for (const auto& l : core->library().cue_langs(id)) out[l.lang] = l.src;
        return out;
    }
    // Empties the receiver while counting and drops other event types, so each call reports only
    // what arrived since the one before.
    std::size_t library_events(queue::Receiver& rx) {
        std::size_t n = 0;
        while (auto item = rx.try_recv())
            if (auto* e = std::get_if<queue::EventRef>(&*item); e && (*e)->type() == "library") ++n;
        return n;
    }
    // Members are built in this order and destroyed in reverse: the server needs root's path, and
    // core must go before the folders and the server it uses.
    TempDir root, data, videos;
    TestServer server{root.path()};
    std::optional<queue::Core> core;
    fs::path models, video;
    ScopedEnv site{"PYTHONPATH", testing_support::stub_site().c_str()};
    // The core applies the language at opening and at every settings change.
    testing_support::ScopedEnv lang{"KLIPSO_LANG", "zh-CN"};
    LangGuard zh{i18n::Lang::ZhCN};
};

// Every row goes through the same run call and is checked in five places: file name, JSON answer,
// stored languages, transcript and file content.
TEST_F(SubtitleJobE2E, RequestsTable) {
    const auto page = server.url("/subs/ok/page.html");
    struct Case {
        std::string name, page, opts;
        // "source" is the name in the JSON answer and differs from the stored one: recognised
        // lines answer "faster-whisper" but are stored as "whisper".
        std::string file, source;
        // The language of the original lines. It stays zh-CN in the translated rows, where only
        // the file name and the stored languages show the target.
        std::optional<std::string> language;
        std::size_t cues;
        std::map<std::string, std::string> langs;
        // Once translated, the transcript holds the translation alone, even when the file pairs
        // both languages.
        std::string transcript;
        std::string first_cue;
    } cases[] = {
        {"auto with a page", page, R"({"language":"en"})", "talk.en.srt", "platform", "en", 2, {{"en", "platform"}}, "Hello from en\nSecond line",
         "Hello from en"},
        {"auto without a page", "", "{}", "talk.zh-CN.srt", "faster-whisper", "zh-CN", 2, {{"zh-CN", "whisper"}}, "你好\n世界", "你好"},
        {"translated", "", R"({"source":"whisper","translate_to":"English"})", "talk.English.srt", "faster-whisper", "zh-CN", 2,
         {{"zh-CN", "whisper"}, {"English", "translated"}}, "<T> 你好\n<T> 世界", "<T> 你好"},
        {"bilingual", "", R"({"source":"whisper","translate_to":"en","bilingual":true})", "talk.en-zh-CN.srt",
         "faster-whisper", "zh-CN", 2, {{"zh-CN", "whisper"}, {"en", "translated"}}, "<T> 你好\n<T> 世界", "<T> 你好\n你好"},
        {"bilingual without translation", "", R"({"source":"whisper","bilingual":true})", "talk.zh-CN.srt",
         "faster-whisper", "zh-CN", 2, {{"zh-CN", "whisper"}}, "你好\n世界", "你好"},
        {"txt", "", R"({"source":"whisper","format":"TXT"})", "talk.zh-CN.txt", "faster-whisper", "zh-CN", 2,
         {{"zh-CN", "whisper"}}, "你好\n世界", ""},
    };
    auto rx = core->subscribe();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder and an item of its own for each request.
        auto folder = videos / std::to_string(++n);
        // A shared folder would break the expected names: several rows write talk.zh-CN.srt, and
        // the second of them would become "talk.zh-CN (2).srt".
        fs::create_directories(folder);
        fs::copy_file(video, folder / "talk.mp4");
        auto id = add_video(folder / "talk.mp4", c.page);
        auto result = subtitle::run(*core, id, folder / "talk.mp4", c.page,
                                    subtitle::read_sub_opts(json::Reader(json::parse(c.opts))), {});
        EXPECT_EQ(result.path, folder / c.file);
        auto j = subtitle::to_json(result);
        EXPECT_EQ(j["source"], c.source);
        EXPECT_EQ(j["language"], c.language ? json::Value(*c.language) : json::Value(nullptr));
        EXPECT_EQ(j["cues"], c.cues);
        EXPECT_EQ(stored(id), c.langs);
        EXPECT_EQ(core->library().transcript(id), c.transcript);
        auto content = testing_support::read_text(result.path);
        // An empty first_cue marks the txt row. For the others, the leading "0" is the last digit
        // of the time line, as in "00:00:01,000", so the match proves that the text stands
        // directly under the times. In the bilingual row it also fixes the order, translation
        // above original.
        if (!c.first_cue.empty()) {
            // Read as text: the reader would take the stand-in's "<T>" for markup.
            EXPECT_NE(content.find("0\n" + c.first_cue + "\n"), std::string::npos) << content;
        } else {
            // Plain text has no numbers or times, and no line break after the last line.
            EXPECT_EQ(content, "你好\n世界");
        }
        // The count covers everything since the previous row, so adding the item and running the
        // job may raise one event together, however many languages were stored.
        EXPECT_EQ(library_events(rx), 1u);
    }
}

TEST_F(SubtitleJobE2E, EdgeCases) {
    auto id = add_video(video);
    // The site has no track: nothing stored.
    EXPECT_EQ(error_text([&] {
                  (void)subtitle::run(*core, id, video, server.url("/subs/bare/page.html"),
                                      subtitle::read_sub_opts(json::Reader(json::parse(R"({"source":"platform"})"))), {});
              }),
              "这个视频在网站上没有字幕");
    EXPECT_TRUE(stored(id).empty());

    // An empty language: no tag, "language" null.
    plan(R"({"segments":[{"start":0,"end":1,"text":"a"}],"language":"","duration":5})");
    auto r = subtitle::run(*core, id, video, "", {}, {});
    EXPECT_EQ(r.path, videos / "talk.srt");
    EXPECT_TRUE(subtitle::to_json(r)["language"].is_null());

    // A long stem is shortened; the suffix stays whole.
    auto long_video = videos / (std::string(250, 'x') + ".mp4");
    fs::copy_file(video, long_video);
    plan(R"({"segments":[{"start":0,"end":1,"text":"a"}],"language":"en","duration":5})");
    r = subtitle::run(*core, add_video(long_video), long_video, "", {}, {});
    // The whole name is held to 240 bytes. ".en.srt" takes 7 of them, which leaves 233 for the
    // stem, so 17 of the 250 letters go.
    EXPECT_EQ(r.path.filename().string(), std::string(240 - 7, 'x') + ".en.srt");

    // Recognition that hears nothing keeps what was stored before.
    auto talk = add_video(video);
    // This first run writes talk.en.srt and stores the line "a", which the empty run below must
    // neither overwrite nor clear.
    r = subtitle::run(*core, talk, video, "", {}, {});
    ASSERT_EQ(stored(talk).count("en"), 1u);
    plan(R"({"segments":[],"language":"en","duration":5})");
    r = subtitle::run(*core, talk, video, "", {}, {});
    EXPECT_EQ(r.path, videos / "talk.en (2).srt") << "a second run gets a name of its own";
    EXPECT_EQ(r.cues, 0u);
    EXPECT_EQ(testing_support::read_text(r.path), "");
    // The empty result still produced a file, but the stored lines and the transcript are those of
    // the earlier run.
    EXPECT_EQ(core->library().cues(talk, "en").second, (std::vector<Cue>{{0, 1, "a"}}));
    EXPECT_EQ(core->library().transcript(talk), "a");
}

TEST_F(SubtitleJobE2E, BackfillReadsSubtitleFilesOnce) {
    auto a = videos / "a.mp4";
    fs::copy_file(video, a);
    auto id = add_video(a);
    core->library().set_transcript(id, "old text");
    // The braces are filled in per file, so the stored text tells which file was read.
    const std::string srt = "1\n00:00:01,000 --> 00:00:02,000\nfrom {}\n\n";
    write_text(videos / "a.srt", testing_support::replace_all(srt, "{}", "plain"));
    write_text(videos / "a.en.srt", testing_support::replace_all(srt, "{}", "en"));
    // The number of a repeated save is not part of the language: this file counts as "en", the
    // same as the one above.
    write_text(videos / "a.en (2).srt", testing_support::replace_all(srt, "{}", "en 2"));
    // The content is well formed, so the file has to be turned down by its name.
    write_text(videos / "a.English subtitles.vtt", "WEBVTT\n\n00:01.000 --> 00:02.000\nrejected\n");
    write_text(videos / "a.de.srt.tmp", "not a subtitle");
    // Opening a pipe that has no writer blocks, so the backfill would hang here if it tried to
    // read everything with a fitting name.
    ASSERT_EQ(::mkfifo((videos / "a.fr.srt").c_str(), 0600), 0);
    fs::create_symlink("/etc/hostname", videos / "a.ja.srt");

    auto rx = core->subscribe();
    std::ostringstream log;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    // The sink writes into the local stream, so it has to come off the logger again before the
    // test returns.
    spdlog::default_logger()->sinks().push_back(sink);
    subtitle::backfill_cues(*core, std::chrono::milliseconds(1));
    spdlog::default_logger()->sinks().pop_back();

    // The file without a tag is stored under the empty language. Nothing appears for de, fr, ja or
    // the .vtt file.
    EXPECT_EQ(stored(id), (std::map<std::string, std::string>{{"", "file"}, {"en", "file"}}));
    auto en = core->library().cues(id, "en").second;
    ASSERT_EQ(en.size(), 1u);
    EXPECT_TRUE(en[0].text.starts_with("from en")) << "one of the two en files";
    EXPECT_TRUE(core->library().cache_get(id, "cues_backfill"));
    EXPECT_NE(log.str().find("逐句字幕回填了 1 条素材"), std::string::npos) << log.str();
    // One event, although lines in two languages were stored for the item.
    EXPECT_EQ(library_events(rx), 1u);

    subtitle::backfill_cues(*core, std::chrono::milliseconds(1));
    EXPECT_EQ(library_events(rx), 0u) << "a second pass finds nothing";
}

TEST_F(SubtitleJobE2E, BurnResult) {
    auto id = add_video(video);
    auto result = subtitle::run(*core, id, video, "",
                                subtitle::read_sub_opts(json::Reader(json::parse(R"({"translate_to":"en","bilingual":true})"))), {});
    // The pair exists because the request is bilingual and has a translation. Burning makes no
    // sense without it here, so the test stops if it is missing.
    ASSERT_TRUE(result.pair);
    // The full bytes are compared after burning, to prove that the result goes to a new file and
    // the source stays as it was.
    const auto before = testing_support::read_text(video);
    auto burnt = subtitle::burn_result(*core, video, result, {});
    EXPECT_TRUE(fs::exists(burnt));
    EXPECT_NE(burnt, video);
    EXPECT_EQ(testing_support::read_text(video), before);
    // Burning must leave none of its "burn-" entries behind in the work folder.
    for (const auto& e : fs::directory_iterator(core->paths().work))
        EXPECT_FALSE(e.path().filename().string().starts_with("burn-")) << e.path();
}

}  // namespace subtitle_job_test
