/*
 * Checks the JSON layer from text to typed fields. The strict reader turns text into a value and
 * refuses repeated keys, a Reader walks that value and builds up the path that its errors name,
 * and read_body joins both and turns their errors into HTTP statuses. The other tests cover number
 * output, the depth limit and integer text, and hold json::parse against the byte-wise
 * json::Value::parse. Most error tests record a failure right after the call, a line reached only
 * if nothing was thrown.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/base/json.hpp"
#include "core/base/text.hpp"

TEST(Json, StrictReaderRefusesRepeatedKeysAndNamesWhere) {
    struct Case {
        const char* text;
        const char* what;
    };
    // The path names the object that holds the repeated key, not the key itself, so a repeat at
    // the root has no prefix.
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
    // z stays ahead of a, so members are written in the order they were read, not sorted.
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
    // Text after a complete value is an error, and so is empty input.
    EXPECT_THROW((void)json::parse_strict("{} x"), json::SyntaxError);
    EXPECT_THROW((void)json::parse_strict(""), json::SyntaxError);
}

TEST(Json, ReaderNamesThePathOfABadField) {
    // One record with a fault for each check below: a number where a name is expected, a fraction,
    // and a negative integer.
    auto v = json::parse_strict(R"({"cookies":[{"name":7}],"threads":1.5,"n":-1})");
    json::Reader r(v);
    try {
        (void)r.get("cookies")->at(0).get("name")->str();
        FAIL();
    } catch (const json::DataError& e) {
        EXPECT_EQ(e.path, "cookies[0].name");
        EXPECT_EQ(e.message, "invalid type: integer `7`, expected a string");
    }
    // 1.5 is refused rather than cut to 1, and -1 does not wrap into an unsigned value; the same
    // -1 reads well as i64.
    EXPECT_THROW((void)r.get("threads")->u32(), json::DataError);
    EXPECT_THROW((void)r.get("n")->u64(), json::DataError);
    EXPECT_EQ(r.get("n")->i64(), -1);
    EXPECT_FALSE(r.get("missing"));

    // A record that names its keys refuses any other.
    EXPECT_NO_THROW(r.only({"cookies", "threads", "n"}));
    try {
        // The path here ends in the unknown field itself, unlike a missing field further down,
        // where it ends at the object.
        r.get("cookies")->at(0).only({"value"});
        FAIL();
    } catch (const json::DataError& e) {
        EXPECT_EQ(e.path, "cookies[0].name");
        EXPECT_EQ(e.message, "unknown field `name`, expected one of `value`");
    }

    // A required key names itself and the object that lacks it.
    EXPECT_EQ(r.need("n").i64(), -1);
    try {
        (void)r.get("cookies")->at(0).need("value");
        FAIL();
    } catch (const json::DataError& e) {
        EXPECT_EQ(e.path, "cookies[0]");
        EXPECT_EQ(e.message, "missing field `value`");
    }
    // Lenient lookups take only a value of their own type.
    EXPECT_EQ(json::boolean_at(json::parse(R"({"a":{"b":true},"c":"true"})"), {"a", "b"}), true);
    // The string "true" is not converted; a value of another type counts as absent.
    EXPECT_EQ(json::boolean_at(json::parse(R"({"c":"true"})"), {"c"}), std::nullopt);
}

TEST(Json, BodyErrorsAnswerTheStatusAndText) {
    // The name given to object() appears in the error when the body is not an object, as in the
    // "[]" case.
    auto read = [](const json::Reader& r) { return r.object("struct AddRequest").get("url")->str(); };
    EXPECT_EQ(json::read_body(R"({"url":"x"})", read), "x");
    struct Case {
        const char* body;
        int status;
        const char* starts;
    };
    // Text that is not JSON answers 400. JSON that parses but has the wrong shape answers 422, and
    // a repeated key belongs to that second group.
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
            // Only the start is compared, so the details that follow, such as a position, may
            // change freely.
            EXPECT_TRUE(std::string(e.what()).starts_with(c.starts)) << e.what();
        }
    }
}

TEST(Json, NonFiniteNumbersWriteAsNull) {
    json::Value v = json::Value::object();
    // JSON has no way to write NaN or infinity, so number() has to replace them before the value
    // is stored.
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
    // The sizes follow MAX_DEPTH, but the message check below spells out 256, so a new limit means
    // changing that text too.
    const std::size_t limit = json::MAX_DEPTH;
    struct Case {
        std::string what, text;
        bool refused;
    };
    // The first two texts are also never closed and would fail anyway; the check on the message
    // shows that depth was what stopped them. Each {"a": is 5 bytes, so 40 * 1024 of them again
    // make 200 KB. In the last text an escaped quote precedes a bracket, so a scanner that ended
    // the string there would count the bracket as nesting.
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
                // An accepted value has to survive the copying and writing out that the limit
                // protects.
                json::Value copy = v;
                EXPECT_EQ(json::dump(copy), json::dump(v));
            } catch (const json::SyntaxError& e) {
                EXPECT_TRUE(c.refused) << e.what();
                EXPECT_NE(std::string(e.what()).find("depth limit of 256"), std::string::npos) << e.what();
                EXPECT_EQ(e.line, 1u);
            }
        }
    }
    // Through the body parser the same refusal arrives as an HttpError with status 400.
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
    // One past the largest value is refused, not wrapped. The smallest has a magnitude of
    // 9223372036854775808, which does not fit as a positive number, so the sign cannot simply be
    // applied after reading the digits. Code that dropped a leading plus and read the rest as a
    // signed number would let +-5 through.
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

// Long strings take a quicker way through `json::parse` than the byte-wise reader's; the value,
// or the error and where it is, must be the same either way.
TEST(Json, LongStringsReadAsTheByteWiseReaderReadsThem) {
    // Turns either reader's result into a pair of value and error text, with one side left empty,
    // so that failures can be compared just like successes.
    auto outcome = [](auto read) -> std::pair<std::optional<json::Value>, std::string> {
        try {
            return {read(), ""};
        } catch (const std::exception& e) {
            return {std::nullopt, e.what()};
        }
    };
    // Both lengths lie above 256, around which the lengths in the loop below are chosen, so these
    // strings take the quick way.
    const std::string a300(300, 'a'), b5k(5000, 'b');
    std::vector<std::pair<std::string, std::string>> cases = {
        {"a plain value", R"({"type":"web-put","b64":")" + a300 + R"(","id":1})"},
        {"a plain key", "{\"" + a300 + "\":1}"},
        {"the root", "\"" + b5k + "\""},
        {"two in an array, short ones between", "[1,\"" + a300 + "\",\"s\",{\"" + b5k + "\":\"" + a300 + "\"},-2.5e3,null]"},
        {"a key given twice", "{\"k\":\"" + a300 + "\",\"x\":0,\"k\":\"" + b5k + "\"}"},
        {"escapes", "[\"" + a300 + "\\\"\\\\\\/\\n\\u00e9\\ud83d\\ude00" + a300 + "\"]"},
        {"a lone surrogate escape", "[\"" + a300 + "\\ud800" + a300 + "\"]"},
        {"multi-byte characters", "[\"" + a300 + "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\x7F" + a300 + "\"]"},
        {"a stray continuation byte", "[\"" + a300 + "\x80" + a300 + "\"]"},
        {"an overlong form", "[\"" + a300 + "\xC0\xAF" + a300 + "\"]"},
        {"a surrogate in UTF-8", "[\"" + a300 + "\xED\xA0\x80" + a300 + "\"]"},
        {"above U+10FFFF", "[\"" + a300 + "\xF4\x90\x80\x80" + a300 + "\"]"},
        {"a cut sequence before the quote", "[\"" + a300 + "\xE4\xB8\"]"},
        {"a raw line break", "[\"" + a300 + "\n" + a300 + "\"]"},
        {"a raw control byte", "[\"" + a300 + "\x01" + "\"]"},
        {"not closed", "[\"" + b5k},
        {"a missing comma after it", "[\"" + a300 + "\" \"" + a300 + "\"]"},
        {"a trailing comma", "[\"" + a300 + "\",]"},
        {"garbage after the value", "{\"a\":\"" + a300 + "\"} x"},
        {"a bad number after it", "{\"a\":\"" + a300 + "\",\"n\":01}"},
        {"a bad escape", "[\"" + a300 + "\\x" + a300 + "\"]"},
        {"a long string as a key without a colon", "{\"" + a300 + "\" 1}"},
        {"a piece near 1 MiB", R"({"type":"web-put","id":7,"session":"s","path":"p","b64":")" +
                                   std::string(1 << 20, 'Q') + R"(","append":true})"},
    };
    // Each kind of byte the quick scan stops at, at every place within and around one block of
    // sixteen, in strings just below, at and above the length that takes the quick way.
    const std::string stops[] = {"\\n", "\x01", "\xC3\xA9", "\xFF", "\\\"", "\""};
    // Positions 15, 16, 17 and 31, 32, 33 straddle the edges of the sixteen-byte blocks. The
    // length counts only the filler, without the stop. A bare quote ends the string early: at 33
    // it leaves 33 x and then stray y characters, which both readers must refuse at the same
    // place.
    for (std::size_t length : {255, 256, 257, 300})
        for (const auto& stop : stops)
            for (std::size_t at : {0, 1, 14, 15, 16, 17, 31, 32, 33, 200})
                cases.push_back({"stop " + json::dump(text::lossy_utf8(stop)) + " at " + std::to_string(at) + " of " +
                                     std::to_string(length),
                                 "[\"" + std::string(at, 'x') + stop + std::string(length - at, 'y') + "\",1]"});
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        // json::parse chooses the quick way by itself, while json::Value::parse is the reader it
        // is measured against.
        const auto quick = outcome([&] { return json::parse(text); });
        const auto bytewise = outcome([&] { return json::Value::parse(text); });
        EXPECT_EQ(quick.first.has_value(), bytewise.first.has_value()) << quick.second << " / " << bytewise.second;
        // Either side may be empty after an error, so both are checked before they are
        // dereferenced.
        if (quick.first && bytewise.first) {
            EXPECT_EQ(*quick.first, *bytewise.first);
            EXPECT_EQ(json::dump(*quick.first), json::dump(*bytewise.first));
        }
        // The message includes the position, so equal texts also mean the error was found at the
        // same place; when both succeed, both are empty.
        EXPECT_EQ(quick.second, bytewise.second);
    }
}
