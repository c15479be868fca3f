// CFtp against Debian's vsftpd, started on 127.0.0.1 by scripts/ftp-server.sh (anonymous
// log-on, uploads under /upload).

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/inet/ftp.hpp"
#include "tessel/platform/inet/engine.hpp"
#include "tessel/platform/inet/ftp.hpp"

namespace tessel::test {
namespace {

namespace fs = std::filesystem;
namespace inet = platform::inet;

// Lines are split at the first "=", so a value may itself contain one; lines without "=" are
// skipped and a repeated key keeps its last value. An unset variable or an unreadable file both
// give an empty map, which SetUp reports as a failure.
std::map<std::string, std::string> ServerSettings() {
    std::map<std::string, std::string> settings;
    const char* path = std::getenv("TESSEL_FTP_SERVER_ENV");
    if (path == nullptr) return settings;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (const auto eq = line.find('='); eq != std::string::npos)
            settings[line.substr(0, eq)] = line.substr(eq + 1);
    return settings;
}

// A file that cannot be opened reads as an empty string, just like an empty file, so a test that
// cares about the difference must ask fs::exists.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file is closed before a client opens it for upload.
void WriteAll(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// An opened remote file read to its end, `size` bytes a read at most.
std::string ReadInPieces(InternetHandle file, std::size_t size) {
    std::string content;
    std::vector<char> piece(size);
    std::size_t read = 0;
    // A successful read of 0 bytes marks the end of the file. A failed read ends the loop too, so
    // it shows up as short content in the caller's comparison.
    while (platform::InternetReadFile(file, piece.data(), piece.size(), read) && read > 0)
        content.append(piece.data(), read);
    return content;
}

// Column 0 of a row is the name. The pointer refers into `rows`, which must outlive it.
const Array* RowNamed(const Array& rows, const std::string& name) {
    for (const Value& row : rows)
        if (row.AsArray().at(0) == Value(name)) return &row.AsArray();
    return nullptr;
}

// Gives each test its own local folder and its own remote directory name, both built from the
// process id and the test name, so parallel runs do not meet. A test connects first and then calls
// EnterWorkDirectory.
class FtpServer : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_ = ServerSettings();
        // operator[] creates an empty entry for an absent key, so this one check covers a missing
        // variable, a missing file and a missing port.
        ASSERT_FALSE(settings_["FTP_PORT"].empty())
            << "TESSEL_FTP_SERVER_ENV names no servers.env of scripts/ftp-server.sh";
        local_ = fs::temp_directory_path() /
                 ("tessel-ftp-it-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(local_);
        // A parameterised test's name puts a "/" into local_, which makes it two levels deep;
        // create_directories makes both.
        fs::create_directories(local_);
        remote_dir_ = "t" + std::to_string(::getpid()) +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // A parameterised test's name has a "/" in it.
        std::replace(remote_dir_.begin(), remote_dir_.end(), '/', '-');
    }
    // Cleans up the local side. The tests that enter a remote directory delete its contents and
    // the directory themselves as their last steps.
    void TearDown() override { fs::remove_all(local_); }

    // The port is set before Open, and the timeouts after it because they are set on the handle
    // that Open provides. The log-on result is returned rather than asserted, so RefusedLogOn can
    // expect a failure.
    bool Connect(CFtp& ftp, const Value& active = {}, const std::string& user = "anonymous") {
        ftp.Port(Value(std::stoi(settings_["FTP_PORT"])));
        ftp.Open();
        platform::InternetSetOption(ftp.Handle(), inet::kOptionReceiveTimeout, 10000);
        platform::InternetSetOption(ftp.Handle(), inet::kOptionConnectTimeout, 10000);
        return ftp.ConnectRemote(settings_["FTP_HOST"], user, "tessel@", active);
    }
    // A fresh directory of this test under /upload, made current.
    void EnterWorkDirectory(CFtp& ftp) {
        // FTP_UPLOAD has no leading "/", so it is resolved against the directory current after
        // log-on. Call this once, straight after connecting.
        ASSERT_TRUE(ftp.SetCurDir(settings_["FTP_UPLOAD"])) << ftp.ErrorMsg();
        ASSERT_TRUE(ftp.CreateDir(remote_dir_)) << ftp.ErrorMsg();
        ASSERT_TRUE(ftp.SetCurDir(remote_dir_));
    }

    std::map<std::string, std::string> settings_;
    fs::path local_;
    std::string remote_dir_;
};

TEST_F(FtpServer, FilesAndDirectoriesRoundTrip) {
    CFtp ftp;
    ASSERT_TRUE(Connect(ftp)) << ftp.Error() << " " << ftp.ErrorMsg();
    EnterWorkDirectory(ftp);
    EXPECT_EQ(ftp.GetCurDir(), Value("/" + settings_["FTP_UPLOAD"] + "/" + remote_dir_));

    std::string binary;
    // The factor 7 is odd, so any 256 bytes in a row hold all 256 values, CR, LF and NUL among
    // them. A transfer that converted line ends would change the data.
    for (int i = 0; i < 300000; ++i) binary += static_cast<char>((i * 7) & 0xFF);
    WriteAll(local_ / "data.bin", binary);
    WriteAll(local_ / "notes.txt", "one\ntwo\n");
    ASSERT_TRUE(ftp.PutFile((local_ / "data.bin").string())) << ftp.ErrorMsg();
    // The fourth argument 1 selects an ASCII transfer; the binary upload above leaves it out.
    ASSERT_TRUE(ftp.PutFile((local_ / "notes.txt").string(), Value(), Value(), 1));
    ASSERT_TRUE(ftp.CreateDir("sub"));
    // The third argument true refuses to replace an existing remote file. The name is already
    // taken by the first upload, so the call must fail without a transfer.
    EXPECT_FALSE(ftp.PutFile((local_ / "data.bin").string(), Value(), true));
    EXPECT_EQ(ftp.Error(), kErrorRemoteFileExists);

    const Array rows = ftp.ListDir();
    EXPECT_EQ(ftp.Error(), 0u);
    ASSERT_EQ(rows.size(), 3u);
    const Array* data = RowNamed(rows, "data.bin");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->at(1), Value(static_cast<std::uint32_t>(binary.size())));
    // One day of difference is accepted, because midnight may pass during the test or the server
    // may list dates in another time zone.
    EXPECT_LE(std::abs(data->at(2).AsDate() - Date::Today()), 1);
    EXPECT_EQ(data->at(3).AsString().size(), 8u);
    EXPECT_EQ(data->at(4), Value("A"));
    // Sent as ASCII: the server stores the wire's CR LF.
    const Array* notes = RowNamed(rows, "notes.txt");
    ASSERT_NE(notes, nullptr);
    // Locally "one\ntwo\n" has 8 bytes; with a CR before each LF the server holds 5 + 5 = 10.
    EXPECT_EQ(notes->at(1), Value(10u));
    const Array* sub = RowNamed(rows, "sub");
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->at(4), Value("D"));
    EXPECT_TRUE(ftp.ListDir("*.zip").empty());

    ASSERT_TRUE(ftp.GetFile("data.bin", (local_ / "back.bin").string()));
    EXPECT_EQ(ReadAll(local_ / "back.bin"), binary);
    // back.bin exists from the download above, so the third argument true must refuse to overwrite
    // it.
    EXPECT_FALSE(ftp.GetFile("data.bin", (local_ / "back.bin").string(), true));
    // An ASCII download turns CR LF back into LF, which restores the 8 local bytes.
    ASSERT_TRUE(ftp.GetFile("notes.txt", (local_ / "back.txt").string(), Value(), 1));
    EXPECT_EQ(ReadAll(local_ / "back.txt"), "one\ntwo\n");
    EXPECT_FALSE(ftp.GetFile("missing", (local_ / "missing").string()));
    EXPECT_NE(ftp.Error(), 0u);
    // A failed download must not leave an empty local file behind.
    EXPECT_FALSE(fs::exists(local_ / "missing"));

    ASSERT_TRUE(ftp.RenameFile("notes.txt", "renamed.txt"));
    const InternetHandle file = ftp.OpenFile("renamed.txt");
    ASSERT_NE(file, platform::kNoInternetHandle) << ftp.ErrorMsg();
    // Without a transfer type the file arrives with its CR LF intact. Pieces of 3 bytes make the
    // 10 bytes span several reads and split line ends.
    EXPECT_EQ(ReadInPieces(file, 3), "one\r\ntwo\r\n");
    EXPECT_TRUE(ftp.CloseFile(Value(file)));

    // Append is given just a local path, so the local file must carry the name of the remote file
    // it extends.
    WriteAll(local_ / "renamed.txt", "three\n");
    EXPECT_TRUE(ftp.Append((local_ / "renamed.txt").string()));
    ASSERT_TRUE(ftp.GetFile("renamed.txt", (local_ / "appended.txt").string()));
    // The appended line keeps its bare LF, which shows that Append sends the bytes unconverted.
    EXPECT_EQ(ReadAll(local_ / "appended.txt"), "one\r\ntwo\r\nthree\n");

    EXPECT_FALSE(ftp.RemoveFile("missing"));
    for (const char* name : {"data.bin", "renamed.txt"}) EXPECT_TRUE(ftp.RemoveFile(name));
    EXPECT_TRUE(ftp.RemoveDir("sub"));
    // The directory is left before it is removed, and it must be empty by then. The failing
    // SetCurDir afterwards proves that it is gone.
    EXPECT_TRUE(ftp.SetCurDir(".."));
    EXPECT_TRUE(ftp.RemoveDir(remote_dir_));
    EXPECT_FALSE(ftp.SetCurDir(remote_dir_));
    EXPECT_TRUE(ftp.CloseRemote());
}

// In active mode the server opens the data connection back to the client. Upload, listing and
// download each need such a connection, so all three are tried.
TEST_F(FtpServer, ActiveModeTransfers) {
    CFtp ftp;
    ASSERT_TRUE(Connect(ftp, true)) << ftp.ErrorMsg();
    EnterWorkDirectory(ftp);
    WriteAll(local_ / "a.txt", "active");
    ASSERT_TRUE(ftp.PutFile((local_ / "a.txt").string(), "b.txt")) << ftp.ErrorMsg();
    const Array rows = ftp.ListDir();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].AsArray().at(0), Value("b.txt"));
    ASSERT_TRUE(ftp.GetFile("b.txt", (local_ / "c.txt").string()));
    EXPECT_EQ(ReadAll(local_ / "c.txt"), "active");
    EXPECT_TRUE(ftp.RemoveFile("b.txt"));
    EXPECT_TRUE(ftp.SetCurDir(".."));
    EXPECT_TRUE(ftp.RemoveDir(remote_dir_));
}

// No remote directory is made here, so there is nothing to remove.
TEST_F(FtpServer, RefusedLogOn) {
    CFtp ftp;
    EXPECT_FALSE(Connect(ftp, Value(), "nobody-here"));
    EXPECT_FALSE(ftp.Connected());
    EXPECT_EQ(ftp.Error(), inet::error::kIncorrectUserName);
}

// The same work against each other server of the fixture: vsftpd over FTPS (AUTH TLS and
// implicit), and pyftpdlib on ::1 (EPSV).
struct FtpPeer {
    // Also the suffix of the test's name, so it must be unique and consist of letters, digits and
    // underscores.
    const char* name;
    // The keys are looked up when the test runs, because the parameters are built before SetUp has
    // read the settings.
    const char* host_key;
    const char* port_key;
    std::int32_t tls_mode;
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would print the
// struct's raw bytes.
void PrintTo(const FtpPeer& peer, std::ostream* out) {
    *out << peer.name;
}

class FtpPeers : public FtpServer, public ::testing::WithParamInterface<FtpPeer> {};

// Connect is not used here, since host, port and TLS mode come from the parameter. They are all
// set before ConnectRemote.
TEST_P(FtpPeers, TransfersListingsAndNames) {
    const FtpPeer& peer = GetParam();
    CFtp ftp;
    ftp.Port(Value(std::stoi(settings_[peer.port_key])));
    ftp.TlsMode(Value(peer.tls_mode));
    ftp.TlsCaFile(Value(settings_["CA_FILE"]));
    ftp.Open();
    platform::InternetSetOption(ftp.Handle(), inet::kOptionReceiveTimeout, 10000);
    ASSERT_TRUE(ftp.ConnectRemote(settings_[peer.host_key], "anonymous", "tessel@"))
        << ftp.Error() << " " << ftp.ErrorMsg();
    EnterWorkDirectory(ftp);

    std::string binary;
    for (int i = 0; i < 100000; ++i) binary += static_cast<char>((i * 13) & 0xFF);
    WriteAll(local_ / "data.bin", binary);
    // The refusal to overwrite must let a new name through and stop the second upload of the same
    // name, so both outcomes are checked.
    ASSERT_TRUE(ftp.PutFile((local_ / "data.bin").string(), Value(), true)) << ftp.ErrorMsg();
    EXPECT_FALSE(ftp.PutFile((local_ / "data.bin").string(), Value(), true));
    EXPECT_EQ(ftp.Error(), kErrorRemoteFileExists);
    // A new name that LIST would read as options is still a new name.
    ASSERT_TRUE(ftp.PutFile((local_ / "data.bin").string(), "-la", true)) << ftp.ErrorMsg();
    EXPECT_FALSE(ftp.PutFile((local_ / "data.bin").string(), "-la", true));
    EXPECT_EQ(ftp.Error(), kErrorRemoteFileExists);

    const Array rows = ftp.ListDir();
    EXPECT_EQ(ftp.Error(), 0u);
    ASSERT_EQ(rows.size(), 2u);
    for (const char* name : {"data.bin", "-la"}) {
        const Array* row = RowNamed(rows, name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(row->at(1), Value(static_cast<std::uint32_t>(binary.size())));
    }

    ASSERT_TRUE(ftp.GetFile("-la", (local_ / "back.bin").string())) << ftp.ErrorMsg();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 100000 bytes.
    EXPECT_TRUE(ReadAll(local_ / "back.bin") == binary);
    const InternetHandle file = ftp.OpenFile("data.bin");
    ASSERT_NE(file, platform::kNoInternetHandle) << ftp.ErrorMsg();
    EXPECT_TRUE(ReadInPieces(file, 4096) == binary);
    EXPECT_TRUE(ftp.CloseFile(Value(file)));

    EXPECT_TRUE(ftp.RenameFile("-la", "renamed.bin"));
    for (const char* name : {"data.bin", "renamed.bin"}) EXPECT_TRUE(ftp.RemoveFile(name));
    EXPECT_TRUE(ftp.SetCurDir(".."));
    EXPECT_TRUE(ftp.RemoveDir(remote_dir_));
    EXPECT_TRUE(ftp.CloseRemote());
}

// The generator's last argument names the tests, for example
// Servers/FtpPeers.TransfersListingsAndNames/pyftpdlib_ipv6.
INSTANTIATE_TEST_SUITE_P(
    Servers, FtpPeers,
    ::testing::Values(FtpPeer{"vsftpd_auth_tls", "FTP_HOST", "FTP_PORT", kInetTlsRequired},
                      FtpPeer{"vsftpd_implicit_tls", "FTP_HOST", "FTPS_PORT", kInetTlsImplicit},
                      FtpPeer{"pyftpdlib_ipv6", "PYFTPD_HOST", "PYFTPD_PORT", kInetTlsNone}),
    [](const ::testing::TestParamInfo<FtpPeer>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessel::test
