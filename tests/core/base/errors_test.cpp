/*
 * Builds nested exception chains and checks what the helpers read out of them: the joined text,
 * the code, a failure record or a link of a given type. The other tests cover the JSON form of a
 * failure and the cut that keeps the end of a long output. Exceptions are caught into an
 * exception_ptr first, since that keeps them alive after the handler ends.
 */
#include <gtest/gtest.h>

#include "core/base/errors.hpp"
#include "core/base/json.hpp"

namespace {

void inner() { throw errors::Coded("bad_args", "the file is gone"); }

void middle() {
    try {
        inner();
    } catch (...) {
        // Only inside a handler does throw_with_nested pick up the exception being handled;
        // elsewhere the link to inner's error would be lost.
        std::throw_with_nested(errors::Context("reading queue.json"));
    }
}

}  // namespace

TEST(Errors, ChainReadsFromTheOutsideIn) {
    std::exception_ptr caught;
    try {
        errors::with_context("opening the core", middle);
    } catch (...) {
        caught = std::current_exception();
    }
    ASSERT_TRUE(caught);
    EXPECT_EQ(errors::full_text(caught), "opening the core: reading queue.json: the file is gone");
    EXPECT_EQ(errors::code_in(caught), "bad_args");
    EXPECT_FALSE(errors::find<errors::Usage>(caught));
    // Two Context links are in the chain; the search starts outside, so it returns this one and
    // not "reading queue.json".
    auto ctx = errors::find<errors::Context>(caught);
    ASSERT_TRUE(ctx);
    EXPECT_STREQ(ctx->what(), "opening the core");
}

TEST(Errors, ForeignExceptionsEndTheChain) {
    std::exception_ptr caught;
    try {
        try {
            // An int is no std::exception and has no text, so the chain reads as "outer" alone,
            // with no trailing colon.
            throw 42;
        } catch (...) {
            std::throw_with_nested(errors::Context("outer"));
        }
    } catch (...) {
        caught = std::current_exception();
    }
    EXPECT_EQ(errors::full_text(caught), "outer");
    EXPECT_FALSE(errors::code_in(caught));
}

TEST(Errors, FailureJsonKeyOrderAndReadBack) {
    auto f = errors::Failure::make(errors::ErrorCode::Disk, "磁盘满了", "\x1b[31mERROR\x1b[0m: no space");
    EXPECT_EQ(f.raw, "ERROR: no space");
    EXPECT_EQ(to_json(f).dump(),
              R"({"code":"disk","message":"磁盘满了","raw":"ERROR: no space","action":"change_dir","next":"The save )"
              R"(location is full or not writable. Try again with a different output_dir."})");
    // Both fields were left out of the JSON above while unset; once set they follow "next".
    f.starts_at = 5;
    f.site = "YouTube";
    auto j = to_json(f);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"code", "message", "raw", "action", "next", "startsAt", "site"}));
    EXPECT_EQ(errors::read_failure(json::Reader(j)), f);

    // A missing raw reads as empty and the unknown foo is ignored, but a missing action, as in the
    // next record, is an error.
    auto minimal = json::parse_strict(R"({"code":"disk","message":"m","action":"x","foo":1})");
    auto g = errors::read_failure(json::Reader(minimal));
    EXPECT_EQ(g.raw, "");
    EXPECT_FALSE(g.site);
    auto action_as_code = json::parse_strict(R"({"code":"login","message":"m"})");
    EXPECT_THROW((void)errors::read_failure(json::Reader(action_as_code)), json::DataError);
}

TEST(Errors, TaggedFailureIsFoundButIsNoCode) {
    auto f = errors::Failure::make(errors::ErrorCode::NeedLogin, "要登录", "");
    auto p = std::make_exception_ptr(errors::Tagged(f, "DOWNLOAD_FAILED"));
    EXPECT_EQ(errors::failure_in(p), f);
    EXPECT_FALSE(errors::code_in(p));
    EXPECT_EQ(errors::full_text(p), "DOWNLOAD_FAILED: 要登录");
    std::exception_ptr two;
    try {
        try {
            std::rethrow_exception(errors::coded("INNER", "i"));
        } catch (...) {
            // With two coded links in one chain, the outer code wins.
            std::throw_with_nested(errors::Coded("OUTER", "o"));
        }
    } catch (...) {
        two = std::current_exception();
    }
    EXPECT_EQ(errors::code_in(two), "OUTER");
}

TEST(Errors, TailKeepsTheLastTwelveLinesAndFourThousandCharacters) {
    std::string text;
    for (int i = 1; i <= 20; ++i) text += "line " + std::to_string(i) + "\r\n";
    auto t = errors::tail(text);
    EXPECT_TRUE(t.starts_with("line 9\n")) << t;
    EXPECT_TRUE(t.ends_with("line 20")) << t;
    std::string wide;
    // One single line, so only the character limit applies. Each character takes three bytes, so
    // 4000 kept characters are 12000 bytes.
    for (int i = 0; i < 5000; ++i) wide += "字";
    EXPECT_EQ(errors::tail(wide).size(), 4000u * 3);
}
