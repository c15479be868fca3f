// CFtp against a scripted control connection and a data port.

#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "inet/ftp_test_support.hpp"
#include "support/scripted_server.hpp"
#include "tessel/inet/ftp.hpp"
#include "tessel/platform/inet/engine.hpp"
#include "tessel/platform/inet/ftp.hpp"
#include "tessel/platform/socket/socket.hpp"
#include "tessel/runtime/registry.hpp"

namespace tessel::test {
namespace {

namespace fs = std::filesystem;
namespace inet = platform::inet;

// Keeps the status codes it is told of.
class RecordingFtp : public CFtp {
  public:
    using CFtp::CFtp;
    // Notes the code and text, then hands over to CFtp, so recording does not change what the
    // client returns.
    Value InternetStatus(std::uint32_t context, std::uint32_t code, std::string_view information,
                         std::uint32_t length) override {
        codes.push_back(code);
        // The view is copied into a string of its own, because the tests read it after the
        // callback has returned.
        texts.emplace_back(information);
        return CFtp::InternetStatus(context, code, information, length);
    }
    std::vector<std::uint32_t> codes;
    std::vector<std::string> texts;
};

// Joins two scripts and closes the session with QUIT and its 221 reply. A test using it has to
// call CloseRemote before it checks Finish, or the last expected command is never sent.
std::vector<Step> With(std::vector<Step> first, const std::vector<Step>& then) {
    first.insert(first.end(), then.begin(), then.end());
    first.push_back(Expect("QUIT\r\n"));
    first.push_back(Send("221 Bye\r\n"));
    return first;
}

// A listing; the transfer type is sent when it changes.
std::vector<Step> Listing(const FtpDataPort& data, const std::string& command,
                          bool type_changes = true) {
    // The reply to PASV names the port of the given data connection, so each listing needs an
    // FtpDataPort of its own. Pass false for a later listing on the same connection: the type is
    // already A then, and the client does not send it again.
    std::vector<Step> steps = {Expect("PASV\r\n"), Send(data.PassiveReply())};
    if (type_changes) {
        steps.push_back(Expect("TYPE A\r\n"));
        steps.push_back(Send("200 ok\r\n"));
    }
    // The pause holds back the closing 226 while the listing travels over the data connection.
    // Elements of a braced list are const, so each step is copied into the loop variable and then
    // moved.
    for (Step step :
         {Expect(command + "\r\n"), Send("150 Here\r\n"), Pause(100), Send("226 Done\r\n")})
        steps.push_back(std::move(step));
    return steps;
}

class FtpClient : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep parallel runs and neighbouring tests out of each
        // other's files.
        dir_ = fs::temp_directory_path() /
               ("tessel-ftp-client-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A crashed run with the same process id may have left files behind, and they would upset
        // the checks for existing files.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The order matters: Open supplies the handle that takes the timeout, and the timeout must be
    // set before ConnectRemote starts talking. With 3000 milliseconds, a reply missing from the
    // script ends in a failure and not in a long wait.
    bool Connect(CFtp& ftp, const ScriptedServer& server, const Value& active = {}) {
        ftp.Port(Value(server.port()));
        ftp.Open();
        platform::InternetSetOption(ftp.Handle(), inet::kOptionReceiveTimeout, 3000);
        return ftp.ConnectRemote("127.0.0.1", "tess", "s3cret", active);
    }
    fs::path dir_;
};

TEST(FtpClientOffline, EveryOperationNeedsAConnection) {
    CFtp ftp;
    EXPECT_EQ(ftp.Port(), 21);
    EXPECT_EQ(ftp.cAgent, "Tessel Ftp Client");
    EXPECT_TRUE(ftp.lPortGiven);
    EXPECT_FALSE(ftp.SetCurDir("a"));
    EXPECT_FALSE(ftp.CreateDir("a"));
    EXPECT_FALSE(ftp.RemoveDir("a"));
    EXPECT_FALSE(ftp.RemoveFile("a"));
    EXPECT_FALSE(ftp.RenameFile("a", "b"));
    // The answer is the logical false and not an empty text, so a caller can tell failure from a
    // directory name.
    EXPECT_EQ(ftp.GetCurDir(), Value(false));
    EXPECT_FALSE(ftp.GetFile("a", "b"));
    // Names a file most Linux systems have, so the refusal comes from the missing connection and
    // not from a missing local file.
    EXPECT_FALSE(ftp.PutFile("/etc/hostname"));
    EXPECT_FALSE(ftp.Append("/etc/hostname"));
    EXPECT_TRUE(ftp.ListDir().empty());
    // OpenFile has no test of its own: the engine refuses the missing connection.
    EXPECT_EQ(ftp.OpenFile("a"), platform::kNoInternetHandle);
    EXPECT_NE(ftp.Error(), 0u);
}

TEST(FtpClientOffline, ProxyGetsTheFtpPrefix) {
    const std::pair<Value, std::string> cases[] = {
        {Value("proxy:8080"), "ftp=ftp://proxy:8080"},
        {Value("ftp=ftp://p:1"), "ftp=ftp://p:1"},
        {Value(""), ""},
        {Value(5), ""},
    };
    for (const auto& [value, stored] : cases) {
        CFtp ftp;
        EXPECT_EQ(ftp.Proxy(value), stored);
    }
    auto late = CreateInstance("CFtp");
    ASSERT_NE(late, nullptr);
    // Assigning by name goes through the same setter, so the prefix appears here too.
    IVarPut(late, "Proxy", Value("gate:21"));
    EXPECT_EQ(IVarGet(late, "Proxy"), Value("ftp=ftp://gate:21"));
}

TEST(FtpClientOffline, StatusTexts) {
    CFtp ftp;
    // Texts are compared to the letter, trailing spaces included. Codes 30, 42, 60 and 70 are
    // recognised but give an empty value, while an unknown code such as 7 gets the fallback text.
    const std::pair<std::uint32_t, Value> cases[] = {
        {10, Value("Resolving Name ... ")},
        {11, Value("Name resolved")},
        {20, Value("Connecting to Server ... ")},
        {21, Value("Connected to Server")},
        {31, Value("Request sent")},
        {41, Value("Response received")},
        {43, Value("Prefetch")},
        {50, Value("Closing Connection ...")},
        {51, Value("Connection closed")},
        {100, Value("Request complete")},
        {110, Value("Redirect")},
        {30, Value()},
        {42, Value()},
        {60, Value()},
        {70, Value()},
        {7, Value("Unkown FTP Status")},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(ftp.InternetStatus(1, code, {}, 0), text) << code;
}

TEST(FtpClientOffline, ListingYearCorrection) {
    // Turns a calendar date into seconds. The tm structure counts years from 1900 and months from
    // 0, and timegm reads it as UTC, so the cases do not depend on the machine's time zone.
    const auto at = [](int y, int mo, int d, int h, int mi) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        return static_cast<std::int64_t>(timegm(&tm));
    };
    const std::int64_t now = at(2009, 3, 5, 10, 0);
    struct Case {
        std::int64_t written, now, expected;
    };
    // A date is moved on by one year only when it then lies shortly after now. With now at 5 March
    // 2009 10:00, 12:00 a year earlier moves and ends 2 hours ahead, while 09:00 stays because it
    // would still be past. The pair around 31 March 23:00 shows the limit across a month's end: 2
    // hours ahead moves, 26 hours ahead does not. A date two years back stays as well.
    const Case cases[] = {
        {at(2008, 3, 5, 12, 0), now, at(2009, 3, 5, 12, 0)},
        {at(2008, 3, 5, 9, 0), now, at(2008, 3, 5, 9, 0)},
        {at(2008, 3, 4, 23, 30), now, at(2008, 3, 4, 23, 30)},
        {at(2008, 4, 1, 1, 0), at(2009, 3, 31, 23, 0), at(2009, 4, 1, 1, 0)},
        {at(2008, 4, 2, 1, 0), at(2009, 3, 31, 23, 0), at(2008, 4, 2, 1, 0)},
        {at(2007, 3, 5, 12, 0), now, at(2007, 3, 5, 12, 0)},
        {at(2008, 2, 5, 12, 0), now, at(2008, 2, 5, 12, 0)},
    };
    for (const Case& c : cases) EXPECT_EQ(CorrectListingYear(c.written, c.now), c.expected);
}

TEST_F(FtpClient, ConnectsPassiveByDefaultAndActiveOnRequest) {
    for (const bool active : {false, true}) {
        // Reads any one line and refuses it, because the port number in an active client's PORT
        // command is not known in advance. The command is checked afterwards in the received text.
        ScriptedServer server(With(Logon(), {ReadUntil("\r\n"), Send("500 Not now\r\n")}));
        CFtp ftp;
        ASSERT_TRUE(Connect(ftp, server, active ? Value(true) : Value()));
        EXPECT_TRUE(ftp.Connected());
        EXPECT_TRUE(ftp.ListDir().empty());
        // The server's own 500 reply caused the failure, which the client reports as the extended
        // error.
        EXPECT_EQ(ftp.Error(), inet::error::kExtendedError);
        EXPECT_TRUE(ftp.CloseRemote());
        EXPECT_TRUE(server.Finish());
        const std::string sent = server.Received();
        // The leading line break makes sure the command starts a line. PORT lists the address as
        // comma-separated numbers, followed by two for the port, so the search stops after the
        // address.
        EXPECT_NE(sent.find(active ? "\r\nPORT 127,0,0,1," : "\r\nPASV\r\n"), std::string::npos)
            << sent;
    }
}

TEST_F(FtpClient, FailedConnectsKeepTheirCause) {
    {
        // Built without With, because the logon ends at the 530 reply and no QUIT follows.
        ScriptedServer server({Send("220 ready\r\n"), Expect("USER tess\r\n"), Send("331 ok\r\n"),
                               Expect("PASS s3cret\r\n"), Send("530 Login incorrect.\r\n")});
        RecordingFtp ftp;
        EXPECT_FALSE(Connect(ftp, server));
        EXPECT_EQ(ftp.ConnectHandle(), platform::kNoInternetHandle);
        EXPECT_EQ(ftp.Error(), inet::error::kIncorrectPassword);
        ASSERT_FALSE(ftp.codes.empty());
        // The last notification is the closed connection, so the failed logon cleans up after
        // itself, yet Error still holds the password failure.
        EXPECT_EQ(ftp.codes.back(), inet::kStatusConnectionClosed);
        // The password goes over the wire but must not turn up in a notification text.
        for (const std::string& text : ftp.texts) EXPECT_EQ(text.find("s3cret"), std::string::npos);
        server.Finish();
    }
    // A port nobody listens on: the socket library's number.
    const platform::SocketHandle probe = platform::OpenSocket(platform::kSocketStream);
    // Port 0 lets the system choose a free port, and LocalAddress then tells which. Closing the
    // socket leaves that number with no listener.
    platform::BindSocket(probe, platform::MakeSocketAddress(htonl(INADDR_LOOPBACK), 0));
    platform::SocketAddress bound{};
    platform::LocalAddress(probe, bound);
    platform::CloseSocket(probe);
    // The port comes through the constructor, and ConnectRemote is called without an Open before
    // it.
    CFtp ftp(Value(), Value(platform::AddressPort(bound)));
    EXPECT_FALSE(ftp.ConnectRemote("127.0.0.1"));
    EXPECT_EQ(ftp.Error(), platform::wsa::kConnectionRefused);
}

TEST_F(FtpClient, ListDirRows) {
    FtpDataPort full(FtpDataPort::Mode::Send,
                     "drwxr-xr-x 2 ftp ftp 6 Jan 01  2009 sub\r\n"
                     "-rw-r--r-- 1 ftp ftp 4294967301 Jan 02  2009 file 1.txt\r\n"
                     "lrwxrwxrwx 1 ftp ftp 4 Jan 03  2009 readme\r\n");
    FtpDataPort empty(FtpDataPort::Mode::Send, "total 0\r\n");
    std::vector<Step> steps = Listing(full, "LIST /");
    for (const Step& step : Listing(empty, "LIST /*.zip", false)) steps.push_back(step);
    ScriptedServer server(With(Logon(), steps));
    CFtp ftp;
    ASSERT_TRUE(Connect(ftp, server));
    const Array rows = ftp.ListDir();
    ASSERT_EQ(rows.size(), 3u);
    // Works out the date and time a row should carry. The listing's time counts as UTC and the row
    // shows local time, so west of Greenwich 1 January 00:00 becomes an evening in December 2008.
    const auto local = [](int y, int mo, int d) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        const std::time_t t = timegm(&tm);
        std::tm out{};
        localtime_r(&t, &out);
        char clock[16];
        std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", out.tm_hour, out.tm_min, out.tm_sec);
        return std::make_pair(Date::FromYMD(out.tm_year + 1900, out.tm_mon + 1, out.tm_mday),
                              std::string(clock));
    };
    const auto [sub_date, sub_time] = local(2009, 1, 1);
    EXPECT_EQ(rows[0].AsArray(),
              (Array{Value("sub"), Value(6u), Value(sub_date), Value(sub_time), Value("D")}));
    // The name after its last space; the size's low 32 bits.
    EXPECT_EQ(rows[1].AsArray()[0], Value("1.txt"));
    // 4294967301 is 4294967296 + 5, so 5 is left.
    EXPECT_EQ(rows[1].AsArray()[1], Value(5u));
    EXPECT_EQ(rows[1].AsArray()[4], Value("A"));
    // No attributes and no "." in the name: a directory.
    EXPECT_EQ(rows[2].AsArray()[4], Value("D"));
    EXPECT_EQ(ftp.Error(), 0u);
    EXPECT_TRUE(ftp.ListDir("*.zip").empty());
    // The listing itself succeeded but held no entries. This code tells the caller so, where the
    // full listing before left 0.
    EXPECT_EQ(ftp.Error(), inet::error::kNoMoreFiles);
    ftp.CloseRemote();
    EXPECT_TRUE(server.Finish());
}

TEST_F(FtpClient, PutFileNamesTheUploadAfterTheLocalFile) {
    // On this platform a backslash is an ordinary character, so the whole "C:\data\report.txt" is
    // one file name inside the directory. The upload must still be named by the part after the
    // last backslash.
    const fs::path local = dir_ / "C:\\data\\report.txt";
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before PutFile reads it.
    std::ofstream(local, std::ios::binary) << "report";
    FtpDataPort up(FtpDataPort::Mode::Receive);
    FtpDataPort listed(FtpDataPort::Mode::Send,
                       "-rw-r--r-- 1 ftp ftp 6 Jan 02  2009 report.txt\r\n");
    // The existence checks: SIZE, and a listing of the folder where SIZE says nothing.
    std::vector<Step> steps = {Expect("PASV\r\n"),
                               Send(up.PassiveReply()),
                               Expect("TYPE I\r\n"),
                               Send("200 ok\r\n"),
                               Expect("STOR /report.txt\r\n"),
                               Send("150 go\r\n"),
                               Pause(200),
                               Send("226 Stored\r\n"),
                               Expect("SIZE /report.txt\r\n"),
                               Send("213 6\r\n"),
                               Expect("REST 0\r\n"),
                               Send("350 ok\r\n"),
                               Expect("SIZE /-la\r\n"),
                               Send("550 Could not get file size.\r\n")};
    for (const Step& step : Listing(listed, "LIST /")) steps.push_back(step);
    ScriptedServer server(With(Logon(), steps));
    CFtp ftp;
    ASSERT_TRUE(Connect(ftp, server));
    EXPECT_TRUE(ftp.PutFile(local.string()));
    EXPECT_EQ(up.Received(), "report");
    EXPECT_EQ(ftp.Error(), 0u);
    // With the fail flag an existing remote file stops the upload before any data.
    EXPECT_FALSE(ftp.PutFile(local.string(), Value(), true));
    // The script answers SIZE with 213 6, which counts as proof that the file exists. No second
    // PASV or STOR is scripted, so a started upload would break the exchange.
    EXPECT_EQ(ftp.Error(), kErrorRemoteFileExists);
    // A name that LIST would read as options is looked for in its folder's listing instead;
    // it is not there, and the upload would go ahead (here it is refused before any data).
    bool exists = true;
    // The return value says only that the check could be made; the answer is in exists, which
    // starts as true so that the false must come from the call.
    EXPECT_TRUE(platform::FtpFileExists(ftp.ConnectHandle(), "-la", exists));
    EXPECT_FALSE(exists);
    // The local file is looked at first: the script has no step for this call.
    EXPECT_FALSE(ftp.PutFile((dir_ / "missing").string()));
    ftp.CloseRemote();
    EXPECT_TRUE(server.Finish());
}

TEST_F(FtpClient, GetFileWithoutALocalNameStaysInTheWorkingDirectory) {
    FtpDataPort data(FtpDataPort::Mode::Send, "payload");
    ScriptedServer server(With(
        Logon(),
        {Expect("PASV\r\n"), Send(data.PassiveReply()), Expect("TYPE I\r\n"), Send("200 ok\r\n"),
         Expect("SIZE /../../evil.txt\r\n"), Send("213 7\r\n"), Expect("RETR /../../evil.txt\r\n"),
         Send("150 go\r\n"), Pause(100), Send("226 Done\r\n")}));
    // Two levels deep, so that following "../../" would end in the fixture's own directory, where
    // the last check looks for the file.
    const fs::path work = dir_ / "a" / "b";
    fs::create_directories(work);
    const fs::path before = fs::current_path();
    // The working directory belongs to the whole process, so it is put back below before TearDown
    // deletes this one.
    fs::current_path(work);
    CFtp ftp;
    ASSERT_TRUE(Connect(ftp, server));
    EXPECT_TRUE(ftp.GetFile("../../evil.txt"));
    // Nothing usable as a local name is left of "..", so the call fails before a command is sent.
    EXPECT_FALSE(ftp.GetFile(".."));
    EXPECT_EQ(ftp.Error(), inet::error::kInvalidParameter);
    ftp.CloseRemote();
    fs::current_path(before);
    EXPECT_TRUE(server.Finish());
    EXPECT_TRUE(fs::exists(work / "evil.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
}

TEST_F(FtpClient, GetCurDirKeepsNotificationsWorking) {
    // Each CWD is followed by one PWD, and both belong to SetCurDir. GetCurDir has no step of its
    // own in this script.
    ScriptedServer server(
        With(Logon(), {Expect("CWD /pub\r\n"), Send("250 ok\r\n"), Expect("PWD\r\n"),
                       Send("257 \"/pub\" is current\r\n"), Expect("CWD /pub/x\r\n"),
                       Send("250 ok\r\n"), Expect("PWD\r\n"), Send("257 \"/pub/x\"\r\n")}));
    RecordingFtp ftp;
    ASSERT_TRUE(Connect(ftp, server));
    // The result is the server's path with one more slash in front: "/" gives "//", and "/pub"
    // gives "//pub".
    EXPECT_EQ(ftp.GetCurDir(), Value("//"));
    EXPECT_TRUE(ftp.SetCurDir("pub"));
    ftp.codes.clear();
    // The connection keeps its current directory: nothing needs asking.
    EXPECT_EQ(ftp.GetCurDir(), Value("//pub"));
    EXPECT_TRUE(ftp.codes.empty());
    EXPECT_TRUE(ftp.SetCurDir("x"));
    EXPECT_EQ(ftp.GetCurDir(), Value("//pub/x"));
    // The list was cleared and still empty after the first GetCurDir, so this code must come from
    // the later change to "x". Notifications therefore still arrive after GetCurDir.
    EXPECT_NE(std::find(ftp.codes.begin(), ftp.codes.end(), inet::kStatusRequestSent),
              ftp.codes.end());
    // An empty name is refused without a command, as the script has only QUIT left.
    EXPECT_FALSE(ftp.SetCurDir(""));
    ftp.CloseRemote();
    EXPECT_TRUE(server.Finish());
}

TEST_F(FtpClient, OpenFileGivesAReadHandleForCloseFile) {
    FtpDataPort data(FtpDataPort::Mode::Send, "abc");
    ScriptedServer server(With(
        Logon(), {Expect("PASV\r\n"), Send(data.PassiveReply()), Expect("TYPE I\r\n"),
                  Send("200 ok\r\n"), Expect("SIZE /f\r\n"), Send("213 3\r\n"),
                  Expect("RETR /f\r\n"), Send("150 go\r\n"), Pause(100), Send("226 Done\r\n")}));
    CFtp ftp;
    ASSERT_TRUE(Connect(ftp, server));
    // An empty name gives no handle and sends nothing; the transfer in the script belongs to the
    // next call.
    EXPECT_EQ(ftp.OpenFile(""), platform::kNoInternetHandle);
    const InternetHandle file = ftp.OpenFile("f");
    ASSERT_NE(file, platform::kNoInternetHandle);
    std::string content;
    char buffer[8];
    std::size_t read = 0;
    // Success with 0 bytes marks the end of the file, so both conditions are needed to stop there
    // as well as on an error.
    while (platform::InternetReadFile(file, buffer, sizeof buffer, read) && read > 0)
        content.append(buffer, read);
    EXPECT_EQ(content, "abc");
    // The file is closed before the connection, because the transfer's 226 reply comes before QUIT
    // on the shared control connection.
    EXPECT_TRUE(ftp.CloseFile(Value(file)));
    ftp.CloseRemote();
    EXPECT_TRUE(server.Finish());
}

}  // namespace
}  // namespace tessel::test
