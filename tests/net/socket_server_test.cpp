// Server and datagram operations, StdSocket forwarding, construction and late binding.
#include <gtest/gtest.h>

#include <string>

#include "support/recording_socket.hpp"
#include "tessel/net/socket.hpp"
#include "tessel/platform/system/system_messages.hpp"
#include "tessel/runtime/registry.hpp"

namespace tessel {
namespace {

using test::StatusNote;
using test::StatusRecordingSocket;
namespace wsa = platform::wsa;

TEST(SocketServer, ListensAcceptsAndNamesBothEnds) {
    CSocket listener;
    // Port 0 lets the system pick a free port, so the test depends on no fixed number. GetSockName
    // below reads back the port that the client needs.
    ASSERT_TRUE(listener.Bind(0, "127.0.0.1"));
    // Even with a backlog of 0 the system has to hold one finished connection, because the client
    // connects on this same thread before Accept is called.
    ASSERT_TRUE(listener.Listen(0));
    EXPECT_EQ(listener.Status(), CSocket::kListening);
    std::string address;
    std::uint16_t port = 0;
    ASSERT_TRUE(listener.GetSockName(address, port));
    EXPECT_EQ(address, "127.0.0.1");
    ASSERT_NE(port, 0);

    CSocket client;
    ASSERT_TRUE(client.Connect("127.0.0.1", port));  // the handshake completes in the backlog
    const std::shared_ptr<CSocket> accepted = listener.Accept();
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->Status(), CSocket::kConnected);
    EXPECT_EQ(accepted->nSocketType, platform::kSocketStream);
    // An accepted socket already has its receive buffer size. A socket that was merely constructed
    // reports 0, as the construction test shows.
    EXPECT_GT(accepted->RcvBufSize(), 0);

    // SendLine returns the line's length plus 4: "ping\r\n" is 6 bytes, so the result is 10.
    EXPECT_EQ(client.SendLine("ping\r\n"), 10);
    EXPECT_EQ(accepted->GetLine(), "ping\r\n");
    std::string peer;
    std::uint16_t peer_port = 0;
    ASSERT_TRUE(accepted->GetPeerName(peer, peer_port));
    std::string client_address;
    std::uint16_t client_port = 0;
    // The client was never bound, so the system chose its port during Connect. Both ends must name
    // that same port.
    ASSERT_TRUE(client.GetSockName(client_address, client_port));
    EXPECT_EQ(peer, "127.0.0.1");
    EXPECT_EQ(peer_port, client_port);
}

TEST(SocketServer, AcceptThatWouldBlockIsNotAFailure) {
    CSocket listener;
    ASSERT_TRUE(listener.Bind(0, ""));
    ASSERT_TRUE(listener.Listen(1));
    listener.Timeout(50);  // applied to the handle at once: accept gives up
    // No client connects, so the 50 ms run out. The null result comes with an unchanged kListening
    // status, and the caller can simply call Accept again.
    EXPECT_EQ(listener.Accept(), nullptr);
    EXPECT_EQ(listener.Status(), CSocket::kListening);

    // This socket was neither bound nor told to listen, so here the null from Accept is a real
    // failure: it stores an error and moves the status to kFailed. Callers have to look at the
    // status to tell the two nulls apart.
    StatusRecordingSocket unlistened;
    EXPECT_EQ(unlistened.Accept(), nullptr);
    EXPECT_EQ(unlistened.Status(), CSocket::kFailed);
    EXPECT_EQ(unlistened.Error(), wsa::kInvalidArgument);

    std::string address;
    std::uint16_t port = 0;
    // A failed socket still answers GetPeerName, and the new error number replaces the one Accept
    // left.
    EXPECT_FALSE(unlistened.GetPeerName(address, port));
    EXPECT_EQ(unlistened.Error(), wsa::kNotConnected);
}

TEST(SocketDatagram, SendLineToAndGetLineFrom) {
    CSocket receiver(platform::kSocketDatagram);
    ASSERT_TRUE(receiver.Bind(0, "127.0.0.1"));
    std::string address;
    std::uint16_t port = 0;
    ASSERT_TRUE(receiver.GetSockName(address, port));

    CSocket sender(platform::kSocketDatagram);
    // SendLineTo returns the plain byte count, 5 for "hello", without the 4 that SendLine adds.
    EXPECT_EQ(sender.SendLineTo("hello", "127.0.0.1", port), 5);
    // Sending a datagram leaves the socket idle. The next call relies on that, since SendLineTo
    // refuses any other status.
    EXPECT_EQ(sender.Status(), CSocket::kIdle);
    EXPECT_EQ(sender.SendLineTo("by name", "localhost", port), 7);
    std::string from;
    std::uint16_t from_port = 0;
    // One receive delivers one datagram, so the two lines stay separate even if both are already
    // waiting.
    EXPECT_EQ(receiver.GetLineFrom(from, from_port), "hello");
    EXPECT_EQ(from, "127.0.0.1");
    EXPECT_EQ(receiver.GetLineFrom(from, from_port), "by name");
    std::string sender_address;
    std::uint16_t sender_port = 0;
    // The sender got its port from the system with its first datagram and keeps it, so the port
    // seen with the second datagram must match.
    ASSERT_TRUE(sender.GetSockName(sender_address, sender_port));
    EXPECT_EQ(from_port, sender_port);

    // Both datagrams have been read, so this receive runs out of time. Unlike an Accept that gives
    // up, it leaves the socket in kFailed.
    receiver.Timeout(50);
    EXPECT_EQ(receiver.GetLineFrom(from, from_port), "");
    EXPECT_EQ(receiver.Error(), wsa::kTimedOut);
    EXPECT_EQ(receiver.Status(), CSocket::kFailed);
}

// The order of calls matters: the first two refusals leave the socket idle, while the oversized
// line ends its usefulness and makes even a one-byte line fail afterwards.
TEST(SocketDatagram, SendLineToRefusals) {
    CSocket sender(platform::kSocketDatagram);
    EXPECT_EQ(sender.SendLineTo("", "127.0.0.1", 9), 0);
    // Clearing the last socket error first proves that the number checked below was set by this
    // call and is no leftover.
    platform::SetLastSocketError(0);
    // Names under .invalid are reserved and never resolve, so this fails the same way on any
    // network.
    EXPECT_EQ(sender.SendLineTo("x", "no-such-host.invalid", 9), 0);
    EXPECT_EQ(platform::LastSocketError(), wsa::kInvalidArgument);
    EXPECT_EQ(sender.Status(), CSocket::kIdle);
    // Too long for one datagram: refused rather than cut short.
    EXPECT_EQ(sender.SendLineTo(std::string(1024, 'x'), "127.0.0.1", 9), 0);
    EXPECT_EQ(sender.Error(), wsa::kMessageSize);
    // Only an idle socket sends.
    EXPECT_EQ(sender.SendLineTo("x", "127.0.0.1", 9), 0);
}

TEST(SocketConstruction, ArgumentsAreTakenOnlyWhenTheyFit) {
    // The type 9 is not taken over. The socket opens as a stream with the defaults: 500 ms per try
    // and 10 tries.
    const CSocket wrong_type(Value(9));
    EXPECT_EQ(wrong_type.nSocketType, platform::kSocketStream);
    EXPECT_EQ(wrong_type.Status(), CSocket::kIdle);
    EXPECT_TRUE(wrong_type.lStarted);
    EXPECT_EQ(wrong_type.Timeout(), 500);
    EXPECT_EQ(wrong_type.TimeoutRetries(), 10);
    EXPECT_EQ(wrong_type.RcvBufSize(), 0);

    const platform::SocketHandle handle = platform::OpenSocket(platform::kSocketStream);
    // With both a handle and a status given, the constructor takes the caller's word: the socket
    // reports kConnected although this handle was never connected.
    const CSocket adopted(1, handle, 5);
    EXPECT_EQ(adopted.hSocket, handle);
    EXPECT_EQ(adopted.Status(), CSocket::kConnected);

    const CSocket half_given(1, handle);  // a handle without a status is ignored
    EXPECT_NE(half_given.hSocket, handle);
    EXPECT_EQ(half_given.Status(), CSocket::kIdle);

    const CSocket bad_type(Value(-3));  // handed to the socket call, which refuses it
    // Construction does not throw when no socket can be opened. The caller learns of it from
    // kNoSocket and the detail text.
    EXPECT_EQ(bad_type.Status(), CSocket::kNoSocket);
    EXPECT_EQ(bad_type.cErrorDetail, "Unable to open a new socket.");
}

TEST(SocketProperties, SettersIgnoreValuesOfTheWrongKind) {
    CSocket socket;
    // The setters return the value in force after the call, so a rejected argument shows up as the
    // old value. The string "2000" is not converted and 1500 stays.
    EXPECT_EQ(socket.Timeout(1500), 1500);
    EXPECT_EQ(socket.Timeout("2000"), 1500);
    EXPECT_EQ(socket.TimeoutRetries(3), 3);
    EXPECT_EQ(socket.TimeoutRetries(Value()), 3);
    EXPECT_EQ(socket.Timeout(), 1500);
    EXPECT_EQ(socket.Error(10054), 10054u);
    // A logical value is not read as the number 1; the stored error stays 10054.
    EXPECT_EQ(socket.Error(true), 10054u);
    EXPECT_EQ(socket.ErrorMsg(), platform::SystemMessageText(10054));
    // The system has no text for this number, so ErrorMsg falls back to wording that contains the
    // number itself.
    EXPECT_EQ(socket.Error(424242), 424242u);
    EXPECT_EQ(socket.ErrorMsg(), "Socket Error 424242");
}

// A subclass that words its errors itself.
class WordySocket : public StatusRecordingSocket {
  public:
    std::string ErrorMsg() const override { return "bad address " + std::to_string(Error()); }
};

TEST(SocketProperties, ErrorTextsComeFromTheVirtualErrorMsg) {
    WordySocket socket;
    EXPECT_FALSE(socket.Bind(0, "not an address"));
    EXPECT_TRUE(socket.cErrorDetail.ends_with("\r\nbad address 10022")) << socket.cErrorDetail;
    // The note carries the overridden text and its length: "bad address " is 12 characters and
    // "10022" adds 5, which makes 17.
    EXPECT_EQ(socket.notes,
              (std::vector<StatusNote>{{wsa::kInvalidArgument, "bad address 10022", 17}}));
}

TEST(SocketLateBinding, RegisteredNamesReachTheSameCode) {
    const ObjectPtr socket = CreateInstance("CSocket", {2});
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(IVarGet(socket, "nSocketType"), Value(2));
    IVarPut(socket, "Timeout", 900);
    // The late-bound property follows the same rule as the typed setter: a string is ignored. The
    // next line still reads 900, through a name in different case.
    IVarPut(socket, "Timeout", "x");
    EXPECT_EQ(IVarGet(socket, "TIMEOUT"), Value(900));
    EXPECT_EQ(IVarGet(socket, "Status"), Value(1));
    // A datagram needs no listener on port 9; the result is the 2 bytes of "hi".
    EXPECT_EQ(Send(socket, "SendLineTo", {"hi", "127.0.0.1", 9}), Value(2));
    // Two empty slots take the place of the address and port that the typed call fills by
    // reference.
    Array args{Value(), Value()};
    EXPECT_EQ(Send(socket, "GetSockName", args), Value(true));
}

// An owner that records what its StdSocket passes on.
class Owner : public Object {
  public:
    std::vector<StatusNote> notes;
};

// The initializer runs before the tests start, so the class and its InternetStatus method are
// registered by the time a StdSocket needs them. The constant itself is not read.
const bool kOwnerRegistered =
    ClassDef<Owner>("TestSocketOwner")
        .Method("InternetStatus",
                [](Owner& owner, Array& a) {
                    // Arguments count from 1. The first is a context value that is not recorded;
                    // 2, 3 and 4 are the code, the text and its length.
                    owner.notes.push_back(StatusNote{
                        static_cast<std::uint32_t>(Arg(a, 2).AsInt()), Arg(a, 3).AsString(),
                        static_cast<std::uint32_t>(Arg(a, 4).AsInt())});
                    return Value(true);
                })
        .Register();

TEST(StdSocket, PassesNotificationsToItsOwner) {
    auto owner = std::make_shared<Owner>();
    test::ScriptedServer server({test::Send("hi\r\n")});
    auto socket = std::make_shared<StdSocket>(owner);
    const std::string started = "Socket " + std::to_string(socket->hSocket) + " started";
    ASSERT_FALSE(owner->notes.empty());
    // The constructor announces the start itself, so the owner has a note before Connect is
    // called.
    EXPECT_EQ(owner->notes.front(),
              (StatusNote{1, started, static_cast<std::uint32_t>(started.size())}));
    ASSERT_TRUE(socket->Connect("127.0.0.1", server.port()));
    EXPECT_EQ(socket->GetLine(), "hi\r\n");
    EXPECT_EQ(owner->notes.back(), (StatusNote{41, "R: hi\r\n", 7}));
    // One note from the start, three from Connect (20, 21, 21) and one from GetLine make 5.
    EXPECT_EQ(owner->notes.size(), 5u);
    // InternetStatus returns the socket it was called on.
    EXPECT_EQ(socket->InternetStatus(0, 99, "x", 1).As<StdSocket>(), socket);

    // An accepted handle starts with status 5.
    const platform::SocketHandle handle = platform::OpenSocket(platform::kSocketStream);
    StdSocket adopted(owner, 1, handle, 5);
    // The code of the start note is the initial status: 1 for the new idle socket above, 5 for
    // this one.
    EXPECT_EQ(owner->notes.back().code, 5u);
}

}  // namespace
}  // namespace tessel
