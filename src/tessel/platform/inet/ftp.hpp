#pragma once
// The FTP side of the internet engine, on libcurl: one kept control connection to an FTP server
// (FTPS with AUTH TLS or implicit TLS, IPv4 or IPv6, straight or through an FTP gateway) with
// its log-on, passive (default) or active data connections, file transfers in binary or ASCII,
// remote files read or written in pieces, directory listings parsed into find records by our
// own UNIX and DOS rules, the directory and file commands, the current directory, and the last
// reply of the command channel. Failures carry the Internet error numbers; every wait is
// bounded by the time-outs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/platform/inet/engine.hpp"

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

// --- the engine's FTP calls ----------------------------------------------------------------
// They work on a connection handle that InternetConnect made for the FTP service (it connects
// and logs on at once, passive unless the connect flags lack inet::kFlagPassive, FTPS with
// AUTH TLS under inet::kFlagSecure or implicit TLS for a server named "ftps://...", with the
// handle's connect and receive time-outs). Names are taken from the current directory, which
// the engine keeps as the server named it (a lost connection is made again and the names still
// mean the same files). Each call sets the thread's last error on failure and leaves the
// server's last reply as the last response. Names are refused (87) when empty or when they
// hold a control character.

bool FtpSetCurrentDirectory(InternetHandle connection, std::string_view directory);
// The current directory ("/pub"); fails with 122 when it is longer than `capacity`.
bool FtpGetCurrentDirectory(InternetHandle connection, std::string& directory,
                            std::size_t capacity);
bool FtpCreateDirectory(InternetHandle connection, std::string_view directory);
bool FtpRemoveDirectory(InternetHandle connection, std::string_view directory);
bool FtpDeleteFile(InternetHandle connection, std::string_view name);
bool FtpRenameFile(InternetHandle connection, std::string_view from, std::string_view to);
// Whether a remote file of that name exists: its SIZE, or a listing of its folder when the server
// has no SIZE. The name is never handed to LIST as an argument.
bool FtpFileExists(InternetHandle connection, std::string_view name, bool& exists);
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
