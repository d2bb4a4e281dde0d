#include <gtest/gtest.h>

#include "core/sites/webpage.hpp"

TEST(PageReader, ReportNavigations) {
    const std::string host = "https://" + std::string(webpage::REPORT_HOST) + "/r?u=";
    struct Case {
        std::string url;
        std::optional<webpage::Seen> seen;
    };
    const Case cases[] = {
        // "{"a":1}" as unpadded base64url.
        {host + "https%3A%2F%2Fapi.test%2Fd%3Fid%3D1#eyJhIjoxfQ", webpage::Seen{"https://api.test/d?id=1", "{\"a\":1}"}},
        {host + "x#", webpage::Seen{"x", ""}},
        {host + "x", std::nullopt},
        {host + "x#eyJhIjoxfQ==", std::nullopt},
        {host + "x#a+b/", std::nullopt},
        {host + "x#_w", std::nullopt},  // one 0xFF byte: not UTF-8
        {"https://evil" + std::string(webpage::REPORT_HOST) + "/r?u=x#", std::nullopt},
        {"https://other.test/r?u=x#", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(webpage::parse_report(c.url), c.seen) << c.url;
    EXPECT_TRUE(webpage::is_report(host + "x#"));
    EXPECT_FALSE(webpage::is_report("https://sub." + std::string(webpage::REPORT_HOST) + "/r"));

    auto script = webpage::init_script();
    EXPECT_NE(script.find("[\"/aweme/v1/web/aweme/detail/\"]"), std::string::npos);
    EXPECT_NE(script.find(webpage::REPORT_HOST), std::string::npos);
    EXPECT_EQ(script.find("__APIS__"), std::string::npos);
    // A second injection into the same document does nothing.
    EXPECT_NE(script.find("if (window.__klipsoPage) return;"), std::string::npos);
}

TEST(PageReader, Slot) {
    struct Stub : webpage::Reader {
        webpage::Outcome capture(const webpage::Capture&, std::stop_token) override { return {}; }
    };
    auto before = webpage::reader();
    auto a = std::make_shared<Stub>(), b = std::make_shared<Stub>();
    webpage::set_reader(a);
    EXPECT_EQ(webpage::reader(), a);
    webpage::set_reader(b);
    EXPECT_EQ(webpage::reader(), b);
    webpage::set_reader(before);
}
