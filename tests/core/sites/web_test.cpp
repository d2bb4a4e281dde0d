// Upload sessions: names, piece paths, writes that never follow a link or wait on a FIFO,
// cancelling, and the start-up clean-up by age.
#include "core/sites/web.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <sys/stat.h>
#include <sys/time.h>

#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// tmp stands before paths because paths is computed from it. Members are destroyed in reverse
// order, so the folder outlives what was derived from it.
struct Data {
    TempDir tmp;
    config::Paths paths = config::Paths::portable(tmp.path());
    Data() { fs::create_directories(paths.root); }
    fs::path in() const { return web::incoming(paths); }
};

TEST(WebSessions, NamesAndPaths) {
    Data d;
    // Lengths 7 and 65 lie just outside the accepted range and 64 just inside. The two
    // nine-character names below have a good length, so it is the underscore and the dot that get
    // them refused.
    EXPECT_EQ(error_message([&] { (void)web::session_dir(d.paths, std::string(7, 'a')); }), "bad session");
    EXPECT_EQ(error_message([&] { (void)web::session_dir(d.paths, std::string(65, 'a')); }), "bad session");
    EXPECT_EQ(error_message([&] { (void)web::session_dir(d.paths, "abcd_efgh"); }), "bad session");
    EXPECT_EQ(error_message([&] { (void)web::session_dir(d.paths, "abcd.efgh"); }), "bad session");
    EXPECT_EQ(web::session_dir(d.paths, std::string(64, 'Z')), d.in() / std::string(64, 'Z'));
    // A marker is a sibling of the session folder with the mark as an extension, so it can outlive
    // the folder when that is removed.
    EXPECT_EQ(web::marker(d.in() / "abcdefgh", "done"), d.in() / "abcdefgh.done");

    struct Case {
        std::string path;
        std::string stored;  // empty: "bad path"
    } cases[] = {
        {"a/./b", "a/b"},       {"a//b", "a/b"},   {"page.html", "page.html"}, {".hidden/x", ".hidden/x"},
        {"/a", ""},             {"./a", ""},       {"a/../b", ""},             {"..", ""},
        {"C:/x", ""},           {"", ""},          {"./", ""},                 {std::string(401, 'a'), ""},
        {std::string(400, 'a'), std::string(400, 'a')},
        {"a\nb.html", ""},     {"dir\r/x", ""},
    };
    // Dot and empty parts vanish inside a path ("a/./b" and "a//b" both store as "a/b"), but a
    // leading "./" is refused, as are "..", a root, a drive and control characters. Length is
    // checked at 400, which passes, and 401, which does not.
    for (const auto& c : cases) {
        if (c.stored.empty()) EXPECT_EQ(error_message([&] { (void)web::piece_path(c.path); }), "bad path") << c.path;
        else EXPECT_EQ(web::piece_path(c.path), fs::path(c.stored)) << c.path;
    }
}

TEST(WebSessions, PutReplacesAppendsAndRefusesLinksAndFifos) {
    Data d;
    const std::string s = "session-1";
    // The last argument chooses between appending and replacing. "a/./b.txt" here and "a/b.txt"
    // below name the same stored file, so the later calls act on what this one wrote.
    web::put(d.paths, s, "a/./b.txt", "hello", false);
    const fs::path file = d.in() / s / "a" / "b.txt";
    EXPECT_EQ(read_text(file), "hello");
    web::put(d.paths, s, "a/b.txt", " world", true);
    EXPECT_EQ(read_text(file), "hello world");
    web::put(d.paths, s, "a/b.txt", "new", false);
    EXPECT_EQ(read_text(file), "new");
    // An empty piece that replaces still has to truncate, leaving a file of zero bytes.
    web::put(d.paths, s, "a/b.txt", "", false);
    EXPECT_EQ(fs::file_size(file), 0u);

    // A link at the target, a link on the way, and a FIFO: refused at once, nothing written
    // where they point.
    const fs::path outside = d.tmp / "outside";
    fs::create_directories(outside);
    write_text(outside / "victim", "keep");
    fs::create_symlink(outside / "victim", d.in() / s / "link.txt");
    fs::create_directory_symlink(outside, d.in() / s / "dir");
    // Opening a FIFO for writing normally blocks until a reader comes. None does here, so a put
    // that waited would hang the test.
    ASSERT_EQ(::mkfifo((d.in() / s / "fifo").c_str(), 0600), 0);
    // "dir/victim" would overwrite through the linked folder and "dir/new" would create through
    // it. Both must fail, which the two checks below confirm from the outside.
    for (const char* target : {"link.txt", "dir/victim", "dir/new", "fifo"})
        EXPECT_NE(error_message([&] { web::put(d.paths, s, target, "x", false); }), "") << target;
    EXPECT_EQ(read_text(outside / "victim"), "keep");
    EXPECT_FALSE(fs::exists(outside / "new"));
}

TEST(WebSessions, CancelMarksAndRefusesLaterPieces) {
    Data d;
    web::put(d.paths, "sess-0001", "page.html", "<p>", false);
    web::cancel(d.paths, "sess-0001");
    EXPECT_FALSE(fs::exists(d.in() / "sess-0001"));
    // The marker is what makes the refusal last: the folder is gone, and the next put must find
    // the marker before it creates the folder again.
    EXPECT_TRUE(fs::is_regular_file(d.in() / "sess-0001.cancelled"));
    EXPECT_EQ(error_message([&] { web::put(d.paths, "sess-0001", "page.html", "<p>", false); }), "session cancelled");
    EXPECT_FALSE(fs::exists(d.in() / "sess-0001"));
    // A session that never got a piece: the marker alone.
    web::cancel(d.paths, "sess-0002");
    EXPECT_TRUE(fs::exists(d.in() / "sess-0002.cancelled"));
    EXPECT_FALSE(fs::exists(d.in() / "sess-0002"));
    EXPECT_EQ(error_message([&] { web::cancel(d.paths, "short"); }), "bad session");
}

// A move on one file system keeps what the copy across file systems keeps: folders and regular
// files, never a link, FIFO or socket; what a link pointed to stays untouched.
TEST(WebFiles, MoveOnOneFileSystemKeepsOnlyFoldersAndRegularFiles) {
    Data d;
    const fs::path outside = d.tmp / "outside";
    fs::create_directories(outside);
    write_text(outside / "secret", "keep");
    const fs::path from = d.in() / "site";
    fs::create_directories(from / "pages/deep");
    write_text(from / "index.html", "<p>");
    write_text(from / "pages/deep/a.html", "<a>");
    // One link to a file and one to a folder, so that neither kind is moved along or followed.
    fs::create_symlink(outside / "secret", from / "pages/secret.txt");
    fs::create_directory_symlink(outside, from / "pages/deep/out");
    ASSERT_EQ(::mkfifo((from / "fifo").c_str(), 0600), 0);

    fs::create_directories(d.tmp / "saved");
    // Source and target lie under the same temporary folder, which makes this the single file
    // system case.
    auto to = web::move_dir(from, d.tmp / "saved" / "site");
    std::vector<std::string> kept;
    for (const auto& entry : fs::recursive_directory_iterator(to)) {
        // is_directory() follows links, so a linked folder would pass this line. The exact list of
        // names below is what rules it out.
        EXPECT_TRUE(entry.is_directory() || (entry.is_regular_file() && !entry.is_symlink())) << entry.path();
        kept.push_back(entry.path().lexically_relative(to).string());
    }
    std::ranges::sort(kept);
    EXPECT_EQ(kept, (std::vector<std::string>{"index.html", "pages", "pages/deep", "pages/deep/a.html"}));
    // symlink_status looks at the name itself, so a dangling link left at the old place would
    // count as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(from)));
    EXPECT_EQ(read_text(outside / "secret"), "keep");
}

// Across file systems the tree is copied beside the target under a hidden name and renamed
// into place whole: the free name is taken, nothing of the copy is left beside it, and the
// source is gone.
TEST(WebFiles, MoveAcrossFileSystemsLandsWholeUnderAFreeName) {
    struct stat shm{}, tmp{};
    // Different st_dev values mean different file systems. Without two of them the move would be a
    // plain rename and the copying path would go untested.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(fs::temp_directory_path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
        GTEST_SKIP() << "no second file system";
    Data d;
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable string.
    std::string tmpl = "/dev/shm/klipso-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path from = fs::path(tmpl) / "site";
    fs::create_directories(from / "pages");
    write_text(from / "index.html", "<p>");
    // 200,000 bytes are compared in full below, so a copy that stopped early would show.
    write_text(from / "pages/a.html", std::string(200'000, 'a'));
    const fs::path saved = d.tmp / "saved";
    // The wanted name is already taken by an empty folder. The move must leave that folder alone
    // and land in "site (2)".
    fs::create_directories(saved / "site");

    auto to = web::move_dir(from, saved / "site");
    EXPECT_EQ(to, saved / "site (2)");
    EXPECT_EQ(read_text(to / "index.html"), "<p>");
    EXPECT_EQ(read_text(to / "pages/a.html"), std::string(200'000, 'a'));
    std::vector<std::string> beside;
    // directory_iterator lists dot names too, so a leftover hidden copy would appear in this list.
    for (const auto& entry : fs::directory_iterator(saved)) beside.push_back(entry.path().filename().string());
    std::ranges::sort(beside);
    EXPECT_EQ(beside, (std::vector<std::string>{"site", "site (2)"}));
    EXPECT_TRUE(fs::is_empty(saved / "site"));
    EXPECT_FALSE(fs::exists(from));
    // This folder lies outside the test's own temporary folder and has to be removed by hand.
    fs::remove_all(tmpl);
}

// AT_SYMLINK_NOFOLLOW stamps a link itself and not its target. The ASSERT returns from this helper
// alone, so the calling test goes on after a failure.
void set_mtime(const fs::path& path, std::int64_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(WebSessions, CleanUpByWholeSeconds) {
    Data d;
    const std::int64_t now = 2'000'000'000;
    // The extra 999 ms test the rounding. An entry stamped 86,400 s back is really 86,400.999 s
    // old and must still count as 86,400, which is kept; 86,401 is removed.
    const auto clock = std::chrono::system_clock::time_point(std::chrono::seconds(now) + std::chrono::milliseconds(999));
    fs::create_directories(d.in() / "keep-0001");
    fs::create_directories(d.in() / "gone-0001" / "sub");
    write_text(d.in() / "gone-0001" / "sub" / "f", "x");
    write_text(d.in() / "gone-0002.cancelled", "");
    fs::create_directories(d.in() / "future-01");
    const fs::path target = d.tmp / "target";
    write_text(target, "stays");
    fs::create_symlink(target, d.in() / "old-link");
    // Moved into place by the importer just now, with the session's old modification time.
    fs::create_directories(d.in() / "busy-0001");
    set_mtime(d.in() / "busy-0001", now - 90'000);
    fs::rename(d.in() / "busy-0001", d.in() / "busy-0001.importing");

    // Times are set after the folders are filled, because creating an entry inside a folder renews
    // that folder's modification time.
    set_mtime(d.in() / "keep-0001", now - 86'400);
    set_mtime(d.in() / "gone-0001", now - 86'401);
    set_mtime(d.in() / "gone-0002.cancelled", now - 86'401);
    // A time ahead of the clock gives a negative age, which must read as young and not wrap into a
    // huge one.
    set_mtime(d.in() / "future-01", now + 100);
    // The link is old but its target is new. The clean-up has to go by the link's own age, remove
    // the link and leave the target.
    set_mtime(d.in() / "old-link", now - 100'000);

    // Aged by its status change, which happened just now.
    web::clean_incoming(d.paths, std::chrono::system_clock::now());
    EXPECT_TRUE(fs::exists(d.in() / "busy-0001.importing"));

    web::clean_incoming(d.paths, clock);
    EXPECT_TRUE(fs::exists(d.in() / "keep-0001"));
    EXPECT_FALSE(fs::exists(d.in() / "gone-0001"));
    EXPECT_FALSE(fs::exists(d.in() / "gone-0002.cancelled"));
    EXPECT_TRUE(fs::exists(d.in() / "future-01"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(d.in() / "old-link")));
    EXPECT_EQ(read_text(target), "stays");

    // Without incoming there is nothing to do, and nothing fails.
    fs::remove_all(d.in());
    web::clean_incoming(d.paths);
}

}  // namespace

namespace {

TEST(WebGateway, AddressForms) {
    struct Case {
        std::string text;
        std::optional<std::string> url;
    } cases[] = {
        {"127.0.0.1:8787", "http://127.0.0.1:8787"},
        {" https://gw.example.test:9000/// ", "http://gw.example.test:9000"},
        {"http://Host.Example:9000", "http://Host.Example:9000"},
        {":9000", "http://127.0.0.1:9000"},
        {"0.0.0.0:9000", "http://127.0.0.1:9000"},
        {"*:9000", "http://127.0.0.1:9000"},
        {"[::1]:9000", "http://[::1]:9000"},
        {"[::]:9000", "http://127.0.0.1:9000"},
        {"9000", "http://127.0.0.1:9000"},
        {"host:+9000", "http://host:9000"},
        {"gw.example.test", std::nullopt},
        {"::1:9000", std::nullopt},
        {"[::1]9000", std::nullopt},
        {"host:0", std::nullopt},
        {"host:65536", std::nullopt},
        {"host:abc", std::nullopt},
        {"host:", std::nullopt},
        {"HTTP://host:1", std::nullopt},  // only the lower-case scheme is taken off
    };
    for (const auto& c : cases) EXPECT_EQ(web::gateway_address(c.text), c.url) << c.text;
}

TEST(WebGateway, EnvironmentThenTheGatewaysFile) {
    TempDir tmp;
    ScopedEnv home("HOME", tmp.path().c_str());
    // An empty variable counts as not set, so the lookup goes on to the file.
    ScopedEnv addr("TARVEK_ADDR", "");
    const fs::path file = tmp / ".config" / "tarvek" / "gateway.json";
    EXPECT_EQ(web::tarvek_gateway(), std::nullopt);  // no file
    fs::create_directories(file.parent_path());
    write_text(file, R"({"addr":"0.0.0.0:7000"})");
    EXPECT_EQ(web::tarvek_gateway(), "http://127.0.0.1:7000");
    {
        // The variable is looked at first and wins over the file, which still says port 7000.
        ScopedEnv set("TARVEK_ADDR", "[::1]:7001");
        EXPECT_EQ(web::tarvek_gateway(), "http://[::1]:7001");
    }
    {
        ScopedEnv bad("TARVEK_ADDR", "\xff:7002");  // not UTF-8: the file
        EXPECT_EQ(web::tarvek_gateway(), "http://127.0.0.1:7000");
    }
    // Broken JSON, an address of the wrong type and a root that is no object all mean "no gateway"
    // and must not throw.
    for (const char* body : {"not json", R"({"addr":5})", "[]"}) {
        write_text(file, body);
        EXPECT_EQ(web::tarvek_gateway(), std::nullopt) << body;
    }
    // Valid but padded past the cap, and a FIFO: nothing, and at once.
    write_text(file, R"({"addr":"1.2.3.4:5"})" + std::string(web::MAX_GATEWAY_FILE, ' '));
    EXPECT_EQ(web::tarvek_gateway(), std::nullopt);
    fs::remove(file);
    // Opening a FIFO for reading would wait for a writer that never comes, so the lookup has to
    // notice the file type without blocking.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(web::tarvek_gateway(), std::nullopt);
    ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(web::tarvek_gateway(), std::nullopt);
}

}  // namespace
