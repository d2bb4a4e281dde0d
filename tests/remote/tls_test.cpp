/*
 * Checks the server's certificate and the TLS connections made with it. The tests look at the
 * files a listen leaves behind, read the certificate with Python, and connect with openssl, a
 * phone script, curl and bare sockets. The fingerprint ties these together: it is computed from
 * cert.der, and a phone pins it to recognise the computer, so it has to stay the same for as long
 * as the pair of files does.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "core/base/errors.hpp"
#include "remote/proto/proto.hpp"
#include "remote/server/tls.hpp"
#include "remote_fixture.hpp"

namespace remote_test {
namespace {

using testing_support::read_text;
using testing_support::run;
using testing_support::write_text;

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Opens TCP without starting TLS, which lets a test speak plain HTTP to the port or say nothing at
// all.
platform::Fd connect_to(std::uint16_t port) {
    platform::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

// Everything the peer sends until it closes (or `limit` passes; then `closed` stays false).
std::string read_until_closed(int fd, std::chrono::milliseconds limit, bool& closed) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + limit;
    closed = false;
    while (std::chrono::steady_clock::now() < deadline) {
        // Waits in steps of 200 ms so that the deadline is looked at again even when the peer
        // stays silent. A timeout or an interrupted wait just starts the next round.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[4096];
        auto n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is an orderly close and a negative result is mostly a reset; either way the peer is
        // gone, and both count as closed.
        if (n <= 0) {
            closed = true;
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

std::string s_client(std::uint16_t port, std::vector<std::string> extra) {
    std::vector<std::string> args{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    // Standard input is closed at once: the handshake runs, then the client leaves. A server
    // that closes first must not kill it by SIGPIPE before its buffered report is written.
    std::vector<std::string> sh{"sh", "-c", "trap '' PIPE; \"$@\" </dev/null 2>&1", "s_client"};
    // The word before these arguments becomes $0 of the shell, so "$@" is exactly the openssl
    // command and needs no quoting. Error output is merged in because the caller searches both
    // streams.
    sh.insert(sh.end(), args.begin(), args.end());
    return run(sh).out;
}

class RemoteTlsE2E : public RemoteTest {};

// A second listen must reuse the files, since a new certificate would change the fingerprint and
// the phones that pinned the old one would refuse the server.
TEST_F(RemoteTlsE2E, ThePairIsMadeOnceAndKept) {
    auto r = make();
    r.listen();
    r.stop();
    EXPECT_EQ(mode_of(state_dir()), 0700u);
    EXPECT_EQ(mode_of(state_dir() / "key.der"), 0600u);
    EXPECT_EQ(mode_of(state_dir() / "cert.der"), 0600u);
    const auto cert = read_text(state_dir() / "cert.der");
    const auto fp = srv::tls::fingerprint_of(state_dir());
    r.listen();
    r.stop();
    EXPECT_EQ(read_text(state_dir() / "cert.der"), cert);
    EXPECT_EQ(srv::tls::fingerprint_of(state_dir()), fp);

    // The fingerprint as a phone computes it.
    auto py = run({testing_support::python(), "-c",
                   "import base64,hashlib,sys;"
                   "print(base64.urlsafe_b64encode(hashlib.sha256(open(sys.argv[1],'rb').read()).digest())"
                   ".decode().rstrip('='))",
                   (state_dir() / "cert.der").string()});
    EXPECT_EQ(py.out, fp + "\n");
    // A SHA-256 digest has 32 bytes, which is 44 characters in base64 with one "=" of padding, so
    // 43 without it.
    EXPECT_EQ(fp.size(), 43u);

    // An empty certificate file means a new pair.
    write_text(state_dir() / "cert.der", "");
    r.listen();
    r.stop();
    EXPECT_NE(srv::tls::fingerprint_of(state_dir()), fp);
}

// Unlike an empty certificate file, one with unreadable contents is not replaced: listen throws
// and the file stays as it was.
TEST_F(RemoteTlsE2E, ADamagedCertificateFailsListenAndStays) {
    write_text(state_dir() / "cert.der", "garbage");
    write_text(state_dir() / "key.der", "garbage");
    auto r = make();
    try {
        r.listen();
        FAIL() << "listen succeeded";
    } catch (const std::exception& e) {
        // what() gives the outer message alone, while full_text also adds the nested cause after a
        // colon.
        EXPECT_STREQ(e.what(), "证书没有准备好");
        EXPECT_NE(errors::full_text(e).find("证书没有准备好: TLS certificate"), std::string::npos);
    }
    EXPECT_EQ(read_text(state_dir() / "cert.der"), "garbage");
    EXPECT_FALSE(r.status().running);
}

// Asking for the fingerprint is enough to create the pair, so no server has to listen here. The
// Python script stops at the first assertion that fails, and then "ok" is not printed.
TEST_F(RemoteTlsE2E, TheCertificateAPhoneReads) {
    (void)srv::tls::fingerprint_of(state_dir());
    auto ran = run({testing_support::python(), "-c", R"(
import sys, datetime
from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import ec
c = x509.load_der_x509_certificate(open(sys.argv[1], 'rb').read())
assert isinstance(c.public_key(), ec.EllipticCurvePublicKey) and c.public_key().curve.name == 'secp256r1'
assert c.signature_algorithm_oid == x509.SignatureAlgorithmOID.ECDSA_WITH_SHA256
assert c.issuer == c.subject
san = c.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
assert [n.value for n in san] == ['klipso.local'] and all(isinstance(n, x509.DNSName) for n in san)
assert c.not_valid_before == datetime.datetime(1975, 1, 1)
assert c.not_valid_after == datetime.datetime(4096, 1, 1)
try:
    assert not c.extensions.get_extension_for_class(x509.BasicConstraints).value.ca
except x509.ExtensionNotFound:
    pass
print('ok')
)",
                    (state_dir() / "cert.der").string()});
    EXPECT_EQ(ran.out, "ok\n");
}

TEST_F(RemoteTlsE2E, ProtocolsAPeerGets) {
    auto r = make();
    r.listen();
    auto port = *r.status().port;
    const auto fp = srv::tls::fingerprint_of(state_dir());

    struct Case {
        std::vector<std::string> args;
        std::string expect;  // in the output of a completed handshake; empty: refused
    };
    // The TLS 1.1 case lowers the client's security level so that the client is willing to offer
    // the old protocol; otherwise the refusal could be its own. In the ALPN case the client names
    // h2 first, yet http/1.1 is chosen.
    const Case cases[] = {
        // The handshake's own line: the session block after it waits for a TLS 1.3 ticket that a
        // client leaving at once may not see.
        {{"-tls1_2"}, "New, TLSv1.2,"},
        {{"-tls1_3"}, "New, TLSv1.3,"},
        {{"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, ""},
        {{"-alpn", "h2,http/1.1"}, "ALPN protocol: http/1.1"},
    };
    for (const auto& c : cases) {
        auto out = s_client(port, c.args);
        SCOPED_TRACE(::testing::PrintToString(c.args) + out);
        // openssl reports the cipher as (NONE) when no handshake was completed, so this text must
        // be present exactly when the case expects a refusal.
        EXPECT_EQ(out.find("Cipher is (NONE)") == std::string::npos, !c.expect.empty());
        if (!c.expect.empty()) {
            EXPECT_NE(out.find(c.expect), std::string::npos);
        }
    }

    // A phone that pins the fingerprint is served; one pinning another certificate refuses.
    auto phone = testing_support::support_dir() / "phone.py";
    auto ok = run({phone.string(), "127.0.0.1", std::to_string(port), fp, "GET", "/v1/info"});
    EXPECT_EQ(ok.status, 0);
    auto answer = json::parse(ok.out);
    EXPECT_EQ(answer["status"], 200);
    EXPECT_EQ(answer["alpn"], "http/1.1");
    // Forty-three letters have the right length for a fingerprint but do not match this
    // certificate, so the script gets as far as comparing and ends with status 3.
    auto wrong = run({phone.string(), "127.0.0.1", std::to_string(port), std::string(43, 'A'), "GET", "/v1/info"});
    EXPECT_EQ(wrong.status, 3);

    // Plain HTTP on the TLS port gets no HTTP answer.
    auto plain = connect_to(port);
    std::string request = "GET /v1/info HTTP/1.1\r\nHost: x\r\n\r\n";
    // MSG_NOSIGNAL makes a connection closed early show up as a failed send; SIGPIPE would end the
    // whole test program.
    ASSERT_EQ(::send(plain.get(), request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    bool closed = false;
    auto got = read_until_closed(plain.get(), std::chrono::seconds(30), closed);
    EXPECT_TRUE(closed);
    // Some bytes may come back, such as a TLS alert, so the check is for the absence of an HTTP
    // status line and not for an empty answer.
    EXPECT_EQ(got.find("HTTP/"), std::string::npos) << got;
    r.stop();
}

TEST_F(RemoteTlsE2E, ASilentClientIsDroppedWhileOthersAreServed) {
    auto r = make([](srv::Opts& o) { o.limits.handshake_timeout = std::chrono::milliseconds(1500); });
    r.listen();
    auto port = *r.status().port;
    // Connected before the fetch and left idle, so the request below is served while this
    // handshake is still pending.
    auto silent = connect_to(port);
    auto start = std::chrono::steady_clock::now();
    auto served = fetch(port, "/v1/info");
    EXPECT_EQ(served.status, 200);
    bool closed = false;
    auto got = read_until_closed(silent.get(), std::chrono::seconds(60), closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(got.empty());
    // The clock starts after the connection is made, so the measured time can be a little under
    // the 1500 ms limit; 1400 leaves room for that while still ruling out an immediate close.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
    r.stop();
}

}  // namespace
}  // namespace remote_test
