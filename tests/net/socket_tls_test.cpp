/*
 * Upgrades connected sockets to TLS and checks certificate verification, time-outs, and how a
 * session ends. TestPki supplies the server identities and the CA, and the StartTls step of a
 * ScriptedServer makes the server take part in the handshake at that point in its script. On the
 * client side the order is fixed: Connect first, then StartTls once with trust settings and a host
 * name, after which the usual send and receive calls go through the session. StartTls returns
 * false on failure and leaves the reason in Error and ErrorMsg.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/scripted_server.hpp"
#include "support/test_pki.hpp"
#include "tessel/net/socket.hpp"
#include "tessel/platform/socket/tls.hpp"

namespace tessel {
namespace {

using test::Close;
using test::EndWithoutNotify;
using test::Expect;
using test::Pause;
using test::ScriptedServer;
using test::Send;
using test::StartTls;
using test::TestPki;
using test::TlsIdentity;
namespace wsa = platform::wsa;
namespace tls_error = platform::tls_error;

// Names the test CA and leaves the other settings at their defaults, under which the peer's
// certificate is checked.
platform::TlsTrustSettings TrustTestCa() {
    platform::TlsTrustSettings trust;
    trust.ca_file = TestPki::Shared().CaFile();
    return trust;
}

// A socket connected to the server, with short time-outs.
void ConnectFast(CSocket& socket, const ScriptedServer& server) {
    socket.Timeout(300);
    socket.TimeoutRetries(3);
    // A failed ASSERT leaves just this helper, not the test that called it, so a test would go on
    // with an unconnected socket and fail again at StartTls.
    ASSERT_TRUE(socket.Connect("127.0.0.1", server.port()));
}

TEST(SocketTls, RoundTripOverTlsAndOrderlyEnd) {
    const TestPki& pki = TestPki::Shared();
    ScriptedServer server({StartTls(pki.Server()), Expect("HELLO secret\r\n"), Send("+OK one\r\n"),
                           Expect("LIST\r\n"),
                           test::SendSplit({"+OK\r\nfirst\r\n", "second\r\n.\r\n"}), Close()});
    CSocket socket;
    ConnectFast(socket, server);
    ASSERT_TRUE(socket.StartTls(TrustTestCa(), "localhost")) << socket.ErrorMsg();
    // Client and server agree on the version during the handshake, so either is accepted.
    EXPECT_TRUE(socket.TlsProtocol() == "TLSv1.3" || socket.TlsProtocol() == "TLSv1.2")
        << socket.TlsProtocol();
    // The count is the same as without TLS: 14 bytes of plain text plus 4. The overhead of
    // encryption does not show in it.
    EXPECT_EQ(socket.SendLine("HELLO secret\r\n"), 18);
    EXPECT_EQ(socket.GetLine(), "+OK one\r\n");
    EXPECT_TRUE(socket.SendRaw("LIST\r\n"));
    EXPECT_EQ(socket.GetMultiLineResponse(1000), "+OK\r\nfirst\r\nsecond\r\n.\r\n");
    // The server's close_notify is an orderly end: nothing more, no error.
    EXPECT_EQ(socket.GetLine(), "");
    EXPECT_EQ(socket.Error(), 0u);
    EXPECT_TRUE(server.Finish());
}

TEST(SocketTls, AddressNamedByTheCallerIsCheckedAgainstTheCertificate) {
    const TestPki& pki = TestPki::Shared();
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        ScriptedServer server({StartTls(pki.Server()), Send("ok\r\n")});
        CSocket socket;
        ConnectFast(socket, server);
        ASSERT_TRUE(socket.StartTls(TrustTestCa(), host)) << socket.ErrorMsg();
        EXPECT_EQ(socket.GetLine(), "ok\r\n");
    }
}

struct RefusedPeer {
    const char* name;
    // A pointer to the accessor instead of the identity itself, so that the table can be built
    // without creating the test PKI; the identity is fetched when the test runs.
    const TlsIdentity& (TestPki::*identity)() const;
    const char* host;
    std::uint32_t error;
    const char* reason;
};

class SocketTlsRefuses : public ::testing::TestWithParam<RefusedPeer> {};

TEST_P(SocketTlsRefuses, CertificateThatDoesNotProveTheHost) {
    const RefusedPeer& peer = GetParam();
    const TestPki& pki = TestPki::Shared();
    ScriptedServer server({StartTls((pki.*peer.identity)()), Send("+OK hello\r\n")});
    CSocket socket;
    ConnectFast(socket, server);
    EXPECT_FALSE(socket.StartTls(TrustTestCa(), peer.host));
    EXPECT_EQ(socket.Error(), peer.error);
    EXPECT_EQ(socket.ErrorMsg(), peer.reason);
    // A refused certificate must not leave a session behind that later sends would treat as
    // active.
    EXPECT_FALSE(socket.TlsActive());
    // The result is not checked, since the client breaks off the handshake and the script cannot
    // be relied on to reach its end.
    server.Finish();

    // The same peer passes only when the caller switches checking off explicitly.
    ScriptedServer again({StartTls((pki.*peer.identity)()), Send("+OK hello\r\n")});
    CSocket unchecked;
    ConnectFast(unchecked, again);
    platform::TlsTrustSettings off;
    off.verify_peer = false;
    ASSERT_TRUE(unchecked.StartTls(off, peer.host)) << unchecked.ErrorMsg();
    EXPECT_EQ(unchecked.GetLine(), "+OK hello\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    , SocketTlsRefuses,
    ::testing::Values(
        RefusedPeer{"OtherHostName", &TestPki::OtherHost, "localhost", tls_error::kHostNameMismatch,
                    "certificate verify failed: host name mismatch"},
        RefusedPeer{"OtherAddress", &TestPki::Server, "127.0.0.2", tls_error::kHostNameMismatch,
                    "certificate verify failed: host name mismatch"},
        RefusedPeer{"Expired", &TestPki::Expired, "localhost", tls_error::kCertificateDate,
                    "certificate verify failed: certificate has expired"},
        RefusedPeer{"UnknownCa", &TestPki::UnknownCa, "localhost", tls_error::kUnknownAuthority,
                    "certificate verify failed: self-signed certificate in certificate chain"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SocketTls, SystemStoreDoesNotTrustThePrivateCa) {
    ScriptedServer server({StartTls(TestPki::Shared().Server())});
    CSocket socket;
    ConnectFast(socket, server);
    // Default settings name no CA, so the system's store decides, and it does not know the test
    // CA.
    EXPECT_FALSE(socket.StartTls(platform::TlsTrustSettings{}, "localhost"));
    EXPECT_EQ(socket.Error(), tls_error::kUnknownAuthority);
}

TEST(SocketTls, CaFolderServesLikeACaFile) {
    ScriptedServer server({StartTls(TestPki::Shared().Server()), Send("hi\r\n")});
    CSocket socket;
    ConnectFast(socket, server);
    platform::TlsTrustSettings trust;
    // The folder is the only source of trust set here, so success proves that it is searched.
    trust.ca_folder = TestPki::Shared().CaFolder();
    ASSERT_TRUE(socket.StartTls(trust, "localhost")) << socket.ErrorMsg();
    EXPECT_EQ(socket.GetLine(), "hi\r\n");
}

TEST(SocketTls, UnreadableCaFileSaysSo) {
    ScriptedServer server({});
    CSocket socket;
    ConnectFast(socket, server);
    platform::TlsTrustSettings trust;
    trust.ca_file = "/nonexistent/ca.pem";
    EXPECT_FALSE(socket.StartTls(trust, "localhost"));
    // An unusable trust setting is reported as a channel error, not as a certificate the peer got
    // wrong, and the message names the path so that the user can find the setting.
    EXPECT_EQ(socket.Error(), tls_error::kChannel);
    EXPECT_NE(socket.ErrorMsg().find("/nonexistent/ca.pem"), std::string::npos);
}

TEST(SocketTls, HandshakeThatNeverCompletesEndsWithinTheTimeOutBudget) {
    // The peer accepts the connection and never answers the client's hello.
    ScriptedServer server({Pause(10000)});
    CSocket socket;
    // Two tries of 100 ms allow the handshake about 200 ms, against a server that stays silent for
    // 10 seconds.
    socket.Timeout(100);
    socket.TimeoutRetries(2);
    ASSERT_TRUE(socket.Connect("127.0.0.1", server.port()));
    EXPECT_FALSE(socket.StartTls(TrustTestCa(), "localhost"));
    // The number is the one a plain receive reports on time-out, so callers can treat both alike;
    // the text tells that it was the handshake.
    EXPECT_EQ(socket.Error(), wsa::kTimedOut);
    EXPECT_EQ(socket.ErrorMsg(), "TLS handshake timed out");
    EXPECT_FALSE(socket.TlsActive());
}

TEST(SocketTls, PeerThatIsNoTlsServerFailsTheHandshake) {
    ScriptedServer server({Send("+OK POP3 ready, but no TLS here\r\n"), Pause(200), Close()});
    CSocket socket;
    ConnectFast(socket, server);
    // Gives the greeting time to arrive, so that StartTls finds it waiting. Arriving later, it
    // would be read as part of the handshake.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The greeting was already there and is discarded; the rest is no TLS either.
    EXPECT_FALSE(socket.StartTls(TrustTestCa(), "localhost"));
    EXPECT_EQ(socket.Error(), tls_error::kChannel);
    // Position 0 from rfind means the message starts with this text. What follows is left open, as
    // its wording comes from the TLS library.
    EXPECT_EQ(socket.ErrorMsg().rfind("TLS handshake failed: ", 0), 0u) << socket.ErrorMsg();
}

TEST(SocketTls, BytesWaitingBeforeTheHandshakeAreDiscarded) {
    const TestPki& pki = TestPki::Shared();
    ScriptedServer server(
        {Send("250 injected\r\n"), StartTls(pki.Server()), Send("220 after\r\n"), Close()});
    CSocket socket;
    ConnectFast(socket, server);
    // Let the injected line arrive before the handshake starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(socket.StartTls(TrustTestCa(), "localhost")) << socket.ErrorMsg();
    // If the early line survived, it would come back here first and look as if it had been
    // received through the encrypted session.
    EXPECT_EQ(socket.GetLine(), "220 after\r\n");
}

TEST(SocketTls, CloseWithoutCloseNotifyIsACutOffNotAnEnd) {
    const TestPki& pki = TestPki::Shared();
    struct Case {
        const char* name;
        test::Step end;
        std::uint32_t error;
    };
    // Both cases send the same bytes and differ in the last step alone, so a difference in Error
    // can only come from how the connection ended.
    for (const Case& c : {Case{"close_notify", Close(), 0u},
                          Case{"cut", EndWithoutNotify(), tls_error::kChannel}}) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({StartTls(pki.Server()), Expect("RETR 1\r\n"),
                               Send("+OK\r\nSubject: x\r\n\r\nbody\r\n"), c.end});
        CSocket socket;
        ConnectFast(socket, server);
        ASSERT_TRUE(socket.StartTls(TrustTestCa(), "localhost")) << socket.ErrorMsg();
        ASSERT_GT(socket.SendLine("RETR 1\r\n"), 0);
        // The text is the same in both cases and lacks the dot terminator. Only Error tells the
        // caller whether the peer ended the session or the data was cut off.
        EXPECT_EQ(socket.GetMultiLineResponse(4096), "+OK\r\nSubject: x\r\n\r\nbody\r\n");
        EXPECT_EQ(socket.Error(), c.error);
        if (c.error != 0) {
            EXPECT_EQ(socket.ErrorMsg(), "TLS connection cut off without close_notify");
        }
    }
}

TEST(SocketTls, ReadThatTimesOutIsATimeOutAndTheSessionGoesOn) {
    const TestPki& pki = TestPki::Shared();
    ScriptedServer server({StartTls(pki.Server()), Expect("PING\r\n"), Pause(500), Send("late\r\n"),
                           Expect("AGAIN\r\n"), Send("+OK\r\n")});
    CSocket socket;
    ConnectFast(socket, server);
    ASSERT_TRUE(socket.StartTls(TrustTestCa(), "localhost")) << socket.ErrorMsg();
    // One try of 100 ms is shorter than the server's pause of 500 ms, so the next read has to run
    // out. The new values apply although the session is already running.
    socket.Timeout(100);
    socket.TimeoutRetries(1);
    ASSERT_GT(socket.SendLine("PING\r\n"), 0);
    EXPECT_EQ(socket.GetLine(), "");
    EXPECT_EQ(socket.Error(), wsa::kTimedOut);
    // Twenty tries of 100 ms cover the rest of the pause.
    socket.TimeoutRetries(20);
    EXPECT_EQ(socket.GetLine(), "late\r\n");
    // Another exchange in both directions shows that the timed-out read left the session's state
    // intact.
    ASSERT_GT(socket.SendLine("AGAIN\r\n"), 0);
    EXPECT_EQ(socket.GetLine(), "+OK\r\n");
    EXPECT_TRUE(server.Finish());
}

TEST(SocketTls, DisconnectSendsCloseNotify) {
    const TestPki& pki = TestPki::Shared();
    ScriptedServer server({StartTls(pki.Server()), Expect("BYE\r\n")});
    CSocket socket;
    ConnectFast(socket, server);
    ASSERT_TRUE(socket.StartTls(TrustTestCa(), "localhost")) << socket.ErrorMsg();
    ASSERT_GT(socket.SendLine("BYE\r\n"), 0);
    // Disconnect has to end the TLS session before it shuts the connection down; otherwise the
    // server would see a cut-off instead of an orderly end.
    EXPECT_TRUE(socket.Disconnect());
    EXPECT_TRUE(server.Finish());
    // The server read up to the close_notify and saw no stray bytes after the line.
    EXPECT_EQ(server.Received(), "BYE\r\n");
}

TEST(SocketTls, StartTlsNeedsAConnectionAndHappensOnce) {
    CSocket idle;
    // Without a connection there is nothing to shake hands over, so the call fails with
    // kNotConnected.
    EXPECT_FALSE(idle.StartTls(TrustTestCa(), "localhost"));
    EXPECT_EQ(idle.Error(), wsa::kNotConnected);

    ScriptedServer server({StartTls(TestPki::Shared().Server())});
    CSocket socket;
    ConnectFast(socket, server);
    ASSERT_TRUE(socket.StartTls(TrustTestCa(), "localhost")) << socket.ErrorMsg();
    // The second call is refused without touching the first session, which stays active.
    EXPECT_FALSE(socket.StartTls(TrustTestCa(), "localhost"));
    EXPECT_TRUE(socket.TlsActive());
}

}  // namespace
}  // namespace tessel
