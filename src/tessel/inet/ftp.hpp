#pragma once
// CFtp: an FTP client on the internet engine's session. Logs on in passive (default) or active
// mode, changes, makes and removes directories, deletes and renames files, downloads, uploads
// and appends files, opens a remote file as a handle, lists a directory as rows and turns the
// engine's status codes into short texts.

#include <cstdint>
#include <string>
#include <string_view>

#include "tessel/inet/session.hpp"
#include "tessel/runtime/value.hpp"

namespace tessel {

// Transfer flags: the binary transfer type, the default of every transfer.
inline constexpr std::uint32_t kFtpBinaryTransfer = 2;
// OpenFile: reload from the server, binary.
inline constexpr std::uint32_t kFtpOpenFileFlags = 0x80000002u;
// ListDir: reload from the server, resynchronise.
inline constexpr std::uint32_t kFtpListFlags = 0x80000800u;
// Error number of an upload refused because the remote file exists.
inline constexpr std::uint32_t kErrorRemoteFileExists = 12224;

// A listing shows only month, day and time for recent entries, and the year guessed for them
// may be last year's for a time that lies in this year (a server clock ahead of ours). Both
// times are seconds since 1970 UTC; the result is `written`, moved to the year of `now` when
// it was such a guess.
std::int64_t CorrectListingYear(std::int64_t written, std::int64_t now);

// The attribute bits of a listing entry as letters: R read-only, H hidden, S system,
// D directory, A archive, N normal, T temporary.
std::string AttributeText(std::uint32_t attributes);

class CFtp : public CSession {
  public:
    static constexpr std::string_view kDefaultAgent = "Tessel Ftp Client";
    static constexpr std::uint16_t kDefaultPort = 21;

    // Agent text (default "Tessel Ftp Client"), port (default 21), status reporting (default
    // TRUE).
    explicit CFtp(const Value& agent = {}, const Value& port = {}, const Value& status_report = {});

    // A non-empty proxy without "=" gets "ftp=ftp://" in front.
    const std::string& Proxy() const { return CSession::Proxy(); }
    const std::string& Proxy(const Value& proxy) override;

    // Connects and logs on (the session opens itself when needed): host, user name and password
    // (default empty), active mode (default FALSE: passive).
    bool ConnectRemote(const Value& host, const Value& user = {}, const Value& password = {},
                       const Value& active = {});

    bool SetCurDir(const Value& directory);
    bool CreateDir(const Value& directory);
    bool RemoveDir(const Value& directory);
    bool RemoveFile(const Value& name);
    bool RenameFile(const Value& from, const Value& to);
    // "/" and the server's current directory, FALSE without a connection, empty on failure.
    Value GetCurDir();
    // Downloads the remote file. Without a local name it is saved under the remote file's own
    // name (its last path part) in the working directory.
    bool GetFile(const Value& remote, const Value& local = {}, const Value& fail_if_exists = {},
                 const Value& flags = {});
    // Uploads the local file, by default under its own name (the text after its last "/" or
    // "\"); with the fail flag, not over an existing remote file (Error 12224).
    bool PutFile(const Value& local, const Value& remote = {}, const Value& fail_if_exists = {},
                 const Value& flags = {});
    // A handle of the remote file for reading (access 0, the default) or the given access,
    // closed with CloseFile; 0 on failure.
    InternetHandle OpenFile(const Value& name, const Value& access = {}, const Value& flags = {});
    // Appends the local file to the remote file of the same name (created when missing).
    bool Append(const Value& local, const Value& flags = {});
    // Rows {name, size, date, time "HH:MM:SS", attribute text} of the entries that match the
    // pattern (default "*.*"); Error 0 after a complete listing, 18 for an empty one.
    Array ListDir(const Value& pattern = {}, const Value& flags = {});

    // The text for a status code; nothing for the codes it ignores.
    Value InternetStatus(std::uint32_t context, std::uint32_t code, std::string_view information,
                         std::uint32_t length) override;

  private:
    // The connection is there and the names are not empty (strings).
    bool Ready(std::initializer_list<const Value*> names) const;
    bool Simple(bool ok);
};

}  // namespace tessel
