#include "core/base/text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/uchar.h>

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

// White space is Unicode's White_Space property, for every code point.
TEST(Text, SpaceIsUnicodeWhiteSpace) {
    for (UChar32 c = 0; c <= 0x10FFFF; ++c)
        ASSERT_EQ(text::is_space(static_cast<char32_t>(c)), u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0)
            << std::hex << c;
}

TEST(Text, TrimsLinesAndCase) {
    EXPECT_EQ(text::trim("\xE3\x80\x80 a b\t\xC2\xA0"), "a b");  // ideographic and no-break spaces
    // ASCII at the end is read from the end, anything else from the start: both give the same.
    const std::pair<std::string_view, std::string_view> trims[] = {
        {"a \xC2\xA0 \t", "a"},               // ASCII blanks after a no-break space
        {"\xE4\xB8\xAD \r\n", "\xE4\xB8\xAD"},  // a CJK character before them
        {"\xC2\x85 x\xC2\x85", "x"},           // NEL, white space beyond ASCII, at both ends
        {"a\xC2", "a\xC2"},                    // a cut sequence reads as U+FFFD, not a space
        {"a \xE3\x80", "a \xE3\x80"},
        {" \x85 ", "\x85"},                    // a stray continuation byte likewise
        {"\x1C a \x1F", "\x1C a \x1F"},        // separators that are not white space
        {"\v\f\r\n ", ""},
        {"", ""},
    };
    for (auto [in, out] : trims) EXPECT_EQ(text::trim(in), out) << testing::PrintToString(std::string(in));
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
