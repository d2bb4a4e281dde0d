// Pages and sites saved in the browser, through the control API on 127.0.0.1: sessions
// prepared in a temporary data folder as the native-messaging host writes them, imported into
// a temporary save folder, then listed, opened and given a rebuilt project.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/api/api.hpp"
#include "core/base/i18n.hpp"
#include "core/sites/web.hpp"
#include "core/store/library.hpp"
#include "support/curl.hpp"
#include "support/test_support.hpp"
#include "tests/core/api/served_api.hpp"

namespace fs = std::filesystem;
using json::Value;
using testing_support::curl;
using testing_support::TempDir;

namespace {

// A temporary folder on another file system than /tmp, for the copies across volumes.
class ShmDir {
public:
    // mkdtemp writes the final name over the six X in place, so it gets the string's own buffer,
    // and tmpl names the created folder afterwards.
    ShmDir() {
        std::string tmpl = "/dev/shm/klipso-test-XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    // The error_code overload is used because an exception leaving a destructor would end the
    // whole test program.
    ~ShmDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    [[nodiscard]] const fs::path& path() const noexcept { return path_; }

private:
    fs::path path_;
};

// Missing parent folders are made first, so a test can name a nested file directly. An existing
// file is overwritten, and the temporary stream closes at the end of its statement, so the bytes
// are written before the function returns.
void web_write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// without an exception.
std::string web_read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Each test starts with a core on `data` that saves into `save`. Most tests put a session folder
// under the core's root, import it over HTTP and then look at the library item and the files. The
// base's TearDown closes the server and the core before the members here are destroyed, so the
// folders and `clock` outlive both.
class Web : public api_test::ServedApi {
protected:
    // The base sets the language first, since some tests compare localized messages. The long wait
    // lets an import request answer with its finished result, so that only the polling test has to
    // handle a pending answer.
    void SetUp() override {
        ServedApi::SetUp();
        open_on(data.path(), std::chrono::seconds(120));
    }

    // The core waits up to `wait` for an import session's files; settings save into `save`.
    void open_on(const fs::path& root, std::chrono::milliseconds wait) {
        // Capturing `wait` by reference is enough, as open() applies this function before it
        // returns. The clock function inside stays with the core, so it captures `this` and reads
        // the member instead.
        open(root, {}, api::default_services(), [&](queue::Options& o) {
            o.import_wait = wait;
            o.import_poll = std::chrono::milliseconds(5);
            // `clock` is looked up on every call, so a test may set it after the core is open.
            // While it is empty, the time is the system's, in milliseconds since the epoch.
            o.clock = [this] { return clock ? *clock : static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count()); };
        });
        // The settings are read, changed and stored whole, which keeps the other fields as they
        // were.
        auto s = core->settings();
        s.save_dir = save.path().string();
        core->set_settings(s);
    }
    // A wrong status is recorded without ending the test, and the parsed body is still returned.
    // An empty body becomes "null" first, because empty text is not valid JSON.
    Value ok(const std::string& path, const std::string& body) {
        auto got = post(path, body);
        EXPECT_EQ(got.status, 200) << path << " " << body << " " << got.body;
        return Value::parse(got.body.empty() ? "null" : got.body);
    }
    // Returns the error text of a 400 answer. With another status it returns "", so the caller's
    // comparison fails too and a body of another shape is not parsed.
    std::string error(const std::string& path, const std::string& body) {
        auto got = post(path, body);
        EXPECT_EQ(got.status, 400) << body << " " << got.body;
        return got.status == 400 ? Value::parse(got.body)["error"].get<std::string>() : "";
    }
    // Builds the path only. The session exists once a test writes something below it, and `core`
    // must be open when this is called.
    fs::path session(const std::string& name) const { return core->paths().root / "incoming" / name; }
    // The arguments are pasted into the JSON unescaped: `name` and `kind` must be plain text, and
    // `meta` must already be a JSON object.
    Value import(const std::string& name, const std::string& kind, const std::string& meta = "{}") {
        return ok("/v1/web/import", R"({"session": ")" + name + R"(", "kind": ")" + kind + R"(", "meta": )" + meta + "}");
    }
    // A site session with a manifest, a page snapshot and one recorded response.
    void site_session(const std::string& name, bool thumb = true) {
        // The second entry's method is "get" in small letters on purpose: the project tests copy
        // style.css and count it, which shows that the method is compared without regard to case.
        auto dir = session(name);
        web_write(dir / "klipso-site.json",
              R"({"version":1,"origin":"https://s.test","start":"https://s.test/a/b?q=1","title":"S","pages":[{"url":"https://s.test/a/b?q=1","snapshot":"snap/1.html"}],"entries":[{"m":"GET","u":"https://s.test/a/b?q=1","s":200,"t":"text/html","f":"r/0.html"},{"m":"get","u":"https://s.test/style.css","s":200,"t":"text/css","f":"r/1.css"}]})");
        web_write(dir / "snap/1.html", "<p>snapshot</p>");
        web_write(dir / "r/0.html", "<html><body>start page</body></html>");
        web_write(dir / "r/1.css", "body{}");
        if (thumb) web_write(dir / "thumb.jpg", "JPEG");
    }
    // Adds a library record directly, without an import. Its folder is empty and has no manifest,
    // and the counter gives each item a path of its own.
    std::int64_t site_item(const std::string& format = "3", const std::string& kind = "site") {
        library::NewAsset a;
        a.kind = kind;
        a.title = "t";
        a.format = format;
        a.path = save.path() / ("item-" + std::to_string(++items));
        fs::create_directories(a.path);
        return core->library().add(a);
    }

    TempDir data, save;
    // The core's time in milliseconds since the epoch; empty means the real time. Tests set it to
    // make dates and generated file names predictable.
    std::optional<std::int64_t> clock;
    int items = 0;
};

}  // namespace

// The two messages tell the steps apart: a refused name answers "bad session", while an accepted
// one gets as far as the lookup and answers "no such session", because no session is ever written
// here.
TEST_F(Web, SessionNames) {
    struct Case {
        std::string name;
        bool good;
    };
    // The lengths sit on both sides of the limits: 7 and 65 characters are refused, 8 and 64
    // accepted. The other refused names, except "..", are long enough, so it is their underscore,
    // dot, slash or accented letter that counts.
    const Case cases[] = {
        {"abcdefg", false},        {std::string(65, 'a'), false}, {"abcd_efgh", false}, {"abcd.efgh", false},
        {"..", false},             {"abcd/efgh", false},          {"abcdéfgh", false},  {"abcdefgh", true},
        {std::string(64, 'Z'), true}, {"ab-CD-09", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value body = Value::object();
        body["session"] = c.name;
        body["kind"] = "page";
        EXPECT_EQ(error("/v1/web/import", body.dump()), c.good ? "no such session" : "bad session");
    }
    // Asking for sessions that do not exist must not create their parent folder.
    EXPECT_FALSE(fs::exists(core->paths().root / "incoming"));
    // A body of the wrong shape, with a field missing or a negative page count, answers 422,
    // unlike the 400 for a well-formed request that cannot be carried out.
    EXPECT_EQ(post("/v1/web/import", R"({"kind": "page"})").status, 422);
    EXPECT_EQ(post("/v1/web/import", R"({"session": "abcdefgh", "kind": "page", "meta": {"pages": -1}})").status, 422);
}

TEST_F(Web, PageImport) {
    // Subscribed before the import, so that its event is in the queue when the test drains it
    // below.
    auto events = core->subscribe();
    auto dir = session("page-one");
    web_write(dir / "page.html", "<html>one</html>");
    web_write(dir / "thumb.jpg", "JPEG");
    web_write(dir / "assets/extra.js", "x");
    // The thumbnail's file name is made from this time, as the check for web-1700000000123.jpg
    // shows.
    clock = 1700000000123;
    std::string desc;
    // 5000 characters of three bytes each. The item keeps 4000 of them, 12000 bytes, so the limit
    // counts characters and not bytes.
    for (int i = 0; i < 5000; ++i) desc += "字";
    Value meta = Value::object();
    meta["title"] = "  A Page  ";
    meta["url"] = "https://www.youtube.com/watch?v=x";
    meta["desc"] = desc;
    auto id = import("page-one", "page", meta.dump())["id"].get<std::int64_t>();

    auto item = core->library().get(id);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->type, "page");
    EXPECT_EQ(item->title, "A Page");
    EXPECT_EQ(item->path, save.path() / "A Page.html");
    EXPECT_EQ(web_read(item->path), "<html>one</html>");
    EXPECT_EQ(item->fmt, "HTML");
    EXPECT_EQ(item->url, meta["url"]);
    EXPECT_EQ(item->page, meta["url"]);
    // The request carries no source name, so this one is derived from the address.
    EXPECT_EQ(item->src, "YouTube");
    // "<html>one</html>" is 16 bytes. The 4 bytes of the thumbnail and the 1 byte of
    // assets/extra.js are not counted for a page.
    EXPECT_EQ(item->bytes, 16u);
    EXPECT_EQ(item->desc.size(), 4000u * 3);
    EXPECT_EQ(item->thumb, core->paths().thumbs / "web-1700000000123.jpg");
    EXPECT_EQ(web_read(*item->thumb), "JPEG");
    // After success neither the session nor its importing folder is left. What stays is the done
    // marker with the item's id, from which a repeated request is answered.
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(fs::exists(web::marker(dir, "importing")));
    EXPECT_EQ(web_read(web::marker(dir, "done")), std::to_string(id));
    int library_events = 0;
    // The subscription can also hold events of other types, so the queue is drained and only the
    // "library" ones are counted.
    while (auto e = events.try_recv())
        if (auto* ev = std::get_if<queue::EventRef>(&*e)) library_events += (*ev)->type() == "library";
    EXPECT_EQ(library_events, 1);

    // The file-name base: name, else title, else "klipso"; a taken name gets the next counter.
    struct Case {
        std::string meta;
        std::string file;
        std::string title;
    };
    // The rows depend on their order: the fourth gets "klipso (2).html" because the third has
    // already taken "klipso.html". The counter and `name` affect the file only: the first row's
    // item is still titled "Titled", and the fourth's "klipso".
    const Case cases[] = {
        {R"({"name": "Named", "title": "Titled"})", "Named.html", "Titled"},
        {R"({"name": "  ", "title": "Titled"})", "Titled.html", "Titled"},
        {"{}", "klipso.html", "klipso"},
        {R"({"title": ""})", "klipso (2).html", "klipso"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.meta);
        auto name = "page-case-" + std::to_string(++n);
        web_write(session(name) / "page.html", "x");
        auto got = core->library().get(import(name, "page", c.meta)["id"].get<std::int64_t>());
        EXPECT_EQ(got->path, save.path() / c.file);
        EXPECT_EQ(got->title, c.title);
        EXPECT_FALSE(got->thumb);
    }
}

TEST_F(Web, SiteImportNamesItsFolderAfterTheLocalDay) {
    // 23:30 UTC is already the next day in Tokyo.
    testing_support::ScopedEnv tz{"TZ", "Asia/Tokyo"};
    ::tzset();
    // Tokyo is nine hours ahead, so this moment is 08:30 on 15 March there, and the folder's date
    // must be 2024-03-15.
    clock = 1710459000000;  // 2024-03-14 23:30 UTC
    site_session("site-one");
    // A file two folders down, so that the size checks below also cover nested folders.
    web_write(session("site-one") / "deep/a/b.bin", std::string(1000, 'b'));
    auto id = import("site-one", "site", R"({"title": "My Site", "url": "https://s.test/", "pages": 4})")["id"];
    auto item = core->library().get(id.get<std::int64_t>());
    EXPECT_EQ(item->path, save.path() / "My Site 2024-03-15");
    // For a site the format field holds the page count as text. The 4 sent with the request is
    // taken although the manifest lists a single page.
    EXPECT_EQ(item->fmt, "4");
    // The thumbnail is taken out of the clone and kept apart, so it does not count towards the
    // clone's size either.
    EXPECT_FALSE(fs::exists(item->path / "thumb.jpg"));
    ASSERT_TRUE(item->thumb);
    EXPECT_EQ(web_read(*item->thumb), "JPEG");
    // The expected size comes from an outside tool: find prints the size of everything that is not
    // a folder, and the sum must match both the stored number and web::dir_size.
    auto found = testing_support::run({"find", item->path.string(), "!", "-type", "d", "-printf", "%s\\n"});
    std::uint64_t sum = 0;
    std::istringstream lines(found.out);
    for (std::uint64_t n; lines >> n;) sum += n;
    EXPECT_EQ(item->bytes, sum);
    EXPECT_EQ(web::dir_size(item->path), sum);

    // The same base on the same day: " (2)", " (3)" after the date.
    for (const char* name : {"site-two", "site-three"}) {
        site_session(name, false);
        auto again = core->library().get(import(name, "site", R"({"name": "My Site"})")["id"].get<std::int64_t>());
        EXPECT_FALSE(again->thumb);
        EXPECT_EQ(again->fmt, "1");
        // The first import had "My Site" as its title and these have it as their name. Both lead
        // to the same base, so the counter starts at 2 here.
        EXPECT_EQ(again->path.filename(), std::string(name) == "site-two" ? "My Site 2024-03-15 (2)" : "My Site 2024-03-15 (3)");
    }

    // A long name: the file-name base is cut at a character boundary within 149 bytes (49 whole
    // characters of three bytes), then loses trailing blanks and dots; the folder's own limit of
    // 240 - 11 bytes leaves such a base whole.
    struct Long {
        std::string name;
        std::string base;
    };
    // In the first row 49 characters take 147 bytes and a 50th would make 150, past 149, so the
    // cut falls there. In the second, 48 characters take 144 bytes and " . " brings them to 147;
    // the next character no longer fits, and the cut base ends in " . ", which is then removed,
    // leaving 48.
    const Long longs[] = {
        {testing_support::repeat("长", 100) + " . ", testing_support::repeat("长", 49)},
        {testing_support::repeat("长", 48) + " . " + testing_support::repeat("长", 25), testing_support::repeat("长", 48)},
    };
    int n = 0;
    for (const auto& c : longs) {
        auto name = "site-long-" + std::to_string(++n);
        site_session(name, false);
        Value meta = Value::object();
        meta["name"] = c.name;
        auto longer = core->library().get(import(name, "site", meta.dump())["id"].get<std::int64_t>());
        // The date adds 11 bytes, so the longer of the two folder names has 147 + 11 = 158 bytes,
        // well within 240.
        EXPECT_EQ(longer->path.filename().string(), c.base + " 2024-03-15");
    }
}

TEST_F(Web, FailuresPutTheSessionBack) {
    // The session is looked up before the kind is checked: the same request answers "unknown kind
    // x" only once the folder exists.
    EXPECT_EQ(error("/v1/web/import", R"({"session": "kind-xxx", "kind": "x"})"), "no such session");
    web_write(session("kind-xxx") / "page.html", "x");
    EXPECT_EQ(error("/v1/web/import", R"({"session": "kind-xxx", "kind": "x"})"), "unknown kind x");
    EXPECT_TRUE(fs::is_directory(session("kind-xxx")));

    web_write(session("no-page-1") / "other.txt", "x");
    EXPECT_EQ(error("/v1/web/import", R"({"session": "no-page-1", "kind": "page"})"), "page.html missing");
    // A failed import is not remembered as done. Once the missing page is there, the same session
    // name imports normally.
    web_write(session("no-page-1") / "page.html", "late");
    EXPECT_EQ(web_read(core->library().get(import("no-page-1", "page")["id"].get<std::int64_t>())->path), "late");

    // A link in place of the page is no page: it could name any file of the user.
    auto secret = scratch.path() / "secret.txt";
    web_write(secret, "secret");
    fs::create_directories(session("linked-1"));
    fs::create_symlink(secret, session("linked-1") / "page.html");
    EXPECT_EQ(error("/v1/web/import", R"({"session": "linked-1", "kind": "page"})"), "page.html missing");

    web_write(session("no-manifest") / "r/0.html", "x");
    EXPECT_EQ(error("/v1/web/import", R"({"session": "no-manifest", "kind": "site"})"), "klipso-site.json missing");
    EXPECT_TRUE(fs::exists(session("no-manifest") / "r/0.html"));

    fs::create_directories(core->paths().root / "incoming");
    // With a cancelled marker and no session folder, the answer is the same as for a name that was
    // never used.
    web_write(web::marker(session("cancelled"), "cancelled"), "");
    EXPECT_EQ(error("/v1/web/import", R"({"session": "cancelled", "kind": "page"})"), "no such session");

    // An import that stopped halfway is picked up from its importing folder.
    web_write(web::marker(session("half-done"), "importing") / "page.html", "half");
    EXPECT_EQ(web_read(core->library().get(import("half-done", "page")["id"].get<std::int64_t>())->path), "half");

    // Without a save folder in the settings, the Documents one.
    auto s = core->settings();
    s.save_dir.clear();
    core->set_settings(s);
    // The request gives neither a name nor a title, so the file gets the fallback base "klipso".
    web_write(session("docs-001") / "page.html", "d");
    EXPECT_EQ(core->library().get(import("docs-001", "page")["id"].get<std::int64_t>())->path,
              core->paths().documents / "klipso.html");
}

TEST_F(Web, PollingAnswersPendingThenTheId) {
    // The old server and core must be gone before another core opens on the same data folder.
    close();
    // With a wait of zero the first request does not stay for the result, so the pending answer
    // can be seen.
    open_on(data.path(), std::chrono::milliseconds(0));
    web_write(session("polled-1") / "page.html", "p");
    const std::string body = R"({"session": "polled-1", "kind": "page"})";
    EXPECT_EQ(ok("/v1/web/import", body), Value::parse(R"({"pending":true})"));
    Value answer;
    // The deadline turns an import that never finishes into a failed assertion below; without it
    // the loop would run forever.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        answer = ok("/v1/web/import", body);
    } while (answer.contains("pending") && std::chrono::steady_clock::now() < end);
    ASSERT_TRUE(answer.contains("id")) << answer.dump();
    EXPECT_EQ(ok("/v1/web/import", body), answer);  // from the done marker
    // However often the session was asked for, it was imported once.
    EXPECT_EQ(core->library().query({}).first.size(), 1u);

    // Two first requests at once start one import, and both get its id, whichever of them
    // takes the finished result first (several rounds, since who comes first is up to the
    // scheduler).
    close();
    // The long wait makes both requests of a round stay until the import is finished, so both can
    // be expected to carry an id.
    open_on(data.path(), std::chrono::seconds(60));
    for (int round = 0; round < 5; ++round) {
        // Gives "twice-10" to "twice-14", eight characters each, which is the shortest accepted
        // session name.
        const auto name = "twice-1" + std::to_string(round);
        web_write(session(name) / "page.html", "t");
        // std::launch::async gives each request a thread of its own. The default policy may put a
        // call off until get(), and then the two would run one after the other.
        auto a = std::async(std::launch::async, [&] { return import(name, "page"); });
        auto b = std::async(std::launch::async, [&] { return import(name, "page"); });
        auto ia = a.get(), ib = b.get();
        ASSERT_TRUE(ia.contains("id")) << ia.dump();
        EXPECT_EQ(ia, ib);
    }
    // One item from the polled session and one from each of the five rounds.
    EXPECT_EQ(core->library().query({}).first.size(), 6u);
}

TEST_F(Web, AcrossFileSystems) {
    close();
    ShmDir shm;
    // The data folder is now in /dev/shm while the save folder stays where it was. A rename cannot
    // cross file systems, so the import has to copy.
    open_on(shm.path(), std::chrono::seconds(120));
    site_session("across-1");
    auto outside = scratch.path() / "outside.txt";
    web_write(outside, "not for the save folder");
    fs::create_symlink(outside, session("across-1") / "r/link.txt");
    auto reference = scratch.path() / "reference";
    // The expected tree is copied before the FIFO is made, because std::filesystem::copy reports
    // an error for a FIFO.
    fs::copy(session("across-1"), reference, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // The thumbnail and the link go from the expected tree, since the import moves the one out of
    // the clone and leaves the other behind.
    fs::remove(reference / "thumb.jpg");
    fs::remove(reference / "r/link.txt");
    ::mkfifo((session("across-1") / "r/fifo").c_str(), 0600);

    auto item = core->library().get(import("across-1", "site", R"({"name": "Across"})")["id"].get<std::int64_t>());
    // diff exits with 0 only when the trees match, so this also shows that the FIFO did not reach
    // the clone.
    EXPECT_EQ(testing_support::run({"diff", "-r", reference.string(), item->path.string()}).status, 0);
    EXPECT_FALSE(fs::exists(web::marker(session("across-1"), "importing")));
    // symlink_status looks at the entry itself, so a copied link would be found here even if its
    // target were gone.
    EXPECT_EQ(fs::symlink_status(item->path / "r/link.txt").type(), fs::file_type::not_found);

    // A tree deeper than the copy goes is refused like a failed copy: nothing in the save folder,
    // the session back.
    site_session("across-2");
    fs::path deep = session("across-2") / "z";
    // Each level adds two bytes, about 600 in all, which is far below the system's limit on a
    // path. It is the depth that makes the copy fail.
    for (int i = 0; i < 300; ++i) deep /= "d";
    fs::create_directories(deep);
    // The first clone is already in the save folder, so the check compares the number of entries
    // before and after and cannot expect an empty folder.
    auto before = std::distance(fs::directory_iterator(save.path()), fs::directory_iterator());
    auto message = error("/v1/web/import", R"({"session": "across-2", "kind": "site", "meta": {"name": "Broken"}})");
    // The message names the importing folder because the session has that name while it is being
    // copied. The last check finds it under its own name again.
    EXPECT_EQ(message, "copy " + web::marker(session("across-2"), "importing").string());
    EXPECT_EQ(std::distance(fs::directory_iterator(save.path()), fs::directory_iterator()), before);
    EXPECT_TRUE(fs::is_directory(session("across-2") / "r"));
}

// A copy across file systems that the system refuses midway (a file of the session that the
// importing user may not read) removes what reached the save folder, answers "copy {path}" and
// puts the session back. The import runs in a child process of another user, on a core of its
// own over the same folders.
TEST_F(Web, ACopyRefusedMidwayPutsTheSessionBack) {
    close();
    ShmDir shm;
    open_on(shm.path(), std::chrono::seconds(120));
    site_session("refused-1");
    web_write(session("refused-1") / "r/2.js", "js");
    // session() reads the paths from the open core, so this folder and `paths` are taken before
    // close() below.
    const auto dir = session("refused-1");
    const auto paths = core->paths();
    // The core is closed before the fork, since the child opens its own over the same folders.
    close();
    const uid_t nobody = 65534;
    // Both trees are handed to the child's user so that it can read and write them. Giving files
    // to another user needs root, so the test has to run as root. lchown changes a link itself and
    // not its target.
    for (const fs::path& root : {shm.path(), save.path()}) {
        ASSERT_EQ(::chown(root.c_str(), nobody, nobody), 0);
        for (const auto& e : fs::recursive_directory_iterator(root)) ASSERT_EQ(::lchown(e.path().c_str(), nobody, nobody), 0);
    }
    const auto secret = dir / "r/secret.bin";
    // Written after the change of owner, so it stays root's. With mode 0600 it is the one file of
    // the session that the child cannot read, and the copy fails on it.
    web_write(secret, "only root reads this");
    ::chmod(secret.c_str(), 0600);

    // The child gives up its groups first and its user id last, because after that it may no
    // longer change groups. It exits with 2 if this fails, 1 if a check fails and 0 if all hold.
    // _exit runs no destructors, so the temporary folders stay for the parent. The empty pattern
    // accepts whatever is written to stderr.
    EXPECT_EXIT(
        {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
                ::setresuid(nobody, nobody, nobody) != 0)
                ::_exit(2);
            auto o = testing_support::core_options(shm.path());
            o.paths = paths;
            auto other = queue::Core::open(std::move(o));
            auto s = other.settings();
            s.save_dir = save.path().string();
            other.set_settings(s);
            web::WebMeta meta;
            meta.name = "Refused";
            std::string message;
            try {
                (void)other.import_web("refused-1", "site", meta);
            } catch (const errors::Error& e) {
                // If the import does not throw, the message stays empty and the check on the
                // answer fails.
                message = e.what();
            }
            other.shutdown();
            const bool answered = message == "copy " + web::marker(dir, "importing").string();
            const bool nothing_left = fs::is_empty(save.path());
            const bool put_back = fs::is_regular_file(dir / "r/2.js") && fs::is_regular_file(dir / "klipso-site.json");
            if (!answered || !nothing_left || !put_back) {
                // The parent judges by the exit code alone, so the child writes down which of the
                // three checks failed.
                std::fprintf(stderr, "answer: %s; save folder empty: %d; session back: %d\n", message.c_str(),
                             nothing_left, put_back);
                ::_exit(1);
            }
            ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Web, TwoImportsInOneMillisecondKeepBothThumbnails) {
    // The time stands still, so both thumbnails would get the same name, web-1700000000000.jpg,
    // and the second must take another one.
    clock = 1700000000000;
    for (const char* name : {"thumb-a1", "thumb-b2"}) {
        // Each page and thumbnail holds its own session's name, which shows below that neither
        // picture replaced the other.
        web_write(session(name) / "page.html", name);
        web_write(session(name) / "thumb.jpg", name);
    }
    auto a = core->library().get(import("thumb-a1", "page")["id"].get<std::int64_t>());
    auto b = core->library().get(import("thumb-b2", "page")["id"].get<std::int64_t>());
    ASSERT_TRUE(a->thumb && b->thumb);
    EXPECT_NE(*a->thumb, *b->thumb);
    EXPECT_EQ(web_read(*a->thumb), "thumb-a1");
    EXPECT_EQ(web_read(*b->thumb), "thumb-b2");
}

TEST_F(Web, ListingSites) {
    // Hides the fixture's get() in this test and adds the status check and the parsing.
    auto get = [&] {
        auto got = curl(scratch.path(), url("/v1/web/sites"), {"-H", "Authorization: Bearer " + served.info.token});
        EXPECT_EQ(got.status, 200);
        return Value::parse(got.body);
    };
    EXPECT_EQ(get(), Value::array());
    struct Case {
        std::string format;
        std::uint32_t pages;
    };
    // A format that is not a positive number counts as one page: this holds for empty text, for
    // letters and for "-3".
    const Case cases[] = {{"", 1}, {"abc", 1}, {"-3", 1}, {"12", 12}};
    // Newest first, by the millisecond of adding: items of one millisecond have no order among
    // themselves, so each gets its own.
    auto apart = [&](const std::string& format, const std::string& kind = "site") {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return site_item(format, kind);
    };
    for (const auto& c : cases) (void)apart(c.format);
    (void)apart("1", "page");
    auto with_project = apart("1");
    auto folder = core->library().get(with_project)->path;
    web_write(folder / "project/index.html", "<p>");
    auto dir_project = apart("1");
    // A folder named index.html does not make a project. The item must be listed with `project`
    // false, unlike the one before it, where index.html is a file.
    fs::create_directories(core->library().get(dir_project)->path / "project/index.html");

    auto list = get();
    // Seven items were added, but the one of kind "page" is not a site and is left out.
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0]["id"], dir_project);
    EXPECT_EQ(list[0]["project"], false);
    EXPECT_EQ(list[1]["id"], with_project);
    EXPECT_EQ(list[1]["project"], true);
    // The list runs from newest to oldest, so the four cases, added first, are at its end in
    // reverse: cases[0] is list[5] and cases[3] is list[2].
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(list[5 - i]["pages"], cases[i].pages) << cases[i].format;
    std::vector<std::string> keys;
    for (const auto& [k, v] : list[0].items()) keys.push_back(k);
    // The order of the fields is compared too, not just their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "url", "pages", "when", "project"}));

    // With the six sites from above there are now 507, and the answer stops at 500. Only the
    // number matters here, so no pause is needed between the items.
    for (int i = 0; i < 501; ++i) (void)site_item("1");
    auto many = get();
    EXPECT_EQ(many.size(), 500u);
}

TEST_F(Web, OpeningASiteClone) {
    site_session("open-site");
    auto id = import("open-site", "site", R"({"name": "Opened"})")["id"].get<std::int64_t>();
    auto body = R"({"id": )" + std::to_string(id) + "}";
    auto first = ok("/v1/web/open", body);
    auto second = ok("/v1/web/open", body);
    // Opening a clone again gives the same address and token, so a link handed out earlier stays
    // usable.
    EXPECT_EQ(first["base"], second["base"]);
    EXPECT_EQ(first["token"], second["token"]);
    // The `to` value is the start page's path and query, percent-encoded: "/a/b?q=1" becomes
    // "%2Fa%2Fb%3Fq%3D1", so its "?" and "=" are not read as part of the link's own query.
    EXPECT_EQ(first["url"], first["base"].get<std::string>() + "/__klipso/enter?t=" + first["token"].get<std::string>() +
                                "&to=%2Fa%2Fb%3Fq%3D1");
    std::vector<std::string> keys;
    for (const auto& [k, v] : first.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"url", "base", "token"}));

    // The answered link, followed by a client with cookies, lands on the start page.
    auto jar = scratch.path() / "jar.txt";
    // The same jar is written and read, so a cookie set by the entry link goes along with the
    // redirected request. The effective address printed at the end must be the plain start page,
    // without the token.
    auto landed = testing_support::run({"curl", "-s", "-L", "--max-time", "20", "-c", jar.string(), "-b", jar.string(),
                                        "-o", "/dev/null", "-w", "%{http_code} %{url_effective}",
                                        first["url"].get<std::string>()});
    EXPECT_EQ(landed.out, "200 " + first["base"].get<std::string>() + "/a/b?q=1");

    // The start page: the start link's path and query, else "/".
    auto folder = core->library().get(id)->path;
    // Neither an empty start nor the bare "a/b" is a full link, so both lead to "/".
    for (const char* start : {"", "a/b"}) {
        auto manifest = web_read(folder / "klipso-site.json");
        auto at = manifest.find("\"start\":\"");
        // The text `"start":"` is nine characters long, so at + 9 is where the value begins, and
        // only what stands between the quotes is replaced.
        auto end = manifest.find('"', at + 9);
        manifest.replace(at + 9, end - at - 9, start);
        web_write(folder / "klipso-site.json", manifest);
        // The clone was opened before the manifest changed, so this also shows that the start page
        // is read again at each opening.
        EXPECT_TRUE(ok("/v1/web/open", body)["url"].get<std::string>().ends_with("&to=%2F")) << start;
    }

    web_write(folder / "klipso-site.json", R"({"start":"https://s.test/","pages":[{"url":"https://s.test/"}],"entries":[]})");
    // The expected text is Chinese because the fixture sets that language; it says that nothing
    // was recorded in this clone. A start page alone is not enough, as the manifest needs entries.
    EXPECT_EQ(error("/v1/web/open", body), "这个复刻里没有录到东西");
    EXPECT_EQ(error("/v1/web/open", R"({"id": )" + std::to_string(site_item("HTML", "page")) + "}"), "not a site");
    EXPECT_EQ(error("/v1/web/open", R"({"id": 987654})"), "素材库里没有这一条");
}

TEST_F(Web, ProjectWriteWithoutATrashHook) {
    site_session("proj-site");
    auto id = import("proj-site", "site", R"({"name": "Proj"})")["id"].get<std::int64_t>();
    auto folder = core->library().get(id)->path;
    // `rest` is the inside of a JSON object, without braces, and is put after the id.
    auto project = [&](const std::string& rest) {
        return ok("/v1/site/project", R"({"id": )" + std::to_string(id) + ", " + rest + "}");
    };
    auto project_error = [&](const std::string& rest) {
        return error("/v1/site/project", R"({"id": )" + std::to_string(id) + ", " + rest + "}");
    };

    // Refused are an empty path, an absolute one, any "." or ".." step shown here, even where
    // "a/../b" would stay inside the folder, and a path of 401 characters.
    for (const std::string& bad : {std::string(""), std::string("/etc/x"), std::string("../x"), std::string("./a"),
                                   std::string("a/../b"), std::string(401, 'a')}) {
        Value files = Value::array();
        files.push_back(Value::object({{"path", bad}, {"text", "x"}}));
        EXPECT_EQ(project_error(R"("files": )" + files.dump()), "bad path") << bad;
    }
    EXPECT_FALSE(fs::exists("/etc/x"));

    // The first file gives both text and b64, and the text wins, as the check below shows. The
    // third gives neither and becomes an empty file.
    EXPECT_EQ(project(R"("files": [{"path": "css/site.css", "text": "t", "b64": "Yg=="}, {"path": "a/b.bin", "b64": "AAEC/w=="}, {"path": "empty"}, {"path": "index.html", "text": "<p>"}])"),
              Value::parse(R"({"copied":0})"));
    EXPECT_EQ(web_read(folder / "project/css/site.css"), "t");
    // The length is given because the first byte is zero; without it the expected string would end
    // before its first character.
    EXPECT_EQ(web_read(folder / "project/a/b.bin"), std::string("\x00\x01\x02\xff", 4));
    EXPECT_EQ(web_read(folder / "project/empty"), "");
    // Text without its "=" padding is refused like text with foreign characters, and no file is
    // created for it.
    for (const char* b64 : {"%%", "Yg", "AAEC/w"}) {
        EXPECT_EQ(project_error(R"("files": [{"path": "x", "b64": ")" + std::string(b64) + R"("}])"), "bad base64") << b64;
        EXPECT_FALSE(fs::exists(folder / "project/x")) << b64;
    }

    // Copies of recorded responses: only a recorded GET to a good path counts.
    EXPECT_EQ(project(R"("copies": [{"url": "https://s.test/style.css", "to": "css/copied.css"}, {"url": "https://s.test/none", "to": "n.css"}, {"url": "https://s.test/style.css", "to": "../up.css"}])"),
              Value::parse(R"({"copied":1})"));
    // Three copies were asked for and one was made. The address that was not recorded and the path
    // leading upwards are passed over without an error, whereas a bad path under `files` fails the
    // request.
    EXPECT_EQ(web_read(folder / "project/css/copied.css"), "body{}");
    EXPECT_FALSE(fs::exists(folder / "up.css"));

    // Fresh puts the old project aside (clear changes nothing then).
    clock = 1700000000999;
    (void)project(R"("fresh": true, "clear": true, "files": [{"path": "index.html", "text": "new"}])");
    EXPECT_EQ(web_read(folder / "project/index.html"), "new");
    EXPECT_FALSE(fs::exists(folder / "project/css"));
    // Without a trash hook the old project stays beside the new one, renamed with the current time
    // in milliseconds.
    EXPECT_EQ(web_read(folder / "project-old-1700000000999/css/site.css"), "t");
    (void)project(R"("fresh": true)");
    // The clock has not moved since the last write, so the plain name is taken and the counter is
    // added.
    EXPECT_TRUE(fs::is_directory(folder / "project-old-1700000000999 (2)"));
    (void)project(R"("clear": true, "files": [{"path": "one", "text": "1"}])");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / "project"), fs::directory_iterator()), 1);

    // Without a manifest the files are written, then the write fails.
    fs::remove(folder / "klipso-site.json");
    // What was written before the failure is not taken back: the file is still there after the
    // error.
    EXPECT_NE(project_error(R"("files": [{"path": "late.txt", "text": "l"}])"), "");
    EXPECT_EQ(web_read(folder / "project/late.txt"), "l");
}

TEST_F(Web, ProjectWriteNeverLeavesTheSiteFolder) {
    site_session("host-site");
    auto id = import("host-site", "site", R"({"name": "Hostile"})")["id"].get<std::int64_t>();
    auto folder = core->library().get(id)->path;
    auto elsewhere = scratch.path() / "elsewhere";
    fs::create_directories(elsewhere);
    auto body = [&](const std::string& rest) { return R"({"id": )" + std::to_string(id) + ", " + rest + "}"; };

    // "project" itself, then one of its folders, as a link to another place.
    fs::create_directory_symlink(elsewhere, folder / "project");
    // A link in the way is refused both for written files and for copies, as the project folder
    // itself here and as a folder inside it below.
    EXPECT_EQ(error("/v1/site/project", body(R"("files": [{"path": "x.txt", "text": "x"}])")), "bad path");
    EXPECT_EQ(error("/v1/site/project", body(R"("copies": [{"url": "https://s.test/style.css", "to": "y.css"}])")), "bad path");
    // fs::remove takes away the link and leaves the folder it points to, which the check for an
    // empty `elsewhere` still needs.
    fs::remove(folder / "project");
    fs::create_directories(folder / "project");
    fs::create_directory_symlink(elsewhere, folder / "project/css");
    EXPECT_EQ(error("/v1/site/project", body(R"("files": [{"path": "css/x.css", "text": "x"}])")), "bad path");
    EXPECT_EQ(error("/v1/site/project", body(R"("copies": [{"url": "https://s.test/style.css", "to": "css/y.css"}])")), "bad path");
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // A FIFO as a recorded response or a snapshot is passed over at once.
    fs::remove(folder / "r/1.css");
    ::mkfifo((folder / "r/1.css").c_str(), 0600);
    fs::remove(folder / "snap/1.html");
    ::mkfifo((folder / "snap/1.html").c_str(), 0600);
    auto started = std::chrono::steady_clock::now();
    // The address is recorded, but its file is no longer a regular one, so it counts as not copied
    // and the request still succeeds.
    EXPECT_EQ(ok("/v1/site/project", body(R"("copies": [{"url": "https://s.test/style.css", "to": "z.css"}])")),
              Value::parse(R"({"copied":0})"));
    EXPECT_EQ(core->site_snapshot(id), std::nullopt);
    // Opening either would block until a writer came; skipping them takes a request's time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST_F(Web, SnapshotAndProjectFolders) {
    site_session("snap-site");
    auto id = import("snap-site", "site", R"({"name": "Snap"})")["id"].get<std::int64_t>();
    auto folder = core->library().get(id)->path;
    // The snapshot's path comes from the page's entry in the manifest and is taken relative to the
    // clone's folder.
    EXPECT_EQ(core->site_snapshot(id), folder / "snap/1.html");
    // There is no project folder to report until project/index.html has been written.
    EXPECT_EQ(core->site_project_dir(id), std::nullopt);
    web_write(folder / "project/index.html", "<p>");
    EXPECT_EQ(core->site_project_dir(id), folder / "project");
}

// The hook stays set for the rest of the process, so the test that expects project-old folders has
// to run earlier. In the default order of definition it does.
TEST_F(Web, ProjectWriteHandsTheOldProjectToTheTrashHook) {
    // The hook outlives the test: it owns what it records.
    auto trashed = std::make_shared<std::vector<fs::path>>();
    web::set_trasher([trashed](const fs::path& p) -> std::optional<std::string> {
        trashed->push_back(p);
        fs::remove_all(p);
        return std::nullopt;
    });
    // The first hook stays in force: the checks below find the old project in its list, so this
    // later call did not replace it.
    web::set_trasher([](const fs::path&) -> std::optional<std::string> { return "the second hook"; });
    site_session("trash-site");
    auto id = import("trash-site", "site", R"({"name": "Trash"})")["id"].get<std::int64_t>();
    auto folder = core->library().get(id)->path;
    web_write(folder / "project/index.html", "old");
    (void)ok("/v1/site/project", R"({"id": )" + std::to_string(id) + R"(, "fresh": true})");
    // The hook was called exactly once, with the project folder itself and not with the files in
    // it.
    EXPECT_EQ(*trashed, std::vector<fs::path>{folder / "project"});
    // A fresh write leaves a new, empty project folder behind, even when the request brings no
    // files.
    EXPECT_TRUE(fs::is_directory(folder / "project"));
    EXPECT_FALSE(fs::exists(folder / "project/index.html"));
}
