// Servers that cut a conversation anywhere, trickle, or send more than the caller lets the engine
// hold: every HTTP GET and FTP RETR ends within its budget with a false result, and nothing is
// kept as if it were complete.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "inet/ftp_test_support.hpp"
#include "inet/inet_test_support.hpp"
#include "support/scripted_server.hpp"
#include "tessel/inet/http.hpp"
#include "tessel/platform/inet/engine.hpp"
#include "tessel/platform/inet/ftp.hpp"

namespace tessel::test {
namespace {

namespace fs = std::filesystem;
using namespace tessel::platform;
namespace err = inet::error;
using Clock = std::chrono::steady_clock;

// The time limit handed to the engine for receiving and connecting. The scripts' delays are chosen
// to exceed it, and kLongestCall follows from it: 500 * 4 + 1000 = 3000 ms.
constexpr std::uint32_t kBudgetMs = 500;
// The longest a failing call may take: its budget, the engine's look at the clock and a margin
// for a loaded machine.
constexpr auto kLongestCall = std::chrono::milliseconds(kBudgetMs * 4 + 1000);

// The process id and the test's name keep parallel runs and different tests apart. Call it only
// from inside a running test, as current_test_info() is null elsewhere. A folder that exists
// already is accepted with whatever it holds.
fs::path ScratchDir() {
    const fs::path dir = fs::temp_directory_path() /
                         ("tessel-transfer-faults-" + std::to_string(::getpid()) + "-" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    return dir;
}

// Nothing is left in the folder: no file, no scratch file beside it.
void ExpectEmpty(const fs::path& dir) {
    // Reports each entry as a failure of its own without ending the test, so the clean-up after it
    // still runs.
    for (const auto& entry : fs::directory_iterator(dir)) ADD_FAILURE() << "left: " << entry.path();
}

// Content-Length gives the size of the whole body, which is what lets the engine tell a body that
// was cut short from a complete one.
std::string HttpAnswer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(HttpFaults, GetCutAnywhereSavesNothing) {
    const std::string body = NumberedBody(3000);
    const std::vector<Step> script = {ReadUntil("\r\n\r\n"), Send(HttpAnswer(body)), Close()};
    const fs::path dir = ScratchDir();
    // A new server and a new client for each cut, so no connection or error number carries over
    // from the round before.
    for (const Cut& cut : CutsThroughAnswers(script)) {
        SCOPED_TRACE("cut at " + std::to_string(cut.offset));
        ServerOptions options;
        options.close_after = cut.offset;
        ScriptedServer server(script, options);
        CHttp http;
        http.cServerURL = "http://127.0.0.1:" + std::to_string(server.port());
        ASSERT_TRUE(http.Open());
        // The limit is set on the session handle, which exists only after Open.
        InternetSetOption(http.Handle(), inet::kOptionReceiveTimeout, kBudgetMs);
        const auto start = Clock::now();
        EXPECT_FALSE(http.GetFile(Value("big.bin"), Value((dir / "big.bin").string())));
        EXPECT_LT(Clock::now() - start, kLongestCall);
        // The number depends on where the cut falls, so it is only required to be something other
        // than zero.
        EXPECT_NE(http.Error(), 0u);
        server.Finish();
        // Checked in every round, so that a leftover is reported under the cut that caused it.
        ExpectEmpty(dir);
    }
    fs::remove_all(dir);
}

TEST(HttpFaults, TricklingServerIsCutOffAtItsBudget) {
    const std::string body = NumberedBody(400);
    struct Case {
        const char* name;
        std::vector<Step> script;
        bool opens;  // the header block comes in time; the body does not
    };
    // The header block for 400 bytes is 40 bytes long, so at 100 ms a byte it takes about 4
    // seconds against a budget of half a second. The trickled body would need about 40 seconds.
    const std::vector<Case> cases = {
        // One byte every 100 ms: the header block is not complete within the budget.
        {"header block", {ReadUntil("\r\n\r\n"), SendTrickled(HttpAnswer(body), 100)}, false},
        // The header at once, then a body that moves far less than the low-speed amount.
        {"body",
         {ReadUntil("\r\n\r\n"), Send(HttpAnswer(body).substr(0, HttpAnswer(body).size() - 400)),
          SendTrickled(body, 100)},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerOptions options;
        options.wait_ms = 2000;
        ScriptedServer server(c.script, options);
        const InternetHandle session = InternetOpen("t", inet::kAccessDirect, {}, {}, 0);
        InternetSetOption(session, inet::kOptionReceiveTimeout, kBudgetMs);
        const auto start = Clock::now();
        const InternetHandle request = InternetOpenUrl(
            session, "http://127.0.0.1:" + std::to_string(server.port()) + "/", {}, 0, 1);
        // The open returns once the header block is in, so the slow body shows up only in the
        // reads that follow.
        EXPECT_EQ(request != kNoInternetHandle, c.opens);
        std::string received;
        // Without a request the loop is skipped and the open's own error number is the one checked
        // below.
        bool ok = request != kNoInternetHandle;
        char buffer[256];
        std::size_t read = 0;
        // A read that succeeds with 0 bytes is the regular end and leaves ok true, while a failed
        // read makes it false. Only the second is accepted afterwards, so a timed-out body cannot
        // pass for a finished one.
        while (ok && (ok = InternetReadFile(request, buffer, sizeof buffer, read)) && read > 0)
            received.append(buffer, read);
        EXPECT_FALSE(ok);
        EXPECT_EQ(InternetLastError(), err::kTimeout);
        EXPECT_LT(Clock::now() - start, kLongestCall);
        // Some bytes may have arrived before the limit struck, but fewer than the 400 announced.
        EXPECT_LT(received.size(), body.size());
        InternetCloseHandle(session);
        server.Finish();
    }
}

TEST(HttpFaults, TlsHandshakeThatNeverComesIsTheConnectTimeOut) {
    // The server takes the connection and says nothing: no certificate ever comes.
    ServerOptions options;
    options.wait_ms = 3000;
    // The pause is five times the budget, so the engine has to give up while the connection is
    // still open and silent.
    ScriptedServer server({Pause(2500)}, options);
    const InternetHandle session = InternetOpen("t", inet::kAccessDirect, {}, {}, 0);
    // Only the connect limit is lowered: the handshake counts as part of connecting and not as
    // waiting for an answer.
    InternetSetOption(session, inet::kOptionConnectTimeout, kBudgetMs);
    const auto start = Clock::now();
    EXPECT_EQ(InternetOpenUrl(session, "https://127.0.0.1:" + std::to_string(server.port()) + "/",
                              {}, 0, 1),
              kNoInternetHandle);
    EXPECT_EQ(InternetLastError(), err::kTimeout);
    EXPECT_LT(Clock::now() - start, kLongestCall);
    InternetCloseHandle(session);
    server.Finish();
}

TEST(HttpFaults, DocumentPastTheResponseLimitIsNoDocument) {
    const std::string body = NumberedBody(3000);
    // The two sides of the boundary: a body of 3000 bytes passes a limit of 3000 and fails at
    // 2999. Since the first passes, the bytes of the header block are not counted.
    for (const std::uint32_t limit : {3000u, 2999u}) {
        SCOPED_TRACE(limit);
        ScriptedServer server({ReadUntil("\r\n\r\n"), Send(HttpAnswer(body)), Close()});
        CHttp http;
        ASSERT_TRUE(http.Open());
        InternetSetOption(http.Handle(), inet::kOptionResponseLimit, limit);
        const std::string document = http.GetDocumentByURL(
            Value("http://127.0.0.1:" + std::to_string(server.port()) + "/big"));
        if (limit >= body.size()) {
            EXPECT_EQ(document, body);
        } else {
            EXPECT_EQ(document, "");
            // The part that did arrive is not kept either, so a caller cannot pick up a shortened
            // document from Response().
            EXPECT_EQ(http.Response(), "");
            EXPECT_EQ(http.Error(), err::kInvalidServerResponse);
        }
        server.Finish();
    }
}

// The logon must match the name and password that Retrieve passes to InternetConnect. The last
// answer names "/" as the current folder, and RetrScript accordingly expects f.bin to be asked for
// as /f.bin.
std::vector<Step> FtpLogon() {
    return {Send("220 ready\r\n"),     Expect("USER tess\r\n"),   Send("331 Password please\r\n"),
            Expect("PASS s3cret\r\n"), Send("230 Logged in\r\n"), Expect("PWD\r\n"),
            Send("257 \"/\"\r\n")};
}

// The size is what the server announces for the file, whatever the data port really sends; a case
// that sends less relies on that difference. The passive reply comes from the given port, so a
// script fits only the port it was made with.
std::vector<Step> RetrScript(const FtpDataPort& data, std::size_t size) {
    std::vector<Step> script = FtpLogon();
    // The elements of a braced list are const, so each step is copied into the loop variable and
    // that copy is then moved.
    for (Step step :
         {Expect("PASV\r\n"), Send(data.PassiveReply()), Expect("TYPE I\r\n"), Send("200 ok\r\n"),
          Expect("SIZE /f.bin\r\n"), Send("213 " + std::to_string(size) + "\r\n"),
          Expect("RETR /f.bin\r\n"), Send("150 go\r\n"), Pause(100), Send("226 Done\r\n")})
        script.push_back(std::move(step));
    return script;
}

// Runs one whole download in a session of its own. On success error is 0, otherwise it is the
// engine's last error.
bool Retrieve(const ScriptedServer& server, const fs::path& local, std::uint32_t& error) {
    const InternetHandle session = InternetOpen("t", inet::kAccessDirect, {}, {}, 0);
    // Both limits are set before connecting, so that they already hold for the logon.
    InternetSetOption(session, inet::kOptionReceiveTimeout, kBudgetMs);
    InternetSetOption(session, inet::kOptionConnectTimeout, kBudgetMs);
    const InternetHandle connection =
        InternetConnect(session, "127.0.0.1", server.port(), "tess", "s3cret", inet::kServiceFtp,
                        inet::kFlagPassive, 1);
    // A failed logon skips the transfer, so the error number read next is still that of the
    // connect.
    bool ok = connection != kNoInternetHandle &&
              FtpGetFile(connection, "f.bin", local.string(), false, 0, inet::kTransferBinary, 1);
    // Read before the session is closed, so that it tells about the download and not about the
    // clean-up.
    error = ok ? 0 : InternetLastError();
    InternetCloseHandle(session);
    return ok;
}

TEST(FtpFaults, RetrCutAnywhereSavesNothing) {
    const std::string content = NumberedBody(2000);
    const fs::path dir = ScratchDir();
    // The cuts of one script; each case makes its own data port and so its own script.
    const std::size_t cut_count = [&] {
        // This port serves only to build a script whose cuts can be counted; no client connects to
        // it.
        FtpDataPort probe(FtpDataPort::Mode::Send, content, 0);
        return CutsThroughAnswers(RetrScript(probe, content.size())).size();
    }();
    for (std::size_t i = 0; i < cut_count; ++i) {
        FtpDataPort data(FtpDataPort::Mode::Send, content, 300);
        const std::vector<Step> script = RetrScript(data, content.size());
        // Worked out again for this port, because the passive reply names it and its digits can
        // shift the bytes that follow. Should the list come out shorter, at() throws instead of
        // reading past its end.
        const Cut cut = CutsThroughAnswers(script).at(i);
        SCOPED_TRACE("cut at " + std::to_string(cut.offset) + " in answer " +
                     std::to_string(cut.answer));
        ServerOptions options;
        options.close_after = cut.offset;
        ScriptedServer server(script, options);
        const auto start = Clock::now();
        std::uint32_t error = 0;
        // A cut in the closing answer has to fail as well: even with all 2000 bytes received, the
        // file counts only once the server has confirmed the transfer.
        EXPECT_FALSE(Retrieve(server, dir / "f.bin", error));
        EXPECT_NE(error, 0u);
        EXPECT_LT(Clock::now() - start, kLongestCall);
        server.Finish();
        ExpectEmpty(dir);
    }
    fs::remove_all(dir);
}

TEST(FtpFaults, ShortDataOrTricklingServerSavesNothing) {
    const std::string content = NumberedBody(2000);
    const fs::path dir = ScratchDir();
    // Here the exact error is part of each case, unlike in the cut test, because the way the
    // server misbehaves decides it.
    struct Case {
        const char* name;
        std::string sent;  // what the data connection carries
        int trickle_ms;
        ServerOptions control;
        std::uint32_t error;
    };
    ServerOptions trickling_control;
    trickling_control.trickle_ms = 100;
    trickling_control.wait_ms = 2000;
    // In the first case the server reports success after 700 of the 2000 bytes it announced, so
    // the engine has to compare the count with the size and not rely on the 226. The other two
    // slow down the data connection and the control connection in turn.
    const std::vector<Case> cases = {
        {"data cut short, then 226", content.substr(0, 700), 0, {}, err::kConnectionAborted},
        {"data trickles", content, 100, {}, err::kTimeout},
        {"greeting trickles", content, 0, trickling_control, err::kTimeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FtpDataPort data(FtpDataPort::Mode::Send, c.sent, 1000, c.trickle_ms);
        // The script announces the full content size even when the data port carries only c.sent.
        ScriptedServer server(RetrScript(data, content.size()), c.control);
        const auto start = Clock::now();
        std::uint32_t error = 0;
        EXPECT_FALSE(Retrieve(server, dir / "f.bin", error));
        EXPECT_EQ(error, c.error);
        EXPECT_LT(Clock::now() - start, kLongestCall);
        server.Finish();
        ExpectEmpty(dir);
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tessel::test
