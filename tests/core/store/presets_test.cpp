/*
 * Pins down how presets are stored and how their Chinese step texts are understood: saving and
 * loading the JSON file, parsing and labelling steps, choosing a target folder and filling in a
 * download request. Most tests walk a table of cases and stream the row's input into the failure
 * message, so a failing row can be found without a debugger. Results that depend on the interface
 * language, the home folder or files on disk are isolated per test with LangGuard, ScopedEnv and
 * TempDir.
 */
#include <gtest/gtest.h>

#include "core/base/i18n.hpp"
#include "core/platform/files.hpp"
#include "core/store/presets.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using presets::Preset;
using presets::Step;
using Kind = presets::Step::Kind;
using testing_support::LangGuard;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace presets_store_test {

// Reads from the source tree, and the caller compares the whole text, so a change to the built-in
// presets or to the JSON layout needs the golden files updated too.
std::string golden(const std::string& name) {
    return testing_support::read_text(testing_support::source_dir() / "tests/core/data" / name);
}

TEST(Presets, BuiltInsSaveAsTheGoldenFiles) {
    TempDir dir;
    for (auto [lang, file] : {std::pair{i18n::Lang::ZhCN, "presets.zh.golden.json"},
                              std::pair{i18n::Lang::En, "presets.en.golden.json"}}) {
        // The built-ins differ by language, so the guard has to cover the save, the load and both
        // calls to defaults().
        LangGuard guard(lang);
        presets::save(dir / "presets.json", presets::defaults());
        EXPECT_EQ(testing_support::read_text(dir / "presets.json"), golden(file)) << file;
        // And they read back as they were.
        EXPECT_EQ(presets::load(dir / "presets.json"), presets::defaults());
    }
}

TEST(Presets, ReadingFallsBackOnlyWhenTheFileIsMissingOrBroken) {
    // defaults() is evaluated here and again as the expected value, so both must see the same
    // language.
    LangGuard guard(i18n::Lang::ZhCN);
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file
        // Kept apart from an empty vector: "[]" is a valid file that yields no presets, and must
        // not bring the built-ins back.
        std::optional<std::vector<Preset>> expected;  // none: the built-ins
        bool moved_aside;
    };
    // One bad entry rejects the whole list: "b" without steps also discards the valid "a". Within
    // a valid entry, a missing agent reads as true, a null dir as no dir, and an unknown key is
    // ignored.
    const Case cases[] = {
        {"empty array", "[]", std::vector<Preset>{}, false},
        {"missing file", std::nullopt, std::nullopt, false},
        {"an object", R"({"name":"x","steps":[]})", std::nullopt, true},
        {"not JSON", "[{", std::nullopt, true},
        {"an entry without steps", R"([{"name":"a","steps":[]},{"name":"b"}])", std::nullopt, true},
        {"no agent, null dir, unknown keys",
         R"([{"name":"a","steps":["下载"],"dir":null,"x":1},{"name":"b","steps":[],"agent":false,"dir":"/m"}])",
         std::vector<Preset>{{.name = "a", .steps = {"下载"}, .agent = true},
                             {.name = "b", .steps = {}, .agent = false, .dir = "/m"}},
         false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto path = dir / "presets.json";
        if (c.text) testing_support::write_text(path, *c.text);
        // Must run before the checks below, since loading is what moves a broken file aside.
        EXPECT_EQ(presets::load(path), c.expected.value_or(presets::defaults())) << c.name;
        // A broken file is kept for the user instead of being replaced by the next save.
        EXPECT_EQ(fs::exists(dir / "presets.json.bad"), c.moved_aside) << c.name;
        if (c.moved_aside) {
            EXPECT_EQ(testing_support::read_text(dir / "presets.json.bad"), *c.text) << c.name;
        }
    }
}

TEST(Presets, SaveReplacesTheFileWhole) {
    TempDir dir;
    auto path = dir / "presets.json";
    // Far longer than the JSON written next, so a save that failed to truncate would leave a tail
    // of x.
    testing_support::write_text(path, std::string(10000, 'x'));
    presets::save(path, {{.name = "p", .steps = {"去掉声音"}, .agent = false, .dir = "/d"}});
    // Fixes key order, two-space indent, unescaped UTF-8 and the absence of a final newline.
    EXPECT_EQ(testing_support::read_text(path),
              "[\n  {\n    \"name\": \"p\",\n    \"steps\": [\n      \"去掉声音\"\n    ],\n    \"agent\": false,\n"
              "    \"dir\": \"/d\"\n  }\n]");
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Presets, StepGrammar) {
    struct Case {
        const char* text;
        Kind kind;
        // The defaults let a row name only what its step sets; the loop still checks that the
        // remaining fields stay empty.
        std::optional<std::string> quality = {};
        std::optional<std::string> audio = {};
        std::string format = {};
        double seconds = 0;
        // No value means the step names no folder, as in "移动到指定文件夹"; a bare "移动到" gives an empty
        // string instead.
        std::optional<std::string> dir = {};
    };
    // Spacing and precedence matter. "下载 720p" carries a quality, but "下载1080p" is unknown; a
    // watermark phrase beats a conversion, and keeping the first seconds beats muting. An
    // unreadable number counts as 30 of its unit: "1.2.3 秒" gives 30, and "一分钟" gives 30 * 60 =
    // 1800. An unrecognised audio format such as lowercase "aac" becomes MP3.
    const Case cases[] = {
        {"只下载声音（FLAC）", Kind::Download, {}, "FLAC"},
        {"只下载声音（aac）", Kind::Download, {}, "MP3"},
        {"  只下载声音（AAC） ", Kind::Download, {}, "AAC"},
        {"仅下载音频", Kind::Download, {}, "MP3"},
        {"仅下载音频（AAC）", Kind::Unknown},
        {"下载", Kind::Download},
        {"下载最高画质", Kind::Download},
        {"下载 720p", Kind::Download, "720p"},
        {"下载1080p", Kind::Unknown},
        {"转为 ProRes 422 去水印", Kind::Watermark},
        {"转为  WebM ", Kind::Convert, {}, {}, "WebM"},
        {"转成 MP4", Kind::Convert, {}, {}, "MP4"},
        {"下载网站字幕", Kind::SiteSubtitles},
        {"平台字幕", Kind::SiteSubtitles},
        {"语音识别", Kind::SpeechToText},
        {"导出 TXT", Kind::ExportTranscript},
        {"只留前 1.5 分钟", Kind::KeepFirst, {}, {}, {}, 90},
        {"只留前一分钟", Kind::KeepFirst, {}, {}, {}, 1800},
        {"只留前 30 秒", Kind::KeepFirst, {}, {}, {}, 30},
        {"只留前 1.2.3 秒", Kind::KeepFirst, {}, {}, {}, 30},
        {"只留前 10 秒，去掉声音", Kind::KeepFirst, {}, {}, {}, 10},
        {"静音", Kind::Mute},
        {"静音一下", Kind::Unknown},
        {"去掉声音", Kind::Mute},
        {"移动到指定文件夹", Kind::Place},
        {"保存到「文稿」文件夹", Kind::Place, {}, {}, {}, 0, "「文稿」文件夹"},
        {"移动到保存到 /tmp/x ", Kind::Place, {}, {}, {}, 0, "/tmp/x"},
        {"移动到", Kind::Place, {}, {}, {}, 0, ""},
        {"  发邮件 ", Kind::Unknown},
    };
    for (const auto& c : cases) {
        auto step = Step::parse(c.text);
        EXPECT_EQ(step.kind, c.kind) << c.text;
        EXPECT_EQ(step.quality, c.quality) << c.text;
        EXPECT_EQ(step.audio, c.audio) << c.text;
        EXPECT_EQ(step.format, c.format) << c.text;
        EXPECT_DOUBLE_EQ(step.seconds, c.seconds) << c.text;
        EXPECT_EQ(step.dir, c.dir) << c.text;
    }
    // Surrounding spaces are trimmed even from a step that isn't recognised.
    EXPECT_EQ(Step::parse("  发邮件 ").text, "发邮件");
}

TEST(Presets, StepLabels) {
    {
        LangGuard zh(i18n::Lang::ZhCN);
        EXPECT_EQ(presets::step_label(" 下载 4K"), " 下载 4K");
    }
    LangGuard en(i18n::Lang::En);
    // A text without a translation comes back untouched, leading space included, while a
    // translated one loses its outer spaces. Numbers keep their written digits, so 2.50 stays
    // 2.50.
    const std::pair<const char*, const char*> cases[] = {
        {"下载 4K", "Download 4K"},
        {"下载 1080p", "Download 1080p"},
        {" 只留前 30 秒 ", "Keep the first 30 seconds"},
        {"只留前 2.50 秒", "Keep the first 2.50 seconds"},
        {"只留前 1 分钟", "Keep the first 1 minute"},
        {"只留前 2 秒钟", "只留前 2 秒钟"},
        {"只留前 .秒", "只留前 .秒"},
        {"转为 GIF", "Convert to GIF"},
        {"转成 MP4", "转成 MP4"},
        {"移动到 Final Cut 素材文件夹", "Move to the Final Cut media folder"},
        {"保存到「文稿」文件夹", "Save to the “Documents” folder"},
        {"保存到 /srv/媒体", "Save to /srv/媒体"},
        {"保存到", "保存到"},
        {" 发邮件", " 发邮件"},
    };
    for (auto [text, expected] : cases) EXPECT_EQ(presets::step_label(text), expected) << text;
    LangGuard de(i18n::Lang::De);
    // German also swaps the decimal point for a comma.
    EXPECT_EQ(presets::step_label("只留前 2.5 秒"), "Nur die ersten 2,5 Sekunden behalten");
}

TEST(Presets, TargetFolders) {
    TempDir home;
    ScopedEnv h("HOME", home.path().c_str());
    ScopedEnv config("XDG_CONFIG_HOME", (home / ".config").c_str());
    // $HOME is literal text in this file, so the lookup has to expand it.
    testing_support::write_text(home / ".config/user-dirs.dirs",
                                "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_VIDEOS_DIR=\"$HOME/Vids\"\n");
    LangGuard en(i18n::Lang::En);
    Preset plain{.name = "p"};
    Preset with_dir{.name = "p", .dir = "/media/out"};
    struct Case {
        const Preset* preset;
        std::optional<std::string_view> step;
        fs::path expected;
    };
    // The preset's own dir wins over the folder in the step. Otherwise an absolute path is used as
    // it is, and an empty 「」 ends up in the same place as no step at all.
    const Case cases[] = {
        {&plain, "「文稿」文件夹", home / "Docs/Klipso"},
        {&plain, "Final Cut 素材文件夹", home / "Vids/Final Cut Media"},
        {&plain, "「桌面」文件夹", home / "桌面"},
        {&plain, std::nullopt, home / "Klipso"},
        {&plain, " 「」 ", home / "Klipso"},
        {&plain, "/srv/clips", "/srv/clips"},
        {&with_dir, "「文稿」文件夹", "/media/out"},
        {&with_dir, std::nullopt, "/media/out"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.preset->target_dir(c.step), c.expected) << c.step.value_or("(none)");

    // Without user-dirs.dirs the usual names under home stand in.
    fs::remove(home / ".config/user-dirs.dirs");
    // The same preset is asked again after the file is gone, so a folder remembered from the
    // earlier calls would fail here. The name also works without its brackets.
    EXPECT_EQ(plain.target_dir("文稿"), home / "Documents/Klipso");
    EXPECT_EQ(plain.target_dir("Final Cut"), home / "Videos/Final Cut Media");
}

TEST(Presets, DownloadStepsShapeTheRequest) {
    struct Case {
        std::vector<std::string> steps;
        std::optional<std::string> quality;
        std::optional<std::string> format;
        bool audio;
    };
    // The last quality wins, so 4K then 2K gives 2K, and audio and quality steps combine in either
    // order. A bare "下载" keeps the request's 480p, and "转为 MP4" leaves its format at MKV.
    const Case cases[] = {
        {{"下载 720p", "只下载声音（AAC）"}, "720p", "AAC", true},
        {{"只下载声音（FLAC）", "下载 1080p"}, "1080p", "FLAC", true},
        {{"下载", "下载最高画质", "转为 MP4"}, "480p", "MKV", false},
        {{"去除水印", "下载 4K", "下载 2K"}, "2K", "MKV", false},
    };
    for (const auto& c : cases) {
        model::AddRequest req;
        // Preset values that no step mentions, so an untouched field can be told from one that was
        // overwritten.
        req.quality = "480p";
        req.format = "MKV";
        Preset{.name = "p", .steps = c.steps}.apply_download(req);
        EXPECT_EQ(req.quality, c.quality) << c.steps.front();
        EXPECT_EQ(req.format, c.format) << c.steps.front();
        EXPECT_EQ(req.audio_only, c.audio) << c.steps.front();
    }
}

}  // namespace presets_store_test
