// The engine updater's record, its changes, the checksum list and its signature, rollback and
// pruning: everything that needs no engine program and no server.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "core/engine/ytdlp.hpp"
#include "core/net/http.hpp"
#include "core/platform/lock.hpp"
#include "core/tools/tools.hpp"
#include "core/tools/updater.hpp"
#include "tests/core/tools/updater_support.hpp"

using namespace updater_test;
using testing_support::error_message;

namespace {

// Gives each test a fresh temporary folder as the updater's data folder, so no record, lock or
// engine folder carries over between tests. The language is pinned to Chinese because the tests
// compare message texts literally; tests outside this fixture that compare such texts set it
// themselves.
class UpdaterState : public ::testing::Test {
protected:
    void SetUp() override { i18n::set_current(i18n::Lang::ZhCN); }
    TempDir dir;
};

}  // namespace

TEST_F(UpdaterState, FileFormRoundTripsAndDamagedFilesAreKept) {
    updater::State s;
    s.active = "2025.01.15";
    s.last_check = 7;
    s.bad = {"1.0"};
    s.log = {{1, "a"}};
    updater::save(dir.path(), s);
    auto text = read(updater::state_file(dir.path()));
    // The whole text is compared, so key order, two-space indentation, explicit nulls for unset
    // values and the missing final newline are all part of the file form.
    EXPECT_EQ(text,
              "{\n  \"active\": \"2025.01.15\",\n  \"previous\": null,\n  \"lastCheck\": 7,\n  \"latest\": null,\n"
              "  \"lastResult\": null,\n  \"lastError\": null,\n  \"faults\": 0,\n  \"bad\": [\n    \"1.0\"\n  ],\n"
              "  \"lastHealth\": null,\n  \"log\": [\n    [\n      1,\n      \"a\"\n    ]\n  ]\n}");
    EXPECT_EQ(updater::load(dir.path()), s);
    // A check's message with its values reads back whole.
    s.last_message = updater::Message{"已经是最新版（{version}）", {{"version", "2025.01.15"}}};
    updater::save(dir.path(), s);
    EXPECT_EQ(updater::load(dir.path()), s);

    // A damaged file reads as the empty State; the next change keeps it as .bad and writes a
    // complete file.
    write(updater::state_file(dir.path()), R"({"faults":-1})");
    // The content is well-formed JSON, but its fault count is negative. Damage is therefore judged
    // by the values too, and load answers with an empty State instead of throwing.
    EXPECT_EQ(updater::load(dir.path()), updater::State{});
    updater::update_state(dir.path(), [](updater::State& st) { updater::mark_bad(st, "2.0"); });
    EXPECT_EQ(read(updater::state_file(dir.path()).string() + ".bad"), R"({"faults":-1})");
    auto after = updater::load(dir.path());
    EXPECT_EQ(after.faults, 0u);
    EXPECT_EQ(after.bad, std::vector<std::string>{"2.0"});

    // A change that changes nothing writes nothing.
    auto before = fs::last_write_time(updater::state_file(dir.path()));
    // Without this pause a rewrite could land on the same file timestamp and go unnoticed by the
    // comparison below.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // An empty error code stands for a success, which sets faults to 0. They are 0 already, so the
    // State stays equal and the file must not be touched.
    EXPECT_FALSE(updater::update_state(dir.path(), [](updater::State& st) { return updater::count_outcome(st, {}, 1); }));
    EXPECT_EQ(fs::last_write_time(updater::state_file(dir.path())), before);
}

TEST_F(UpdaterState, LogKeepsTheNewestThirty) {
    updater::State s;
    // Filling the log directly goes past the trimming in note, which then has to cut several
    // entries at once: 35 plus the new one makes 36, so "0" to "5" go and "6" becomes the oldest.
    for (int i = 0; i < 35; ++i) s.log.emplace_back(i, std::to_string(i));  // a hand-edited file
    s.note("new");
    ASSERT_EQ(s.log.size(), 30u);
    EXPECT_EQ(s.log.front().second, "6");
    EXPECT_EQ(s.log.back().second, "new");
    EXPECT_GT(s.log.back().first, 0);
}

TEST_F(UpdaterState, Changes) {
    updater::State s;
    updater::Report skipped{.result = "skipped", .message = "m", .latest = std::nullopt};
    s.last_error = "old";
    // A skipped check still sets the time and the last result and clears an older error, but adds
    // no log line. The failed one after it fills last_error and latest and logs one line.
    updater::record_check(s, skipped, 42);
    EXPECT_EQ(s.last_check, 42);
    EXPECT_EQ(s.last_result, "m");
    EXPECT_FALSE(s.last_error);
    EXPECT_TRUE(s.log.empty());
    updater::record_check(s, {.result = "failed", .message = "f", .latest = "9"}, 43);
    EXPECT_EQ(s.last_error, "f");
    EXPECT_EQ(s.latest, "9");
    EXPECT_EQ(s.log.size(), 1u);

    // Switching while nothing is active leaves no previous; switching to the active version
    // keeps previous and clears faults and the bad entry.
    updater::switch_to(s, "1");
    EXPECT_EQ(s.active, "1");
    EXPECT_FALSE(s.previous);
    updater::switch_to(s, "2");
    EXPECT_EQ(s.previous, "1");
    s.faults = 4;
    s.bad = {"2", "3"};
    // Switching to the version already active must not copy it into previous, or the rollback
    // target "1" would be lost. Only "2" leaves the bad list; "3" stays.
    updater::switch_to(s, "2");
    EXPECT_EQ(s.previous, "1");
    EXPECT_EQ(s.faults, 0u);
    EXPECT_EQ(s.bad, std::vector<std::string>{"3"});
    // Marking a version that is already listed adds no second entry.
    updater::mark_bad(s, "3");
    EXPECT_EQ(s.bad, std::vector<std::string>{"3"});
}

// Times are in milliseconds. Unknown failures make a health check due from the third in a row, a
// tool failure from the first, and in both cases at least 3,600,000 ms must have passed since the
// last one that was due.
TEST_F(UpdaterState, OutcomesCountTowardsAHealthCheck) {
    using errors::ErrorCode;
    updater::State s;
    const std::int64_t t = 10'000'000;
    EXPECT_FALSE(updater::count_outcome(s, ErrorCode::Unknown, t));
    EXPECT_FALSE(updater::count_outcome(s, ErrorCode::Unknown, t));
    EXPECT_TRUE(updater::count_outcome(s, ErrorCode::Unknown, t));  // third: due, remembered
    EXPECT_EQ(s.last_health, t);
    // One millisecond short of the hour is refused, the full hour is accepted. The accepted call
    // also moves the remembered time, which is why the tool failure one millisecond later is not
    // due.
    EXPECT_FALSE(updater::count_outcome(s, ErrorCode::Unknown, t + 3'599'999));
    EXPECT_TRUE(updater::count_outcome(s, ErrorCode::Unknown, t + 3'600'000));
    // "tool" counts too, but within the hour of the last check it is not due again.
    EXPECT_FALSE(updater::count_outcome(s, ErrorCode::Tool, t + 3'600'001));
    // Failures are counted even when no check is due: five unknown ones and one tool failure make
    // six.
    EXPECT_EQ(s.faults, 6u);
    // A network failure neither adds to the count nor resets it; only a success brings it back to
    // 0.
    EXPECT_FALSE(updater::count_outcome(s, ErrorCode::Network, t));
    EXPECT_EQ(s.faults, 6u);
    EXPECT_FALSE(updater::count_outcome(s, std::nullopt, t));
    EXPECT_EQ(s.faults, 0u);
    // A first "tool" failure is due at once; the next within the hour is not.
    EXPECT_TRUE(updater::count_outcome(s, ErrorCode::Tool, t + 7'200'000));
    EXPECT_EQ(s.last_health, t + 7'200'000);
    EXPECT_FALSE(updater::count_outcome(s, ErrorCode::Tool, t + 7'200'001));
    EXPECT_TRUE(updater::count_outcome(s, ErrorCode::Tool, t + 10'800'000));
    EXPECT_EQ(s.faults, 3u);
    // A check asked for in the future (a clock set back) or at an absurd time never overflows.
    s.last_health = INT64_MIN;
    // INT64_MAX minus INT64_MIN does not fit in 64 signed bits, so a plain subtraction would be
    // undefined behaviour. The call must still see a long gap, and the following one, at time 0, a
    // last check that lies ahead.
    EXPECT_TRUE(updater::count_outcome(s, ErrorCode::Tool, INT64_MAX));
    EXPECT_FALSE(updater::count_outcome(s, ErrorCode::Tool, 0));

    // This goes through the state file instead of the local s: with no file yet it starts from an
    // empty State, so the count saved is 1.
    EXPECT_TRUE(updater::note_result(dir.path(), ErrorCode::Tool));
    EXPECT_EQ(updater::load(dir.path()).faults, 1u);
}

TEST_F(UpdaterState, DueAfterADayBySignedDifference) {
    updater::State s;
    // Without an earlier check the answer is yes, whatever the clock says.
    EXPECT_TRUE(updater::due(s, 0));
    const std::int64_t now = 1'800'000'000'000;
    s.last_check = now - 86'400'000;
    EXPECT_TRUE(updater::due(s, now));
    s.last_check = now - 86'399'999;
    EXPECT_FALSE(updater::due(s, now));
    // The difference here is -5. Taken as unsigned it would wrap to a huge age and make the check
    // due.
    s.last_check = now + 5;  // a clock that went back
    EXPECT_FALSE(updater::due(s, now));
    s.last_check = INT64_MIN;
    EXPECT_TRUE(updater::due(s, now));
}

TEST(UpdaterSums, ChecksumListLines) {
    const std::string good(64, 'a');
    const std::string upper(64, 'B');
    struct Case {
        std::string list;
        std::optional<std::string> want;
    };
    // A line counts only with exactly 64 hex digits and the whole file name as its next word,
    // after any leading stars. Later words and a carriage return are ignored, and the sum comes
    // back in lower case. Lines with 63 digits or with a "g" are passed over, so the valid line
    // after them is still found.
    const Case cases[] = {
        {good + " *yt-dlp_linux\n", good},
        {good + "  **yt-dlp_linux extra\n", good},
        {upper + " yt-dlp_linux", std::string(64, 'b')},
        {std::string(63, 'c') + " yt-dlp_linux\n" + good + " yt-dlp_linux\n", good},
        {std::string(64, 'g') + " yt-dlp_linux\r\n" + good + " yt-dlp_linux\r\n", good},
        {good + " yt-dlp_linux\r\n", good},
        {good + " yt-dlp_linux.zip\n", std::nullopt},
        {good + "\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(updater::sum_of(c.list, "yt-dlp_linux"), c.want) << c.list;
}

TEST(UpdaterSums, TinyWave) {
    auto wav = updater::tiny_wav();
    // The size is a 44-byte header plus 3200 bytes of sound. It is asserted because the reads
    // below use fixed offsets.
    ASSERT_EQ(wav.size(), 3244u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        // WAVE numbers are little-endian, so the loop starts at the highest byte. The cast keeps
        // bytes above 127 from turning negative.
        for (int i = 3; i >= 0; --i) v = v * 256 + static_cast<unsigned char>(wav[at + i]);
        return v;
    };
    // The RIFF size leaves out its own first 8 bytes: 3244 - 8 = 3236. At 16000 bytes a second the
    // 3200 bytes of data last 0.2 seconds.
    EXPECT_EQ(u32(4), 3236u);
    EXPECT_EQ(u32(24), 8000u);
    EXPECT_EQ(u32(28), 16000u);
    EXPECT_EQ(u32(40), 3200u);
    EXPECT_EQ(wav.find_first_not_of('\0', 44), std::string::npos);
}

TEST(UpdaterSums, YoutubeFlaky) {
    using errors::ErrorCode;
    struct Case {
        ErrorCode code;
        const char* raw;
        bool flaky;
    };
    // Both the code and the raw text decide: "Video unavailable" is flaky as Unavailable but not
    // as Tool, and an Unknown failure needs one of the known phrases.
    const Case cases[] = {
        {ErrorCode::Unavailable, "ERROR: [youtube] x: Video unavailable", true},
        {ErrorCode::Unknown, "Requested format is not available", true},
        {ErrorCode::NoMedia, "ERROR: No video formats found!", true},
        {ErrorCode::Unknown, "The page needs to be reloaded.", true},
        {ErrorCode::Unavailable, "This video is not available", true},
        {ErrorCode::Tool, "Video unavailable", false},
        {ErrorCode::Unknown, "HTTP Error 403: Forbidden", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(engine::ytdlp::youtube_flaky(errors::Failure::make(c.code, "m", c.raw)), c.flaky) << c.raw;
}

TEST(UpdaterSignature, BuiltInKeyParsesAndHasItsFingerprint) {
    i18n::set_current(i18n::Lang::ZhCN);
    // Key and fingerprint are checked first, so a malformed signature is what is reported.
    EXPECT_EQ(error_message([] { updater::verify_sums("x", std::string("\xff\xfe\x01", 3)); }), "签名文件格式不对");
    auto wrong = updater::Trust::builtin();
    wrong.fingerprint = std::string(40, '0');
    // The message quotes the fingerprint worked out from the key block itself, not the expected
    // one that was just replaced.
    EXPECT_EQ(error_message([&] { updater::verify_sums("x", "y", wrong); }),
              "随包附带的 yt-dlp 公钥指纹不对（ac0cbbe6848d6a873464af4e57cf65933b5a7581）");
}

TEST(UpdaterSignature, VerificationTable) {
    i18n::set_current(i18n::Lang::ZhCN);
    TestKey key;
    const std::string sums = std::string(64, 'a') + " yt-dlp_linux\n";
    const std::string refused = "SHA2-256SUMS 的签名验证没有通过（不是 yt-dlp 官方签的，或文件被改过）";
    // The explicit length counts three non-UTF-8 bytes and the eight characters of " garbage".
    auto not_utf8 = std::string("\x80\xff\xfe garbage", 11);
    struct Case {
        const char* name;
        std::string data;
        std::string signature;
        std::string error;  // "" when it verifies
    };
    // The expired subkey signs under a faked clock inside its one day of validity, and is refused
    // all the same. The revoked one can still sign because only the trusted key block carries the
    // revocation. Malformed input gets its own message, apart from a well-formed signature that
    // fails.
    const Case cases[] = {
        {"primary, binary", sums, key.sign(sums, key.primary()), ""},
        {"primary, armoured", sums, key.sign(sums, key.primary(), true), ""},
        {"signing subkey", sums, key.sign(sums, key.subkey()), ""},
        {"expired subkey", sums, key.sign(sums, key.expired(), false, true), refused},
        {"revoked subkey", sums, key.sign(sums, key.revoked()), refused},
        {"another key", sums, key.sign(sums, key.other()), refused},
        {"list changed", sums + "x", key.sign(sums, key.primary()), refused},
        {"random bytes", sums, not_utf8, "签名文件格式不对"},
        {"text without armour", sums, "hello", "签名文件格式不对：no armoured signature found"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_message([&] { updater::verify_sums(c.data, c.signature, key.trust()); }), c.error) << c.name;

    // The right key under another fingerprint is refused before any signature is read.
    auto trust = key.trust();
    trust.fingerprint = std::string(40, 'f');
    // Only the start is compared, because the rest of the message depends on a key generated anew
    // in each run.
    EXPECT_TRUE(error_message([&] { updater::verify_sums(sums, cases[0].signature, trust); }).starts_with("随包附带"));
}

TEST_F(UpdaterState, RollbackAndPrune) {
    auto engines = updater::engine_dir(dir.path());
    auto make = [&](const std::string& v, bool with_program = true) {
        fs::create_directories(engines / v);
        if (with_program) program(engines / v / "yt-dlp_linux", "#!/bin/sh\n");
    };
    // Replaces the whole record, so log lines from earlier steps are gone. The five faults make
    // the reset by rollback visible.
    auto set = [&](std::optional<std::string> active, std::optional<std::string> previous, std::vector<std::string> bad) {
        updater::State s;
        s.active = std::move(active);
        s.previous = std::move(previous);
        s.bad = std::move(bad);
        s.faults = 5;
        updater::save(dir.path(), s);
    };

    make("1.0");
    make("2.0");
    set("2.0", "1.0", {"2.0"});
    // The reason is cut to 300 characters in the log. "2.0" is on the bad list beforehand and must
    // appear there only once afterwards.
    updater::rollback(dir.path(), std::string(500, 'x'));
    auto s = updater::load(dir.path());
    EXPECT_EQ(s.active, "1.0");
    EXPECT_FALSE(s.previous);
    EXPECT_EQ(s.bad, std::vector<std::string>{"2.0"});
    EXPECT_EQ(s.faults, 0u);
    EXPECT_FALSE(fs::exists(engines / "2.0"));
    EXPECT_EQ(s.log.back().second, "已退回到 1.0：" + std::string(300, 'x'));

    // No previous left: the shipped copy takes over.
    updater::rollback(dir.path(), "why");
    s = updater::load(dir.path());
    EXPECT_FALSE(s.active);
    EXPECT_EQ(s.bad, (std::vector<std::string>{"2.0", "1.0"}));
    EXPECT_EQ(s.log.back().second, "已退回到安装包自带的版本：why");
    updater::rollback(dir.path(), "again");  // nothing active: nothing happens
    // The whole State is compared, so a needless log line would show up as well.
    EXPECT_EQ(updater::load(dir.path()), s);

    // A previous folder without its program is no candidate.
    make("3.0");
    make("4.0", false);
    set("3.0", "4.0", {});
    updater::rollback(dir.path(), "w");
    EXPECT_FALSE(updater::load(dir.path()).active);

    // Prune keeps active and previous, ".download", files and other names; a link that looks
    // like a version is removed as a link, never followed.
    TempDir outside;
    write(outside / "keep.txt", "x");
    // "5.0" and "6.0" are the versions to keep. ".6.0.old" has to go although "6.0" is active:
    // leftovers are not protected by the version they belong to.
    for (auto v : {"5.0", "6.0", "7.0", ".7.0.partial", ".6.0.old", ".download", "notes"}) make(v);
    fs::create_directory_symlink(outside.path(), engines / "8.0");
    set("6.0", "5.0", {});
    updater::prune(dir.path());
    std::set<std::string> left;
    for (auto& e : fs::directory_iterator(engines)) left.insert(e.path().filename().string());
    // The record and its lock file live in the same folder as the engines, so prune has to leave
    // them alone too.
    EXPECT_EQ(left, (std::set<std::string>{"5.0", "6.0", ".download", "notes", "state.json", ".state.lock"}));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));

    set(std::nullopt, std::nullopt, {});
    updater::prune(dir.path());
    EXPECT_FALSE(fs::exists(engines / "5.0"));
    EXPECT_FALSE(fs::exists(engines / "6.0"));
}

// The other program sharing the data folder holds the check lock: this check turns away at
// once, is not recorded and leaves the in-process flag lowered.
TEST_F(UpdaterState, CheckElsewhereTurnsAway) {
    // The lock file needs its folder, which nothing has created yet in this fresh data folder.
    fs::create_directories(updater::engine_dir(dir.path()));
    // The lock has to stay held while run_check runs, so it is kept in a named variable that lives
    // until the end of the test.
    auto held = platform::FileLock::acquire(updater::engine_dir(dir.path()) / ".check.lock");
    tools::Toolbox box;
    box.data_dir = dir.path();
    http::Client client;
    // Even a forced check must respect the lock.
    auto r = updater::run_check(dir.path(), box, client, updater::CheckMode::Force);
    EXPECT_EQ(r.result, "skipped");
    EXPECT_EQ(r.message, "正在检查更新，稍等");
    EXPECT_FALSE(updater::checking());
    // Had the refusal been recorded, it would have set the last check time and put off the next
    // regular check by a day.
    EXPECT_FALSE(fs::exists(updater::state_file(dir.path())));
}
