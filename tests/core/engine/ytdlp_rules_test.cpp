/*
 * Checks the rules that work on values alone, with no server or process: reading ids out of links,
 * recognising paid, passing or preview answers, naming a file by its first bytes, and wording for
 * display. Most rules return an empty optional when they do not apply, so the tests pair a
 * matching input with a close one that must not match. Where a failure is built, its code is
 * compared and often its raw text.
 */
#include <gtest/gtest.h>

#include "core/base/i18n.hpp"
#include "core/engine/ytdlp.hpp"

namespace y = engine::ytdlp;

namespace {
// Eleven characters long. The cases below derive shorter or misplaced ids from it.
const std::string VIDEO_ID = "dQw4w9WgXcQ";
}

TEST(YtdlpRules, YoutubeIdsAndLists) {
    // The id and the list are read independently, so a link may have one without the other.
    struct Case {
        std::string link;
        std::optional<std::string> id;
        std::optional<std::string> list;
    };
    // The id with its first character cut off has ten and is refused, as is one containing a plus
    // sign. A list id may contain an underscore and a hyphen, as in "PL_a-1"; an empty one or
    // "a.b" is ignored while the video id still counts.
    const Case cases[] = {
        {"https://www.youtube.com/watch?v=" + VIDEO_ID, VIDEO_ID, {}},
        {"https://www.youtube.com/watch?v=" + VIDEO_ID.substr(1), {}, {}},
        {"https://www.youtube.com/watch?v=dQw4w9+gXcQ", {}, {}},
        {"https://youtu.be/" + VIDEO_ID + "?list=PL_a-1", VIDEO_ID, "PL_a-1"},
        {"https://m.youtube.com/shorts/" + VIDEO_ID, VIDEO_ID, {}},
        {"https://www.youtube-nocookie.com/embed/" + VIDEO_ID, VIDEO_ID, {}},
        // A host that merely ends in the embed domain's letters is someone else's.
        {"https://evilyoutube-nocookie.com/embed/" + VIDEO_ID, {}, {}},
        {"https://evilyoutube.com/embed/" + VIDEO_ID, {}, {}},
        {"https://www.youtube.com/watch?v=" + VIDEO_ID + "&list=", VIDEO_ID, {}},
        {"https://www.youtube.com/watch?v=" + VIDEO_ID + "&list=a.b", VIDEO_ID, {}},
        {"https://example.com/watch?v=" + VIDEO_ID, {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(y::youtube_id(c.link), c.id) << c.link;
        auto list = y::youtube_list_of(c.link);
        EXPECT_EQ(list ? std::optional<std::string>(list->id) : std::nullopt, c.list) << c.link;
        if (list) {
            // The list address is rebuilt on the main host, even when the link came from youtu.be.
            EXPECT_EQ(list->url, "https://www.youtube.com/playlist?list=" + list->id);
        }
    }
}

TEST(YtdlpRules, PaidFilmsAndFlakyFailures) {
    const auto link = "https://www.youtube.com/watch?v=" + VIDEO_ID;
    // Without an id in the answer there is nothing to compare with the link.
    EXPECT_FALSE(y::youtube_paid(link, {{"extractor_key", "Youtube"}}));
    // The extractor name is compared with its exact case, so "youtube" does not match.
    EXPECT_FALSE(y::youtube_paid(link, {{"id", "trailer0000"}, {"extractor_key", "youtube"}}));
    // The link asks for one id and the answer describes another, which is taken as the trailer of
    // a paid film.
    auto f = y::youtube_paid(link, {{"id", "trailer0000"}, {"extractor_key", "Youtube"}, {"duration", 90}});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code, errors::ErrorCode::Drm);
    EXPECT_EQ(f->raw, "youtube paid content: " + VIDEO_ID + " \u2192 trailer trailer0000");

    auto tool = errors::Failure::make(errors::ErrorCode::Tool, "x", "ERROR: Video unavailable");
    // The code decides, not the text: the same raw message counts as flaky once the code is
    // Unavailable.
    EXPECT_FALSE(y::youtube_flaky(tool));
    tool.code = errors::ErrorCode::Unavailable;
    EXPECT_TRUE(y::youtube_flaky(tool));
}

TEST(YtdlpRules, BilibiliPartsAndSets) {
    EXPECT_TRUE(y::bilibili_parts("https://www.bilibili.com/video/BV1ab/"));
    // A link that already picks a part with p is not treated as the whole set.
    EXPECT_FALSE(y::bilibili_parts("https://www.bilibili.com/video/BV1ab/?p=2"));
    EXPECT_FALSE(y::bilibili_set_of("https://www.bilibili.com/video/BV1ab/?p=two"));
    // "%2B3" decodes to "+3" and is read as 3. The set's address loses p but keeps the other
    // parameters in their order.
    auto set = y::bilibili_set_of("https://www.bilibili.com/video/BV1ab/?spm=x&p=%2B3&t=1");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->id, "BV1ab");
    EXPECT_EQ(set->index, 3u);
    EXPECT_EQ(set->url, "https://www.bilibili.com/video/BV1ab/?spm=x&t=1");
    // An empty list gives no count instead of 0, and an error code gives none even when data is
    // present.
    EXPECT_EQ(y::pagelist_count(json::Value::parse(R"({"code":0,"data":[]})")), std::nullopt);
    EXPECT_EQ(y::pagelist_count(json::Value::parse(R"({"code":-404,"data":[1]})")), std::nullopt);
    EXPECT_EQ(y::pagelist_count(json::Value::parse(R"({"code":0,"data":[1,2,3]})")), 3u);
}

TEST(YtdlpRules, DailymotionCodes) {
    const std::string link = "https://www.dailymotion.com/video/x1";
    // A known code is enough by itself; the title and message may be empty.
    EXPECT_EQ(y::dailymotion_said("DM007", "", "", link)->code, errors::ErrorCode::Geo);
    auto only_site = y::dailymotion_said("DM016", "", "", link);
    EXPECT_EQ(only_site->code, errors::ErrorCode::Unsupported);
    EXPECT_TRUE(only_site->brief);
    EXPECT_EQ(only_site->raw, "");
    // An unknown code leaves the decision to the text, and this text leads to no answer.
    EXPECT_FALSE(y::dailymotion_said("DM999", "Odd", "nothing the classifier knows", link));
}

TEST(YtdlpRules, Previews) {
    const std::string link = "https://music.example.test/track/1";
    auto item = json::Value::parse(R"({"duration":30,"formats":[{"format_id":"a","format_note":"Preview","vcodec":"none"}]})");
    auto f = y::preview(link, item);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code, errors::ErrorCode::NeedLogin);
    EXPECT_EQ(f->raw, "all formats are previews: a");
    // The word inside a longer note is not enough to call the format a preview.
    item["formats"][0]["format_note"] = "preview clip";
    EXPECT_FALSE(y::preview(link, item));

    // 300 s declared; 240000 bytes at 64 kbps is 30 s of audio: a trial.
    auto audio = json::Value::parse(R"({"duration":300,"vcodec":"none","filesize":240000,"abr":64})");
    f = y::preview(link, audio);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->raw, "stream is 30s (240000 bytes at 64 kbps), duration says 300s");
    // 1600000 bytes × 8 / 64000 bits per second is 200 s. That is short of 300 s but passes, so
    // the two lengths need not agree exactly.
    audio["filesize"] = 1600000;  // 200 s
    EXPECT_FALSE(y::preview(link, audio));
}

TEST(YtdlpRules, FileKindsByFirstBytes) {
    using K = y::FileKind::Kind;
    struct Case {
        std::string bytes;
        K kind;
        // Filled only for kinds that are recognised as something other than media.
        std::string_view label;
    };
    // The strings with zero bytes need an explicit length, or they would end at the first zero.
    // The first literal is split after \x20 because a hex escape would otherwise swallow the "f"
    // of "ftyp".
    const Case cases[] = {
        {std::string("\0\0\0\x20" "ftypisom", 12), K::Media, {}},
        {"#EXTM3U\n", K::Media, {}},
        {"\xFF\xFB\x90", K::Media, {}},
        {"RIFF....WEBP", K::Media, {}},
        {"%PDF-1.7", K::Other, "PDF 文档"},
        {"\x1F\x8B", K::Other, "压缩包"},
        {"  <!DOCTYPE html><html>", K::Other, "网页"},
        {"[{\"a\":1}]", K::Other, "一段数据（JSON）"},
        {"1\n00:00:01,000 --> 00:00:02,000\n字幕\n", K::Other, "文本"},
        {std::string("\0\0\0", 3), K::Unknown, {}},
        {"", K::Unknown, {}},
    };
    for (const auto& c : cases) {
        auto k = y::magic(c.bytes);
        EXPECT_EQ(k.kind, c.kind) << c.bytes;
        EXPECT_EQ(k.label, c.label) << c.bytes;
    }
}

TEST(YtdlpRules, DisplayTexts) {
    i18n::set_current(i18n::Lang::ZhCN);
    // Less than a second is still shown as 1, not 0.
    EXPECT_EQ(y::human_len(0.4), "1 秒");
    EXPECT_EQ(y::human_len(90), "1 分 30 秒");
    EXPECT_EQ(y::human_len(120), "2 分钟");
    // There is no unit above minutes, so an hour reads as 60 minutes.
    EXPECT_EQ(y::human_len(3600), "60 分钟");
    EXPECT_EQ(y::tab_name("Shorts"), "Shorts");
    EXPECT_EQ(y::default_entry_title(4), "第 4 个");
    auto f = errors::Failure::make(errors::ErrorCode::Unavailable, "msg",
                                   "[youtube] x: Downloading\nERROR: [youtube] abc: Video unavailable\n");
    // The progress line is skipped, and the ERROR line is used without its prefix.
    EXPECT_EQ(y::short_reason(f), "[youtube] abc: Video unavailable");
    f.raw = "nothing here";
    // With no ERROR line in the raw text, the failure's own message is used.
    EXPECT_EQ(y::short_reason(f), "msg");
}
