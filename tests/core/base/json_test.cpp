#include <gtest/gtest.h>

#include <cmath>

#include "core/base/json.hpp"

TEST(Json, StrictReaderRefusesRepeatedKeysAndNamesWhere) {
    struct Case {
        const char* text;
        const char* what;
    };
    const Case cases[] = {
        {R"({"url":"a","url":"b"})", "duplicate field `url`"},
        {R"({"cookies":[{"name":"a","name":"b"}]})", "cookies[0]: duplicate field `name`"},
        {R"({"a":{"b":[1,{"c":1,"c":2}]}})", "a.b[1]: duplicate field `c`"},
    };
    for (const auto& c : cases) {
        try {
            (void)json::parse_strict(c.text);
            ADD_FAILURE() << c.text;
        } catch (const json::DataError& e) {
            EXPECT_STREQ(e.what(), c.what) << c.text;
        }
    }
    // The same key in sibling objects is fine, and key order is kept.
    auto v = json::parse_strict(R"({"z":[{"k":1},{"k":2}],"a":true})");
    EXPECT_EQ(json::dump(v), R"({"z":[{"k":1},{"k":2}],"a":true})");
}

TEST(Json, SyntaxErrorsCarryLineAndColumn) {
    try {
        (void)json::parse_strict("{\n  \"a\": tru }");
        FAIL();
    } catch (const json::SyntaxError& e) {
        EXPECT_EQ(e.line, 2u);
        EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
    }
    EXPECT_THROW((void)json::parse_strict("{} x"), json::SyntaxError);
    EXPECT_THROW((void)json::parse_strict(""), json::SyntaxError);
}

TEST(Json, ReaderNamesThePathOfABadField) {
    auto v = json::parse_strict(R"({"cookies":[{"name":7}],"threads":1.5,"n":-1})");
    json::Reader r(v);
    try {
        (void)r.get("cookies")->at(0).get("name")->str();
        FAIL();
    } catch (const json::DataError& e) {
        EXPECT_EQ(e.path, "cookies[0].name");
        EXPECT_EQ(e.message, "invalid type: integer `7`, expected a string");
    }
    EXPECT_THROW((void)r.get("threads")->u32(), json::DataError);
    EXPECT_THROW((void)r.get("n")->u64(), json::DataError);
    EXPECT_EQ(r.get("n")->i64(), -1);
    EXPECT_FALSE(r.get("missing"));

    // A record that names its keys refuses any other.
    EXPECT_NO_THROW(r.only({"cookies", "threads", "n"}));
    try {
        r.get("cookies")->at(0).only({"value"});
        FAIL();
    } catch (const json::DataError& e) {
        EXPECT_EQ(e.path, "cookies[0].name");
        EXPECT_EQ(e.message, "unknown field `name`, expected one of `value`");
    }
}

TEST(Json, BodyErrorsAnswerTheStatusAndText) {
    auto read = [](const json::Reader& r) { return r.object("struct AddRequest").get("url")->str(); };
    EXPECT_EQ(json::read_body(R"({"url":"x"})", read), "x");
    struct Case {
        const char* body;
        int status;
        const char* starts;
    };
    const Case cases[] = {
        {"nope", 400, "Failed to parse the request body as JSON: "},
        {R"({"url":1})", 422, "Failed to deserialize the JSON body into the target type: url: invalid type"},
        {R"({"url":"a","url":"b"})", 422, "Failed to deserialize the JSON body into the target type: duplicate field"},
        {"[]", 422, "Failed to deserialize the JSON body into the target type: invalid type: a sequence, expected struct AddRequest"},
    };
    for (const auto& c : cases) {
        try {
            (void)json::read_body(c.body, read);
            ADD_FAILURE() << c.body;
        } catch (const errors::HttpError& e) {
            EXPECT_EQ(e.status, c.status) << c.body;
            EXPECT_TRUE(std::string(e.what()).starts_with(c.starts)) << e.what();
        }
    }
}

TEST(Json, NonFiniteNumbersWriteAsNull) {
    json::Value v = json::Value::object();
    v["a"] = json::number(NAN);
    v["b"] = json::number(INFINITY);
    v["c"] = json::number(1.5);
    EXPECT_EQ(json::dump(v), R"({"a":null,"b":null,"c":1.5})");
    EXPECT_EQ(json::pretty(v), "{\n  \"a\": null,\n  \"b\": null,\n  \"c\": 1.5\n}");
}

// Deep nesting is refused by both readers before a value exists that copying or writing out
// would recurse through; brackets inside strings do not count.
TEST(Json, BothReadersRefuseNestingPastTheDepthLimit) {
    auto repeat = [](std::string_view part, std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += part;
        return s;
    };
    const std::size_t limit = json::MAX_DEPTH;
    struct Case {
        std::string what, text;
        bool refused;
    };
    const Case cases[] = {
        {"200 KB of [", repeat("[", 200 * 1024), true},
        {"200 KB of {\"a\":", repeat("{\"a\":", 40 * 1024), true},
        {"one level past the limit", repeat("[", limit + 1) + repeat("]", limit + 1), true},
        {"exactly the limit", repeat("[", limit) + repeat("]", limit), false},
        {"brackets in a string", "[\"" + repeat("[{", 1000) + "\\\"[\"]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto strict : {true, false}) {
            try {
                auto v = strict ? json::parse_strict(c.text) : json::parse(c.text);
                EXPECT_FALSE(c.refused);
                json::Value copy = v;
                EXPECT_EQ(json::dump(copy), json::dump(v));
            } catch (const json::SyntaxError& e) {
                EXPECT_TRUE(c.refused) << e.what();
                EXPECT_NE(std::string(e.what()).find("depth limit of 256"), std::string::npos) << e.what();
                EXPECT_EQ(e.line, 1u);
            }
        }
    }
    try {
        (void)json::parse_body(repeat("[", 200 * 1024));
        ADD_FAILURE();
    } catch (const errors::HttpError& e) {
        EXPECT_EQ(e.status, 400);
        EXPECT_NE(std::string(e.what()).find("depth limit"), std::string::npos);
    }
}

TEST(Json, IntegerTextTakesOneSignAndDigitsWithin64Bits) {
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> value;
    };
    const Case cases[] = {
        {"42", 42},
        {"+42", 42},
        {"-42", -42},
        {"0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"+-5", std::nullopt},
        {"-+5", std::nullopt},
        {"++5", std::nullopt},
        {"--5", std::nullopt},
        {"+-", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5.0", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(json::parse_integer(c.text), c.value) << '"' << c.text << '"';
}
