/*
 * Checks how a chain of nested exceptions is joined into one text, searched by type and reduced to
 * an error code. The first test nests a coded error under two layers of context, the second ends
 * the chain in a thrown int.
 */
#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace {

void inner() { throw errors::Coded("bad_args", "the file is gone"); }

void middle() {
    try {
        inner();
    } catch (...) {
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
    EXPECT_EQ(errors::coded_in(caught), "bad_args");
    EXPECT_FALSE(errors::find<errors::Usage>(caught));
    // Two Context links are in this chain; the search returns the outermost one.
    auto ctx = errors::find<errors::Context>(caught);
    ASSERT_TRUE(ctx);
    EXPECT_STREQ(ctx->what(), "opening the core");
}

TEST(Errors, ForeignExceptionsEndTheChain) {
    std::exception_ptr caught;
    try {
        try {
            throw 42;
        } catch (...) {
            std::throw_with_nested(errors::Context("outer"));
        }
    } catch (...) {
        caught = std::current_exception();
    }
    // The int contributes neither text nor a trailing ": ".
    EXPECT_EQ(errors::full_text(caught), "outer");
    EXPECT_FALSE(errors::coded_in(caught));
}
