#pragma once
// One libcurl transfer of the internet engine, driven on a multi handle of its own so that the
// caller can pull a body in pieces (or push a file up in pieces) while libcurl does the protocol
// work. It announces the steps libcurl lets us see as status notifications on the handle that
// owns it, keeps the server's last reply (the header block of an HTTP response, the last reply
// of an FTP control connection), holds at most a bounded amount of body in memory, and ends a
// step that takes too long: a reply must be complete within the reply budget from the moment
// its command was sent, and a body must move at least the low-speed amount in every window of
// that length. While a body moves it tells how far it has got: 41 (response received) with the
// body bytes received so far, 31 (request sent) with the bytes of an upload handed over so far,
// at most once per progress interval (with a piece of data, or while the transfer waits with
// bytes not yet told), and once more when the transfer ends (when it told any, or outlasted an
// interval). Failures are the Internet error numbers.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/platform/inet/handles.hpp"

namespace tessel::platform::inet_detail {

// Limits of one transfer.
struct TransferLimits {
    std::uint32_t connect_ms = inet::kDefaultConnectTimeoutMs;
    // Reply deadline, and the length of a low-speed window.
    std::uint32_t reply_ms = inet::kDefaultTransferTimeoutMs;
    // Least number of bytes a body must move within each window.
    std::size_t low_speed_bytes = 1024;
};

class CurlTransfer {
  public:
    enum class Protocol { Http, Ftp };

    CurlTransfer();
    ~CurlTransfer();
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;

    // Clears every option of the easy handle (connections kept by the multi handle stay) and
    // installs the transfer's own callbacks; notifications go to `owner`'s handle.
    void Reset(const InternetObject* owner, Protocol protocol, const TransferLimits& limits);
    CURL* Easy() const { return easy_; }
    // The host name announced when a connection is made.
    void SetHost(std::string host);

    // Where body bytes go. Without a sink they are kept for Read.
    using Sink = std::function<bool(std::string_view)>;
    void SetSink(Sink sink) { sink_ = std::move(sink); }
    // Upload source: fills the buffer, returns the bytes given (0 at the end), or
    // CURL_READFUNC_ABORT with the reason in `error`.
    using Source = std::function<std::size_t(char* buffer, std::size_t size, std::uint32_t& error)>;
    void SetSource(Source source) { source_ = std::move(source); }
    // Upload in pieces through Write and FinishUpload instead of a source.
    void UploadInPieces() { piecewise_upload_ = true; }

    // Starts and drives the transfer until the response has begun: for HTTP, the final header
    // block is complete and the body begun (or the transfer done); for FTP, until data arrives
    // or the transfer is done. 0 or the error number.
    std::uint32_t Begin();
    // Drives the transfer to its end. 0 or the error number.
    std::uint32_t Finish();
    // The next piece of the body; `read` 0 at its end. 0 or the error number.
    std::uint32_t Read(char* buffer, std::size_t size, std::size_t& read);
    // Hands upload data over (piecewise upload) and drives until it has gone.
    std::uint32_t Write(std::string_view data);
    // Starts a piecewise upload: drives until libcurl asks for data (the server took the
    // command) or the transfer ends. 0 or the error number.
    std::uint32_t BeginUpload();
    // Ends a piecewise upload and drives the transfer to its end.
    std::uint32_t FinishUpload();
    // Stops the transfer where it is (its connection is closed, not kept).
    void Stop();
    // Stops it and closes the connections kept for the next transfer now (FTP says QUIT).
    void DropConnections();
    bool Running() const { return added_; }
    bool Done() const { return done_; }

    // The header block of the last HTTP response (status line and fields, as received).
    const std::string& RawHeaders() const { return raw_headers_; }
    long ResponseCode() const;
    // The last complete FTP reply (all its lines) and the command before it.
    const std::string& LastReply() const { return last_reply_; }
    const std::string& LastCommand() const { return last_command_; }
    // Puts a reply judged by the caller in place of the last one.
    void SetLastReply(std::string reply) { last_reply_ = std::move(reply); }
    // The reply to a command that starts with `verb` ("PWD", "USER"), if it came during the
    // last transfer.
    const std::string& ReplyTo(std::string_view verb) const;
    // The number of new connections libcurl made during the last transfer.
    int NewConnections() const { return new_connections_; }

    // The Internet number of a libcurl result of this transfer.
    std::uint32_t MapResult(CURLcode code) const;

  private:
    static std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t OnRead(char* buffer, std::size_t size, std::size_t count, void* self);
    static int OnDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* self);
    static curl_socket_t OnOpenSocket(void* self, curlsocktype purpose,
                                      struct curl_sockaddr* address);
    static int OnCloseSocket(void* handle, curl_socket_t socket);

    enum class Until { HeadersAndBody, Data, UploadWanted, UploadTaken, End };
    // How far one direction of a body has got, and what was last told of it.
    struct Progress {
        std::uint64_t bytes = 0;
        std::uint64_t told = 0;
        bool begun = false;
        bool reported = false;
        std::chrono::steady_clock::time_point last{};
    };
    void Count(Progress& progress, std::uint32_t status, std::size_t bytes);
    // Tells the count when it has grown and the interval since the last report has passed.
    void TellDue(Progress& progress, std::uint32_t status,
                 std::chrono::steady_clock::time_point now);
    void TellLast(Progress& progress, std::uint32_t status);
    std::uint32_t Drive(Until until);
    bool Reached(Until until) const;
    std::uint32_t CheckDeadlines();
    void Moved(std::size_t bytes);
    void Notify(std::uint32_t status, std::string_view information = {}) const;

    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    const InternetObject* owner_ = nullptr;
    InternetHandle owner_handle_ = kNoInternetHandle;
    Protocol protocol_ = Protocol::Http;
    TransferLimits limits_;
    Sink sink_;
    Source source_;
    bool added_ = false;
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
    std::uint32_t own_error_ = 0;  // why a callback stopped the transfer

    // Body bytes kept for Read, and the caller's buffer while a Read waits.
    std::string kept_;
    std::size_t kept_taken_ = 0;
    char* target_ = nullptr;
    std::size_t target_size_ = 0;
    std::size_t target_filled_ = 0;
    bool paused_ = false;
    bool body_begun_ = false;

    // Piecewise upload.
    bool piecewise_upload_ = false;
    std::string upload_;
    std::size_t upload_taken_ = 0;
    bool upload_finished_ = false;
    bool upload_paused_ = false;

    // HTTP header blocks.
    std::string raw_headers_;
    std::string header_block_;
    bool headers_complete_ = false;
    bool receiving_announced_ = false;

    // FTP replies.
    std::string reply_lines_;
    std::string last_reply_;
    std::string last_command_;
    std::vector<std::pair<std::string, std::string>> replies_;  // command, reply
    int new_connections_ = 0;
    bool answered_ = false;  // the server has sent something
    bool connected_announced_ = false;

    Progress received_;
    Progress sent_;

    // Deadlines.
    using Clock = std::chrono::steady_clock;
    bool armed_ = false;  // a request or command has gone (or a greeting is due)
    bool awaiting_reply_ = false;
    Clock::time_point awaiting_since_{};
    Clock::time_point window_start_{};
    std::size_t window_bytes_ = 0;
    Clock::time_point left_at_{};
    std::string host_;
};

// The connections, names and TLS sessions a session keeps for the requests made from it.
class ConnectionCache {
  public:
    ConnectionCache();
    ~ConnectionCache();
    ConnectionCache(const ConnectionCache&) = delete;
    ConnectionCache& operator=(const ConnectionCache&) = delete;
    CURLSH* Share() const { return share_; }

  private:
    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
    static void Unlock(CURL*, curl_lock_data data, void* self);
    CURLSH* share_ = nullptr;
    std::mutex locks_[CURL_LOCK_DATA_LAST];
};

// The TLS options of a transfer: the trust settings, TLS 1.2 at least.
void ApplyTrust(CURL* easy, const TlsTrustSettings& trust);
// An HTTP proxy for the transfer, or none (libcurl's own environment proxies are never used).
void ApplyHttpProxy(CURL* easy, const std::string& proxy_url);

// Percent-encodes the bytes of a path that may not stand in a URL as they are (spaces, controls,
// bytes past 0x7F, quotes, angle brackets ...); "%" followed by two hex digits stays an escape.
std::string EncodePath(std::string_view path);
// Percent-encodes every byte but letters, digits, "-._~" and "/" (an FTP name, where "%" is a
// character like any other).
std::string EncodeName(std::string_view name);

}  // namespace tessel::platform::inet_detail
