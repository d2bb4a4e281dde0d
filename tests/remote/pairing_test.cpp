/*
 * Exercises the pairing of a phone with the desktop server, by a scanned link and by a six-digit
 * code, and the revoking of a paired device. A test opens a pairing window through `pairing`,
 * plays the phone through `phone.py` or plain requests, and then reads the effect in the HTTP
 * answer, in the server's shared state and in the store reloaded from disk. Time comes from
 * `clock`, in milliseconds, which tests move by hand to reach an expiry. The server has to be
 * listening before a window can open, and stopping it closes the window.
 */
#include <sodium.h>

#include "core/base/errors.hpp"
#include "core/base/text.hpp"
#include "core/base/util.hpp"
#include "remote/proto/proto.hpp"
#include "remote/proto/spake2.hpp"
#include "remote/server/routes/routes.hpp"
#include "remote_fixture.hpp"

namespace remote_test {
namespace {

namespace proto = klipso_remote::proto;
namespace routes = srv::routes;
using testing_support::read_text;
using testing_support::run;

std::string phone_py() { return (testing_support::support_dir() / "phone.py").string(); }

// Lists the keys as an array, and arrays compare element by element, so a test that uses this
// fixes the order of the keys as well as their names.
json::Value keys_of(const json::Value& v) {
    json::Value out = json::Value::array();
    for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
    return out;
}

// Reads two digits at a time, so "0100" gives the bytes 1 and 0. The bound `i + 1 < hex.size()`
// leaves out an odd digit at the end, and `std::stoi` throws on a pair that does not start with a
// hex digit.
std::string hex_bytes(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// Plays both sides of a pairing: `start` gives the desktop's server, while `by_link` and `by_code`
// run the phone's side as a separate process. The server's change hook counts into `changes`, so a
// test can tell one announcement from two or none.
class RemotePairing : public RemoteTest {
protected:
    // A listening server and its state.
    srv::Remote start(std::function<void(srv::Opts&)> tweak = {}) {
        // The counting hook is set before `tweak` runs, so a tweak that sets its own `on_change`
        // replaces the counter and `changes` then stays at 0.
        auto r = make([&](srv::Opts& o) {
            o.on_change = [this] { ++changes; };
            if (tweak) tweak(o);
        });
        r.listen();
        return r;
    }
    // Sends no Authorization header, because a phone that is still pairing has no token yet.
    testing_support::Fetched post(std::uint16_t port, const std::string& path, const std::string& body) {
        return fetch(port, path, {"-X", "POST", "-H", "content-type: application/json", "--data-binary", body});
    }
    // EXPECT is used because ASSERT returns without a value, which a function with a result does
    // not allow. The output is therefore parsed even after a failed run, and `ran.out` in the
    // message shows what the script printed.
    json::Value phone(std::vector<std::string> args) {
        args.insert(args.begin(), phone_py());
        auto ran = run(args);
        EXPECT_EQ(ran.status, 0) << ran.out;
        return json::parse(ran.out);
    }
    // The secret is an argument of its own beside the link, so a test can send it with blanks
    // around it or send another text altogether.
    json::Value by_link(const std::string& uri, const std::string& secret, const std::string& name = "Pixel",
                        const std::string& platform = "android") {
        return phone({"link", uri, secret, name, platform});
    }
    // Runs the code exchange and returns both steps, which tests read under "start" and "finish".
    // Flags in `more` go after the fixed arguments; with `--no-finish` the caller gets "session"
    // and "confirm" and posts the finish itself.
    json::Value by_code(const std::string& uri, const std::string& code, std::vector<std::string> more = {}) {
        std::vector<std::string> args{"code", uri, code, "Pixel", "android"};
        args.insert(args.end(), more.begin(), more.end());
        return phone(args);
    }
    // Counts from the store on disk and not from the running server, so it shows what was really
    // saved.
    std::size_t devices() { return srv::store::Store::load(state_dir()).devices.size(); }

    // Atomic because the hook can run on a server thread answering a request while the test's own
    // thread reads the count.
    std::atomic<int> changes{0};
};

// ---- the window ----

TEST_F(RemotePairing, TheWindowKeepsItsCodeUntilItExpiresOrIsRefreshed) {
    auto stopped = make();
    try {
        (void)stopped.pairing(false);
        // Reached only if `pairing` did not throw; without it a server that opens a window while
        // stopped would pass unnoticed.
        ADD_FAILURE() << "pairing while stopped";
    } catch (const std::exception& e) {
        EXPECT_EQ(errors::code_in(std::current_exception()), "PAIR_CLOSED");
        EXPECT_STREQ(e.what(), "先打开「让手机连接这台电脑」");
    }

    auto r = start();
    auto first = r.pairing(false);
    EXPECT_EQ(keys_of(srv::to_json(first)), json::parse(R"(["uri","code","expiresAt","void","left"])"));
    // 300'000 ms is five minutes, counted from the test's clock at the moment the window opens.
    EXPECT_EQ(first.expires_at, clock.load() + 300'000);
    EXPECT_EQ(first.left, 5u);
    EXPECT_FALSE(first.void_);
    ASSERT_EQ(first.code.size(), 6u);
    EXPECT_EQ(first.code.find_first_not_of("0123456789"), std::string::npos);
    // The serial tells windows apart even if two should draw the same code. The guard from
    // `lock()` is a temporary and is released at the end of this statement, so the next call into
    // the server can take the lock.
    const auto serial = (*r.shared()->pairing.lock())->serial;

    // One millisecond short of the five minutes: asking again must give the same window, with its
    // expiry not pushed back.
    clock += 299'999;
    auto again = r.pairing(false);
    EXPECT_EQ(again.code, first.code);
    EXPECT_EQ(again.uri, first.uri);
    EXPECT_EQ(again.expires_at, first.expires_at);

    clock += 1;  // at "expiresAt": a new window
    auto later = r.pairing(false);
    // The links are compared and not the codes, since two draws of six digits may come out equal,
    // while the link carries a long random secret.
    EXPECT_NE(later.uri, first.uri);
    EXPECT_EQ(later.expires_at, clock.load() + 300'000);
    EXPECT_EQ((*r.shared()->pairing.lock())->serial, serial + 1);

    // A refresh draws a new code and secret and ends the exchanges of the old window.
    auto started = by_code(later.uri, later.code, {"--no-finish"});
    ASSERT_EQ(started["start"]["status"], 200);
    // A start alone costs an attempt, 5 down to 4, although the exchange was never finished.
    // Otherwise a phone could try codes without end by dropping each exchange halfway.
    EXPECT_EQ(r.pairing(false).left, 4u);
    auto fresh = r.pairing(true);
    EXPECT_NE(fresh.uri, later.uri);
    EXPECT_FALSE(fresh.void_);
    EXPECT_EQ(fresh.left, 5u);
    // The session and its confirmation are genuine and in time; only the refresh in between makes
    // them worthless, so the answer is 410 and not a wrong code.
    auto finish = post(*r.status().port, "/v1/pair/finish",
                       R"({"session":")" + started["session"].get<std::string>() + R"(","confirm":")" +
                           started["confirm"].get<std::string>() + R"("})");
    EXPECT_EQ(finish.status, 410);
    EXPECT_EQ(json::parse(finish.body)["code"], "PAIR_EXPIRED");

    // Stopping closes the window.
    r.stop();
    EXPECT_FALSE(r.shared()->pairing.lock()->has_value());
    EXPECT_THROW((void)r.pairing(false), errors::Coded);
}

// Small numbers keep their leading zeros, so 7 becomes "000007". Without the padding a code could
// be shorter than the six digits the user is told to type.
TEST_F(RemotePairing, CodesAreSixDigits) {
    struct Case {
        std::uint32_t n;
        const char* text;
    };
    for (const Case& c : {Case{0, "000000"}, Case{7, "000007"}, Case{99999, "099999"}, Case{999999, "999999"}})
        EXPECT_EQ(proto::spake2::six_digits(c.n), c.text);
}

// `live_pairing` gives back the refusal to send, or nothing while the window is open. A true
// result therefore means "refused": 409 when there is no window, 410 when its time is over.
TEST_F(RemotePairing, LivePairingChecksTheWindowAndItsTime) {
    auto r = start();
    const srv::Shared& s = *r.shared();
    auto none = routes::live_pairing(s);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 409);
    EXPECT_EQ(json::parse(none->body.bytes())["code"], "PAIR_CLOSED");

    auto view = r.pairing(false);
    // The window is open up to, but not including, `expires_at`: at one millisecond before it
    // there is no refusal, and at the exact value there is.
    clock = view.expires_at - 1;
    EXPECT_FALSE(routes::live_pairing(s));
    clock = view.expires_at;
    auto late = routes::live_pairing(s);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 410);
    EXPECT_EQ(json::parse(late->body.bytes())["error"], "配对码过期了，在电脑上换一个新的");
}

// ---- the link ----

TEST_F(RemotePairing, TheLinkIsFormEncodedAsBrowsersWriteIt) {
    // The lengths are those of real links: a 32-byte digest is 43 characters in unpadded base64url
    // and 16 random bytes are 22. In the result the comma between hosts becomes `%2C` and the
    // blank in the name becomes `+`.
    proto::PairLink example{.hosts = {"192.168.1.20", "10.0.0.5"},
                            .port = 47863,
                            .fp = std::string(43, 'F'),
                            .secret = std::string(22, 'S'),
                            .name = "Mac mini"};
    EXPECT_EQ(example.to_uri(), "klipso://pair?h=192.168.1.20%2C10.0.0.5&p=47863&fp=" + std::string(43, 'F') +
                                    "&c=" + std::string(22, 'S') + "&n=Mac+mini");

    // node's URLSearchParams is the oracle for the rest.
    const std::vector<std::vector<std::string>> hosts{{}, {"10.0.0.5"}, {"10.0.0.5", "192.168.1.20"}};
    // Picked for where form encoding differs from other URL encodings: `*`, `-`, `.` and `_` stay
    // as they are, `~` is escaped, a blank turns into `+`, and a real `+` must be escaped to stay
    // distinct. An empty name leaves the "n" field out.
    const std::vector<std::string> names{"", " ", "Pokój Żółty 的电脑", "*-._~", "&=+%", "a b\tc"};
    json::Value cases = json::Value::array();
    std::vector<std::string> ours;
    for (const auto& h : hosts) {
        for (const auto& n : names) {
            proto::PairLink link{.hosts = h, .port = 1234, .fp = "f-_p", .secret = "s_-c", .name = n};
            ours.push_back(link.to_uri());
            std::string joined;
            for (const auto& x : h) joined += (joined.empty() ? "" : ",") + x;
            cases.push_back({joined, n});
        }
    }
    // The cases reach node through a file, so quotes, tabs and non-ASCII names need no escaping in
    // the script's text.
    testing_support::write_text(dir / "cases.json", cases.dump());
    auto node = run({"node", "-e", R"(
const cases = JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8'));
for (const [h, n] of cases) {
  const q = new URLSearchParams([['h', h], ['p', '1234'], ['fp', 'f-_p'], ['c', 's_-c']]);
  if (n !== '') q.append('n', n);
  console.log('klipso://pair?' + q.toString());
})", (dir / "cases.json").string()});
    ASSERT_EQ(node.status, 0);
    auto lines = text::lines(node.out);
    // Three host lists by six names make 18 links, one on each line of node's output. The counts
    // must agree before the loop indexes both lists.
    ASSERT_EQ(lines.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], lines[i]);
}

TEST_F(RemotePairing, RandomTextsAndFingerprints) {
    // Base64 holds 6 bits a character and no padding is written, so 16 bytes (128 bits) need 22
    // characters, 32 bytes (256 bits) need 43, and 6 bytes (48 bits) fill exactly 8.
    for (auto [n, len] : {std::pair{16, 22}, {32, 43}, {6, 8}}) {
        auto a = proto::random_b64(n);
        EXPECT_EQ(a.size(), std::size_t(len));
        EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        EXPECT_NE(a, proto::random_b64(n));
    }
    // The blank after `\xff` matters: a hex escape takes in every hex digit that follows, so a "c"
    // right behind it would become part of the number.
    const std::string bytes = "\x30\x82\x01\xff certificate bytes";
    testing_support::write_text(dir / "c.der", bytes);
    auto py = run({testing_support::python(), "-c",
                   "import base64,hashlib,sys;print(base64.urlsafe_b64encode(hashlib.sha256(open(sys.argv[1],'rb')"
                   ".read()).digest()).decode().rstrip('='))",
                   (dir / "c.der").string()});
    // Python's `print` ends its output with a newline, hence the one added here.
    EXPECT_EQ(proto::fingerprint(bytes) + "\n", py.out);
}

// ---- revoking ----

TEST_F(RemotePairing, RevokeForgetsTheDeviceOnce) {
    pair("T0KEN", "dev1");
    auto r = start();
    const auto port = *r.status().port;
    EXPECT_EQ(fetch(port, "/v1/me", {"-H", "Authorization: Bearer T0KEN"}).status, 200);
    // Taken as a base, because only the step of one is of interest. The counter must move once for
    // a revocation that worked and stay put for one that did not.
    const auto before = r.shared()->revoked.value();

    r.revoke("dev1");
    EXPECT_EQ(r.shared()->revoked.value(), before + 1);
    EXPECT_EQ(changes.load(), 1);
    EXPECT_TRUE(r.status().devices.empty());
    EXPECT_EQ(devices(), 0u);
    EXPECT_EQ(fetch(port, "/v1/me", {"-H", "Authorization: Bearer T0KEN"}).status, 401);

    try {
        // The device is already gone, so the second call must fail without moving the counter or
        // calling the hook, which the checks after it confirm.
        r.revoke("dev1");
        ADD_FAILURE() << "revoked twice";
    } catch (const std::exception& e) {
        EXPECT_EQ(errors::code_in(std::current_exception()), "NOT_FOUND");
        EXPECT_STREQ(e.what(), "没有这台手机");
    }
    EXPECT_EQ(r.shared()->revoked.value(), before + 1);
    EXPECT_EQ(changes.load(), 1);
}

TEST_F(RemotePairing, ARevokeThatCannotBeSavedTellsNobody) {
    pair("T0KEN", "dev1");
    auto r = start();
    std::filesystem::remove(state_dir() / "state.json");
    // A directory under the store's own name makes the save fail for whoever runs the test, root
    // included, which taking away write permission would not.
    std::filesystem::create_directory(state_dir() / "state.json");
    EXPECT_THROW(r.revoke("dev1"), std::exception);
    // The counter and the hook must follow a successful save. Were they moved first, streams and
    // the interface would act on a revocation that is not in the store.
    EXPECT_EQ(r.shared()->revoked.value(), 0u);
    EXPECT_EQ(changes.load(), 0);
}

// ---- pairing by link ----

TEST_F(RemotePairing, ThePhoneThatScannedTheLinkPairs) {
    LogCapture log;
    auto r = start();
    auto view = r.pairing(false);
    // The link's secret, as a phone that copied it with blanks around it sends it.
    const auto uri = view.uri;
    // Cuts the secret out of the link: the 22 characters behind "&c=". The fingerprint before it
    // is base64url and holds no "&", so the first match is the right one.
    const std::string c = uri.substr(uri.find("&c=") + 3, 22);
    auto got = by_link(uri, "\n  " + c + "  \n", "My Phone", "android");
    ASSERT_EQ(got["status"], 200) << got.dump();
    auto paired = json::parse(got["body"].get<std::string>());
    EXPECT_EQ(keys_of(paired), json::parse(R"(["token","device","name"])"));
    const std::string token = paired["token"];
    // These are the lengths `random_b64` gives for 32 and for 6 bytes.
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(paired["device"].get<std::string>().size(), 8u);
    EXPECT_EQ(paired["name"], "Box");

    auto st = srv::store::Store::load(state_dir());
    ASSERT_EQ(st.devices.size(), 1u);
    // The store keeps only the SHA-256 of the token. The phone holds the one readable copy, so a
    // token that is lost cannot be read back from disk.
    EXPECT_EQ(st.devices[0].token_hash, digest::sha256_hex(token));
    EXPECT_EQ(st.devices[0].name, "My Phone");
    EXPECT_EQ(st.devices[0].platform, "android");
    // A successful pairing uses the window up, so a second phone needs a new one.
    auto closed = routes::live_pairing(*r.shared());
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->status, 409);
    EXPECT_EQ(changes.load(), 1);
    auto me = fetch(*r.status().port, "/v1/me", {"-H", "Authorization: Bearer " + token});
    EXPECT_EQ(me.status, 200);

    // The pairing is logged by the phone's name, never with its secrets.
    auto text = log.text();
    EXPECT_NE(text.find("配对了一台手机：My Phone（android）"), std::string::npos);
    for (const auto& secret_text : {c, view.code, token}) EXPECT_EQ(text.find(secret_text), std::string::npos);
}

TEST_F(RemotePairing, WrongLinkSecretsCloseTheWindowAtTwenty) {
    auto r = start();
    auto view = r.pairing(false);
    const auto port = *r.status().port;
    // The six digits are not the link's secret.
    auto digits = post(port, "/v1/pair", R"({"code":")" + view.code + R"("})");
    EXPECT_EQ(digits.status, 403);
    EXPECT_EQ(digits.body, R"({"error":"这个二维码已经换过了，扫电脑上现在显示的","code":"PAIR_WRONG"})");
    // The digits above were wrong try number one, and this loop makes numbers 2 to 19. The
    // twentieth, below, still gets the plain 403 but takes the window with it, so only the
    // twenty-first hears 409.
    for (int i = 2; i <= 19; ++i) ASSERT_EQ(post(port, "/v1/pair", R"({"code":"wrong"})").status, 403);
    EXPECT_EQ(changes.load(), 0);
    EXPECT_EQ(post(port, "/v1/pair", R"({"code":"wrong"})").status, 403);
    EXPECT_FALSE(r.shared()->pairing.lock()->has_value());
    EXPECT_EQ(changes.load(), 1);
    auto closed = post(port, "/v1/pair", R"({"code":"wrong"})");
    EXPECT_EQ(closed.status, 409);
    EXPECT_EQ(json::parse(closed.body)["code"], "PAIR_CLOSED");
    EXPECT_EQ(devices(), 0u);
}

TEST_F(RemotePairing, AVoidWindowStillPairsByLinkAndAFailedSaveKeepsIt) {
    auto r = start();
    // The flag that five failed code attempts would raise is then set by hand. It blocks the code
    // only; the link's secret is long enough to be counted separately.
    auto view = r.pairing(false);
    (*r.shared()->pairing.lock())->void_ = true;

    // The store cannot be written: no device, the window stays for another try.
    std::filesystem::remove(state_dir() / "state.json");
    std::filesystem::create_directory(state_dir() / "state.json");
    auto failed = by_link(view.uri, "-");
    EXPECT_EQ(failed["status"], 400);
    EXPECT_EQ(json::parse(failed["body"].get<std::string>())["code"], "FAILED");
    EXPECT_TRUE(r.status().devices.empty());
    EXPECT_TRUE(r.shared()->pairing.lock()->has_value());

    // Only the directory is removed. The next save writes the file anew, and the same link works
    // because the failed try left the window open.
    std::filesystem::remove(state_dir() / "state.json");
    auto ok = by_link(view.uri, "-");
    EXPECT_EQ(ok["status"], 200);
    EXPECT_EQ(devices(), 1u);
}

TEST_F(RemotePairing, NewDevicesAreNamedAndSorted) {
    auto r = start();
    // Once the outer blanks are trimmed the name is 37 letters, three blanks and "tail". The
    // expected 37 letters mean that the cut falls inside the gap and that the blanks it leaves at
    // the end are trimmed as well.
    const std::string fifty = "  " + testing_support::repeat("é", 37) + "   " + "tail" + "   ";
    struct Case {
        std::string name, platform, want_name, want_platform;
    };
    // The platform is trimmed and compared without regard to case, and anything but the two known
    // ones becomes "other". "iPadOS" is not taken for iOS. A name that is empty or blank is
    // replaced by one chosen from the platform.
    const Case cases[] = {
        {"", " iOS ", "iPhone", "ios"},
        {"", "ANDROID", "Android 手机", "android"},
        {"", "iPadOS", "手机", "other"},
        {" ", "", "手机", "other"},
        {fifty, "android", testing_support::repeat("é", 37), "android"},
        {"Pixel 8", "android", "Pixel 8", "android"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "/" + c.platform);
        // Calls the shared state directly, so no window is needed; each result is checked in the
        // store reloaded from disk, where the newest device comes last.
        auto paired = r.shared()->add_device({c.name, c.platform});
        auto st = srv::store::Store::load(state_dir());
        ASSERT_FALSE(st.devices.empty());
        EXPECT_EQ(st.devices.back().id, paired.device);
        EXPECT_EQ(st.devices.back().name, c.want_name);
        EXPECT_EQ(st.devices.back().platform, c.want_platform);
        EXPECT_EQ(st.devices.back().paired_at, clock.load());
        EXPECT_EQ(st.devices.back().last_seen, clock.load());
    }
    // A device whose store write fails is not kept, so no later save writes a phone that
    // nobody holds the token of.
    const auto count = r.status().devices.size();
    std::filesystem::remove(state_dir() / "state.json");
    std::filesystem::create_directory(state_dir() / "state.json");
    EXPECT_THROW((void)r.shared()->add_device({"x", "ios"}), std::exception);
    EXPECT_EQ(r.status().devices.size(), count);
}

// ---- pairing by code ----

TEST_F(RemotePairing, ThePhoneThatKnowsTheCodePairs) {
    auto r = start();
    auto view = r.pairing(false);
    auto got = by_code(view.uri, view.code);
    ASSERT_EQ(got["start"]["status"], 200) << got.dump();
    auto started = json::parse(got["start"]["body"].get<std::string>());
    EXPECT_EQ(keys_of(started), json::parse(R"(["session","msg","confirm","name"])"));
    // 43 characters are a 32-byte HMAC-SHA256 in unpadded base64url.
    EXPECT_EQ(started["confirm"].get<std::string>().size(), 43u);
    EXPECT_TRUE(got["server_ok"].get<bool>());
    ASSERT_EQ(got["finish"]["status"], 200) << got.dump();
    auto token = json::parse(got["finish"]["body"].get<std::string>())["token"].get<std::string>();
    EXPECT_EQ(fetch(*r.status().port, "/v1/me", {"-H", "Authorization: Bearer " + token}).status, 200);
    EXPECT_EQ(devices(), 1u);
}

TEST_F(RemotePairing, FiveWrongCodesUseTheWindowUp) {
    auto r = start();
    auto view = r.pairing(false);
    // The code is random, so a fixed wrong guess would now and then be right; the second guess
    // takes over in that one case.
    const std::string wrong = view.code == "123456" ? "654321" : "123456";
    for (int left = 4; left >= 1; --left) {
        auto got = by_code(view.uri, wrong);
        // The start answers 200 even for a wrong code: in this exchange neither side can tell
        // until the confirmations are compared, so the refusal comes with the finish.
        ASSERT_EQ(got["start"]["status"], 200);
        EXPECT_FALSE(got["server_ok"].get<bool>());
        ASSERT_EQ(got["finish"]["status"], 403);
        auto body = json::parse(got["finish"]["body"].get<std::string>());
        EXPECT_EQ(keys_of(body), json::parse(R"(["error","code","left"])"));
        EXPECT_EQ(body["left"], left);
        EXPECT_EQ(body["error"], "配对码不对，再看一眼电脑上的 6 位数");
        if (left == 4) {
            // Asking for the window again must not cost an attempt.
            EXPECT_EQ(r.pairing(false).left, 4u);
        }
    }
    auto fifth = by_code(view.uri, wrong);
    EXPECT_EQ(fifth["finish"]["status"], 410);
    EXPECT_EQ(json::parse(fifth["finish"]["body"].get<std::string>())["code"], "PAIR_VOID");
    // The window is still there but void, with no attempts left. That keeps it on show as used up,
    // instead of silently handing out a new code to guess at.
    EXPECT_TRUE(r.pairing(false).void_);
    EXPECT_EQ(r.pairing(false).left, 0u);
    // A sixth start is refused before any exchange, even with the right code.
    auto sixth = by_code(view.uri, view.code);
    EXPECT_EQ(sixth["start"]["status"], 410);
    EXPECT_EQ(json::parse(sixth["start"]["body"].get<std::string>())["code"], "PAIR_VOID");
    EXPECT_EQ(devices(), 0u);

    // The right code on the fifth attempt still pairs.
    auto view2 = r.pairing(true);
    const std::string wrong2 = view2.code == "123456" ? "654321" : "123456";
    for (int i = 0; i < 4; ++i) ASSERT_EQ(by_code(view2.uri, wrong2)["finish"]["status"], 403);
    EXPECT_EQ(by_code(view2.uri, view2.code)["finish"]["status"], 200);
}

TEST_F(RemotePairing, AFinishIsAcceptedOnceAndInTime) {
    auto r = start();
    const auto port = *r.status().port;
    auto view = r.pairing(false);
    auto finish_body = [](const json::Value& started, const std::string& confirm) {
        return R"({"session":")" + started["session"].get<std::string>() + R"(","confirm":")" + confirm + R"("})";
    };
    auto code_of = [](const testing_support::Fetched& f) { return json::parse(f.body)["code"].get<std::string>(); };

    // Used once.
    auto a = by_code(view.uri, view.code, {"--no-finish"});
    // 43 times "A" is well-formed base64url for 32 bytes, so it is refused for its value and not
    // for its shape.
    auto wrong_confirm = std::string(43, 'A');
    EXPECT_EQ(post(port, "/v1/pair/finish", finish_body(a, wrong_confirm)).status, 403);
    // The first finish ended the session although it was wrong, so even the right confirmation now
    // comes too late. One start therefore allows one guess.
    auto twice = post(port, "/v1/pair/finish", finish_body(a, a["confirm"]));
    EXPECT_EQ(twice.status, 410);
    EXPECT_EQ(code_of(twice), "PAIR_EXPIRED");

    // Sixty seconds after its start a session is over.
    auto b = by_code(view.uri, view.code, {"--no-finish"});
    // Exactly at the limit the session is already over. The window itself lasts five minutes and
    // is still open, so this 410 comes from the session's own time.
    clock += 60'000;
    auto late = post(port, "/v1/pair/finish", finish_body(b, b["confirm"]));
    EXPECT_EQ(late.status, 410);
    EXPECT_EQ(code_of(late), "PAIR_EXPIRED");
    EXPECT_EQ(devices(), 0u);
}

TEST_F(RemotePairing, ConfirmationsThatDoNotMatchAreWrongCodes) {
    auto r = start();
    const auto port = *r.status().port;
    auto view = r.pairing(false);
    // The right code, but the phone pinned another certificate: someone sits in between.
    auto other_fp = by_code(view.uri, view.code, {"--confirm-fp", std::string(43, 'x')});
    EXPECT_EQ(other_fp["finish"]["status"], 403);

    // One text that is no base64 at all and one that decodes to 31 bytes where 32 are due. Both
    // must count as wrong codes and not as server errors.
    for (const std::string& confirm : {std::string("not base64!"), digest::base64url(std::string(31, 'a'))}) {
        auto started = by_code(view.uri, view.code, {"--no-finish"});
        auto got = post(port, "/v1/pair/finish",
                        R"({"session":")" + started["session"].get<std::string>() + R"(","confirm":")" + confirm + R"("})");
        EXPECT_EQ(got.status, 403) << confirm;
    }
    // Three exchanges were started above, and each cost one of the five attempts.
    EXPECT_EQ(r.pairing(false).left, 2u);
}

TEST_F(RemotePairing, RefusedMessagesAreBadRequests) {
    auto r = start();
    const auto port = *r.status().port;
    (void)r.pairing(false);
    // libsodium has to be initialised before its other functions are used; it returns 0 the first
    // time, 1 if that was already done and -1 on failure.
    ASSERT_EQ(sodium_init() >= 0, true);

    // Padding is not the phone's encoding: refused before the attempt is counted.
    auto padded = post(port, "/v1/pair/start", R"({"msg":")" + digest::base64url("A" + std::string(32, 'x')) + R"(="})");
    EXPECT_EQ(padded.status, 400);
    EXPECT_EQ(r.pairing(false).left, 5u);

    std::string base(32, '\0');
    std::string scalar(32, '\0');
    scalar[0] = 7;
    // Seven times the base point, with the scalar stored lowest byte first, gives a proper member
    // of the group. The variant without clamping is needed because clamping would change the 7.
    crypto_scalarmult_ed25519_base_noclamp(reinterpret_cast<unsigned char*>(base.data()),
                                           reinterpret_cast<const unsigned char*>(scalar.data()));
    const std::string order8 = hex_bytes("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
    const std::string identity = hex_bytes("0100000000000000000000000000000000000000000000000000000000000000");
    const std::string order2 = hex_bytes("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    std::string mixed(32, '\0');  // on the curve, outside the prime-order group
    // The addition asks only that both inputs lie on the curve, so it can build a point that
    // passes that test and yet lies outside the prime-order group.
    ASSERT_EQ(crypto_core_ed25519_add(reinterpret_cast<unsigned char*>(mixed.data()),
                                      reinterpret_cast<const unsigned char*>(base.data()),
                                      reinterpret_cast<const unsigned char*>(order2.data())),
              0);
    std::string off_curve(32, '\0');  // a y with no x
    // The addition fails when an input is no point of the curve, which serves as the test here.
    // Roughly half of all y values have no matching x, so the search ends after a few steps.
    for (unsigned char y = 2;; ++y) {
        off_curve[0] = static_cast<char>(y);
        std::string sum(32, '\0');
        if (crypto_core_ed25519_add(reinterpret_cast<unsigned char*>(sum.data()),
                                    reinterpret_cast<const unsigned char*>(off_curve.data()),
                                    reinterpret_cast<const unsigned char*>(base.data())) != 0)
            break;
    }
    // Shows that the base point itself is good, so the first two cases below are refused for their
    // side letter and their length alone.
    ASSERT_EQ(crypto_core_ed25519_is_valid_point(reinterpret_cast<const unsigned char*>(base.data())), 1);
    struct Case {
        const char* what;
        std::string msg;
    };
    const Case cases[] = {
        {"side B", "B" + base}, {"32 bytes", base},          {"small order", "A" + order8},
        {"identity", "A" + identity}, {"outside the group", "A" + mixed}, {"not a point", "A" + off_curve},
    };
    // A new window for each case, because each start costs an attempt and six cases would use up
    // the five of a single window.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        (void)r.pairing(true);
        auto got = post(port, "/v1/pair/start", R"({"msg":")" + digest::base64url(c.msg) + R"("})");
        EXPECT_EQ(got.status, 400);
        EXPECT_EQ(json::parse(got.body)["code"], "BAD_REQUEST");
        EXPECT_EQ(r.pairing(false).left, 4u);  // counted all the same
    }
}

// ---- the exchange's pieces against the Python construction ----

TEST_F(RemotePairing, TheExchangeMatchesThePythonConstruction) {
    auto py = run({"/usr/bin/python3", "-c",
                   "from spake2.parameters.ed25519 import ParamsEd25519 as P;print(P.M.to_bytes().hex());"
                   "print(P.N.to_bytes().hex())"});
    ASSERT_EQ(py.status, 0);
    auto lines = text::lines(py.out);
    ASSERT_EQ(lines.size(), 2u);
    // Both ends must blind with the same two constants; if either differed, the right code would
    // still give different keys.
    EXPECT_EQ(digest::hex(proto::spake2::point_m()), lines[0]);
    EXPECT_EQ(digest::hex(proto::spake2::point_n()), lines[1]);

    // Each field goes into the HMAC behind its length as four big-endian bytes, so "phone" is
    // preceded by 00 00 00 05. That way no two different sets of fields can run together into the
    // same input.
    const std::string key(32, '\x11'), fp(43, 'f'), a = "A" + std::string(32, '\x22'), b = "B" + std::string(32, '\x33');
    auto hm = run({"/usr/bin/python3", "-c", R"(
import hmac, hashlib, struct
def p(b): return struct.pack('>I', len(b)) + b
data = p(b'klipso-confirm') + p(b'phone') + p(b'f' * 43) + p(b'A' + b'\x22' * 32) + p(b'B' + b'\x33' * 32)
print(hmac.new(b'\x11' * 32, data, hashlib.sha256).hexdigest()))"});
    EXPECT_EQ(digest::hex(proto::spake_confirm(key, "phone", fp, a, b)) + "\n", hm.out);
    const auto right = proto::spake_confirm(key, "phone", fp, a, b);
    EXPECT_TRUE(proto::spake_check(key, "phone", fp, a, b, right));
    // The role is part of what is signed, so a confirmation from one side cannot be sent back as
    // the other side's. The shortened one after it shows that a matching beginning is not enough.
    EXPECT_FALSE(proto::spake_check(key, "desktop", fp, a, b, right));
    EXPECT_FALSE(proto::spake_check(key, "phone", fp, a, b, right.substr(0, 31)));
}

// The link and the confirmations name the certificate the server presents, even when the
// files change under a running server.
TEST_F(RemotePairing, PairingNamesTheServedCertificate) {
    auto r = start();
    // The running server must go on using the certificate it loaded, so taking the file away may
    // change neither the link nor the confirmations.
    std::filesystem::remove(state_dir() / "cert.der");
    auto view = r.pairing(false);
    auto got = by_code(view.uri, view.code);  // the phone pins the link's "fp"
    EXPECT_TRUE(got["server_ok"].get<bool>()) << got.dump();
    EXPECT_EQ(got["finish"]["status"], 200) << got.dump();
}

}  // namespace
}  // namespace remote_test
