// TLS modes, STARTTLS rules and SASL log-on of the SMTP, POP3 and IMAP clients, against
// scripted TLS peers with certificates made at run time.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mailbox_test_support.hpp"
#include "support/scripted_server.hpp"
#include "support/test_pki.hpp"
#include "tessel/mail/imap.hpp"
#include "tessel/mail/pop.hpp"
#include "tessel/mail/smtp.hpp"
#include "tessel/runtime/registry.hpp"

namespace tessel {
namespace {

using test::Close;
using test::EndWithoutNotify;
using test::Expect;
using test::Script;
using test::ScriptedServer;
using test::Send;
using test::StartTls;
using test::Step;
using test::TestPki;
using test::TlsIdentity;
namespace tls_error = platform::tls_error;

// base64 of "\0ann\0s3cret" and of the XOAUTH2 response for ann with the token "tok123".
constexpr std::string_view kPlainAnn = "AGFubgBzM2NyZXQ=";
constexpr std::string_view kXoauthAnn = "dXNlcj1hbm4BYXV0aD1CZWFyZXIgdG9rMTIzAQE=";
// base64 of {"status":"401","schemes":"bearer"}, the challenge of a refused token.
constexpr std::string_view kTokenChallenge = "eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIn0=";

// Call this before connecting, as the handshake depends on the mode and the CA file. The file
// names the authority made for the test run, so certificates signed by it can be verified. The
// time-out goes to the socket held at this moment.
template <class Client>
void TrustTestCa(Client& client, std::int32_t mode) {
    client.TlsMode(Value(mode));
    client.TlsCaFile(Value(TestPki::Shared().CaFile()));
    client.Timeout(Value(2000));
    client.TimeoutRetries(Value(2));
}

// No notification shows a secret.
void ExpectMasked(const std::vector<std::string>& announced) {
    // Looks for the secrets both as typed and in base64, since the encoded form gives the password
    // or token away just as well.
    for (const std::string& line : announced)
        for (const std::string_view secret :
             {std::string_view("s3cret"), kPlainAnn, kXoauthAnn, std::string_view("tok123")})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// Compares the whole announced line, with its "S: " prefix and line end, so a mask that leaves
// anything extra on the line is not found.
bool Announced(const std::vector<std::string>& announced, const std::string& line) {
    return std::find(announced.begin(), announced.end(), "S: " + line) != announced.end();
}

// ---- SMTP ---------------------------------------------------------------------------------

std::shared_ptr<CSmtp> SmtpClient(const ScriptedServer& server, std::int32_t mode) {
    // The fixed domain name makes the EHLO line predictable for the scripts. Password and token
    // are both set, so a test picks between them by the mechanism alone. SecureSMTP is left to the
    // test, because it decides whether Connect also logs on.
    auto smtp = std::make_shared<CSmtp>(Value(), Value("127.0.0.1"), Value(server.port()));
    smtp->DomainName(Value("client.test"));
    smtp->UserName(Value("ann"));
    smtp->Password(Value("s3cret"));
    smtp->AuthToken(Value("tok123"));
    TrustTestCa(*smtp, mode);
    return smtp;
}

// The offer made in the clear differs on purpose from what the scripts offer under TLS, so a test
// can tell which of the two the client kept.
const std::vector<Step> kSmtpOffer = {Send("220 mx.test ESMTP\r\n"), Expect("EHLO client.test\r\n"),
                                      Send("250-mx.test\r\n250-AUTH LOGIN\r\n250 STARTTLS\r\n")};

// Follows the full order: greeting, EHLO, STARTTLS, handshake, a second EHLO, then AUTH. The
// mechanism is taken from the second answer's side of the handshake: AUTH PLAIN is offered there,
// while the clear offer had LOGIN alone.
TEST(SmtpTls, StartTlsThenEhloAgainThenAuthPlainUnderTls) {
    ScriptedServer server(
        Script({kSmtpOffer,
                {Expect("STARTTLS\r\n"), Send("220 2.0.0 Ready to start TLS\r\n"),
                 StartTls(TestPki::Shared().Server()), Expect("EHLO client.test\r\n"),
                 Send("250-mx.test\r\n250 AUTH PLAIN XOAUTH2\r\n"),
                 Expect("AUTH PLAIN " + std::string(kPlainAnn) + "\r\n"),
                 Send("235 2.7.0 Authentication successful\r\n")}}));
    auto smtp = SmtpClient(server, kTlsStartTls);
    // With this set, Connect logs on as well; the tests that leave it out have no AUTH step in
    // their scripts.
    smtp->SecureSMTP(Value(true));
    // Given in lower case, but the script expects "AUTH PLAIN" on the wire.
    smtp->AuthMechanism(Value("plain"));
    auto socket = test::RecordSends(*smtp);
    // SmtpClient set the time-out on the socket held before, so the recording socket needs its
    // own.
    socket->Timeout(Value(2000));

    ASSERT_TRUE(smtp->Connect()) << smtp->ErrorMsg();
    EXPECT_TRUE(smtp->oSocket->TlsActive());
    // What the server offered in the clear is forgotten.
    EXPECT_EQ(smtp->Capabilities(), "250-mx.test\r\n250 AUTH PLAIN XOAUTH2\r\n");
    EXPECT_TRUE(Announced(socket->announced, "AUTH PLAIN ****\r\n"));
    ExpectMasked(socket->announced);
    smtp->Close();
    EXPECT_TRUE(server.Finish());
}

// The forged lines arrive in the clear together with the 220. Whatever is buffered at that point
// has to be dropped before the handshake; if it were kept, the client would take "250 AUTH LOGIN"
// for the answer to its second EHLO and stay one reply behind from then on.
TEST(SmtpTls, ReplyInjectedWithTheGoAheadIsNeverReadAsAReply) {
    ScriptedServer server(
        Script({kSmtpOffer,
                {Expect("STARTTLS\r\n"),
                 // A man in the middle adds a reply of his own to the go-ahead's packet.
                 Send("220 go ahead\r\n250-evil.test\r\n250 AUTH LOGIN\r\n"),
                 StartTls(TestPki::Shared().Server()), Expect("EHLO client.test\r\n"),
                 Send("250-mx.test\r\n250 AUTH PLAIN\r\n")}}));
    auto smtp = SmtpClient(server, kTlsStartTls);
    ASSERT_TRUE(smtp->Connect()) << smtp->ErrorMsg();
    EXPECT_EQ(smtp->Capabilities(), "250-mx.test\r\n250 AUTH PLAIN\r\n");
    EXPECT_EQ(smtp->ReplyString(), "250-mx.test\r\n250 AUTH PLAIN\r\n");
    smtp->Close();
    EXPECT_TRUE(server.Finish());
}

// The handshake comes before the greeting here, so there is no STARTTLS and a single EHLO.
// SecureSMTP is not set, and the script ends after the EHLO answer without a log-on.
TEST(SmtpTls, ImplicitTlsGreetsWithEhloEvenWithoutAuthentication) {
    ScriptedServer server({StartTls(TestPki::Shared().Server()), Send("220 mx.test\r\n"),
                           Expect("EHLO client.test\r\n"), Send("250 mx.test\r\n")});
    auto smtp = SmtpClient(server, kTlsImplicit);
    ASSERT_TRUE(smtp->Connect()) << smtp->ErrorMsg();
    EXPECT_TRUE(smtp->oSocket->TlsActive());
    smtp->Close();
    EXPECT_TRUE(server.Finish());
}

// Connects the socket directly and so bypasses the client's own Connect. That leaves a connected
// client which asks for STARTTLS but has no TLS running, the state in which Logon must refuse.
TEST(SmtpTls, LogonRefusesToSendCredentialsBeforeTls) {
    ScriptedServer server({Send("220 mx.test\r\n")});
    auto smtp = SmtpClient(server, kTlsStartTls);
    smtp->SecureSMTP(Value(true));
    for (const char* mechanism : {"LOGIN", "PLAIN", "XOAUTH2"}) {
        SCOPED_TRACE(mechanism);
        smtp->AuthMechanism(Value(mechanism));
        // True in the first round. Later rounds connect again only if the refused log-on left the
        // socket unconnected.
        if (smtp->oSocket->Status() != CSocket::kConnected) {
            ASSERT_TRUE(smtp->oSocket->Connect("127.0.0.1", server.port()));
        }
        EXPECT_FALSE(smtp->Logon());
        EXPECT_EQ(smtp->Error(), kErrorTlsRequired);
        EXPECT_EQ(smtp->ErrorMsg(), "Log-on not sent: TLS is asked for but not established\r\n");
    }
    smtp->Close();
    server.Finish();
    // Not even the name of a mechanism or a user has gone out.
    EXPECT_EQ(server.Received(), "");
}

// A refused token takes two steps: the server answers 334 with a base64 challenge, and the client
// must send an empty line before the final 535 comes. Without that line both sides would wait for
// each other.
TEST(SmtpTls, RefusedTokenIsAFailedLogonWithTheServersWords) {
    ScriptedServer server({StartTls(TestPki::Shared().Server()), Send("220 mx.test\r\n"),
                           Expect("EHLO client.test\r\n"), Send("250 AUTH XOAUTH2\r\n"),
                           Expect("AUTH XOAUTH2 " + std::string(kXoauthAnn) + "\r\n"),
                           Send("334 " + std::string(kTokenChallenge) + "\r\n"), Expect("\r\n"),
                           Send("535 5.7.8 Username and Password not accepted\r\n")});
    auto smtp = SmtpClient(server, kTlsImplicit);
    smtp->SecureSMTP(Value(true));
    smtp->AuthMechanism(Value("XOAUTH2"));
    auto socket = test::RecordSends(*smtp);
    socket->Timeout(Value(2000));
    EXPECT_FALSE(smtp->Connect());
    // Connect reports its own error code for a failed log-on, unlike Logon of the POP3 and IMAP
    // clients, which gives kErrorIncorrectPassword.
    EXPECT_EQ(smtp->Error(), CSmtp::kErrorGreeting);
    // The final reply comes first and the decoded challenge is added after it as a line of its
    // own.
    EXPECT_EQ(smtp->ErrorMsg(),
              "535 5.7.8 Username and Password not accepted\r\n"
              "{\"status\":\"401\",\"schemes\":\"bearer\"}\r\n");
    EXPECT_TRUE(Announced(socket->announced, "AUTH XOAUTH2 ****\r\n"));
    ExpectMasked(socket->announced);
    smtp->Close();
    EXPECT_TRUE(server.Finish());
}

// ---- POP3 ---------------------------------------------------------------------------------

std::shared_ptr<test::RecordingClient<CPop>> PopClient(const ScriptedServer& server,
                                                       std::int32_t mode) {
    // The port is the fourth argument here, after host, user and password. The recording client
    // keeps its own notifications, so tests can search them besides those of the socket.
    auto pop = std::make_shared<test::RecordingClient<CPop>>(Value("127.0.0.1"), Value("ann"),
                                                             Value("s3cret"), Value(server.port()));
    pop->AuthToken(Value("tok123"));
    TrustTestCa(*pop, mode);
    return pop;
}

// The capability list runs over several lines and ends with a line holding a single dot.
const std::vector<Step> kPopOffer = {Send("+OK POP3 ready\r\n"), Expect("CAPA\r\n"),
                                     Send("+OK\r\nUSER\r\nSTLS\r\n.\r\n")};

// No mechanism is chosen, so the default LOGIN applies, which this client carries out as USER and
// PASS. The forged list after the go-ahead looks like a complete answer to CAPA; if it were kept,
// "SASL EVIL" would show up in Capabilities.
TEST(PopTls, StlsThenCapaAgainThenUserAndPassUnderTls) {
    ScriptedServer server(Script(
        {kPopOffer,
         {Expect("STLS\r\n"),
          // Injected after the go-ahead, in the same packet: never read as a reply.
          Send("+OK Begin TLS\r\n+OK\r\nSASL EVIL\r\n.\r\n"), StartTls(TestPki::Shared().Server()),
          Expect("CAPA\r\n"), Send("+OK\r\nUSER\r\nSASL PLAIN\r\n.\r\n"), Expect("USER ann\r\n"),
          Send("+OK\r\n"), Expect("PASS s3cret\r\n"), Send("+OK logged in\r\n")}}));
    auto pop = PopClient(server, kTlsStartTls);
    auto socket = test::RecordSends(*pop);
    socket->Timeout(Value(2000));
    ASSERT_TRUE(pop->Logon()) << pop->ErrorMsg();
    EXPECT_TRUE(pop->oSocket->TlsActive());
    // The status line "+OK" is left out of the stored list, but the closing dot is kept.
    EXPECT_EQ(pop->Capabilities(), "USER\r\nSASL PLAIN\r\n.\r\n");
    EXPECT_TRUE(Announced(socket->announced, "PASS ****\r\n"));
    ExpectMasked(socket->announced);
    // The client passes on notifications of its own, so they are searched for the password too.
    for (const std::string& note : pop->notes)
        EXPECT_EQ(note.find("s3cret"), std::string::npos) << note;
    EXPECT_TRUE(server.Finish());
}

// Runs the same download twice, ending once with the closing dot and once with the connection cut
// without TLS's close_notify. Text that stops before the dot may be incomplete, so it must not be
// handed on as a message.
TEST(PopTls, MessageCutOffWithoutCloseNotifyIsNoMessage) {
    struct Case {
        const char* name;
        Step end;
        std::uint32_t received_bytes;
    };
    // 14 bytes of subject line, 2 of blank line and 12 of body make the 28 expected below. The
    // closing ".\r\n" is not counted, and the "30 octets" in the reply does not set the count.
    const std::string message = "Subject: cut\r\n\r\nfirst line\r\n";
    for (const Case& c : {Case{"whole", Send(".\r\n"), 28u}, Case{"cut", EndWithoutNotify(), 0u}}) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({StartTls(TestPki::Shared().Server()), Send("+OK ready\r\n"),
                               Expect("USER ann\r\n"), Send("+OK\r\n"), Expect("PASS s3cret\r\n"),
                               Send("+OK\r\n"), Expect("RETR 1\r\n"),
                               Send("+OK 30 octets\r\n" + message), c.end});
        auto pop = PopClient(server, kTlsImplicit);
        ASSERT_TRUE(pop->Logon()) << pop->ErrorMsg();
        // Remembers the current message object, to show that a cut download does not replace it.
        const auto before = pop->Email();
        pop->TotalBytes(Value(4096));
        // GetMail returns true in both cases, so its result does not tell a whole message from a
        // cut one; ReceiveBytes and Error do.
        EXPECT_TRUE(pop->GetMail(Value(1)));
        EXPECT_EQ(pop->ReceiveBytes, c.received_bytes);
        if (c.received_bytes == 0) {
            EXPECT_EQ(pop->Email(), before);
            EXPECT_EQ(pop->Error(), tls_error::kChannel);
        } else {
            EXPECT_EQ(pop->Email()->Subject(), "cut");
        }
        server.Finish();
    }
}

// A record that trickles in is held to the reply's budget like plain bytes: the TLS layer may
// not wait for the rest of it for longer than the step allows.
TEST(PopTls, TricklingRecordEndsTheStepWithinItsBudget) {
    test::ServerOptions options;
    // Makes the server send slowly. The greeting is 4 + 150 + 2 = 156 bytes even before
    // encryption, long enough to be still arriving when the client's time is up.
    options.trickle_ms = 40;
    ScriptedServer server(
        {StartTls(TestPki::Shared().Server()), Send("+OK " + std::string(150, 'r') + "\r\n")},
        options);
    auto pop = PopClient(server, kTlsImplicit);
    // Replaces the 2000 ms and two retries set by PopClient; otherwise the step would be allowed
    // far more time than this test grants.
    pop->Timeout(Value(100));
    pop->TimeoutRetries(Value(3));
    bool connected = true;
    // A steady clock is not moved by changes to the system time, so the measured span can be
    // trusted to be elapsed time.
    const auto start = std::chrono::steady_clock::now();
    connected = pop->Logon();
    // The limit is generous compared with 100 ms and three retries, to leave room for the
    // handshake and a busy machine, yet it still catches a client that starts its wait anew
    // whenever some bytes arrive.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_FALSE(connected);
    EXPECT_EQ(pop->Error(), platform::wsa::kTimedOut);
    server.Finish();
}

// Each case runs one SASL exchange right after the greeting. Under implicit TLS the client goes
// straight to AUTH here, without asking for CAPA first.
TEST(PopTls, SaslLogonAndTheServersWordsOnRefusal) {
    // The exchange holds the steps after the greeting. The reply is the text expected from
    // ErrorMsg, also for an accepted log-on, since ErrorMsg hands back the server's last reply
    // even when there is no error.
    struct Case {
        const char* name;
        const char* mechanism;
        std::vector<Step> exchange;
        bool accepted;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"plain accepted",
         "PLAIN",
         {Expect("AUTH PLAIN " + std::string(kPlainAnn) + "\r\n"), Send("+OK Logged in.\r\n")},
         true,
         "+OK Logged in.\r\n"},
        {"plain refused",
         "PLAIN",
         {Expect("AUTH PLAIN " + std::string(kPlainAnn) + "\r\n"),
          Send("-ERR [AUTH] Authentication failed.\r\n")},
         false,
         "-ERR [AUTH] Authentication failed.\r\n"},
        {"token refused",
         "XOAUTH2",
         {Expect("AUTH XOAUTH2 " + std::string(kXoauthAnn) + "\r\n"),
          Send("+ " + std::string(kTokenChallenge) + "\r\n"), Expect("\r\n"),
          Send("-ERR [AUTH] Authentication failed.\r\n")},
         false,
         "-ERR [AUTH] Authentication failed.\r\n{\"status\":\"401\",\"schemes\":\"bearer\"}\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Script joins the common opening and the case's exchange into one list of steps.
        ScriptedServer server(
            Script({{StartTls(TestPki::Shared().Server()), Send("+OK ready\r\n")}, c.exchange}));
        auto pop = PopClient(server, kTlsImplicit);
        pop->AuthMechanism(Value(c.mechanism));
        auto socket = test::RecordSends(*pop);
        socket->Timeout(Value(2000));
        EXPECT_EQ(pop->Logon(), c.accepted);
        // A refused token gives the same code as a refused password; the difference shows in the
        // text.
        EXPECT_EQ(pop->Error(), c.accepted ? 0u : kErrorIncorrectPassword);
        EXPECT_EQ(pop->ErrorMsg(), c.reply);
        ExpectMasked(socket->announced);
        EXPECT_TRUE(server.Finish());
    }
}

// ---- IMAP ---------------------------------------------------------------------------------

std::shared_ptr<CImap> ImapClient(const ScriptedServer& server, std::int32_t mode) {
    // The constructor is given no port, so it is set separately before the client connects.
    auto imap = std::make_shared<CImap>(Value("127.0.0.1"), Value("ann"), Value("s3cret"));
    imap->RemotePort(Value(server.port()));
    imap->AuthToken(Value("tok123"));
    imap->Mailbox(Value(""));
    TrustTestCa(*imap, mode);
    return imap;
}

// Command tags start at 1001 and go up by one with each command. The client asks for CAPABILITY
// although the greeting already lists the capabilities.
const std::vector<Step> kImapOffer = {
    Send("* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n"), Expect("1001 CAPABILITY\r\n"),
    Send("* CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED\r\n1001 OK done\r\n")};

// The tags run on across the handshake: 1002 for STARTTLS, 1003 for the second CAPABILITY, 1004
// for AUTHENTICATE. The credentials follow on an untagged line of their own once the server has
// sent "+". The forged AUTH=EVIL comes in the go-ahead's packet and must not survive the
// handshake.
TEST(ImapTls, StartTlsThenCapabilityAgainThenAuthenticatePlain) {
    ScriptedServer server(
        Script({kImapOffer,
                {Expect("1002 STARTTLS\r\n"),
                 Send("1002 OK Begin TLS now\r\n* CAPABILITY IMAP4rev1 AUTH=EVIL\r\n"),
                 StartTls(TestPki::Shared().Server()), Expect("1003 CAPABILITY\r\n"),
                 Send("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n1003 OK done\r\n"),
                 Expect("1004 AUTHENTICATE PLAIN\r\n"), Send("+ \r\n"),
                 Expect(std::string(kPlainAnn) + "\r\n"), Send("1004 OK Logged in\r\n")}}));
    auto imap = ImapClient(server, kTlsStartTls);
    imap->AuthMechanism(Value("PLAIN"));
    auto socket = test::RecordSends(*imap);
    socket->Timeout(Value(2000));
    ASSERT_TRUE(imap->Logon()) << imap->ErrorMsg();
    // Keeps the untagged line and leaves out the tagged "1003 OK".
    EXPECT_EQ(imap->Capabilities(), "* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n");
    // The whole line is the secret here, so nothing but the mask is announced; in SMTP the command
    // and mechanism stay readable.
    EXPECT_TRUE(Announced(socket->announced, "****\r\n"));
    ExpectMasked(socket->announced);
    EXPECT_TRUE(server.Finish());
}

// The server sends "+" twice: the first invites the token, the second carries the challenge and is
// answered with an empty line. After that comes the tagged NO that ends the command.
TEST(ImapTls, RefusedTokenIsAFailedLogonWithTheServersWords) {
    ScriptedServer server({StartTls(TestPki::Shared().Server()), Send("* OK ready\r\n"),
                           Expect("1001 AUTHENTICATE XOAUTH2\r\n"), Send("+ \r\n"),
                           Expect(std::string(kXoauthAnn) + "\r\n"),
                           Send("+ " + std::string(kTokenChallenge) + "\r\n"), Expect("\r\n"),
                           Send("1001 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")});
    auto imap = ImapClient(server, kTlsImplicit);
    imap->AuthMechanism(Value("XOAUTH2"));
    EXPECT_FALSE(imap->Logon());
    EXPECT_EQ(imap->Error(), kErrorIncorrectPassword);
    // The decoded challenge stands before the tagged line, the other way round from SMTP and POP3.
    EXPECT_EQ(imap->ErrorMsg(),
              "{\"status\":\"401\",\"schemes\":\"bearer\"}\r\n"
              "1001 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
    EXPECT_TRUE(server.Finish());
}

// ---- every client ---------------------------------------------------------------------------

// Implicit TLS to a peer whose certificate does not prove the host: nothing is sent at all.
TEST(MailTls, UnverifiablePeerGetsNoByteFromAnyClient) {
    // Holds the identity by reference; it belongs to the shared TestPki, which outlives the loop.
    struct Peer {
        const char* name;
        const TlsIdentity& identity;
        std::uint32_t error;
    };
    const TestPki& pki = TestPki::Shared();
    // Each peer fails for one reason: a certificate for another host, one past its date, and one
    // from an authority that is not in the CA file. The exact code has to come through to the
    // client's Error.
    for (const Peer& peer : {Peer{"other host", pki.OtherHost(), tls_error::kHostNameMismatch},
                             Peer{"expired", pki.Expired(), tls_error::kCertificateDate},
                             Peer{"unknown CA", pki.UnknownCa(), tls_error::kUnknownAuthority}}) {
        SCOPED_TRACE(peer.name);
        {
            // Every client gets a server of its own, with a greeting that fits its protocol. The
            // greeting is scripted after the handshake, so a client that went on regardless would
            // have something to answer.
            ScriptedServer server({StartTls(peer.identity), Send("220 mx.test\r\n")});
            auto smtp = SmtpClient(server, kTlsImplicit);
            smtp->SecureSMTP(Value(true));
            EXPECT_FALSE(smtp->Connect());
            EXPECT_EQ(smtp->Error(), peer.error);
            server.Finish();
            // The handshake itself does not count as received: the client has to send its part of
            // it before it can see the certificate at all.
            EXPECT_EQ(server.Received(), "");
        }
        {
            ScriptedServer server({StartTls(peer.identity), Send("+OK ready\r\n")});
            auto pop = PopClient(server, kTlsImplicit);
            EXPECT_FALSE(pop->Logon());
            EXPECT_EQ(pop->Error(), peer.error);
            server.Finish();
            EXPECT_EQ(server.Received(), "");
        }
        {
            ScriptedServer server({StartTls(peer.identity), Send("* OK ready\r\n")});
            auto imap = ImapClient(server, kTlsImplicit);
            EXPECT_FALSE(imap->Logon());
            EXPECT_EQ(imap->Error(), peer.error);
            server.Finish();
            EXPECT_EQ(server.Received(), "");
        }
    }
}

// STARTTLS required but not to be had: the step fails, and nothing after it goes out (the SMTP
// client greets and closes; the others send no user name).
TEST(MailTls, RequiredStartTlsThatCannotBeHadSendsNothingMore) {
    enum class Protocol { Smtp, Pop, Imap };
    // The field sent is everything the client may put on the wire, compared as a whole, so a stray
    // user name or QUIT would fail the case. The reason is the exact text of ErrorMsg.
    struct Case {
        const char* name;
        Protocol protocol;
        std::vector<Step> script;
        std::string sent;
        std::string reason;
    };
    // Shared by SMTP and IMAP; the POP3 cases spell out their text because the command is called
    // STLS there.
    const std::string not_offered = "STARTTLS required, but the server does not offer it\r\n";
    // The cases cover three ways to fail: the extension is not offered, the server refuses the
    // command, or the handshake fails on the certificate. A refusal repeats the server's own line,
    // so "454 4.7.0 TLS not available" follows "STARTTLS refused: ". A POP3 server that rejects
    // CAPA counts as one that does not offer STLS.
    const std::vector<Case> cases = {
        {"SMTP not offered",
         Protocol::Smtp,
         {Send("220 mx.test\r\n"), Expect("EHLO client.test\r\n"),
          Send("250-mx.test\r\n250 AUTH LOGIN PLAIN\r\n")},
         "EHLO client.test\r\n",
         not_offered},
        {"SMTP refused", Protocol::Smtp,
         Script({kSmtpOffer, {Expect("STARTTLS\r\n"), Send("454 4.7.0 TLS not available\r\n")}}),
         "EHLO client.test\r\nSTARTTLS\r\n", "STARTTLS refused: 454 4.7.0 TLS not available\r\n"},
        {"SMTP handshake refused", Protocol::Smtp,
         Script({kSmtpOffer,
                 {Expect("STARTTLS\r\n"), Send("220 go ahead\r\n"),
                  StartTls(TestPki::Shared().OtherHost())}}),
         "EHLO client.test\r\nSTARTTLS\r\n", "certificate verify failed: host name mismatch\r\n"},
        {"POP3 not offered",
         Protocol::Pop,
         {Send("+OK POP3 ready\r\n"), Expect("CAPA\r\n"), Send("+OK\r\nUSER\r\n.\r\n")},
         "CAPA\r\n",
         "STLS required, but the server does not offer it\r\n"},
        {"POP3 without CAPA",
         Protocol::Pop,
         {Send("+OK POP3 ready\r\n"), Expect("CAPA\r\n"), Send("-ERR unknown command\r\n")},
         "CAPA\r\n",
         "STLS required, but the server does not offer it\r\n"},
        {"POP3 refused", Protocol::Pop,
         Script({kPopOffer, {Expect("STLS\r\n"), Send("-ERR TLS not now\r\n")}}),
         "CAPA\r\nSTLS\r\n", "STLS refused: -ERR TLS not now\r\n"},
        {"IMAP not offered",
         Protocol::Imap,
         {Send("* OK ready\r\n"), Expect("1001 CAPABILITY\r\n"),
          Send("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n1001 OK done\r\n")},
         "1001 CAPABILITY\r\n",
         not_offered},
        {"IMAP refused", Protocol::Imap,
         Script({kImapOffer, {Expect("1002 STARTTLS\r\n"), Send("1002 NO not today\r\n")}}),
         "1001 CAPABILITY\r\n1002 STARTTLS\r\n", "STARTTLS refused: 1002 NO not today\r\n"},
        {"IMAP expired certificate", Protocol::Imap,
         Script({kImapOffer,
                 {Expect("1002 STARTTLS\r\n"), Send("1002 OK go\r\n"),
                  StartTls(TestPki::Shared().Expired())}}),
         "1001 CAPABILITY\r\n1002 STARTTLS\r\n",
         "certificate verify failed: certificate has expired\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        // The branches leave their client here, so that the checks after them are written once for
        // the three protocols.
        std::shared_ptr<CMailAbstract> client;
        // Starts as true, so the check below can only pass if the branch has stored a failure.
        bool result = true;
        if (c.protocol == Protocol::Smtp) {
            auto smtp = SmtpClient(server, kTlsStartTls);
            smtp->SecureSMTP(Value(true));
            // The message has a sender and a recipient, which leaves the TLS step as the cause of
            // the failure; the expected reason confirms it.
            auto email = std::make_shared<CEmail>();
            email->cDestList = "bob@x.test";
            email->FromAddress(Value("ann@x.test"));
            smtp->Email(Value(email));
            // SendMail makes the connection itself and closes the client again when that fails,
            // which is why lOpen is false afterwards.
            result = smtp->SendMail();
            EXPECT_FALSE(smtp->lOpen);
            client = smtp;
        } else if (c.protocol == Protocol::Pop) {
            auto pop = PopClient(server, kTlsStartTls);
            result = pop->Logon();
            client = pop;
        } else {
            auto imap = ImapClient(server, kTlsStartTls);
            result = imap->Logon();
            client = imap;
        }
        EXPECT_FALSE(result);
        // The code differs with the cause, so it is just required not to be 0; the text is what
        // tells the cases apart.
        EXPECT_NE(client->Error(), 0u);
        EXPECT_EQ(client->ErrorMsg(), c.reason);
        server.Finish();
        EXPECT_EQ(server.Received(), c.sent);
    }
}

TEST(MailTls, HostNameGivenToRemoteHostIsTheOneChecked) {
    // RemoteHost keeps the address "localhost" resolves to; the certificate is checked against
    // the name. A certificate for another name fails even though the address is the same.
    for (const bool other : {false, true}) {
        SCOPED_TRACE(other ? "other host's certificate" : "localhost's certificate");
        const TestPki& pki = TestPki::Shared();
        ScriptedServer server(
            {StartTls(other ? pki.OtherHost() : pki.Server()), Send("+OK ready\r\n")});
        auto pop = PopClient(server, kTlsImplicit);
        // Replaces the numeric address given by PopClient with a name, which the client has to
        // remember for the certificate check.
        pop->RemoteHost(Value("localhost"));
        EXPECT_EQ(pop->RemoteHost(), "127.0.0.1");
        // Connect is handed the resolved address, not the name. It succeeds only with the
        // certificate for localhost, which shows that the name given earlier is still the one
        // compared.
        EXPECT_EQ(pop->Connect(Value(pop->RemoteHost())), !other);
        EXPECT_EQ(pop->Error(), other ? tls_error::kHostNameMismatch : 0u) << pop->ErrorMsg();
        server.Finish();
    }
}

// A NUL, CR or LF in a field of the PLAIN or XOAUTH2 response (or XOAUTH2's separator 0x01)
// would shift its fields: the log-on fails before the client connects.
TEST(MailTls, SaslCredentialThatWouldShiftItsFieldsIsNeverSent) {
    // One bad field per entry: either the user or the secret holds the character that would break
    // the response.
    struct Credential {
        const char* name;
        const char* mechanism;
        std::string user;
        std::string secret;  // the password for PLAIN, the token for XOAUTH2
    };
    using namespace std::string_literals;
    // The s suffix keeps the characters after a NUL, where a plain literal would end at "ann".
    // With it, the PLAIN response would read NUL, ann, NUL, admin, NUL, s3cret, so "admin" would
    // land in the password's place. The literal with \x01 is split in two because the "a" of
    // "auth" would otherwise be read as another hex digit.
    const std::vector<Credential> credentials = {
        {"PLAIN user with NUL", "PLAIN", "ann\0admin"s, "s3cret"},
        {"PLAIN password with NUL", "PLAIN", "ann", "s3\0cret"s},
        {"PLAIN password with LF", "PLAIN", "ann", "s3cret\nQUIT"},
        {"PLAIN user with CR", "PLAIN", "ann\r", "s3cret"},
        {"XOAUTH2 token with separator", "XOAUTH2", "ann", "tok\x01" "auth=Bearer x"},
        {"XOAUTH2 user with NUL", "XOAUTH2", "ann\0"s, "tok123"},
        {"XOAUTH2 token with CR LF", "XOAUTH2", "ann", "tok\r\n123"},
    };
    for (const char* protocol : {"SMTP", "POP3", "IMAP"}) {
        for (const Credential& c : credentials) {
            SCOPED_TRACE(std::string(protocol) + ": " + c.name);
            // No script: a client that connected would wait in vain for a greeting.
            ScriptedServer server({});
            // One of the two is set in each round. The IMAP client fits into the CPop pointer, so
            // it shares the POP3 path below.
            std::shared_ptr<CSmtp> smtp;
            std::shared_ptr<CPop> pop;
            if (protocol == std::string_view("SMTP")) smtp = SmtpClient(server, kTlsNone);
            if (protocol == std::string_view("POP3")) pop = PopClient(server, kTlsNone);
            if (protocol == std::string_view("IMAP")) pop = ImapClient(server, kTlsNone);
            // The cast gives both arms of the conditional a common type.
            CMailAbstract* client = smtp ? static_cast<CMailAbstract*>(smtp.get()) : pop.get();
            client->AuthMechanism(Value(c.mechanism));
            client->UserName(Value(c.user));
            // The field the mechanism does not use gets an ordinary value, so the refusal can only
            // come from the one under test.
            client->Password(Value(std::string(c.mechanism) == "PLAIN" ? c.secret : "s3cret"));
            client->AuthToken(Value(std::string(c.mechanism) == "XOAUTH2" ? c.secret : "tok123"));
            bool result = true;
            if (smtp) {
                // Needed for SMTP, since Connect would otherwise not log on and would not look at
                // the credentials. The other two clients are asked to log on directly.
                smtp->SecureSMTP(Value(true));
                result = smtp->Connect();
            } else {
                result = pop->Logon();
            }
            EXPECT_FALSE(result);
            // The same code for each protocol and credential. The mode is kTlsNone, so it cannot
            // stem from a missing or failed handshake.
            EXPECT_EQ(client->Error(), 10022u);
            EXPECT_TRUE(client->ErrorMsg().starts_with("Log-on not sent: the user name or "))
                << client->ErrorMsg();
            server.Finish();
            // Together with the empty script this shows that the refusal comes before anything is
            // sent, with no greeting to wait for.
            EXPECT_EQ(server.Received(), "");
        }
    }
}

// Reads the defaults first, then writes by name and reads back both by name and through the C++
// methods, so the two ways are shown to reach the same settings.
TEST(MailTls, PropertiesByNameAndTheirChecks) {
    // Held by a shared pointer because access by name takes the object pointer, while the
    // reference serves the direct calls.
    auto object = std::make_shared<CPop>(Value("127.0.0.1"));
    CPop& pop = *object;
    EXPECT_EQ(pop.TlsMode(), kTlsNone);
    EXPECT_TRUE(pop.TlsVerify());
    EXPECT_EQ(pop.AuthMechanism(), "LOGIN");
    IVarPut(object, Symbol("TlsMode"), Value(kTlsImplicit));
    IVarPut(object, Symbol("TlsVerify"), Value(false));
    IVarPut(object, Symbol("TlsCaFile"), Value("/etc/ca.pem"));
    IVarPut(object, Symbol("TlsCaFolder"), Value("/etc/ca"));
    // Written in lower case and read back below as "XOAUTH2": the name is stored in upper case.
    IVarPut(object, Symbol("AuthMechanism"), Value("xoauth2"));
    EXPECT_EQ(IVarGet(object, Symbol("TlsMode")).AsInt(), kTlsImplicit);
    EXPECT_FALSE(IVarGet(object, Symbol("TlsVerify")).AsBool());
    EXPECT_EQ(pop.TlsTrust().ca_file, "/etc/ca.pem");
    EXPECT_EQ(pop.TlsTrust().ca_folder, "/etc/ca");
    EXPECT_EQ(IVarGet(object, Symbol("AuthMechanism")).AsString(), "XOAUTH2");
    // Values of the wrong kind or out of range change nothing.
    EXPECT_EQ(pop.TlsMode(Value(3)), kTlsImplicit);
    // Text is not converted, even when it reads as a number; the mode set by name above stays.
    EXPECT_EQ(pop.TlsMode(Value("2")), kTlsImplicit);
    // The number 1 is not taken for true, so verification stays as it was set by name.
    EXPECT_FALSE(pop.TlsVerify(Value(1)));
    // A mechanism the client does not know leaves the earlier choice in place; it does not fall
    // back to the default LOGIN.
    EXPECT_EQ(pop.AuthMechanism(Value("CRAM-MD5")), "XOAUTH2");
}

}  // namespace
}  // namespace tessel
