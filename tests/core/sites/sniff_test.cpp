/*
 * Reads media-request records from JSON text with the strict parser, writes them back, and checks
 * both ends of that path. read_text turns text into a record and written_sniff turns a record into
 * text, so a round trip through the two has to give an equal record. The last test works through
 * refusals, where the thrown error has to lead to the value that caused it.
 */
#include <gtest/gtest.h>

#include "core/base/json.hpp"
#include "core/sites/sniff.hpp"

namespace {

// The parsed document is a temporary that dies with this statement, so the returned record cannot
// point into it.
sniff::Sniffed read_text(std::string_view text) { return sniff::read_sniffed(json::Reader(json::parse_strict(text))); }

// Two writers exist, one straight to text and one through a JSON value. Comparing them here checks
// on every use that they agree byte for byte.
std::string written_sniff(const sniff::Sniffed& s) {
    auto text = sniff::to_text(s);
    EXPECT_EQ(json::dump(sniff::to_json(s)), text);
    return text;
}

}  // namespace

TEST(Sniff, FixedForm) {
    auto empty = read_text("{}");
    EXPECT_EQ(empty, sniff::Sniffed{});
    EXPECT_EQ(written_sniff(empty), R"({"t":"","m":"","host":"","url":"","i":"","page_url":"","page_title":"",)"
                              R"("size":null,"content_type":null,"variants":[],"headers":{},"at":0})");

    // The keys come in another order than they are written, so the output order has to come from
    // the writer. "extra" is unknown and is dropped.
    auto full = read_text(R"({"at":1700000000123,"headers":{"referer":"https://p.test/","Accept":"*/*","Cookie":"a=b"},
        "variants":["720p","1080p"],"content_type":"video/mp4","size":0,"page_title":"Page","page_url":"https://p.test/",
        "i":"film","url":"https://cdn.test/v.mp4","host":"cdn.test","m":"MP4 · 0 B","t":"Clip","extra":[1,{"x":2}]})");
    // Zero is a known size and must stay apart from null, which reads as no size.
    EXPECT_EQ(full.size, 0u);
    // Header names keep their case and are written_sniff in name order.
    EXPECT_EQ(written_sniff(full),
              R"({"t":"Clip","m":"MP4 · 0 B","host":"cdn.test","url":"https://cdn.test/v.mp4","i":"film",)"
              R"("page_url":"https://p.test/","page_title":"Page","size":0,"content_type":"video/mp4",)"
              R"("variants":["720p","1080p"],"headers":{"Accept":"*/*","Cookie":"a=b","referer":"https://p.test/"},)"
              R"("at":1700000000123})");
    EXPECT_EQ(read_text(written_sniff(full)), full);
    // Front ends see credential values masked; the record itself keeps them for the download.
    auto shown = sniff::to_event_json(full);
    EXPECT_EQ(shown["headers"]["Cookie"], "***");
    EXPECT_EQ(shown["headers"]["referer"], "https://p.test/");
    EXPECT_EQ(full.headers.at("Cookie"), "a=b");
    EXPECT_EQ(read_text(R"({"size":null,"content_type":null})"), sniff::Sniffed{});
}

TEST(Sniff, ReaderNamesTheBadField) {
    struct Case {
        std::string text;
        std::string path;
    };
    const std::string long_value(sniff::MAX_HEADER_VALUE + 1, 'v');
    std::string many = "{";
    // The loop includes MAX_HEADERS itself, which gives one header too many. The names h0, h1 and
    // so on differ, so the count is the reason for the refusal.
    for (std::size_t i = 0; i <= sniff::MAX_HEADERS; ++i) many += (i ? ",\"h" : "\"h") + std::to_string(i) + "\":\"x\"";
    many += "}";
    const Case cases[] = {
        {R"({"t":5})", "t"},
        {R"({"url":null})", "url"},
        {R"({"size":-1})", "size"},
        {R"({"size":"12"})", "size"},
        {R"({"variants":["a",3]})", "variants[1]"},
        {R"({"variants":{}})", "variants"},
        {R"({"headers":{"Referer":1}})", "headers.Referer"},
        {R"({"headers":[]})", "headers"},
        {R"({"at":1.5})", "at"},
        {R"({"headers":{"X-Long":")" + long_value + R"("}})", "headers.X-Long"},
        {R"({"headers":)" + many + "}", "headers"},
    };
    for (const auto& c : cases) {
        try {
            (void)read_text(c.text);
            ADD_FAILURE() << "accepted " << c.text.substr(0, 80);
        } catch (const json::DataError& e) {
            EXPECT_EQ(e.path, c.path) << c.text.substr(0, 80) << ": " << e.what();
        }
    }
    try {
        (void)read_text("[]");
        ADD_FAILURE() << "accepted an array";
    } catch (const json::DataError& e) {
        // A wrong root has no field path to compare, so the message must name the record type
        // instead.
        EXPECT_NE(std::string(e.what()).find("struct Sniffed"), std::string::npos) << e.what();
    }
}
