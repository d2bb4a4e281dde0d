// The control API as a local program meets it: the served port on 127.0.0.1, control.json
// and its token, bodies refused before the token, the job routes, and clients that hold a
// wait open or hang up in the middle of one.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/api/api.hpp"
#include "core/base/i18n.hpp"
#include "core/platform/files.hpp"
#include "core/queue/queue/parts.hpp"
#include "support/curl.hpp"
#include "support/test_support.hpp"
#include "tests/core/api/served_api.hpp"

namespace fs = std::filesystem;
using json::Value;
using testing_support::curl;
using testing_support::Fetched;
using testing_support::TempDir;

namespace {

// Opens the core with nothing but its data folder. The tests rely on added jobs staying queued
// until the test itself changes them.
class Serve : public api_test::ServedApi {
protected:
    void SetUp() override {
        ServedApi::SetUp();
        open(data.path());
    }

    TempDir data;
};

}  // namespace

TEST_F(Serve, ControlFileIsOneCompactPrivateRecord) {
    auto control = core->paths().control();
    // With `no_follow` a link at this name is not read through, so the text comes from the file
    // itself.
    auto text = platform::read_regular(control, 4096, {.no_follow = true});
    // The whole text is compared, so the order of the members and the absence of blanks or a final
    // newline are checked too.
    EXPECT_EQ(text, R"({"port":)" + std::to_string(served.info.port) + R"(,"token":")" + served.info.token +
                        R"(","pid":)" + std::to_string(::getpid()) + "}");
    // 64 lower-case hex digits at 4 bits each make 256 bits.
    ASSERT_EQ(served.info.token.size(), 64u);
    EXPECT_EQ(served.info.token.find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat st {};
    // `lstat` describes the name itself; `stat` would follow a link and report on its target.
    ASSERT_EQ(::lstat(control.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Serving the same core again makes a new token and replaces the record, so the file names the
    // latest server.
    auto again = api::serve(*core, {});
    EXPECT_NE(again.info.token, served.info.token);
    EXPECT_EQ(api::read_control(control)->token, again.info.token);

    api::clear(*core);
    EXPECT_FALSE(fs::exists(control));
    api::clear(*core);  // nothing there: no error
}

TEST_F(Serve, ControlFileNeverReachesWhatWasPlantedThere) {
    auto control = core->paths().control();
    api::clear(*core);

    // A link planted at the name must not lead the token into the file it points at.
    auto elsewhere = scratch.path() / "elsewhere";
    std::ofstream(elsewhere) << "x";
    // Set explicitly, because the mode a stream creates a file with depends on the process's
    // umask.
    fs::permissions(elsewhere, fs::perms(0644));
    fs::create_symlink(elsewhere, control);
    auto linked = api::serve(*core, {});
    // The target keeps its "x" and the name is no longer a link: the record took the link's place
    // and was not written through it.
    EXPECT_EQ(testing_support::read_text(elsewhere), "x");
    EXPECT_FALSE(fs::is_symlink(control));
    EXPECT_EQ(api::read_control(control)->token, linked.info.token);

    // A file others can read is replaced by a private one.
    fs::remove(control);
    std::ofstream(control) << "{}";
    fs::permissions(control, fs::perms(0644));
    (void)api::serve(*core, {});
    EXPECT_EQ(fs::status(control).permissions() & fs::perms::all, fs::perms(0600));

    fs::remove(control);
    // A directory at the name makes `serve` throw; it does not start with a token that no client
    // could look up.
    fs::create_directory(control);
    EXPECT_THROW((void)api::serve(*core, {}), fs::filesystem_error);
}

TEST_F(Serve, PingAnswersWithoutTheTokenButChecksOneThatIsSent) {
    // The first round sends no token, the second the current one; both must give the same answer.
    for (const auto& headers : std::vector<std::vector<std::string>>{{}, {bearer()}}) {
        auto got = request("GET", "/v1/ping", headers);
        ASSERT_EQ(got.status, 200) << got.body;
        EXPECT_EQ(got.body, R"({"app":"klipso","version":"0.5.0","pid":)" + std::to_string(::getpid()) + "}");
    }
    auto stale = request("GET", "/v1/ping", {"Authorization: Bearer " + std::string(64, '0')});
    EXPECT_EQ(stale.status, 401);
    // The empty body keeps the program's name, version and pid out of the refusal.
    EXPECT_EQ(stale.body, "");

    // The command-line client finds this server through control.json.
    auto found = api::read_control(core->paths().control());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->port, served.info.port);
}

// A web page whose name a DNS rebinding pointed at 127.0.0.1 sends its own name as the Host:
// it learns nothing, not even that this program listens.
TEST_F(Serve, OnlyOurOwnHostNamesAreAnswered) {
    const std::string port = std::to_string(served.info.port);
    struct Case {
        std::string host;  // empty: no Host header at all
        bool answered;
    };
    // The whole host and port are compared, with letter case ignored. With port 5000,
    // "localhost:50000" begins like an accepted host and is still refused, as are a missing port,
    // a trailing dot and another loopback address.
    const Case cases[] = {
        {"127.0.0.1:" + port, true},   {"localhost:" + port, true},      {"LocalHost:" + port, true},
        {"evil.test:" + port, false},  {"127.0.0.1", false},             {"localhost", false},
        {"127.0.0.1:1", false},        {"localhost.:" + port, false},    {"127.0.0.2:" + port, false},
        {"localhost:" + port + "0", false}, {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // Nothing after the colon is curl's way of leaving a header out altogether.
        const std::string host = c.host.empty() ? "Host:" : "Host: " + c.host;
        // The unknown path is refused like the known ones, which shows that the host is checked
        // before a route is looked up. The job routes get a good token, so that their refusal
        // can't be blamed on a missing one.
        for (const auto& [method, path, token] : {std::tuple{"GET", "/v1/ping", false}, std::tuple{"GET", "/v1/jobs", true},
                                                  std::tuple{"POST", "/v1/jobs", true}, std::tuple{"GET", "/v1/nothing", false}}) {
            SCOPED_TRACE(path);
            std::vector<std::string> headers{host, "Content-Type: application/json"};
            if (token) headers.push_back(bearer());
            auto got = request(method, path, headers, std::string(method) == "POST" ? std::optional<std::string>("{}") : std::nullopt);
            // Without any Host header the request is not HTTP/1.1 at all, and the parser refuses it.
            const int refusal = c.host.empty() ? 400 : 421;
            if (c.answered) {
                // The four requests have different answers of their own, so here it matters only
                // that the host was not the reason for a refusal.
                EXPECT_NE(got.status, 421);
            } else {
                EXPECT_EQ(got.status, refusal) << got.body;
                if (refusal == 421) {
                    EXPECT_EQ(got.body, "");
                }
            }
        }
    }
    // The empty object posted under the accepted hosts must not have made a job either.
    EXPECT_TRUE(core->jobs().empty());
}

TEST_F(Serve, WrongTokensGetAnEmpty401) {
    const auto& t = served.info.token;
    std::string other = t;
    // Changes one character and always to a different hex digit, so length and alphabet stay right
    // and only the value is wrong.
    other[10] = other[10] == 'a' ? 'b' : 'a';
    // A blank after the token is white space around the header's value on the wire, which HTTP
    // drops; `authed` itself refuses it (ApiCall.TokenCheck).
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"Authorization: bearer " + t},
        {"Authorization: Bearer  " + t},
        {"Authorization: Bearer " + other},
        {"Authorization: Bearer " + t.substr(1)},
        {"Authorization: Bearer " + t + "\x80"},
    };
    // The scheme word is matched with its case and exactly one blank follows it. A token with one
    // character changed, its first one missing or a byte added is refused as well.
    for (const auto& headers : refused) {
        SCOPED_TRACE(::testing::PrintToString(headers));
        auto got = request("GET", "/v1/jobs", headers);
        EXPECT_EQ(got.status, 401);
        EXPECT_EQ(got.body, "");
    }
    // A control byte is not a header the server reads at all; either way nothing is let through.
    auto control_byte = request("GET", "/v1/jobs", {"Authorization: Bearer " + t + "\x01"});
    EXPECT_TRUE(control_byte.status == 400 || control_byte.status == 401) << control_byte.status;

    // Header names are case-insensitive in HTTP, so this spelling must work although "bearer" in
    // lower case does not.
    auto any_case = request("GET", "/v1/jobs", {"aUTHORIZATION: Bearer " + t});
    EXPECT_EQ(any_case.status, 200);
    EXPECT_EQ(any_case.body, "[]");
}

TEST_F(Serve, BodiesAndPathIdsAreReadBeforeTheToken) {
    // Each request in the table goes out without a token. A 400, 413, 415 or 422 therefore shows
    // that the body or path was judged first, and a 401 that it passed and only the token was
    // missing.
    struct Case {
        const char* what;
        std::string path;
        std::string body;
        std::string type;
        int status;
    };
    // The long body is 2,097,153 blanks: it is not JSON either, but its size is judged first, so
    // it gets 413 and not 400. The id 18446744073709551616 is 2 to the power of 64, one more than
    // an unsigned 64-bit number can hold.
    const Case cases[] = {
        {"not JSON", "/v1/jobs", "{", "application/json", 400},
        {"not declared JSON", "/v1/jobs", R"({"url":"https://a.test/v.mp4"})", "text/plain", 415},
        {"one byte over 2 MiB", "/v1/jobs", std::string(2 * 1024 * 1024 + 1, ' '), "application/json", 413},
        {"a url that is not a text", "/v1/jobs", R"({"url":5})", "application/json", 422},
        {"a call without a client", "/v1/call", R"({"tool":"download"})", "application/json", 422},
        {"no action", "/v1/jobs/1/action", "{}", "application/json", 422},
        {"an action in capitals", "/v1/jobs/1/action", R"({"action":"Pause"})", "application/json", 422},
        {"not an action", "/v1/jobs/1/action", R"({"action":"pick"})", "application/json", 422},
        {"the action twice", "/v1/jobs/1/action", R"({"action":"pause","action":"stop"})", "application/json", 422},
        {"an id of letters", "/v1/jobs/abc/action", R"({"action":"pause"})", "application/json", 400},
        {"a negative id", "/v1/jobs/-1/action", R"({"action":"pause"})", "application/json", 400},
        {"an id past 64 bits", "/v1/jobs/18446744073709551616/action", R"({"action":"pause"})", "application/json",
         400},
        {"a JSON type by its suffix", "/v1/jobs", R"({"url":"https://a.test/v.mp4"})", "application/vnd.x+json", 401},
        {"readable, no token", "/v1/jobs", R"({"url":"https://a.test/v.mp4"})", "application/json", 401},
        {"readable action, no token", "/v1/jobs/1/action", R"({"action":"pause"})", "application/json", 401},
        {"readable call, no token", "/v1/call", R"({"client":"c","tool":"download","args":{"url":"https://a.test/v.mp4"}})",
         "application/json", 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = post(c.path, c.body, false, c.type);
        EXPECT_EQ(got.status, c.status) << got.body;
        // Checks both directions: a 401 has no body, and the other refusals say something.
        EXPECT_EQ(got.body.empty(), c.status == 401) << got.body;
    }
    // The readable requests that lacked a token must not have added a job.
    EXPECT_TRUE(core->jobs().empty());

    // With a good token the routing itself answers: 404 for an unknown path, 405 for a known path
    // with the wrong method.
    EXPECT_EQ(request("GET", "/v1/nothing", {bearer()}).status, 404);
    auto wrong_method = request("DELETE", "/v1/jobs", {bearer()});
    EXPECT_EQ(wrong_method.status, 405);
    EXPECT_EQ(wrong_method.body, "");
}

TEST_F(Serve, JobsAreAddedListedAndActedOn) {
    struct Case {
        std::string extra;
        std::string origin;
    };
    // A missing origin becomes "api", while an empty one that was sent stays empty. The origin is
    // also put into the link, which gives the three jobs different addresses: api.mp4,
    // clipboard.mp4 and .mp4.
    const Case cases[] = {{"", "api"}, {R"(,"origin":"clipboard")", "clipboard"}, {R"(,"origin":"")", ""}};
    for (const auto& c : cases) {
        auto got = post("/v1/jobs", R"({"url":"https://a.test/)" + c.origin + R"(.mp4")" + c.extra + "}");
        ASSERT_EQ(got.status, 200) << got.body;
        auto job = Value::parse(got.body);
        // Read from the core and not from the answer, to show what was really stored.
        EXPECT_EQ(core->job(job["id"].get<std::uint64_t>())->req.origin, c.origin);
    }
    auto raw = request("GET", "/v1/jobs", {bearer()});
    Value each = Value::array();
    for (const auto& job : core->jobs()) each.push_back(model::to_json(*job));
    EXPECT_EQ(raw.body, json::dump(each)) << "the list is the jobs' own JSON, byte for byte";
    auto listed = Value::parse(raw.body);
    ASSERT_EQ(listed.size(), 3u);
    // The jobs are listed in the order they were added, so the first id is the smaller one.
    EXPECT_LT(listed[0]["id"].get<std::uint64_t>(), listed[1]["id"].get<std::uint64_t>());

    auto id = std::to_string(listed[0]["id"].get<std::uint64_t>());
    // The member "extra" is ignored, unlike an action given twice, which is refused as unreadable.
    auto paused = post("/v1/jobs/" + id + "/action", R"({"action":"pause","extra":1})");
    EXPECT_EQ(paused.status, 200) << paused.body;
    EXPECT_EQ(paused.body, R"({"ok":true})");

    // A word the core knows reaches it: its refusal comes back as the failure answer.
    auto unknown = post("/v1/jobs/99999/action", R"({"action":"pickgo"})");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(Value::parse(unknown.body)["error"], "没有这个任务");

    // The url is a text, so the body is readable and no 422 is due; the refusal comes from the
    // adding itself, as a 400.
    auto refused = post("/v1/jobs", R"({"url":"not a link"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(Value::parse(refused.body)["error"].is_string());
}

namespace {

// The list as writing every job anew gives it.
std::string listed_anew(const std::vector<queue::JobRef>& jobs) {
    // Builds the text from the jobs alone and keeps nothing between calls, so it can serve as the
    // yardstick for a list that reuses earlier text.
    Value each = Value::array();
    for (const auto& job : jobs) each.push_back(model::to_json(*job));
    return json::dump(each);
}

}  // namespace

TEST_F(Serve, TheListFollowsEveryChange) {
    // Gives back the new job's id; only the first two are kept, as the later steps act on no
    // others.
    auto add = [&](const std::string& name) { return core->add(model::AddRequest{.url = "https://a.test/" + name + ".mp4"})->id; };
    auto first = add("first"), second = add("second");
    add("third");
    struct Step {
        std::string what;
        std::function<void()> change;
    };
    // The steps build on each other and must stay in this order: the second job moves up past the
    // first and is then removed. The list is fetched after each step, so text kept from the
    // previous answer would show if it were out of date.
    const Step steps[] = {
        {"as added", [] {}},
        {"asked again, nothing changed", [] {}},
        {"one job paused", [&] { core->act(first, model::JobAction::Pause); }},
        {"two jobs swapped", [&] { core->act(second, model::JobAction::Up); }},
        {"one job removed", [&] { core->act(second, model::JobAction::Remove); }},
        {"one job added", [&] { add("fourth"); }},
        {"a job given a title that needs escapes", [&] {
             // Quotes, a line break and a control byte must be escaped in JSON. The title is set
             // through the job's handle, so the change does not come in through a route.
             queue::JobHandle(*core, first).update([](model::Job& job) { job.title = "\"quoted\"\n\x01 标题"; });
         }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        auto got = request("GET", "/v1/jobs", {bearer()});
        ASSERT_EQ(got.status, 200);
        // Compared as bytes and not as parsed JSON, so a difference in spacing or escaping fails
        // too.
        EXPECT_EQ(got.body, listed_anew(core->jobs()));
    }
}

// Answers being sent keep their bytes while later lists are written; an unchanged list is the
// same bytes again.
TEST(JobListText, AnswersKeepTheirBytes) {
    // Makes a new object on each call: two jobs with the id 2 are separate objects, which is how a
    // change to a job is shown here.
    auto job = [](std::uint64_t id, std::string title) {
        auto j = std::make_shared<model::Job>();
        j->id = id;
        j->title = std::move(title);
        return queue::JobRef(std::move(j));
    };
    api::JobListText list;
    EXPECT_EQ(*list.render({}), "[]");
    const std::vector<queue::JobRef> before{job(1, "a"), job(2, "b")};
    auto held = list.render(before);
    EXPECT_EQ(*held, listed_anew(before));
    // Compares the two handles and not the texts they point at, so an equal copy would not pass.
    EXPECT_EQ(list.render(before), held) << "nothing changed: the same bytes, not a copy";

    // One job is the very same object, one has a known id with a new title, and one is new, so a
    // single render mixes text that can be kept with text that must be written.
    const std::vector<queue::JobRef> after{before[0], job(2, "b, changed"), job(5, "e")};
    auto next = list.render(after);
    EXPECT_EQ(*held, listed_anew(before)) << "the earlier answer is still being sent";
    EXPECT_EQ(*next, listed_anew(after));

    // Both earlier answers are let go, so from here on no reader needs their bytes. The lists that
    // follow, one shorter and one longer again, must carry nothing over from them.
    held.reset();
    next.reset();
    const std::vector<queue::JobRef> fewer{after[2]};
    EXPECT_EQ(*list.render(fewer), listed_anew(fewer));
    // The id 2 was last rendered as "b, changed"; the older object must bring back "b".
    EXPECT_EQ(*list.render(before), listed_anew(before)) << "a job seen before gets its own text back";
}

TEST_F(Serve, WaitAnswersWhenTheRunEnds) {
    // An unknown id is refused at once; there is no run whose end could be awaited.
    auto unknown = request("GET", "/v1/jobs/99999/wait", {bearer()});
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(Value::parse(unknown.body)["error"], "没有这个任务");

    // Changes the state and nothing else: a request already waiting is released by
    // `finish_waiters`, a separate step.
    auto fail = [&](std::uint64_t id) {
        queue::JobHandle(*core, id).update([](model::Job& job) { job.state = model::JobState::Failed; });
    };
    auto failed = core->add(model::AddRequest{.url = "https://a.test/failed.mp4"})->id;
    fail(failed);
    // The run has ended before the request arrives, so no `finish_waiters` is needed for the
    // answer.
    auto at_once = request("GET", "/v1/jobs/" + std::to_string(failed) + "/wait", {bearer()});
    ASSERT_EQ(at_once.status, 200) << at_once.body;
    EXPECT_EQ(Value::parse(at_once.body)["state"], "failed");

    // A queued job holds the request until its run ends; ping and the list answer meanwhile.
    auto queued = core->add(model::AddRequest{.url = "https://a.test/queued.mp4"})->id;
    // Written by the waiter's thread and read only after `join`, so it needs no lock.
    std::optional<Fetched> waited;
    std::jthread waiter([&] { waited = request("GET", "/v1/jobs/" + std::to_string(queued) + "/wait", {bearer()}); });
    // Waits up to 1000 times 10 ms for the request to reach the server. If the job failed before
    // that, the wait would be answered at once and would hold nothing.
    for (int i = 0; i < 1000 && served.server->connections() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A folder of its own, so that two curl runs at the same time don't share one.
    TempDir other;
    EXPECT_EQ(curl(other.path(), url("/v1/ping")).status, 200);
    fail(queued);
    // The state is set before the waiters are released, because the answer they get describes the
    // job.
    queue::finish_waiters(*core, queued);
    waiter.join();
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->status, 200) << waited->body;
    EXPECT_EQ(Value::parse(waited->body)["id"], queued);
}

TEST(FocusTarget, Href) {
    struct Case {
        const char* body;
        std::optional<std::string> href;
    };
    // The first four cases drop one member at a time and so show the precedence: asset, then job,
    // then paste, then page. Page names are matched with their case and only some have an address;
    // a task or a file alone gives none.
    const Case cases[] = {
        {R"({"asset":-5,"job":2,"paste":true,"page":"subs"})", "/library?asset=-5"},
        {R"({"job":2,"paste":true,"page":"subs"})", "/downloads?t=2"},
        {R"({"paste":true,"page":"subs"})", "/downloads?paste"},
        {R"({"page":"extension","task":4})", "/extension"},
        {R"({"page":"Library"})", std::nullopt},
        {R"({"page":"settings"})", std::nullopt},
        {R"({"asset":null,"job":null,"page":null,"file":"/etc/passwd"})", std::nullopt},
        {R"({"task":4})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto target = json::read_body(c.body, api::read_focus_target);
        EXPECT_EQ(target.href(), c.href);
        // A file named in the body is not taken over, as the case with a path shows; the field
        // stays empty.
        EXPECT_FALSE(target.file);
    }
    // A repeated member is refused, so neither of the two values is silently chosen.
    EXPECT_THROW((void)json::read_body(R"({"job":1,"job":2})", api::read_focus_target), errors::HttpError);
}

namespace {

// A raw loopback connection that sends one request and then only holds the line.
class HeldWait {
public:
    // Reports a problem with ADD_FAILURE because gtest's ASSERT macros can't be used in a
    // constructor. A request sent only in part counts as a failure too, since the server would go
    // on waiting for the rest.
    HeldWait(std::uint16_t port, const std::string& request) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            ADD_FAILURE() << "no connection to the control API";
    }
    // The object owns its descriptor, and a copy would close the same number twice; the test
    // therefore keeps these in unique pointers.
    HeldWait(const HeldWait&) = delete;
    HeldWait& operator=(const HeldWait&) = delete;
    // Closing is the hang-up itself: the client leaves without having read an answer.
    ~HeldWait() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_;
};

}  // namespace

namespace {

// Milliseconds from sending a whole request on a fresh connection to its whole answer, and the
// answer's status line; the best of three tries, so that one scheduling hiccup of a loaded
// machine does not count.
std::pair<std::chrono::milliseconds, std::string> timed(std::uint16_t port, const std::string& request) {
    // An hour is more than a try can take under the limit below, so the first one replaces it.
    std::chrono::milliseconds best = std::chrono::hours(1);
    std::string status;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto started = std::chrono::steady_clock::now();
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        // A server that stays silent for 10 seconds makes `recv` fail, which ends the loop instead
        // of hanging the test.
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string got;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            // Reads until the server closes the connection. The request must therefore ask for
            // "Connection: close"; on a connection kept open the time would include the wait for
            // the close or for the receive limit.
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        // The time covers connecting, sending, reading and closing. It is the best of the tries,
        // while the status kept is that of the last one.
        best = std::min(best, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
        // Cuts at the first carriage return, which leaves for example "HTTP/1.1 200 OK". With no
        // answer the status is empty and the caller's comparison fails.
        status = got.substr(0, got.find('\r'));
    }
    return {best, status};
}

}  // namespace

TEST_F(Serve, WaitingClientsLeaveRoomAndHangingUpFreesTheirWorkers) {
    // The two limits: how long other requests may take while the waits are held, and how soon the
    // server must have let go of clients that hung up.
    constexpr std::chrono::milliseconds QUICK{100};
    constexpr std::chrono::milliseconds FREED{1000};
    auto queued = core->add(model::AddRequest{.url = "https://a.test/queued.mp4"})->id;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(served.info.port) + "\r\n";
    // The wait does not ask for a close, so the connection ends when the client goes. `bearer()`
    // is a header line without its line end, which is why one is added here.
    const std::string wait = "GET /v1/jobs/" + std::to_string(queued) + "/wait HTTP/1.1\r\n" + host + bearer() + "\r\n\r\n";
    const std::string ping = "GET /v1/ping HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
    const std::string jobs = "GET /v1/jobs HTTP/1.1\r\n" + host + bearer() + "\r\nConnection: close\r\n\r\n";
    // Polls for up to 3000 times 10 ms, about 30 seconds, and reports whether the server has
    // reached `n` connections.
    auto held_until = [&](std::size_t n) {
        for (int i = 0; i < 3000 && served.server->connections() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return served.server->connections() >= n;
    };
    // More waits than the workers and than the connections kept for other requests; both
    // ends of each are open in this process.
    constexpr std::size_t WAITS = 600;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Raises the soft limit towards 4096 as far as the hard limit allows, and never lowers it. 600
    // waits take 1200 descriptors, and 256 are added for everything else, 1456 in all: with a soft
    // limit of 1024 a hard one of 4096 is enough, while a hard one of 1024 skips the test.
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2 * WAITS + 256) GTEST_SKIP() << "too few descriptors allowed";
    {
        // The block's end destroys the vector and so hangs up all the waits together; the time to
        // free them is taken from there.
        std::vector<std::unique_ptr<HeldWait>> waits;
        for (std::size_t i = 0; i < WAITS; ++i) waits.push_back(std::make_unique<HeldWait>(served.info.port, wait));
        // Without this the timings below could be taken before the waits have piled up, and would
        // show nothing.
        ASSERT_TRUE(held_until(WAITS));
        // One request that needs no token and one that needs it and reads the jobs; both must get
        // through while the 600 waits are held.
        for (const auto& request : {ping, jobs}) {
            auto [took, status] = timed(served.info.port, request);
            EXPECT_EQ(status, "HTTP/1.1 200 OK");
            EXPECT_LT(took, QUICK) << took.count() << " ms: " << request;
        }
    }
    // Only clients that hang up give their workers back, and soon.
    const auto left = std::chrono::steady_clock::now();
    // Watches for up to 60 seconds although the limit is one, so that a slow run reports how long
    // it really took.
    while (served.server->connections() > 0 && std::chrono::steady_clock::now() - left < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto freed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - left);
    EXPECT_EQ(served.server->connections(), 0u);
    EXPECT_LT(freed, FREED) << freed.count() << " ms";
    // A new request after the mass hang-up shows that the server still accepts and answers.
    EXPECT_EQ(timed(served.info.port, ping).second, "HTTP/1.1 200 OK");
    EXPECT_EQ(core->job(queued)->state, model::JobState::Queue) << "a wait given up leaves the job alone";
}
