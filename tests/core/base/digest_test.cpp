/*
 * Checks SHA-256, HMAC-SHA-256 and both Base64 forms against fixed answers. The Base64 test then
 * reads back ever longer byte strings and plants single bad characters in the text of the last
 * one.
 */
#include "core/base/digest.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Digest, KnownVectors) {
    EXPECT_EQ(digest::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digest::hex(digest::hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    digest::Sha256 pieces;
    pieces.update("a");
    pieces.update("bc");
    EXPECT_EQ(pieces.hex(), digest::sha256_hex("abc"));
}

TEST(Digest, Base64BothAlphabets) {
    struct Case {
        std::string bytes, standard, url;
    };
    // The 24 bits of the last row split into 62, 63, 62, 63, the two values on which the alphabets
    // differ.
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(digest::base64(c.bytes), c.standard);
        EXPECT_EQ(digest::base64url(c.bytes), c.url);
        EXPECT_EQ(digest::base64_decode(c.standard), c.bytes);
        EXPECT_EQ(digest::base64url_decode(c.url), c.bytes);
    }
    // Refused: the other alphabet, padding in the unpadded form, impossible lengths, stray bits.
    for (const char* bad : {"-_-_", "Zg=", "Z", "Zh", "Zm9=", "Zg==Zg=="}) EXPECT_FALSE(digest::base64_decode(bad)) << bad;
    // In Zh the h is 33, binary 100001, and its low four bits lie beyond the one decoded byte; in
    // Zg they are zero.
    for (const char* bad : {"+/+/", "Zg==", "Z", "Zh"}) EXPECT_FALSE(digest::base64url_decode(bad)) << bad;
    // Every length reads back; one byte outside the alphabet anywhere in a long text is refused.
    std::string bytes;
    for (int n = 0; n < 300; ++n) {
        EXPECT_EQ(digest::base64_decode(digest::base64(bytes)), bytes) << n;
        EXPECT_EQ(digest::base64url_decode(digest::base64url(bytes)), bytes) << n;
        // 37 is odd, so the sum modulo 256 passes through every byte value within 256 steps.
        bytes += static_cast<char>(n * 37 + 11);
    }
    // 300 bytes give exactly 400 characters without padding, so = is wrong at every index tried,
    // even 398 in the last group.
    const std::string text = digest::base64(bytes);
    for (std::size_t at : {0, 1, 2, 3, 5, 206, 397, 398})
        for (char c : {'*', '=', '\0', '\x80', '-'}) {
            std::string bad = text;
            bad[at] = c;
            EXPECT_FALSE(digest::base64_decode(bad)) << at << " " << int(c);
        }
}

}  // namespace
