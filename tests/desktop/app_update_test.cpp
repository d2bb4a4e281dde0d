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
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/base/digest.hpp"
#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "core/model/model.hpp"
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

// Runs `minisign -G` to write a key pair under `dir`, and throws if it fails, so no test goes on
// with half a pair. `setting` is the base64 of the whole .pub file, comment line included; that is
// the form `config()` and `we_accept()` hand to the updater.
Keys make_keys(const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
    Keys k{dir / (name + ".pub"), dir / (name + ".key"), {}};
    // -W makes the secret key without a password, so `sign()` can run unattended; -f overwrites
    // files already there.
    auto made = run({"minisign", "-G", "-W", "-f", "-p", k.pub.string(), "-s", k.sec.string()});
    if (made.status != 0) throw std::runtime_error("minisign -G failed");
    k.setting = digest::base64(read_text(k.pub));
    return k;
}

// The folder lives in a static so that the key files outlast each test that signs with them.
// Children forked by the tests end through _exit or a signal, which skips static destructors, so
// they cannot delete the folder under the parent.
const TempDir& key_dir() {
    static TempDir dir;
    return dir;
}
// One pair per process, made on first use. The initialiser calls key_dir(), so the folder is
// finished before the keys and is destroyed after them.
const Keys& keys() {
    static Keys k = make_keys(key_dir().path(), "release");
    return k;
}

// The .minisig file's text for `file`.
// Signed as a release signer signs: the trusted comment names the package file.
std::string sign(const Keys& k, const fs::path& file, bool legacy = false, std::string trusted = "") {
    // For Klipso_0.6.0.app.tar.gz the default is "timestamp:1764547200", a tab and
    // "file:Klipso_0.6.0.app.tar.gz". The updater compares that name with the version on offer, so
    // a test that needs a mismatch or another form passes its own comment.
    if (trusted.empty()) trusted = "timestamp:1764547200\tfile:" + file.filename().string();
    auto sig = fs::path(file.string() + ".minisig");
    std::vector<std::string> args{"minisign", "-S", "-s", k.sec.string(), "-m", file.string(), "-x", sig.string(),
                                  "-t", trusted};
    // Position 2 is right behind -S, so the call becomes `minisign -S -l -s ...`, which signs the
    // file's bytes themselves instead of their hash.
    if (legacy) args.insert(args.begin() + 2, "-l");
    if (run(args).status != 0) throw std::runtime_error("minisign -S failed");
    auto text = read_text(sig);
    // Only the text is handed on. Leaving the .minisig behind would add a file to the feed folder
    // that the local server serves.
    fs::remove(sig);
    return text;
}

// The reference verdict: writes the signature text beside the file, asks `minisign -V` and takes
// exit status 0 as valid. The extra file goes again, so repeated calls on one file don't meet.
bool minisign_accepts(const Keys& k, const fs::path& file, const std::string& sig_text) {
    auto sig = fs::path(file.string() + ".check.minisig");
    write_text(sig, sig_text);
    auto ran = run({"minisign", "-V", "-q", "-p", k.pub.string(), "-m", file.string(), "-x", sig.string()});
    fs::remove(sig);
    return ran.status == 0;
}

// The updater's verdict in the same shape as `minisign_accepts()`. `verify_minisign` reports a
// refusal by throwing errors::Error, which becomes false here; an exception of another type is not
// caught and fails the test.
bool we_accept(const Keys& k, const fs::path& file, const std::string& sig_text) {
    try {
        updater::verify_minisign(file, digest::base64(sig_text), k.setting);
        return true;
    } catch (const errors::Error&) {
        return false;
    }
}

// Each case is put to both verifiers and both must give the expected answer, so the updater being
// stricter than minisign shows up as well as its being laxer.
TEST(AppUpdateSignature, AgreesWithMinisignOnGoodAndBrokenSignatures) {
    TempDir tmp;
    auto other = make_keys(tmp.path(), "other");
    const auto file = tmp / "Klipso_0.6.0.app.tar.gz";
    // 14 bytes times 5000 gives 70,000 bytes, so offset 1234, flipped further down, lies well
    // inside the file.
    write_text(file, testing_support::repeat("package bytes ", 5000));
    const auto good = sign(keys(), file);
    const auto legacy = sign(keys(), file, true);

    // Splits a signature into its four lines as separate strings: untrusted comment, signature,
    // trusted comment, global signature. The indexes 1 and 2 used below refer to that order.
    auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        for (auto line : text::lines(text)) out.emplace_back(line);
        return out;
    };
    // Puts a newline after every line, the last one too, so a signature that was split and joined
    // keeps its shape and only the altered line differs.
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
        // The decoded line is 2 algorithm bytes, 8 key id bytes and 64 signature bytes. Changing
        // one bit of the id leaves both signatures mathematically valid, so only comparing the id
        // with the key's can refuse it.
        auto raw = *digest::base64_decode(wrong_id[1]);
        raw[2] = static_cast<char>(raw[2] ^ 1);
        wrong_id[1] = digest::base64(raw);
    }
    auto truncated = lines(good);
    // 40 base64 characters decode to 30 bytes, short of the 74 a signature line needs. The length
    // has to be checked before the fields are read.
    truncated[1] = truncated[1].substr(0, 40);

    struct Case {
        std::string name;
        std::string signature;
        bool flip_byte;
        // Points at the static `keys()` or the local `other`; both outlive the table.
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
        // `c` is a reference into the vector, so the pointer difference is its index and the files
        // are named case-0 to case-8. The names also show that `verify_minisign` does not look at
        // the file name in the trusted comment; that is `verify_package`'s part.
        auto target = tmp / ("case-" + std::to_string(&c - cases.data()));
        auto bytes = read_text(file);
        // XOR with a non-zero value is sure to change the byte. The text is read afresh from the
        // untouched file in each round, so flips don't add up or cancel out.
        if (c.flip_byte) bytes[1234] = static_cast<char>(bytes[1234] ^ 0x20);
        write_text(target, bytes);
        EXPECT_EQ(we_accept(*c.key, target, c.signature), c.good) << c.name;
        EXPECT_EQ(minisign_accepts(*c.key, target, c.signature), c.good) << c.name << " (minisign -V)";
    }
    // The signature as plain text and the key as its bare key line are read too.
    EXPECT_NO_THROW(updater::verify_minisign(file, good, text::lines(read_text(keys().pub))[1]));
    // An empty signature or an unusable key must end in an error, never in a pass with nothing
    // verified.
    EXPECT_THROW(updater::verify_minisign(file, "", keys().setting), errors::Error);
    EXPECT_THROW(updater::verify_minisign(file, good, "not a key"), errors::Error);
}

// ---- a self-update over a temporary data folder ----

// A clock whose sleeps pass at once, moving its time on.
class FakeClock : public updater::Clock {
public:
    // `start` is in milliseconds, and time then moves only through `sleep_for`. Work done between
    // two sleeps takes no time at all on this clock.
    explicit FakeClock(std::int64_t start) : now_(start) {}
    [[nodiscard]] std::int64_t now_ms() const override { return now_.load(); }
    // Moves the time first, then runs the hook, then looks at the stop token. A stop requested
    // from inside `on_sleep` therefore ends the very sleep that ran the hook, which is how the
    // schedule test leaves its loop.
    bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) const override {
        now_ += duration.count();
        if (on_sleep) on_sleep();
        return !stop.stop_requested();
    }
    // Called after each sleep has moved the time on; an unset function is skipped.
    std::function<void()> on_sleep;

private:
    // Mutable because the clock interface makes `sleep_for` const although this clock has to move.
    mutable std::atomic<std::int64_t> now_;
};

// Collects what the update sends to the page. `all` and `when` are parallel: index i in both is
// the same event, and both grow under the one lock. A reader that walks them directly must hold
// `m`, since events may come from another thread.
struct Events {
    std::mutex m;
    std::vector<json::Value> all;
    std::vector<std::chrono::steady_clock::time_point> when;
    void add(const json::Value& e) {
        std::lock_guard g(m);
        all.push_back(e);
        when.push_back(std::chrono::steady_clock::now());
    }
    // Copies the state names out under the lock, in the order they were sent, so the caller can
    // compare them without holding it.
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
    // `says` goes into the script unquoted, so the shell interprets it. The restart test uses this
    // to pass a redirection and have the started program write a marker file.
    write_text(bundle / "klipso_desktop", "#!/bin/sh\necho " + says + "\n");
    fs::permissions(bundle / "klipso_desktop", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

// Runs the installed program instead of reading it, so the answer also proves that the bundle in
// place is whole and executable.
std::string bundle_says(const fs::path& bundle) {
    auto ran = run({(bundle / "klipso_desktop").string()});
    return std::string(text::trim(ran.out));
}

// One self-contained world for a test: data folder, applications folder with an "old" bundle, and
// feed folder. Members are initialised in order, so `tmp` must stay first as the others are built
// from it; being destroyed last, it also outlives the server that reads from it.
class UpdateEnv {
public:
    TempDir tmp;
    config::Paths paths = config::Paths::portable(tmp / "data");
    fs::path apps = tmp / "apps";
    fs::path bundle = apps / "Klipso.app";
    fs::path feed = tmp / "feed";
    // Shared because the emit callback in each config keeps its own reference. Replacing this
    // pointer only affects configs made afterwards.
    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::unique_ptr<testing_support::TestServer> server;

    UpdateEnv() {
        fs::create_directories(paths.root);
        fs::create_directories(feed);
        make_bundle(bundle, "old");
    }
    // `start()` leaves a current update behind, which `status_now()` and `on_exit()` use without
    // being handed one. Dropping it keeps one test's update out of the next.
    ~UpdateEnv() { au::set_current(nullptr); }

    // Starts the server once and keeps it, so addresses already written into a feed record stay
    // valid.
    void serve() {
        if (!server) server = std::make_unique<testing_support::TestServer>(feed);
    }

    au::Config config() {
        au::Config c;
        c.version = "0.5.0";
        c.public_key = keys().setting;
        c.kind = "app";
        c.exe = bundle / "klipso_desktop";
        // Leaves the background schedule off, so checks happen only where a test calls them and
        // request counts stay exact.
        c.schedule = false;
        auto sink = events;
        // Captures the shared pointer by value, not `this`, so a late event still has somewhere to
        // go.
        c.emit = [sink](const json::Value& e) { sink->add(e); };
        c.core = [] { return std::optional<queue::Core>(); };
        // Does nothing, so a restart under test cannot end the test process. Tests that care
        // replace it with a flag.
        c.exit_app = [] {};
        c.waited = 0;
        // The feed here is plain http on the loopback address, which is refused unless this is
        // set.
        c.loopback_http = true;
        // The address is filled in only if the server already runs. Call `serve()`, or
        // `release()`, which calls it, before `config()` or `start()`; otherwise the update has no
        // endpoint.
        if (server) c.endpoints = {server->url("/latest.json")};
        return c;
    }

    // An "app" package of `version` whose program prints `says`, in the feed folder; answers its
    // signature.
    std::string app_package(const std::string& version, const std::string& says) {
        auto staging = tmp / ("staging-" + version);
        // Clears what an earlier call for the same version staged, so stray files can't end up in
        // the new archive.
        fs::remove_all(staging);
        make_bundle(staging / "Klipso.app", says);
        auto file = feed / au::file_name("app", version);
        // -C makes the entries start with "Klipso.app/", with no temporary path in front of them.
        if (run({"tar", "-czf", file.string(), "-C", staging.string(), "Klipso.app"}).status != 0)
            throw std::runtime_error("tar failed");
        // This is the plain .minisig text. `release()` encodes it as base64 for the feed, so don't
        // encode it beforehand.
        return sign(keys(), file);
    }

    // Builds the feed record for one version and one platform key, such as "linux-x86_64-app".
    // `path` and `signature` are taken as given and need not belong together, which lets tests
    // offer mismatched packages.
    json::Value release(const std::string& version, const std::string& signature, const std::string& path,
                        const std::string& kind = "app") {
        // Needed first, because the package address below contains the server's port.
        serve();
        json::Value r = json::Value::object();
        r["version"] = version;
        // The notes are a string that itself holds JSON by language. The updater passes it through
        // unparsed, as the check test compares it in this form.
        r["notes"] = "{\"en\":\"news\"}";
        r["pub_date"] = "2026-12-01T00:00:00Z";
        r["platforms"]["linux-x86_64-" + kind] = {{"url", server->url(path)},
                                                  {"signature", digest::base64(signature)}};
        return r;
    }

    // Overwrites the feed file in place, so the next check sees the new record with no restart of
    // server or update.
    void publish(const json::Value& record) { write_text(feed / "latest.json", json::dump(record)); }

    // Runs the real start-up over this data folder. A state file or setting meant to affect the
    // start must be written before this call.
    std::shared_ptr<au::AppUpdate> start(au::Config c) { return au::init(paths, std::move(c)); }
    std::shared_ptr<au::AppUpdate> start() { return start(config()); }

    fs::path folder() const { return paths.root / "app-update"; }
    json::Value state_file() const { return json::parse(read_text(folder() / "state.json")); }
    void write_state(const std::string& text) { write_text(folder() / "state.json", text); }
};

// ---- state and status ----

TEST(AppUpdateState, StatusKeysDefaultStatusAndFileNames) {
    // Compared as a vector, so the order of the keys counts as well as their names. Adding or
    // moving a status field means changing this list and the literal below.
    const std::vector<std::string> keys = {"current", "state",    "latest", "notes",       "progress",      "lastCheck",
                                           "error",   "blocked",  "kind",   "updatedFrom", "installOnQuit", "auto"};
    auto fallback = au::default_status("0.5.0");
    std::vector<std::string> got;
    for (const auto& [k, v] : fallback.items()) got.push_back(k);
    EXPECT_EQ(got, keys);
    EXPECT_EQ(json::dump(fallback),
              R"({"current":"0.5.0","state":"idle","latest":null,"notes":null,"progress":null,"lastCheck":null,"error":null,"blocked":"unsupported","kind":"unknown","updatedFrom":null,"installOnQuit":false,"auto":false})");
    // With no current update, `status_now()` must fall back to the default status, and the "0.5.0"
    // given above has to equal the version it fills in.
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
    // A kind without a package format of its own gets the ending .bin instead of an error.
    EXPECT_EQ(au::file_name("unknown", "1.2.3"), "Klipso_1.2.3.bin");
}

TEST(AppUpdateState, ReadsTheFileByItsRules) {
    struct Case {
        std::string text;
        bool valid;
    };
    // `raw` may be null but must be present; an error record needs its `at`; a repeated key spoils
    // the file while an unknown one is ignored. Of the two path cases, "../../evil" is not the
    // name that version 0.6.0 gives. "Klipso_../x.app.tar.gz" does match its version "../x", so
    // the version itself has to be vetted too.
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
    // Keys left out of the file are read as not set, rather than making the file invalid.
    auto only = au::parse_saved(R"({"lastRun": "0.5.0"})", "app");
    ASSERT_TRUE(only);
    EXPECT_EQ(only->last_run, "0.5.0");
    EXPECT_FALSE(only->last_check || only->error || only->ready);
    EXPECT_TRUE(only->fails.empty());

    // An empty record still writes its five keys, with null or {} as values, so the file's shape
    // doesn't depend on what has happened so far.
    EXPECT_EQ(json::dump(au::to_json(au::Saved{})),
              R"({"lastCheck":null,"error":null,"fails":{},"lastRun":null,"ready":null})");

    // A malformed file is kept aside before an empty record replaces it.
    UpdateEnv env;
    // This `ready` has neither file nor raw, so the whole file counts as malformed. The start goes
    // on from an empty record and then stores its own version as lastRun.
    env.write_state(R"({"ready": {"version": "0.6.0"}})");
    auto update = env.start();
    EXPECT_TRUE(fs::exists(env.folder() / "state.json.bad"));
    EXPECT_EQ(env.state_file()["lastRun"], "0.5.0");
}

TEST(AppUpdateState, FailsCountingInstallOnQuitReadyPathAndAuto) {
    UpdateEnv env;
    auto update = env.start();
    // Without a version there is nothing to count against, so a failed check stores its error and
    // leaves `fails` empty.
    update->fail("check", "offline", std::nullopt, "idle");
    EXPECT_TRUE(update->snapshot().saved.fails.empty());
    // The last argument is the state to go back to. Two failures of one version add up to
    // {"0.6.0":2}, and they are written to disk at once, so the count survives a restart.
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
    // Quitting can install only where no prompt is needed: "app" and "appimage" without a
    // password. A "deb" stays false even with the password flag off, so the kind counts by itself.
    for (const auto& c : std::vector<Case>{{"deb", false, false}, {"deb", true, false}, {"app", true, false},
                                           {"app", false, true}, {"appimage", false, true}}) {
        // Builds the object directly from an Inner instead of through `init`, so the start-up
        // decision can't overwrite the combination under test.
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
    // `change()` alters only the record in memory. `ready_path()` looks at the disk each time, so
    // it turns empty once the file is gone although the record still names it.
    update->change([&](au::Inner& in) { in.saved.ready = au::Ready{"0.6.0", "Klipso_0.6.0.app.tar.gz", {}}; });
    EXPECT_TRUE(update->ready_path());
    fs::remove(env.folder() / "Klipso_0.6.0.app.tar.gz");
    EXPECT_FALSE(update->ready_path());

    // The setting is read at every status.
    EXPECT_EQ(update->status()["auto"], true);
    // The data folder had no settings file until now, so the `true` above is the default. Written
    // after the start, this shows that `status()` doesn't work from a value cached at start-up.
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
        // The stored lastRun differs from the running 0.6.0, which makes this an updated run. The
        // old install error goes and the whole fail table is emptied, even the entry for the newer
        // 0.7.0; a plain restart, tested next, keeps that one.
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
        // lastRun equals the running version, so nothing was updated. The waiting 0.6.0 is no
        // newer than what runs and is dropped, the count for 0.5.1 goes, and the one for 0.7.0
        // stays so that its failures still hold back automatic downloads.
        env.write_state(
            R"({"lastRun": "0.6.0", "fails": {"0.5.1": 3, "0.7.0": 1}, "ready": {"version": "0.6.0", "file": "Klipso_0.6.0.app.tar.gz", "raw": {}}})");
        // A finished but stale package, a partial download, a file of no known kind and a
        // half-written state file: the start removes the four of them.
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
        // With one expected name the unspecified order of the directory listing doesn't matter.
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
        // The same record is written again without its file. The start must look for the package
        // on disk and then clear `ready` in the state file too, or the page would offer an install
        // that cannot work.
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
        // The config runs as 0.5.0, so a lastRun of 0.4.0 means an update and 0.5.0 a plain
        // restart.
        env.write_state(updated ? R"({"lastRun": "0.4.0"})" : R"({"lastRun": "0.5.0"})");
        auto c = env.config();
        int calls = 0;
        // Counts how often the start asks for the queue: once in either round. The jobs being
        // resumed is checked by the restart test near the end, which has real held downloads.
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
    // Giving the bundle to another user needs privileges, so this test stops here unless it runs
    // as root.
    ASSERT_EQ(::chown((tmp / "theirs" / "Klipso.app").c_str(), 65534, 65534), 0);
    // An executable that does not sit in a .app folder, as in a build tree. For kind "app" that is
    // "unsupported"; the "deb" cases use the same path, since there the package manager does the
    // replacing.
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
    // Three outcomes are kept apart: a reason in `blocked`, no reason but a password, and neither.
    // Another user's bundle is not blocked, only protected by a password, and a set KLIPSO_HOME
    // blocks with "test" only when the feed is under the official prefix.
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
        // Programs of the previous case would otherwise still be found and hide a "no_pkexec".
        for (const auto& p : fs::directory_iterator(bin)) fs::remove(p.path());
        for (const auto& p : c.programs) {
            write_text(bin / p, "#!/bin/sh\n");
            fs::permissions(bin / p, fs::perms::owner_all);
        }
        ScopedEnv home("KLIPSO_HOME", c.home ? c.home->c_str() : nullptr);
        // Unset, so the AppImage cases are decided by `exe` and not by a value from the
        // surrounding environment.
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
    // Tries the bind mount in a throwaway namespace. A successful touch means the mount isn't
    // really read-only here; the second run tells whether private namespaces work at all. Either
    // way the test is skipped, as its result would say nothing.
    auto probe = run({"unshare", "-m", "sh", "-c", "mount -o bind,ro " + (tmp / "apps").string() + " " + (tmp / "apps").string() + " && touch " + (tmp / "apps" / "x").string()});
    if (probe.status == 0 || run({"unshare", "-m", "true"}).status != 0) GTEST_SKIP() << "no private read-only mount here";
    // The decision runs in a child inside the namespace: it reports the reason on its output.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // `unshare` changes the namespace of the calling process, so it happens in a child. Exit codes
    // 0 and 1 carry the verdict, 2 to 4 a set-up step that was refused. _exit keeps the child from
    // running the TempDir destructor and deleting the parent's files.
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(2);
        // Mounts may be shared with the parent namespace by default. Without this step the bind
        // mount below could spread back to the machine.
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
    // Codes 2 and above mean the namespace could not be prepared, which is a limit of the machine
    // and not a wrong decision.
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
        // Loopback port 1 is expected to refuse at once. A failed check still stamps lastCheck,
        // and that stamp is all this test looks at.
        c.endpoints = {"http://127.0.0.1:1/latest.json"};
        // Makes the loopback address count as the official feed, so that setting KLIPSO_HOME in
        // the second round blocks the update with "test".
        c.official_prefix = "http://127.0.0.1:1/";
        ScopedEnv home("KLIPSO_HOME", test_blocked ? env.paths.root.c_str() : nullptr);
        auto update = env.start(c);
        std::vector<std::int64_t> checks;
        std::stop_source stop;
        int sleeps = 0;
        // Starts from the stored value, so the seeded time isn't mistaken for a check made by the
        // schedule.
        std::optional<std::int64_t> seen = update->snapshot().saved.last_check;
        // Runs inside each sleep, after the time has moved, and notes a check that the pass before
        // it made. The recorded value is the check's own stamp, so it is not shifted by the sleep
        // that reveals it.
        clock->on_sleep = [&] {
            auto now = update->snapshot().saved.last_check;
            if (now != seen) checks.push_back(*now);
            seen = now;
            // One sleep of a minute and 199 of ten minutes cover about 33 hours: enough for the
            // second check a day after the first, too short for a third.
            if (++sleeps >= 200) stop.request_stop();
        };
        // Runs on this thread and returns when the clock reports the stop, so `checks` can be read
        // afterwards without a lock.
        au::daily(update, stop.get_token());
        if (test_blocked) {
            EXPECT_TRUE(checks.empty());
            continue;
        }
        // Checks at 60 s, then at the first 10-minute pass once a whole day has gone.
        ASSERT_EQ(checks.size(), 2u);
        EXPECT_EQ(checks[0], start + 60'000);
        // 144 passes of 10 minutes are exactly 24 hours. The check comes on that very pass, so a
        // full day counts as elapsed; a strict "more than a day" would move it on to pass 145.
        EXPECT_EQ(checks[1], start + 60'000 + 144 * 600'000);
    }
}


// ---- check and download ----

int requests_for(const testing_support::TestServer& server, const std::string& path) {
    // The server logs each request as one JSON line. The path must match exactly, so requests for
    // the feed and for the package are counted apart.
    int n = 0;
    for (const auto& line : server.requests())
        if (json::parse(line)["path"] == path) ++n;
    return n;
}

TEST(AppUpdateCheckE2E, DownloadsVerifiesAndKeepsAWaitingPackage) {
    UpdateEnv env;
    auto sig = env.app_package("0.6.0", "new");
    env.publish(env.release("0.6.0", sig, "/Klipso_0.6.0.app.tar.gz"));
    auto update = env.start();
    // One call does the whole run: read the feed, download, verify, and keep the package with its
    // record. It returns the status reached at the end.
    auto status = au::check(*update);
    EXPECT_EQ(status["state"], "ready");
    EXPECT_EQ(status["latest"], "0.6.0");
    EXPECT_EQ(status["notes"], "{\"en\":\"news\"}");
    EXPECT_TRUE(status["lastCheck"].is_number_integer());
    EXPECT_TRUE(fs::is_regular_file(env.folder() / "Klipso_0.6.0.app.tar.gz"));
    EXPECT_EQ(env.state_file()["ready"]["file"], "Klipso_0.6.0.app.tar.gz");
    auto states = env.events->states();
    EXPECT_EQ(states.front(), "checking");
    EXPECT_NE(std::find(states.begin(), states.end(), "downloading"), states.end());
    EXPECT_EQ(states.back(), "ready");

    // Checked again: the waiting package verifies, nothing is fetched.
    EXPECT_EQ(au::check(*update)["state"], "ready");
    EXPECT_EQ(requests_for(*env.server, "/Klipso_0.6.0.app.tar.gz"), 1);

    // Corrupt, it is fetched again.
    write_text(env.folder() / "Klipso_0.6.0.app.tar.gz", "garbage");
    EXPECT_EQ(au::check(*update)["state"], "ready");
    EXPECT_EQ(requests_for(*env.server, "/Klipso_0.6.0.app.tar.gz"), 2);

    // Nothing newer any more: the waiting package goes.
    env.publish(env.release("0.5.0", sig, "/Klipso_0.6.0.app.tar.gz"));
    status = au::check(*update);
    EXPECT_EQ(status["state"], "idle");
    EXPECT_TRUE(status["latest"].is_null());
    EXPECT_FALSE(fs::exists(env.folder() / "Klipso_0.6.0.app.tar.gz"));
    EXPECT_TRUE(env.state_file()["ready"].is_null());
}

TEST(AppUpdateCheckE2E, AvailableWithoutAutomaticDownloadAndTheDownloadCommand) {
    for (std::string why : {"auto off", "failed three times"}) {
        UpdateEnv env;
        auto sig = env.app_package("0.6.0", "new");
        env.publish(env.release("0.6.0", sig, "/Klipso_0.6.0.app.tar.gz"));
        // The two things that hold back an automatic download: the setting, and three failures of
        // the same version. In both cases the check still reports the version as available.
        if (why == "auto off") write_text(env.paths.settings(), R"({"appAutoUpdate": false})");
        else env.write_state(R"({"lastRun": "0.5.0", "fails": {"0.6.0": 3}})");
        auto update = env.start();
        EXPECT_EQ(au::check(*update)["state"], "available") << why;
        EXPECT_EQ(requests_for(*env.server, "/Klipso_0.6.0.app.tar.gz"), 0) << why;
        // The user's own command goes past both limits and fetches the package, where the check
        // made no request for it.
        EXPECT_EQ(au::download(*update)["state"], "ready") << why;
        EXPECT_TRUE(fs::is_regular_file(env.folder() / "Klipso_0.6.0.app.tar.gz")) << why;
    }
}

TEST(AppUpdateCheckE2E, FailuresKeepTheStateAndTheNewerError) {
    UpdateEnv env;
    env.serve();
    auto update = env.start();
    // No feed file: the check fails and keeps "idle".
    auto status = au::check(*update);
    EXPECT_EQ(status["state"], "idle");
    EXPECT_EQ(status["error"]["step"], "check");
    EXPECT_TRUE(status["lastCheck"].is_number_integer());
    // A failed check returns to the state it started from, so an offer already on show doesn't
    // vanish because the network is away.
    update->set_state("available");
    EXPECT_EQ(au::check(*update)["state"], "available");
    // The command throws, where `check()` reports its failure in the status. The state stays
    // "available" all the same.
    EXPECT_THROW((void)au::download(*update), errors::Error);
    EXPECT_EQ(update->status()["state"], "available");

    // A bad signature fails the download without counting against the version, however often
    // it comes: one on the path could otherwise keep the release away. So does a genuinely
    // signed older package offered as the newer version: its trusted comment names its own
    // file. A failed transfer counts. An install error stays through a later good download.
    auto old_sig = env.app_package("0.5.1", "older");
    auto sig = env.app_package("0.6.0", "new");
    auto other = env.app_package("0.6.1", "other");
    update->change([](au::Inner& in) { in.saved.error = au::Problem{"install", "earlier", 1}; });
    struct Refused {
        std::string name;
        std::string signature;
        std::string path;
        std::uint32_t fails;
    };
    // The last column is what one attempt adds to the fail count: 0 when the signature is refused,
    // 1 when the transfer itself fails. In the second case bytes and signature truly belong
    // together; only the name in the trusted comment shows that the package is 0.5.1.
    for (const auto& r : std::vector<Refused>{{"another package's signature", other, "/Klipso_0.6.0.app.tar.gz", 0},
                                              {"an older package as the newer", old_sig, "/Klipso_0.5.1.app.tar.gz", 0},
                                              {"no package there", sig, "/missing.tar.gz", 1}}) {
        env.publish(env.release("0.6.0", r.signature, r.path));
        // Three rounds bring the count to 3 for a failed transfer and leave it at 0 for a refused
        // signature. Each round still tries the download, as the count before it is at most 2.
        for (int round = 0; round < 3; ++round) status = au::check(*update);
        EXPECT_EQ(status["state"], "available") << r.name;
        EXPECT_EQ(status["error"]["step"], "download") << r.name;
        EXPECT_EQ(update->fails("0.6.0"), 3 * r.fails) << r.name;
        EXPECT_FALSE(fs::exists(env.folder() / "Klipso_0.6.0.app.tar.gz.part")) << r.name;
        EXPECT_FALSE(fs::exists(env.folder() / "Klipso_0.6.0.app.tar.gz")) << r.name;
        // A count of 3 would stop the automatic download, so the good package further down depends
        // on this reset.
        update->change([](au::Inner& in) { in.saved.fails.clear(); });
    }
    // Asks `verify_package` directly for the reason, so the refusal is known to come from the
    // version in the comment and not from a broken signature.
    EXPECT_EQ(testing_support::error_text([&] {
                  au::verify_package(env.config(), env.feed / "Klipso_0.5.1.app.tar.gz",
                                     au::Update{"0.6.0", std::nullopt, "", digest::base64(old_sig), {}});
              }),
              i18n::fill("更新包的签名不是给 {version} 的", {{"version", "0.6.0"}}));
    // The comments a signer writes: minisign's own, a name alone, a Debian archive's name with
    // its version; a name of another version, or the version as part of some other word, no.
    auto deb = env.config();
    deb.kind = "deb";
    const auto file = env.feed / "signed.deb";
    write_text(file, "deb bytes");
    // The accepted forms name the package as a whole word, or a Debian file name with the right
    // version. "Klipso_0.6.0.debx" merely begins with the right name, and a bare "0.6.0" names no
    // package.
    for (auto [comment, good] : std::vector<std::pair<std::string, bool>>{
             {"timestamp:1764547200\tfile:Klipso_0.6.0.deb\thashed", true},
             {"Klipso_0.6.0.deb", true},
             {"klipso-desktop_0.6.0_amd64.deb 0.6.0", true},
             {"klipso-desktop_0.5.1_amd64.deb 0.5.1", false},
             {"file:Klipso_0.6.0.debx", false},
             {"0.6.0", false}}) {
        const au::Update offered{"0.6.0", std::nullopt, "", digest::base64(sign(keys(), file, false, comment)), {}};
        // `error_text` answers "no error" when nothing is thrown, so the comparison turns the
        // outcome into a yes or no to match `good`.
        EXPECT_EQ(testing_support::error_text([&] { au::verify_package(deb, file, offered); }) == "no error", good)
            << comment;
    }
    // The failed downloads above replaced the earlier install error. It is set again here to show
    // that a successful check and download leave an error of the install step standing.
    update->change([](au::Inner& in) { in.saved.error = au::Problem{"install", "earlier", 1}; });
    update->change([](au::Inner& in) { in.saved.error = au::Problem{"install", "earlier", 1}; });
    env.publish(env.release("0.6.0", sig, "/Klipso_0.6.0.app.tar.gz"));
    status = au::check(*update);
    EXPECT_EQ(status["state"], "ready");
    EXPECT_EQ(status["error"]["step"], "install");

    struct Case {
        std::string name;
        json::Value record;
    };
    // Three records that must be refused while the feed is read, before a download starts, so the
    // step is "check". The state stays "ready": a bad feed must not cost the user the 0.6.0
    // package already waiting.
    auto no_sig = env.release("0.7.0", sig, "/x");
    no_sig["platforms"]["linux-x86_64-app"].erase("signature");
    auto not_web = env.release("0.7.0", sig, "/x");
    not_web["platforms"]["linux-x86_64-app"]["url"] = "file:///etc/passwd";
    // The version becomes part of a file name, so one with slashes and dots could otherwise lead
    // out of the update folder.
    auto bad_version = env.release("0.7.0/../../x", sig, "/x");
    for (const auto& c : std::vector<Case>{{"no signature", no_sig}, {"not http", not_web}, {"bad version", bad_version}}) {
        env.publish(c.record);
        status = au::check(*update);
        EXPECT_EQ(status["error"]["step"], "check") << c.name;
        EXPECT_EQ(status["state"], "ready") << c.name;
    }

    // A blocked copy's download command changes nothing.
    auto blocked = std::make_shared<au::AppUpdate>(env.config(), env.paths, [] {
        au::Inner in;
        in.kind = "app";
        in.blocked = "readonly";
        return in;
    }());
    // The expected message is the Chinese text, so the language is pinned for the rest of the
    // test.
    testing_support::LangGuard lang(i18n::Lang::ZhCN);
    EXPECT_EQ(testing_support::error_text([&] { (void)au::download(*blocked); }),
              "Klipso 所在的文件夹不能写入，不能自动更新");
    EXPECT_TRUE(env.events->all.size() > 0);
    EXPECT_EQ(blocked->status()["state"], "idle");
}

TEST(AppUpdateCheckE2E, FeedAndPackageOnlyOverHttpsUnlessTheBuildTestsOnLoopback) {
    struct Case {
        std::string name;
        bool loopback_http;
        std::string package;  // the package address; "" for the loopback server's
        std::string state;
        std::string step;
    };
    // The switch opens plain http only for the loopback host. The third and fourth records are
    // read from the permitted feed and refused for their package address, still in the check step;
    // a user part before the host is enough to refuse it.
    const std::vector<Case> cases = {
        {"loopback allowed", true, "", "ready", ""},
        {"plain http not allowed", false, "", "idle", "check"},
        {"plain http elsewhere", true, "http://updates.klipso.example/Klipso_0.6.0.app.tar.gz", "idle", "check"},
        {"a name on the loopback host", true, "http://user@127.0.0.1:1/Klipso_0.6.0.app.tar.gz", "idle", "check"},
    };
    for (const auto& c : cases) {
        UpdateEnv env;
        auto sig = env.app_package("0.6.0", "new");
        auto record = env.release("0.6.0", sig, "/Klipso_0.6.0.app.tar.gz");
        if (!c.package.empty()) record["platforms"]["linux-x86_64-app"]["url"] = c.package;
        env.publish(record);
        auto config = env.config();
        config.loopback_http = c.loopback_http;
        auto update = env.start(config);
        auto status = au::check(*update);
        EXPECT_EQ(status["state"], c.state) << c.name;
        if (!c.step.empty()) {
            EXPECT_EQ(status["error"]["step"], c.step) << c.name;
            EXPECT_EQ(status["error"]["message"], i18n::text("更新只从 https 地址下载")) << c.name;
        }
        // Refused before a request: the feed is not asked over plain http at all.
        EXPECT_EQ(requests_for(*env.server, "/latest.json"), c.loopback_http ? 1 : 0) << c.name;
        EXPECT_EQ(requests_for(*env.server, "/Klipso_0.6.0.app.tar.gz"), c.state == "ready" ? 1 : 0) << c.name;
    }
    // A default Config has the switch off, so at first only https passes.
    au::Config https;
    EXPECT_TRUE(au::fetchable("https://github.com/klipso-app/klipso/releases/latest/download/latest.json", https));
    EXPECT_FALSE(au::fetchable("http://127.0.0.1/latest.json", https));
    https.loopback_http = true;
    // Any port or none will do, and the IPv6 form needs its brackets.
    for (const char* yes : {"http://127.0.0.1:80/x", "http://localhost/x", "http://[::1]:8/x"})
        EXPECT_TRUE(au::fetchable(yes, https)) << yes;
    // These only begin like a loopback address or use another scheme. The host has to be compared
    // as a whole; a prefix test would let the first three through.
    for (const char* no : {"http://127.0.0.1.example/x", "http://localhost.example/", "http://[::1]x/", "ftp://127.0.0.1/"})
        EXPECT_FALSE(au::fetchable(no, https)) << no;
}

TEST(AppUpdateCheckE2E, ProgressPacingStallsDripsSizesAndABusyCheck) {
    UpdateEnv env;
    env.serve();
    auto sig = env.app_package("0.6.0", "new");
    // Padding makes the package some KiB, so that it drips in several pieces.
    {
        auto staging = env.tmp / "big";
        make_bundle(staging / "Klipso.app", "new");
        // Random bytes don't compress, so the archive stays above the 8 KiB asserted below. Zeros
        // would shrink to almost nothing and leave the drip and size cases with too little to
        // send.
        std::string noise(12000, '\0');
        std::ifstream("/dev/urandom", std::ios::binary).read(noise.data(), static_cast<std::streamsize>(noise.size()));
        write_text(staging / "Klipso.app" / "noise.bin", noise);
        auto file = env.feed / "Klipso_0.6.0.app.tar.gz";
        ASSERT_EQ(run({"tar", "-czf", file.string(), "-C", staging.string(), "Klipso.app"}).status, 0);
        // The archive replaces the one made by `app_package`, so its earlier signature no longer
        // fits.
        sig = sign(keys(), file);
    }
    const auto size = fs::file_size(env.feed / "Klipso_0.6.0.app.tar.gz");
    ASSERT_GT(size, 8u * 1024);

    struct Case {
        std::string name;
        std::string path;
        std::chrono::milliseconds stall;
        std::uint64_t cap;
        bool good;
    };
    // The stall limit counts silence, not total time: a steady drip may take twice the limit and
    // succeed, while a server that stops sending fails. The 1024 and 4096 byte caps both lie below
    // the package size.
    const std::vector<Case> cases = {
        {"no length", "/app-nolength/Klipso_0.6.0.app.tar.gz", std::chrono::milliseconds(5000), 1 << 30, true},
        {"steady drip twice the limit", "/drip/250/Klipso_0.6.0.app.tar.gz", std::chrono::milliseconds(1000), 1 << 30, true},
        {"stall", "/stall/Klipso_0.6.0.app.tar.gz", std::chrono::milliseconds(1000), 1 << 30, false},
        {"oversize", "/Klipso_0.6.0.app.tar.gz", std::chrono::milliseconds(5000), 1024, false},
        // Announced larger than the cap: refused at the head, not after the first KiB has gone
        // to the disk and the server has gone silent.
        {"announced oversize", "/stall/Klipso_0.6.0.app.tar.gz", std::chrono::milliseconds(8000), 4096, false},
    };
    for (const auto& c : cases) {
        // Removes package, partial file and state from the previous case, or a good package would
        // still be waiting and nothing would be fetched.
        fs::remove_all(env.folder());
        // Has to come before `config()`, which takes hold of the Events object that exists at that
        // moment.
        env.events = std::make_shared<Events>();
        auto config = env.config();
        config.stall_limit = c.stall;
        config.package_cap = c.cap;
        auto update = env.start(config);
        env.publish(env.release("0.6.0", sig, c.path));
        const auto began = std::chrono::steady_clock::now();
        auto status = au::check(*update);
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(status["state"], c.good ? "ready" : "available") << c.name;
        if (!c.good) {
            EXPECT_EQ(status["error"]["step"], "download") << c.name;
            EXPECT_FALSE(fs::exists(env.folder() / "Klipso_0.6.0.app.tar.gz.part")) << c.name;
        }
        if (c.name == "stall") {
            // The limit is 1 second; the wide margin allows for a slow machine and still catches a
            // transfer that hangs.
            EXPECT_LT(took, std::chrono::seconds(20)) << c.name;
        }
        if (c.name == "announced oversize") {
            EXPECT_EQ(status["error"]["message"], i18n::text("更新包太大")) << c.name;
            // The stall limit of this case is 8 seconds, so finishing within 4 proves that the
            // announced length was refused and not the silence that follows.
            EXPECT_LT(took, std::chrono::seconds(4)) << c.name;
        }
        if (c.name == "steady drip twice the limit") {
            EXPECT_GT(took, 2 * c.stall) << c.name;
            // Progress reaches the page at most every 250 ms.
            std::lock_guard g(env.events->m);
            std::optional<std::chrono::steady_clock::time_point> last;
            for (std::size_t i = 0; i < env.events->all.size(); ++i) {
                const auto& st = env.events->all[i]["status"];
                // Skips the first event with progress 0, which comes as the download begins, and
                // the events of other states. Only the spacing between real progress steps is
                // limited.
                if (st["state"] != "downloading" || st["progress"] == 0.0) continue;
                if (last) {
                    // Ten milliseconds of slack, as the time is taken on arrival and not where the
                    // pacing is decided.
                    EXPECT_GE(env.events->when[i] - *last, std::chrono::milliseconds(240));
                }
                last = env.events->when[i];
                EXPECT_LE(st["progress"].get<double>(), 1.0);
            }
            // Without at least one progress event the loop above would have checked nothing.
            EXPECT_TRUE(last.has_value());
        }
        if (c.name == "no length") {
            std::lock_guard g(env.events->m);
            for (std::size_t i = 1; i < env.events->all.size(); ++i) {
                const auto& st = env.events->all[i]["status"];
                if (st["state"] == "downloading" && i > 1) {
                    // With no announced length there is no total to divide by, so progress is null
                    // rather than an invented share; 0 is allowed for the opening event.
                    EXPECT_TRUE(st["progress"].is_null() || st["progress"] == 0.0);
                }
            }
        }
    }

    // While a download drips, a second check answers at once.
    fs::remove_all(env.folder());
    auto update = env.start();
    env.publish(env.release("0.6.0", sig, "/drip/200/Klipso_0.6.0.app.tar.gz"));
    // The drip keeps this check busy while the main thread calls a second one. Only EXPECT follows
    // until the join, so a failed expectation can't leave the function with the thread still
    // running.
    std::thread first([&] { (void)au::check(*update); });
    while (update->snapshot().state != "downloading") std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto began = std::chrono::steady_clock::now();
    // A busy update answers with its present status. It neither waits for the first check nor
    // starts another download.
    EXPECT_EQ(au::check(*update)["state"], "downloading");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    first.join();
    EXPECT_EQ(update->status()["state"], "ready");
}

// Through the manual proxy setting a plain http feed is refused before the proxy hears of it
// (the proxy, a loopback server answering absolute addresses from its own folder, would serve
// it); the same package straight from the loopback feed is fetched, and the log gives whole
// megabytes.
TEST(AppUpdateCheckE2E, APlainHttpFeedBehindAProxyIsRefusedAndTheLogRoundsMegabytesDown) {
    UpdateEnv env;
    const auto relay = env.tmp / "relay";
    const auto file = relay / au::file_name("app", "0.6.0");
    {
        // One byte short of 2,000,000, so rounding to the nearest megabyte would log 2 where
        // rounding down gives 1. The content is no archive; a check verifies the signature and
        // leaves unpacking to the install.
        std::string bytes(1'999'999, '\0');
        std::ifstream("/dev/urandom", std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        write_text(file, bytes);
    }
    // The .invalid ending is reserved and does not resolve, so this feed could be reached only
    // through the proxy.
    const std::string feed = "http://feed.invalid";
    const auto sig = sign(keys(), file);
    auto record = env.release("0.6.0", sig, "/");
    record["platforms"]["linux-x86_64-app"]["url"] = feed + "/" + file.filename().string();
    write_text(relay / "latest.json", json::dump(record));
    testing_support::TestServer proxy(relay);
    // Read at the check itself; the file is replaced with {} further down to go straight to the
    // loopback feed.
    write_text(env.paths.settings(), json::dump(json::Value{{"proxyMode", "manual"}, {"proxyUrl", proxy.url("")}}));

    auto config = env.config();
    config.endpoints = {feed + "/latest.json"};
    auto update = env.start(config);
    auto status = au::check(*update);
    EXPECT_EQ(status["error"]["message"], i18n::text("更新只从 https 地址下载")) << status;
    // An empty request list shows that the address was refused before a connection to the proxy
    // was used.
    EXPECT_TRUE(proxy.requests().empty());

    // Same bytes under the same name, so the signature made over the relay's copy is valid here
    // too.
    fs::copy_file(file, env.feed / file.filename());
    env.publish(env.release("0.6.0", sig, "/" + file.filename().string()));
    write_text(env.paths.settings(), "{}");
    std::ostringstream log;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    // The sink writes into the local `log`, so it must come off the shared logger before this test
    // returns; the pop after the check does that and relies on no other sink being added in
    // between.
    spdlog::default_logger()->sinks().push_back(sink);
    au::set_current(nullptr);
    update = env.start();
    status = au::check(*update);
    spdlog::default_logger()->sinks().pop_back();
    EXPECT_EQ(status["state"], "ready") << status;
    EXPECT_NE(log.str().find("0.6.0 已下载好（1 MB）"), std::string::npos) << log.str();
}

// ---- install ----

// A package of `version` made waiting in the update folder as a download leaves it.
void make_waiting(UpdateEnv& env, const std::shared_ptr<au::AppUpdate>& update, const std::string& version,
                  const std::string& kind, const std::string& signature) {
    // The package must already lie in the feed folder under this name, from `app_package` or
    // written by the test.
    auto file = au::file_name(kind, version);
    fs::create_directories(env.folder());
    fs::copy_file(env.feed / file, env.folder() / file, fs::copy_options::overwrite_existing);
    auto record = env.release(version, signature, "/" + file, kind);
    // `change()` updates the record in memory and `save()` writes what it returns to state.json,
    // so a later start sees the waiting package as well. The record carries the signature that the
    // install checks again.
    update->save(update->change([&](au::Inner& in) {
        in.saved.ready = au::Ready{version, file, record};
        in.latest = version;
        in.state = "ready";
    }));
}

TEST(AppUpdateInstallE2E, AnAppFolderIsSwappedAndTheNewProgramRuns) {
    UpdateEnv env;
    auto sig = env.app_package("0.6.0", "new");
    auto update = env.start();
    make_waiting(env, update, "0.6.0", "app", sig);
    auto installed = au::install(*update);
    ASSERT_TRUE(installed) << installed.error().text();
    EXPECT_EQ(*installed, "0.6.0");
    EXPECT_EQ(bundle_says(env.bundle), "new");
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(env.apps)) beside.push_back(e.path().filename().string());
    // Nothing else may remain in the applications folder: neither the unpacked new bundle nor the
    // replaced old one.
    EXPECT_EQ(beside, std::vector<std::string>{"Klipso.app"});
    EXPECT_FALSE(update->ready_path());
    EXPECT_TRUE(env.state_file()["ready"].is_null());

    // Not newer than the running version; a bad signature drops the package.
    testing_support::LangGuard lang(i18n::Lang::ZhCN);
    make_waiting(env, update, "0.6.0", "app", sig);
    auto c = env.config();
    c.version = "0.6.0";
    // The same data folder and record, but running as 0.6.0, so the waiting 0.6.0 isn't newer.
    // That refusal leaves the package where it is.
    au::AppUpdate same(c, env.paths, update->snapshot());
    auto refused = au::install(same);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "下载好的版本已经不比现在的新");
    EXPECT_TRUE(same.ready_path());
    auto other = env.app_package("0.6.1", "other");
    // The 0.6.0 file now carries the signature of 0.6.1. The install verifies again instead of
    // relying on the download, and here it deletes the package, since trying again could not help.
    make_waiting(env, update, "0.6.0", "app", other);
    refused = au::install(*update);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(update->ready_path());
    EXPECT_FALSE(fs::exists(env.folder() / "Klipso_0.6.0.app.tar.gz"));
    EXPECT_EQ(bundle_says(env.bundle), "new");
}

TEST(AppUpdateInstallE2E, HostileArchivesLeaveTheFolderAsItWas) {
    // Each archive is signed: only the unpacking stands in the way.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"dot-dot name", "add('Klipso.app/../../evil', b'x')"},
        {"absolute name", "add('/tmp/klipso-evil-abs', b'x')"},
        {"link out", "link('Klipso.app/out', '../../..')"},
        {"absolute link", "link('Klipso.app/abs', '/etc')"},
        {"hard link", "hard('Klipso.app/hard', 'Klipso.app/klipso_desktop')"},
        {"device", "dev('Klipso.app/null')"},
        {"set-id", "add('Klipso.app/suid', b'x', 0o4755)"},
        {"too big", "add('Klipso.app/big', b'x' * (5 << 20))"},
        {"no program", "pass"},
    };
    // Writes the bundle folder, then the program unless the snippet is "pass", then runs the
    // snippet. The bad entry thus comes after valid ones, and a refusal has to undo what is
    // already unpacked.
    const std::string script = R"(
import io, sys, tarfile
out = tarfile.open(sys.argv[1], 'w:gz')
def add(name, data, mode=0o755):
    i = tarfile.TarInfo(name); i.size = len(data); i.mode = mode; out.addfile(i, io.BytesIO(data))
def link(name, to):
    i = tarfile.TarInfo(name); i.type = tarfile.SYMTYPE; i.linkname = to; out.addfile(i)
def hard(name, to):
    i = tarfile.TarInfo(name); i.type = tarfile.LNKTYPE; i.linkname = to; out.addfile(i)
def dev(name):
    i = tarfile.TarInfo(name); i.type = tarfile.CHRTYPE; i.devmajor = 1; i.devminor = 3; out.addfile(i)
d = tarfile.TarInfo('Klipso.app'); d.type = tarfile.DIRTYPE; d.mode = 0o755; out.addfile(d)
if sys.argv[2] != 'pass':
    add('Klipso.app/klipso_desktop', b'#!/bin/sh\necho new\n')
exec(sys.argv[2])
out.close()
)";
    for (const auto& [name, body] : cases) {
        UpdateEnv env;
        auto c = env.config();
        // The "too big" case holds 5 MiB of one letter, which compresses far below this cap. Only
        // the limit on unpacked bytes, 4 times the cap or 4,194,304, can stop its 5,242,880.
        c.package_cap = 1 << 20;  // unpacked content up to 4 MiB
        auto update = env.start(c);
        auto file = env.feed / "Klipso_0.6.0.app.tar.gz";
        ASSERT_EQ(run({testing_support::python(), "-c", script, file.string(), body}).status, 0) << name;
        make_waiting(env, update, "0.6.0", "app", sign(keys(), file));
        auto installed = au::install(*update);
        EXPECT_FALSE(installed) << name;
        EXPECT_EQ(bundle_says(env.bundle), "old") << name;
        std::vector<std::string> beside;
        for (const auto& e : fs::directory_iterator(env.apps)) beside.push_back(e.path().filename().string());
        // A dot-dot name unpacked in a folder inside `apps` could come out in `apps` itself, which
        // this listing shows; unpacked one level higher it would be the `evil` looked for below.
        EXPECT_EQ(beside, std::vector<std::string>{"Klipso.app"}) << name;
        EXPECT_FALSE(fs::exists(env.tmp / "evil")) << name;
        EXPECT_FALSE(fs::exists("/tmp/klipso-evil-abs")) << name;
    }
}

TEST(AppUpdateInstallE2E, AnInstallKilledAnywhereLeavesAWholeFolder) {
    for (std::string at : {"unpacked", "switched"}) {
        UpdateEnv env;
        auto sig = env.app_package("0.6.0", "new");
        auto update = env.start();
        make_waiting(env, update, "0.6.0", "app", sig);
        // SIGKILL takes the whole process, so the install runs in a child that works on the same
        // folders.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto c = env.config();
            // The install reports each step by name. Being killed there leaves no chance for
            // clean-up code, as with a power cut or a forced quit.
            c.on_step = [at](std::string_view step) {
                if (step == at) ::kill(::getpid(), SIGKILL);
            };
            au::AppUpdate child(c, env.paths, update->snapshot());
            (void)au::install(child);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Also proves that the named step was reached: an install that ran through would end in
        // _exit(0), not by a signal.
        EXPECT_TRUE(WIFSIGNALED(status)) << at;
        // Up to the switch the old bundle stays in place, and after it the new one does. There is
        // no step at which the folder is half of each.
        EXPECT_EQ(bundle_says(env.bundle), at == "unpacked" ? "old" : "new") << at;
        // The next start clears what the killed install left beside the application.
        au::set_current(nullptr);
        (void)env.start();
        std::vector<std::string> beside;
        for (const auto& e : fs::directory_iterator(env.apps)) beside.push_back(e.path().filename().string());
        EXPECT_EQ(beside, std::vector<std::string>{"Klipso.app"}) << at;
        EXPECT_EQ(bundle_says(env.bundle), at == "unpacked" ? "old" : "new") << at;
    }
}

TEST(AppUpdateInstallE2E, AnAppImageIsReplaced) {
    UpdateEnv env;
    auto image = env.tmp / "images" / "Klipso.AppImage";
    write_text(image, "#!/bin/sh\necho old\n");
    auto package = env.feed / "Klipso_0.6.0.AppImage";
    write_text(package, "#!/bin/sh\necho new image\n");
    auto sig = sign(keys(), package);
    // The install replaces the file named by APPIMAGE. `exe` still points at the bundle of the
    // environment, which this test leaves out of account.
    ScopedEnv appimage("APPIMAGE", image.c_str());
    auto c = env.config();
    c.kind = "appimage";
    auto update = env.start(c);
    make_waiting(env, update, "0.6.0", "appimage", sig);
    auto installed = au::install(*update);
    ASSERT_TRUE(installed) << installed.error().text();
    // Running it also shows that the install makes the file executable, as the test sets no
    // execute bit on the image or the package.
    EXPECT_EQ(std::string(text::trim(run({image.string()}).out)), "new image");
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(image.parent_path())) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"Klipso.AppImage"});
}

TEST(AppUpdateInstallE2E, ADebianPackageGoesThroughThePasswordPrompt) {
    UpdateEnv env;
    // A real package, read by the stand-ins with dpkg-deb.
    auto root = env.tmp / "deb";
    write_text(root / "DEBIAN" / "control",
               "Package: klipso-desktop\nVersion: 0.6.0\nArchitecture: all\nMaintainer: test <t@example.org>\nDescription: test\n");
    ASSERT_EQ(run({"dpkg-deb", "--build", root.string(), (env.feed / "Klipso_0.6.0.deb").string()}).status, 0);
    auto sig = sign(keys(), env.feed / "Klipso_0.6.0.deb");
    auto bin = env.tmp / "bin";
    auto record = env.tmp / "args.txt";
    // Writes a fake prompt program that records its arguments and SUDO_ASKPASS, then reads the
    // package named by its last argument. `for last; do :; done` leaves that argument in $last.
    // Exit 9 means the package could not be read; otherwise it says "failing" on stderr and ends
    // with `code`.
    auto stand_in = [&](const std::string& name, int code) {
        write_text(bin / name, "#!/bin/sh\necho \"$@\" > '" + record.string() + "'\necho \"askpass=$SUDO_ASKPASS\" >> '" +
                                   record.string() + "'\nfor last; do :; done\n/usr/bin/dpkg-deb --info \"$last\" >> '" +
                                   record.string() + "' || exit 9\necho failing >&2\nexit " + std::to_string(code) + "\n");
        fs::permissions(bin / name, fs::perms::owner_all);
    };
    ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
    testing_support::LangGuard lang(i18n::Lang::ZhCN);
    struct Case {
        std::string program;
        int code;
        std::optional<std::string> error;
    };
    // From pkexec, 126 means the prompt was dismissed, so it gets its own message. Any other
    // failure shows the exit code and what the program wrote to stderr.
    const std::vector<Case> cases = {
        {"pkexec", 0, std::nullopt},
        {"pkexec", 126, "取消了输入密码"},
        {"pkexec", 1, "安装包没有装上（退出码 1）：failing"},
        {"sudo", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        fs::remove_all(bin);
        fs::create_directories(bin);
        stand_in(c.program, c.code);
        // sudo can't ask by itself without a terminal, so it counts as usable only with a dialog
        // program for the password.
        if (c.program == "sudo") stand_in("zenity", 0);
        auto conf = env.config();
        conf.kind = "deb";
        au::set_current(nullptr);
        auto update = env.start(conf);
        make_waiting(env, update, "0.6.0", "deb", sig);
        auto installed = au::install(*update);
        auto said = read_text(record);
        EXPECT_NE(said.find("Package: klipso-desktop"), std::string::npos) << c.program << said;
        // pkexec gets dpkg by its full path. With sudo, -A makes it fetch the password through the
        // askpass program.
        if (c.program == "pkexec") EXPECT_TRUE(said.starts_with("/usr/bin/dpkg -i ") || said.starts_with("/bin/dpkg -i ")) << said;
        else EXPECT_TRUE(said.starts_with("-A ")) << said;
        if (c.error) {
            ASSERT_FALSE(installed) << c.program << c.code;
            EXPECT_EQ(installed.error().text(), *c.error);
            // A cancelled or failed prompt keeps the package, so the user can try again without a
            // new download.
            EXPECT_TRUE(update->ready_path());
        } else {
            EXPECT_TRUE(installed) << c.program << c.code;
            EXPECT_FALSE(update->ready_path());
        }
    }
}

// ---- quitting and restarting ----

TEST(AppUpdateQuit, OnExitInstallsOnlyWhenEverythingAllowsIt) {
    struct Case {
        std::string name;
        bool quitting;
        bool auto_on;
        bool password;
        std::uint32_t fails;
        bool installs;
    };
    // Each case after the first changes one condition of the orderly quit. Two failures still
    // allow an install and three don't, the same limit as for automatic downloads.
    const std::vector<Case> cases = {
        {"orderly quit", false, true, false, 0, true},
        {"signal", true, true, false, 0, false},
        {"auto off", false, false, false, 0, false},
        {"needs a password", false, true, true, 0, false},
        {"failed twice", false, true, false, 2, true},
        {"failed three times", false, true, false, 3, false},
    };
    for (const auto& c : cases) {
        UpdateEnv env;
        auto sig = env.app_package("0.6.0", "new");
        if (!c.auto_on) write_text(env.paths.settings(), R"({"appAutoUpdate": false})");
        auto update = env.start();
        make_waiting(env, update, "0.6.0", "app", sig);
        // Set after the start, because the start-up works out `needs_password` itself and would
        // overwrite it.
        update->change([&](au::Inner& in) {
            in.needs_password = c.password;
            if (c.fails) in.saved.fails["0.6.0"] = c.fails;
        });
        au::on_exit(c.quitting);
        EXPECT_EQ(bundle_says(env.bundle), c.installs ? "new" : "old") << c.name;
        // A quit that doesn't install leaves the package waiting for the next occasion.
        EXPECT_EQ(update->ready_path().has_value(), !c.installs) << c.name;
        // The next start of the new version sees the update.
        if (c.installs) {
            // lastRun still says 0.5.0, because only a start writes it, so the first start as
            // 0.6.0 recognises the update and reports where it came from.
            auto next = env.config();
            next.version = "0.6.0";
            EXPECT_EQ(env.start(next)->status()["updatedFrom"], "0.5.0") << c.name;
        }
    }
    // A failed quit install is remembered without a state change.
    UpdateEnv env;
    auto update = env.start();
    auto other = env.app_package("0.6.1", "other");
    env.app_package("0.6.0", "new");
    make_waiting(env, update, "0.6.0", "app", other);
    fs::remove(env.folder() / "Klipso_0.6.0.app.tar.gz");
    // Neither the bytes nor the signature fit this version. The failed install is stored as an
    // error and counted once, so repeated quits can't retry the same package without end.
    write_text(env.folder() / "Klipso_0.6.0.app.tar.gz", "broken");
    au::on_exit(false);
    EXPECT_EQ(env.state_file()["error"]["step"], "install");
    EXPECT_EQ(update->fails("0.6.0"), 1u);
}

TEST(AppUpdateQuit, RestartWhileBusyPausesNothingAndFailuresResumeAtOnce) {
    testing_support::LangGuard lang(i18n::Lang::ZhCN);
    UpdateEnv env;
    auto update = env.start();
    // Takes the flag that a running check or download holds. The restart must refuse before it
    // touches state or downloads, hence the "idle" afterwards.
    ASSERT_TRUE(update->try_busy());
    EXPECT_EQ(testing_support::error_text([&] { au::restart(*update); }), "正在检查或下载更新，稍等一下");
    EXPECT_EQ(update->status()["state"], "idle");
    // Left set, the next restart would stop at the same refusal and not reach the case it is meant
    // for.
    update->clear_busy();

    // No waiting package: the failure is recorded and the state is "available".
    EXPECT_EQ(testing_support::error_text([&] { au::restart(*update); }), "还没有下载好的新版本");
    auto status = update->status();
    EXPECT_EQ(status["state"], "available");
    EXPECT_EQ(status["error"]["step"], "install");
    // The failed restart has given the flag back; otherwise no later check, download or restart
    // could run.
    EXPECT_FALSE(update->busy());
}

// The restart over two running downloads: both are held, the installed program is started
// once this process (here a stand-in) has ended, and the new version's first start resumes them.
TEST(AppUpdateQuit, RestartHoldsRunningDownloadsAndTheUpdatedStartResumesThem) {
    UpdateEnv env;
    const auto marker = env.tmp / "relaunched.txt";
    // The redirection becomes part of the new program's script, so the marker file appears when
    // 0.6.0 is really started and holds its word "new".
    auto sig = env.app_package("0.6.0", "new > '" + marker.string() + "'");
    for (const auto* name : {"a", "b"}) write_text(env.feed / ("clip-" + std::string(name) + ".mp4"), std::string(512 * 1024, 'x'));
    env.serve();
    // Opens a queue that schedules and runs jobs over the same data folder. It is used twice, for
    // the old and the new version, and the first is shut down before the second opens.
    auto open_core = [&] {
        auto o = testing_support::core_options(env.paths.root);
        o.scheduler = true;
        o.owner = true;
        o.tick = std::chrono::milliseconds(200);
        return queue::Core::open(std::move(o));
    };
    // Asks for both the stored state and a live worker, since a job can be marked as running
    // before or after its worker exists.
    auto running = [](const queue::Core& core, std::uint64_t id) {
        auto j = core.job(id);
        return j && j->state == model::JobState::Run && core.is_running(id);
    };
    std::vector<std::uint64_t> ids;
    {
        auto core = open_core();
        auto settings = core.settings();
        settings.save_dir = (env.tmp / "saved").string();
        // Both clips must run at the same time, so the queue needs two places.
        settings.concurrency = 2;
        core.set_settings(settings);
        for (const auto* name : {"a", "b"}) {
            model::AddRequest req;
            // The dripping address stretches 512 KiB far enough that the download is still running
            // when the restart holds it.
            req.url = env.server->url("/drip/200/clip-" + std::string(name) + ".mp4");
            req.origin = "ui";
            ids.push_back(core.add(req)->id);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!(running(core, ids[0]) && running(core, ids[1])) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(running(core, ids[0]) && running(core, ids[1]));

        tools::Command waited_for("/bin/sleep");
        waited_for.arg("1");
        auto sleeper = tools::spawn(waited_for);
        auto c = env.config();
        c.core = [&]() -> std::optional<queue::Core> { return core; };
        // The relaunch waits for this process to end. A one-second sleep stands for the old
        // program, since the test itself can't exit.
        c.waited = static_cast<pid_t>(*sleeper.pid());
        bool exited = false;
        c.exit_app = [&] { exited = true; };
        auto update = env.start(c);
        make_waiting(env, update, "0.6.0", "app", sig);
        // Holds the downloads, installs the package, prepares the relaunch and then calls
        // `exit_app`, which only sets the flag here.
        au::restart(*update);
        EXPECT_TRUE(exited);
        for (auto id : ids) {
            // The job is paused in the stored queue and its worker is gone, so nothing writes to
            // the download while the versions change over.
            EXPECT_EQ(core.job(id)->state, model::JobState::Pause);
            EXPECT_FALSE(core.is_running(id));
        }
        EXPECT_FALSE(fs::exists(marker));  // not before the old program has ended
        (void)sleeper.wait();
        // Waits up to 10 seconds for the marker, as the waiting script notices the ended process
        // in its own time.
        for (int i = 0; i < 100 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(std::string(text::trim(read_text(marker))), "new");
        core.shutdown();
    }

    // The new version starts: the state says 0.5.0 ran last, so the held downloads go on.
    auto core = open_core();
    auto c = env.config();
    // With lastRun at 0.5.0 this start counts as the first after an update, which is what sets the
    // held jobs going again.
    c.version = "0.6.0";
    c.core = [&]() -> std::optional<queue::Core> { return core; };
    (void)env.start(c);
    std::size_t resumed = 0;
    for (const auto& j : core.jobs())
        resumed += j->state != model::JobState::Pause && j->url.find("/drip/200/clip-") != std::string::npos;
    // Both jobs must have left the paused state; they need not have finished.
    EXPECT_EQ(resumed, 2u);
    core.shutdown();
}

TEST(AppUpdateQuit, RelaunchChoiceAndTheWaitingScript) {
    TempDir tmp;
    make_bundle(tmp / "Klipso.app", "x");
    auto image = tmp / "Klipso.AppImage";
    write_text(image, "x");
    struct Case {
        std::string name;
        std::string kind;
        std::optional<fs::path> exe;
        bool home;
        bool appimage;
        std::string program;
    };
    // For an AppImage the file named by APPIMAGE is started, not `exe`, which lies in a mount that
    // goes away with the process. Linux adds " (deleted)" to the path of a running program whose
    // file was replaced; that ending has to be cut off to find the new one.
    const std::vector<Case> cases = {
        {"bundle", "app", tmp / "Klipso.app" / "klipso_desktop", false, false, (tmp / "Klipso.app" / "klipso_desktop").string()},
        {"bundle, test data folder", "app", tmp / "elsewhere" / "klipso_desktop", true, false, (tmp / "elsewhere" / "klipso_desktop").string()},
        {"appimage", "appimage", tmp / "mnt" / "klipso_desktop", false, true, image.string()},
        {"appimage, test data folder", "appimage", tmp / "mnt" / "klipso_desktop", true, true, image.string()},
        {"deb after the package replaced it", "deb", fs::path("/usr/bin/klipso_desktop (deleted)"), false, false, "/usr/bin/klipso_desktop"},
    };
    for (const auto& c : cases) {
        ScopedEnv home("KLIPSO_HOME", c.home ? tmp.path().c_str() : nullptr);
        ScopedEnv appimage("APPIMAGE", c.appimage ? image.c_str() : nullptr);
        au::Config config;
        config.kind = c.kind;
        config.exe = c.exe;
        // "a b" has to stay one argument, so the command must not pass through a shell that splits
        // it.
        config.args = {"--background", "a b"};
        auto command = au::relaunch_command(config);
        EXPECT_EQ(command.program.string(), c.program) << c.name;
        EXPECT_EQ(command.args, (std::vector<std::string>{"--background", "a b"})) << c.name;
    }
    au::Config none;
    // Without a known executable there is nothing to start, and the call throws rather than guess
    // a path.
    EXPECT_THROW((void)au::relaunch_command(none), errors::Error);

    // The script waits for the given process, then starts the command with this environment;
    // its error output replaces relaunch.log.
    UpdateEnv env;
    write_text(env.paths.root / "relaunch.log", "an earlier log\n");
    tools::Command waited_for("/bin/sleep");
    waited_for.arg("1");
    auto sleeper = tools::spawn(waited_for);
    auto c = env.config();
    c.waited = static_cast<pid_t>(*sleeper.pid());
    bool exited = false;
    c.exit_app = [&] { exited = true; };
    auto update = env.start(c);
    auto marker = env.tmp / "started.txt";
    auto program = env.tmp / "new_version.sh";
    // Prints the inherited variable, the argument and the first character of the waited process's
    // /proc entry. With that process gone the last part is empty, giving "kept one"; if it were
    // still there a digit of its pid would follow.
    write_text(program, "#!/bin/sh\necho \"$KLIPSO_RELAUNCH_TEST $1 $(cat /proc/" + std::to_string(c.waited) +
                            "/stat 2>/dev/null | cut -c1-1)\" > '" + marker.string() + "'\necho said on stderr >&2\n");
    fs::permissions(program, fs::perms::owner_all);
    // Set before the relaunch, so the script can pass it on to the program.
    ScopedEnv kept("KLIPSO_RELAUNCH_TEST", "kept");
    tools::Command command(program);
    command.arg("one");
    // An empty result means that the waiting script was started; the program itself runs later.
    EXPECT_EQ(au::relaunch_after_exit(*update, command), std::nullopt);
    EXPECT_TRUE(exited);
    // 300 ms is well inside the one-second sleep, so a program started too early would already
    // have left its marker.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(marker));  // the waited process still runs
    (void)sleeper.wait();
    for (int i = 0; i < 100 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The program writes its marker before its stderr line, so the log may still be empty for a
    // moment after the marker appears.
    for (int i = 0; i < 50 && read_text(env.paths.root / "relaunch.log").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(std::string(text::trim(read_text(marker))), "kept one");
    // An exact match: the earlier log was replaced, not added to, and the script wrote no messages
    // of its own.
    EXPECT_EQ(read_text(env.paths.root / "relaunch.log"), "said on stderr\n");
}

}  // namespace app_update_test
