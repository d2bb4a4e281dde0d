/*
 * Installs the browser bridge into throwaway home folders and checks the files that appear: a
 * shell wrapper that starts the program, and one manifest per browser folder that points to it.
 * `Home` builds the folder tree and hands out an `Install` aimed at it; `install` writes, `status`
 * and `registered` read back from disk, and `ensure` writes again when something differs. Since
 * state lives in those files, tests change a file or a setting between calls and look at the next
 * answer. The end-to-end tests run the real wrapper and let Python decode a message frame.
 */
#include "core/api/native_host.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Compared as whole text, so indentation, key order and the missing final newline all count. The
// placeholder is there because the wrapper's path changes with the temporary folder.
const char* GOLDEN_MANIFEST = R"({
  "name": "app.klipso.bridge",
  "description": "Klipso desktop bridge",
  "path": "@WRAPPER@",
  "type": "stdio",
  "allowed_origins": [
    "chrome-extension://bkmdcligpojeafhnaeoipkcgbmfdlhjo/"
  ]
})";

// A home folder of its own with no browser in it, and program folders the test fills.
struct Home {
    // Declared first because the paths below are built from it, and members are initialised in
    // order of declaration.
    TempDir tmp;
    // A value set on the developer's machine would point the configuration folder away from the
    // `.config` used here.
    ScopedEnv xdg{"XDG_CONFIG_HOME", nullptr};
    fs::path home = tmp / "home";
    fs::path config = home / ".config";
    fs::path data = tmp / "data";
    // The second folder lies inside the home and is where a test puts a program to make a browser
    // look installed.
    std::vector<fs::path> apps{tmp / "usr-bin", home / ".local/bin"};

    Home() {
        fs::create_directories(home);
        for (auto& a : apps) fs::create_directories(a);
    }
    // The default program path need not exist, as it is merely written into the wrapper. Home and
    // program folders are replaced so that the machine's real browsers do not affect the result.
    native_host::Install install(fs::path exe = "/opt/klipso/klipso") const {
        native_host::Install in(std::move(exe), data);
        in.home = home;
        in.apps = apps;
        return in;
    }
    fs::path manifest(const std::string& folder) const {
        return config / folder / "NativeMessagingHosts" / "app.klipso.bridge.json";
    }
};

// Returns a reference into `s`, so a temporary status may be used only within the same expression.
// An unknown id throws, which fails the test instead of reading a wrong row.
const native_host::BrowserStatus& row(const native_host::Status& s, std::string_view id) {
    for (const auto& b : s.browsers)
        if (b.id == id) return b;
    throw std::logic_error("no such row");
}

TEST(NativeHost, WithNoBrowserOnlyChromeIsRegistered) {
    Home h;
    auto in = h.install();
    auto written = native_host::install(in);
    // The wrapper comes first, then the manifests. Chrome's is written although no browser was
    // found.
    ASSERT_EQ(written, (std::vector<fs::path>{h.data / "klipso-native-host", h.manifest("google-chrome")}));
    EXPECT_EQ(read_text(h.manifest("google-chrome")),
              replace_all(GOLDEN_MANIFEST, "@WRAPPER@", (h.data / "klipso-native-host").string()));
    EXPECT_EQ(read_text(h.data / "klipso-native-host"),
              "#!/bin/sh\nexec \"/opt/klipso/klipso\" native-host \"$@\"\n");
    // The mask drops the set-id and sticky bits and leaves the plain permissions to compare.
    EXPECT_EQ(fs::status(h.data / "klipso-native-host").permissions() & fs::perms::all, fs::perms(0755));

    auto s = native_host::status(in);
    EXPECT_TRUE(s.wrapper_ok);
    EXPECT_TRUE(s.ok);
    ASSERT_EQ(s.browsers.size(), 16u);
    // Registered and installed are separate answers: the manifest is in place, the browser is not.
    EXPECT_TRUE(row(s, "chrome").registered);
    EXPECT_FALSE(row(s, "chrome").installed);
    auto j = native_host::to_json(s);
    EXPECT_EQ(j.begin().key(), "exe");
    EXPECT_EQ(j["browsers"][0].size(), 5u);  // no "also" for Chrome
}

TEST(NativeHost, SharedFoldersAreWrittenOnceAndExtraFoldersCount) {
    Home h;
    // Two different signs of an installed browser: a `Local State` file in the profile folder for
    // Chrome, a program of the right name for Opera.
    write_text(h.config / "google-chrome" / "Local State", "{}");
    write_text(h.apps[1] / "opera", "");
    auto in = h.install();
    auto written = native_host::install(in);
    EXPECT_EQ(written, (std::vector<fs::path>{h.data / "klipso-native-host", h.manifest("google-chrome"),
                                              h.manifest("opera")}));

    auto s = native_host::status(in);
    EXPECT_TRUE(s.ok);
    EXPECT_TRUE(row(s, "chrome").installed);
    EXPECT_TRUE(row(s, "opera").installed);
    EXPECT_TRUE(row(s, "opera").registered);
    for (const auto& b : s.browsers) {
        bool extra = b.id == "chrome-for-testing" || b.id == "opera" || b.id == "opera-gx";
        EXPECT_EQ(native_host::to_json(b).contains("also"), extra) << b.id;
    }
    const auto& cft = row(s, "chrome-for-testing");
    EXPECT_EQ(cft.manifest, h.manifest("google-chrome-for-testing"));
    EXPECT_EQ(cft.also, std::vector<fs::path>{h.manifest("chromium")});

    // Chrome for Testing also reads Chromium's folder: both manifests must be valid.
    auto all = h.install();
    all.all = true;
    (void)native_host::install(all);
    // Registration needs the browser's own manifest and the extra one. Removing Chromium's file
    // below turns the answer to false while the browser's own manifest is still there.
    EXPECT_TRUE(row(native_host::status(in), "chrome-for-testing").registered);
    fs::remove(h.manifest("chromium"));
    EXPECT_FALSE(row(native_host::status(in), "chrome-for-testing").registered);
}

TEST(NativeHost, RegisteredOnlyForThisWrapperAndExtension) {
    Home h;
    auto in = h.install();
    (void)native_host::install(in);
    const auto chrome = native_host::browsers(h.home).front();
    const fs::path file = h.manifest("google-chrome");
    const std::string good = read_text(file);
    const std::string wrapper = (h.data / "klipso-native-host").string();
    struct Case {
        std::string name, text;
        bool registered;
    } cases[] = {
        {"as written", good, true},
        {"doubled separators", replace_all(good, wrapper, replace_all(wrapper, "/", "//")), true},
        {"another wrapper", replace_all(good, wrapper, "/elsewhere/klipso-native-host"), false},
        {"another extension", replace_all(good, "bkmdcligpojeafhnaeoipkcgbmfdlhjo", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), false},
        {"another name", replace_all(good, "\"app.klipso.bridge\"", "\"app.other\""), false},
        {"not JSON", good.substr(0, good.size() / 2), false},
    };
    for (const auto& c : cases) {
        write_text(file, c.text);
        EXPECT_EQ(native_host::registered(in, chrome), c.registered) << c.name;
    }
    // Installed for another extension, the default one no longer counts.
    write_text(file, good);
    auto other = in;
    // Writes over the same manifest file, so the answer depends on which `Install` asks: the old
    // one no longer matches, the new one does.
    other.extension_id = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    (void)native_host::install(other);
    EXPECT_FALSE(native_host::registered(in, chrome));
    EXPECT_TRUE(native_host::registered(other, chrome));
}

TEST(NativeHost, DataRootQuotedAndEnsureRepairsOnlyWhatChanged) {
    Home h;
    auto in = h.install();
    // Inside single quotes an apostrophe has to close the quote, add an escaped one and open
    // again, so `O'Brien` becomes `O'\''Brien`.
    in.data_home = "/home/a/O'Brien";
    EXPECT_EQ(native_host::wrapper_script(in.exe, in.data_home),
              "#!/bin/sh\nKLIPSO_HOME='/home/a/O'\\''Brien'\nexport KLIPSO_HOME\n"
              "exec \"/opt/klipso/klipso\" native-host \"$@\"\n");
    EXPECT_TRUE(native_host::ensure(in));
    EXPECT_TRUE(native_host::status(in).wrapper_ok);

    auto moved = in;
    moved.data_home = "/somewhere/else";
    // The wrapper on disk still names the old data folder, so its text differs from what this
    // `Install` would write.
    EXPECT_FALSE(native_host::status(moved).wrapper_ok);
    EXPECT_TRUE(native_host::ensure(moved));
    // Times are taken after the repair. The pause that follows makes sure a needless rewrite would
    // show up as a later time.
    const auto before = fs::last_write_time(h.data / "klipso-native-host");
    const auto manifest_before = fs::last_write_time(h.manifest("google-chrome"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(native_host::ensure(moved));
    EXPECT_EQ(fs::last_write_time(h.data / "klipso-native-host"), before);
    EXPECT_EQ(fs::last_write_time(h.manifest("google-chrome")), manifest_before);

    // A browser installed since is a new target.
    write_text(h.config / "vivaldi" / "Local State", "{}");
    EXPECT_FALSE(native_host::status(moved).ok);
    EXPECT_TRUE(native_host::ensure(moved));
    EXPECT_TRUE(fs::exists(h.manifest("vivaldi")));
    EXPECT_TRUE(native_host::status(moved).ok);
}

// The browser starts the wrapper; whatever the program path or the arguments hold, the
// program gets them as they are and nothing else runs.
TEST(NativeHostE2E, WrapperPassesArgumentsAndRunsNothingElse) {
    Home h;
    // Holds the characters that stay special inside double quotes, which is how the wrapper writes
    // the path. Unescaped, the two `touch` commands would run when the wrapper starts.
    const fs::path odd = h.tmp / "we\"ird $(touch pwned) `touch pwned2` \\ dir";
    fs::create_directories(odd);
    const fs::path exe = odd / "klipso";
    // `printf` repeats its format for each argument, so the brackets show where one ends and
    // reveal the empty one.
    write_text(exe, "#!/bin/sh\nprintf '[%s]' \"KLIPSO_HOME=$KLIPSO_HOME\" \"$@\"\n");
    fs::permissions(exe, fs::perms(0755));
    auto in = h.install(exe);
    in.data_home = h.tmp / "it's home";
    (void)native_host::install(in);

    const fs::path cwd = fs::current_path();
    // A stray `touch` would write into the current folder, so that is made the folder checked
    // below; the old one is restored after the run.
    fs::current_path(h.tmp.path());
    auto ran = run({(h.data / "klipso-native-host").string(), "a b", "$x", ""});
    fs::current_path(cwd);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "[KLIPSO_HOME=" + (h.tmp / "it's home").string() + "][native-host][a b][$x][]");
    EXPECT_FALSE(fs::exists(h.tmp / "pwned"));
    EXPECT_FALSE(fs::exists(h.tmp / "pwned2"));
}

TEST(NativeHost, ManifestFolderBlockedByAFile) {
    LangGuard zh(i18n::Lang::ZhCN);
    Home h;
    write_text(h.config / "google-chrome", "a file where a folder should be");
    try {
        (void)native_host::install(h.install());
        FAIL() << "installed";
    } catch (const std::exception& e) {
        // The message names the folder that could not be made, not the file in its way. `FAIL`
        // returns without throwing, so it does not end up in this handler.
        EXPECT_EQ(std::string(e.what()), "写不进 " + (h.config / "google-chrome" / "NativeMessagingHosts").string());
    }
    // The wrapper is written before the manifests and stays when one of them fails.
    EXPECT_TRUE(fs::exists(h.data / "klipso-native-host"));
}

TEST(NativeHostE2E, FramesReadBackByAnotherProgram) {
    std::string out = "x";
    native_host::write_msg(out, json::Value::object());
    // The length is given because the text has zero bytes in it: one for the `x` already there,
    // which must be kept, four for the size and two for `{}`.
    EXPECT_EQ(out, std::string("x\x02\x00\x00\x00{}", 7));

    TempDir tmp;
    std::string frame;
    native_host::write_msg(frame, json::Value{{"text", "下载好了 ✓"}});
    write_text(tmp / "frame", frame);
    // The size is read in the machine's own byte order and must count bytes, not characters: the
    // six characters of this text take 16 bytes in UTF-8.
    auto ran = run({python(), "-c",
                    "import json,struct,sys\n"
                    "b=open(sys.argv[1],'rb').read()\n"
                    "n=struct.unpack('=I',b[:4])[0]\n"
                    "assert n==len(b)-4\n"
                    "sys.stdout.write(json.loads(b[4:4+n].decode('utf-8'))['text'])",
                    (tmp / "frame").string()});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, "下载好了 ✓");
}

TEST(NativeHost, CliNextTo) {
    TempDir tmp;
    write_text(tmp / "with" / "klipso", "");
    fs::create_directories(tmp / "folder" / "klipso");
    fs::create_directories(tmp / "none");
    // The desktop program itself need not exist; what counts is a plain file called `klipso`
    // beside it. A folder of that name is refused, and so is a bare name without a folder.
    EXPECT_EQ(native_host::cli_next_to(tmp / "with" / "klipso_desktop"), tmp / "with" / "klipso");
    EXPECT_EQ(native_host::cli_next_to(tmp / "folder" / "klipso_desktop"), std::nullopt);
    EXPECT_EQ(native_host::cli_next_to(tmp / "none" / "klipso_desktop"), std::nullopt);
    EXPECT_EQ(native_host::cli_next_to("klipso_desktop"), std::nullopt);
}

}  // namespace
