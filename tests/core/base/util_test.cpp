/*
 * Pins down the exact results of the helpers that make file names, reserve paths, repair JSON
 * text, word times and hash links. Many tests run a local table of input and expected output
 * through one loop and print the input on failure, so a new rule usually means a new row. The path
 * tests work on real files in a temporary folder, where a call changes what the next one finds, so
 * their order matters. Tests that depend on the language, the time zone or the environment set it
 * through guard objects and keep these in scope while they check.
 */
#include "core/base/text.hpp"
#include "core/base/util.hpp"

#include <barrier>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

using testing_support::repeat;

// Writes one byte, so a file made here can be told from the empty one that unique_path leaves as
// its reservation.
void touch(const fs::path& p) { std::ofstream(p).put('x'); }

using testing_support::LangGuard;

}  // namespace

// Limits count both characters and bytes: 200 letters are cut to 120, while 100 three-byte
// characters are cut to 49, since 49 * 3 = 147 bytes and a fiftieth would make 150. A forbidden
// character becomes one underscore even when it takes two bytes, as \xC2\x85 does.
TEST(Util, SafeName) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "klipso"},
        {"...", "klipso"},
        {" . ", "klipso"},
        {"a/b:c", "a_b_c"},
        {"first line\nsecond", "first line_second"},
        {"a\"*<>?|\\b", "a_______b"},
        {"bell\x07 and C1 \xC2\x85 end", "bell_ and C1 _ end"},
        {"CON", "_CON"},
        {"con.txt", "_con.txt"},
        {"NUL .txt", "_NUL .txt"},
        {"COM0", "COM0"},
        {"COM\u00B9", "_COM\u00B9"},
        {"lpt9.log", "_lpt9.log"},
        {"COM10", "COM10"},
        {"  .Title.  ", "Title"},
        {"\u3000标题\u00A0", "标题"},
        {"bad \xFF byte", "bad \uFFFD byte"},
        {repeat("a", 200), repeat("a", 120)},
        {repeat("中", 100), repeat("中", 49)},
        // Cut to 120 characters, then the trailing dot that the cut exposed is removed.
        {repeat("a", 119) + ".bbb", repeat("a", 119)},
    };
    for (const auto& c : cases) EXPECT_EQ(util::safe_name(c.in), c.out) << c.in;
}

// Only the part before the first dot counts, in any letter case, so "prn.tar.gz" is reserved.
// White space before that dot is ignored, but a leading space makes the name an ordinary one. COM
// and LPT need exactly one digit, and 0 does not count.
TEST(Util, ReservedName) {
    struct Case {
        std::string in;
        bool reserved;
    } cases[] = {
        {"CON", true},      {"con.txt", true},   {"Aux", true},       {"prn.tar.gz", true},
        {"CONIN$", true},   {"conout$.log", true}, {"NUL\u3000.txt", true}, {"COM1", true},
        {"LPT\u00B3", true}, {"COM0", false},     {"LPT0", false},     {"COM10", false},
        {"console", false}, {" CON", false},     {"", false},         {"COMA", false},
    };
    for (const auto& c : cases) EXPECT_EQ(util::reserved_name(c.in), c.reserved) << c.in;
}

// The stem is shortened and the extension put back, so the result may have 120 characters plus the
// extension. In the byte-limited row 48 * 3 + 4 = 148 bytes fit, while 49 characters would need
// 151. ".m-4" is short enough but holds a hyphen, so it is not treated as an extension.
TEST(Util, SafeFileNameKeepsShortExtension) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"photo.jpeg", "photo.jpeg"},
        {"a:b.mp4", "a_b.mp4"},
        {repeat("x", 126) + ".mp4", repeat("x", 120) + ".mp4"},
        // An extension over 8 bytes is not kept: the plain name.
        {repeat("x", 130) + "." + repeat("e", 12), repeat("x", 120)},
        {repeat("x", 130) + ".m-4", repeat("x", 120)},
        {repeat("x", 130), repeat("x", 120)},
        // Byte limit: 48 characters of three bytes leave room for ".mp4" within 149 bytes.
        {repeat("中", 60) + ".mp4", repeat("中", 48) + ".mp4"},
        // The plain result already ends with the extension.
        {repeat(".", 200) + "clip.mp4", "clip.mp4"},
    };
    for (const auto& c : cases) {
        auto got = util::safe_file_name(c.in);
        EXPECT_EQ(got, c.out) << c.in;
        // size() counts bytes, so this holds the multi-byte rows to the same limit as the ASCII
        // ones.
        EXPECT_LE(got.size(), 149u);
    }
}

// The counter starts at 2 and goes before the last extension only. A leading dot does not start an
// extension, while a trailing dot is one by itself, hence "dot (2).".
TEST(Util, UniquePathAddsCounter) {
    TempDir dir;
    for (auto name : {"clip.mp4", "clip (2).mp4", "notes", ".hidden", "archive.tar.gz", "dot."}) touch(dir / name);
    struct Case {
        std::string in, out;
    } cases[] = {
        {"clip.mp4", "clip (3).mp4"},
        {"notes", "notes (2)"},
        {".hidden", ".hidden (2)"},
        {"archive.tar.gz", "archive.tar (2).gz"},
        {"dot.", "dot (2)."},
        {"free.mp4", "free.mp4"},
    };
    for (const auto& c : cases) {
        // Each call leaves a file behind, so the rows build on each other: the "free.mp4" taken in
        // the last row is what forces "free (2).mp4" after the loop.
        auto got = util::unique_path(dir / c.in);
        EXPECT_EQ(got, dir / c.out) << c.in;
        // The answer is reserved: an empty file now holds the name.
        EXPECT_TRUE(fs::is_regular_file(got)) << c.in;
        EXPECT_EQ(fs::file_size(got), 0u) << c.in;
    }
    // Asking again for a reserved name moves on.
    EXPECT_EQ(util::unique_path(dir / "free.mp4"), dir / "free (2).mp4");
}

// A check that follows links would find no target and call clip.mp4 free. The link itself occupies
// the name, so the counter must move on and nothing may be made at the target.
TEST(Util, UniquePathNeverFollowsDanglingLink) {
    TempDir dir;
    fs::create_symlink(dir / "elsewhere" / "target.mp4", dir / "clip.mp4");
    EXPECT_EQ(util::unique_path(dir / "clip.mp4"), dir / "clip (2).mp4");
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(Util, UniquePathUnwritableFolderAnswersFreeName) {
    TempDir dir;
    touch(dir / "file");
    // A file where the folder should be: nothing can be created, the name is simply free.
    EXPECT_EQ(util::unique_path(dir / "file" / "clip.mp4"), dir / "file" / "clip.mp4");
    EXPECT_EQ(util::unique_path(dir / "missing" / "clip.mp4"), dir / "missing" / "clip.mp4");
    // Asking for a name must not create the missing parent folder as a side effect.
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(Util, UniquePathRacingThreadsGetDistinctNames) {
    TempDir dir;
    constexpr int threads = 8, rounds = 20;
    std::vector<std::vector<fs::path>> got(threads);
    // Releases the eight threads together, so that their first calls compete for the same name
    // instead of running one after another.
    std::barrier start(threads);
    {
        // The pool has its own block because jthread joins when destroyed: the lists are read only
        // after the threads have ended.
        std::vector<std::jthread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                start.arrive_and_wait();
                // Each thread appends to its own inner vector and the outer one keeps its size, so
                // no lock is needed.
                for (int r = 0; r < rounds; ++r) got[t].push_back(util::unique_path(dir / "clip.mp4"));
            });
    }
    std::set<fs::path> all;
    for (auto& list : got) all.insert(list.begin(), list.end());
    // 8 * 20 = 160 calls must give 160 different paths. The first has no counter and counting
    // starts at 2, so the last one is "clip (160).mp4".
    EXPECT_EQ(all.size(), std::size_t{threads * rounds});
    EXPECT_TRUE(all.contains(dir / "clip.mp4"));
    EXPECT_TRUE(all.contains(dir / fmt::format("clip ({}).mp4", threads * rounds)));
}

TEST(Util, UniqueDirReservesFolder) {
    TempDir dir;
    fs::create_directory(dir / "post");
    auto got = util::unique_dir(dir / "post");
    EXPECT_EQ(got, dir / "post (2)");
    EXPECT_TRUE(fs::is_directory(got));
    EXPECT_EQ(util::unique_dir(dir / "fresh"), dir / "fresh");
    EXPECT_TRUE(fs::is_directory(dir / "fresh"));
}

// Stem and suffix share 240 bytes and only the stem is cut: 233 + 7 for ".zh.srt", or 78 * 3 + 4 =
// 238, where one more character would make 241. Trailing dots go only when a cut exposed them, so
// "Talk. " stays whole. With a suffix of 250 bytes one character of the stem is still kept, and
// the result exceeds the limit.
TEST(Util, FitName) {
    struct Case {
        std::string stem, suffix, out;
    } cases[] = {
        {repeat("a", 300), ".zh.srt", repeat("a", 233) + ".zh.srt"},
        {"Talk. ", ".en.srt", "Talk. .en.srt"},
        {repeat("a", 230) + repeat(".", 10), ".zh.srt", repeat("a", 230) + ".zh.srt"},
        {repeat("中", 100), ".srt", repeat("中", 78) + ".srt"},
        {"abc", repeat("s", 250), "a" + repeat("s", 250)},
        {repeat("a", 240), "", repeat("a", 240)},
    };
    for (const auto& c : cases) EXPECT_EQ(util::fit_name(c.stem, c.suffix), c.out) << c.stem.size();
}

TEST(Util, CutBytesEndsOnCharacterBoundary) {
    std::string two = "中文";
    EXPECT_EQ(util::cut_bytes(two, 4), "中");
    EXPECT_EQ(util::cut_bytes(two, 6), "中文");
    EXPECT_EQ(util::cut_bytes(two, 2), "");
    EXPECT_EQ(util::cut_bytes("a\U0001F600b", 4), "a");
    // The result points into the argument's own buffer, so the source string must outlive it.
    EXPECT_EQ(util::cut_bytes(two, 6).data(), two.data());
}

TEST(Util, FixLoneSurrogates) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {R"(["\ud800x"])", R"(["\ufffdx"])"},
        {R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])"},
        {R"(["\\ud800"])", R"(["\\ud800"])"},
        {R"(["\uDC00"])", R"(["\ufffd"])"},
        {R"(["\uD800\uD800\uDC00"])", R"(["\ufffd\uD800\uDC00"])"},
        {R"(["a\ud800"])", R"(["a\ufffd"])"},
        {R"(["\ud800\u0041"])", R"(["\ufffd\u0041"])"},
        {R"(["\u12", "\U0041"])", R"(["\u12", "\U0041"])"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::fix_lone_surrogates(c.in), c.out) << c.in;
    // The repaired text is accepted by the strict reader, which refuses the original.
    std::string manifest = R"({"title":"cut \ud83d","pages":[]})";
    EXPECT_ANY_THROW((void)json::parse_strict(manifest));
    EXPECT_EQ(json::parse_strict(util::fix_lone_surrogates(manifest))["title"], "cut \uFFFD");
    // Nothing to repair: the same buffer comes back.
    std::string plain = repeat("no escapes here ", 20);
    // The text is 320 bytes long so that it lives on the heap: moving a very short string may copy
    // its characters to another address.
    const char* before = plain.data();
    EXPECT_EQ(util::fix_lone_surrogates(std::move(plain)).data(), before);
}

// Under a minute, or in the future, reads as just now; otherwise calendar days in the given offset
// decide, not elapsed hours. March 7 at 23:59 is about 60 hours before now, yet counts as three
// days.
TEST(Util, WhenAt) {
    LangGuard zh(i18n::Lang::ZhCN);
    using namespace std::chrono;
    // Builds UTC milliseconds since 1970. They are negative for 1969, so that row checks that days
    // are rounded down, not towards zero.
    auto at = [](int y, unsigned mo, unsigned d, int h, int mi) {
        auto tp = sys_days{year{y} / mo / d} + hours{h} + minutes{mi};
        return duration_cast<milliseconds>(tp.time_since_epoch()).count();
    };
    const std::int64_t now = at(2024, 3, 10, 12, 0);
    struct Case {
        std::int64_t t, now, offset;
        std::string out;
    } cases[] = {
        {now - 30'000, now, 0, "刚刚"},
        {now - 59'999, now, 0, "刚刚"},
        {now - 60'000, now, 0, "今天 11:59"},
        {now - 5 * 60'000, now, 0, "今天 11:55"},
        {now + 60'000, now, 0, "刚刚"},
        {at(2024, 3, 11, 9, 0), now, 0, "刚刚"},
        {at(2024, 3, 9, 23, 59), now, 0, "昨天 23:59"},
        {at(2024, 3, 9, 0, 0), now, 0, "昨天 00:00"},
        {at(2024, 3, 7, 23, 59), now, 0, "3 天前"},
        // With eight hours east of UTC, 15:59 UTC is 23:59 local and 16:30 UTC the next day.
        {at(2024, 3, 10, 15, 59), at(2024, 3, 10, 16, 30), 8 * 3600, "昨天 23:59"},
        {at(2024, 3, 10, 1, 0), at(2024, 3, 10, 6, 0), -5 * 3600, "昨天 20:00"},
        {at(1969, 12, 31, 23, 0), at(1970, 1, 1, 1, 0), 0, "昨天 23:00"},
        // Beyond the year 9999 the time counts as the epoch.
        {at(12000, 1, 1, 0, 0), at(1970, 1, 4, 12, 0), 0, "3 天前"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::detail::when_at(c.t, c.now, c.offset), c.out) << c.t;

    LangGuard en(i18n::Lang::En);
    EXPECT_EQ(util::detail::when_at(at(2024, 3, 7, 8, 0), now, 0), "3 days ago");
    EXPECT_EQ(util::detail::when_at(at(2024, 3, 8, 8, 0), now, 0), "2 days ago");
    EXPECT_EQ(util::detail::when_at(at(2024, 3, 9, 8, 5), now, 0), "Yesterday at 08:05");
    EXPECT_EQ(util::detail::when_at(now - 3'600'000, now, 0), "Today at 11:00");
}

TEST(Util, WhenUsesLocalZone) {
    LangGuard zh(i18n::Lang::ZhCN);
    {
        // The C library takes up a changed TZ on tzset, so it is called here and again after this
        // block has ended the override.
        ScopedEnv tz("TZ", "UTC-8");  // eight hours east of UTC
        ::tzset();
        std::int64_t now = util::now_ms();
        EXPECT_EQ(util::when(now - 30'000), "刚刚");
        EXPECT_EQ(util::when(now - 5 * 86'400'000LL), "5 天前");
        // A minute before local midnight is yesterday at 23:59 (unless the test runs in the
        // first minute of the day).
        std::int64_t local = now + 8 * 3'600'000LL;
        // The remainder is taken in local time and the shift then undone. At 20:00 UTC it is 04:00
        // local, so the local day began at 16:00 UTC.
        std::int64_t midnight = local - local % 86'400'000 - 8 * 3'600'000LL;
        if (now - midnight > 60'000) {
            EXPECT_EQ(util::when(midnight - 60'000), "昨天 23:59");
        }
    }
    ::tzset();
}

// Seconds are rounded before they are split into fields, so 3599.5 carries over to "1:00:00"
// instead of showing 60 seconds. Hours do not wrap into days.
TEST(Util, Clock) {
    struct Case {
        double in;
        std::string out;
    } cases[] = {
        {0, ""},
        {-1, ""},
        {std::nan(""), ""},
        {std::numeric_limits<double>::infinity(), ""},
        {0.4, "0:00"},
        {5, "0:05"},
        {59.5, "1:00"},
        {754, "12:34"},
        {3599.4, "59:59"},
        {3599.5, "1:00:00"},
        {3723, "1:02:03"},
        {360000, "100:00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::clock(c.in), c.out) << c.in;
    // 1e300 fits no integer type, so only some text is asked for, not a particular value.
    EXPECT_FALSE(util::clock(1e300).empty());
}

TEST(Util, UrlKeyIsFnv1a) {
    EXPECT_EQ(util::url_key(""), "cbf29ce484222325");
    EXPECT_EQ(util::url_key("a"), "af63dc4c8601ec8c");
    EXPECT_EQ(util::url_key("foobar"), "85944171f73967e8");
    EXPECT_EQ(util::url_key("https://example.com/x.m3u8"), "9082adb4a22a73fb");
}

// Both sides count whole milliseconds of the system clock. A result in seconds would fail the
// lower bound and one in microseconds the upper.
TEST(Util, NowMs) {
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    auto got = util::now_ms();
    EXPECT_GE(got, before);
    EXPECT_LT(got - before, 1000);
}

// HOME wins over USERPROFILE, an empty value counts as not set, and with neither the answer is an
// empty path, which callers must expect.
TEST(Util, HomeDir) {
    {
        ScopedEnv home("HOME", ""), profile("USERPROFILE", nullptr);
        EXPECT_EQ(util::home_dir(), fs::path());
    }
    {
        ScopedEnv home("HOME", nullptr), profile("USERPROFILE", "");
        EXPECT_EQ(util::home_dir(), fs::path());
    }
    {
        ScopedEnv home("HOME", ""), profile("USERPROFILE", "/users/u");
        EXPECT_EQ(util::home_dir(), fs::path("/users/u"));
    }
    {
        ScopedEnv home("HOME", "/home/h"), profile("USERPROFILE", "/users/u");
        EXPECT_EQ(util::home_dir(), fs::path("/home/h"));
    }
}

TEST(Util, TrimSpaceAndCharacters) {
    EXPECT_EQ(text::trim("\u3000 a b\u00A0\n\u2029"), "a b");
    EXPECT_EQ(text::trim("\t\u205F"), "");
    EXPECT_EQ(text::trim("x\u200B"), "x\u200B");  // zero-width space is not white space
    // A byte that is not valid UTF-8 counts as one character: the letter, the three-byte and the
    // four-byte character and \xFF make 4.
    EXPECT_EQ(text::count_chars("a中\U0001F600\xFF"), 4u);
}
