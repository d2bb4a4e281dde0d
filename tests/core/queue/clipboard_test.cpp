/*
 * Checks which texts count as a copied media link, when AskGate offers a clipboard change, and how
 * take_hint uses up the file copied-link.json. The gate is fed change counts through observe and
 * activate, with instants passed in, so an age of 61 s needs no waiting. An activation can use up
 * an offer, so the order of calls inside a gate test is part of what it checks.
 */
#include "core/queue/clipboard.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "core/base/util.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clipboard::AskGate;
using clipboard::Offer;
using testing_support::TempDir;

namespace {

using testing_support::repeat;

// One base instant for the gate tests; they step from it with T0 + n or T0 - n, so results do not
// depend on how fast the machine runs.
const AskGate::Instant T0 = std::chrono::steady_clock::now();

bool none(const Offer& o) { return o.kind == Offer::Kind::None; }
// An offer made from a changed count has no link to carry, as the gate was told a number and no
// text. An offer made from a hint does carry one.
bool clipboard_text(const Offer& o) { return o.kind == Offer::Kind::ClipboardText && o.link.empty(); }

}  // namespace

TEST(Clipboard, IsMediaLink) {
    struct Case {
        std::string text;
        // The exact link expected back: surrounding text and punctuation cut off, upper and lower
        // case kept. Without a value the text must be refused.
        std::optional<std::string> link;
    } cases[] = {
        {"https://www.youtube.com/watch?v=abc", "https://www.youtube.com/watch?v=abc"},
        {"  https://vimeo.com/123456 \n", "https://vimeo.com/123456"},
        {"https://player.vimeo.example/v/1", "https://player.vimeo.example/v/1"},
        {"https://M.YouTube.com/shorts/x", "https://M.YouTube.com/shorts/x"},
        {"看这个 https://b23.tv/AbC123 快来", "https://b23.tv/AbC123"},
        {"【标题】https://v.douyin.com/iRNBho/，复制此链接", "https://v.douyin.com/iRNBho/"},
        {"https://cdn.example.com/live/index.m3u8?token=1", "https://cdn.example.com/live/index.m3u8?token=1"},
        {"https://example.com/media/clip.MP4", "https://example.com/media/clip.MP4"},
        {"https://example.com/news/article", std::nullopt},
        {"https://notyoutube.com/watch?v=abc", std::nullopt},
        {"https://example.com/a.mp4/page", std::nullopt},
        {"https://youtu.be/a https://youtu.be/b", std::nullopt},
        {"ftp://example.com/a.mp4", std::nullopt},
        // In a share text a link needs a dotted host; a bare link is taken as it stands.
        {"see https://localhost/a.mp4", std::nullopt},
        {"https://localhost/a.mp4", "https://localhost/a.mp4"},
        {"just some words", std::nullopt},
        {"", std::nullopt},
        // Long prose holding a link is not a copied link; one long link alone may be.
        {"https://youtu.be/a " + repeat("字", 600), std::nullopt},
        {"https://youtu.be/a?x=" + repeat("a", 600), "https://youtu.be/a?x=" + repeat("a", 600)},
        {"https://youtu.be/a?x=" + repeat("a", 2100), std::nullopt},
    };
    // The message is cut to 80 bytes because some cases are longer than 2000.
    for (const auto& c : cases) EXPECT_EQ(clipboard::is_media_link(c.text), c.link) << c.text.substr(0, 80);
}

TEST(Clipboard, GateWithoutReportsOnlyRemembersCount) {
    AskGate gate;
    EXPECT_TRUE(none(gate.activate(3, T0, 60s)));
    EXPECT_TRUE(none(gate.activate(3, T0 + 1s, 60s)));
    // The remembered count makes a later change visible.
    EXPECT_TRUE(clipboard_text(gate.activate(4, T0 + 2s, 60s)));

    // A first report is a baseline too: with nothing earlier to compare to, count 4 is no change.
    AskGate first;
    first.observe(4, T0, false);
    EXPECT_TRUE(none(first.activate(4, T0 + 1s, 60s)));
}

TEST(Clipboard, GateOffersEachChangeOnce) {
    AskGate gate;
    gate.observe(4, T0, false);
    gate.observe(5, T0 + 1s, false);
    // The age runs from the report at T0 + 1s, so it is 10 s here, within the limit of 60 s.
    EXPECT_TRUE(clipboard_text(gate.activate(5, T0 + 11s, 60s)));
    EXPECT_TRUE(none(gate.activate(5, T0 + 12s, 60s)));
    gate.observe(6, T0 + 20s, false);
    EXPECT_TRUE(clipboard_text(gate.activate(6, T0 + 21s, 60s)));
}

TEST(Clipboard, GateRefusesQuietAndOldChanges) {
    AskGate quiet;
    quiet.observe(4, T0, false);
    quiet.observe(5, T0, true);  // copied inside the application
    EXPECT_TRUE(none(quiet.activate(5, T0 + 1s, 60s)));
    // The refused activation has used the change up, so asking again gives nothing either.
    EXPECT_TRUE(none(quiet.activate(5, T0 + 2s, 60s)));

    AskGate old;
    old.observe(4, T0, false);
    old.observe(5, T0, false);
    // 61 s after the report of 5 is past the limit of 60 s. Count 5 is then spent, while an unseen
    // count 6 is offered again.
    EXPECT_TRUE(none(old.activate(5, T0 + 61s, 60s)));
    EXPECT_TRUE(none(old.activate(5, T0 + 62s, 60s)));
    EXPECT_TRUE(clipboard_text(old.activate(6, T0 + 63s, 60s)));
}

TEST(Clipboard, GateIgnoresAnOvertakenReport) {
    // The window's end noted a copy as our own; the watcher's look from before it comes after.
    AskGate gate;
    gate.observe(4, T0, false);
    gate.observe(6, T0 + 1s, true);
    // 5 is lower than the 6 already noted. Taking it for a change would offer our own copy, and
    // would make the next report of 6 look new.
    gate.observe(5, T0 + 2s, false);
    EXPECT_TRUE(none(gate.activate(5, T0 + 3s, 60s)));
    gate.observe(6, T0 + 4s, false);
    EXPECT_TRUE(none(gate.activate(6, T0 + 5s, 60s)));
    // A change after them is offered.
    EXPECT_TRUE(clipboard_text(gate.activate(7, T0 + 6s, 60s)));
}

TEST(Clipboard, GateOffersUnreportedChangeAtOnce) {
    AskGate gate;
    gate.observe(5, T0, false);
    // Nobody reported 6, so it has no age to measure; the 100 s since the report of 5 do not count
    // against it.
    EXPECT_TRUE(clipboard_text(gate.activate(6, T0 + 100s, 60s)));
    EXPECT_TRUE(none(gate.activate(6, T0 + 101s, 60s)));
    // The watcher catching up with the same count is no new change.
    gate.observe(6, T0 + 102s, false);
    EXPECT_TRUE(none(gate.activate(6, T0 + 103s, 60s)));
}

TEST(Clipboard, GateOffersHintOnce) {
    const std::string link = "https://youtu.be/abc";
    AskGate gate;
    gate.hinted(link, T0 - 20s);
    // The first report is a baseline, so it does not push the hint out.
    gate.observe(7, T0 - 1s, false);
    auto offer = gate.activate(7, T0, 60s);
    EXPECT_EQ(offer.kind, Offer::Kind::HintedLink);
    EXPECT_EQ(offer.link, link);
    EXPECT_TRUE(none(gate.activate(7, T0 + 1s, 60s)));

    // A pasteboard change before the window gains the focus replaces the hint.
    AskGate changed;
    changed.hinted(link, T0 - 20s);
    changed.observe(7, T0 - 2s, false);
    changed.observe(8, T0 - 1s, false);
    EXPECT_TRUE(clipboard_text(changed.activate(8, T0, 60s)));

    AskGate unreported;
    unreported.observe(7, T0 - 2s, false);
    unreported.hinted(link, T0 - 20s);
    // Count 8 was not reported, yet it differs from 7, so the clipboard is newer than the hint and
    // wins.
    EXPECT_TRUE(clipboard_text(unreported.activate(8, T0, 60s)));

    AskGate stale;
    stale.hinted(link, T0 - 61s);
    EXPECT_TRUE(none(stale.activate(1, T0, 60s)));

    // A hint dated ahead of the clock counts as brand new.
    AskGate ahead;
    ahead.hinted(link, T0 + 5s);
    EXPECT_EQ(ahead.activate(1, T0, 60s).kind, Offer::Kind::HintedLink);
}

TEST(Clipboard, TakeHint) {
    TempDir dir;
    auto file = dir / "copied-link.json";
    // The temporary stream closes at the end of the statement, so the whole text is in the file
    // before take_hint reads it.
    auto write = [&](const std::string& text) { std::ofstream(file) << text; };
    const std::int64_t now = util::now_ms();

    write(R"({"url":"https://youtu.be/abc","at":)" + std::to_string(now - 30'000) + "}");
    auto hint = clipboard::take_hint(dir.path(), 60s);
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->url, "https://youtu.be/abc");
    EXPECT_GE(hint->age, 30s);
    // The five extra seconds leave room for a slow machine.
    EXPECT_LT(hint->age, 35s);
    EXPECT_FALSE(fs::exists(file));

    EXPECT_FALSE(clipboard::take_hint(dir.path(), 60s));  // nothing left

    // Refused in turn: 90 s old, a time as text, a negative time, ten minutes ahead, a fraction, a
    // number as the link, no link, no JSON. A refused hint is deleted as well, so it cannot be
    // read again at the next call.
    for (const std::string& bad : {
             R"({"url":"https://youtu.be/abc","at":)" + std::to_string(now - 90'000) + "}",
             R"({"url":"https://youtu.be/abc","at":")" + std::to_string(now) + "\"}",
             std::string(R"({"url":"https://youtu.be/abc","at":-5})"),
             R"({"url":"https://youtu.be/abc","at":)" + std::to_string(now + 600'000) + "}",
             R"({"url":"https://youtu.be/abc","at":)" + std::to_string(now) + ".5}",
             R"({"url":7,"at":)" + std::to_string(now) + "}",
             R"({"at":)" + std::to_string(now) + "}",
             std::string("not json"),
         }) {
        write(bad);
        EXPECT_FALSE(clipboard::take_hint(dir.path(), 60s)) << bad;
        EXPECT_FALSE(fs::exists(file)) << bad;
    }

    // A folder at that name is nothing to read, and stays.
    fs::create_directory(file);
    EXPECT_FALSE(clipboard::take_hint(dir.path(), 60s));
    EXPECT_TRUE(fs::is_directory(file));
}
