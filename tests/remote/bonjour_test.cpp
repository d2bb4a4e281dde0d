/*
 * Checks how the server announces itself on the local network. Some tests call the naming and
 * record functions directly, without a server; the others start one through the fixture with
 * advertising on and differ in what the system bus address leads to. With a dead address the
 * server must still run and only log the failure. With a private responder, the service must show
 * up in a browse while the server runs and be gone after it stops. The bus address has to be set
 * before listen(), because that is when the announcement is made.
 */
#include <thread>

#include "core/tools/tools.hpp"
#include "remote/server/bonjour.hpp"
#include "remote/server/tls.hpp"
#include "remote_fixture.hpp"

namespace remote_test {
namespace {

namespace bonjour = srv::bonjour;

// The TXT record's strings, each without its length byte (checked against it).
std::vector<std::string> strings_of(const std::string& txt) {
    std::vector<std::string> out;
    // Each entry is a length byte followed by that many bytes: "\x03v=1" gives n = 3, the text
    // "v=1" and a next start of 4. The byte is read as unsigned because lengths go up to 255. If a
    // length ran past the end, the check reports it, substr cuts the text short and the loop ends.
    for (std::size_t i = 0; i < txt.size();) {
        std::size_t n = static_cast<unsigned char>(txt[i]);
        EXPECT_LE(i + 1 + n, txt.size());
        out.push_back(txt.substr(i + 1, n));
        i += 1 + n;
    }
    return out;
}

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(RemoteBonjour, InstanceNameAndTxtRecord) {
    // With 43 characters, "fp=" and the fingerprint make 46 bytes, the length byte written as
    // char(46) in the exact check below.
    const std::string fp(43, 'F');
    const std::string han30 = repeat("电", 30);
    struct Case {
        std::string name;
        std::string instance;
        std::string txt_name;  // the third string
    };
    // The instance name holds at most 63 bytes and is cut between characters: 21 of the three-byte
    // 电 fill it, while 31 of the two-byte é make 62, since one more would be 64. A TXT string
    // holds at most 255: "name=" takes 5, leaving 250 for 125 é.
    const Case cases[] = {
        {"Box", "Box", "name=Box"},
        {"My\tBox\n\x7f", "MyBox", "name=My\tBox\n\x7f"},
        {"A\xc2\x85Z", "AZ", "name=A\xc2\x85Z"},
        {han30, repeat("电", 21), "name=" + han30},
        {"   ", "Klipso", "name=   "},
        {"\t\n", "Klipso", "name=\t\n"},
        {" Box ", " Box ", "name= Box "},
        {repeat("é", 150), repeat("é", 31), "name=" + repeat("é", 125)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Control characters are dropped here, the two-byte U+0085 among them, and a name with
        // nothing but blanks or controls left becomes "Klipso". Blanks around a real name stay.
        EXPECT_EQ(bonjour::instance_name(c.name), c.instance);
        auto txt = bonjour::txt_record(c.name, fp);
        EXPECT_EQ(strings_of(txt), (std::vector<std::string>{"v=1", "fp=" + fp, c.txt_name}));
    }
    // The exact bytes for a short name.
    EXPECT_EQ(bonjour::txt_record("Mac", fp), std::string("\x03v=1") + char(46) + "fp=" + fp + "\x08name=Mac");
}

class RemoteBonjourServer : public RemoteTest {};

TEST_F(RemoteBonjourServer, WithoutAResponderTheServerStillRuns) {
    // A bus address that leads nowhere: the responder cannot be reached.
    testing_support::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str());
    // Has to exist before listen(), which is where the failed announcement gets logged.
    LogCapture log;
    auto r = make([](srv::Opts& o) { o.advertise = true; });
    r.listen();
    EXPECT_TRUE(r.status().running);
    EXPECT_NE(log.text().find("Bonjour 广播没开成：DNSServiceRegister 出错："), std::string::npos) << log.text();
    r.stop();
}

TEST(RemoteBonjour, ANameWithANulIsRefused) {
    // The length 3 is passed on purpose: built from the literal alone, the string would end at the
    // NUL and be just "a".
    try {
        (void)bonjour::mac::register_(std::string("a\0b", 3), 1, "");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "电脑名里有空字符");
    }
}

}  // namespace
}  // namespace remote_test

namespace remote_test {
namespace {

// The lines `avahi-browse -rpt _klipso._tcp` prints on the sandbox's bus.
std::string browse() {
    // -r also resolves each service, -p prints fields split by semicolons, and -t ends the command
    // once the known services are listed, so every call is a fresh snapshot.
    return testing_support::run({"avahi-browse", "-rpt", "_klipso._tcp"}).out;
}

// Asks every 200 ms and once more after the deadline. The condition may run many times, so it must
// bear being repeated.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return pred();
}

class RemoteBonjourE2E : public RemoteTest {};

TEST_F(RemoteBonjourE2E, APrivateResponderFindsTheServerWhileItRuns) {
    TempDir sandbox;
    tools::Command command(testing_support::support_dir() / "mdns_sandbox");
    command.arg(sandbox.path().string());
    command.in = command.out = command.err = tools::Stdio::Null;
    auto proc = tools::spawn(command);
    std::optional<int> ended;
    ASSERT_TRUE(eventually([&] {
        // The wait ends on either outcome: the ready file means the responder is up, an exit means
        // it could not start here, and then the test is skipped, not failed.
        ended = proc.try_wait();
        return ended || std::filesystem::exists(sandbox / "ready");
    }));
    if (ended) GTEST_SKIP() << "no private responder here (namespaces refused?)";
    // Its destructor asks the sandbox to end on every way out of the test, a failed check
    // included. It is declared after the sandbox folder, so the folder still exists when the stop
    // file is written.
    struct StopSandbox {
        const TempDir& dir;
        ~StopSandbox() { testing_support::write_text(dir / "stop", ""); }
    } stop_sandbox{sandbox};
    // The bus address is read once per process: this test sets it before anything reaches it.
    std::string bus = "unix:path=" + (sandbox / "bus").string();
    testing_support::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str());

    auto r = make([](srv::Opts& o) {
        o.advertise = true;
        o.name = "Box";
    });
    r.listen();
    const auto port = std::to_string(*r.status().port);
    const auto fp = srv::tls::fingerprint_of(state_dir());
    std::string found;
    // A service is first listed as found, with "+", and only later as resolved, with "=". The
    // address, port and TXT strings come with the resolved line, so the wait is for that one, at
    // the start of the output or of a later line.
    EXPECT_TRUE(eventually([&] {
        found = browse();
        return found.find("\n=;") != std::string::npos || found.starts_with("=;");
    })) << found;
    std::string resolved;
    // Goes through the output line by line and keeps the last resolved line. Without a further
    // newline the rest becomes empty, which ends the loop.
    for (std::string_view rest = found; !rest.empty();) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        if (line.starts_with("=;")) resolved = line;
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    EXPECT_TRUE(resolved.starts_with("=;lo;IPv4;Box;_klipso._tcp;local;")) << resolved;
    EXPECT_NE(resolved.find(";" + port + ";"), std::string::npos) << resolved;
    // Each string is looked for on its own, so the order in which they are printed does not
    // matter.
    for (const std::string& txt : std::vector<std::string>{"\"v=1\"", "\"fp=" + fp + "\"", "\"name=Box\""})
        EXPECT_NE(resolved.find(txt), std::string::npos) << txt << " in " << resolved;

    // Stopping must also withdraw the announcement; the wait allows for the responder taking a
    // moment to drop it.
    r.stop();
    EXPECT_TRUE(eventually([&] { return browse().find(";Box;_klipso._tcp;") == std::string::npos; })) << browse();
}

}  // namespace
}  // namespace remote_test
