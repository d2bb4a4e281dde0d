/*
 * Checks how messages from the script injected into a page become reports, what that script
 * contains, and the process-wide slot that holds the page reader.
 */
#include <gtest/gtest.h>

#include "core/sites/webpage.hpp"

TEST(PageReader, ReportMessages) {
    struct Case {
        std::string text;
        std::optional<webpage::Report> report;
    };
    // A message is an array of address and body, or of address, null and length. With a body the
    // length is computed, so {"a":1} gives 7; without one a non-negative length must be given.
    const Case cases[] = {
        {R"(["https://api.test/d?id=1","{\"a\":1}"])", webpage::Report{"https://api.test/d?id=1", "{\"a\":1}", 7}},
        {R"(["x",""])", webpage::Report{"x", "", 0}},
        // Over the cap: the length alone.
        {R"(["x",null,60000000])", webpage::Report{"x", std::nullopt, 60000000}},
        {R"(["x",null])", std::nullopt},
        {R"(["x",null,-1])", std::nullopt},
        {R"(["x",5])", std::nullopt},
        {R"([1,"b"])", std::nullopt},
        {R"({"u":"x"})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(webpage::parse_message(c.text), c.report) << c.text;
    const std::string host = "https://" + std::string(webpage::REPORT_HOST) + "/r?u=";
    // The host has to match whole: a fragment after the address does no harm, but a subdomain is
    // refused.
    EXPECT_TRUE(webpage::is_report(host + "x#"));
    EXPECT_FALSE(webpage::is_report("https://sub." + std::string(webpage::REPORT_HOST) + "/r"));

    auto script = webpage::init_script();
    EXPECT_NE(script.find("[\"/aweme/v1/web/aweme/detail/\"]"), std::string::npos);
    EXPECT_NE(script.find(webpage::REPORT_HANDLER), std::string::npos);
    EXPECT_NE(script.find("var MAX = " + std::to_string(webpage::MAX_BODY) + ";"), std::string::npos);
    // The placeholder must be gone, which shows that the list of addresses was filled in.
    EXPECT_EQ(script.find("__APIS__"), std::string::npos);
    // A second injection into the same document does nothing.
    EXPECT_NE(script.find("if (window.__klipsoPage) return;"), std::string::npos);
}

TEST(PageReader, Slot) {
    struct Stub : webpage::Reader {
        webpage::Outcome capture(const webpage::Capture&, std::stop_token) override { return {}; }
    };
    // The slot is shared by the whole process, so the earlier reader is put back at the end for
    // other tests.
    auto before = webpage::reader();
    auto a = std::make_shared<Stub>(), b = std::make_shared<Stub>();
    webpage::set_reader(a);
    EXPECT_EQ(webpage::reader(), a);
    webpage::set_reader(b);
    EXPECT_EQ(webpage::reader(), b);
    webpage::set_reader(before);
}
