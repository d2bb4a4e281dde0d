// Items of media requests as the browser extension reports them: the object and array forms,
// each key's type, defaults, unknown keys dropped, a key given twice refused.
#include <gtest/gtest.h>

#include "core/base/json.hpp"
#include "core/sites/sniff.hpp"

namespace {

struct Case {
    std::string item;                    // the item's JSON text
    std::vector<std::string> repeated;   // keys the text gave twice
    std::string sent;                    // the record written out, or empty for a refusal
    std::string complaint = {};          // part of the refusal's text
};

TEST(SniffItem, ReadAsTheExtensionSendsIt) {
    const std::string only_url =
        R"({"t":"","m":"","host":"","url":"u","i":"","page_url":"","page_title":"","size":null,"content_type":null,"variants":[],"headers":{},"at":0})";
    const Case cases[] = {
        {R"({"url":"u"})", {}, only_url},
        {R"({"url":"u","size":null,"content_type":null,"extra":{"x":1}})", {}, only_url},
        {R"({"size":-1})", {}, "", "item.size"},
        {R"({"size":1.5})", {}, "", "item.size"},
        {R"({"t":null})", {}, "", "item.t"},
        {R"({"variants":null})", {}, "", "item.variants"},
        {R"({"headers":null})", {}, "", "item.headers"},
        {R"({"headers":{"A":5}})", {}, "", "item.headers"},
        {R"({"at":9223372036854775808})", {}, "", "item.at"},
        {R"({"url":"u","url":"v"})", {"item.url"}, "", "duplicate field `url`"},
        {R"({"url":"u","headers":{"B":"1","A":"2"}})", {"item.headers.A"},
         R"({"t":"","m":"","host":"","url":"u","i":"","page_url":"","page_title":"","size":null,"content_type":null,"variants":[],"headers":{"A":"2","B":"1"},"at":0})"},
        {R"(["a","b","h"])", {},
         R"({"t":"a","m":"b","host":"h","url":"","i":"","page_url":"","page_title":"","size":null,"content_type":null,"variants":[],"headers":{},"at":0})"},
        {R"(["","","","u","","","",7,"video/mp4",["x"],{"k":"v"},-5])", {},
         R"({"t":"","m":"","host":"","url":"u","i":"","page_url":"","page_title":"","size":7,"content_type":"video/mp4","variants":["x"],"headers":{"k":"v"},"at":-5})"},
        {R"(["","","","","","","",null,null,[],{},0,1])", {}, "", "at most 12"},
        {"null", {}, "", "item"},
        {R"("u")", {}, "", "item"},
    };
    for (const auto& c : cases) {
        const json::Value item = json::parse(c.item);
        try {
            auto read = sniff::read_item(json::Reader(item, "item"), c.repeated);
            EXPECT_EQ(json::dump(sniff::to_json(read)), c.sent) << c.item;
        } catch (const json::DataError& e) {
            EXPECT_TRUE(c.sent.empty()) << c.item << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.complaint), std::string::npos) << c.item << ": " << e.what();
        }
    }
}

}  // namespace
