// What the page reads when a command or a task fails: a library's, a transport's or the
// system's own words (SQLite, the JSON reader, curl, the file system) become a sentence of the
// catalogue in the reader's language, while the system's own texts pass as they stand; and a
// real command that fails on the file system answers such a sentence through the door.
#include <sqlite3.h>

#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

#include "core/ai/llm.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "core/net/http.hpp"
#include "core/net/net.hpp"
#include "core/store/sql.hpp"
#include "core/tools/tasks.hpp"
#include "desktop/door_support.hpp"
#include "desktop/error_text.hpp"
#include "desktop/commands/tasks.hpp"
#include "support/test_support.hpp"

namespace error_text_test {

namespace fs = std::filesystem;
using klipso_desktop::error_text;
using testing_support::LangGuard;

// Stores the value under its static type E, so one table can hold library exceptions beside a
// plain int. Pass the concrete type: an argument declared as a base class would be sliced to that
// base.
template <class E>
std::exception_ptr of(E error) {
    return std::make_exception_ptr(std::move(error));
}

// Gets its exception from the parser itself, so the case follows whatever type the JSON reader
// really throws. The text leaves both the array and the object open.
std::exception_ptr parse_failure() {
    try {
        (void)json::parse("{\"a\": [1, 2");
    } catch (...) {
        return std::current_exception();
    }
    // Reached only if the parser accepts the text; the null pointer then trips the ASSERT_TRUE in
    // the loop below, under the case's name.
    return nullptr;
}

// Builds a two-level exception: a Context with our text outside and `inner` nested in it.
// throw_with_nested has to run inside the handler of the rethrown inner exception, because it
// takes the exception being handled at that moment as the nested one. The outer handler then
// captures the pair.
std::exception_ptr wrapped(std::exception_ptr inner, const std::string& context) {
    try {
        try {
            std::rethrow_exception(inner);
        } catch (...) {
            std::throw_with_nested(errors::Context(context));
        }
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

TEST(ErrorText, ForeignWordsBecomeTheReadersSentence) {
    LangGuard lang(i18n::Lang::En);
    // The link is woven into the transport errors' own texts, and the shown sentence is compared
    // whole, so an address that leaked through to the reader would fail the case.
    const std::string link = "http://127.0.0.1:9/feed";
    const std::string general = "Something unexpected happened, so this didn't finish";
    struct Case {
        std::string name;
        std::exception_ptr error;
        std::string shown;
    };
    // A library error is told apart by its kind or code, not by its words: three SQLite codes have
    // sentences of their own, while SQLITE_ERROR falls to the library's general one. A system
    // error depends on its code too: a full disk is named, a reset connection gets `general`. The
    // cancelled request is the exception to prose and stays the bare word CANCELLED.
    const std::vector<Case> cases = {
        {"curl's connect failure",
         of(http::Error(http::Error::Kind::Connect, "error sending request for url (" + link + "): Couldn't connect to server", link)),
         "Couldn't reach the server. Check your network or proxy and try again"},
        {"curl's stall", of(http::Error(http::Error::Kind::Timeout, "error sending request for url (" + link + "): no data for 30 s", link)),
         "The server took too long to answer. Check your network or proxy and try again"},
        {"an error status", of(http::Error(http::Error::Kind::Status, "HTTP status 502 for url (" + link + ")", link, 502)),
         "The server answered with error 502"},
        {"a body that is no JSON", of(http::Error(http::Error::Kind::Decode, "error decoding response body: parse error", link)),
         "The server's answer couldn't be read"},
        {"a cancelled request", of(http::Error(http::Error::Kind::Cancelled, "error sending request for url (" + link + "): request cancelled", link)),
         "CANCELLED"},
        {"SQLite's busy file", of(sql::SqlError(SQLITE_BUSY, "database is locked")), "The library is busy. Try again in a moment"},
        {"SQLite's damaged file", of(sql::SqlError(SQLITE_CORRUPT, "database disk image is malformed")), "The library's file is damaged"},
        {"SQLite's full disk", of(sql::SqlError(SQLITE_FULL, "database or disk is full")),
         "The disk is full, so nothing can be written to the library"},
        {"SQLite's other words", of(sql::SqlError(SQLITE_ERROR, "no such table: assets")),
         "Something went wrong in the library, so this didn't finish"},
        {"the JSON reader's words", parse_failure(), "Some data couldn't be read, so this didn't finish"},
        {"the link parser's words", of(net::UrlError("invalid IPv4 address")), "The link is incomplete"},
        {"a file where a folder should be",
         of(fs::filesystem_error("cannot create directories", fs::path("/srv/клип"), std::make_error_code(std::errc::not_a_directory))),
         "Can't use /srv/клип: a file is where a folder should be"},
        {"a full disk without a path", of(std::system_error(std::make_error_code(std::errc::no_space_on_device), "write")),
         "This didn't finish: the disk is full"},
        {"a socket error the catalogue has no words for",
         of(std::system_error(std::make_error_code(std::errc::connection_reset), "recv")), general},
        {"the standard library's range check", of(std::out_of_range("map::at")), general},
        {"an allocation", of(std::bad_alloc()), general},
        {"no exception type at all", of(42), general},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.error) << c.name;
        EXPECT_EQ(error_text(c.error), c.shown) << c.name;
        // The sentence and the foreign() verdict are checked together, since an error whose words
        // were replaced has to count as foreign as well.
        EXPECT_TRUE(klipso_desktop::foreign(c.error)) << c.name;
    }
}

// The catalogue is German here, but the model error's text stays Chinese: a text of ours is
// translated where it is made, and error_text passes it on without a second translation.
TEST(ErrorText, TheSystemsOwnTextsPassAsTheyStand) {
    LangGuard lang(i18n::Lang::De);
    const auto ours = i18n::text("没有这个任务");
    const auto model = llm::HttpError(401, "AI 模型返回了错误 401，检查一下设置里的密钥：no", "http://127.0.0.1:9/v1");
    struct Case {
        std::string name;
        std::exception_ptr error;
        std::string shown;
    };
    // The last case shows that the outermost layer decides. Its inner error is SQLite's and would
    // be foreign alone, but our context around it makes the whole error ours.
    const std::vector<Case> cases = {
        {"a refusal of the queue", of(errors::Error(ours)), ours},
        {"a cancel", of(errors::Cancelled()), "CANCELLED"},
        {"the model service's answer in a sentence of ours", of(model), model.what()},
        {"a context of ours around SQLite's words", wrapped(of(sql::SqlError(SQLITE_IOERR, "disk I/O error")), ours), ours},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text(c.error), c.shown) << c.name;
        EXPECT_FALSE(klipso_desktop::foreign(c.error)) << c.name;
    }
    // No exception gives an empty text, so a caller may pass a null pointer.
    EXPECT_EQ(error_text(nullptr), "");
}

// A task's record keeps its error's text for the page: a foreign error is recorded as the
// reader's sentence (its own words nested inside, for the log), one of ours as it stands.
TEST(ErrorText, TaskRecordsKeepTheReadersSentence) {
    LangGuard lang(i18n::Lang::En);
    // The registry's event callback does nothing, as this test reads the stored records.
    auto registry = tasks::Tasks::create([](const json::Value&) {});
    auto run = [&](std::function<json::Value()> work) {
        // The id is drawn before the run because run_task_as throws on failure and so returns
        // nothing; the record is then looked up by this id.
        const auto id = registry->next_id();
        std::exception_ptr thrown;
        try {
            (void)registry->run_task_as(id, "convert", "clip", std::nullopt,
                                        klipso_desktop::task_cmds::shown_errors([work](tasks::Reporter&) { return work(); }));
        } catch (...) {
            thrown = std::current_exception();
        }
        // Both views of one failure are returned: the record the page reads, and the exception
        // that went on to the caller.
        return std::make_pair(registry->task(id), thrown);
    };

    // A locked table gets the same sentence as the busy file in the table above, though the two
    // SQLite codes differ.
    auto [busy, busy_error] = run([]() -> json::Value { throw sql::SqlError(SQLITE_LOCKED, "database table is locked"); });
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->st, "err");
    EXPECT_EQ(busy->err, "The library is busy. Try again in a moment");
    // The reader's sentence must not swallow the cause: the full text still holds SQLite's words,
    // and the typed error can still be found in the chain.
    EXPECT_NE(errors::full_text(busy_error).find("database table is locked"), std::string::npos);
    EXPECT_TRUE(errors::find<sql::SqlError>(busy_error));

    auto [refused, refused_error] = run([]() -> json::Value { throw errors::Cancelled(); });
    ASSERT_TRUE(refused);
    // A cancel keeps its type through the wrapper, so code that looks for Cancelled still
    // recognises it.
    EXPECT_TRUE(errors::find<errors::Cancelled>(refused_error));
    EXPECT_EQ(refused->err, "CANCELLED");
}

// A command that fails on the file system: the MCP client's folder is a file. The page reads
// the catalogue's sentence with the path, never "filesystem error: cannot create directories".
TEST(ErrorText, ACommandFailingOnTheFileSystemAnswersTheReadersSentence) {
    LangGuard lang(i18n::Lang::En);
    testing_support::TempDir home;
    // A plain file now holds the name of the folder the command has to create, so creating that
    // folder fails with "not a directory".
    testing_support::write_text(home / ".cursor", "a file in the folder's place");
    // HOME points into the temporary folder for the rest of the test, which also keeps the command
    // away from the real home folder.
    testing_support::ScopedEnv env("HOME", home.path().c_str());
    auto answer = door_test::call("mcp_config_write", {{"client", "cursor"}});
    ASSERT_FALSE(answer.ok) << answer.text();
    const auto text = answer.text();
    // rfind with position 0 matches at the start alone, so this is a prefix test: the sentence has
    // to open with the path, and the next check covers how it ends.
    EXPECT_EQ(text.rfind("Can't use " + (home / ".cursor").string(), 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(": a file is where a folder should be")) << text;
    EXPECT_EQ(text.find("filesystem error"), std::string::npos) << text;
}

}  // namespace error_text_test
