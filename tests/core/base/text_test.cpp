#include "core/base/text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Text, LossyUtf8ReplacesEachMaximalIllFormedRunOnce) {
    struct Case {
        std::string in, out;
    };
    const std::string R(text::REPLACEMENT);
    const Case cases[] = {
        {"plain \xE4\xB8\xAD", "plain \xE4\xB8\xAD"},
        // A truncated three-byte sequence is one maximal subpart: one replacement, not two.
        {"\x61\xE2\x82\x62", "\x61" + R + "\x62"},
        {"\xE2\x82", R},
        {"\xC0\xAF", R + R},            // overlong: neither byte starts a sequence
        {"\xED\xA0\x80", R + R + R},    // a surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
        {"\xFF", R},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::lossy_utf8(c.in), c.out) << testing::PrintToString(c.in);
        EXPECT_EQ(text::is_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
    }
}

TEST(Text, TrimsLinesAndCase) {
    EXPECT_EQ(text::trim("\xE3\x80\x80 a b\t\xC2\xA0"), "a b");  // ideographic and no-break spaces
    EXPECT_EQ(text::trim_ascii("\xC2\xA0 a b \r\n"), "\xC2\xA0 a b");
    EXPECT_EQ(text::trim_ascii(" \t\f\v"), "");

    EXPECT_EQ(text::lines("a\r\nb\n\nc\n"), (std::vector<std::string_view>{"a", "b", "", "c"}));
    EXPECT_EQ(text::lines("a\rb"), (std::vector<std::string_view>{"a\rb"}));
    EXPECT_TRUE(text::lines("").empty());

    EXPECT_EQ(text::first_chars("\xE4\xB8\xAD\xE6\x96\x87x", 2), "\xE4\xB8\xAD\xE6\x96\x87");
    EXPECT_EQ(text::first_chars("ab", 5), "ab");

    EXPECT_EQ(text::ascii_lower("ÄBc-Z"), "Äbc-z");
    EXPECT_TRUE(text::iequals("Content-Type", "content-TYPE"));
    EXPECT_FALSE(text::iequals("a", "ab"));
}

}  // namespace
