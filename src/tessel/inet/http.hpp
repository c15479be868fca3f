#pragma once
// CHttp: fetches documents over HTTP through a CSession: in one call by URL, or step by step
// (connect, open a request, add headers, send, read the response headers and body, close). It
// keeps a current directory so that files can be named relative to the server, and reads the
// HTML directory listing that a proxy serves for an FTP directory.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tessel/inet/session.hpp"
#include "tessel/runtime/value.hpp"

namespace tessel {

class CHttp : public CSession {
  public:
    static constexpr std::string_view kDefaultAgent = "Tessel Http Client";
    static constexpr std::uint16_t kDefaultPort = 80;
    // Request flags of OpenRequest: reload, no cache write, keep the connection.
    static constexpr std::uint32_t kDefaultRequestFlags = 0x84400000;
    // Flags of GetDocumentByURL: no cache write.
    static constexpr std::uint32_t kDefaultUrlFlags = 0x04000000;
    // Flags of OpenFile: no cache write, use an existing connection.
    static constexpr std::uint32_t kOpenFileFlags = 0x24000000;
    // The one request header of URL openings.
    static constexpr std::string_view kAcceptHeader = "Accept: */*\r\n\r\n";
    // Bytes asked for by each read of GetResponse, and of GetFile (which writes each piece to
    // its file as it comes).
    static constexpr std::size_t kReadPiece = 2500;
    static constexpr std::size_t kFilePiece = 64 * 1024;
    // The server of GetDocumentFromServer when none is given.
    static constexpr std::string_view kLocalServer = "http://localhost";

    // Agent (default "Tessel Http Client"), port (default 80), status reporting (default TRUE).
    explicit CHttp(const Value& agent = {}, const Value& port = {},
                   const Value& status_report = {});
    ~CHttp() override;

    // Fields.
    InternetHandle hRequest = platform::kNoInternetHandle;
    std::string cCurDir = "/";
    std::string cServerURL;

    // Properties.
    const std::string& Response() const { return response_; }
    const std::string& ResponseHeader() const { return response_header_; }
    bool FtpRequest() const { return ftp_request_; }
    bool FtpRequest(const Value& on);
    using CSession::Proxy;
    // A value without "=" gets "http=http://" in front.
    const std::string& Proxy(const Value& proxy) override;

    bool Open(const Value& flags = {}, const Value& proxy = {}, const Value& bypass = {}) override;
    // Connects to the host (a name, or a URL with "//"); records cServerURL on success.
    bool ConnectRemote(const Value& host, const Value& user_name = {}, const Value& password = {});
    // Verb (default GET), object name, request flags (default kDefaultRequestFlags).
    bool OpenRequest(const Value& verb, const Value& object, const Value& flags = {});
    bool AddRequestHeaders(const Value& headers, const Value& modifiers = {});
    // Header lines and optional data: a string (its first `length` bytes when a length is
    // given) or a pointer with a length.
    bool SendRequest(const Value& headers = {}, const Value& data = {}, const Value& length = {});
    std::string GetResponseHeader();
    std::string GetResponse();
    bool CloseRequest();

    const std::string& GetCurDir() const { return cCurDir; }
    const std::string& SetCurDir(const Value& directory);
    // A URL for reading with the engine's read call; close it with CloseFile.
    InternetHandle OpenFile(const Value& file);
    // Saves the document to the local file as it arrives (Response is not filled); the file
    // appears only when the whole document came.
    bool GetFile(const Value& remote, const Value& local = {}, const Value& fail_if_exists = {});
    std::string GetDocumentFromServer(const Value& server = {}, const Value& object = {},
                                      const Value& user_name = {}, const Value& password = {});
    std::string GetDocumentByURL(const Value& url = {}, const Value& flags = {});
    // Reads the document at the URL in pieces, handing each to `take` as it comes (false from
    // `take` stops the reading); ResponseHeader holds the header block before the first piece,
    // and Response is not filled. False when the URL could not be opened or a read failed, with
    // the number in Error.
    bool ReadDocumentByURL(const Value& url, const std::function<bool(std::string_view)>& take);
    // Rows of name, size, date, time, "D" or "A".
    Array ListDir();

  protected:
    // NOLINTNEXTLINE(bugprone-reserved-identifier)
    std::string __GetURL(const Value& file = {}) const;

  private:
    friend struct HttpRegistration;
    InternetHandle OpenUrlWithAccept(std::string_view url, std::uint32_t flags);
    std::string response_;
    std::string response_header_;
    bool ftp_request_ = false;
    // The last GetResponse ended on a failed read: the body may be cut short.
    bool read_failed_ = false;
};

}  // namespace tessel
