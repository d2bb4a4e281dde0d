/*
 * Takes the server through listen, status, stop and listen again, and checks what it leaves in its
 * state folder. Within one test, a second Remote reads what the first stored there, so the order
 * of the steps matters. Several tests expect srv::DEFAULT_PORT to be free on the machine and fail
 * if another program holds it. The remaining tests check which addresses are offered to phones,
 * first on plain numbers and then in a network namespace by running this same binary again, and
 * how the computer's name is found.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/base/errors.hpp"
#include "core/net/httpd.hpp"
#include "remote/server/routes/routes.hpp"
#include "remote_fixture.hpp"

namespace remote_test {
namespace {

using testing_support::read_text;
using testing_support::write_text;

// Whether something accepts TCP connections on 127.0.0.1:port.
bool accepts(std::uint16_t port) {
    // A plain TCP connect is enough: the kernel completes it for a listening socket, with no TLS
    // handshake needed, and refuses it when nobody listens.
    platform::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Loads the file again each time, so the tests compare what was saved and not what a running
// server holds in memory.
std::optional<std::uint16_t> stored_port(const std::filesystem::path& dir) {
    return srv::store::Store::load(dir).port;
}

class RemoteServer : public RemoteTest {};

// The blocks build on each other through one state folder: the first leaves 47863 in state.json,
// which the second needs. Each stops its server before the next one starts, otherwise the port
// would still be taken.
TEST_F(RemoteServer, PortsFollowTheLastSuccessfulBind) {
    // No port stored: 47863 when free.
    {
        auto r = make();
        r.listen();
        EXPECT_EQ(r.status().port, srv::DEFAULT_PORT);
        EXPECT_EQ(stored_port(state_dir()), srv::DEFAULT_PORT);
        r.stop();
        EXPECT_FALSE(accepts(srv::DEFAULT_PORT));
    }
    // Stored port free: bound again, the file left as it was.
    {
        auto before = read_text(state_dir() / "state.json");
        auto inode = std::filesystem::status(state_dir() / "state.json");
        auto r = make();
        r.listen();
        EXPECT_EQ(r.status().port, srv::DEFAULT_PORT);
        EXPECT_EQ(read_text(state_dir() / "state.json"), before);
        r.stop();
    }
    // Stored port taken, 47863 free: 47863, overwriting the stored one.
    {
        // Binding port 0 lets the system pick a free port. The listener stays open for the whole
        // block, which is what makes the stored port unavailable.
        auto held = httpd::Listener::bind("127.0.0.1", 0);
        srv::store::Store s;
        s.port = held.port();
        srv::store::Store::save(s, state_dir());
        auto r = make();
        r.listen();
        EXPECT_EQ(r.status().port, srv::DEFAULT_PORT);
        EXPECT_EQ(stored_port(state_dir()), srv::DEFAULT_PORT);
        r.stop();
    }
    // Stored 47863 taken: the system's choice, stored; after stop the next listen binds it.
    {
        // Declared outside the inner block because the port has to outlive both the first server
        // and the listener that occupies 47863.
        std::uint16_t chosen = 0;
        {
            auto held = httpd::Listener::bind("127.0.0.1", srv::DEFAULT_PORT);
            auto r = make();
            r.listen();
            chosen = r.status().port.value_or(0);
            EXPECT_NE(chosen, srv::DEFAULT_PORT);
            EXPECT_NE(chosen, 0);
            EXPECT_EQ(stored_port(state_dir()), chosen);
            r.stop();
            EXPECT_FALSE(accepts(chosen));
        }
        // 47863 is free again here, since the listener that held it is gone. Getting the chosen
        // port therefore shows that the stored port is tried before the default.
        auto r = make();
        r.listen();
        EXPECT_EQ(r.status().port, chosen);
        r.stop();
    }
}

// Listening includes saving the port, so a failed save has to undo the bind as well: no running
// state, no open port and no cancel token may remain. With nothing stored, the default port is the
// one to probe.
TEST_F(RemoteServer, AStoreThatCannotBeWrittenFailsListenAndNothingAccepts) {
    // A file where the store's folder should be: a folder at state.json would only be kept aside.
    testing_support::write_text(state_dir(), "");
    auto r = make();
    EXPECT_ANY_THROW(r.listen());
    EXPECT_FALSE(r.status().running);
    EXPECT_FALSE(accepts(srv::DEFAULT_PORT));
    EXPECT_FALSE(r.shared()->cancel_token());
}

TEST_F(RemoteServer, ListenAndStopKeepOneServer) {
    LogCapture log;
    auto r = make();
    r.listen();
    auto port = r.status().port;
    // Kept across the stop to tell two things apart: the holder of this token sees the stop
    // request, while the shared state no longer hands out any token.
    auto token = r.shared()->cancel_token();
    ASSERT_TRUE(token);
    r.listen();  // while running: nothing changes
    EXPECT_EQ(r.status().port, port);
    EXPECT_EQ(r.shared()->cancel_token(), token);
    r.stop();
    EXPECT_TRUE(token->stop_requested());
    EXPECT_FALSE(r.shared()->cancel_token());

    // Two listens at once leave one server, which one stop ends.
    std::thread a([&] { r.listen(); }), b([&] { r.listen(); });
    // Both threads must be finished before the port is read and stop is called, or a late listen
    // could open a server after the stop.
    a.join();
    b.join();
    auto second = r.status().port.value_or(0);
    r.stop();
    EXPECT_FALSE(accepts(second));
    EXPECT_FALSE(accepts(stored_port(state_dir()).value_or(0)));
    auto text = log.text();
    std::size_t opened = 0;
    // Counts the log line for opening. The first listen writes one, the repeated listen while
    // running writes none, and the two listens at once write one between them, which makes two.
    for (auto at = text.find("远程控制已打开"); at != std::string::npos; at = text.find("远程控制已打开", at + 1)) ++opened;
    EXPECT_EQ(opened, 2u) << text;
}

TEST_F(RemoteServer, StopWhenStoppedOnlyClosesPairing) {
    LogCapture log;
    auto r = make();
    // Each lock() here lasts just for its own statement, so stop() can take the same locks
    // afterwards. Pairing and a session are planted by hand because no server was started.
    r.shared()->pairing.lock()->emplace();
    r.shared()->sessions.lock()->emplace("s1", srv::Session{});
    r.stop();
    EXPECT_FALSE(r.shared()->pairing.lock()->has_value());
    EXPECT_TRUE(r.shared()->sessions.lock()->empty());
    EXPECT_EQ(log.text().find("远程控制已关闭"), std::string::npos);
}

// The JSON is compared as text, which fixes the key order too. While stopped, port is null and
// hosts is empty. The device entry leaves out the token hash, and has no lastSeen for a phone that
// was not seen yet.
TEST_F(RemoteServer, StatusInKeyOrderRunningOrNot) {
    pair("T");
    auto r = make();
    const std::string device =
        R"({"id":"dev1","name":"Pixel","platform":"android","pairedAt":5,"online":false})";
    EXPECT_EQ(json::dump(srv::to_json(r.status())),
              R"({"enabled":false,"running":false,"port":null,"hosts":[],"name":"Box","devices":[)" + device + "]}");
    r.listen();
    EXPECT_EQ(json::dump(srv::to_json(r.status())),
              R"({"enabled":false,"running":true,"port":47863,"hosts":["127.0.0.1"],"name":"Box","devices":[)" +
                  device + "]}");
    r.stop();
}

// start_if_enabled does not throw: the failure ends up in the status, with the short message, and
// in the log, with the cause appended. It stays in the status until last_error is cleared.
TEST_F(RemoteServer, AFailedAutomaticStartShowsUntilTheEnableSequence) {
    LogCapture log;
    srv::store::Store s;
    s.enabled = true;
    srv::store::Store::save(s, state_dir());
    write_text(state_dir() / "cert.der", "garbage");
    write_text(state_dir() / "key.der", "garbage");
    auto r = make();
    r.start_if_enabled();
    auto status = r.status();
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.error, "证书没有准备好");
    EXPECT_NE(log.text().find("远程控制没打开：证书没有准备好: TLS certificate"), std::string::npos) << log.text();

    // The desktop's enable command, after the user removed the damaged files.
    std::filesystem::remove(state_dir() / "cert.der");
    int changes = 0;
    auto& shared = *r.shared();
    r.listen();
    {
        // The lock ends with this block, before changed() and status() run. Saving under the lock
        // keeps the file in step with the store in memory.
        auto st = shared.store.lock();
        st->enabled = true;
        srv::store::Store::save(*st, shared.dir);
    }
    shared.last_error.lock()->reset();
    ++changes;
    shared.changed();
    auto json = srv::to_json(r.status());
    EXPECT_FALSE(json.contains("error"));
    EXPECT_TRUE(json["running"].get<bool>());
    r.stop();
}

TEST_F(RemoteServer, PresenceCountsAndTheHookThatAsksForStatus) {
    pair("T");
    std::atomic<int> calls{0};
    // The hook needs the Remote that make() has yet to return, so it goes through this optional,
    // which is filled right afterwards and before the first presence change.
    std::optional<srv::Remote> self;
    auto r = make([&](srv::Opts& o) {
        o.on_change = [&] {
            (void)self->status();  // must not deadlock: no lock is held here
            ++calls;
        };
    });
    self = r;
    // Going offline without having been online must stop at 0. A count of -1 would swallow the
    // next connection: -1 + 1 is 0, and the phone would look offline. The hook is called even so.
    r.shared()->set_online("dev1", -1);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(r.shared()->online.lock()->at("dev1"), 0);
    EXPECT_FALSE(r.status().devices.at(0).online);
    r.shared()->set_online("dev1", 1);
    EXPECT_TRUE(r.status().devices.at(0).online);
    EXPECT_EQ(calls.load(), 2);
    EXPECT_TRUE(r.shared()->has_device("dev1"));
    // "dev" is a prefix of "dev1", so this shows that ids are compared whole.
    EXPECT_FALSE(r.shared()->has_device("dev"));
    self.reset();
}

TEST(RemoteHosts, PicksReachableAddressesPrivateFirst) {
    auto ip = [](const char* text) {
        in_addr a{};
        ::inet_pton(AF_INET, text, &a);
        return ntohl(a.s_addr);
    };
    struct Case {
        std::vector<const char*> listed;
        std::vector<std::string> hosts;
    };
    const Case cases[] = {
        {{"10.0.0.5", "203.0.113.7", "192.168.1.20"}, {"10.0.0.5", "192.168.1.20", "203.0.113.7"}},
        {{"127.0.0.1", "169.254.1.1", "0.0.0.0"}, {}},
        {{"8.8.8.8", "172.16.0.1", "172.32.0.1", "172.31.255.1"}, {"172.16.0.1", "172.31.255.1", "8.8.8.8", "172.32.0.1"}},
        {{"192.168.1.2", "192.168.1.2", "10.1.1.1", "192.168.1.2"}, {"192.168.1.2", "10.1.1.1", "192.168.1.2"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint32_t> listed;
        for (auto* t : c.listed) listed.push_back(ip(t));
        EXPECT_EQ(srv::detail::pick_hosts(listed), c.hosts) << ::testing::PrintToString(c.hosts);
    }
}

// Run by RemoteHostsE2E in a private network namespace; skipped anywhere else.
TEST_F(RemoteServer, ChildInPrivateNetwork) {
    const char* mode = std::getenv("KLIPSO_REMOTE_NETNS_CHILD");
    if (!mode) GTEST_SKIP() << "runs inside RemoteHostsE2E";
    // Without a fixed bind address the hosts come from the machine's interfaces, which is what the
    // parent test sets up.
    auto r = make([](srv::Opts& o) { o.bind.reset(); });
    r.listen();
    std::cout << "HOSTS " << json::dump(srv::to_json(r.status())["hosts"]) << std::endl;
    r.stop();
}

TEST(RemoteHostsE2E, RealInterfacesInAPrivateNetwork) {
    struct Case {
        std::string addresses;
        std::string hosts;
    };
    const Case cases[] = {
        {"10.0.0.5 203.0.113.7 192.168.1.20 169.254.1.1", R"(["10.0.0.5","192.168.1.20","203.0.113.7"])"},
        {"169.254.1.1", "[]"},
    };
    // A trial run first: creating a network namespace needs rights that many machines and
    // containers do not give.
    if (testing_support::run_quiet({"unshare", "-n", "true"}) != 0) GTEST_SKIP() << "no network namespaces here";
    // Resolved here, in the test process. Inside the script the same link would name the shell.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    for (const auto& c : cases) {
        // The argument after the script becomes $0, so exec "$0" runs this test binary again
        // inside the namespace. The addresses all go on the loopback interface, and one that
        // cannot be added ends the script with 9 and not with a misleading host list.
        std::string script = "ip link set lo up && for a in " + c.addresses +
                             "; do ip addr add $a/32 dev lo || exit 9; done && exec \"$0\" "
                             "--gtest_filter=RemoteServer.ChildInPrivateNetwork";
        testing_support::ScopedEnv child("KLIPSO_REMOTE_NETNS_CHILD", "1");
        auto ran = testing_support::run({"unshare", "-n", "sh", "-c", script, self});
        EXPECT_EQ(ran.status, 0) << ran.out;
        // The exit status is not enough, because a skipped child also exits with 0. The line break
        // in the search text makes the whole list match, not just its beginning.
        EXPECT_NE(ran.out.find("HOSTS " + c.hosts + "\n"), std::string::npos) << ran.out;
    }
}

// The name loses surrounding white space and its .local endings; when nothing is left, as for
// ".local" or blank output, the default name is used.
TEST(RemoteComputerName, FromTheHostNameProgram) {
    struct Case {
        const char* printed;
        const char* name;
    };
    const Case cases[] = {
        {"Box.local\n", "Box"},
        {"Box.local.local", "Box"},
        {"  Büro-Mac \n", "Büro-Mac"},
        {"", "Klipso"},
        {" \t\n", "Klipso"},
        {".local", "Klipso"},
    };
    for (const auto& c : cases) {
        TempDir bin;
        write_text(bin / "printed", c.printed);
        write_text(bin / "hostname", "#!/bin/sh\ncat \"$(dirname \"$0\")/printed\"\nexit 1\n");
        std::filesystem::permissions(bin / "hostname", std::filesystem::perms::owner_all);
        // The folder goes in front so that this hostname is found first. The old PATH stays behind
        // it because the script needs cat and dirname.
        std::string path = bin.path().string() + ":" + std::getenv("PATH");
        testing_support::ScopedEnv env("PATH", path.c_str());
        EXPECT_EQ(srv::computer_name(), c.name) << c.printed;
    }
}

}  // namespace
}  // namespace remote_test
