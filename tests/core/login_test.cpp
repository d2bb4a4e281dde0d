/*
 * Checks how login cookies are read from JSON and written back, including defaults, expiry and
 * domains with leading dots. Both readers get text that has passed strict parsing, so a DataError
 * here concerns a field, not the syntax.
 */
#include <gtest/gtest.h>

#include "core/login.hpp"

namespace {
login::Cookie read(const char* text) {
    auto v = json::parse_strict(text);
    return login::read_cookie(json::Reader(v));
}
}  // namespace

TEST(LoginCookie, DefaultsAndKeyOrder) {
    auto c = read(R"({"name":"sid","domain":"example.com"})");
    EXPECT_EQ(c.value, "");
    EXPECT_EQ(c.path, "/");
    EXPECT_FALSE(c.secure || c.http_only || c.host_only);
    EXPECT_FALSE(c.expires);
    EXPECT_EQ(json::dump(login::to_json(c)),
              R"({"name":"sid","value":"","domain":"example.com","path":"/","secure":false,"httpOnly":false,"hostOnly":false})");
    // A domain has no default, and a flag of the wrong type is an error instead of counting as
    // false.
    EXPECT_THROW(read(R"({"name":"sid"})"), json::DataError);
    EXPECT_THROW(read(R"({"name":"sid","domain":"d","secure":"yes"})"), json::DataError);
}

TEST(LoginCookie, ExpiryReadsLeniently) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> want;
    };
    // A fraction is cut off, so 1700000000.9 gives 1700000000. Zero, negative and text values mean
    // no expiry, without an error.
    const Case cases[] = {
        {R"({"name":"a","domain":"d","expirationDate":1700000000.9})", 1700000000},
        {R"({"name":"a","domain":"d","expirationDate":0})", std::nullopt},
        {R"({"name":"a","domain":"d","expirationDate":-5})", std::nullopt},
        {R"({"name":"a","domain":"d","expirationDate":"soon"})", std::nullopt},
        {R"({"name":"a","domain":"d","expires":42})", 42},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.text).expires, c.want) << c.text;
}

TEST(LoginCookie, BrowserCookieAndBareDomain) {
    auto v = json::parse_strict(R"({"name":"a","domain":"..x.com","sameSite":"lax"})");
    auto b = login::read_browser_cookie(json::Reader(v));
    EXPECT_EQ(b.to_cookie(), read(R"({"name":"a","domain":"..x.com"})"));
    // Both leading dots go, but only here: the cookie itself keeps "..x.com".
    EXPECT_EQ(b.cookie.bare_domain(), "x.com");
    EXPECT_EQ(read(R"({"name":"a","domain":"x.com"})").bare_domain(), "x.com");
}
