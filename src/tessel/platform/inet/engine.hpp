#pragma once
// The internet engine: HTTP, HTTPS, FTP and FTPS on libcurl behind handle-based calls in the
// manner of the Windows Internet API. A session handle holds the agent, access type, proxy
// and time-outs; a connection handle names a server; request and file handles carry one
// transfer. Failures set the calling thread's last Internet error (the documented numbers
// 12001 and up, or a system number) and its last-response record. Status callbacks installed
// on a handle are inherited by the handles made from it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/platform/socket/tls.hpp"

namespace tessel::platform {

// Handles are small numbers; 0 is none.
using InternetHandle = std::uint32_t;
inline constexpr InternetHandle kNoInternetHandle = 0;

namespace inet {

// Access types of InternetOpen.
inline constexpr std::uint32_t kAccessPreconfig = 0;
inline constexpr std::uint32_t kAccessDirect = 1;
inline constexpr std::uint32_t kAccessProxy = 3;

// Services of InternetConnect.
inline constexpr std::uint32_t kServiceFtp = 1;
inline constexpr std::uint32_t kServiceHttp = 3;

// Default ports (a port of 0 means the service's default).
inline constexpr std::uint16_t kDefaultFtpPort = 21;
inline constexpr std::uint16_t kDefaultHttpPort = 80;
inline constexpr std::uint16_t kDefaultHttpsPort = 443;
inline constexpr std::uint16_t kDefaultFtpsPort = 990;

// Request and connection flags.
inline constexpr std::uint32_t kFlagReload = 0x80000000;
inline constexpr std::uint32_t kFlagRawData = 0x40000000;
inline constexpr std::uint32_t kFlagExistingConnect = 0x20000000;
inline constexpr std::uint32_t kFlagPassive = 0x08000000;
inline constexpr std::uint32_t kFlagNoCacheWrite = 0x04000000;
inline constexpr std::uint32_t kFlagSecure = 0x00800000;
inline constexpr std::uint32_t kFlagKeepConnection = 0x00400000;
inline constexpr std::uint32_t kFlagNoAutoRedirect = 0x00200000;
inline constexpr std::uint32_t kFlagIgnoreRedirectToHttp = 0x00008000;
inline constexpr std::uint32_t kFlagIgnoreRedirectToHttps = 0x00004000;
inline constexpr std::uint32_t kFlagResynchronize = 0x00000800;
inline constexpr std::uint32_t kTransferAscii = 1;
inline constexpr std::uint32_t kTransferBinary = 2;

// Modifiers of HttpAddRequestHeaders; with none a header is added.
inline constexpr std::uint32_t kAddIfNew = 0x10000000;
inline constexpr std::uint32_t kAdd = 0x20000000;
inline constexpr std::uint32_t kReplace = 0x80000000;

// Query levels of HttpQueryInfo.
inline constexpr std::uint32_t kQueryContentType = 1;
inline constexpr std::uint32_t kQueryContentLength = 5;
inline constexpr std::uint32_t kQueryLocation = 33;
inline constexpr std::uint32_t kQueryVersion = 18;
inline constexpr std::uint32_t kQueryStatusCode = 19;
inline constexpr std::uint32_t kQueryStatusText = 20;
inline constexpr std::uint32_t kQueryRawHeaders = 21;      // lines separated by NUL bytes
inline constexpr std::uint32_t kQueryRawHeadersCrLf = 22;  // the header block as received
inline constexpr std::uint32_t kQueryCustom = 65535;       // the buffer names the header

// Options of InternetSetOption / InternetQueryOption, in milliseconds.
inline constexpr std::uint32_t kOptionConnectTimeout = 2;
inline constexpr std::uint32_t kOptionSendTimeout = 5;
inline constexpr std::uint32_t kOptionReceiveTimeout = 6;
inline constexpr std::uint32_t kDefaultConnectTimeoutMs = 60000;
inline constexpr std::uint32_t kDefaultTransferTimeoutMs = 30000;
// Options of our own: the most bytes one reply (a listing, a header block) may make the engine
// hold, and the least a body must move in each receive-time-out window.
inline constexpr std::uint32_t kOptionResponseLimit = 0x7F01;
inline constexpr std::uint32_t kOptionLowSpeedBytes = 0x7F02;
inline constexpr std::uint32_t kDefaultResponseLimit = 64u * 1024 * 1024;
inline constexpr std::uint32_t kDefaultLowSpeedBytes = 1024;

// Status codes of the callbacks.
inline constexpr std::uint32_t kStatusResolvingName = 10;
inline constexpr std::uint32_t kStatusNameResolved = 11;
inline constexpr std::uint32_t kStatusConnectingToServer = 20;
inline constexpr std::uint32_t kStatusConnectedToServer = 21;
inline constexpr std::uint32_t kStatusSendingRequest = 30;
inline constexpr std::uint32_t kStatusRequestSent = 31;
inline constexpr std::uint32_t kStatusReceivingResponse = 40;
inline constexpr std::uint32_t kStatusResponseReceived = 41;
inline constexpr std::uint32_t kStatusControlResponseReceived = 42;
inline constexpr std::uint32_t kStatusClosingConnection = 50;
inline constexpr std::uint32_t kStatusConnectionClosed = 51;
inline constexpr std::uint32_t kStatusHandleCreated = 60;
inline constexpr std::uint32_t kStatusHandleClosing = 70;
inline constexpr std::uint32_t kStatusRequestComplete = 100;
inline constexpr std::uint32_t kStatusRedirect = 110;

// Error numbers.
namespace error {
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kNoMoreFiles = 18;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kInsufficientBuffer = 122;
inline constexpr std::uint32_t kOutOfHandles = 12001;
inline constexpr std::uint32_t kTimeout = 12002;
inline constexpr std::uint32_t kExtendedError = 12003;
inline constexpr std::uint32_t kInternalError = 12004;
inline constexpr std::uint32_t kInvalidUrl = 12005;
inline constexpr std::uint32_t kUnrecognizedScheme = 12006;
inline constexpr std::uint32_t kNameNotResolved = 12007;
inline constexpr std::uint32_t kInvalidOption = 12009;
inline constexpr std::uint32_t kShutdown = 12012;
inline constexpr std::uint32_t kLoginFailure = 12015;
inline constexpr std::uint32_t kOperationCancelled = 12017;
inline constexpr std::uint32_t kIncorrectHandleType = 12018;
inline constexpr std::uint32_t kIncorrectHandleState = 12019;
inline constexpr std::uint32_t kCannotConnect = 12029;
inline constexpr std::uint32_t kConnectionAborted = 12030;
inline constexpr std::uint32_t kConnectionReset = 12031;
inline constexpr std::uint32_t kCertificateDateInvalid = 12037;
inline constexpr std::uint32_t kCertificateNameInvalid = 12038;
inline constexpr std::uint32_t kHttpToHttpsOnRedirect = 12039;
inline constexpr std::uint32_t kHttpsToHttpOnRedirect = 12040;
inline constexpr std::uint32_t kInvalidCa = 12045;
inline constexpr std::uint32_t kTransferInProgress = 12110;
inline constexpr std::uint32_t kFtpDropped = 12111;
inline constexpr std::uint32_t kHeaderNotFound = 12150;
inline constexpr std::uint32_t kInvalidServerResponse = 12152;
inline constexpr std::uint32_t kInvalidHeader = 12153;
inline constexpr std::uint32_t kInvalidQueryRequest = 12154;
inline constexpr std::uint32_t kHeaderAlreadyExists = 12155;
inline constexpr std::uint32_t kRedirectFailed = 12156;
inline constexpr std::uint32_t kSecurityChannelError = 12157;
}  // namespace error

}  // namespace inet

// A status callback: the handle concerned, the context given when it was made, the status
// code and its information (a name, an address, a byte count in decimal, or nothing).
// While a body moves, 41 (response received) tells the body bytes received so far and 31
// (request sent) the bytes of an upload sent so far: at most every 100 ms (with a piece of
// data, or while the transfer waits with bytes not told yet), and once more with the whole
// count at the end of a transfer that told any or outlasted 100 ms. A command's or a reply's own 31
// or 41 (its length) comes right after its 30 or 40; a body's count comes by itself.
using InternetStatusCallback = void (*)(InternetHandle handle, std::uint32_t context,
                                        std::uint32_t status, std::string_view information);

// The calling thread's last Internet error (set by every failing call; a success leaves it).
std::uint32_t InternetLastError();
void SetInternetLastError(std::uint32_t number);

// The calling thread's last response: the error number of its last engine call (0 when that
// call succeeded) and the last server response text that call received. False when this thread
// has made no call yet, or when the text is longer than `capacity` (`length` then holds the
// length needed).
bool InternetGetLastResponseInfo(std::uint32_t& error, std::string& text, std::size_t capacity,
                                 std::size_t& length);

// A session. The proxy list holds entries "scheme=scheme://host:port" or "host:port" separated
// by spaces or ";"; the bypass list names hosts (a leading "*" matches any prefix; "<local>"
// matches names without a dot) reached directly.
InternetHandle InternetOpen(std::string_view agent, std::uint32_t access_type,
                            std::string_view proxy, std::string_view proxy_bypass,
                            std::uint32_t flags);
// A connection to a server for a service (1 FTP, 3 HTTP); port 0 is the service's default.
// An HTTP connection only records the server: requests connect when they are sent.
InternetHandle InternetConnect(InternetHandle session, std::string_view server, std::uint16_t port,
                               std::string_view user, std::string_view password,
                               std::uint32_t service, std::uint32_t flags, std::uint32_t context);
// Closes a handle and every handle made from it.
bool InternetCloseHandle(InternetHandle handle);
// Installs a callback on a handle (nullptr removes it); the previous one, nullptr when none.
// A handle that does not exist gives nullptr and the last error 6.
InternetStatusCallback InternetSetStatusCallback(InternetHandle handle,
                                                 InternetStatusCallback callback);
bool InternetSetOption(InternetHandle handle, std::uint32_t option, std::uint32_t value);
bool InternetQueryOption(InternetHandle handle, std::uint32_t option, std::uint32_t& value);

// Whom the engine's TLS connections trust (HTTPS, FTPS): set on a session, used by every
// connection and request made from it. Verification is on unless a caller turns it off.
bool InternetSetTrustSettings(InternetHandle session, const TlsTrustSettings& trust);

// Opens an http://, https://, ftp:// or ftps:// URL (through the session's proxy when it has one
// for the scheme): an HTTP GET with the given extra header lines whose response headers are read,
// or an FTP download. Credentials may be given in the URL (user:password@host).
InternetHandle InternetOpenUrl(InternetHandle session, std::string_view url,
                               std::string_view headers, std::uint32_t flags,
                               std::uint32_t context);
// Reads the next piece of a body (or file) into the buffer; `read` is 0 at its end.
bool InternetReadFile(InternetHandle handle, char* buffer, std::size_t size, std::size_t& read);

// HTTP requests. The accepted types each become one "Accept:" line; an empty verb is GET; an
// empty version is "HTTP/1.1". The connection's user name and password answer a Basic or Digest
// challenge; the secure flag (or a server named "https://...") makes it HTTPS.
InternetHandle HttpOpenRequest(InternetHandle connection, std::string_view verb,
                               std::string_view object, std::string_view version,
                               std::string_view referrer,
                               const std::vector<std::string>& accept_types, std::uint32_t flags,
                               std::uint32_t context);
// Header lines separated by CR LF.
bool HttpAddRequestHeaders(InternetHandle request, std::string_view headers,
                           std::uint32_t modifiers);
// Connects (or reuses a kept connection), sends the request with the extra header lines and the
// optional data, and reads the response headers. Redirects of GET and HEAD are followed unless
// the request's flags say not to; from http to https (12039) and back (12040) only with the
// flags that allow it.
bool HttpSendRequest(InternetHandle request, std::string_view headers, std::string_view data);
// The response's header information at a query level. With a buffer too small (or none) it
// fails with 122 and `length` holds the length needed; otherwise `length` is the length
// written. Level 65535 looks up the header named in the buffer's first `length` bytes.
bool HttpQueryInfo(InternetHandle request, std::uint32_t level, char* buffer, std::size_t& length);

}  // namespace tessel::platform
