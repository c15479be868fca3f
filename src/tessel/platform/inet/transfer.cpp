#include "tessel/platform/inet/transfer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "tessel/platform/socket/socket.hpp"

namespace tessel::platform::inet_detail {

namespace {

namespace err = inet::error;

// Body bytes held for a reader that has not asked for them yet; past this libcurl is paused.
constexpr std::size_t kKeepLimit = 256 * 1024;
// Longest HTTP header block and FTP reply kept.
constexpr std::size_t kReplyLimit = 256 * 1024;
// Longest single wait for the sockets, so that deadlines are looked at.
constexpr long kPollSliceMs = 200;
// Replies remembered by command during one transfer.
constexpr std::size_t kRepliesKept = 8;
// Least time between two reports of how far a body has got.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// The primary connection sockets and the handles that announced them: their closing is
// announced on the same handle, if it still exists.
std::mutex g_sockets_lock;
std::map<curl_socket_t, InternetHandle> g_announced_sockets;

// The buffer fits the longest IPv6 text with its terminator. A family other than IPv4 and IPv6
// gives an empty text.
std::string AddressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                  sizeof text);
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                  sizeof text);
    return text;
}

// An FTP reply ends with a line of three digits and a space: "226 Done" fits, while "226-More"
// announces further lines. OnDebug also compares the code with that of the first line.
bool IsFinalReplyLine(std::string_view line) {
    return line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
           std::isdigit(static_cast<unsigned char>(line[1])) &&
           std::isdigit(static_cast<unsigned char>(line[2])) && line[3] == ' ';
}

// The blank line that ends an HTTP header block becomes empty here, which is how OnHeader
// recognizes it.
std::string_view WithoutLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// Takes the certificate check's result as libcurl reports it and sorts it into date, name and
// authority errors. Results not listed count as an unknown authority.
std::uint32_t CertificateError(long verify_result) {
    switch (verify_result) {
        case 9:   // certificate not yet valid
        case 10:  // certificate has expired
            return tls_error::kCertificateDate;
        case 0:   // the chain was fine: libcurl's own host name check failed
        case 1:   // (reported so by libcurl 7.88 on OpenSSL 3)
        case 62:  // host name mismatch
        case 64:  // IP address mismatch
            return tls_error::kHostNameMismatch;
        default:
            return tls_error::kUnknownAuthority;
    }
}

bool Hex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Writes the high four bits first, so a space (0x20) becomes "%20".
void AppendEscape(std::string& out, unsigned char byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += '%';
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
}

}  // namespace

// For a path that may already be escaped. A percent sign followed by two hex digits stays, and any
// other is escaped itself: "a b%41" gives "a%20b%41", while "100%" gives "100%25". The question
// mark is kept, so a query may follow the path.
std::string EncodePath(std::string_view path) {
    static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/?";
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto byte = static_cast<unsigned char>(path[i]);
        if (std::isalnum(byte) || kAllowed.find(static_cast<char>(byte)) != std::string_view::npos)
            out += static_cast<char>(byte);
        else if (byte == '%' && i + 2 < path.size() && Hex(path[i + 1]) && Hex(path[i + 2]))
            out += '%';
        else
            AppendEscape(out, byte);
    }
    return out;
}

// For a plain name, where a percent sign or a question mark is just a character: "50%?" gives
// "50%25%3F", unlike in EncodePath. Slashes stay, so a name may hold folders.
std::string EncodeName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || std::string_view("-._~/").find(c) != std::string_view::npos)
            out += c;
        else
            AppendEscape(out, byte);
    }
    return out;
}

// The share calls Lock and Unlock with this object's address, so the object must stay in place as
// long as the share exists. There is one mutex for each kind of data, picked by its curl_lock_data
// number.
ConnectionCache::ConnectionCache() : share_(curl_share_init()) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ConnectionCache::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ConnectionCache::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

ConnectionCache::~ConnectionCache() {
    // libcurl refuses to free a share that an easy handle still uses, so the transfers attached to
    // it have to be gone or detached first.
    curl_share_cleanup(share_);
}

// The access kind is ignored: readers lock as exclusively as writers, which lets Unlock, which is
// not told the kind, release a plain mutex.
void ConnectionCache::Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ConnectionCache*>(self)->locks_[data].lock();
}

void ConnectionCache::Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<ConnectionCache*>(self)->locks_[data].unlock();
}

void ApplyTrust(CURL* easy, const TlsTrustSettings& trust) {
    // This sets the lowest version accepted; newer ones may still be negotiated.
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, trust.verify_peer ? 1L : 0L);
    // verify_peer governs the certificate chain and the host name together; 2 is libcurl's value
    // for requiring the name to match.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, trust.verify_peer ? 2L : 0L);
    // An empty file or folder leaves libcurl's built-in default in force. libcurl copies the
    // texts, so trust need not outlive this call.
    if (!trust.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, trust.ca_file.c_str());
    if (!trust.ca_folder.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, trust.ca_folder.c_str());
}

void ApplyHttpProxy(CURL* easy, const std::string& proxy_url) {
    // An empty text turns libcurl's proxy off, environment variables included.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy_url.c_str());
}

SessionObject::SessionObject()
    : InternetObject(HandleType::Session), cache(std::make_unique<ConnectionCache>()) {}

SessionObject::~SessionObject() = default;

CurlTransfer::CurlTransfer() : multi_(curl_multi_init()), easy_(curl_easy_init()) {}

CurlTransfer::~CurlTransfer() {
    // The easy handle has to leave the multi handle before either is freed.
    Stop();
    curl_easy_cleanup(easy_);
    // Connections kept by the multi handle close here (FTP says QUIT).
    curl_multi_cleanup(multi_);
}

void CurlTransfer::Reset(const InternetObject* owner, Protocol protocol,
                         const TransferLimits& limits) {
    Stop();
    curl_easy_reset(easy_);
    owner_ = owner;
    owner_handle_ = owner != nullptr ? owner->Handle() : kNoInternetHandle;
    protocol_ = protocol;
    limits_ = limits;
    sink_ = nullptr;
    source_ = nullptr;
    done_ = false;
    result_ = CURLE_OK;
    own_error_ = 0;
    kept_.clear();
    kept_taken_ = 0;
    target_ = nullptr;
    paused_ = false;
    body_begun_ = false;
    piecewise_upload_ = false;
    upload_.clear();
    upload_taken_ = 0;
    upload_finished_ = false;
    upload_paused_ = false;
    raw_headers_.clear();
    header_block_.clear();
    headers_complete_ = false;
    receiving_announced_ = false;
    reply_lines_.clear();
    replies_.clear();
    new_connections_ = 0;
    connected_announced_ = false;
    answered_ = false;
    awaiting_reply_ = false;
    armed_ = false;
    window_bytes_ = 0;
    received_ = Progress();
    sent_ = Progress();

    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlTransfer::OnWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlTransfer::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &CurlTransfer::OnRead);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    curl_easy_setopt(easy_, CURLOPT_DEBUGFUNCTION, &CurlTransfer::OnDebug);
    curl_easy_setopt(easy_, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(easy_, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &CurlTransfer::OnOpenSocket);
    curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
    // The closing may come long after this object is gone: it names the handle, not us.
    curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, &CurlTransfer::OnCloseSocket);
    curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA,
                     reinterpret_cast<void*>(static_cast<std::uintptr_t>(owner_handle_)));
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, 100L * 1024);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_ms));
    // Only http and https, ftp and ftps, also when a server redirects.
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https,ftp,ftps");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https,ftp,ftps");
    if (protocol == Protocol::Ftp) {
        const long seconds = static_cast<long>((limits.reply_ms + 999) / 1000);
        curl_easy_setopt(easy_, CURLOPT_SERVER_RESPONSE_TIMEOUT, std::max(1L, seconds));
        curl_easy_setopt(easy_, CURLOPT_ACCEPTTIMEOUT_MS, static_cast<long>(limits.reply_ms));
    }
}

// The name is only used for the resolving notification in OnOpenSocket. Reset leaves it as it is.
void CurlTransfer::SetHost(std::string host) {
    host_ = std::move(host);
}

void CurlTransfer::Notify(std::uint32_t status, std::string_view information) const {
    if (owner_ != nullptr) inet_detail::Notify(*owner_, status, information);
}

long CurlTransfer::ResponseCode() const {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

// Searches from the newest reply back, ignoring case. The verb must be the whole first word:
// "SIZE" finds "SIZE a.txt", but "MD" does not find "MDTM a.txt". An empty text means that no
// remembered command fits. The reference points into replies_, so copy the text before the
// transfer goes on.
const std::string& CurlTransfer::ReplyTo(std::string_view verb) const {
    static const std::string kNone;
    for (auto it = replies_.rbegin(); it != replies_.rend(); ++it) {
        const std::string_view command = it->first;
        if (command.size() >= verb.size() &&
            std::equal(verb.begin(), verb.end(), command.begin(),
                       [](char a, char b) { return std::toupper(a) == std::toupper(b); }) &&
            (command.size() == verb.size() || command[verb.size()] == ' '))
            return it->second;
    }
    return kNone;
}

// Bytes of both directions, headers and commands included, count towards the low-speed window that
// CheckDeadlines looks at.
void CurlTransfer::Moved(std::size_t bytes) {
    window_bytes_ += bytes;
}

void CurlTransfer::Count(Progress& progress, std::uint32_t status, std::size_t bytes) {
    const auto now = Clock::now();
    if (!progress.begun) {
        // The first interval starts with the first piece: a body over in less says nothing.
        progress.begun = true;
        progress.last = now;
    }
    progress.bytes += bytes;
    TellDue(progress, status, now);
}

void CurlTransfer::TellDue(Progress& progress, std::uint32_t status, Clock::time_point now) {
    if (!progress.begun || progress.told == progress.bytes ||
        now - progress.last < kProgressInterval)
        return;
    progress.last = now;
    progress.told = progress.bytes;
    progress.reported = true;
    Notify(status, std::to_string(progress.bytes));
}

void CurlTransfer::TellLast(Progress& progress, std::uint32_t status) {
    const auto now = Clock::now();
    // A count told before is completed; one never told is told when the transfer outlasted the
    // interval (FTP waits for its last reply inside libcurl, where nothing else is told).
    if (!progress.reported) return TellDue(progress, status, now);
    if (progress.told == progress.bytes) return;
    progress.told = progress.bytes;
    Notify(status, std::to_string(progress.bytes));
}

std::size_t CurlTransfer::OnWrite(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<CurlTransfer*>(self);
    const std::size_t n = size * count;
    t.body_begun_ = true;
    if (t.sink_) {
        if (!t.sink_(std::string_view(data, n))) return CURL_WRITEFUNC_ERROR;
        t.Count(t.received_, inet::kStatusResponseReceived, n);
        return n;
    }
    std::size_t offset = 0;
    if (t.target_ != nullptr && t.target_filled_ < t.target_size_) {
        offset = std::min(n, t.target_size_ - t.target_filled_);
        std::memcpy(t.target_ + t.target_filled_, data, offset);
        t.target_filled_ += offset;
    }
    if (offset < n) {
        if (offset == 0 && t.kept_.size() - t.kept_taken_ >= kKeepLimit) {
            t.paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (t.kept_taken_ == t.kept_.size()) {
            t.kept_.clear();
            t.kept_taken_ = 0;
        }
        t.kept_.append(data + offset, n - offset);
    }
    t.Count(t.received_, inet::kStatusResponseReceived, n);
    return n;
}

// Gets one header line per call. FTP replies come here too but are ignored, as OnDebug collects
// them together with their commands.
std::size_t CurlTransfer::OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<CurlTransfer*>(self);
    const std::size_t n = size * count;
    if (t.protocol_ != Protocol::Http) return n;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // Each status line starts a new block, so after an interim answer, a redirect or an
        // authentication round raw_headers_ ends up with the last answer only.
        t.header_block_.clear();
        t.headers_complete_ = false;
    }
    if (!t.receiving_announced_) {
        t.receiving_announced_ = true;
        t.Notify(inet::kStatusReceivingResponse);
    }
    if (t.header_block_.size() + n > kReplyLimit) {
        t.own_error_ = err::kInvalidServerResponse;
        // Any count other than n makes libcurl give up with a write error; Drive then reports
        // own_error_ in its place.
        return 0;
    }
    t.header_block_.append(line);
    if (WithoutLineEnd(line).empty()) {
        t.raw_headers_ = t.header_block_;
        // The answer is here, so the deadline changes from waiting for a reply to watching the
        // speed, with a fresh window.
        t.awaiting_reply_ = false;
        t.window_start_ = Clock::now();
        t.window_bytes_ = 0;
        t.receiving_announced_ = false;
        t.Notify(inet::kStatusResponseReceived, std::to_string(t.raw_headers_.size()));
        // An interim answer (100 Continue) is followed by the real one.
        const long code = t.ResponseCode();
        // 101 counts as final because no further HTTP answer follows it. After 100 or 103 this
        // stays false, and Drive goes on to the next block.
        t.headers_complete_ = code >= 200 || code == 101;
    }
    return n;
}

std::size_t CurlTransfer::OnRead(char* buffer, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<CurlTransfer*>(self);
    const std::size_t room = size * count;
    if (t.source_) {
        std::uint32_t error = 0;
        const std::size_t given = t.source_(buffer, room, error);
        if (error != 0) {
            t.own_error_ = error;
            return CURL_READFUNC_ABORT;
        }
        if (given > 0) t.Count(t.sent_, inet::kStatusRequestSent, given);
        return given;
    }
    if (!t.piecewise_upload_) return 0;
    const std::size_t left = t.upload_.size() - t.upload_taken_;
    if (left == 0) {
        if (t.upload_finished_) return 0;
        t.upload_paused_ = true;
        return CURL_READFUNC_PAUSE;
    }
    const std::size_t n = std::min(left, room);
    std::memcpy(buffer, t.upload_.data() + t.upload_taken_, n);
    t.upload_taken_ += n;
    t.Count(t.sent_, inet::kStatusRequestSent, n);
    return n;
}

// Follows the transfer through libcurl's trace. The text cases match libcurl's own wording, so a
// libcurl that words these messages differently would silently lose the statuses and flags set
// there.
int CurlTransfer::OnDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* self) {
    auto& t = *static_cast<CurlTransfer*>(self);
    const std::string_view text(data, size);
    switch (type) {
        case CURLINFO_TEXT:
            if (text.starts_with("Connected to ")) {
                ++t.new_connections_;
                t.connected_announced_ = true;
                // "Connected to host (address) port N ..."
                const std::size_t open = text.find('(');
                // Without an opening bracket open is npos, and the search from there gives npos as
                // well, so the address is empty.
                const std::size_t close = text.find(')', open);
                const std::string_view address =
                    open != std::string_view::npos && close != std::string_view::npos
                        ? text.substr(open + 1, close - open - 1)
                        : std::string_view();
                t.Notify(inet::kStatusConnectedToServer, address);
                if (t.protocol_ == Protocol::Ftp) {
                    // The greeting is a reply like any other.
                    t.armed_ = true;
                    t.awaiting_reply_ = true;
                    t.awaiting_since_ = Clock::now();
                }
            } else if (text.starts_with("Re-using existing connection")) {
                // Nothing is announced for a reused connection, but the flag has to be set:
                // OnOpenSocket would otherwise announce an FTP data socket as a new server
                // connection.
                t.connected_announced_ = true;
            }
            break;
        case CURLINFO_HEADER_OUT: {
            t.Notify(inet::kStatusSendingRequest);
            // From here on CheckDeadlines counts. Until then the connect time-out given to libcurl
            // is the limit.
            t.armed_ = true;
            t.awaiting_reply_ = true;
            t.awaiting_since_ = Clock::now();
            t.Moved(size);
            // Kept so that the reply can be filed under its command for ReplyTo, and so that
            // MapResult can tell which login step failed.
            if (t.protocol_ == Protocol::Ftp) t.last_command_ = std::string(WithoutLineEnd(text));
            t.Notify(inet::kStatusRequestSent, std::to_string(size));
            break;
        }
        case CURLINFO_HEADER_IN:
            t.answered_ = true;
            t.Moved(size);
            if (t.protocol_ == Protocol::Ftp) {
                if (t.reply_lines_.empty()) t.Notify(inet::kStatusReceivingResponse);
                if (t.reply_lines_.size() + size > kReplyLimit) {
                    t.reply_lines_.clear();
                    break;
                }
                t.reply_lines_.append(text);
                // A reply is complete when it is a single final line or when the final line
                // repeats the code of the first. After "230-Welcome", a line "120 files" does not
                // end the reply, but "230 Ready" does.
                if (IsFinalReplyLine(text) &&
                    (t.reply_lines_.size() == size ||
                     t.reply_lines_.compare(0, 3, text.substr(0, 3)) == 0)) {
                    t.last_reply_ = std::move(t.reply_lines_);
                    // A moved-from string has no guaranteed content, and the next reply relies on
                    // this one being empty.
                    t.reply_lines_.clear();
                    t.replies_.emplace_back(t.last_command_, t.last_reply_);
                    // Drops the oldest entry, so a command is forgotten after eight newer replies.
                    if (t.replies_.size() > kRepliesKept) t.replies_.erase(t.replies_.begin());
                    t.awaiting_reply_ = false;
                    t.window_start_ = Clock::now();
                    t.window_bytes_ = 0;
                    t.Notify(inet::kStatusResponseReceived, std::to_string(t.last_reply_.size()));
                }
            }
            break;
        case CURLINFO_DATA_IN:
            t.answered_ = true;
            t.Moved(size);
            break;
        case CURLINFO_DATA_OUT:
            t.Moved(size);
            // A request body on its way: its reply is awaited once it has gone.
            t.awaiting_since_ = Clock::now();
            break;
        default:
            break;
    }
    return 0;
}

// Opens the socket for libcurl so that the steps can be announced. The address is known only here,
// so the resolving and resolved statuses go out together with the connecting one. If libcurl tries
// several addresses, each attempt is announced.
curl_socket_t CurlTransfer::OnOpenSocket(void* self, curlsocktype, struct curl_sockaddr* address) {
    auto& t = *static_cast<CurlTransfer*>(self);
    const curl_socket_t socket =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket == CURL_SOCKET_BAD) return socket;
    // Data connections of FTP come after the control connection has been announced.
    if (!t.connected_announced_) {
        const std::string text = AddressText(&address->addr);
        t.Notify(inet::kStatusResolvingName, t.host_);
        t.Notify(inet::kStatusNameResolved, text);
        t.Notify(inet::kStatusConnectingToServer, text);
        std::lock_guard guard(g_sockets_lock);
        g_announced_sockets[socket] = t.owner_handle_;
    }
    return socket;
}

// Announces the closing only for sockets that OnOpenSocket recorded, so FTP data connections close
// silently.
int CurlTransfer::OnCloseSocket(void*, curl_socket_t socket) {
    InternetHandle handle = kNoInternetHandle;
    {
        std::lock_guard guard(g_sockets_lock);
        if (const auto it = g_announced_sockets.find(socket); it != g_announced_sockets.end()) {
            handle = it->second;
            // The entry must go before the socket is closed: the system may give the same number
            // to a new socket at once, and erasing later could remove that one's entry.
            g_announced_sockets.erase(it);
        }
    }
    // The lock is released by now. Holding it while notifying could deadlock if the notification
    // led to another socket being opened or closed.
    const auto owner = handle != kNoInternetHandle ? LookUp(handle) : nullptr;
    if (owner) inet_detail::Notify(*owner, inet::kStatusClosingConnection);
    const int result = ::close(socket);
    if (owner) inet_detail::Notify(*owner, inet::kStatusConnectionClosed);
    return result;
}

// Tells whether the state a caller of Drive waits for has come. Until::End is never reached here,
// so Drive then stops only when the transfer is done or fails.
bool CurlTransfer::Reached(Until until) const {
    switch (until) {
        case Until::HeadersAndBody:
            // A body that fails after a complete header block fails when it is read.
            if (protocol_ == Protocol::Http) return headers_complete_ && (body_begun_ || done_);
            return body_begun_;
        case Until::Data:
            return target_filled_ > 0 || kept_taken_ < kept_.size();
        case Until::UploadWanted:
            return upload_paused_;
        case Until::UploadTaken:
            return upload_taken_ == upload_.size();
        case Until::End:
            return false;
    }
    return false;
}

// Applies one of two limits, both reply_ms long. While a reply is awaited, the time since the
// request counts; otherwise at least low_speed_bytes must move in each window. With 30000 ms and
// 1000 bytes, 900 bytes in 30 seconds is a time-out, while 1000 bytes opens the next window.
std::uint32_t CurlTransfer::CheckDeadlines() {
    if (!armed_) return 0;
    const auto now = Clock::now();
    const auto budget = std::chrono::milliseconds(limits_.reply_ms);
    if (awaiting_reply_) {
        if (now - awaiting_since_ > budget) return err::kTimeout;
        return 0;
    }
    if (now - window_start_ >= budget) {
        if (window_bytes_ < limits_.low_speed_bytes) return err::kTimeout;
        window_start_ = now;
        window_bytes_ = 0;
    }
    return 0;
}

std::uint32_t CurlTransfer::Drive(Until until) {
    const auto entered = Clock::now();
    if (!added_ && !done_) {
        window_start_ = entered;
        if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return err::kInternalError;
        added_ = true;
    } else if (left_at_ != Clock::time_point{}) {
        // Time spent with the caller does not count against the server.
        const auto idle = entered - left_at_;
        window_start_ += idle;
        awaiting_since_ += idle;
    }
    std::uint32_t outcome = 0;
    for (;;) {
        if (Reached(until)) break;
        if (done_) {
            if (result_ != CURLE_OK) outcome = own_error_ != 0 ? own_error_ : MapResult(result_);
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi_, &running) != CURLM_OK) {
            outcome = err::kInternalError;
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
                done_ = true;
                result_ = message->data.result;
                TellLast(sent_, inet::kStatusRequestSent);
                TellLast(received_, inet::kStatusResponseReceived);
                if (result_ == CURLE_COULDNT_CONNECT) {
                    long os_error = 0;
                    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_error);
                    if (os_error != 0)
                        SetLastSocketError(WinsockErrorFromErrno(static_cast<int>(os_error)));
                }
            }
        }
        if (done_) {
            curl_multi_remove_handle(multi_, easy_);
            added_ = false;
            continue;
        }
        // Bytes that went while no piece came to tell them (an upload the socket took whole,
        // while the server still reads it).
        TellDue(sent_, inet::kStatusRequestSent, Clock::now());
        TellDue(received_, inet::kStatusResponseReceived, Clock::now());
        if (Reached(until)) break;
        if (const std::uint32_t late = CheckDeadlines()) {
            Stop();
            own_error_ = late;
            result_ = CURLE_OPERATION_TIMEDOUT;
            outcome = late;
            break;
        }
        curl_multi_poll(multi_, nullptr, 0, kPollSliceMs, nullptr);
    }
    left_at_ = Clock::now();
    return outcome;
}

// For HTTP this returns once the final header block is in and the body has begun or the transfer
// is over; for FTP, at the first body bytes.
std::uint32_t CurlTransfer::Begin() {
    return Drive(Until::HeadersAndBody);
}

std::uint32_t CurlTransfer::Finish() {
    if (paused_) {
        // Cleared before the call, because curl_easy_pause may run OnWrite at once, and OnWrite
        // may set it again.
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    return Drive(Until::End);
}

// Returns as soon as there is something, so read may be less than size. 0 with read at 0 is the
// end of the body, unless size was 0.
std::uint32_t CurlTransfer::Read(char* buffer, std::size_t size, std::size_t& read) {
    read = 0;
    if (size == 0) return 0;
    // Kept bytes are older than anything still to come, so they go out first, without touching the
    // network: with 40 kept and room for 100, the call gives 40.
    if (kept_taken_ < kept_.size()) {
        read = std::min(size, kept_.size() - kept_taken_);
        std::memcpy(buffer, kept_.data() + kept_taken_, read);
        kept_taken_ += read;
        return 0;
    }
    // From here OnWrite copies straight into the caller's buffer, which saves the way through
    // kept_.
    target_ = buffer;
    target_size_ = size;
    target_filled_ = 0;
    if (paused_) {
        paused_ = false;
        // The data held back may arrive right here.
        curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    std::uint32_t error = 0;
    // If resuming has already delivered bytes, there is no need to wait for more.
    if (target_filled_ == 0) error = Drive(Until::Data);
    read = target_filled_;
    // The buffer belongs to the caller again; a later OnWrite must not write into it.
    target_ = nullptr;
    target_filled_ = 0;
    if (read == 0 && kept_taken_ < kept_.size()) {
        read = std::min(size, kept_.size() - kept_taken_);
        std::memcpy(buffer, kept_.data() + kept_taken_, read);
        kept_taken_ += read;
    }
    // What came still counts; a failure shows with the next read.
    return read > 0 ? 0 : error;
}

// Returns when libcurl has taken all of the data through OnRead, which does not mean that it has
// reached the server. A transfer that is already over gives its own error, or a wrong state if it
// succeeded.
std::uint32_t CurlTransfer::Write(std::string_view data) {
    if (done_)
        return result_ == CURLE_OK ? err::kIncorrectHandleState
                                   : (own_error_ != 0 ? own_error_ : MapResult(result_));
    // Removes the part libcurl has taken, so upload_ does not grow with the whole body.
    upload_.erase(0, upload_taken_);
    upload_taken_ = 0;
    upload_.append(data);
    if (upload_paused_) {
        upload_paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    const std::uint32_t error = Drive(Until::UploadTaken);
    // The transfer ended well before taking everything, as when a server answers early; the caller
    // must still learn that its data was not accepted.
    if (error == 0 && done_ && upload_taken_ < upload_.size()) return err::kConnectionAborted;
    return error;
}

// Returns when OnRead first finds nothing to send, which is when libcurl is ready for the body and
// Write can supply it.
std::uint32_t CurlTransfer::BeginUpload() {
    return Drive(Until::UploadWanted);
}

std::uint32_t CurlTransfer::FinishUpload() {
    // Must be set before resuming: OnRead may run inside curl_easy_pause and would pause again
    // instead of ending the body.
    upload_finished_ = true;
    if (upload_paused_) {
        upload_paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    return Drive(Until::End);
}

// Takes the transfer off the multi handle, so no further data callbacks come for it. added_ makes
// repeated calls harmless, which Reset and the destructor rely on.
void CurlTransfer::Stop() {
    if (added_) {
        curl_multi_remove_handle(multi_, easy_);
        added_ = false;
    }
    paused_ = false;
    upload_paused_ = false;
}

// Connections kept by the multi handle close with it, so it is replaced by a new one. Stop goes
// first, as the easy handle must not be attached to a multi handle being freed.
void CurlTransfer::DropConnections() {
    Stop();
    curl_multi_cleanup(multi_);
    multi_ = curl_multi_init();
}

// Turns a libcurl result into an Internet error number, using what the callbacks recorded where
// the code alone is too vague. kExtendedError stands for cases where the FTP server's own reply
// holds the reason.
std::uint32_t CurlTransfer::MapResult(CURLcode code) const {
    switch (code) {
        case CURLE_OK:
            return 0;
        case CURLE_UNSUPPORTED_PROTOCOL:
            // After the server answered: an answer that is not HTTP (libcurl calls it 0.9).
            return answered_ || connected_announced_ ? err::kInvalidServerResponse
                                                     : err::kUnrecognizedScheme;
        case CURLE_URL_MALFORMAT:
            return err::kInvalidUrl;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return err::kNameNotResolved;
        case CURLE_COULDNT_CONNECT:
        case CURLE_FTP_CANT_GET_HOST:
            return err::kCannotConnect;
        case CURLE_OPERATION_TIMEDOUT:
            // libcurl reads an FTP server's 421 ("service not available") as a time-out.
            if (own_error_ == 0 && protocol_ == Protocol::Ftp && last_reply_.starts_with("421"))
                return err::kExtendedError;
            return err::kTimeout;
        case CURLE_FTP_ACCEPT_TIMEOUT:
            return err::kTimeout;
        case CURLE_GOT_NOTHING:
            return protocol_ == Protocol::Http ? err::kInvalidServerResponse
                                               : err::kConnectionAborted;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_FTP_WEIRD_PASV_REPLY:
        case CURLE_FTP_WEIRD_227_FORMAT:
            // An FTP server that refused the command: its reply says why.
            if (protocol_ == Protocol::Ftp && !awaiting_reply_ &&
                (last_reply_.starts_with('4') || last_reply_.starts_with('5')))
                return err::kExtendedError;
            return err::kInvalidServerResponse;
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_FILESIZE_EXCEEDED:
            return err::kInvalidServerResponse;
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR: {
            long os_error = 0;
            curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_error);
            // A reset is looked for first, because it is a definite system error, while the checks
            // below only infer the cause from the protocol and the last reply.
            if (os_error == ECONNRESET) return err::kConnectionReset;
            // A receive that failed without a system error: what came could not be read.
            if (code == CURLE_RECV_ERROR && os_error == 0 && protocol_ == Protocol::Http)
                return err::kInvalidServerResponse;
            // An FTP transfer the server itself declared broken (426, 451 ...).
            if (protocol_ == Protocol::Ftp && !awaiting_reply_ &&
                (last_reply_.starts_with('4') || last_reply_.starts_with('5')))
                return err::kExtendedError;
            return err::kConnectionAborted;
        }
        case CURLE_LOGIN_DENIED:
            // The last command sent shows which step of the login the server refused.
            if (last_command_.starts_with("PASS")) return 12014;
            if (last_command_.starts_with("USER")) return 12013;
            return err::kLoginFailure;
        case CURLE_REMOTE_ACCESS_DENIED:
        case CURLE_QUOTE_ERROR:
        case CURLE_FTP_COULDNT_RETR_FILE:
        case CURLE_REMOTE_FILE_NOT_FOUND:
        case CURLE_UPLOAD_FAILED:
        case CURLE_FTP_COULDNT_SET_TYPE:
        case CURLE_FTP_PORT_FAILED:
        case CURLE_FTP_COULDNT_USE_REST:
        case CURLE_FTP_PRET_FAILED:
        case CURLE_FTP_ACCEPT_FAILED:
            return err::kExtendedError;
        case CURLE_PEER_FAILED_VERIFICATION: {
            long verify = 0;
            curl_easy_getinfo(easy_, CURLINFO_SSL_VERIFYRESULT, &verify);
            // The verify result separates a wrong date or name from an unknown issuer, which
            // libcurl reports under one code.
            return CertificateError(verify);
        }
        case CURLE_SSL_CACERT_BADFILE:
            return tls_error::kUnknownAuthority;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_SHUTDOWN_FAILED:
            return err::kSecurityChannelError;
        case CURLE_TOO_MANY_REDIRECTS:
            return err::kRedirectFailed;
        case CURLE_ABORTED_BY_CALLBACK:
        case CURLE_WRITE_ERROR:
        case CURLE_READ_ERROR:
            // The callbacks store their reason before they abort. Without one, the stop came from
            // a sink that returned false, for example, and counts as cancelled.
            return own_error_ != 0 ? own_error_ : err::kOperationCancelled;
        default:
            return err::kInternalError;
    }
}

}  // namespace tessel::platform::inet_detail
