/*
 * Exercises what a paired phone can do over HTTPS: add and steer jobs, follow the queue on an
 * event stream, browse the library, fetch files by range and probe links. Requests run to their
 * end through `fetch`, while streams and slow transfers run as a `Child` whose output goes to a
 * file. `frames_of` reads that file again on each call and `eventually` polls it, so tests wait
 * for a state instead of sleeping a fixed time. The server runs inside the test process, which
 * lets tests emit events on the core and look into the shared counts. A test has to listen and
 * then set `port` before it uses a helper that sends requests.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/base/errors.hpp"
#include "core/base/text.hpp"
#include "core/model/model.hpp"
#include "core/store/library.hpp"
#include "core/queue/queue/parts.hpp"
#include "remote/proto/proto.hpp"
#include "remote/server/routes/routes.hpp"
#include "remote_fixture.hpp"

namespace remote_test {
namespace {

namespace proto = klipso_remote::proto;
namespace routes = srv::routes;
using testing_support::run;
using testing_support::write_text;

// The order of the keys is kept, which the comparisons with `swapped` rely on.
json::Value keys_of(const json::Value& v) {
    json::Value out = json::Value::array();
    for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
    return out;
}

// The keys after `key` is taken out the way phones' records take it out: the last key moves
// into its place.
json::Value swapped(json::Value keys, std::string_view key) {
    // Taking "path" out of ["id","path","url","rec"] gives ["id","rec","url"]. If the key is the
    // last one it is simply dropped, and if it is absent the list comes back unchanged.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) {
            keys[i] = keys.back();
            keys.erase(keys.size() - 1);
            break;
        }
    }
    return keys;
}

// A program running beside the test, its standard output going to a file.
class Child {
public:
    // The pointers in `argv` lead into the strings of `args`, which live until the constructor
    // returns; the program has its own copy by then. The list must end in a null pointer.
    Child(const std::filesystem::path& out, std::vector<std::string> args) : out_(out) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Truncates the file, so two children of one test must not share an output name.
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // If the program cannot be started, the pid stays at -1 and nothing is ever signalled; the
        // test notices by the output that never comes.
        if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    // Ends a child that still runs when a test leaves early through a failed ASSERT, and reaps it
    // so that no zombie remains. SIGKILL also ends a child that was halted with SIGSTOP.
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Not after `kill_now`, which reaped it (and -1 would name every process there is).
    void signal(int sig) const {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    // Returns only once the child is gone, and with it its sockets. Setting the pid to -1 keeps
    // the destructor and `signal` away from a number the system may hand to another process. The
    // child must be running when this is called.
    void kill_now() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Reads the whole file from the start on each call. Only lines ending in a brace are parsed,
    // so a line the child is still writing is passed over and picked up by a later call.
    [[nodiscard]] std::vector<json::Value> lines() const {
        std::vector<json::Value> out;
        std::ifstream in(out_);
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line.back() == '}') out.push_back(json::parse(line));
        return out;
    }

private:
    std::filesystem::path out_;
    pid_t pid_ = -1;
};

// Waits for a condition; the margin is generous because the machine is shared.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    // The steady clock does not jump when the system time is set, so the limit holds.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look, for a condition that came true during the final sleep.
    return done();
}

// The frames of a stream: text messages as parsed JSON with their "type", pings and the close.
struct Frames {
    std::vector<json::Value> texts;
    int pings = 0;
    std::optional<json::Value> close;
    bool eof = false;
};
// Builds the record from scratch out of all the lines so far, so two calls in one test may differ.
// Tests that make several checks on one state keep the result in a variable.
Frames frames_of(const Child& c) {
    Frames f;
    for (const auto& line : c.lines()) {
        // The test client prints the first frame of a fragmented message alone: such a piece
        // counts as a message of no known type.
        if (line.contains("text")) {
            try {
                f.texts.push_back(json::parse(line["text"].get<std::string>()));
            } catch (const std::exception&) {
                f.texts.push_back(json::parse(R"({"type":"piece"})"));
            }
        }
        else if (line.contains("ping")) ++f.pings;
        else if (line.contains("close")) f.close = line;
        else if (line.contains("eof")) f.eof = true;
    }
    return f;
}
// Relies on a "type" in each message, which is why an unparsable piece is given one above.
std::vector<std::string> types_of(const Frames& f) {
    std::vector<std::string> out;
    for (const auto& t : f.texts) out.push_back(t["type"]);
    return out;
}

// Adds to the fixture the phone's side after pairing. `get` and `post` speak as the phone with the
// token T0KEN, `stream` opens an event stream beside the test, and `online` reads what the desktop
// shows.
class PhoneRoutes : public RemoteTest {
protected:
    // Writes the store by hand, with the tokens as hashes only, so it must run before `make`
    // builds the server that reads it. The token T0KEN belongs to dev1 and OTHER to dev2.
    void two_phones() {
        std::filesystem::create_directories(state_dir());
        write_text(state_dir() / "state.json",
                   R"({"devices":[{"id":"dev1","name":"Pixel","platform":"android","tokenHash":")" +
                       digest::sha256_hex("T0KEN") +
                       R"(","pairedAt":5},{"id":"dev2","name":"Other","platform":"ios","tokenHash":")" +
                       digest::sha256_hex("OTHER") + R"(","pairedAt":6}]})");
    }
    // The token goes in front of the caller's own curl arguments, so `more` can add headers or
    // switch to a HEAD request with `-I`.
    testing_support::Fetched get(const std::string& path, std::vector<std::string> more = {}) {
        more.insert(more.begin(), {"-H", "Authorization: Bearer T0KEN"});
        return fetch(port, path, more);
    }
    testing_support::Fetched post(const std::string& path, const std::string& body) {
        return fetch(port, path,
                     {"-X", "POST", "-H", "Authorization: Bearer T0KEN", "-H", "content-type: application/json",
                      "--data-binary", body});
    }
    // The name becomes the output file, so it must be unique within a test. The client's own limit
    // of 120 seconds is longer than the default wait of `eventually`, so within that wait an
    // ending comes from the server.
    std::unique_ptr<Child> stream(const std::string& name, std::string token = "T0KEN") {
        return std::make_unique<Child>(
            dir / (name + ".out"),
            std::vector<std::string>{testing_support::python(), (testing_support::support_dir() / "ws_client.py").string(),
                                     "127.0.0.1", std::to_string(port), "/v1/events", "--tls", "--timeout", "120",
                                     "--header", "Authorization: Bearer " + token});
    }
    // An unknown id counts as offline, which is also the answer for a phone that has been revoked.
    bool online(const srv::Remote& r, const std::string& id) {
        for (const auto& d : r.status().devices)
            if (d.id == id) return d.online;
        return false;
    }
    // Stays 0 until a test copies the server's port after `listen`.
    std::uint16_t port = 0;
};

// ---- jobs ----

TEST_F(PhoneRoutes, JobRecordsCarryNoLocalFiles) {
    model::Job job;
    job.id = 7;
    job.url = "https://example.com/v";
    job.title = "T";
    job.path = "/home/me/Videos/v.mp4";
    job.rec = model::Rec{.since = 1, .raw = "/work/raw.ts", .out = "/work/out.mp4", .secs = 3.0};
    const json::Value full = model::to_json(job);

    // `kept` says whether the thumbnail reaches the phone. A local path would tell it about the
    // computer's folders and be of no use there, so only links may pass.
    struct Case {
        std::optional<std::string> thumb;
        bool kept;
    };
    for (const Case& c : {Case{std::nullopt, false}, Case{"/home/me/.thumbs/v.jpg", false},
                          Case{"https://img.example.com/v.jpg", true}, Case{"http://img/v.jpg", true},
                          Case{"HTTPS://img.example.com/v.jpg", false}}) {
        SCOPED_TRACE(c.thumb.value_or("none"));
        job.thumb = c.thumb;
        const json::Value all = model::to_json(job);
        const json::Value phone = routes::job_json(job);
        // The removals must be replayed in the same order as in the record, "path" before "thumb",
        // because each one moves the last key and so changes what the next one finds.
        json::Value want = swapped(keys_of(all), "path");
        if (c.thumb && !c.kept) want = swapped(want, "thumb");
        EXPECT_EQ(keys_of(phone), want);
        // With no thumbnail set, the phone's record must do whatever the full record does, be it a
        // null entry or no entry.
        EXPECT_EQ(phone.contains("thumb"), c.thumb ? c.kept : all.contains("thumb"));
        EXPECT_EQ(keys_of(phone["rec"]), swapped(swapped(keys_of(all["rec"]), "raw"), "out"));
        // All remaining values must be the same as in the full record. "rec" is left out because
        // it lost two keys of its own, checked just above.
        for (auto it = phone.begin(); it != phone.end(); ++it)
            if (it.key() != "rec") {
                EXPECT_EQ(it.value(), all.at(it.key())) << it.key();
            }
    }
    EXPECT_EQ(full["title"], "T");
}

TEST_F(PhoneRoutes, PhonesAddJobsWithWebLinksOnly) {
    pair("T0KEN");
    auto r = make();
    r.listen();
    port = *r.status().port;

    // The blanks and the newline around the link must be gone from both the answer and the stored
    // request; in the raw string `\n` is the JSON escape and not a line break.
    auto added = post("/v1/jobs", R"({"url":"  https://127.0.0.1:9/clip.mp4 \n"})");
    ASSERT_EQ(added.status, 200) << added.body;
    auto job = json::parse(added.body);
    EXPECT_EQ(job["url"], "https://127.0.0.1:9/clip.mp4");
    EXPECT_FALSE(job.contains("path"));
    auto stored = core().job(job["id"].get<std::uint64_t>());
    ASSERT_TRUE(stored);
    // The origin names the phone, so a job on the desktop can be traced to the device that sent
    // it; the job's first log line says the same in words.
    EXPECT_EQ(stored->req.origin, "remote:Pixel");
    EXPECT_EQ(stored->req.url, "https://127.0.0.1:9/clip.mp4");
    // A body with only a link leaves each option unset, so the desktop's own defaults apply.
    EXPECT_FALSE(stored->req.audio_only);
    EXPECT_FALSE(stored->req.preset);
    EXPECT_FALSE(stored->req.quality);
    EXPECT_FALSE(stored->req.format);
    ASSERT_FALSE(stored->log.empty());
    EXPECT_EQ(stored->log.front().text, "来自 Pixel：https://127.0.0.1:9/clip.mp4");

    const std::string link_sentence = "链接好像不完整，检查一下是不是少复制了开头的 https://";
    // The fixed beginning is 20 characters long, so the filling of 4077 brings the link to 4097,
    // which must be refused as incomplete.
    const std::string long_link = "https://example.com/" + std::string(4097 - 20, 'a');
    struct Case {
        std::string body;
        int status;
        std::string error;
    };
    // Two kinds of refusal: a text that is no web link gets the sentence about the link, while a
    // body with an unexpected field or no link at all is a malformed request. A field that is not
    // accepted is refused even when its value is null.
    const Case cases[] = {
        {R"({"url":"example.com/clip.mp4"})", 400, link_sentence},
        {R"({"url":"ftp://example.com/clip.mp4"})", 400, link_sentence},
        {R"({"url":")" + long_link + R"("})", 400, link_sentence},
        {R"({"url":"   "})", 400, link_sentence},
        {R"({"url":"https://example.com/a","title":"x"})", 400, "请求的格式不对"},
        {R"({"url":"https://example.com/a","audio_only":null})", 400, "请求的格式不对"},
        {R"({})", 400, "请求的格式不对"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        auto got = post("/v1/jobs", c.body);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(json::parse(got.body)["error"], c.error);
    }
    // node's URL agrees on which texts are absolute links.
    auto node = run({"node", "-e",
                     "for (const t of ['example.com/clip.mp4','ftp://example.com/a','HTTPS://Example.com/a','mailto:a@b'])"
                     "{ let ok = false; try { const u = new URL(t); ok = u.protocol === 'http:' || u.protocol === 'https:'; } "
                     "catch (e) {} console.log(ok) }"});
    EXPECT_EQ(node.out, "false\nfalse\ntrue\nfalse\n");
    // The scheme may be in capitals, and a mail address is an absolute URL but no web link, so it
    // is refused.
    for (auto [text, ok] : {std::pair{"example.com/clip.mp4", false}, {"ftp://example.com/a", false},
                            {"HTTPS://Example.com/a", true}, {"mailto:a@b", false}})
        EXPECT_EQ(routes::is_web_link(text), ok) << text;

    // The core's own refusals come back as failures.
    auto two = post("/v1/jobs", R"({"url":"https://a.example/1 https://b.example/2"})");
    EXPECT_EQ(two.status, 400);
    EXPECT_EQ(json::parse(two.body)["code"], "FAILED");
    auto preset = post("/v1/jobs", R"({"url":"https://a.example/1","preset":"nope"})");
    EXPECT_EQ(preset.status, 400);
    EXPECT_EQ(json::parse(preset.body)["code"], "FAILED");
    r.stop();
}

TEST_F(PhoneRoutes, ActionsVariantsAndEntries) {
    pair("T0KEN");
    auto r = make();
    r.listen();
    port = *r.status().port;
    auto job = json::parse(post("/v1/jobs", R"({"url":"https://example.com/a"})").body);
    const std::string id = std::to_string(job["id"].get<std::uint64_t>());
    const auto code_of = [](const testing_support::Fetched& f) { return json::parse(f.body)["code"].get<std::string>(); };

    struct Case {
        std::string path, body;
        int status;
        std::string code;  // empty: {"ok":true}
    };
    // The first case pairs a bad id with a body that is no JSON and expects 404, which shows that
    // the job is looked up before the body is read. "stop" is a known word and fails because
    // nothing is being recorded, while "pick" is not a word at all.
    const Case cases[] = {
        {"/v1/jobs/abc/action", "not json", 404, "NOT_FOUND"},
        {"/v1/jobs/99999/action", R"({"action":"pause"})", 404, "NOT_FOUND"},
        {"/v1/jobs/" + id + "/action", R"({"action":"pick"})", 400, "BAD_REQUEST"},
        {"/v1/jobs/" + id + "/action", R"({"action":"stop"})", 400, "NOT_RECORDING"},
        {"/v1/jobs/" + id + "/variant", R"({"index":-1})", 400, "BAD_REQUEST"},
        {"/v1/jobs/" + id + "/variant", R"({"index":1.5})", 400, "BAD_REQUEST"},
        {"/v1/jobs/" + id + "/variant", R"({"index":"1"})", 400, "BAD_REQUEST"},
        {"/v1/jobs/" + id + "/variant", R"({"index":99})", 200, ""},
        {"/v1/jobs/" + id + "/entries", R"({"ids":[]})", 400, "FAILED"},
        {"/v1/jobs/" + id + "/entries", R"({"ids":[1]})", 400, "BAD_REQUEST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        auto got = post(c.path, c.body);
        EXPECT_EQ(got.status, c.status);
        if (c.code.empty()) {
            EXPECT_EQ(got.body, R"({"ok":true})");
        } else {
            EXPECT_EQ(code_of(got), c.code);
        }
    }
    // Compares with the record from the moment the job was added, so it also shows that none of
    // the refused requests left a trace.
    EXPECT_EQ(routes::job_json(*core().job(std::stoull(id))), job) << "a variant beyond the list changes nothing";

    // Every word reaches the core: none is refused as a bad body.
    for (const char* word : {"toggle", "pause", "resume", "now", "up", "down", "cancel", "retry", "segretry",
                             "pickgo", "stop", "remove"}) {
        auto got = post("/v1/jobs/" + id + "/action", std::string(R"({"action":")") + word + R"("})");
        // The core may refuse a word that does not fit the job's state, and that is fine. Only
        // BAD_REQUEST would mean the route does not know the word; statuses other than 400 become
        // an empty text and pass.
        EXPECT_NE(got.status == 400 ? code_of(got) : "", "BAD_REQUEST") << word;
    }
    EXPECT_FALSE(core().job(std::stoull(id)));
    EXPECT_EQ(get("/v1/jobs").body.substr(0, 1), "[");
    r.stop();
}

// A playlist that waits for a choice among three entries: the chosen two become jobs, and
// phones see the list job leave.
TEST_F(PhoneRoutes, ChoosingEntriesOfAWaitingPlaylist) {
    pair("T0KEN");
    // The variable is set before the fake tool starts, since a child process takes its environment
    // from this one at its start.
    testing_support::ScopedEnv base("FAKE_LIST_BASE", "http://127.0.0.1:9");
    json::Value patch = json::Value::object();
    patch["ytdlpPath"] = testing_support::fake_tool("yt-dlp-list");
    (void)core().patch_settings(patch);
    auto r = make();
    r.listen();
    port = *r.status().port;
    auto added = post("/v1/jobs", R"({"url":"https://site.test/list/1"})");
    ASSERT_EQ(added.status, 200) << added.body;
    const auto id = json::parse(added.body)["id"].get<std::uint64_t>();
    // The job is started by hand and waited for, so the test goes on only when the job has stopped
    // to ask which entries to take.
    queue::start(core(), id);
    auto waiting = core().wait(id);
    ASSERT_TRUE(waiting->choose);
    ASSERT_EQ(waiting->entries.size(), 3u);

    // The stream is opened before the choice, so the removal has to arrive as a message; a phone
    // connecting later would only get a list without the job.
    auto a = stream("a");
    ASSERT_TRUE(eventually([&] { return !frames_of(*a).texts.empty(); }));
    // The ids are texts. Entries 1 and 3 of the three lead to a.mp4 and c.mp4, in the order of the
    // list.
    auto chosen = post("/v1/jobs/" + std::to_string(id) + "/entries", R"({"ids":["1","3"]})");
    ASSERT_EQ(chosen.status, 200) << chosen.body;
    auto records = json::parse(chosen.body);
    ASSERT_EQ(records.size(), 2u) << chosen.body;
    EXPECT_EQ(records[0]["url"], "http://127.0.0.1:9/a.mp4");
    EXPECT_EQ(records[1]["url"], "http://127.0.0.1:9/c.mp4");
    for (const auto& record : records) {
        EXPECT_FALSE(record.contains("path"));
        EXPECT_TRUE(core().job(record["id"].get<std::uint64_t>()));
    }
    EXPECT_FALSE(core().job(id));
    EXPECT_TRUE(eventually([&] {
        // Other messages may come before or after the removal, so the loop looks through them all
        // for this job's id.
        for (const auto& t : frames_of(*a).texts)
            if (t["type"] == "job_removed" && t["id"] == id) return true;
        return false;
    }));
    r.stop();
}

// ---- the event stream ----

TEST_F(PhoneRoutes, TheEventStreamFollowsTheQueue) {
    two_phones();
    // A short period, so that two pings arrive within the test's patience.
    auto r = make([](srv::Opts& o) { o.ping_period = std::chrono::milliseconds(300); });
    r.listen();
    port = *r.status().port;
    (void)post("/v1/jobs", R"({"url":"https://example.com/first"})");

    auto a = stream("a");
    ASSERT_TRUE(eventually([&] { return !frames_of(*a).texts.empty(); }));
    auto first = frames_of(*a).texts.front();
    // A stream opens with the whole list, which here holds the one job added before it. Later
    // messages carry only changes.
    EXPECT_EQ(first["type"], "jobs");
    EXPECT_EQ(first["jobs"].size(), 1u);
    EXPECT_TRUE(eventually([&] { return online(r, "dev1"); }));
    EXPECT_FALSE(online(r, "dev2"));

    // A phone's add, then events phones see and do not see, in order.
    (void)post("/v1/jobs", R"({"url":"https://example.com/second"})");
    // The settings, notice and task events must not reach the phone, and the two after them must.
    // As all go down the same stream in order, a "library" at the end proves that the three were
    // dropped and not just late.
    core().emit(model::Event{model::event::Settings{}});
    core().emit(model::Event{model::event::Notice{"k", "t", "x"}});
    core().emit(model::Event{model::event::Task{json::Value::object()}});
    core().emit(model::Event{model::event::Finished{.id = 3, .title = "Done", .path = "/x", .asset_id = std::nullopt}});
    core().emit_library();
    ASSERT_TRUE(eventually([&] { return types_of(frames_of(*a)).size() >= 4; }));
    auto f = frames_of(*a);
    EXPECT_EQ(types_of(f), (std::vector<std::string>{"jobs", "job", "finished", "library"}));
    EXPECT_FALSE(f.texts[1]["job"].contains("path"));
    // The local path is left out of the message, while the missing asset id stays as an explicit
    // null.
    EXPECT_EQ(f.texts[2].dump(), R"({"type":"finished","id":3,"title":"Done","asset_id":null})");
    EXPECT_TRUE(eventually([&] { return frames_of(*a).pings >= 2; }));

    // A second stream of the same phone; when it vanishes the first still counts.
    auto b = stream("b");
    ASSERT_TRUE(eventually([&] { return !frames_of(*b).texts.empty(); }));
    // The count is of streams and not of phones. A plain flag would show the phone offline as soon
    // as one of its two streams ended.
    EXPECT_EQ(r.shared()->online.lock()->at("dev1"), 2);
    b->kill_now();
    ASSERT_TRUE(eventually([&] { return r.shared()->online.lock()->at("dev1") == 1; }));
    EXPECT_TRUE(online(r, "dev1"));

    // Revoking another phone leaves the stream open; revoking this one closes it.
    r.revoke("dev2");
    // Silence would prove nothing, so an event is sent after the revocation: its arrival as the
    // fifth message shows that the stream still works.
    core().emit_library();
    ASSERT_TRUE(eventually([&] { return types_of(frames_of(*a)).size() >= 5; }));
    EXPECT_FALSE(frames_of(*a).close);
    r.revoke("dev1");
    ASSERT_TRUE(eventually([&] { return frames_of(*a).close.has_value(); }));
    // The codes 4000 to 4999 are free for applications in the WebSocket standard. This one tells
    // the phone that its pairing is gone, as opposed to 4002 for a server that stopped.
    EXPECT_EQ((*frames_of(*a).close)["close"], 4001);
    EXPECT_EQ((*frames_of(*a).close)["reason"], "revoked");
    // The entry remains in the map with the value 0, so `at` does not throw.
    EXPECT_TRUE(eventually([&] { return !online(r, "dev1") && r.shared()->online.lock()->at("dev1") == 0; }));
    r.stop();
}

// Streams racing a revocation: each one that was upgraded is closed with 4001, and none passes
// on anything that happens after the revocation.
TEST_F(PhoneRoutes, NoStreamOutlivesARevocation) {
    pair("T0KEN");
    auto r = make();
    r.listen();
    port = *r.status().port;
    // Each round revokes the device, so a copy is kept to put back for the next one with the same
    // id and token.
    const auto device = r.shared()->store.lock()->devices.front().clone();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // Puts the device back in memory only. `has_device` comes first and apart, since the
        // device is still there in the first round.
        if (!r.shared()->has_device("dev1")) r.shared()->store.lock()->devices.push_back(device.clone());
        std::vector<std::unique_ptr<Child>> streams;
        for (int i = 0; i < 10; ++i) {
            streams.push_back(stream("r" + std::to_string(round) + "s" + std::to_string(i)));
            // The clients are started without waiting, so at this moment the seven so far may be
            // anywhere between starting up and streaming. The three that follow meet a token
            // already revoked.
            if (i == 6) r.revoke("dev1");
        }
        // An event after the revocation: a stream that survived would pass it on as "library",
        // which the check of the types below would catch.
        core().emit_library();
        for (auto& s : streams) {
            // A client that was not upgraded prints a line with a "status" instead of frames; such
            // a stream owes no Close frame.
            auto refused = [&] {
                for (const auto& line : s->lines())
                    if (line.contains("status")) return true;
                return false;
            };
            // The limit is well under the client's own 120 seconds, so a connection that ends in
            // time was ended by the server.
            ASSERT_TRUE(eventually([&] { return refused() || frames_of(*s).close || frames_of(*s).eof; },
                                   std::chrono::seconds(30)))
                << "a stream outlived the revocation";
            auto f = frames_of(*s);
            // An upgraded stream that ended without a Close frame fails here, although the wait
            // above accepted its end.
            if (!refused()) {
                ASSERT_TRUE(f.close);
                EXPECT_EQ((*f.close)["close"], 4001);
            }
            for (const auto& type : types_of(f)) EXPECT_EQ(type, "jobs");
        }
        EXPECT_TRUE(eventually([&] {
            // The guard lives only for one call of the condition, so the server can take the lock
            // between two looks and bring the count down. A phone that never got a stream has no
            // entry at all.
            auto counts = r.shared()->online.lock();
            return !counts->contains("dev1") || counts->at("dev1") == 0;
        }));
    }
    r.stop();
}

// One phone keeps within its share of streams, the oldest making way, so another phone can
// always follow the queue.
TEST_F(PhoneRoutes, APhoneHoldsAFewStreamsAndTheOldestMakesWay) {
    two_phones();
    auto r = make();
    r.listen();
    port = *r.status().port;
    std::vector<std::unique_ptr<Child>> mine;
    // Runs one stream beyond the limit. Each one is seen to work before the next opens, so the
    // first is certainly the oldest.
    for (std::size_t i = 0; i <= srv::STREAMS_PER_PHONE; ++i) {
        mine.push_back(stream("mine" + std::to_string(i)));
        ASSERT_TRUE(eventually([&] { return !frames_of(*mine.back()).texts.empty(); }));
    }
    ASSERT_TRUE(eventually([&] { return frames_of(*mine.front()).close.has_value(); }));
    // 1008 is the standard's code for a broken policy. It is not 4001, since the phone is still
    // paired and may connect again.
    EXPECT_EQ((*frames_of(*mine.front()).close)["close"], 1008);
    EXPECT_TRUE(eventually([&] { return r.shared()->online.lock()->at("dev1") == std::int64_t(srv::STREAMS_PER_PHONE); }));
    for (std::size_t i = 1; i < mine.size(); ++i) EXPECT_FALSE(frames_of(*mine[i]).close) << i;

    auto other = stream("other", "OTHER");
    ASSERT_TRUE(eventually([&] { return !frames_of(*other).texts.empty(); }));
    core().emit_library();
    // Two messages each, the opening list and this event, show that the remaining streams are
    // alive and not merely without a Close frame.
    for (std::size_t i = 1; i < mine.size(); ++i)
        EXPECT_TRUE(eventually([&] { return types_of(frames_of(*mine[i])).size() == 2; })) << i;
    r.stop();
}

TEST_F(PhoneRoutes, StoppingClosesStreamsWhileTheHookReadsTheStatus) {
    pair("T0KEN");
    // The hook needs the server that `make` is still building, so it goes through a pointer that
    // stays null until there is something to point at.
    srv::Remote* self = nullptr;
    std::atomic<int> asked{0};
    auto r = make([&](srv::Opts& o) {
        o.on_change = [&] {
            // Reading the status from inside the hook takes the server's locks, so the hook must
            // be called with none of them held; otherwise `stop` would hang here.
            if (self) (void)self->status();
            ++asked;
        };
    });
    self = &r;
    r.listen();
    port = *r.status().port;

    // Without Upgrade headers: the HTTP layer's plain refusal, or the token check's answer.
    auto plain = get("/v1/events");
    // 426 means that an upgrade is required. The token is checked first, which is why the request
    // without one gets 401 in the server's own JSON form.
    EXPECT_EQ(plain.status, 426);
    EXPECT_FALSE(plain.header("content-type").value_or("").starts_with("application/json"));
    auto anonymous = fetch(port, "/v1/events");
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(json::parse(anonymous.body)["code"], "UNAUTHORIZED");

    auto a = stream("a");
    ASSERT_TRUE(eventually([&] { return !frames_of(*a).texts.empty(); }));
    // The phone must be counted online before the stop, so that the stop has a count to take back.
    ASSERT_TRUE(eventually([&] { return online(r, "dev1"); }));
    const auto started = std::chrono::steady_clock::now();
    r.stop();
    // The bound is generous, but a stop that waited for the phone to leave on its own would go
    // past it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_TRUE(eventually([&] { return frames_of(*a).close.has_value() || frames_of(*a).eof; }));
    auto f = frames_of(*a);
    ASSERT_TRUE(f.close);
    EXPECT_EQ((*f.close)["close"], 4002);
    EXPECT_EQ((*f.close)["reason"], "stopped");
    EXPECT_FALSE(online(r, "dev1"));
    // At least two calls, since the phone came online and went offline again.
    EXPECT_GE(asked.load(), 2);
    // The server is destroyed after this line, and a late call of the hook must not ask it for its
    // status.
    self = nullptr;
}

// A phone that connects while the server stops: its stream ends without a Close frame and
// never counts the phone online.
TEST_F(PhoneRoutes, AStreamOpenedWhileStoppingEndsWithoutAWord) {
    pair("T0KEN");
    srv::Remote* self = nullptr;
    // These and `late` are declared before the server, so they outlive it and the hook can use
    // them up to its last call.
    std::atomic<bool> stopping{false}, first_gone{false}, late_online{false};
    std::unique_ptr<Child> late;
    auto r = make([&](srv::Opts& o) {
        // Acts in two phases. The first call that finds the phone offline during the stop opens
        // the late stream and waits for it; the calls after that only note whether the phone was
        // counted online again.
        o.on_change = [&] {
            if (!self || !stopping) return;
            const bool on = online(*self, "dev1");
            if (first_gone) {
                if (on) late_online = true;
                return;
            }
            if (on) return;
            // The first stream has just said goodbye and the server is stopping: a phone
            // connects now, and this hook holds the stop until that stream has ended.
            first_gone = true;
            late = stream("late");
            // Long enough for a starved machine to start the client's interpreter.
            (void)eventually([&] { return !late->lines().empty(); }, std::chrono::seconds(80));
        };
    });
    self = &r;
    r.listen();
    port = *r.status().port;
    auto a = stream("a");
    ASSERT_TRUE(eventually([&] { return !frames_of(*a).texts.empty(); }));
    ASSERT_TRUE(eventually([&] { return online(r, "dev1"); }));
    // Set only once the first stream is counted, so the hook's calls while that stream came up do
    // nothing.
    stopping = true;
    r.stop();
    self = nullptr;
    ASSERT_TRUE(first_gone);
    ASSERT_TRUE(late);
    auto f = frames_of(*late);
    // The connection ended, yet with neither a Close frame nor a list: the upgrade was accepted,
    // but the stream never began its work.
    EXPECT_TRUE(f.eof);
    EXPECT_FALSE(f.close);
    EXPECT_TRUE(f.texts.empty());
    EXPECT_FALSE(late_online);
    EXPECT_FALSE(online(r, "dev1"));
    ASSERT_TRUE(eventually([&] { return frames_of(*a).close.has_value(); }));
    EXPECT_EQ((*frames_of(*a).close)["close"], 4002);
}

TEST_F(PhoneRoutes, AStreamThatFellBehindGetsTheWholeListAgain) {
    pair("T0KEN");
    auto r = make();
    r.listen();
    port = *r.status().port;
    auto a = stream("a");
    ASSERT_TRUE(eventually([&] { return !frames_of(*a).texts.empty(); }));

    // The phone reads nothing while far more events than the channel holds go by, each big
    // enough that the socket fills long before.
    a->signal(SIGSTOP);
    model::Job big;
    big.id = 424242;
    big.url = "https://example.com/big";
    big.title = std::string(32 * 1024, 't');
    // One shared snapshot serves all the events, so the thousands of entries in the channel cost
    // pointers and not copies of the large title.
    auto snapshot = std::make_shared<const model::Job>(big);
    // The 600 events beyond the channel's capacity alone come to almost 19 MiB at 32 KiB each, so
    // the stream has to miss some of them.
    for (std::size_t i = 0; i < queue::EVENT_CAPACITY + 600; ++i) core().emit(model::Event{model::event::Job{snapshot}});
    a->signal(SIGCONT);
    ASSERT_TRUE(eventually([&] {
        auto t = types_of(frames_of(*a));
        // The first list is the one each stream opens with. A second one means that the server
        // noticed the gap and sent the whole state instead of going on with changes missing.
        return std::count(t.begin(), t.end(), "jobs") >= 2;
    }));
    r.stop();
}

// ---- the library ----

class PhoneLibrary : public PhoneRoutes {
protected:
    // The size is 0 for anything but a regular file, so items can also be made for missing files,
    // folders and pipes, where `file_size` might throw.
    std::int64_t add_item(const std::string& title, const std::filesystem::path& path,
                          std::optional<std::filesystem::path> thumb = std::nullopt, std::vector<std::string> tags = {}) {
        library::NewAsset a;
        a.kind = "video";
        a.title = title;
        a.path = path;
        a.format = "mp4";
        a.size = std::filesystem::is_regular_file(path) ? std::filesystem::file_size(path) : 0;
        a.thumb = std::move(thumb);
        a.tags = std::move(tags);
        return core().library().add(a);
    }
};

TEST_F(PhoneLibrary, ItemsArePagedWithoutTheirPaths) {
    pair("T0KEN");
    write_text(dir / "thumb.jpg", "jpeg");
    write_text(dir / "gone.jpg", "jpeg");
    const auto with_thumb = add_item("alpha beta", dir / "a.mp4", dir / "thumb.jpg", {"red"});
    const auto deleted_thumb = add_item("gamma", dir / "b.mp4", dir / "gone.jpg");
    const auto no_thumb = add_item("delta", dir / "c.mp4");
    // Removed only after the item was added, so the library still names a thumbnail that is no
    // longer there.
    std::filesystem::remove(dir / "gone.jpg");

    auto asset = *core().library().get(with_thumb);
    const json::Value full = library::to_json(asset);
    const json::Value phone = routes::asset_json(asset);
    // The phone's record loses "path" and then "thumb", and gets "hasThumb" at the end. The flag
    // follows the disk: it is false for the item whose thumbnail was deleted.
    json::Value want = swapped(swapped(keys_of(full), "path"), "thumb");
    want.push_back("hasThumb");
    EXPECT_EQ(keys_of(phone), want);
    EXPECT_EQ(phone["hasThumb"], true);
    EXPECT_EQ(routes::asset_json(*core().library().get(deleted_thumb))["hasThumb"], false);
    EXPECT_EQ(routes::asset_json(*core().library().get(no_thumb))["hasThumb"], false);

    struct Case {
        std::string query;
        proto::LibQuery want;
        bool ok;
    };
    // The reader is strict: an unknown field, a repeated one, an empty number or a fraction is an
    // error and not ignored. A `+` stands for a blank. Negative days pass, while a negative limit
    // does not.
    const Case reads[] = {
        {"", {}, true},
        {"limit=0", {.limit = 0}, true},
        {"q=a+b&tag=red&days=-3&offset=2", {.q = "a b", .tag = "red", .days = -3, .offset = 2}, true},
        {"limit=-1", {}, false},
        {"limit=", {}, false},
        {"limit=1.5", {}, false},
        {"q=a&q=b", {}, false},
        {"colour=red", {}, false},
    };
    for (const auto& c : reads) {
        SCOPED_TRACE(c.query);
        if (!c.ok) {
            // Any exception will do here; the request further down shows that the route turns it
            // into a 400.
            EXPECT_THROW((void)proto::read_lib_query(c.query), std::exception);
            continue;
        }
        auto got = proto::read_lib_query(c.query);
        EXPECT_EQ(got.q, c.want.q);
        EXPECT_EQ(got.tag, c.want.tag);
        EXPECT_EQ(got.days, c.want.days);
        EXPECT_EQ(got.limit, c.want.limit);
        EXPECT_EQ(got.offset, c.want.offset);
    }

    auto r = make();
    r.listen();
    port = *r.status().port;
    auto all = json::parse(get("/v1/library").body);
    EXPECT_EQ(all["total"], 3);
    EXPECT_EQ(all["items"].size(), 3u);
    for (const auto& item : all["items"]) {
        EXPECT_FALSE(item.contains("path"));
        EXPECT_FALSE(item.contains("thumb"));
    }
    // A limit of 0 is read as it stands but raised to 1 when the page is made.
    EXPECT_EQ(json::parse(get("/v1/library?limit=0").body)["items"].size(), 1u);
    EXPECT_EQ(json::parse(get("/v1/library?tag=red").body)["total"], 1);
    // A page beyond the end is empty and no error, and the total still counts all three, so the
    // phone knows where the list ends.
    auto past = json::parse(get("/v1/library?offset=10").body);
    EXPECT_EQ(past["items"].size(), 0u);
    EXPECT_EQ(past["total"], 3);
    auto bad = get("/v1/library?limit=-1");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(json::parse(bad.body)["error"], "请求的格式不对");

    auto one = get("/v1/library/" + std::to_string(with_thumb));
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(json::parse(one.body), phone);
    // The third one is 2 to the power of 64, one more than an unsigned 64-bit number holds. Ids
    // that cannot be read get the same 404 as an id that does not exist.
    for (const std::string id : {"abc", "-1", "18446744073709551616", "999"}) {
        auto missing = get("/v1/library/" + id);
        EXPECT_EQ(missing.status, 404) << id;
        EXPECT_EQ(json::parse(missing.body)["error"], "找不到了，可能已经在电脑上删掉");
    }
    r.stop();
}

TEST_F(PhoneLibrary, PagesHoldSixtyItemsUnlessAskedAndTwoHundredAtMost) {
    pair("T0KEN");
    // One more item than the largest page, so the cap of 200 shows in the result. The files need
    // not exist, as only the records are listed.
    for (int i = 0; i < 201; ++i) (void)add_item("item " + std::to_string(i), dir / ("v" + std::to_string(i) + ".mp4"));
    auto r = make();
    r.listen();
    port = *r.status().port;
    struct Case {
        std::string query;
        std::size_t items;
    };
    // The last case asks for 7 items from offset 199; of the 201 only two are left.
    for (const Case& c : {Case{"", 60}, Case{"?limit=0", 1}, Case{"?limit=1000", 200}, Case{"?limit=200", 200},
                          Case{"?limit=7&offset=199", 2}}) {
        auto page = get("/v1/library" + c.query);
        ASSERT_EQ(page.status, 200) << c.query << page.body;
        auto body = json::parse(page.body);
        EXPECT_EQ(body["items"].size(), c.items) << c.query;
        EXPECT_EQ(body["total"], 201) << c.query;
    }
    r.stop();
}

// ---- files ----

TEST_F(PhoneLibrary, FilesAreServedByRange) {
    pair("T0KEN");
    std::string bytes;
    // Neighbouring bytes differ and the pattern repeats only after 26, so a range that is off by a
    // few bytes does not compare equal.
    for (int i = 0; i < 1000; ++i) bytes += static_cast<char>('a' + i % 26);
    const auto path = dir / "Clip été 1.MP4";
    write_text(path, bytes);
    write_text(dir / "empty.mp4", "");
    write_text(dir / "t.png", "png");
    const auto item = add_item("clip", path, dir / "t.png");
    const auto empty = add_item("empty", dir / "empty.mp4");
    auto r = make();
    r.listen();
    port = *r.status().port;
    const std::string file = "/v1/library/" + std::to_string(item) + "/file";

    struct Case {
        std::string range;
        int status;
        std::string content_range;
        std::size_t first, length;
    };
    // Ends beyond the file are clipped: 900-5000 gives 900-999, and the last 5000 bytes are the
    // whole file. A range that can match nothing gets 416. Several ranges, another unit or a
    // malformed text are ignored and the whole file is sent. Blanks around the numbers are
    // accepted, a blank before the equals sign is not.
    const Case cases[] = {
        {"", 200, "", 0, 1000},
        {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=100-199", 206, "bytes 100-199/1000", 100, 100},
        {"bytes=900-5000", 206, "bytes 900-999/1000", 900, 100},
        {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
        {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=-0", 416, "bytes */1000", 0, 0},
        {"bytes=1000-", 416, "bytes */1000", 0, 0},
        {"bytes=5-3", 416, "bytes */1000", 0, 0},
        {"bytes=0-1,5-6", 200, "", 0, 1000},
        {"bytes=abc", 200, "", 0, 1000},
        {"items=0-5", 200, "", 0, 1000},
        {"bytes=-", 200, "", 0, 1000},
        {"bytes= 5 - 9", 206, "bytes 5-9/1000", 5, 5},
        {"bytes =5-9", 200, "", 0, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        std::vector<std::string> args;
        if (!c.range.empty()) args = {"-H", "Range: " + c.range};
        auto got = get(file, args);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.header("content-range").value_or(""), c.content_range);
        // The body is then an error record and not file content, so the checks below do not apply.
        if (c.status == 416) {
            EXPECT_EQ(json::parse(got.body)["code"], "RANGE");
            continue;
        }
        EXPECT_EQ(got.header("content-length"), std::to_string(c.length));
        EXPECT_EQ(got.body, bytes.substr(c.first, c.length));
        EXPECT_EQ(got.header("content-type"), "video/mp4");
        EXPECT_EQ(got.header("accept-ranges"), "bytes");
        EXPECT_EQ(got.header("content-disposition"), "attachment; filename*=UTF-8''Clip%20%C3%A9t%C3%A9%201.MP4");
    }

    // If-Range: the current validator keeps the range, anything else sends everything.
    const std::string etag = *get(file).header("etag");
    // If-Range protects a resumed download: when the file has changed since, the phone must get
    // all of it, as old and new parts would not fit together.
    EXPECT_EQ(get(file, {"-H", "Range: bytes=0-9", "-H", "If-Range: " + etag}).status, 206);
    EXPECT_EQ(get(file, {"-H", "Range: bytes=0-9", "-H", "If-Range: \"other\""}).status, 200);
    auto head = get(file, {"-I"});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "1000");

    // An empty file has no bytes to range over.
    const std::string empty_file = "/v1/library/" + std::to_string(empty) + "/file";
    // Even the first byte lies beyond the end of an empty file, hence 416. A suffix range on it is
    // ignored instead and answers 200 with no bytes.
    EXPECT_EQ(get(empty_file, {"-H", "Range: bytes=0-"}).status, 416);
    auto ignored = get(empty_file, {"-H", "Range: bytes=-5"});
    EXPECT_EQ(ignored.status, 200);
    EXPECT_EQ(ignored.body, "");

    // The thumbnail is never a download.
    auto thumb = get("/v1/library/" + std::to_string(item) + "/thumb");
    EXPECT_EQ(thumb.status, 200);
    EXPECT_EQ(thumb.header("content-type"), "image/png");
    EXPECT_FALSE(thumb.header("content-disposition"));

    // A file past 4 GiB is ranged at its end; a phone that leaves mid-file lets it go.
    const auto huge = dir / "huge.mp4";
    {
        std::ofstream(huge).close();
        // Resizing makes the file long without writing its content, so on most file systems it
        // takes hardly any space. Its size is 4294967296 + 10 bytes.
        std::filesystem::resize_file(huge, (std::uint64_t{4} << 30) + 10);
    }
    const auto huge_item = add_item("huge", huge);
    const std::string huge_file = "/v1/library/" + std::to_string(huge_item) + "/file";
    // The start is 4 past the 32-bit limit, so an offset kept in 32 bits would wrap round to 4.
    // From 4294967300 to the last byte, 4294967305, there are six bytes, all zero.
    auto tail = get(huge_file, {"-H", "Range: bytes=4294967300-"});
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.header("content-range"), "bytes 4294967300-4294967305/4294967306");
    EXPECT_EQ(tail.body, std::string(6, '\0'));
    // Counts this process's descriptors that lead to the huge file, which works because the server
    // runs inside the test. The error code takes the place of an exception for descriptors that
    // close during the walk.
    auto open_on_huge = [&] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(e.path(), ec) == huge) ++n;
        }
        return n;
    };
    {
        // At 64 KiB a second the transfer would take many hours, so it is certainly under way when
        // the client is killed.
        Child slow(dir / "slow.out", {"curl", "-s", "-k", "--limit-rate", "64K", "-o", "/dev/null", "-H",
                                      "Authorization: Bearer T0KEN",
                                      "https://127.0.0.1:" + std::to_string(port) + huge_file});
        ASSERT_TRUE(eventually([&] { return open_on_huge() > 0; }));
        slow.kill_now();
    }
    EXPECT_TRUE(eventually([&] { return open_on_huge() == 0; }));

    // Nothing to send, at once: no thumbnail, a deleted file, a folder, a FIFO.
    std::filesystem::create_directory(dir / "folder.mp4");
    // Opening a pipe for reading waits until someone opens it for writing, which never happens
    // here. The file's kind has to be checked without such a wait, or the request would hang.
    ASSERT_EQ(::mkfifo((dir / "fifo.mp4").c_str(), 0600), 0);
    const auto deleted = add_item("deleted", dir / "deleted.mp4");
    const auto folder = add_item("folder", dir / "folder.mp4");
    const auto fifo = add_item("fifo", dir / "fifo.mp4");
    for (const std::string& p : {"/v1/library/" + std::to_string(empty) + "/thumb",
                                 "/v1/library/" + std::to_string(deleted) + "/file",
                                 "/v1/library/" + std::to_string(folder) + "/file",
                                 "/v1/library/" + std::to_string(fifo) + "/file"}) {
        auto got = get(p);
        EXPECT_EQ(got.status, 404) << p;
        EXPECT_EQ(json::parse(got.body)["code"], "NOT_FOUND") << p;
    }
    r.stop();
}

TEST_F(PhoneLibrary, FileHelpers) {
    struct stat st {};
    // The tag is the size and the time in milliseconds, both in hex: 1000 is 3e8 and
    // 1'700'000'000'123 is 18bcfe5687b. A change of a single byte in length or of one millisecond
    // gives another tag.
    EXPECT_EQ(routes::etag_of(1000, 1'700'000'000'123), "\"3e8-18bcfe5687b\"");
    EXPECT_NE(routes::etag_of(1001, 1'700'000'000'123), routes::etag_of(1000, 1'700'000'000'123));
    EXPECT_NE(routes::etag_of(1000, 1'700'000'000'124), routes::etag_of(1000, 1'700'000'000'123));
    // A file whose time is not known uses 0 in its place.
    EXPECT_EQ(routes::etag_of(0, std::nullopt), "\"0-0\"");
    (void)st;
    struct Mime {
        const char* path;
        const char* type;
    };
    // The extension is compared without regard to case, and an unknown or missing one falls back
    // to plain bytes.
    for (const Mime& m : {Mime{"a/CLIP.MP4", "video/mp4"}, Mime{"a.m4a", "audio/mp4"}, Mime{"a.Srt", "text/plain; charset=utf-8"},
                          Mime{"noext", "application/octet-stream"}, Mime{"a.xyz", "application/octet-stream"}})
        EXPECT_EQ(routes::mime_of(m.path), m.type) << m.path;
    // Letters, digits and `-._~` stay as they are and the rest is percent-encoded. A name that is
    // not valid UTF-8 cannot be labelled as such, so the plain word "file" stands in for all of
    // it.
    EXPECT_EQ(routes::disposition("/x/a b~-._.mp4"), "attachment; filename*=UTF-8''a%20b~-._.mp4");
    EXPECT_EQ(routes::disposition("/x/\xff.mp4"), "attachment; filename*=UTF-8''file");
}

// ---- probing ----

TEST_F(PhoneRoutes, ProbingALink) {
    pair("T0KEN");
    const auto media = dir / "site";
    std::filesystem::create_directories(media);
    ASSERT_EQ(run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1", "-pix_fmt",
                   "yuv420p", (media / "clip.mp4").string()})
                  .status,
              0);
    testing_support::TestServer site(media);
    auto r = make();
    r.listen();
    port = *r.status().port;

    const std::string link = site.url("/clip.mp4");
    // The blank in front and the escaped newline behind the link must be trimmed before the probe.
    auto got = post("/v1/probe", R"({"url":" )" + link + R"(\n"})");
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(json::parse(got.body)["kind"], "file");
    // The site's count of requests shows the cache at work: the second probe asks for the link
    // without the blanks and must not reach the site.
    const auto requests = site.requests().size();
    EXPECT_EQ(post("/v1/probe", R"({"url":")" + link + R"("})").status, 200);
    EXPECT_EQ(site.requests().size(), requests) << "answered from the cache";

    const std::string link_sentence = "链接好像不完整，检查一下是不是少复制了开头的 https://";
    struct Case {
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {R"({"url":"example.com/v"})", link_sentence},
        {R"({"url":"ftp://example.com/v"})", link_sentence},
        {R"({"url":"mailto:a@example.com"})", link_sentence},
        {R"({"link":"https://example.com/v"})", "请求的格式不对"},
        {R"({"url":"https://example.com/v","x":1})", "请求的格式不对"},
        {"", "请求的格式不对"},
    };
    for (const auto& c : cases) {
        auto bad = post("/v1/probe", c.body);
        EXPECT_EQ(bad.status, 400) << c.body;
        EXPECT_EQ(json::parse(bad.body)["error"], c.error) << c.body;
    }
    // A scheme in capitals is a web link: the probe runs (and fails here, the server speaking
    // plain HTTP) instead of the link being refused.
    auto capitals = post("/v1/probe", R"({"url":"HTTPS://127.0.0.1:)" + std::to_string(site.port()) + R"(/clip.mp4"})");
    EXPECT_EQ(capitals.status, 400) << capitals.body;
    EXPECT_NE(json::parse(capitals.body)["error"], link_sentence) << capitals.body;
    EXPECT_TRUE(json::parse(capitals.body).contains("code")) << capitals.body;
    // A link the probe refuses answers through the error shape with its code.
    auto refused = post("/v1/probe", R"({"url":")" + site.url("/missing.mp4") + R"("})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(json::parse(refused.body).contains("code"));
    r.stop();
}

// A page probe may take minutes: stopping does not wait for it, and it does not keep other
// requests waiting meanwhile.
TEST_F(PhoneRoutes, ProbesNeitherBlockOthersNorHoldUpStopping) {
    pair("T0KEN");
    const auto state = dir / "ytdlp";
    std::filesystem::create_directories(state);
    // The mode and the state folder reach the fake tool through its environment, so both are set
    // before the first probe starts one.
    testing_support::ScopedEnv mode("FAKE_YTDLP_MODE", "sleep-long");
    testing_support::ScopedEnv remember("FAKE_YTDLP_STATE", state.c_str());
    json::Value patch = json::Value::object();
    patch["ytdlpPath"] = testing_support::fake_tool("yt-dlp-scripted");
    (void)core().patch_settings(patch);
    i18n::set_current(i18n::Lang::ZhCN);
    testing_support::TestServer site(dir / "site");
    auto r = make();
    r.listen();
    port = *r.status().port;

    std::vector<std::unique_ptr<Child>> probes;
    // Each probe is a process of its own, because `fetch` returns only when the answer has come.
    for (int i = 0; i < 8; ++i) {
        probes.push_back(std::make_unique<Child>(
            dir / ("probe" + std::to_string(i) + ".out"),
            std::vector<std::string>{"curl", "-s", "-k", "--max-time", "120", "-X", "POST", "-H",
                                     "Authorization: Bearer T0KEN", "--data-binary",
                                     R"({"url":")" + site.url("/page/" + std::to_string(i)) + R"("})",
                                     "https://127.0.0.1:" + std::to_string(port) + "/v1/probe"}));
    }
    // The list is read again on each call, as the fake tools write their process ids there one
    // after another.
    auto pids = [&] {
        std::vector<pid_t> out;
        std::ifstream in(state / "pids");
        for (pid_t p; in >> p;) out.push_back(p);
        return out;
    };
    // Measuring starts only when all eight tools run; before that a quick answer would prove
    // nothing.
    ASSERT_TRUE(eventually([&] { return pids().size() == 8; }));

    // The probes hold their workers for minutes; a list of jobs is answered all the same. The
    // bounds are far above what the work takes, for a loaded machine, and far below the probes'
    // 300 s, which a request queued behind them or a stop waiting for them would take.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(get("/v1/jobs").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));

    const auto stopping = std::chrono::steady_clock::now();
    r.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(3));
    EXPECT_TRUE(eventually([&] {
        // Signal 0 is not delivered and only asks whether the process exists. A child that has
        // ended but was not reaped still exists in this sense, so stopping must also collect the
        // tools it ends.
        for (pid_t p : pids())
            if (::kill(p, 0) == 0) return false;
        return true;
    })) << "a page probe's yt-dlp outlived the server";
}

// ---- end to end ----

TEST_F(PhoneRoutes, APhoneDownloadsALinkAndFetchesTheFile) {
    // Unlike the tests above, this one needs the queue to run by itself. The options are set ahead
    // of this test's first call to `core()`, and the daily work is replaced by an empty thread.
    core_options = [](queue::Options& o) {
        o.scheduler = true;
        o.owner = true;
        o.tick = std::chrono::milliseconds(200);
        o.services.spawn_daily = [](const queue::Core&) { return std::jthread(); };
    };
    pair("T0KEN");
    const auto site = dir / "site";
    const auto saved = dir / "saved";
    std::filesystem::create_directories(site);
    std::filesystem::create_directories(saved);
    ASSERT_EQ(run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1", "-pix_fmt",
                   "yuv420p", (site / "clip.mp4").string()})
                  .status,
              0);
    testing_support::TestServer server(site);
    // The settings are copied, changed and set as a whole, so the other values stay as they were
    // while the download lands in the test's own folder.
    auto settings = core().settings();
    settings.save_dir = saved.string();
    core().set_settings(settings);
    i18n::set_current(i18n::Lang::ZhCN);
    auto r = make();
    r.listen();
    port = *r.status().port;

    // Opened before the job is added, so that the stream sees the job from its beginning.
    auto a = stream("a");
    ASSERT_TRUE(eventually([&] { return !frames_of(*a).texts.empty(); }));
    ASSERT_EQ(post("/v1/jobs", R"({"url":")" + server.url("/clip.mp4") + R"("})").status, 200);
    std::optional<json::Value> finished;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& t : frames_of(*a).texts)
                if (t["type"] == "finished") finished = t;
            return finished.has_value();
        },
        std::chrono::seconds(120)));
    // A number here means that the download was also entered in the library, and the same id
    // fetches the file further down.
    ASSERT_TRUE((*finished)["asset_id"].is_number()) << finished->dump();
    auto types = types_of(frames_of(*a));
    // Compares the first position of each type. If no "job" had come, `find` would give the end of
    // the list, which is behind "finished", and the check would fail.
    EXPECT_LT(std::find(types.begin(), types.end(), "job") - types.begin(),
              std::find(types.begin(), types.end(), "finished") - types.begin());
    for (const auto& t : frames_of(*a).texts) {
        if (t["type"] != "job") continue;
        EXPECT_FALSE(t["job"].contains("path"));
        if (t["job"].contains("rec") && t["job"]["rec"].is_object()) {
            EXPECT_FALSE(t["job"]["rec"].contains("raw"));
            EXPECT_FALSE(t["job"]["rec"].contains("out"));
        }
        // A download may have no thumbnail or a local one. In the second case the phone must not
        // see it, so whatever text does arrive has to be a link.
        if (t["job"].contains("thumb") && t["job"]["thumb"].is_string()) {
            EXPECT_TRUE(t["job"]["thumb"].get<std::string>().starts_with("http"));
        }
    }

    const auto id = (*finished)["asset_id"].get<std::int64_t>();
    auto listed = json::parse(get("/v1/library").body);
    ASSERT_EQ(listed["total"], 1);
    EXPECT_EQ(listed["items"][0]["id"], id);
    auto bytes = get("/v1/library/" + std::to_string(id) + "/file");
    EXPECT_EQ(bytes.status, 200);
    // The bytes have gone from the site through the download, the library and the file route, and
    // must come out exactly as they went in.
    EXPECT_EQ(bytes.body, testing_support::read_text(site / "clip.mp4"));
    for (const auto& job : json::parse(get("/v1/jobs").body)) EXPECT_FALSE(job.contains("path"));
    r.stop();
}

}  // namespace
}  // namespace remote_test
