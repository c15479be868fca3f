// The engine's FTP calls against a scripted control connection and a data port.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "inet/ftp_test_support.hpp"
#include "inet/inet_test_support.hpp"
#include "support/pipe_reader.hpp"
#include "support/scripted_server.hpp"
#include "support/test_pki.hpp"
#include "tessel/platform/inet/engine.hpp"
#include "tessel/platform/inet/ftp.hpp"

namespace tessel::test {
namespace {

namespace fs = std::filesystem;
using namespace tessel::platform;
namespace err = inet::error;

// Guards g_notes; the callback, the fixture and the tests take it for every access.
std::mutex g_notes_lock;
// Global because the status callback is a plain function without a pointer to the test. SetUp
// empties it, so a test sees only its own notes.
std::vector<std::string> g_notes;  // "status:information"

// Matches the callback type of the engine. The information is only a view, so it is copied into
// the note.
void RecordNote(InternetHandle, std::uint32_t, std::uint32_t status, std::string_view info) {
    std::lock_guard guard(g_notes_lock);
    g_notes.push_back(std::to_string(status) + ":" + std::string(info));
}

// Joins a common beginning, mostly the log-on steps, to the steps of one test. The first list is
// taken by value, so the caller's list stays unchanged.
std::vector<Step> With(std::vector<Step> first, const std::vector<Step>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// Binary mode, so that line ends and zero bytes are compared exactly as they were stored.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string LastResponseText() {
    return ReadLastResponse().text;
}

// Gives a test a direct session and an empty directory. The tests pair a ScriptedServer, which
// plays the control connection step by step, with FtpDataPort objects for the data connections.
// The script fixes the exact commands and their order, so a change in what the engine sends shows
// up when Finish returns false.
class FtpEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        session_ = InternetOpen("test", inet::kAccessDirect, {}, {}, 0);
        // A fatal failure in SetUp skips the test body, so no test runs with an invalid session.
        ASSERT_NE(session_, kNoInternetHandle);
        // Bounds the wait when the engine and the script disagree, so that a mismatch ends in a
        // failed call and not in a long hang.
        InternetSetOption(session_, inet::kOptionReceiveTimeout, 3000);
        InternetSetOption(session_, inet::kOptionConnectTimeout, 3000);
        // The process number and the test name keep tests that run at the same time out of each
        // other's files.
        dir_ = fs::temp_directory_path() /
               ("tessel-ftp-engine-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removes what an interrupted run with the same process number may have left; some tests
        // count the entries of this directory.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::lock_guard guard(g_notes_lock);
        g_notes.clear();
    }
    // The session goes first, so the engine has let go of its handles before the directory is
    // deleted.
    void TearDown() override {
        InternetCloseHandle(session_);
        fs::remove_all(dir_);
    }
    // Passive mode is the default; passing 0 selects active mode. A failed log-on returns
    // kNoInternetHandle.
    InternetHandle Connect(const ScriptedServer& server, std::uint32_t flags = inet::kFlagPassive) {
        return InternetConnect(session_, "127.0.0.1", server.port(), "tess", "s3cret",
                               inet::kServiceFtp, flags, 7);
    }

    InternetHandle session_ = kNoInternetHandle;
    fs::path dir_;
};

// Unix lines carry either a year or a time. With a time the year is chosen so that the date is not
// later than now: at 10:00 on 5 March 2009, "Feb 28 12:00" is in 2009, but "Mar 05 12:00" would
// lie two hours ahead and so is taken as 2008. DOS lines put the month first and name their year,
// so 03-05-09 12:00PM stays in 2009 although it is later than now.
TEST(FtpListing, ParsesUnixAndDosLines) {
    // now: 2009-03-05 10:00 UTC
    const std::int64_t now = 1236247200;
    struct Case {
        const char* line;
        const char* name;
        std::uint64_t size;
        std::uint32_t attributes;
        std::int64_t written;
    };
    const Case cases[] = {
        {"drwxr-xr-x    2 1000     1000         4096 Feb 28 12:00 sub", "sub", 4096,
         kAttributeDirectory, 1235822400},
        {"-rw-r--r--    1 1000     1000           12 Mar 05  2008 a.txt", "a.txt", 12,
         kAttributeArchive, 1204675200},
        // later than now in this year: last year's
        {"-rw-r--r--    1 ftp      ftp            5 Mar 05 12:00 x.bin", "x.bin", 5,
         kAttributeArchive, 1204718400},
        {"-r--r--r--    1 ftp      ftp            7 Jan 01  2009 file 1.txt", "file 1.txt", 7,
         kAttributeArchive | kAttributeReadOnly, 1230768000},
        {"lrwxrwxrwx    1 ftp      ftp            4 Jan 01  2009 link -> a.txt", "link", 4, 0,
         1230768000},
        {"-rw-r--r--    1 owner            9 Jan 01  2009 nogroup", "nogroup", 9, kAttributeArchive,
         1230768000},
        {"03-05-09  12:00PM       <DIR>          Sub Dir", "Sub Dir", 0, kAttributeDirectory,
         1236254400},
        {"01-02-1999  09:15AM                 1234 b.txt", "b.txt", 1234, kAttributeArchive,
         915268500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The added CR stands for the rest of a CR LF line end; the parser must not let it become
        // part of the name.
        const auto entry = ParseListingLine(std::string(c.line) + "\r", now);
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->name, c.name);
        EXPECT_EQ(entry->size, c.size);
        // Attributes come from the mode text: d gives directory, a file without write permission
        // gets read-only as well, and a symbolic link gets none. The name of a link ends before
        // the arrow.
        EXPECT_EQ(entry->attributes, c.attributes);
        EXPECT_EQ(entry->last_write, c.written);
    }
    // Lines that fit neither format yield no entry, among them the total line and a line whose
    // month is not a month.
    for (const char* none : {"total 12", "", "garbage line", "drwx 2 a b c Foo 1 12:00 x"})
        EXPECT_FALSE(ParseListingLine(none, now).has_value()) << none;
    // The total line and the entries . and .. are dropped, so of four lines only k remains.
    const auto entries = ParseListing(
        "total 2\r\ndrwxr-xr-x 2 a a 6 Mar 01 09:00 .\r\ndrwxr-xr-x 2 a a 6 Mar 01 09:00 ..\r\n"
        "-rw-r--r-- 1 a a 3 Mar 01 09:00 k\r\n",
        now);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "k");
}

// The converter carries state from one piece to the next. A CR at the end of a piece is held back,
// since the next piece may begin with its LF: "a\r" gives "a", and "\nb\rc\r" then gives "\nb\rc",
// with the first pair turned into one LF, the lone CR kept and the last CR held again.
TEST(FtpAsciiLineEnds, ConvertsAcrossPieceBoundaries) {
    AsciiLineEnds in;
    EXPECT_EQ(in.FromWire("a\r"), "a");
    EXPECT_EQ(in.FromWire("\nb\rc\r"), "\nb\rc");
    // No more data can follow, so the held CR was a lone one and is released.
    EXPECT_EQ(in.FinishFromWire(), "\r");
    AsciiLineEnds out;
    // Towards the server the CR goes out at once but is remembered, so the LF that opens the next
    // piece does not get a second CR.
    EXPECT_EQ(out.ToWire("a\nb\r"), "a\r\nb\r");
    EXPECT_EQ(out.ToWire("\nc\n"), "\nc\r\n");  // the CR LF split over two pieces stays one
}

// The replies arrive in fragments that cut through a reply code and a word, and the greeting has
// several lines. The engine must wait until the line "220 ready", with a space after the code, is
// complete before it sends USER.
TEST_F(FtpEngine, LogsOnWithSplitRepliesAndKeepsThePasswordOutOfNotifications) {
    ScriptedServer server({SendSplit({"220-Welcome\r\n22", "0-more\r\n220 ready\r\n"}),
                           Expect("USER tess\r\n"), SendSplit({"331 Pass", "word please\r\n"}),
                           Expect("PASS s3cret\r\n"), Send("230 Logged in\r\n"), Expect("PWD\r\n"),
                           Send("257 \"/\"\r\n"), Expect("QUIT\r\n"), Send("221 Bye\r\n")});
    // Set on the session before connecting, so the notes cover the log-on, including the step that
    // carries the password.
    InternetSetStatusCallback(session_, &RecordNote);
    const InternetHandle connection = Connect(server);
    ASSERT_NE(connection, kNoInternetHandle);
    // PWD follows PASS in the script, yet the stored response is still the answer to the log-on.
    EXPECT_EQ(LastResponseText(), "230 Logged in\r\n");
    // Closing the handle is what sends QUIT, so it has to come before Finish.
    EXPECT_TRUE(InternetCloseHandle(connection));
    EXPECT_TRUE(server.Finish());
    // Held until the end of the test, which reads the notes several times.
    std::lock_guard guard(g_notes_lock);
    bool connected = false;
    for (const std::string& note : g_notes) {
        EXPECT_EQ(note.find("s3cret"), std::string::npos) << note;
        connected = connected || note == "21:127.0.0.1";
    }
    EXPECT_TRUE(connected);
    // Closing the handle closes the connection, and says so before the handle goes.
    ASSERT_GE(g_notes.size(), 2u);
    EXPECT_EQ(g_notes[g_notes.size() - 2], "50:");
    EXPECT_EQ(g_notes.back(), "51:");
}

// The same 530 code is told apart by the command it answers: after PASS it means a wrong password,
// after USER a wrong user name. A refused greeting gives the extended error, and a connection
// closed in mid-dialogue counts as aborted.
TEST_F(FtpEngine, RefusedLogOnFailsWithTheServersReply) {
    struct Case {
        std::vector<Step> script;
        std::uint32_t error;
    };
    const Case cases[] = {
        {{Send("220 ready\r\n"), Expect("USER tess\r\n"), Send("331 ok\r\n"),
          Expect("PASS s3cret\r\n"), Send("530 Login incorrect.\r\n")},
         err::kIncorrectPassword},
        {{Send("220 ready\r\n"), Expect("USER tess\r\n"), Send("530 Not this user.\r\n")},
         err::kIncorrectUserName},
        {{Send("421 Too many users\r\n")}, err::kExtendedError},
        {{Send("220 ready\r\n"), Expect("USER tess\r\n"), Close()}, err::kConnectionAborted},
    };
    for (const Case& c : cases) {
        ScriptedServer server(c.script);
        EXPECT_EQ(Connect(server), kNoInternetHandle);
        EXPECT_EQ(InternetLastError(), c.error);
        // A failed connect returns no handle, so the stored response is the way to learn what the
        // server said. It carries the same error code as the call, also when the server closed
        // without a reply.
        const LastResponse response = ReadLastResponse();
        ASSERT_TRUE(response.read);
        EXPECT_EQ(response.error, c.error);
        EXPECT_TRUE(server.Finish());
    }
}

TEST_F(FtpEngine, PassiveDownloadGoesToTheControlPeerAndKeepsBytes) {
    // The length is given because the literal contains a zero byte, which would otherwise end the
    // string early. The count of 16 takes in the literal's closing zero as well and matches the
    // size in the 213 reply.
    const std::string content("bin\r\nary\0\xff data", 16);
    FtpDataPort data(FtpDataPort::Mode::Send, content);
    // The reply names another address: the data connection still goes to the control peer.
    ScriptedServer server(
        With(Logon(), {Expect("PASV\r\n"), Send(data.PassiveReply("127,0,0,2")),
                       Expect("TYPE I\r\n"), Send("200 Binary\r\n"), Expect("SIZE /pub/f.bin\r\n"),
                       Send("213 16\r\n"), Expect("RETR /pub/f.bin\r\n"), Send("150 Opening\r\n"),
                       Pause(100), Send("226 Done\r\n"), Expect("QUIT\r\n"), Send("221 Bye\r\n")}));
    const InternetHandle connection = Connect(server);
    ASSERT_NE(connection, kNoInternetHandle);
    const fs::path local = dir_ / "f.bin";
    // The relative name is joined to the directory reported at log-on: pub/f.bin with / gives the
    // /pub/f.bin expected in SIZE and RETR.
    ASSERT_TRUE(FtpGetFile(connection, "pub/f.bin", local.string(), false, kAttributeArchive,
                           inet::kTransferBinary, 1));
    EXPECT_EQ(ReadAll(local), content);
    EXPECT_EQ(LastResponseText(), "226 Done\r\n");
    InternetCloseHandle(connection);
    EXPECT_TRUE(server.Finish());
    // Exactly one entry: the download left no working file beside the finished one.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// A pipe (or a device such as /dev/null) has no name to replace: the download goes into it.
TEST_F(FtpEngine, DownloadIntoAPipeWritesThroughIt) {
    const std::string content = "into the pipe";
    FtpDataPort data(FtpDataPort::Mode::Send, content);
    ScriptedServer server(
        With(Logon(), {Expect("PASV\r\n"), Send(data.PassiveReply()), Expect("TYPE I\r\n"),
                       Send("200 Binary\r\n"), Expect("SIZE /f.bin\r\n"), Send("213 13\r\n"),
                       Expect("RETR /f.bin\r\n"), Send("150 Opening\r\n"), Pause(100),
                       Send("226 Done\r\n"), Expect("QUIT\r\n"), Send("221 Bye\r\n")}));
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reader has to be started first, because opening a pipe for writing waits until someone
    // opens it for reading.
    auto read = test::ReadPipe(fifo);
    const InternetHandle connection = Connect(server);
    ASSERT_NE(connection, kNoInternetHandle);
    EXPECT_TRUE(
        FtpGetFile(connection, "f.bin", fifo.string(), false, 0, inet::kTransferBinary, 1));
    InternetCloseHandle(connection);
    EXPECT_TRUE(server.Finish());
    // Waits for the reader, which can finish once the engine has closed its end of the pipe.
    EXPECT_EQ(read.get(), content);
    // The path must still be a pipe; a download that renames a finished file into place would have
    // turned it into a regular file.
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// The transfer type is remembered for the connection: TYPE A is expected before the first transfer
// and not before the second. No SIZE is asked for in this mode.
TEST_F(FtpEngine, AsciiTransfersTurnLineEnds) {
    FtpDataPort down(FtpDataPort::Mode::Send, "one\r\ntwo\r\n");
    FtpDataPort up(FtpDataPort::Mode::Receive);
    ScriptedServer server(With(
        Logon(),
        {Expect("PASV\r\n"), Send(down.PassiveReply()), Expect("TYPE A\r\n"), Send("200 ok\r\n"),
         Expect("RETR /t.txt\r\n"), Send("150 go\r\n"), Pause(100), Send("226 ok\r\n"),
         Expect("PASV\r\n"), Send(up.PassiveReply()), Expect("STOR /u.txt\r\n"), Send("150 go\r\n"),
         Pause(200), Send("226 ok\r\n"), Expect("QUIT\r\n"), Send("221 Bye\r\n")}));
    const InternetHandle connection = Connect(server);
    ASSERT_NE(connection, kNoInternetHandle);
    const fs::path local = dir_ / "t.txt";
    ASSERT_TRUE(FtpGetFile(connection, "t.txt", local.string(), false, 0, inet::kTransferAscii, 1));
    // On the way down each CR LF becomes a single LF.
    EXPECT_EQ(ReadAll(local), "one\ntwo\n");
    // Mixes a bare LF with a CR LF. Only the bare one gains a CR, so the server receives
    // "a\r\nb\r\nc".
    std::ofstream(dir_ / "u.txt", std::ios::binary) << "a\nb\r\nc";
    EXPECT_TRUE(
        FtpPutFile(connection, (dir_ / "u.txt").string(), "u.txt", inet::kTransferAscii, 1));
    EXPECT_EQ(up.Received(), "a\r\nb\r\nc");
    InternetCloseHandle(connection);
    EXPECT_TRUE(server.Finish());
}

// The final reply comes after a pause, so the call has to wait for it once the data is sent;
// otherwise the stored response would still be "150 go".
TEST_F(FtpEngine, UploadSendsTheFileAndReadsTheFinalReply) {
    FtpDataPort up(FtpDataPort::Mode::Receive);
    ScriptedServer server(With(
        Logon(), {Expect("PASV\r\n"), Send(up.PassiveReply()), Expect("TYPE I\r\n"),
                  Send("200 ok\r\n"), Expect("APPE /log.txt\r\n"), Send("150 go\r\n"), Pause(300),
                  Send("226 Appended\r\n"), Expect("QUIT\r\n"), Send("221 Bye\r\n")}));
    const InternetHandle connection = Connect(server);
    ASSERT_NE(connection, kNoInternetHandle);
    std::ofstream(dir_ / "log.txt", std::ios::binary) << "line\n";
    EXPECT_TRUE(FtpAppendFile(connection, (dir_ / "log.txt").string(), "log.txt",
                              inet::kTransferBinary, 1));
    EXPECT_EQ(up.Received(), "line\n");
    EXPECT_EQ(LastResponseText(), "226 Appended\r\n");
    InternetCloseHandle(connection);
    EXPECT_TRUE(server.Finish());
}

// The numbers told with `status` since the notes were last cleared, in order; the notes are
// cleared.
std::vector<std::uint64_t> TakeCounts(std::uint32_t status) {
    std::lock_guard guard(g_notes_lock);
    std::vector<std::uint64_t> counts;
    // The colon belongs to the prefix, so that a status number does not also match a longer one
    // starting with the same digits.
    const std::string prefix = std::to_string(status) + ":";
    // A note without information has nothing after the colon and is passed over; the rest must be
    // a number, or stoull throws.
    for (const std::string& note : g_notes)
        if (note.starts_with(prefix) && note.size() > prefix.size())
            counts.push_back(std::stoull(note.substr(prefix.size())));
    // Emptying the list makes the next call cover only what happens after this one.
    g_notes.clear();
    return counts;
}

// A command or reply is told by its length (all under 64 bytes here); the body by its count so
// far, which rises to the whole size and is told at most every 100 ms.
void ExpectProgressUpTo(const std::vector<std::uint64_t>& counts, std::uint64_t size,
                        std::chrono::milliseconds took) {
    // Counts below 64 are the lengths of commands and replies, so only the body's own progress is
    // left.
    std::vector<std::uint64_t> progress;
    for (const std::uint64_t count : counts)
        if (count >= 64) progress.push_back(count);
    // One report would not show progress during the transfer, so at least two are needed. The
    // message prints the raw counts for a failed run.
    ASSERT_GE(progress.size(), 2u) << "the transfer took " << took.count() << " ms" << ::testing::PrintToString(counts);
    // With less_equal as the order, equal neighbours count as unsorted, so the counts must
    // strictly rise.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end(), std::less_equal<>()));
    // One report per 100 ms, plus two to spare for the start and the end: a transfer of 950 ms may
    // have at most 11.
    EXPECT_LE(progress.size(), static_cast<std::size_t>(took.count() / 100 + 2));
    EXPECT_EQ(progress.back(), size);
}

TEST_F(FtpEngine, LongTransfersTellTheirBytesAsTheyGo) {
    using Clock = std::chrono::steady_clock;
    const std::string download = NumberedBody(256 * 1024);
    // More than the socket buffers hold, so that the slow reader holds the upload back.
    const std::string upload = NumberedBody(8 * 1024 * 1024);
    FtpDataPort down(FtpDataPort::Mode::Send, download, FtpDataPort::kWaitMs, 30, 16 * 1024);
    FtpDataPort up(FtpDataPort::Mode::Receive, {}, FtpDataPort::kWaitMs, 10, 128 * 1024);
    FtpDataPort quick(FtpDataPort::Mode::Receive);
    ScriptedServer server(With(Logon(), {Expect("PASV\r\n"),
                                         Send(down.PassiveReply()),
                                         Expect("TYPE I\r\n"),
                                         Send("200 ok\r\n"),
                                         Expect("SIZE /big.bin\r\n"),
                                         Send("213 " + std::to_string(download.size()) + "\r\n"),
                                         Expect("RETR /big.bin\r\n"),
                                         Send("150 go\r\n"),
                                         Pause(100),
                                         Send("226 Done\r\n"),
                                         Expect("PASV\r\n"),
                                         Send(up.PassiveReply()),
                                         Expect("STOR /up.bin\r\n"),
                                         Send("150 go\r\n"),
                                         Pause(100),
                                         Send("226 Stored\r\n"),
                                         Expect("PASV\r\n"),
                                         Send(quick.PassiveReply()),
                                         Expect("STOR /small.bin\r\n"),
                                         Send("150 go\r\n"),
                                         Pause(400),
                                         Send("226 Stored\r\n"),
                                         Expect("QUIT\r\n"),
                                         Send("221 Bye\r\n")}));
    InternetSetStatusCallback(session_, &RecordNote);
    const InternetHandle connection = Connect(server);
    ASSERT_NE(connection, kNoInternetHandle);
    // The result is dropped on purpose: the call clears the notes of the log-on, so the next one
    // counts the download alone.
    TakeCounts(inet::kStatusResponseReceived);

    const fs::path local = dir_ / "big.bin";
    auto started = Clock::now();
    ASSERT_TRUE(FtpGetFile(connection, "big.bin", local.string(), false, 0, 2, 1));
    // Measured around the whole call, so the limit on reports follows the real duration, also on a
    // slow machine.
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    EXPECT_EQ(ReadAll(local), download);
    // Downloaded bytes are told as received and uploaded bytes as sent, so the two directions are
    // read from different status numbers.
    ExpectProgressUpTo(TakeCounts(inet::kStatusResponseReceived), download.size(), took);

    std::ofstream(dir_ / "up.bin", std::ios::binary) << upload;
    started = Clock::now();
    ASSERT_TRUE(FtpPutFile(connection, (dir_ / "up.bin").string(), "up.bin", 2, 1));
    took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    EXPECT_EQ(up.Received(), upload);
    ExpectProgressUpTo(TakeCounts(inet::kStatusRequestSent), upload.size(), took);

    // An upload the socket takes whole at once: its count is told while the server reads it.
    const std::string small = NumberedBody(64 * 1024);
    std::ofstream(dir_ / "small.bin", std::ios::binary) << small;
    // The script waits before its final reply to this upload, which leaves the engine time to
    // report the count while the call is still waiting.
    ASSERT_TRUE(FtpPutFile(connection, (dir_ / "small.bin").string(), "small.bin", 2, 1));
    EXPECT_EQ(quick.Received(), small);
    const std::vector<std::uint64_t> counts = TakeCounts(inet::kStatusRequestSent);
    // The full size of 65536 must be told exactly once: not left out because the data went out in
    // one go, and not repeated when the final reply arrives.
    EXPECT_EQ(std::count(counts.begin(), counts.end(), small.size()), 1)
        << ::testing::PrintToString(counts);
    InternetCloseHandle(connection);
    EXPECT_TRUE(server.Finish());
}

// Covers two failures on one connection: a transfer the server ends with an error, and a data
// connection that cannot be made. The old file must survive both.
TEST_F(FtpEngine, FailedDownloadLeavesTheLocalFileAsItWas) {
    FtpDataPort data(FtpDataPort::Mode::Send, "partial");
    ScriptedServer server(With(
        Logon(),
        {Expect("PASV\r\n"), Send(data.PassiveReply()), Expect("TYPE I\r\n"), Send("200 ok\r\n"),
         Expect("SIZE /big\r\n"), Send("213 7\r\n"), Expect("RETR /big\r\n"), Send("150 go\r\n"),
         Pause(100), Send("426 Connection lost\r\n"), Expect("PASV\r\n"),
         // A data connection that cannot be made ends the control connection too.
         Send("227 Entering Passive Mode (127,0,0,1,0,1)\r\n")}));
    const InternetHandle connection = Connect(server);
    ASSERT_NE(connection, kNoInternetHandle);
    const fs::path local = dir_ / "big";
    // Gives the target known content, so a file truncated or replaced too early would show.
    std::ofstream(local) << "old";
    // The seven bytes announced by SIZE are all sent, yet the download fails: the final reply
    // decides, not the number of bytes.
    EXPECT_FALSE(FtpGetFile(connection, "big", local.string(), false, 0, 2, 1));
    EXPECT_EQ(InternetLastError(), err::kExtendedError);
    EXPECT_EQ(LastResponseText(), "426 Connection lost\r\n");
    // Port 1 refuses: the data connection fails before any command names the file.
    EXPECT_FALSE(FtpGetFile(connection, "big", local.string(), false, 0, 2, 1));
    EXPECT_EQ(InternetLastError(), err::kCannotConnect);
    EXPECT_EQ(ReadAll(local), "old");
    // Only the old file is left, so neither failed attempt leaves a partial download behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    // No QUIT is expected in the script, because the control connection ended with the failed data
    // connection.
    InternetCloseHandle(connection);
    EXPECT_TRUE(server.Finish());
}

// Works from a current directory whose name contains quotes. A PWD reply doubles them, so /pub/say
// ""hi"" stands for /pub/say "hi", and relative names in later commands are joined to that decoded
// path.
TEST_F(FtpEngine, DirectoryCommandsAndTheirRefusals) {
    ScriptedServer server(With(
        Logon(),
        {Expect("CWD /pub\r\n"), Send("250 ok\r\n"), Expect("PWD\r\n"),
         Send("257 \"/pub/say \"\"hi\"\"\" is current\r\n"), Expect("MKD /pub/say \"hi\"/new\r\n"),
         Send("257 \"/pub/new\" created\r\n"), Expect("RNFR /pub/say \"hi\"/a\r\n"),
         Send("350 ready\r\n"), Expect("RNTO /elsewhere/b\r\n"), Send("250 renamed\r\n"),
         Expect("DELE /pub/say \"hi\"/gone\r\n"), Send("550 No such file\r\n"),
         Expect("RMD /pub/say \"hi\"/new\r\n"), Send("250 removed\r\n"), Expect("QUIT\r\n"),
         Send("221 Bye\r\n")}));
    const InternetHandle connection = Connect(server);
    ASSERT_NE(connection, kNoInternetHandle);
    // CWD is followed by PWD: the engine takes the directory from the server's answer, which here
    // differs from the /pub that was asked for.
    EXPECT_TRUE(FtpSetCurrentDirectory(connection, "pub"));
    std::string current;
    // Answered from the remembered directory; the script has no further PWD for it.
    EXPECT_TRUE(FtpGetCurrentDirectory(connection, current, 260));
    EXPECT_EQ(current, "/pub/say \"hi\"");
    EXPECT_TRUE(FtpCreateDirectory(connection, "new"));
    // The relative source is joined to the current directory, while the absolute target is sent as
    // it is.
    EXPECT_TRUE(FtpRenameFile(connection, "a", "/elsewhere/b"));
    EXPECT_FALSE(FtpDeleteFile(connection, "gone"));
    EXPECT_EQ(InternetLastError(), err::kExtendedError);
    EXPECT_EQ(LastResponseText(), "550 No such file\r\n");
    EXPECT_TRUE(FtpRemoveDirectory(connection, "new"));
    // The path has 13 characters and does not fit a limit of 4, so the call fails and the path is
    // not cut short.
    EXPECT_FALSE(FtpGetCurrentDirectory(connection, current, 4));
    EXPECT_EQ(InternetLastError(), 122u);
    // A name that would end the command line is refused before anything is sent.
    EXPECT_FALSE(FtpDeleteFile(connection, "x\r\nDELE important"));
    EXPECT_EQ(InternetLastError(), err::kInvalidParameter);
    // Like the name with line breaks, an empty directory and a handle of the wrong kind are
    // refused locally: the script goes straight from RMD to QUIT.
    EXPECT_FALSE(FtpSetCurrentDirectory(connection, ""));
    EXPECT_FALSE(FtpDeleteFile(session_, "x"));
    EXPECT_EQ(InternetLastError(), err::kIncorrectHandleType);
    InternetCloseHandle(connection);
    EXPECT_TRUE(server.Finish());
}

// The whole listing is fetched by the first call, and the find handle then gives out its entries
// one at a time, in the server's order.
TEST_F(FtpEngine, ListingThroughFindHandles) {
    FtpDataPort full(FtpDataPort::Mode::Send,
                     "total 2\r\ndrwxr-xr-x 2 ftp ftp 6 Jan 01  2009 sub\r\n"
                     "-rw-r--r-- 1 ftp ftp 3 Jan 02  2009 a.txt\r\n");
    // A successful listing without lines: the search ends with "no more files" and no handle, not
    // with a server error.
    FtpDataPort empty(FtpDataPort::Mode::Send, "");
    ScriptedServer server(
        With(Logon(), {Expect("PASV\r\n"), Send(full.PassiveReply()), Expect("TYPE A\r\n"),
                       Send("200 ok\r\n"), Expect("LIST /\r\n"), Send("150 Here\r\n"), Pause(100),
                       Send("226 Done\r\n"), Expect("PASV\r\n"), Send(empty.PassiveReply()),
                       Expect("LIST /*.zip\r\n"), Send("150 Here\r\n"), Pause(100),
                       Send("226 Done\r\n"), Expect("QUIT\r\n"), Send("221 Bye\r\n")}));
    const InternetHandle connection = Connect(server);
    ASSERT_NE(connection, kNoInternetHandle);
    FtpFindData entry;
    // The pattern for everything is not sent, since LIST would look for names with a dot; the
    // command is a plain LIST /. A narrower pattern such as *.zip goes to the server as part of
    // the path.
    const InternetHandle find = FtpFindFirstFile(connection, "*.*", entry, 0, 1);
    ASSERT_NE(find, kNoInternetHandle);
    EXPECT_EQ(entry.name, "sub");
    EXPECT_EQ(entry.attributes, kAttributeDirectory);
    ASSERT_TRUE(InternetFindNextFile(find, entry));
    EXPECT_EQ(entry.name, "a.txt");
    EXPECT_EQ(entry.size, 3u);
    // The end of the list is reported as a failure with its own error code, which is how a caller
    // tells it from a real fault.
    EXPECT_FALSE(InternetFindNextFile(find, entry));
    EXPECT_EQ(InternetLastError(), err::kNoMoreFiles);
    EXPECT_TRUE(InternetCloseHandle(find));
    EXPECT_EQ(FtpFindFirstFile(connection, "*.zip", entry, 0, 1), kNoInternetHandle);
    EXPECT_EQ(InternetLastError(), err::kNoMoreFiles);
    InternetCloseHandle(connection);
    EXPECT_TRUE(server.Finish());
}

// While a file is open its transfer occupies the control connection, so other commands on that
// connection are refused until the file handle is closed.
TEST_F(FtpEngine, OpenedFileIsReadInPiecesAndHoldsTheConnection) {
    FtpDataPort data(FtpDataPort::Mode::Send, "0123456789");
    ScriptedServer server(With(
        Logon(), {Expect("PASV\r\n"), Send(data.PassiveReply()), Expect("TYPE I\r\n"),
                  Send("200 ok\r\n"), Expect("SIZE /r.bin\r\n"), Send("213 10\r\n"),
                  Expect("RETR /r.bin\r\n"), Send("150 go\r\n"), Pause(100), Send("226 Done\r\n"),
                  Expect("CWD /x\r\n"), Send("250 ok\r\n"), Expect("PWD\r\n"),
                  Send("257 \"/x\"\r\n"), Expect("QUIT\r\n"), Send("221 Bye\r\n")}));
    const InternetHandle connection = Connect(server);
    ASSERT_NE(connection, kNoInternetHandle);
    const InternetHandle file = FtpOpenFile(connection, "r.bin", kGenericRead, 2, 1);
    ASSERT_NE(file, kNoInternetHandle);
    // Refused without sending anything: the script contains a single CWD, and it comes after the
    // transfer.
    EXPECT_FALSE(FtpSetCurrentDirectory(connection, "x"));
    EXPECT_EQ(InternetLastError(), err::kTransferInProgress);
    std::string content;
    // Four bytes for ten of content forces at least three reads, so the position must carry over
    // between calls.
    char piece[4];
    std::size_t read = 0;
    // A read that succeeds with no bytes is the end of the file, so both the result and the count
    // are checked.
    while (InternetReadFile(file, piece, sizeof piece, read) && read > 0) {
        EXPECT_LE(read, sizeof piece);
        content.append(piece, read);
    }
    EXPECT_EQ(content, "0123456789");
    std::size_t written = 0;
    // The file was opened for reading, so writing to it must fail.
    EXPECT_FALSE(InternetWriteFile(file, "no", written));
    // Closing the file finishes the transfer and frees the connection, after which the same CWD
    // succeeds.
    EXPECT_TRUE(InternetCloseHandle(file));
    EXPECT_TRUE(FtpSetCurrentDirectory(connection, "x"));
    InternetCloseHandle(connection);
    EXPECT_TRUE(server.Finish());
}

TEST_F(FtpEngine, ActiveModeOffersALoopbackPort) {
    // The port the engine offers is not known in advance, so the script accepts any line here and
    // the test looks at the text afterwards.
    ScriptedServer server(With(Logon(), {ReadUntil("\r\n"), Send("500 Not now\r\n"),
                                         Expect("QUIT\r\n"), Send("221 Bye\r\n")}));
    const InternetHandle connection = Connect(server, 0);
    ASSERT_NE(connection, kNoInternetHandle);
    FtpFindData entry;
    // The server refuses PORT, and the search fails before a LIST is sent.
    EXPECT_EQ(FtpFindFirstFile(connection, "", entry, 0, 1), kNoInternetHandle);
    EXPECT_EQ(InternetLastError(), err::kExtendedError);
    InternetCloseHandle(connection);
    EXPECT_TRUE(server.Finish());
    // Read after Finish, when the script has run to its end. The last two numbers of PORT encode
    // the port and are left out of the comparison; the address must be the loopback one.
    const std::string received = server.Received();
    EXPECT_NE(received.find("PWD\r\nPORT 127,0,0,1,"), std::string::npos) << received;
}

TEST_F(FtpEngine, SilentServerTimesOut) {
    // Shorter than the silence in the script, so the engine gives up first. It is set before
    // connecting.
    InternetSetOption(session_, inet::kOptionReceiveTimeout, 300);
    ScriptedServer server(With(Logon(), {Expect("CWD /slow\r\n"), Pause(1500)}));
    const InternetHandle connection = Connect(server);
    ASSERT_NE(connection, kNoInternetHandle);
    // The late reply could be mistaken for the answer to a later command, so a timeout ends the
    // connection and the second call fails as well.
    EXPECT_FALSE(FtpSetCurrentDirectory(connection, "slow"));
    EXPECT_EQ(InternetLastError(), err::kTimeout);
    // The control connection is gone after a lost reply.
    EXPECT_FALSE(FtpSetCurrentDirectory(connection, "slow"));
    InternetCloseHandle(connection);
    // The result is not checked, because the engine leaves in the middle of the script.
    server.Finish();
}

}  // namespace
}  // namespace tessel::test

namespace tessel::test {
namespace {

using namespace tessel::platform;
namespace err = inet::error;

// FTPS, the FTP gateway and the listing cap.
class FtpEngineGains : public ::testing::Test {
  protected:
    // Like the first fixture but without a directory, and with the test authority as the trusted
    // one. The trust settings are made before connecting, since the TLS handshake with the test
    // server depends on them.
    void SetUp() override {
        session_ = InternetOpen("test", inet::kAccessDirect, {}, {}, 0);
        ASSERT_NE(session_, kNoInternetHandle);
        InternetSetOption(session_, inet::kOptionReceiveTimeout, 3000);
        TlsTrustSettings trust;
        trust.ca_file = TestPki::Shared().CaFile();
        InternetSetTrustSettings(session_, trust);
    }
    void TearDown() override { InternetCloseHandle(session_); }
    InternetHandle session_ = kNoInternetHandle;
};

// The part of the dialogue both TLS variants share, from USER to QUIT. PBSZ and PROT P come after
// the log-on and ask for protected data connections as well.
std::vector<Step> SecureLogon() {
    return {Expect("USER tess\r\n"),   Send("331 Password please\r\n"),
            Expect("PASS s3cret\r\n"), Send("230 Logged in\r\n"),
            Expect("PBSZ 0\r\n"),      Send("200 PBSZ=0\r\n"),
            Expect("PROT P\r\n"),      Send("200 Private\r\n"),
            Expect("PWD\r\n"),         Send("257 \"/\"\r\n"),
            Expect("CWD /secure\r\n"), Send("250 ok\r\n"),
            Expect("PWD\r\n"),         Send("257 \"/secure\"\r\n"),
            Expect("QUIT\r\n"),        Send("221 Bye\r\n")};
}

// The two variants differ in when encryption starts. With AUTH TLS the greeting and that command
// are in plain text and the handshake follows the 234 reply; in the implicit form the handshake
// comes first and even the greeting is encrypted.
TEST_F(FtpEngineGains, ExplicitAndImplicitTlsCarryTheLogOn) {
    struct Case {
        const char* name;
        std::vector<Step> before_logon;
        bool implicit;
    };
    const Case cases[] = {
        {"AUTH TLS",
         {Send("220 ready\r\n"), Expect("AUTH TLS\r\n"), Send("234 Go ahead\r\n"),
          StartTls(TestPki::Shared().Server())},
         false},
        {"implicit", {StartTls(TestPki::Shared().Server()), Send("220 ready\r\n")}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The script is copied from the case, and the shared steps are then added behind its
        // opening.
        std::vector<Step> script = c.before_logon;
        for (const Step& step : SecureLogon()) script.push_back(step);
        ScriptedServer server(script);
        // The implicit form is chosen by the ftps scheme in the host name and the explicit one by
        // kFlagSecure, so only one of them is given at a time.
        const std::string host =
            c.implicit ? "ftps://127.0.0.1:" + std::to_string(server.port()) : "127.0.0.1";
        const InternetHandle connection =
            InternetConnect(session_, host, server.port(), "tess", "s3cret", inet::kServiceFtp,
                            inet::kFlagPassive | (c.implicit ? 0 : inet::kFlagSecure), 1);
        ASSERT_NE(connection, kNoInternetHandle) << InternetLastError();
        EXPECT_TRUE(FtpSetCurrentDirectory(connection, "secure"));
        InternetCloseHandle(connection);
        EXPECT_TRUE(server.Finish());
    }
}

// When TLS was asked for and the server refuses both AUTH forms, the engine must give up and not
// fall back to a plain log-on.
TEST_F(FtpEngineGains, RefusedTlsSendsNoCredentials) {
    ScriptedServer server({Send("220 ready\r\n"), Expect("AUTH TLS\r\n"), Send("500 No TLS\r\n"),
                           Expect("AUTH SSL\r\n"), Send("500 No SSL\r\n")});
    EXPECT_EQ(InternetConnect(session_, "127.0.0.1", server.port(), "tess", "s3cret",
                              inet::kServiceFtp, inet::kFlagPassive | inet::kFlagSecure, 1),
              kNoInternetHandle);
    EXPECT_EQ(InternetLastError(), err::kSecurityChannelError);
    server.Finish();
    // Compares everything the server received, so a USER or PASS line would make this fail.
    EXPECT_EQ(server.Received(), "AUTH TLS\r\nAUTH SSL\r\n");
}

TEST_F(FtpEngineGains, FtpProxyIsAGatewayThatLogsOnAsUserAtServer) {
    ScriptedServer gateway({Send("220 gateway ready\r\n"),
                            Expect("USER tess@files.example.test\r\n"), Send("331 Password\r\n"),
                            Expect("PASS s3cret\r\n"), Send("230 Connected\r\n"), Expect("PWD\r\n"),
                            Send("257 \"/\"\r\n"), Expect("QUIT\r\n"), Send("221 Bye\r\n")});
    // Needs its own session, because the proxy is fixed when the session is opened and the
    // fixture's session is direct.
    const InternetHandle session =
        InternetOpen("test", inet::kAccessProxy,
                     "ftp=ftp://127.0.0.1:" + std::to_string(gateway.port()), "<local>", 0);
    const InternetHandle connection =
        InternetConnect(session, "files.example.test", 21, "tess", "s3cret", inet::kServiceFtp,
                        inet::kFlagPassive, 1);
    EXPECT_NE(connection, kNoInternetHandle) << InternetLastError();
    // Only the session is closed, yet the script still expects QUIT: closing a session also closes
    // the connections opened from it.
    InternetCloseHandle(session);
    EXPECT_TRUE(gateway.Finish());
}

TEST_F(FtpEngineGains, ListingPastTheCapIsRefused) {
    // A listing line here is 47 bytes long, so two lines make 94 and the third passes the limit of
    // 100; the ten lines together have 470.
    ASSERT_TRUE(InternetSetOption(session_, inet::kOptionResponseLimit, 100));
    std::string listing;
    for (int i = 0; i < 10; ++i)
        listing += "-rw-r--r-- 1 ftp ftp 3 Jan 02  2009 file" + std::to_string(i) + ".txt\r\n";
    FtpDataPort data(FtpDataPort::Mode::Send, listing);
    // The script ends at the 150 reply, as the engine is expected to give up while the listing is
    // still arriving.
    ScriptedServer server(
        With(Logon(), {Expect("PASV\r\n"), Send(data.PassiveReply()), Expect("TYPE A\r\n"),
                       Send("200 ok\r\n"), Expect("LIST /\r\n"), Send("150 Here\r\n")}));
    const InternetHandle connection =
        InternetConnect(session_, "127.0.0.1", server.port(), "tess", "s3cret", inet::kServiceFtp,
                        inet::kFlagPassive, 1);
    ASSERT_NE(connection, kNoInternetHandle);
    FtpFindData entry;
    // No handle comes back, so a caller cannot mistake the first few entries for the whole
    // directory.
    EXPECT_EQ(FtpFindFirstFile(connection, "", entry, 0, 1), kNoInternetHandle);
    EXPECT_EQ(InternetLastError(), err::kInvalidServerResponse);
    InternetCloseHandle(connection);
    // How the connection ends after the refusal is left open, so the result is not checked.
    server.Finish();
}

}  // namespace
}  // namespace tessel::test
