/*
 * Checks how settings, the secret key and the data folders go to disk and come back. Tests that
 * need a data folder build a Home, plant file contents with put, call load, read or save, and then
 * compare both the returned settings and the folder itself: names, bytes and modes. What a call
 * leaves on disk is part of its contract, since Settings::load may move a damaged file aside or
 * move an old key to secrets.json, while Settings::read and SettingsReader change nothing. The
 * later tests cover the atomic file writes and how the folder paths follow from the environment.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <sys/stat.h>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "core/model/config.hpp"
#include "core/platform/dirs.hpp"
#include "core/platform/files.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

using testing_support::read_text;

// Writes straight to the path, past the code under test, so that a test can plant damaged content.
// The stream is a temporary, so the text is flushed and the file closed when the statement ends.
void put(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link left in place of a file would show its own
    // mode and not that of its target.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // The mask drops the file type but keeps the set-id and sticky bits, so comparing with 0600
    // also shows that none of those is set.
    return st.st_mode & 07777;
}

fs::path data_file(const char* name) { return testing_support::source_dir() / "tests/core/data" / name; }

// Only the state files a test expects: no temporary files left behind.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // A directory iterator has no fixed order, so the names are sorted before they are compared
    // with a literal list.
    std::sort(names.begin(), names.end());
    return names;
}

// A data folder chosen the way both programs choose it, under a private KLIPSO_HOME.
struct Home {
    // The order of the members matters: the folder must exist before the variable can point to it,
    // and the variable must be set before from_env reads it. The constructor body then creates the
    // folders, which is why "shares", "thumbs" and "work" appear in the listings below. A second
    // Home changes KLIPSO_HOME, but the first keeps the paths it has already computed.
    TempDir dir;
    ScopedEnv env{"KLIPSO_HOME", dir.path().c_str()};
    config::Paths paths = config::Paths::from_env();
    Home() { paths.ensure(); }
    [[nodiscard]] fs::path settings() const { return paths.settings(); }
    [[nodiscard]] fs::path secrets() const { return paths.root / "secrets.json"; }
};

}  // namespace

// A round trip through load and save must match the stored result byte for byte, so a change in
// key order, indentation or defaults shows up here.
TEST(ConfigSettings, LoadAndSaveMatchTheGoldenFiles) {
    Home home;
    put(home.settings(), read_text(data_file("settings.input.json")));
    auto s = config::Settings::load(home.settings());
    EXPECT_EQ(s.language, "de");
    EXPECT_EQ(s.tools_off, (std::vector<std::string>{"convert", "trim"}));
    EXPECT_EQ(s.llm_key_hint, "");  // never read from the file
    s.save(home.settings());
    EXPECT_EQ(read_text(home.settings()), read_text(data_file("settings.golden.json")));
    // secrets.json is written even when there is no key, and then holds an empty string.
    EXPECT_EQ(read_text(home.secrets()), "{\n  \"llmApiKey\": \"\"\n}");
    EXPECT_EQ(mode_of(home.secrets()), 0600u);
    // The full listing also proves that the save left no temporary file and put nothing aside.
    EXPECT_EQ(names_in(home.paths.root), (std::vector<std::string>{"secrets.json", "settings.json", "shares", "thumbs",
                                                                   "work"}));

    // Nothing on disk: the defaults, and nothing is written until a save.
    Home fresh;
    auto defaults = config::Settings::load(fresh.settings());
    EXPECT_EQ(defaults, config::Settings::defaults());
    EXPECT_FALSE(fs::exists(fresh.settings()) || fs::exists(fresh.secrets()));
    defaults.save(fresh.settings());
    EXPECT_EQ(read_text(fresh.settings()), read_text(data_file("settings.defaults.json")));
}

TEST(ConfigSettings, JsonFormForFrontEnds) {
    config::Settings s;
    s.llm_api_key = "sk-secret";
    s = s.with_hint();
    auto form = config::to_json(s);
    // The count is fixed, so a setting added to or dropped from this form fails here. The key
    // itself must stay out; only its hint goes to the front ends.
    ASSERT_EQ(form.size(), 30u);
    EXPECT_FALSE(form.contains("llmApiKey"));
    std::vector<std::string> keys;
    for (auto& [k, v] : form.items()) keys.push_back(k);
    // The form keeps the order in which keys were added, so positions can be checked as well as
    // names.
    EXPECT_EQ(keys[12], "llmKeyHint");
    EXPECT_EQ(keys.back(), "language");
    EXPECT_EQ(form["llmKeyHint"], "…cret");
    // What the front ends send back reads as the same settings (the hint is recomputed).
    auto back = config::read_settings(json::Reader(form));
    EXPECT_EQ(back.llm_key_hint, "");
    EXPECT_EQ(back.llm_api_key, "");
    EXPECT_EQ(config::to_json(back.with_hint())["concurrency"], 3);
}

TEST(ConfigSettings, ReadingRules) {
    struct Case {
        const char* text;
        bool read;  // false: the whole file is refused
    };
    // A single bad value refuses the whole file, and "threads": 4 is the probe that shows it.
    // Wrong types, null, negative numbers, fractions, duplicate keys and an array at the top are
    // all refused; 4294967296 is one more than 32 bits can hold. The second row passes although
    // its hint is a number, because unknown keys and the hint are not read.
    const Case cases[] = {
        {R"({"threads": 4})", true},
        {R"({"threads": 4, "unknown": [1], "llmKeyHint": 7})", true},
        {R"({"threads": 4, "concurrency": "5"})", false},
        {R"({"threads": 4, "concurrency": -1})", false},
        {R"({"threads": 4, "concurrency": 1.5})", false},
        {R"({"threads": 4, "concurrency": 4294967296})", false},
        {R"({"threads": 4, "browser": null})", false},
        {R"({"threads": 4, "toolsOff": ["a", 1]})", false},
        {R"({"threads": 4, "threads": 5})", false},
        {R"([{"threads": 4}])", false},
        {R"({"threads": 4)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Home home;
        put(home.settings(), c.text);
        auto s = config::Settings::load(home.settings());
        // The default is 16, so a 4 proves that the file was accepted and a 16 that nothing was
        // taken from it.
        EXPECT_EQ(s.threads, c.read ? 4u : 16u);
        EXPECT_EQ(s.concurrency, 3u);
        // A refused file is kept aside for the user, not silently replaced by the defaults.
        EXPECT_EQ(fs::exists(home.settings()), c.read);
        EXPECT_EQ(fs::exists(home.paths.root / "settings.json.bad"), !c.read);
        if (!c.read) {
            EXPECT_EQ(read_text(home.paths.root / "settings.json.bad"), c.text);
        }
    }
    // An unknown key disappears at the next save.
    Home home;
    put(home.settings(), R"({"threads": 4, "unknown": 1})");
    config::Settings::load(home.settings()).save(home.settings());
    EXPECT_EQ(read_text(home.settings()).find("unknown"), std::string::npos);
}

// A second broken file is kept beside the first one, never over it.
TEST(ConfigSettings, EveryBrokenCopyIsKept) {
    Home home;
    for (auto* file : {"settings.json", "secrets.json"}) {
        SCOPED_TRACE(file);
        const fs::path path = home.paths.root / file;
        // Each load moves the broken file away, which frees the name for the next one. The copies
        // are numbered from the second on: ".bad", ".2.bad", ".3.bad". Loading settings.json also
        // reads secrets.json beside it, so the same call covers both files.
        for (auto* text : {"{first", "{second", "{third"}) {
            put(path, text);
            (void)config::Settings::load(home.settings());
        }
        EXPECT_EQ(read_text(home.paths.root / (std::string(file) + ".bad")), "{first");
        EXPECT_EQ(read_text(home.paths.root / (std::string(file) + ".2.bad")), "{second");
        EXPECT_EQ(read_text(home.paths.root / (std::string(file) + ".3.bad")), "{third");
        EXPECT_FALSE(fs::exists(path));
    }
}

// A state file that is there but cannot be read (here: readable only by its owner, loaded by
// another user; a folder in its place) is kept aside, and the save after it leaves it alone.
TEST(ConfigSettings, UnreadableFilesAreKeptAside) {
    const std::string original = R"({"threads": 3, "llmApiKey": "sk-kept"})";
    for (auto* file : {"settings.json", "secrets.json"}) {
        SCOPED_TRACE(file);
        {
            Home home;
            const fs::path path = home.paths.root / file;
            put(path, original);
            ::chmod(path.c_str(), 0600);
            // Another user may walk to the data folder and write in it, but not read the file.
            for (const fs::path& dir : {home.dir.path(), home.paths.root}) ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
            const auto settings = home.settings();
            // The statement runs in a child process, so giving up its user and groups does not
            // touch the test itself. The groups go first, because after the change of user the
            // process may no longer alter them. Status 2 marks a failed change and so cannot pass
            // for success. Moving a file aside needs write access to its folder, not read access
            // to the file. _exit skips destructors, so the child does not clean up objects the
            // parent still uses.
            EXPECT_EXIT(
                {
                    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                        ::setresuid(65534, 65534, 65534) != 0)
                        ::_exit(2);
                    auto s = config::Settings::load(settings);
                    s.threads = 9;
                    s.llm_api_key = "sk-new";
                    s.save(settings);
                    ::_exit(0);
                },
                ::testing::ExitedWithCode(0), "");
            // The parent kept its own user and can still read the file, so it can confirm that the
            // moved copy is whole.
            EXPECT_EQ(read_text(path.string() + ".bad"), original);
            EXPECT_EQ(config::Settings::load(home.settings()).threads, 9u);
        }
        {
            Home home;
            const fs::path path = home.paths.root / file;
            // A folder under the file's name is moved aside by load together with what is in it.
            // That frees the name, and the save can then create a regular file there.
            fs::create_directory(path);
            put(path / "inside", "kept");
            auto s = config::Settings::load(home.settings());
            s.save(home.settings());
            EXPECT_EQ(read_text(path.string() + ".bad/inside"), "kept");
            EXPECT_TRUE(fs::is_regular_file(path));
        }
    }
}

// A process that only reads settings.json never moves, renames or replaces it, whatever it holds.
TEST(ConfigSettings, ReadersLeaveADamagedFileAlone) {
    // Both values are checked again after the damage, so settings kept from the last good read can
    // be told from freshly made ones.
    const std::string good = R"({"toolsOff": ["download"], "mcpOn": false})";
    // "folder" is a marker, not file content: spoil and untouched treat it as a directory in place
    // of the file.
    for (const char* damage : {"{\"toolsOff\": [\"download\"", "folder"}) {
        SCOPED_TRACE(damage);
        Home home;
        // remove_all clears a file as well as a folder, so this works both on an empty place and
        // over the good file planted later.
        auto spoil = [&] {
            fs::remove_all(home.settings());
            if (std::string_view(damage) == "folder") fs::create_directory(home.settings());
            else put(home.settings(), damage);
        };
        // The listing has neither a ".bad" copy nor a secrets.json, so reading has moved nothing
        // and created nothing.
        auto untouched = [&] {
            EXPECT_EQ(names_in(home.paths.root), (std::vector<std::string>{"settings.json", "shares", "thumbs", "work"}));
            if (std::string_view(damage) != "folder") {
                EXPECT_EQ(read_text(home.settings()), damage);
            }
        };
        spoil();
        try {
            (void)config::Settings::read(home.settings());
            ADD_FAILURE() << "read a damaged file";
        } catch (const errors::Error& e) {
            // The message must name the file, so that a user can find out which one is damaged.
            EXPECT_NE(std::string(e.what()).find(home.settings().string()), std::string::npos) << e.what();
        }
        EXPECT_EQ(config::Settings::read_or_defaults(home.settings()), config::Settings::defaults());
        // A reader without an earlier good read has nothing to fall back on, so it throws instead
        // of handing out defaults.
        config::SettingsReader fresh(home.settings());
        EXPECT_THROW((void)fresh.read(), errors::Error);
        untouched();

        // The settings last read stay in force while the file is damaged.
        fs::remove_all(home.settings());
        put(home.settings(), good);
        config::SettingsReader reader(home.settings());
        EXPECT_EQ(reader.read().tools_off, std::vector<std::string>{"download"});
        spoil();
        const auto kept = reader.read();
        EXPECT_EQ(kept.tools_off, std::vector<std::string>{"download"});
        EXPECT_FALSE(kept.mcp_on);
        untouched();

        // A save keeps a damaged file aside before it writes; a folder it cannot replace at all.
        if (std::string_view(damage) == "folder") {
            // No load came first to move the folder aside, and a file cannot be renamed over a
            // folder, so the save throws and the folder stays. The checks after it need a save
            // that worked, hence the continue.
            EXPECT_THROW(config::Settings::defaults().save(home.settings()), fs::filesystem_error);
            EXPECT_TRUE(fs::is_directory(home.settings()));
            continue;
        }
        config::Settings::defaults().save(home.settings());
        EXPECT_EQ(read_text(home.paths.root / "settings.json.bad"), damage);
        // The same reader picks up the repaired file by itself and lets go of the settings it had
        // kept.
        EXPECT_EQ(reader.read(), config::Settings::defaults());
    }
}

TEST(ConfigSettings, OldKeyMovesToSecrets) {
    Home home;
    // The load itself does the move: the key is trimmed and written to secrets.json, and
    // settings.json is rewritten without it while its other values stay. The hint shows the last
    // four characters, here 9876.
    put(home.settings(), R"({"llmApiKey": "  sk-abcdef9876  ", "threads": 8})");
    auto s = config::Settings::load(home.settings());
    EXPECT_EQ(s.llm_key_hint, "…9876");
    EXPECT_EQ(s.threads, 8u);
    EXPECT_EQ(read_text(home.secrets()), "{\n  \"llmApiKey\": \"sk-abcdef9876\"\n}");
    EXPECT_EQ(mode_of(home.secrets()), 0600u);
    EXPECT_EQ(read_text(home.settings()).find("llmApiKey"), std::string::npos);
    EXPECT_NE(read_text(home.settings()).find("\"threads\": 8"), std::string::npos);
    // Loaded again, the key now comes from secrets.json.
    EXPECT_EQ(config::Settings::load(home.settings()).llm_api_key, "sk-abcdef9876");
}

TEST(ConfigSettings, SecretsFileRules) {
    {
        // secrets.json without the key wins over an old key in settings.json; nothing moves.
        Home home;
        put(home.settings(), R"({"llmApiKey": "old-key"})");
        put(home.secrets(), R"({"other": 1})");
        // The mere presence of a readable secrets.json settles the matter: a key missing there
        // means no key, and the old one is neither used nor removed.
        auto s = config::Settings::load(home.settings());
        EXPECT_EQ(s.llm_api_key, "");
        EXPECT_EQ(s.llm_key_hint, "");
        EXPECT_NE(read_text(home.settings()).find("old-key"), std::string::npos);
    }
    {
        // A secrets.json that is not JSON gives no key; it is kept aside, not overwritten.
        Home home;
        put(home.settings(), R"({"threads": 4})");
        put(home.secrets(), "{not json");
        EXPECT_EQ(config::Settings::load(home.settings()).llm_api_key, "");
        EXPECT_EQ(read_text(home.paths.root / "secrets.json.bad"), "{not json");
    }
    {
        // A symbolic link in place of secrets.json is not followed, and a save replaces the
        // link itself, never the file it points to.
        Home home;
        TempDir elsewhere;
        put(elsewhere / "target.json", R"({"llmApiKey": "planted"})");
        fs::create_symlink(elsewhere / "target.json", home.secrets());
        auto s = config::Settings::load(home.settings());
        EXPECT_EQ(s.llm_api_key, "");
        s.llm_api_key = "mine";
        s.save(home.settings());
        // mode_of looks at the entry itself, so this check and the next together show a new
        // private file where the link was.
        EXPECT_FALSE(fs::is_symlink(home.secrets()));
        EXPECT_EQ(mode_of(home.secrets()), 0600u);
        EXPECT_EQ(read_text(elsewhere / "target.json"), R"({"llmApiKey": "planted"})");
        EXPECT_EQ(config::Settings::load(home.settings()).llm_key_hint, "…mine");
    }
}

TEST(ConfigSettings, FailedSecretsLeaveSettingsUntouched) {
    Home home;
    put(home.settings(), R"({"threads": 4})");
    // The secrets are written before the settings. When that first step fails, the save throws
    // before it has touched settings.json, so the old value 4 survives and no temporary file is
    // left. With the order turned round, the new settings would already be on disk when the error
    // came.
    fs::create_directory(home.secrets());  // a folder where secrets.json should be
    config::Settings s;
    s.threads = 9;
    EXPECT_THROW(s.save(home.settings()), fs::filesystem_error);
    EXPECT_EQ(read_text(home.settings()), R"({"threads": 4})");
    EXPECT_EQ(names_in(home.paths.root), (std::vector<std::string>{"secrets.json", "settings.json", "shares", "thumbs",
                                                                   "work"}));
}

TEST(ConfigSettings, KeyHints) {
    // Blanks around the key are trimmed first, including the wide space U+3000, and then the last
    // four characters are kept. They are counted as code points, not bytes: the four emoji in the
    // last row take 16 bytes, and a cut by bytes would leave just one. A key of four characters or
    // fewer appears whole.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {" \t\u3000 ", ""},
        {"abc", "…abc"},
        {"abcd", "…abcd"},
        {"  sk-12345678\n", "…5678"},
        {"密钥一二三四五", "…二三四五"},
        {"key-😀😀😀😀😀", "…😀😀😀😀"},
    };
    for (const auto& [key, hint] : cases) {
        config::Settings s;
        // The old hint must be replaced even when the key is empty, so with_hint may not simply
        // return early.
        s.llm_key_hint = "stale";
        s.llm_api_key = key;
        EXPECT_EQ(s.with_hint().llm_key_hint, hint) << key;
    }
}

// Writers of one file take turns: every save lands whole and no temporary file is left.
TEST(ConfigSettings, ConcurrentSavesStayWhole) {
    Home home;
    std::vector<std::jthread> writers;
    // The thread number is captured by value, since the loop changes the variable while earlier
    // threads are still running.
    for (unsigned t = 0; t < 8; ++t)
        writers.emplace_back([&, t] {
            config::Settings s;
            s.threads = t;
            s.llm_api_key = "key-" + std::to_string(t);
            for (int i = 0; i < 5; ++i) s.save(home.settings());
        });
    // Destroying a jthread joins it, so every save has finished before the file is loaded.
    writers.clear();
    auto s = config::Settings::load(home.settings());
    // Which writer comes last is open. A torn file would be refused and give the default of 16, so
    // a value below 8 means that one writer's file arrived whole.
    EXPECT_LT(s.threads, 8u);
    EXPECT_EQ(names_in(home.paths.root), (std::vector<std::string>{"secrets.json", "settings.json", "shares", "thumbs",
                                                                   "work"}));
}

TEST(ConfigFiles, AtomicWrites) {
    TempDir dir;
    platform::write_atomic(dir / "state.json", "one");
    platform::write_atomic(dir / "state.json", "two");
    EXPECT_EQ(read_text(dir / "state.json"), "two");
    // Only the owner's bits are checked, because the rest of an ordinary file's mode may depend on
    // the umask. A secret file must be exactly 0600.
    EXPECT_EQ(mode_of(dir / "state.json") & 0600u, 0600u);
    platform::write_atomic(dir / "key.json", "secret", {.secret = true});
    EXPECT_EQ(mode_of(dir / "key.json"), 0600u);
    EXPECT_EQ(platform::read_regular(dir / "key.json", 64, {.no_follow = true}), "secret");
    // A link is followed by default and refused only on request, which is what keeps a linked
    // secrets.json from being read.
    fs::create_symlink(dir / "key.json", dir / "link.json");
    EXPECT_EQ(platform::read_regular(dir / "link.json", 64), "secret");
    EXPECT_THROW((void)platform::read_regular(dir / "link.json", 64, {.no_follow = true}), fs::filesystem_error);
    try {
        (void)platform::read_regular(dir / "missing.json", 64);
        ADD_FAILURE();
    } catch (const fs::filesystem_error& e) {
        // The error carries the system's code, so a caller can tell a missing file from one that
        // cannot be read.
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    // A folder that does not exist: the error names the target, nothing is created.
    EXPECT_THROW(platform::write_atomic(dir / "no" / "state.json", "x"), fs::filesystem_error);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"key.json", "link.json", "state.json"}));
}

// ---- Data folders ----

TEST(ConfigPaths, PortableLayout) {
    // With KLIPSO_HOME set, program state goes under "data" while the media folders lie beside it.
    // ensure is not called, so this compares paths only.
    ScopedEnv env("KLIPSO_HOME", "/tmp/k");
    auto p = config::Paths::from_env();
    EXPECT_EQ(p.root, "/tmp/k/data");
    EXPECT_EQ(p.settings(), "/tmp/k/data/settings.json");
    EXPECT_EQ(p.videos, "/tmp/k/Movies");
    EXPECT_EQ(p.music, "/tmp/k/Music");
    EXPECT_EQ(p.pictures, "/tmp/k/Pictures");
    EXPECT_EQ(p.documents, "/tmp/k/Documents");
    EXPECT_EQ(p.work, "/tmp/k/data/work");
    EXPECT_EQ(p.thumbs, "/tmp/k/data/thumbs");
    EXPECT_EQ(p.shares, "/tmp/k/data/shares");
    EXPECT_EQ(p.db(), "/tmp/k/data/library.sqlite");
    EXPECT_EQ(p.logins(), "/tmp/k/data/logins.json");
    EXPECT_EQ(p.control(), "/tmp/k/data/control.json");
    EXPECT_EQ(p.presets(), "/tmp/k/data/presets.json");
}

TEST(ConfigPaths, EnsureCreatesPrivateDataFolders) {
    TempDir dir;
    auto p = config::Paths::portable(dir / "k");
    p.ensure();
    // Only the folders with program state must be private. The media folders below are checked for
    // existence alone, and the documents folder is not created by ensure.
    for (const fs::path* d : {&p.root, &p.work, &p.thumbs, &p.shares}) EXPECT_EQ(mode_of(*d), 0700u) << *d;
    for (const fs::path* d : {&p.videos, &p.music, &p.pictures}) EXPECT_TRUE(fs::is_directory(*d)) << *d;
    EXPECT_FALSE(fs::exists(p.documents));
    p.ensure();  // folders that exist are no error

    // A data folder left open to others by an older run is narrowed.
    fs::permissions(p.root, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    p.ensure();
    EXPECT_EQ(mode_of(p.root), 0700u);

    // A file where a folder should be: that folder's error; the folders before it stay.
    auto q = config::Paths::portable(dir / "q");
    // The root is made by hand so that a file can be planted where "thumbs" belongs. The checks
    // below fix the order of creation: pictures comes before thumbs and is there, shares comes
    // after it and is not. A failed ensure undoes nothing.
    fs::create_directories(q.root);
    put(q.thumbs, "not a folder");
    EXPECT_THROW(q.ensure(), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(q.pictures));
    EXPECT_FALSE(fs::exists(q.shares));
}

TEST(ConfigPaths, UserFolders) {
    TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directories(home / ".config");
    // The lines cover a name outside ASCII, an absolute folder with a closing slash, and a folder
    // set to the home folder itself. There is no line for documents, so that path must come from
    // the usual folder name.
    put(home / ".config/user-dirs.dirs",
        "# written by xdg-user-dirs-update\n"
        "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
        "XDG_VIDEOS_DIR=\"$HOME/Vidéos\"\n"
        "XDG_PICTURES_DIR=\"/srv/photos/\"\n"
        "XDG_MUSIC_DIR=\"$HOME/\"\n");
    ScopedEnv h("HOME", home.c_str());
    // Both variables are taken out of the way, so that the result rests on HOME and not on the
    // machine the test runs on.
    ScopedEnv data("XDG_DATA_HOME", nullptr);
    ScopedEnv conf("XDG_CONFIG_HOME", nullptr);
    auto p = config::Paths::default_for_user();
    EXPECT_EQ(p.root, home / ".local/share/klipso");
    EXPECT_EQ(p.videos, home / "Vidéos/Klipso");
    EXPECT_EQ(p.music, home / "Music/Klipso");  // switched off in the file: the usual folder
    EXPECT_EQ(p.pictures, "/srv/photos/Klipso");
    EXPECT_EQ(p.documents, home / "Documents/Klipso");
    EXPECT_EQ(p.work, home / ".local/share/klipso/work");

    ScopedEnv own_data("XDG_DATA_HOME", (dir / "xdg").c_str());
    EXPECT_EQ(config::Paths::default_for_user().root, dir / "xdg/klipso");
    // A relative value is ignored as if the variable were not set, so the data folder cannot
    // depend on the current directory.
    ScopedEnv relative("XDG_DATA_HOME", "relative/path");
    EXPECT_EQ(config::Paths::default_for_user().root, home / ".local/share/klipso");

    // The parser turns escaped quotes into plain ones and puts the home folder in place of $HOME.
    // A relative folder yields nullopt, which leaves the choice of a usual folder to the caller.
    auto parsed = platform::parse_user_dirs("XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\nXDG_VIDEOS_DIR=relative\n", home);
    EXPECT_EQ(parsed.documents, home / "My \"Docs\"");
    EXPECT_EQ(parsed.videos, std::nullopt);
}

TEST(ConfigPaths, HumanDir) {
    // The folders are given directly and need not exist, since human_dir is asked about made-up
    // paths.
    auto p = config::Paths::under("/d", "/u/Movies/Klipso", "/u/Music/Klipso", "/u/Pictures/Klipso",
                                  "/u/Documents/Klipso");
    i18n::set_current(i18n::Lang::ZhCN);
    EXPECT_EQ(p.human_dir("/u/Movies/Klipso/a.mp4"), "影片 › Klipso");
    // A file deeper down still gets the label of the main folder; "sub" is not shown.
    EXPECT_EQ(p.human_dir("/u/Documents/Klipso/sub/x.pdf"), "文稿 › Klipso");
    i18n::set_current(i18n::Lang::En);
    EXPECT_EQ(p.human_dir("/u/Movies/Klipso/a.mp4"), "Movies › Klipso");
    EXPECT_EQ(p.human_dir("/u/Music/Klipso/a.m4a"), "Music › Klipso");
    EXPECT_EQ(p.human_dir("/u/Pictures/Klipso/a.jpg"), "Pictures › Klipso");
    // "Klipso2" begins with the same text but is another folder, so the plain path is shown. A
    // simple prefix test on the text would get this wrong.
    EXPECT_EQ(p.human_dir("/u/Movies/Klipso2/a.mp4"), "/u/Movies/Klipso2");
    // Components, not text: a "." or a doubled separator names no folder of its own.
    EXPECT_EQ(p.human_dir("/u/Movies/./Klipso//a.mp4"), "Movies › Klipso");
    EXPECT_EQ(p.human_dir("/u/Movies/Klipso/"), "Movies › Klipso");
    // Outside the known folders the answer is the path of the containing folder.
    EXPECT_EQ(p.human_dir("/home/me/Downloads/a.mp4"), "/home/me/Downloads");
    EXPECT_EQ(p.human_dir("/a.mp4"), "/");
    // The root has no containing folder to name, so the text is empty.
    EXPECT_EQ(p.human_dir("/"), "");
    // Bytes that are not valid UTF-8 become one replacement character each, so the result can
    // still be shown as text.
    EXPECT_EQ(p.human_dir("/x/\xff\xfe/a.mp4"), "/x/\uFFFD\uFFFD");
    // The language is shared by the whole process, so it is set back to Chinese for tests that run
    // later; a failed EXPECT does not skip this line.
    i18n::set_current(i18n::Lang::ZhCN);
}
