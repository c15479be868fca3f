#pragma once
// The FTP side of the internet engine: one control connection to an FTP server with its log-on,
// passive (default) or active data connections, file transfers in binary or ASCII, remote files
// read or written in pieces, directory listings parsed into find records, the directory and
// file commands, and the last reply of the command channel. Failures carry the Internet error
// numbers; every wait is bounded by the time-out.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/platform/inet/engine.hpp"
#include "tessel/platform/socket/socket.hpp"

namespace tessel::platform {

// Access rights of an opened remote file.
inline constexpr std::uint32_t kGenericRead = 0x80000000u;
inline constexpr std::uint32_t kGenericWrite = 0x40000000u;

// File attribute bits of a find record.
inline constexpr std::uint32_t kAttributeReadOnly = 0x01;
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeArchive = 0x20;

// Error numbers of the FTP operations beside the engine's.
namespace inet::error {
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kFileExists = 80;
inline constexpr std::uint32_t kIncorrectUserName = 12013;
inline constexpr std::uint32_t kIncorrectPassword = 12014;
inline constexpr std::uint32_t kInvalidOperation = 12016;
}  // namespace inet::error

// One directory entry. The write time is in seconds since 1970-01-01 UTC.
struct FtpFindData {
    std::uint32_t attributes = 0;
    std::int64_t last_write = 0;
    std::uint64_t size = 0;
    std::string name;
    friend bool operator==(const FtpFindData&, const FtpFindData&) = default;
};

// One line of a listing, in the UNIX "ls -l" form or the DOS form ("03-05-09  12:00PM  <DIR>
// sub"); nothing for a line that names no entry ("total 12", a blank line). A UNIX date without
// a year is taken in the year of `now` (seconds, UTC), or the year before when that would put it
// later than `now`. A link is listed under its own name.
std::optional<FtpFindData> ParseListingLine(std::string_view line, std::int64_t now);
// Every entry of a listing ("." and ".." left out).
std::vector<FtpFindData> ParseListing(std::string_view listing, std::int64_t now);

// Line ends of ASCII transfers: the wire has CR LF, local files a lone LF.
class AsciiLineEnds {
  public:
    // Wire to local: each CR LF becomes LF (a CR at the end of a piece waits for the next).
    std::string FromWire(std::string_view piece);
    // What is still held back at the end of the data.
    std::string FinishFromWire();
    // Local to wire: each LF not preceded by CR becomes CR LF.
    std::string ToWire(std::string_view piece);

  private:
    bool pending_cr_ = false;
    bool last_was_cr_ = false;
};

struct FtpLogon {
    std::string host;
    std::uint16_t port = 21;  // 0: the default port 21
    std::string user;         // empty: "anonymous"
    std::string password;
    bool passive = true;
    int connect_timeout_ms = 60000;
    int timeout_ms = 30000;  // every later wait for the server
};

// A status report: the code and its information (the host name, the server's address, or the
// number of bytes sent or received in decimal); never a command's text, so a password is never
// part of one.
using FtpStatusReport = std::function<void(std::uint32_t status, std::string_view information)>;

class FtpConnection {
  public:
    FtpConnection() = default;
    ~FtpConnection();
    FtpConnection(const FtpConnection&) = delete;
    FtpConnection& operator=(const FtpConnection&) = delete;

    void SetStatusReport(FtpStatusReport report) { report_ = std::move(report); }

    // Connects, reads the greeting and logs on.
    bool Connect(const FtpLogon& logon);
    // QUIT and close (the reply is read within the time-out).
    void Close();
    bool IsConnected() const { return control_ != kInvalidSocket; }

    bool SetCurrentDirectory(std::string_view directory);
    // The current directory as the server names it ("/pub").
    std::optional<std::string> CurrentDirectory();
    bool CreateDirectory(std::string_view directory);
    bool RemoveDirectory(std::string_view directory);
    bool DeleteFile(std::string_view name);
    bool RenameFile(std::string_view from, std::string_view to);

    // The remote file to a local one. The local file appears only when the whole file came:
    // the data goes to a scratch file beside it first.
    bool GetFile(std::string_view remote, const std::string& local, bool fail_if_exists,
                 std::uint32_t flags);
    // A local file to the server, replacing (STOR) or appended to (APPE) the remote file.
    bool PutFile(const std::string& local, std::string_view remote, std::uint32_t flags,
                 bool append = false);
    // The listing of the pattern ("", "*" and "*.*" list the current directory).
    std::optional<std::vector<FtpFindData>> List(std::string_view pattern);

    // A remote file opened for reading or writing in pieces; other commands wait until it is
    // closed (they fail with "Transfer in progress").
    bool OpenFile(std::string_view remote, bool write, std::uint32_t flags);
    // Bytes read (0 at the end) or -1 on failure.
    long ReadFile(char* buffer, std::size_t size);
    bool WriteFile(std::string_view data);
    // Ends the transfer and reads the server's final reply.
    bool CloseFile();
    bool FileOpen() const { return data_ != kInvalidSocket; }

    // The error number of the last failure (0 after a success) and the server's last reply.
    std::uint32_t Error() const { return error_; }
    const std::string& LastResponse() const { return last_response_; }

  private:
    bool Fail(std::uint32_t error);
    bool Ready(std::initializer_list<std::string_view> names);
    bool SendCommand(std::string_view command);
    // The next reply's code (0 on a failure of the connection).
    int ReadReply();
    // Sends the command and reads the reply: its code when it is of the expected class
    // (2 for 2xx ...), else 0.
    int Exchange(std::string_view command, int expected_class);
    bool SendData(std::string_view data);
    // Hands each piece of the data connection to the sink until the server closes it; false
    // when receiving failed or the sink said so (having set the error).
    bool ReceiveData(const std::function<bool(std::string_view)>& sink);
    bool ReadLine(std::string& line);
    bool StartTransfer(std::string_view command, std::uint32_t flags);
    bool FinishTransfer(bool data_ok);
    bool OpenPassive();
    bool OpenActive(SocketHandle& listener);
    std::uint32_t TransportError() const;
    void Report(std::uint32_t status, std::string_view information = {});
    void DropControl();
    void DropData();

    SocketHandle control_ = kInvalidSocket;
    SocketHandle data_ = kInvalidSocket;
    std::string inbox_;
    std::string last_response_;
    std::uint32_t error_ = 0;
    int timeout_ms_ = 60000;
    bool passive_ = true;
    bool ascii_ = false;
    bool writing_ = false;
    bool read_ended_ = false;
    std::string read_ahead_;  // bytes of an opened file received but not yet read
    AsciiLineEnds line_ends_;
    FtpStatusReport report_;
};

// --- the engine's FTP calls ----------------------------------------------------------------
// They work on a connection handle that InternetConnect made for the FTP service (it connects
// and logs on at once, passive unless the connect flags lack inet::kFlagPassive, with the
// handle's connect and receive time-outs). Each sets the thread's last error on failure and
// leaves the server's last reply as the last response. Names are refused (87) when empty or
// when they hold a line break.

bool FtpSetCurrentDirectory(InternetHandle connection, std::string_view directory);
// The current directory ("/pub"); fails with 122 when it is longer than `capacity`.
bool FtpGetCurrentDirectory(InternetHandle connection, std::string& directory,
                            std::size_t capacity);
bool FtpCreateDirectory(InternetHandle connection, std::string_view directory);
bool FtpRemoveDirectory(InternetHandle connection, std::string_view directory);
bool FtpDeleteFile(InternetHandle connection, std::string_view name);
bool FtpRenameFile(InternetHandle connection, std::string_view from, std::string_view to);
// Transfer flags: the transfer type in the low two bits (1 ASCII, 2 or 0 binary). The local
// file's attributes are those a new file gets here.
bool FtpGetFile(InternetHandle connection, std::string_view remote, const std::string& local,
                bool fail_if_exists, std::uint32_t attributes, std::uint32_t flags,
                std::uint32_t context);
bool FtpPutFile(InternetHandle connection, const std::string& local, std::string_view remote,
                std::uint32_t flags, std::uint32_t context);
// Appends a local file to a remote one (created when missing).
bool FtpAppendFile(InternetHandle connection, const std::string& local, std::string_view remote,
                   std::uint32_t flags, std::uint32_t context);
// A remote file opened for reading (access kGenericRead) with InternetReadFile, or writing
// (kGenericWrite) with InternetWriteFile, until the handle is closed; meanwhile the other calls
// on the connection fail with 12110.
InternetHandle FtpOpenFile(InternetHandle connection, std::string_view name, std::uint32_t access,
                           std::uint32_t flags, std::uint32_t context);
bool InternetWriteFile(InternetHandle file, std::string_view data, std::size_t& written);
// The first entry of a listing of the pattern and a handle for the rest; 0 with the last
// error 18 when nothing is listed.
InternetHandle FtpFindFirstFile(InternetHandle connection, std::string_view pattern,
                                FtpFindData& entry, std::uint32_t flags, std::uint32_t context);
// The next entry; false with the last error 18 after the last one.
bool InternetFindNextFile(InternetHandle find, FtpFindData& entry);

}  // namespace tessel::platform
