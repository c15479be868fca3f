// The news client over implicit TLS and STARTTLS, against scripted TLS peers.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/recording_socket.hpp"
#include "support/scripted_server.hpp"
#include "support/test_pki.hpp"
#include "tessel/news/nntp.hpp"

namespace tessel {
namespace {

using test::EndWithoutNotify;
using test::Expect;
using test::ScriptedServer;
using test::Send;
using test::StartTls;
using test::Step;
using test::TestPki;

// Each caller gets a fresh client on the loopback port of its own server, with a login that the
// scripts below spell out in their AUTHINFO lines. The mode picks between TLS from the first byte
// and an upgrade by STARTTLS.
std::shared_ptr<CNntp> Client(const ScriptedServer& server, std::int32_t mode) {
    auto nntp = std::make_shared<CNntp>(Value("127.0.0.1"), Value("ann"), Value("s3cret"));
    nntp->RemotePort(Value(server.port()));
    nntp->TlsMode(Value(mode));
    nntp->TlsCaFile(Value(TestPki::Shared().CaFile()));
    nntp->TimeoutRetries(Value(2));
    return nntp;
}

// Opening shared by the scripts that offer STARTTLS. It stops just after the capability list, so a
// test copies it and appends whatever the server does next.
const std::vector<Step> kOffer = {
    Send("200 news.test ready\r\n"), Expect("CAPABILITIES\r\n"),
    Send("101 Capability list:\r\nVERSION 2\r\nREADER\r\nSTARTTLS\r\n.\r\n")};

// The list sent under TLS differs from the plaintext one, with AUTHINFO USER in place of STARTTLS,
// so the comparison below shows that the client asked again and kept the second answer.
TEST(NntpTls, StartTlsThenCapabilitiesAgainThenAuthinfoUnderTls) {
    std::vector<Step> script = kOffer;
    // The 382 reply is the last plaintext step; the login and the article are scripted after the
    // handshake.
    for (const Step& step :
         {Expect("STARTTLS\r\n"), Send("382 Continue with TLS negotiation\r\n"),
          StartTls(TestPki::Shared().Server()), Expect("CAPABILITIES\r\n"),
          Send("101 Capability list:\r\nVERSION 2\r\nREADER\r\nAUTHINFO USER\r\n.\r\n"),
          Expect("AUTHINFO USER ann\r\n"), Send("381 Enter password\r\n"),
          Expect("AUTHINFO PASS s3cret\r\n"), Send("281 Authentication accepted\r\n"),
          Expect("ARTICLE 1\r\n"), Send("220 1 <a@b> article\r\nSubject: hi\r\n\r\nbody\r\n.\r\n")})
        script.push_back(step);
    ScriptedServer server(script);
    auto nntp = Client(server, kTlsStartTls);
    auto socket = std::make_shared<test::StatusRecordingSocket>();
    socket->Timeout(Value(2000));
    // The recording socket has to be in place before Connect, or the notes of the handshake and
    // login would be missed.
    nntp->oSocket = socket;
    ASSERT_TRUE(nntp->Connect()) << nntp->ErrorMsg();
    EXPECT_TRUE(socket->TlsActive());
    // The 101 status line is dropped from the stored list, but the closing dot line stays.
    EXPECT_EQ(nntp->Capabilities(), "VERSION 2\r\nREADER\r\nAUTHINFO USER\r\n.\r\n");
    ASSERT_TRUE(nntp->GetArticle(Value(1)));
    EXPECT_EQ(nntp->CurrentNews()->Subject(), "hi");
    // The password goes over the wire in AUTHINFO PASS, yet no status note may repeat it.
    for (const test::StatusNote& note : socket->notes)
        EXPECT_EQ(note.text.find("s3cret"), std::string::npos) << note.text;
    EXPECT_TRUE(server.Finish());
}

TEST(NntpTls, RequiredStartTlsThatCannotBeHadSendsNoAuthinfo) {
    struct Case {
        const char* name;
        std::vector<Step> script;
        std::string sent;
        std::string reason;
    };
    std::vector<Step> refused = kOffer;
    refused.push_back(Expect("STARTTLS\r\n"));
    refused.push_back(Send("580 Can not initiate TLS negotiation\r\n"));
    // An error reply to CAPABILITIES counts the same as a list without STARTTLS. A refusal instead
    // puts the server's own reply line into the error text.
    const std::vector<Case> cases = {
        {"not offered",
         {Send("200 news.test ready\r\n"), Expect("CAPABILITIES\r\n"),
          Send("101 Capability list:\r\nVERSION 2\r\nREADER\r\n.\r\n")},
         "CAPABILITIES\r\n",
         "STARTTLS required, but the server does not offer it\r\n"},
        {"no CAPABILITIES",
         {Send("200 news.test ready\r\n"), Expect("CAPABILITIES\r\n"), Send("500 What?\r\n")},
         "CAPABILITIES\r\n",
         "STARTTLS required, but the server does not offer it\r\n"},
        {"refused", refused, "CAPABILITIES\r\nSTARTTLS\r\n",
         "STARTTLS refused: 580 Can not initiate TLS negotiation\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        auto nntp = Client(server, kTlsStartTls);
        EXPECT_FALSE(nntp->Connect());
        EXPECT_EQ(nntp->Error(), kErrorTlsRequired);
        EXPECT_EQ(nntp->ErrorMsg(), c.reason);
        server.Finish();
        // Comparing the whole record, not searching it, also rules out any other command after the
        // failure.
        EXPECT_EQ(server.Received(), c.sent);
    }
}

// The article lacks its closing dot line when the connection drops without close_notify, so the
// partial text must be reported as a channel error. The 281 reply directly after the user name
// means no password is asked for.
TEST(NntpTls, ImplicitTlsArticleCutOffWithoutCloseNotifyFails) {
    ScriptedServer server(
        {StartTls(TestPki::Shared().Server()), Send("200 news.test ready\r\n"),
         Expect("AUTHINFO USER ann\r\n"), Send("281 ok\r\n"), Expect("ARTICLE 1\r\n"),
         Send("220 1 <a@b> article\r\nSubject: hi\r\n\r\nbody\r\n"), EndWithoutNotify()});
    auto nntp = Client(server, kTlsImplicit);
    ASSERT_TRUE(nntp->Connect()) << nntp->ErrorMsg();
    EXPECT_FALSE(nntp->GetArticle(Value(1)));
    EXPECT_EQ(nntp->Error(), platform::tls_error::kChannel);
    server.Finish();
}

// The certificate belongs to another host, so Connect fails in the handshake and the server
// records no command at all.
TEST(NntpTls, UnverifiablePeerGetsNoAuthinfo) {
    ScriptedServer server({StartTls(TestPki::Shared().OtherHost()), Send("200 ready\r\n")});
    auto nntp = Client(server, kTlsImplicit);
    EXPECT_FALSE(nntp->Connect());
    EXPECT_EQ(nntp->Error(), platform::tls_error::kHostNameMismatch);
    EXPECT_EQ(nntp->ErrorMsg(), "certificate verify failed: host name mismatch\r\n");
    server.Finish();
    EXPECT_EQ(server.Received(), "");
}

}  // namespace
}  // namespace tessel
