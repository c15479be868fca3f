/*
 * Checks the stream side of CSocket over loopback connections: what connecting, sending, receiving
 * and closing return, and which error, status and notifications they leave. A ScriptedServer plays
 * the peer from a list of steps, while a StatusRecordingSocket stores its notifications as code,
 * text and length in the notes list. ConnectTo joins the two and takes an optional time-out in
 * milliseconds and a number of tries; its own connect notes are not in the list the tests then
 * compare. Because several calls return an empty or shortened result both for an orderly end and
 * for a failure, the tests read Error straight after the call.
 */
#include "tessel/net/socket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/recording_socket.hpp"
#include "support/scripted_server.hpp"
#include "tessel/platform/system/system_messages.hpp"

namespace tessel {
namespace {

using test::ConnectTo;
using test::ScriptedServer;
using test::StatusNote;
using test::StatusRecordingSocket;
namespace wsa = platform::wsa;

std::string Port(const ScriptedServer& server) {
    return std::to_string(server.port());
}

// A loopback port nobody listens on.
std::uint16_t ClosedPort() {
    // The probe is bound but never listens, so a connect to its port is refused. Letting the
    // system choose the port avoids hitting a service that happens to run on a fixed one.
    CSocket probe;
    EXPECT_TRUE(probe.Bind(0, "127.0.0.1"));
    std::string address;
    std::uint16_t port = 0;
    EXPECT_TRUE(probe.GetSockName(address, port));
    return port;
}

TEST(SocketConnect, AnnouncesEachStepAndSetsUpTheBuffers) {
    ScriptedServer server({});
    StatusRecordingSocket socket;
    ASSERT_TRUE(socket.Connect("127.0.0.1", server.port()));
    const std::string connecting = "Connecting to Server 127.0.0.1, port " + Port(server);
    const std::string connected = "Connected to 127.0.0.1, port " + Port(server);
    // Code 20 goes out before the attempt and 21 twice after it. The third field is the length of
    // the text, trailing space included: "Connected to Server " counts 20.
    EXPECT_EQ(socket.notes, (std::vector<StatusNote>{
                                {20, connecting, static_cast<std::uint32_t>(connecting.size())},
                                {21, "Connected to Server ", 20},
                                {21, connected, static_cast<std::uint32_t>(connected.size())}}));
    EXPECT_EQ(socket.Status(), CSocket::kConnected);
    EXPECT_EQ(socket.Error(), 0u);
    EXPECT_GT(socket.RcvBufSize(), 0);
    EXPECT_GT(socket.SndBufSize(), 0);
    // Connect sizes the receive buffer to match RcvBufSize, so the two have to change together.
    EXPECT_EQ(socket.pRecvBuffer.size(), static_cast<std::size_t>(socket.RcvBufSize()));
    EXPECT_EQ(platform::AddressPort(socket.pRemoteAddr), server.port());
    // Only an idle socket connects.
    socket.notes.clear();
    // The refusal comes before the first announcement, which is why the list stays empty.
    EXPECT_FALSE(socket.Connect("127.0.0.1", server.port()));
    EXPECT_TRUE(socket.notes.empty());
}

TEST(SocketConnect, RefusedAttemptLeavesAFreshIdleSocketThatCanTryAgain) {
    StatusRecordingSocket socket;
    const std::uint16_t closed = ClosedPort();
    ASSERT_FALSE(socket.Connect("127.0.0.1", closed));
    EXPECT_EQ(socket.Error(), wsa::kConnectionRefused);
    // A refused connection is not final: the status returns to kIdle, which Connect requires for
    // another attempt.
    EXPECT_EQ(socket.Status(), CSocket::kIdle);
    const std::string message = socket.ErrorMsg();
    ASSERT_EQ(socket.notes.size(), 3u);
    // A failed attempt gives three notes: 20, then code 1 with this 18-character text, then the
    // error number with the system's message.
    EXPECT_EQ(socket.notes[1], (StatusNote{1, "Connection failed ", 18}));
    EXPECT_EQ(socket.notes[2], (StatusNote{wsa::kConnectionRefused, message,
                                           static_cast<std::uint32_t>(message.size())}));
    EXPECT_EQ(message, platform::SystemMessageText(wsa::kConnectionRefused));

    // The attempt's handle was replaced, so the next attempt starts clean.
    EXPECT_NE(socket.hSocket, platform::kInvalidSocket);
    ScriptedServer server({test::Send("hi\r\n")});
    ASSERT_TRUE(socket.Connect("127.0.0.1", server.port()));
    EXPECT_EQ(socket.GetLine(), "hi\r\n");
}

TEST(SocketConnect, ServerThatAcceptsTooLateGivesWaitTimeout) {
    test::UnansweredPort late;
    StatusRecordingSocket socket;  // the default time-out of 500 ms
    EXPECT_FALSE(socket.Connect("127.0.0.1", late.port()));
    // A connect that runs out of time reports kWaitTimeout, a different number from the kTimedOut
    // that receives and sends report. Code that checks for time-outs has to know both.
    EXPECT_EQ(socket.Error(), wsa::kWaitTimeout);
    EXPECT_EQ(socket.Status(), CSocket::kIdle);
    EXPECT_EQ(socket.Codes(), (std::vector<std::uint32_t>{20, 1, wsa::kWaitTimeout}));
    EXPECT_EQ(socket.ErrorMsg(), platform::SystemMessageText(wsa::kWaitTimeout));
}

TEST(SocketConnect, UnresolvableHostFailsTheSocketForGood) {
    StatusRecordingSocket socket;
    EXPECT_FALSE(socket.Connect("no-such-host.invalid", 25));
    // A failed lookup is treated more harshly than a refused connection: the status becomes
    // kFailed, and the later Connect to a valid address returns false.
    EXPECT_EQ(socket.Status(), CSocket::kFailed);
    EXPECT_EQ(socket.Error(), wsa::kHostNotFound);
    // The detail text starts with the error number and the place of failure and ends with ErrorMsg
    // on a line of its own. The line number in between is left out of the check, so that edits to
    // the socket code do not break the test.
    EXPECT_TRUE(socket.cErrorDetail.starts_with("Error: 11001 -- Connect Line #"))
        << socket.cErrorDetail;
    EXPECT_TRUE(socket.cErrorDetail.ends_with("\r\n" + socket.ErrorMsg()));
    // No note with code 1 appears here, unlike after a refused or timed-out attempt.
    EXPECT_EQ(socket.Codes(), (std::vector<std::uint32_t>{20, wsa::kHostNotFound}));
    EXPECT_FALSE(socket.Connect("127.0.0.1", 25));

    // An empty host (what an unresolvable RemoteHost leaves) fails with the same number, not
    // with whatever an earlier call left behind.
    StatusRecordingSocket unnamed;
    // With the last error cleared, kHostNotFound can only come from this Connect.
    platform::SetLastSocketError(0);
    EXPECT_FALSE(unnamed.Connect("", 25));
    EXPECT_EQ(unnamed.Error(), wsa::kHostNotFound);
    EXPECT_EQ(unnamed.Status(), CSocket::kFailed);
}

TEST(SocketConnect, NameIsResolvedWhenConnecting) {
    ScriptedServer server({test::Send("ok\r\n")});
    StatusRecordingSocket socket;
    ASSERT_TRUE(socket.Connect("localhost", server.port()));
    // The announcement keeps the host as the caller wrote it, not the address it resolved to.
    EXPECT_EQ(socket.notes.back().text, "Connected to localhost, port " + Port(server));
    EXPECT_EQ(socket.GetLine(), "ok\r\n");
}

TEST(SocketGetLine, ReturnsWhatOneReceiveDelivers) {
    // The first line arrives in two receives and the next two lines arrive in one. GetLine neither
    // joins nor splits them, so a caller that needs whole lines has to assemble them itself.
    ScriptedServer server({test::SendSplit({"250 hel", "lo\r\n"}), test::Pause(100),
                           test::Send("250 a\r\n250 b\r\n"), test::Close()});
    auto socket = ConnectTo(server);
    EXPECT_EQ(socket->GetLine(), "250 hel");
    EXPECT_EQ(socket->GetLine(), "lo\r\n");
    EXPECT_EQ(socket->GetLine(), "250 a\r\n250 b\r\n");
    EXPECT_EQ(socket->GetLine(), "");  // closed
    // An empty result with error 0 means that the peer closed; after a time-out the result is just
    // as empty, but the error is set.
    EXPECT_EQ(socket->Error(), 0u);
    EXPECT_EQ(socket->notes.front(), (StatusNote{41, "R: 250 hel", 10}));
    // The read that finds the connection closed is announced too, with the bare prefix of 3
    // characters.
    EXPECT_EQ(socket->notes.back(), (StatusNote{41, "R: ", 3}));
}

TEST(SocketGetLine, SilentServerUsesUpTheTimeouts) {
    ScriptedServer server({});
    // Three tries of 50 ms each give three time-out notes, all with length 0, followed by the
    // usual "R: " note for the empty result.
    auto socket = ConnectTo(server, 50, 3);
    EXPECT_EQ(socket->GetLine(), "");
    EXPECT_EQ(socket->Error(), wsa::kTimedOut);
    const StatusNote timeout{wsa::kTimedOut, "socket timeout error", 0};
    EXPECT_EQ(socket->notes, (std::vector<StatusNote>{timeout, timeout, timeout, {41, "R: ", 3}}));
}

TEST(SocketGetLine, ResetConnectionIsAnotherError) {
    // The server resets only once the client's line shows that the connect has completed.
    ScriptedServer server({test::Expect("NOOP\r\n"), test::Reset()});
    auto socket = ConnectTo(server);
    ASSERT_GT(socket->SendLine("NOOP\r\n"), 0);
    // Drops the note from SendLine, so that the first entry checked below comes from GetLine.
    socket->notes.clear();
    EXPECT_EQ(socket->GetLine(), "");
    EXPECT_EQ(socket->Error(), wsa::kConnectionReset);
    EXPECT_EQ(socket->notes.front(), (StatusNote{wsa::kConnectionReset, "other socket error", 0}));
}

TEST(SocketTimeoutRetries, ZeroMeansNothingIsSentOrReceived) {
    ScriptedServer server({test::Send("220 hi\r\n")});
    // With 0 tries the send and receive do nothing at all, and GetLine still announces its empty
    // result. Zero therefore does not mean unlimited here, unlike a Timeout of 0.
    auto socket = ConnectTo(server, 500, 0);
    EXPECT_EQ(socket->SendLine("NOOP\r\n"), 0);
    EXPECT_EQ(socket->GetLine(), "");
    EXPECT_EQ(socket->notes, (std::vector<StatusNote>{{41, "R: ", 3}}));
    EXPECT_FALSE(socket->SendRaw("data"));
    // Ending the connection lets the server finish its script. Only then does its empty record
    // prove that no byte was sent.
    socket->Destroy();
    server.Finish();
    EXPECT_EQ(server.Received(), "");
}

TEST(SocketSendLine, ResultAndAnnouncementCountTheLinePlusFour) {
    ScriptedServer server({test::Expect("HELO me\r\n"), test::Expect("PASS s3cret\r\n")});
    auto socket = ConnectTo(server);
    EXPECT_EQ(socket->SendLine("HELO me\r\n"), 13);
    // The second argument replaces the line in the announcement, while the server still receives
    // the real one. The count follows the real line in both the result and the note: 13 bytes plus
    // 4 is 17, although the masked text is shorter.
    EXPECT_EQ(socket->SendLine("PASS s3cret\r\n", "PASS ****\r\n"), 17);
    EXPECT_EQ(socket->notes,
              (std::vector<StatusNote>{{31, "S: HELO me\r\n", 13}, {31, "S: PASS ****\r\n", 17}}));
    EXPECT_TRUE(server.Finish());
}

TEST(SocketSendLine, HardErrorReturnsZero) {
    ScriptedServer server({test::Expect("NOOP\r\n"), test::Reset()});
    auto socket = ConnectTo(server);
    ASSERT_GT(socket->SendLine("NOOP\r\n"), 0);
    // A send right after a reset can still succeed locally. Reading first makes sure the socket
    // has seen the reset before SendLine is tried.
    socket->GetLine();  // sees the reset
    socket->notes.clear();
    // A hard error gives 0 and used-up time-outs give -1, so a caller that tests for success needs
    // "greater than 0".
    EXPECT_EQ(socket->SendLine("QUIT\r\n"), 0);
    EXPECT_NE(socket->Error(), 0u);
    // A single note shows that a hard error is not tried again, although tries are left.
    EXPECT_EQ(socket->notes, (std::vector<StatusNote>{{socket->Error(), "", 0}}));
}

TEST(SocketSendLine, UsedUpTimeoutsReturnMinusOne) {
    ScriptedServer server({test::Pause(5000)});  // reads nothing while the client sends
    auto socket = ConnectTo(server, 50, 2);
    // 64 << 20 is 67,108,864 bytes. Once the buffers are full, the send has to wait for a peer
    // that does not read.
    const std::string line(64 << 20, 'x');  // more than the buffers on both sides hold
    EXPECT_EQ(socket->SendLine(line), -1);
    EXPECT_EQ(socket->Error(), wsa::kTimedOut);
    // Two tries of 50 ms give two notes. SendLine leaves their text empty, while SendRaw words its
    // own.
    EXPECT_EQ(socket->notes, (std::vector<StatusNote>(2, StatusNote{wsa::kTimedOut, "", 0})));
}

TEST(SocketSendRaw, SendsEveryChunk) {
    const int pieces = 3;
    ScriptedServer server({test::ReadUntil("END")});
    auto socket = ConnectTo(server);
    // The explicit length of 7 keeps the NUL byte and what follows it; built from the bare
    // literal, the view would end after "line".
    const std::string_view line("line\0\r\n", 7);
    std::string bytes;
    // The data outgrows three send buffers, so it cannot go out in one piece, and a lost or
    // repeated chunk would show in the comparison below.
    while (bytes.size() < static_cast<std::size_t>(socket->SndBufSize()) * pieces + 5)
        bytes += line;
    // The server reads until this marker, which occurs nowhere in the repeated lines.
    bytes += "END";
    EXPECT_TRUE(socket->SendRaw(bytes));
    EXPECT_EQ(socket->Error(), 0u);
    EXPECT_TRUE(server.Finish());
    EXPECT_EQ(server.Received(), bytes);
}

TEST(SocketSendRaw, FailuresAreReportedNotSwallowed) {
    // Never connected: no chunk size.
    StatusRecordingSocket unconnected;
    EXPECT_FALSE(unconnected.SendRaw("data"));
    EXPECT_NE(unconnected.Error(), 0u);

    // A hard error stops the send at once.
    ScriptedServer reset({test::Expect("NOOP\r\n"), test::Reset()});
    auto socket = ConnectTo(reset);
    ASSERT_GT(socket->SendLine("NOOP\r\n"), 0);
    // As in the SendLine test, this read takes in the reset, so that SendRaw meets a connection
    // already known to be dead.
    socket->GetLine();
    socket->notes.clear();
    EXPECT_FALSE(socket->SendRaw("data"));
    EXPECT_NE(socket->Error(), 0u);
    EXPECT_EQ(socket->notes, (std::vector<StatusNote>{{socket->Error(), "socket error", 0}}));
}

TEST(SocketSendRaw, ChunkWhoseTimeoutsRunOutFailsTheSend) {
    ScriptedServer server({test::Pause(5000)});  // reads nothing while the client sends
    auto socket = ConnectTo(server, 50, 2);
    const std::string bytes(64 << 20, 'x');  // more than the buffers on both sides hold
    EXPECT_FALSE(socket->SendRaw(bytes));
    EXPECT_EQ(socket->Error(), wsa::kTimedOut);
    // Both tries of the stuck chunk are reported, and then the whole send fails; data that went
    // out earlier is not taken back.
    EXPECT_EQ(socket->notes,
              (std::vector<StatusNote>(2, StatusNote{wsa::kTimedOut, "socket timeout", 0})));
}

TEST(SocketGetRaw, CollectsUntilThePeerPauses) {
    ScriptedServer server(
        {test::SendSplit({"first ", "second"}, 100), test::Pause(800), test::Send("late")});
    auto socket = ConnectTo(server, 400);
    EXPECT_EQ(socket->GetRaw(), "first second");
    // Silence after some data is the normal end of GetRaw and leaves no error. Silence with no
    // data at all is a time-out, as the next test shows.
    EXPECT_EQ(socket->Error(), 0u);
    // Arriving pieces are announced with code 40 and the total with 41: 6 + 6 gives "12 bytes
    // received", 17 characters long.
    EXPECT_EQ(socket->notes,
              (std::vector<StatusNote>{
                  {40, "first ", 6}, {40, "second", 6}, {41, "12 bytes received", 17}}));
}

TEST(SocketGetRaw, TimesOutWhenNothingComes) {
    ScriptedServer server({});
    auto socket = ConnectTo(server, 50, 2);
    EXPECT_EQ(socket->GetRaw(), "");
    EXPECT_EQ(socket->Error(), wsa::kTimedOut);
    EXPECT_EQ(socket->Codes(), (std::vector<std::uint32_t>{wsa::kTimedOut, wsa::kTimedOut, 41}));
    EXPECT_EQ(socket->notes.back().text, "0 bytes received");
}

struct MultiLineCase {
    const char* name;
    std::vector<test::Step> script;
    // Passed on as the size of the block. One byte of it stays unused, so 6 yields at most 5
    // bytes.
    std::int32_t largest;
    std::string expected;
};

// GoogleTest finds this overload by its name and argument type, and so prints the case name
// instead of the raw bytes of the struct.
void PrintTo(const MultiLineCase& c, std::ostream* out) {
    *out << c.name;
}

class SocketGetMultiLineResponse : public testing::TestWithParam<MultiLineCase> {};

TEST_P(SocketGetMultiLineResponse, EndsOnlyAtTheTerminatorAsTheLastBytes) {
    // The read ends when everything collected so far ends in "\r\n.\r\n". Testing just the latest
    // receive would miss a terminator that arrives in two parts, and searching the whole text
    // would stop too early when more data follows it.
    ScriptedServer server(GetParam().script);
    auto socket = ConnectTo(server);
    EXPECT_EQ(socket->GetMultiLineResponse(GetParam().largest), GetParam().expected);
}

// The length is given because of the NUL inside: 5 bytes for "+OK\r\n", 5 for the line with the
// NUL and 3 for the dot line make 13.
const std::string kWithNul("+OK\r\na\0b\r\n.\r\n", 13);

// The expected texts keep the terminator and the doubled dot of "..x", so undoing dot-stuffing is
// left to the caller. With a block of 6, "abcdefgh" comes back as "abcde" and the rest stays
// unread by this call.
INSTANTIATE_TEST_SUITE_P(
    Cases, SocketGetMultiLineResponse,
    testing::Values(
        MultiLineCase{"TerminatorSplitAcrossReceives",
                      {test::SendSplit({"+OK\r\nline\r\n.", "\r\n"})},
                      1000,
                      "+OK\r\nline\r\n.\r\n"},
        MultiLineCase{"TerminatorFollowedByMoreData",
                      {test::Send("+OK\r\n.\r\nmore"), test::Pause(100), test::Send("\r\n.\r\n")},
                      1000,
                      "+OK\r\n.\r\nmore\r\n.\r\n"},
        MultiLineCase{
            "DotLinesAsReceived", {test::Send("+OK\r\n..x\r\n.\r\n")}, 1000, "+OK\r\n..x\r\n.\r\n"},
        MultiLineCase{"NulBytesKept", {test::Send(kWithNul)}, 1000, kWithNul},
        MultiLineCase{"StopsWhenTheBlockIsFull", {test::Send("abcdefgh\r\n.\r\n")}, 6, "abcde"},
        MultiLineCase{
            "PeerClosesEarly", {test::Send("+OK\r\npart"), test::Close()}, 1000, "+OK\r\npart"}),
    [](const testing::TestParamInfo<MultiLineCase>& info) { return info.param.name; });

TEST(SocketGetMultiLineResponseTimeout, ShortenedResultWithError) {
    ScriptedServer server({test::Send("+OK\r\nhalf")});
    auto socket = ConnectTo(server, 50, 2);
    // What arrived before the time-out is still returned. Nothing in the text marks it as
    // incomplete, so the caller has to check Error.
    EXPECT_EQ(socket->GetMultiLineResponse(1000), "+OK\r\nhalf");
    EXPECT_EQ(socket->Error(), wsa::kTimedOut);
    EXPECT_EQ(socket->notes,
              (std::vector<StatusNote>(2, StatusNote{wsa::kTimedOut, "socket timeout", 0})));
}

TEST(SocketGetLines, DotLineEndsOnlyWhenNothingFollowsIt) {
    ScriptedServer server({test::Send("a\r\n.\r\nb"), test::Pause(100), test::Send("c\r\n.\r\n")});
    auto socket = ConnectTo(server);
    // "b" follows the first dot line in the same receive, so that dot counts as content. The
    // unfinished "b" is held back until "c\r\n" completes it as "bc", and the final dot line is
    // not part of the result.
    EXPECT_EQ(socket->GetLines(), (Array{"a", ".", "bc"}));
    EXPECT_EQ(socket->notes,
              (std::vector<StatusNote>{{40, "Receiving raw data response by lines", 36},
                                       {40, "a", 1},
                                       {40, ".", 1},
                                       {40, "bc", 2},
                                       {41, "3 lines received", 16}}));
}

TEST(SocketGetLines, FilterKeepsMatchingLinesWhateverTheirCase) {
    ScriptedServer server({test::Send("From: x\r\nTo: y\r\nX-FROM: z\r\nSubject: a\r\n.\r\n")});
    auto socket = ConnectTo(server);
    // A line is kept if it contains one of the words at any position, hence "X-FROM: z" matches
    // "from".
    EXPECT_EQ(socket->GetLines(Array{"from", "subj"}),
              (Array{"From: x", "X-FROM: z", "Subject: a"}));
    // The six are the opening note, four lines and the closing count; the dot line is not
    // announced.
    EXPECT_EQ(socket->notes.size(), 6u);  // every line is announced, taken or not
}

TEST(SocketGetLines, ClosedPeerAndFailures) {
    {
        ScriptedServer server({test::Send("one\r\nlast"), test::Close()});
        auto socket = ConnectTo(server);
        // When the peer closes, a last line without a line end is still delivered, and the close
        // is no error.
        EXPECT_EQ(socket->GetLines(), (Array{"one", "last"}));
        EXPECT_EQ(socket->Error(), 0u);
    }
    {
        ScriptedServer server({test::Send("one\r\n")});
        auto socket = ConnectTo(server, 50, 2);
        EXPECT_EQ(socket->GetLines(), (Array{"one"}));
        EXPECT_EQ(socket->Error(), wsa::kTimedOut);
        const StatusNote failed{wsa::kTimedOut, "0 bytes received", 16};
        // The opening note and "one" come first, so entries 2 and 3 belong to the two tries that
        // ran out. They carry the error number as their code.
        EXPECT_EQ(socket->notes[2], failed);
        EXPECT_EQ(socket->notes[3], failed);
    }
}

// A peer that trickles one byte each 40 ms never lets a 100 ms receive time out, so only the
// deadline ends these reads: GetRaw's as a reply, the others' by the low-speed limit.
TEST(SocketDeadline, TricklingPeerEndsEveryCollectingReadWithinTheBudget) {
    const struct {
        const char* name;
        std::function<void(CSocket&)> read;
    } reads[] = {
        {"GetRaw", [](CSocket& s) { s.GetRaw(); }},
        {"GetMultiLineResponse", [](CSocket& s) { s.GetMultiLineResponse(1 << 20); }},
        {"GetLines", [](CSocket& s) { s.GetLines(); }},
        {"ReceiveAppend after a reply deadline",
         [](CSocket& s) {
             // ReceiveAppend is called in a loop here, so the deadline is started once beforehand
             // and covers the whole loop. Starting it inside the loop would renew the budget with
             // each byte.
             s.StartReplyDeadline();
             std::string reply;
             while (s.ReceiveAppend(reply, 4096) > 0) {
             }
         }},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.name);
        // 202 bytes at 40 ms each would take about 8 seconds if the reads waited for the end of
        // the data.
        ScriptedServer server({test::SendTrickled(std::string(200, 'x') + "\r\n", 40)});
        auto socket = ConnectTo(server, 100, 3);
        const auto start = std::chrono::steady_clock::now();
        r.read(*socket);
        // The time-outs allow 3 times 100 ms. The limit of 2500 ms leaves room for the low-speed
        // check and a slow machine, yet stays far below the 8 seconds of the full trickle.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
        EXPECT_EQ(socket->Error(), wsa::kTimedOut);
        EXPECT_TRUE(server.Finish());
    }
}

// A Timeout of 0 waits without limit, as the socket's own time-out option does: no deadline.
TEST(SocketDeadline, TimeoutZeroSetsNoDeadline) {
    ScriptedServer server({test::Pause(200), test::Send("+OK late\r\n")});
    // Multiplying 0 ms by 3 tries would give a budget of nothing. The answer that arrives after
    // 200 ms shows that no such deadline is set.
    auto socket = ConnectTo(server, 0, 3);
    socket->StartReplyDeadline();
    std::string reply;
    EXPECT_GT(socket->ReceiveAppend(reply, 4096), 0u);
    EXPECT_EQ(reply, "+OK late\r\n");
    EXPECT_TRUE(server.Finish());
}

// A transfer may take longer than the budget while it keeps above the low-speed limit.
TEST(SocketDeadline, SteadyTransferGoesOnPastTheBudget) {
    // Eight parts sent 100 ms apart take about 700 ms, more than twice the budget of 3 times 100
    // ms.
    std::vector<std::string> parts(8, std::string(1500, 'd'));
    parts.back() += "\r\n.\r\n";
    ScriptedServer server({test::SendSplit(parts, 100)});
    auto socket = ConnectTo(server, 100, 3);
    const auto start = std::chrono::steady_clock::now();
    const std::string collected = socket->GetMultiLineResponse(1 << 20);
    // Makes sure that the transfer really outlasted the budget; a faster one would prove nothing
    // about the deadline.
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    // 8 times 1500 bytes plus the 5 bytes of the terminator: 12,005.
    EXPECT_EQ(collected.size(), 8 * 1500 + 5u);
    EXPECT_EQ(socket->Error(), 0u);
    EXPECT_TRUE(server.Finish());
}

TEST(SocketLifecycle, DisconnectCloseAndDestroy) {
    ScriptedServer server({test::Send("x")});
    auto socket = ConnectTo(server);
    // Disconnect ends the connection but leaves a usable idle socket, while Close gives up the
    // handle and leaves kNoSocket. Repeating either returns false, and after Close a new Connect
    // is refused.
    EXPECT_TRUE(socket->Disconnect());
    EXPECT_EQ(socket->Status(), CSocket::kIdle);
    EXPECT_FALSE(socket->Disconnect());
    EXPECT_TRUE(socket->Close());
    EXPECT_EQ(socket->Status(), CSocket::kNoSocket);
    EXPECT_FALSE(socket->Close());
    EXPECT_FALSE(socket->Connect("127.0.0.1", server.port()));

    StatusRecordingSocket other;
    // Built before Destroy, because Destroy resets hSocket and the text needs the old number.
    const std::string expected =
        "Disconnecting and cleanup socket " + std::to_string(other.hSocket);
    other.Destroy();
    EXPECT_EQ(
        other.notes,
        (std::vector<StatusNote>{{50, expected, static_cast<std::uint32_t>(expected.size())}}));
    EXPECT_EQ(other.hSocket, platform::kInvalidSocket);
    EXPECT_FALSE(other.lStarted);
}

TEST(SocketLifecycle, FailedShutdownStillLeavesTheSocketIdle) {
    StatusRecordingSocket socket;
    EXPECT_FALSE(socket.Bind(0, "not an address"));
    EXPECT_EQ(socket.Status(), CSocket::kFailed);
    EXPECT_EQ(socket.Error(), wsa::kInvalidArgument);
    EXPECT_FALSE(socket.Disconnect());  // never connected: the shutdown fails
    // Disconnect returns false here but still clears the kFailed status. The error it leaves is
    // that of the shutdown, not of the earlier Bind.
    EXPECT_EQ(socket.Status(), CSocket::kIdle);
    EXPECT_EQ(socket.Error(), wsa::kNotConnected);
}

}  // namespace
}  // namespace tessel
