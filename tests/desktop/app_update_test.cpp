// The desktop program's self-update: package signatures against minisign itself, the state file
// and status, the start-up, the schedule on a fake clock, the check and download against a
// loopback release feed, and the installs of each kind with stand-ins for the system's
// password prompts.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/digest.hpp"
#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "desktop/app_update/app_update.hpp"
#include "support/core_support.hpp"
#include "support/test_support.hpp"

namespace app_update_test {

namespace fs = std::filesystem;
namespace au = klipso_desktop::app_update;
using testing_support::read_text;
using testing_support::run;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_text;

// ---- keys, signatures and packages made for this run ----

struct Keys {
    fs::path pub, sec;
    std::string setting;  // the key file as base64, as the build setting holds it
};

Keys make_keys(const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
    Keys k{dir / (name + ".pub"), dir / (name + ".key"), {}};
    auto made = run({"minisign", "-G", "-W", "-f", "-p", k.pub.string(), "-s", k.sec.string()});
    if (made.status != 0) throw std::runtime_error("minisign -G failed");
    k.setting = digest::base64(read_text(k.pub));
    return k;
}

const TempDir& key_dir() {
    static TempDir dir;
    return dir;
}
const Keys& keys() {
    static Keys k = make_keys(key_dir().path(), "release");
    return k;
}

// The .minisig file's text for `file`.
std::string sign(const Keys& k, const fs::path& file, bool legacy = false, const std::string& trusted = "klipso") {
    auto sig = fs::path(file.string() + ".minisig");
    std::vector<std::string> args{"minisign", "-S", "-s", k.sec.string(), "-m", file.string(), "-x", sig.string(),
                                  "-t", trusted};
    if (legacy) args.insert(args.begin() + 2, "-l");
    if (run(args).status != 0) throw std::runtime_error("minisign -S failed");
    auto text = read_text(sig);
    fs::remove(sig);
    return text;
}

bool minisign_accepts(const Keys& k, const fs::path& file, const std::string& sig_text) {
    auto sig = fs::path(file.string() + ".check.minisig");
    write_text(sig, sig_text);
    auto ran = run({"minisign", "-V", "-q", "-p", k.pub.string(), "-m", file.string(), "-x", sig.string()});
    fs::remove(sig);
    return ran.status == 0;
}

bool we_accept(const Keys& k, const fs::path& file, const std::string& sig_text) {
    try {
        updater::verify_minisign(file, digest::base64(sig_text), k.setting);
        return true;
    } catch (const errors::Error&) {
        return false;
    }
}

TEST(AppUpdateSignature, AgreesWithMinisignOnGoodAndBrokenSignatures) {
    TempDir tmp;
    auto other = make_keys(tmp.path(), "other");
    const auto file = tmp / "Klipso_0.6.0.app.tar.gz";
    write_text(file, testing_support::repeat("package bytes ", 5000));
    const auto good = sign(keys(), file);
    const auto legacy = sign(keys(), file, true);

    auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        for (auto line : text::lines(text)) out.emplace_back(line);
        return out;
    };
    auto join = [](const std::vector<std::string>& l) {
        std::string out;
        for (const auto& line : l) out += line + "\n";
        return out;
    };
    auto changed_comment = lines(good);
    changed_comment[2] = "trusted comment: someone else";
    // The key id sits in bytes 2..9 of the signature line.
    auto wrong_id = lines(good);
    {
        auto raw = *digest::base64_decode(wrong_id[1]);
        raw[2] = static_cast<char>(raw[2] ^ 1);
        wrong_id[1] = digest::base64(raw);
    }
    auto truncated = lines(good);
    truncated[1] = truncated[1].substr(0, 40);

    struct Case {
        std::string name;
        std::string signature;
        bool flip_byte;
        const Keys* key;
        bool good;
    };
    const std::vector<Case> cases = {
        {"prehashed", good, false, &keys(), true},
        {"legacy", legacy, false, &keys(), true},
        {"a byte flipped", good, true, &keys(), false},
        {"legacy, a byte flipped", legacy, true, &keys(), false},
        {"trusted comment changed", join(changed_comment), false, &keys(), false},
        {"another key", good, false, &other, false},
        {"wrong key id", join(wrong_id), false, &keys(), false},
        {"truncated", join(truncated), false, &keys(), false},
        {"not base64", "untrusted comment: x\n!!!!\ntrusted comment: y\n????\n", false, &keys(), false},
    };
    for (const auto& c : cases) {
        auto target = tmp / ("case-" + std::to_string(&c - cases.data()));
        auto bytes = read_text(file);
        if (c.flip_byte) bytes[1234] = static_cast<char>(bytes[1234] ^ 0x20);
        write_text(target, bytes);
        EXPECT_EQ(we_accept(*c.key, target, c.signature), c.good) << c.name;
        EXPECT_EQ(minisign_accepts(*c.key, target, c.signature), c.good) << c.name << " (minisign -V)";
    }
    // The signature as plain text and the key as its bare key line are read too.
    EXPECT_NO_THROW(updater::verify_minisign(file, good, text::lines(read_text(keys().pub))[1]));
    EXPECT_THROW(updater::verify_minisign(file, "", keys().setting), errors::Error);
    EXPECT_THROW(updater::verify_minisign(file, good, "not a key"), errors::Error);
}

// ---- a self-update over a temporary data folder ----

// A clock whose sleeps pass at once, moving its time on.
class FakeClock : public updater::Clock {
public:
    explicit FakeClock(std::int64_t start) : now_(start) {}
    [[nodiscard]] std::int64_t now_ms() const override { return now_.load(); }
    bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) const override {
        now_ += duration.count();
        if (on_sleep) on_sleep();
        return !stop.stop_requested();
    }
    std::function<void()> on_sleep;

private:
    mutable std::atomic<std::int64_t> now_;
};

struct Events {
    std::mutex m;
    std::vector<json::Value> all;
    std::vector<std::chrono::steady_clock::time_point> when;
    void add(const json::Value& e) {
        std::lock_guard g(m);
        all.push_back(e);
        when.push_back(std::chrono::steady_clock::now());
    }
    std::vector<std::string> states() {
        std::lock_guard g(m);
        std::vector<std::string> out;
        for (const auto& e : all) out.push_back(e["status"]["state"].get<std::string>());
        return out;
    }
};

// An application folder "Klipso.app" whose klipso_desktop prints `says`.
void make_bundle(const fs::path& bundle, const std::string& says) {
    fs::create_directories(bundle);
    write_text(bundle / "klipso_desktop", "#!/bin/sh\necho " + says + "\n");
    fs::permissions(bundle / "klipso_desktop", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

std::string bundle_says(const fs::path& bundle) {
    auto ran = run({(bundle / "klipso_desktop").string()});
    return std::string(text::trim(ran.out));
}

class UpdateEnv {
public:
    TempDir tmp;
    config::Paths paths = config::Paths::portable(tmp / "data");
    fs::path apps = tmp / "apps";
    fs::path bundle = apps / "Klipso.app";
    fs::path feed = tmp / "feed";
    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::unique_ptr<testing_support::TestServer> server;

    UpdateEnv() {
        fs::create_directories(paths.root);
        fs::create_directories(feed);
        make_bundle(bundle, "old");
    }
    ~UpdateEnv() { au::set_current(nullptr); }

    void serve() {
        if (!server) server = std::make_unique<testing_support::TestServer>(feed);
    }

    au::Config config() {
        au::Config c;
        c.version = "0.5.0";
        c.public_key = keys().setting;
        c.kind = "app";
        c.exe = bundle / "klipso_desktop";
        c.schedule = false;
        auto sink = events;
        c.emit = [sink](const json::Value& e) { sink->add(e); };
        c.core = [] { return std::optional<queue::Core>(); };
        c.exit_app = [] {};
        c.waited = 0;
        if (server) c.endpoints = {server->url("/latest.json")};
        return c;
    }

    // An "app" package of `version` whose program prints `says`, in the feed folder; answers its
    // signature.
    std::string app_package(const std::string& version, const std::string& says) {
        auto staging = tmp / ("staging-" + version);
        fs::remove_all(staging);
        make_bundle(staging / "Klipso.app", says);
        auto file = feed / au::file_name("app", version);
        if (run({"tar", "-czf", file.string(), "-C", staging.string(), "Klipso.app"}).status != 0)
            throw std::runtime_error("tar failed");
        return sign(keys(), file);
    }

    json::Value release(const std::string& version, const std::string& signature, const std::string& path,
                        const std::string& kind = "app") {
        serve();
        json::Value r = json::Value::object();
        r["version"] = version;
        r["notes"] = "{\"en\":\"news\"}";
        r["pub_date"] = "2026-12-01T00:00:00Z";
        r["platforms"]["linux-x86_64-" + kind] = {{"url", server->url(path)},
                                                  {"signature", digest::base64(signature)}};
        return r;
    }

    void publish(const json::Value& record) { write_text(feed / "latest.json", json::dump(record)); }

    std::shared_ptr<au::AppUpdate> start(au::Config c) { return au::init(paths, std::move(c)); }
    std::shared_ptr<au::AppUpdate> start() { return start(config()); }

    fs::path folder() const { return paths.root / "app-update"; }
    json::Value state_file() const { return json::parse(read_text(folder() / "state.json")); }
    void write_state(const std::string& text) { write_text(folder() / "state.json", text); }
};

// ---- state and status ----

TEST(AppUpdateState, StatusKeysDefaultStatusAndFileNames) {
    const std::vector<std::string> keys = {"current", "state",    "latest", "notes",       "progress",      "lastCheck",
                                           "error",   "blocked",  "kind",   "updatedFrom", "installOnQuit", "auto"};
    auto fallback = au::default_status("0.5.0");
    std::vector<std::string> got;
    for (const auto& [k, v] : fallback.items()) got.push_back(k);
    EXPECT_EQ(got, keys);
    EXPECT_EQ(json::dump(fallback),
              R"({"current":"0.5.0","state":"idle","latest":null,"notes":null,"progress":null,"lastCheck":null,"error":null,"blocked":"unsupported","kind":"unknown","updatedFrom":null,"installOnQuit":false,"auto":false})");
    au::set_current(nullptr);
    EXPECT_EQ(au::status_now(), fallback);

    UpdateEnv env;
    auto update = env.start();
    got.clear();
    auto status = update->status();
    for (const auto& [k, v] : status.items()) got.push_back(k);
    EXPECT_EQ(got, keys);

    EXPECT_EQ(au::file_name("app", "0.6.0"), "Klipso_0.6.0.app.tar.gz");
    EXPECT_EQ(au::file_name("deb", "0.6.0"), "Klipso_0.6.0.deb");
    EXPECT_EQ(au::file_name("appimage", "0.6.0"), "Klipso_0.6.0.AppImage");
    EXPECT_EQ(au::file_name("nsis", "0.6.0"), "Klipso_0.6.0.exe");
    EXPECT_EQ(au::file_name("unknown", "1.2.3"), "Klipso_1.2.3.bin");
}

TEST(AppUpdateState, ReadsTheFileByItsRules) {
    struct Case {
        std::string text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {R"({"lastRun": "0.5.0"})", true},
        {"12", false},
        {R"({"ready": {"version": "0.6.0", "file": "Klipso_0.6.0.app.tar.gz"}})", false},
        {R"({"lastRun": "0.5.0", "lastRun": "0.5.0"})", false},
        {R"({"error": {"step": "check", "message": "x"}})", false},
        {R"({"ready": {"version": "0.6.0", "file": "../../evil", "raw": {}}})", false},
        {R"({"ready": {"version": "../x", "file": "Klipso_../x.app.tar.gz", "raw": {}}})", false},
        {R"({"ready": {"version": "0.6.0", "file": "Klipso_0.6.0.app.tar.gz", "raw": null}, "other": 1})", true},
        {"not json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(au::parse_saved(c.text, "app").has_value(), c.valid) << c.text;
    auto only = au::parse_saved(R"({"lastRun": "0.5.0"})", "app");
    ASSERT_TRUE(only);
    EXPECT_EQ(only->last_run, "0.5.0");
    EXPECT_FALSE(only->last_check || only->error || only->ready);
    EXPECT_TRUE(only->fails.empty());

    EXPECT_EQ(json::dump(au::to_json(au::Saved{})),
              R"({"lastCheck":null,"error":null,"fails":{},"lastRun":null,"ready":null})");

    // A malformed file is kept aside before an empty record replaces it.
    UpdateEnv env;
    env.write_state(R"({"ready": {"version": "0.6.0"}})");
    auto update = env.start();
    EXPECT_TRUE(fs::exists(env.folder() / "state.json.bad"));
    EXPECT_EQ(env.state_file()["lastRun"], "0.5.0");
}

TEST(AppUpdateState, FailsCountingInstallOnQuitReadyPathAndAuto) {
    UpdateEnv env;
    auto update = env.start();
    update->fail("check", "offline", std::nullopt, "idle");
    EXPECT_TRUE(update->snapshot().saved.fails.empty());
    update->fail("download", "broken", "0.6.0", "available");
    update->fail("download", "broken", "0.6.0", "available");
    EXPECT_EQ(json::dump(env.state_file()["fails"]), R"({"0.6.0":2})");
    EXPECT_EQ(env.state_file()["error"]["step"], "download");
    EXPECT_EQ(update->status()["state"], "available");

    struct Case {
        std::string kind;
        bool password;
        bool on_quit;
    };
    for (const auto& c : std::vector<Case>{{"deb", false, false}, {"deb", true, false}, {"app", true, false},
                                           {"app", false, true}, {"appimage", false, true}}) {
        au::Inner inner;
        inner.kind = c.kind;
        inner.needs_password = c.password;
        au::AppUpdate one(env.config(), env.paths, inner);
        EXPECT_EQ(one.status()["installOnQuit"], c.on_quit) << c.kind << " " << c.password;
    }

    // A waiting package deleted behind our back is not there.
    auto signature = env.app_package("0.6.0", "new");
    fs::create_directories(env.folder());
    fs::copy_file(env.feed / "Klipso_0.6.0.app.tar.gz", env.folder() / "Klipso_0.6.0.app.tar.gz");
    update->change([&](au::Inner& in) { in.saved.ready = au::Ready{"0.6.0", "Klipso_0.6.0.app.tar.gz", {}}; });
    EXPECT_TRUE(update->ready_path());
    fs::remove(env.folder() / "Klipso_0.6.0.app.tar.gz");
    EXPECT_FALSE(update->ready_path());

    // The setting is read at every status.
    EXPECT_EQ(update->status()["auto"], true);
    write_text(env.paths.settings(), R"({"appAutoUpdate": false})");
    EXPECT_EQ(update->status()["auto"], false);
}

// ---- start-up ----

TEST(AppUpdateInit, FirstStartUpdatedRunAndTheUpdateFolderSweep) {
    {
        UpdateEnv env;
        auto update = env.start();
        EXPECT_FALSE(update->just_updated());
        EXPECT_EQ(update->status()["state"], "idle");
        EXPECT_EQ(env.state_file()["lastRun"], "0.5.0");
        std::vector<std::string> got;
        auto file = env.state_file();
        for (const auto& [k, v] : file.items()) got.push_back(k);
        EXPECT_EQ(got, (std::vector<std::string>{"lastCheck", "error", "fails", "lastRun", "ready"}));
    }
    {
        // Running 0.6.0 after 0.5.0: this is the first run after an update.
        UpdateEnv env;
        env.write_state(
            R"({"lastRun": "0.5.0", "fails": {"0.5.1": 3, "0.7.0": 1}, "error": {"step": "install", "message": "x", "at": 1}})");
        auto c = env.config();
        c.version = "0.6.0";
        auto update = env.start(c);
        EXPECT_TRUE(update->just_updated());
        auto status = update->status();
        EXPECT_EQ(status["updatedFrom"], "0.5.0");
        EXPECT_TRUE(status["error"].is_null());
        EXPECT_EQ(json::dump(env.state_file()["fails"]), "{}");
        EXPECT_EQ(env.state_file()["lastRun"], "0.6.0");
    }
    {
        // A plain restart keeps fails of newer versions only, drops a stale package and sweeps.
        UpdateEnv env;
        env.write_state(
            R"({"lastRun": "0.6.0", "fails": {"0.5.1": 3, "0.7.0": 1}, "ready": {"version": "0.6.0", "file": "Klipso_0.6.0.app.tar.gz", "raw": {}}})");
        write_text(env.folder() / "Klipso_0.6.0.app.tar.gz", "old package");
        write_text(env.folder() / "Klipso_0.7.0.app.tar.gz.part", "partial");
        write_text(env.folder() / "notes.txt", "stray");
        write_text(env.folder() / "state.json.tmp", "{");
        auto c = env.config();
        c.version = "0.6.0";
        auto update = env.start(c);
        EXPECT_FALSE(update->just_updated());
        EXPECT_EQ(update->status()["state"], "idle");
        EXPECT_EQ(json::dump(env.state_file()["fails"]), R"({"0.7.0":1})");
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(env.folder())) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"state.json"});
    }
    {
        // A waiting newer package stays and makes the state "ready"; one whose file is gone does not.
        UpdateEnv env;
        const std::string ready =
            R"({"lastRun": "0.5.0", "ready": {"version": "0.6.0", "file": "Klipso_0.6.0.app.tar.gz", "raw": {"notes": "n"}}})";
        env.write_state(ready);
        write_text(env.folder() / "Klipso_0.6.0.app.tar.gz", "package");
        auto update = env.start();
        EXPECT_EQ(update->status()["state"], "ready");
        EXPECT_EQ(update->status()["latest"], "0.6.0");
        EXPECT_EQ(update->status()["notes"], "n");
        fs::remove(env.folder() / "Klipso_0.6.0.app.tar.gz");
        env.write_state(ready);
        EXPECT_EQ(env.start()->status()["state"], "idle");
        EXPECT_TRUE(env.state_file()["ready"].is_null());
    }
}

TEST(AppUpdateInit, HeldDownloadsResumeOnlyAfterAnUpdate) {
    for (bool updated : {true, false}) {
        UpdateEnv env;
        auto core = queue::Core::open(testing_support::core_options(env.paths.root));
        env.write_state(updated ? R"({"lastRun": "0.4.0"})" : R"({"lastRun": "0.5.0"})");
        auto c = env.config();
        int calls = 0;
        c.core = [&]() -> std::optional<queue::Core> {
            ++calls;
            return core;
        };
        (void)env.start(c);
        EXPECT_EQ(calls, 1);
    }
}

TEST(AppUpdateInit, BlockedReasonsByKindFolderAndPrograms) {
    TempDir tmp;
    auto bin = tmp / "bin";
    fs::create_directories(bin);
    ScopedEnv path("PATH", bin.c_str());
    auto apps = tmp / "apps";
    make_bundle(apps / "Klipso.app", "old");
    make_bundle(tmp / "theirs" / "Klipso.app", "old");
    ASSERT_EQ(::chown((tmp / "theirs" / "Klipso.app").c_str(), 65534, 65534), 0);
    auto loose = tmp / "build" / "klipso_desktop";
    write_text(loose, "x");
    auto image = tmp / "images" / "Klipso.AppImage";
    write_text(image, "x");

    struct Case {
        std::string name;
        std::string kind;
        std::optional<fs::path> exe;
        std::optional<std::string> home;
        std::string feed;
        std::vector<std::string> programs;
        std::optional<std::string> blocked;
        bool password;
    };
    const std::string official = "https://releases.example/klipso/";
    const std::vector<Case> cases = {
        {"test data folder, official feed", "app", apps / "Klipso.app" / "klipso_desktop", "/tmp/x", official + "latest.json", {}, "test", false},
        {"test data folder, local feed", "app", apps / "Klipso.app" / "klipso_desktop", "/tmp/x", "http://127.0.0.1:1/latest.json", {}, std::nullopt, false},
        {"no executable", "app", std::nullopt, std::nullopt, official, {}, "unsupported", false},
        {"a build tree", "app", loose, std::nullopt, official, {}, "unsupported", false},
        {"own bundle", "app", apps / "Klipso.app" / "klipso_desktop", std::nullopt, official, {}, std::nullopt, false},
        {"another user's bundle", "app", tmp / "theirs" / "Klipso.app" / "klipso_desktop", std::nullopt, official, {}, std::nullopt, true},
        {"appimage beside a writable folder", "appimage", image, std::nullopt, official, {}, std::nullopt, false},
        {"appimage in a missing folder", "appimage", tmp / "gone" / "x.AppImage", std::nullopt, official, {}, "readonly", false},
        {"deb with pkexec", "deb", loose, std::nullopt, official, {"pkexec"}, std::nullopt, true},
        {"deb with zenity", "deb", loose, std::nullopt, official, {"zenity"}, std::nullopt, true},
        {"deb with kdialog", "deb", loose, std::nullopt, official, {"kdialog"}, std::nullopt, true},
        {"deb without a prompt", "deb", loose, std::nullopt, official, {}, "no_pkexec", false},
        {"unknown", "unknown", loose, std::nullopt, official, {}, "unsupported", false},
    };
    for (const auto& c : cases) {
        for (const auto& p : fs::directory_iterator(bin)) fs::remove(p.path());
        for (const auto& p : c.programs) {
            write_text(bin / p, "#!/bin/sh\n");
            fs::permissions(bin / p, fs::perms::owner_all);
        }
        ScopedEnv home("KLIPSO_HOME", c.home ? c.home->c_str() : nullptr);
        ScopedEnv appimage("APPIMAGE", nullptr);
        au::Config config;
        config.kind = c.kind;
        config.exe = c.exe;
        config.endpoints = {c.feed};
        config.official_prefix = official;
        auto got = au::decide(config);
        EXPECT_EQ(got.blocked, c.blocked) << c.name;
        EXPECT_EQ(got.needs_password, c.password) << c.name;
    }
}

TEST(AppUpdateInit, BlockedOnAReadOnlyMount) {
    // A private mount namespace shows a read-only file system without touching the machine's.
    TempDir tmp;
    make_bundle(tmp / "apps" / "Klipso.app", "old");
    auto probe = run({"unshare", "-m", "sh", "-c", "mount -o bind,ro " + (tmp / "apps").string() + " " + (tmp / "apps").string() + " && touch " + (tmp / "apps" / "x").string()});
    if (probe.status == 0 || run({"unshare", "-m", "true"}).status != 0) GTEST_SKIP() << "no private read-only mount here";
    // The decision runs in a child inside the namespace: it reports the reason on its output.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(2);
        if (run({"mount", "--make-rprivate", "/"}).status != 0) ::_exit(3);
        if (run({"mount", "-o", "bind,ro", (tmp / "apps").string(), (tmp / "apps").string()}).status != 0) ::_exit(4);
        au::Config config;
        config.kind = "app";
        config.exe = tmp / "apps" / "Klipso.app" / "klipso_desktop";
        auto got = au::decide(config);
        ::_exit(got.blocked == std::optional<std::string>("readonly") ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) >= 2) GTEST_SKIP() << "the mount namespace was refused";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(AppUpdateInit, DailyChecksFirstAfterAMinuteThenOnceADay) {
    const std::int64_t start = 1'800'000'000'000;
    for (bool test_blocked : {false, true}) {
        UpdateEnv env;
        // A day less an hour since the last check: the first pass checks all the same.
        env.write_state(R"({"lastCheck": )" + std::to_string(start - 23 * 3'600'000) + "}");
        auto clock = std::make_shared<FakeClock>(start);
        auto c = env.config();
        c.clock = clock;
        c.endpoints = {"http://127.0.0.1:1/latest.json"};
        c.official_prefix = "http://127.0.0.1:1/";
        ScopedEnv home("KLIPSO_HOME", test_blocked ? env.paths.root.c_str() : nullptr);
        auto update = env.start(c);
        std::vector<std::int64_t> checks;
        std::stop_source stop;
        int sleeps = 0;
        std::optional<std::int64_t> seen = update->snapshot().saved.last_check;
        clock->on_sleep = [&] {
            auto now = update->snapshot().saved.last_check;
            if (now != seen) checks.push_back(*now);
            seen = now;
            if (++sleeps >= 200) stop.request_stop();
        };
        au::daily(update, stop.get_token());
        if (test_blocked) {
            EXPECT_TRUE(checks.empty());
            continue;
        }
        // Checks at 60 s, then at the first 10-minute pass once a whole day has gone.
        ASSERT_EQ(checks.size(), 2u);
        EXPECT_EQ(checks[0], start + 60'000);
        EXPECT_EQ(checks[1], start + 60'000 + 144 * 600'000);
    }
}

}  // namespace app_update_test
