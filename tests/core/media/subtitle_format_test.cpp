// Subtitle text formats, numbered translation lines and the choice of a site track: pure rules,
// one table each.
#include <gtest/gtest.h>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "core/media/subtitle.hpp"
#include "support/test_support.hpp"

namespace subtitle_format_test {

using subtitle::Cue;
using testing_support::LangGuard;

// Tables of inputs and expected results drive the subtitle rules that need neither a network nor a
// tool: reading and writing cues, pairing originals with translations, reading numbered replies,
// listing tracks and picking one. The tests loop over their rows with EXPECT checks, so one
// failing row does not hide the next, and the row's name, code or time is printed beside the
// failure. Results are compared whole, down to blanks and line feeds. The one shared state is the
// current interface language, which decides the wording of refusals and the translation target, so
// tests that depend on it hold a guard.
struct ParseCase {
    const char* name;
    std::string input;
    std::vector<Cue> expected;
};

TEST(SubtitleFormat, ParseTable) {
    // Two neighbouring cues with equal text become one that spans both, 1 to 2 and 2 to 3 giving 1
    // to 3, but a different cue between them prevents that. Only a truly empty line ends a block:
    // a line of spaces does not, so the next number and timing line turn into text. Minutes may
    // pass 59: 1:75:1.5 is 3600 + 4500 + 1.5 seconds. A block with a broken timing line is dropped
    // and reading goes on with the next one.
    const ParseCase cases[] = {
        {"srt with CRLF and italics", "1\r\n00:00:01,000 --> 00:00:02,500\r\n<i>Hello</i>\r\n\r\n", {{1.0, 2.5, "Hello"}}},
        {"vtt without hours, settings ignored",
         "WEBVTT\n\n00:01.000 --> 00:02.000 align:start position:10%\nHi\n",
         {{1.0, 2.0, "Hi"}}},
        {"header directly followed by the timing line", "WEBVTT\n00:01.000 --> 00:02.000\nHi\n", {{1.0, 2.0, "Hi"}}},
        {"same text twice is merged", "1\n00:00:01,000 --> 00:00:02,000\nA\n\n2\n00:00:02,000 --> 00:00:03,000\nA\n",
         {{1.0, 3.0, "A"}}},
        {"repeat with another cue between stays",
         "00:01.000 --> 00:02.000\nA\n\n00:02.000 --> 00:03.000\nB\n\n00:03.000 --> 00:04.000\nA\n",
         {{1, 2, "A"}, {2, 3, "B"}, {3, 4, "A"}}},
        {"nothing after the arrow", "1\n00:00:01,000 -->\nA\n\n00:05.000 --> 00:06.000\nB\n", {{5, 6, "B"}}},
        {"four-part start", "1:00:00:01,000 --> 00:00:02,000\nA\n", {}},
        {"markup-only text is skipped", "00:01.000 --> 00:02.000\n<c.yellow></c>\n<b></b>\n", {}},
        {"markup-only line inside text", "00:01.000 --> 00:02.000\n<i></i>\nHello\n", {{1, 2, "\nHello"}}},
        {"karaoke tags and stray >", "00:01.000 --> 00:02.000\n<c><00:01.500>word</c> a > b <<b>>x\n",
         {{1, 2, "word a > b x"}}},
        {"unclosed < drops the rest", "00:01.000 --> 00:02.000\nkeep <i rest\n", {{1, 2, "keep"}}},
        {"a line of spaces joins two blocks",
         "1\n00:00:01,000 --> 00:00:02,000\nA\n   \n2\n00:00:03,000 --> 00:00:04,000\nB\n",
         {{1, 2, "A\n2\n00:00:03,000 --> 00:00:04,000\nB"}}},
        {"three line feeds", "00:01.000 --> 00:02.000\nA\n\n\n00:03.000 --> 00:04.000\nB", {{1, 2, "A"}, {3, 4, "B"}}},
        {"fractions, comma and big minutes", "1:75:1.5 --> 2:00:00,25\nX\n", {{3600 + 4500 + 1.5, 7200.25, "X"}}},
        {"not subtitles at all", "\xff\xfe garbage --> more garbage", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(subtitle::parse(c.input), c.expected) << c.name;
}

TEST(SubtitleFormat, TimestampsAndWriters) {
    struct Case {
        double seconds;
        const char* srt;
    };
    // Times are rounded to whole milliseconds before they are split into fields, so 1.9996 carries
    // over to 00:00:02,000 and never shows as 1,1000. 360000 seconds is 100 hours, and the hour
    // field grows to three digits. Negative and NaN times are written as zero.
    const Case times[] = {
        {0.0005, "00:00:00,001"}, {1.9996, "00:00:02,000"}, {-3, "00:00:00,000"}, {360000, "100:00:00,000"},
        {3725.5, "01:02:05,500"}, {std::nan(""), "00:00:00,000"},
    };
    for (const auto& t : times) {
        // The same time serves as start and end, so one expected string checks both sides of the
        // arrow.
        auto srt = subtitle::to_srt({{t.seconds, t.seconds, "a"}});
        EXPECT_EQ(srt, "1\n" + std::string(t.srt) + " --> " + t.srt + "\na\n\n") << t.seconds;
    }
    std::vector<Cue> two{{0.0005, 1.9996, "a"}, {3725.5, 3726, "b\nc"}};
    EXPECT_EQ(subtitle::to_srt(two), "1\n00:00:00,001 --> 00:00:02,000\na\n\n2\n01:02:05,500 --> 01:02:06,000\nb\nc\n\n");
    EXPECT_EQ(subtitle::to_vtt(two),
              "WEBVTT\n\n00:00:00.001 --> 00:00:02.000\na\n\n01:02:05.500 --> 01:02:06.000\nb\nc\n\n");
    // Plain text joins the cues with one line feed and ends without one, unlike the block formats,
    // which close each cue with a blank line.
    EXPECT_EQ(subtitle::to_txt(two), "a\nb\nc");
    EXPECT_EQ(subtitle::to_srt({}), "");
    // The header is written even without cues, while SRT, which has none, gives an empty string.
    EXPECT_EQ(subtitle::to_vtt({}), "WEBVTT\n\n");
    // What is written reads back the same.
    EXPECT_EQ(subtitle::parse(subtitle::to_vtt(two)), (std::vector<Cue>{{0.001, 2, "a"}, {3725.5, 3726, "b\nc"}}));

    // Blanks around the whole stamp are allowed and a comma counts as the decimal point: 3600 +
    // 120 + 3.5 = 3723.5.
    EXPECT_EQ(subtitle::parse_ts(" 01:02:03,5 "), 3723.5);
    // Parts may carry a sign: 60 - 2 = 58.
    EXPECT_EQ(subtitle::parse_ts("+1:-2"), 58);
    // A stamp needs two or three parts, and each must be a number to its last character, without
    // blanks inside.
    for (const char* bad : {"5", "1:2:3:4", "1:", "1: 2", "a:1", "1:1e", "1:.", "1:2x"})
        EXPECT_EQ(subtitle::parse_ts(bad), std::nullopt) << bad;
}

TEST(SubtitleFormat, RenderAndPairs) {
    LangGuard zh(i18n::Lang::ZhCN);
    std::vector<Cue> cues{{1, 2, "a"}};
    auto srt = subtitle::render(cues, "SRT");
    EXPECT_EQ(srt.ext, "srt");
    EXPECT_EQ(srt.content, subtitle::to_srt(cues));
    EXPECT_EQ(subtitle::render(cues, "Vtt").ext, "vtt");
    EXPECT_EQ(subtitle::render(cues, "txt").content, "a");
    auto refused = [&](std::string_view format) {
        return testing_support::error_message<errors::Error>([&] { return subtitle::render(cues, format); });
    };
    // The format name is put in lower case but not trimmed, so the leading blank makes it unknown
    // and shows up as a second blank in the message.
    EXPECT_EQ(refused(" srt"), "不支持的字幕格式  srt");
    EXPECT_EQ(refused("ASS"), "不支持的字幕格式 ass");

    std::vector<Cue> originals{{0, 1, " Hello "}, {1, 2, "Same"}};
    std::vector<Cue> translations{{0.5, 1.5, "你好"}, {2, 3, " Same"}, {3, 4, "extra"}};
    // Cues are paired by position and take the translation's times, so the first pair runs from
    // 0.5 to 1.5. Both texts are trimmed, and equal ones such as "Same" appear once. The third
    // translation has no original at its position and is left out.
    auto pairs = subtitle::pair_cues(originals, translations);
    EXPECT_EQ(pairs, (std::vector<Cue>{{0.5, 1.5, "你好\nHello"}, {2, 3, "Same"}}));
    EXPECT_EQ(subtitle::pair_cues({{0, 1, "  "}}, {{0, 1, "t"}}), (std::vector<Cue>{{0, 1, "t"}}));
    // Pairs in plain text are kept apart by a blank line, because a pair may itself take two
    // lines.
    EXPECT_EQ(subtitle::render_pair(originals, translations, "TXT").content, "你好\nHello\n\nSame");
    EXPECT_EQ(subtitle::render_pair(originals, translations, "srt").content, subtitle::to_srt(pairs));
    EXPECT_THROW((void)subtitle::render_pair(originals, translations, "ass"), errors::Error);

    // A leading "ai-" in either case is taken off first, then the code is cut at the first hyphen
    // or underscore and put in lower case: ai-zh-Hans becomes zh. With nothing after the prefix,
    // "ai" itself is the answer.
    for (auto [code, base] : std::initializer_list<std::pair<const char*, const char*>>{
             {"ai-zh-Hans", "zh"}, {"", ""}, {"en-US", "en"}, {"pt_BR", "pt"}, {"AI-en", "en"}, {"EN", "en"},
             {"ai-", "ai"}})
        EXPECT_EQ(subtitle::lang_base(code), base) << code;
}

TEST(SubtitleFormat, NumberedReplies) {
    struct Case {
        const char* name;
        std::string reply;
        std::map<std::uint64_t, std::string> expected;
    };
    // A number counts only with a separator after it, so "12word" is prose. The ideographic space
    // is accepted before the number and as separator, but full-width digits are not read as
    // numbers. A value that does not fit 64 bits drops its line instead of wrapping round to
    // another number, and zero is a valid key.
    const Case cases[] = {
        {"separators", "1. one\n2) two\n[3]\tthree\n4:\n5：五\n6、六\n7） seven\r\n8 eight",
         {{1, "one"}, {2, "two"}, {3, "three"}, {5, "五"}, {6, "六"}, {7, "seven"}, {8, "eight"}}},
        {"the first of a repeated number wins", "1\ta\n2\tfirst\n2\tsecond", {{1, "a"}, {2, "first"}}},
        {"fences are ignored", "```text\n1\tone\n   ```\n", {{1, "one"}}},
        {"a number glued to a word", "12word\n", {}},
        {"full-width space and digits", "\u30003\u3000three\n\uff14\tfour\n", {{3, "three"}}},
        {"a number too large", "99999999999999999999999\tbig\n0\tzero", {{0, "zero"}}},
        {"prose around", "Here you go:\n1\tone\nHope this helps", {{1, "one"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(subtitle::parse_numbered(c.reply), c.expected) << c.name;
}

TEST(SubtitleFormat, TranslateTargetPerLanguage) {
    LangGuard restore;
    const std::pair<i18n::Lang::Id, const char*> names[] = {
        {i18n::Lang::ZhCN, "中文"},   {i18n::Lang::En, "English"},  {i18n::Lang::ZhTW, "繁體中文"},
        {i18n::Lang::Ja, "日本語"},   {i18n::Lang::Ko, "한국어"},   {i18n::Lang::Es, "Español"},
        {i18n::Lang::Fr, "Français"}, {i18n::Lang::De, "Deutsch"},
    };
    for (auto [lang, name] : names) {
        // The target is read from the current language, not passed in, so it has to be set before
        // each check.
        i18n::set_current(lang);
        EXPECT_EQ(subtitle::translate_target(), name);
    }
}

// Info documents as yt-dlp prints them, reduced to the keys the track list reads.
TEST(SubtitleTracks, FromInfoTable) {
    auto entry = [](const char* name) { return json::Value::array({{{"ext", "vtt"}, {"name", name}}}); };
    // The format lists are empty, so there is no name to read and the code stands in for it.
    auto generated = [](int n) {
        json::Value obj = json::Value::object();
        for (int i = 0; i < n; ++i) obj["l" + std::to_string(i)] = json::Value::array();
        return obj;
    };
    using T = subtitle::Track;
    struct Case {
        const char* name;
        json::Value info;
        std::vector<T> expected;
    };
    // Up to six generated tracks are listed; with seven, none is, unless codes ending in "-orig"
    // mark the spoken language. Once such a code exists the other generated ones are left out, as
    // "fr" is, and the "-orig" track itself goes when an author track has its base language. A
    // code starting with "ai-" counts as generated even among the author's subtitles. A blank name
    // or a value of the wrong type falls back to the code.
    const Case cases[] = {
        {"chat only", {{"subtitles", {{"live_chat", entry("Chat")}}}}, {}},
        {"six generated are all listed",
         {{"automatic_captions", generated(6)}},
         {{"l0", "l0", true}, {"l1", "l1", true}, {"l2", "l2", true}, {"l3", "l3", true}, {"l4", "l4", true},
          {"l5", "l5", true}}},
        {"seven generated without -orig give none", {{"automatic_captions", generated(7)}}, {}},
        {"-orig dropped against an author track, AI name",
         {{"subtitles", {{"en", entry("English")}, {"ai-zh", entry("ai-zh")}}},
          {"automatic_captions", {{"en-orig", entry("English (Original)")}, {"fr", entry("French")}}}},
         {{"en", "English", false}, {"ai-zh", "zh", true}}},
        {"original suffixes removed, named AI track keeps its name",
         {{"subtitles", {{"ai-en", entry("English (AI)")}}},
          {"automatic_captions", {{"de-orig", entry("Deutsch（原始）")}, {"ja-orig", entry("日本語 (Original) (Original)")}}}},
         {{"ai-en", "English (AI)", true}, {"de-orig", "Deutsch", true}, {"ja-orig", "日本語", true}}},
        {"sorted: author first, then by code bytes",
         {{"subtitles", {{"fr", entry(" ")}, {"de", json::Value("odd")}, {"de-AT", entry("Austria")}}},
          {"automatic_captions", {{"b", entry("B")}, {"a", entry("A")}}}},
         {{"de", "de", false}, {"de-AT", "Austria", false}, {"fr", "fr", false}, {"a", "A", true}, {"b", "B", true}}},
        {"wrong shapes", {{"subtitles", json::Value::array()}, {"automatic_captions", "x"}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(subtitle::tracks_from_info(c.info), c.expected) << c.name;
}

TEST(SubtitleTracks, PickTable) {
    using T = subtitle::Track;
    const std::vector<T> de_orig{{"de", "Deutsch", false}, {"en-orig", "English", true}};
    const std::vector<T> generated{{"en", "English", true}, {"fr", "French", true}};
    struct Case {
        const char* name;
        const std::vector<T>* tracks;
        std::optional<std::string_view> wanted;
        std::string_view preferred;
        std::optional<std::string> picked;
    };
    const std::vector<T> none;
    // A wanted code is binding: it may match by base language, en-US finding en-orig, but when
    // nothing matches there is no fallback. The preferred language is just a wish, and an author
    // track in another language comes before a generated one that fulfils it.
    const Case cases[] = {
        {"an author track beats a generated one in the preferred language", &de_orig, {}, "en", "de"},
        {"generated only, French", &generated, {}, "fr", "fr"},
        {"generated only, Japanese", &generated, {}, "ja", "en"},
        {"a wanted code ignores the preference", &de_orig, "en-US", "de", "en-orig"},
        {"a wanted code nobody has", &de_orig, "ja", "ja", std::nullopt},
        {"preferred author track", &de_orig, {}, "de-CH", "de"},
        {"empty list", &none, {}, "en", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto* picked = subtitle::pick_track(*c.tracks, c.wanted, c.preferred);
        // A null pointer means that no track fits; it becomes an empty optional here, so it is
        // compared without being dereferenced.
        EXPECT_EQ(picked ? std::optional<std::string>(picked->code) : std::optional<std::string>(), c.picked) << c.name;
    }
}

}  // namespace subtitle_format_test
