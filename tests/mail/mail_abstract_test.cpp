/*
 * Checks what CMailAbstract gives to mail clients before any protocol is added: its settings, host
 * resolving, error texts, sending, closing and reopening. Tests that need a peer start a
 * ScriptedServer with the lines it expects and sends, then connect a TestClient to the port the
 * server reports. What reached the peer is read from the server; what was announced is read from
 * the notes of the client or of a recording socket.
 */
#include "tessel/mail/mail_abstract.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/recording_socket.hpp"
#include "support/scripted_server.hpp"
#include "tessel/runtime/registry.hpp"

namespace tessel {
namespace {

namespace wsa = platform::wsa;
using test::ScriptedServer;
using test::StatusNote;
using test::StatusRecordingSocket;

// Makes __SendLine callable from the tests and adds ways to connect, swap the socket and set the
// reply without a protocol class.
class TestClient : public CMailAbstract {
  public:
    using CMailAbstract::__SendLine;
    using CMailAbstract::CMailAbstract;
    // The text arrives as a view, so the note takes its own copy and stays valid after the call.
    Value InternetStatus(std::uint32_t, std::uint32_t code, std::string_view text,
                         std::uint32_t length) override {
        notes.push_back(StatusNote{code, std::string(text), length});
        return true;
    }
    // Connects the client's socket (the base leaves connecting to each protocol).
    bool ConnectTo(const ScriptedServer& server) {
        // Uses the server's port, not RemotePort(), so the 25 or 110 given to the constructor does
        // not matter for the connection.
        return oSocket->Connect(RemoteHost(), server.port());
    }
    // Puts a recording socket in place of the plain one.
    StatusRecordingSocket& RecordSocket() {
        // Call this before ConnectTo: the socket held until now is dropped along with its
        // connection. The reference returned is valid as long as oSocket keeps this socket.
        auto socket = std::make_shared<StatusRecordingSocket>();
        StatusRecordingSocket& ref = *socket;
        oSocket = std::move(socket);
        return ref;
    }
    void SetReply(std::string reply) { reply_string_ = std::move(reply); }
    std::vector<StatusNote> notes;
};

TEST(MailAbstract, ConstructionOpensTheSocketAndTakesTheSettings) {
    const CMailAbstract client(110, "127.0.0.1");
    EXPECT_TRUE(client.lOpen);
    ASSERT_NE(client.oSocket, nullptr);
    EXPECT_EQ(client.oSocket->Status(), CSocket::kIdle);
    EXPECT_EQ(client.RemotePort(), 110);
    EXPECT_EQ(client.RemoteHost(), "127.0.0.1");
    EXPECT_EQ(client.DomainName(), LocalHostName());
    EXPECT_FALSE(client.DomainName().empty());
    EXPECT_EQ(client.Error(), 0u);

    // With the kinds swapped, the text "110" is not read as a number and 127 is not turned into
    // text; both settings end up empty.
    const CMailAbstract wrong_kinds("110", 127);
    EXPECT_EQ(wrong_kinds.RemotePort(), 0);
    EXPECT_EQ(wrong_kinds.RemoteHost(), "");
}

TEST(MailAbstract, SettersIgnoreValuesOfTheWrongKind) {
    CMailAbstract client(25, "127.0.0.1");
    EXPECT_EQ(client.RemoteHost(42), "127.0.0.1");
    EXPECT_EQ(client.RemotePort("x"), 25);
    // 70000 - 65536 = 4464, so an oversized port wraps round instead of being refused.
    EXPECT_EQ(client.RemotePort(70000), 70000 % 65536);  // kept in 16 bits
    EXPECT_EQ(client.Error(12014), 12014u);
    EXPECT_EQ(client.Error("x"), 12014u);
    // No time-out has been set yet, so the refused value shows the default of 500.
    EXPECT_EQ(client.Timeout("x"), 500);
    EXPECT_EQ(client.Timeout(2000), 2000);
    EXPECT_EQ(client.oSocket->Timeout(), 2000);
    // TimeoutRetries reaches the socket's count, not its time-out.
    EXPECT_EQ(client.TimeoutRetries(3), 3);
    EXPECT_EQ(client.oSocket->TimeoutRetries(), 3);
    EXPECT_EQ(client.oSocket->Timeout(), 2000);
    EXPECT_EQ(client.TimeoutRetries(Value()), 3);
    // These three store any value as text.
    EXPECT_EQ(client.UserName("joe"), "joe");
    EXPECT_EQ(client.Password(1234), "1234");
    EXPECT_EQ(client.DomainName("example.org"), "example.org");
}

TEST(MailAbstract, ResolveHostKeepsNumericAddressesAndResolvesNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.168.1.20", "192.168.1.20"},
        {"1host.example", "1host.example"},  // first label starts with digits: left for later
        {"localhost", "127.0.0.1"},          // no dot: resolved
        {"no-such-host.invalid", ""},        // non-numeric first label: resolved, and fails
        {"", ""},
    };
    for (const auto& [host, expected] : cases) EXPECT_EQ(ResolveHost(host), expected) << host;

    CMailAbstract client(25, "localhost");
    EXPECT_EQ(client.RemoteHost(), "127.0.0.1");
    EXPECT_EQ(client.RemoteHost("no-such-host.invalid"), "");
}

TEST(MailAbstract, ErrorMsgPrefersTheServersReply) {
    ScriptedServer server({test::Send("-ERR mailbox locked\r\n")});
    TestClient client(110, "127.0.0.1");
    ASSERT_TRUE(client.ConnectTo(server));
    EXPECT_TRUE(client.RecvRemote());
    EXPECT_EQ(client.ReplyString(), "-ERR mailbox locked\r\n");
    // This code has a text of its own, as seen below, but a reply that is not empty wins.
    client.Error(12223);
    EXPECT_EQ(client.ErrorMsg(), "-ERR mailbox locked\r\n");

    client.SetReply("");
    // Without a reply the text depends on the code: the system's words for a socket error, a fixed
    // text for 12223, and "Session Error" with the number for 0 and 4242.
    client.Error(wsa::kTimedOut);
    EXPECT_EQ(client.ErrorMsg(), SystemErrorText(wsa::kTimedOut, "unused"));
    EXPECT_TRUE(client.ErrorMsg().ends_with("\r\n"));
    client.Error(12223);
    EXPECT_EQ(client.ErrorMsg(), "Logon failed");
    client.Error(0);
    EXPECT_EQ(client.ErrorMsg(), "Session Error 0");
    client.Error(4242);
    EXPECT_EQ(client.ErrorMsg(), "Session Error 4242");
}

TEST(MailAbstract, SendRemoteAndSendDataTakeOnlyStrings) {
    // SendRemote sends its string as it stands, while SendData adds the line end: "hello" arrives
    // as "hello\r\n".
    ScriptedServer server({test::Expect("NOOP\r\n"), test::Expect("hello\r\n")});
    TestClient client(25, "127.0.0.1");
    ASSERT_TRUE(client.ConnectTo(server));
    EXPECT_FALSE(client.SendRemote(42));
    EXPECT_FALSE(client.SendData(Value()));
    EXPECT_TRUE(client.SendRemote("NOOP\r\n"));
    EXPECT_TRUE(client.SendData("hello"));
    EXPECT_TRUE(server.Finish());
    EXPECT_EQ(server.Received(), "NOOP\r\nhello\r\n");
}

TEST(MailAbstract, SecretsAreSentButNotAnnounced) {
    ScriptedServer server({test::Expect("PASS s3cret\r\n")});
    TestClient client(110, "127.0.0.1");
    StatusRecordingSocket& socket = client.RecordSocket();
    ASSERT_TRUE(client.ConnectTo(server));
    // Connecting may leave notes of its own; clearing them lets the count below stand for the one
    // send.
    socket.notes.clear();
    // The first text goes to the server, the second is what the socket announces, with "S: " in
    // front.
    EXPECT_TRUE(client.__SendLine("PASS s3cret\r\n", "PASS ****\r\n"));
    EXPECT_TRUE(server.Finish());
    ASSERT_EQ(socket.notes.size(), 1u);
    EXPECT_EQ(socket.notes[0].text, "S: PASS ****\r\n");
}

TEST(MailAbstract, FailedSendsReturnFalseWithTheSocketsError) {
    // The server resets only once the client's line shows that the connect has completed.
    ScriptedServer server({test::Expect("NOOP\r\n"), test::Reset()});
    TestClient client(25, "127.0.0.1");
    ASSERT_TRUE(client.ConnectTo(server));
    ASSERT_TRUE(client.SendRemote("NOOP\r\n"));
    client.notes.clear();
    // Its result does not matter. Without this read the next send could still succeed locally,
    // because the reset might not have been noticed.
    client.RecvRemote();  // sees the reset
    EXPECT_FALSE(client.SendRemote("QUIT\r\n"));
    EXPECT_NE(client.Error(), 0u);
    EXPECT_EQ(client.Error(), client.oSocket->Error());
    EXPECT_FALSE(client.SendRaw("data"));
    EXPECT_NE(client.Error(), 0u);
    // A failed SendRaw must not announce a completion.
    EXPECT_TRUE(client.notes.empty());

    // This client was never connected; even with no retries the send has to come back with false.
    TestClient no_retries(25, "127.0.0.1");
    no_retries.TimeoutRetries(0);
    EXPECT_FALSE(no_retries.SendRemote("NOOP\r\n"));
}

TEST(MailAbstract, SendRawAnnouncesCompletionToTheClient) {
    ScriptedServer server({test::Expect("raw bytes")});
    TestClient client(25, "127.0.0.1");
    ASSERT_TRUE(client.ConnectTo(server));
    EXPECT_TRUE(client.SendRaw("raw bytes"));
    EXPECT_EQ(client.Error(), 0u);
    // The length in the note is that of the data sent, 9 for "raw bytes", not that of the
    // announced text.
    EXPECT_EQ(client.notes, (std::vector<StatusNote>{{31, "Send raw Complete", 9}}));
    EXPECT_TRUE(server.Finish());
}

TEST(MailAbstract, CloseReleasesTheSocketAndOpenMakesANewOne) {
    CMailAbstract client(25, "127.0.0.1");
    // This second owner keeps the old socket alive after Close, so its status can be read and the
    // new socket cannot reuse its address.
    const std::shared_ptr<CSocket> first = client.oSocket;
    EXPECT_TRUE(client.Open());
    EXPECT_EQ(client.oSocket, first);  // already open: nothing new
    EXPECT_TRUE(client.Close());
    EXPECT_FALSE(client.lOpen);
    EXPECT_EQ(first->Status(), CSocket::kNoSocket);
    EXPECT_FALSE(client.Close());
    EXPECT_FALSE(client.SendRemote("NOOP\r\n"));
    EXPECT_TRUE(client.Open());
    ASSERT_NE(client.oSocket, nullptr);
    EXPECT_NE(client.oSocket, first);
    EXPECT_EQ(client.oSocket->Status(), CSocket::kIdle);
}

TEST(MailAbstract, LateBoundAccessReachesTheProperties) {
    const ObjectPtr client = CreateInstance("CMailAbstract", {119, "127.0.0.1"});
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(IVarGet(client, "RemotePort"), Value(119));
    IVarPut(client, "TimeoutRetries", 4);
    EXPECT_EQ(IVarGet(client, "TimeoutRetries"), Value(4));
    EXPECT_EQ(IVarGet(client, "lOpen"), Value(true));
    // The check for strings also holds for a call by name: 7 is refused with false.
    EXPECT_EQ(Send(client, "SendRemote", {7}), Value(false));
    EXPECT_EQ(Send(client, "Close"), Value(true));
}

}  // namespace
}  // namespace tessel
