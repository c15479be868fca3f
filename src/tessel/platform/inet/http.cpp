/*
 * Runs HTTP requests on internet handles, with libcurl doing the transfer. A request object is
 * filled from a connection or a URL, put in the handle table and then sent; it keeps the parsed
 * response head for later queries, while the body is read piece by piece from the same transfer.
 * Sending must succeed before a query or a read is accepted. Redirects are followed here and not
 * by libcurl, so that limits, scheme changes and credentials can be decided at each hop. Proxy and
 * bypass lists of the session are parsed here too, for HTTP and for the FTP part.
 */
#include "tessel/platform/inet/http.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "tessel/platform/inet/transfer.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel::platform::inet_detail {

namespace {

namespace err = inet::error;

// Counts the redirects followed, not the requests: the loop in Send runs hops 0 to 10, so up to
// eleven requests go out.
constexpr int kRedirectLimit = 10;
// The upper 16 bits of a query level. Query refuses a level with one of them set: 0x20000005 &
// 0xFFFF0000 is 0x20000000, which is not zero.
constexpr std::uint32_t kQueryModifierBits = 0xFFFF0000;

// A failure of a query or read: the last error, the last response left as it was.
bool Refuse(std::uint32_t error) {
    SetInternetLastError(error);
    return false;
}

// One header field, with white space around the name and value already trimmed by the parsers.
// Names keep their case, so comparisons have to ignore it.
struct HeaderLine {
    std::string name;
    std::string value;
};

// Splits at LF, drops one CR before it and leaves out empty lines: "A: 1\r\n\r\nB: 2" gives "A: 1"
// and "B: 2". Callers may therefore look at a line's first character without a check. The views
// point into the text, which must stay unchanged while they are used.
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Splits at any one of the separator characters. Runs of them give no empty items, so "a; b" with
// " ;" gives "a" and "b". The items are views into the text.
std::vector<std::string_view> SplitList(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> items;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find_first_of(separators, start), text.size());
        if (end > start) items.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

// A header value may hold tabs; any other control character would end the line early.
bool BreaksHeaderLine(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

// "Name: value" lines; false when one has no colon.
bool ParseHeaderLines(std::string_view text, std::vector<HeaderLine>& lines) {
    for (const std::string_view line : SplitLines(text)) {
        // A lone CR or a NUL inside a line would start another one on the wire.
        if (BreaksHeaderLine(line)) return false;
        // A colon in first place would mean a field without a name. On failure the lines before
        // the bad one are already in the result, so callers parse into a vector they drop, or give
        // up the whole request.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        lines.push_back({std::string(text::TrimWhite(line.substr(0, colon))),
                         std::string(text::TrimWhite(line.substr(colon + 1)))});
    }
    return true;
}

// The first field of that name, or null. The pointer goes into the vector and is lost when the
// vector changes.
const HeaderLine* FindHeader(const std::vector<HeaderLine>& headers, std::string_view name) {
    const auto it = std::find_if(headers.begin(), headers.end(), [name](const HeaderLine& h) {
        return text::EqualsNoCase(h.name, name);
    });
    return it == headers.end() ? nullptr : &*it;
}

bool WildcardMatch(std::string_view pattern, std::string_view name) {
    if (pattern.empty()) return name.empty();
    if (pattern.front() == '*') {
        // The skip may equal the name's length, so that a "*" at the end of a pattern can take the
        // whole rest.
        for (std::size_t skip = 0; skip <= name.size(); ++skip)
            if (WildcardMatch(pattern.substr(1), name.substr(skip))) return true;
        return false;
    }
    return !name.empty() && text::EqualsNoCase(pattern.substr(0, 1), name.substr(0, 1)) &&
           WildcardMatch(pattern.substr(1), name.substr(1));
}

// The host as it stands in a URL. An IPv6 address gets its brackets, because its colons would
// otherwise read as a port: "::1" with port 8080 gives "[::1]:8080". A port of 0 or the scheme's
// default is left out.
std::string HostField(const UrlParts& url) {
    const std::string host = url.host.find(':') != std::string::npos && !url.host.starts_with('[')
                                 ? "[" + url.host + "]"
                                 : url.host;
    const std::uint16_t standard =
        url.scheme == "https" ? inet::kDefaultHttpsPort : inet::kDefaultHttpPort;
    if (url.port == 0 || url.port == standard) return host;
    return host + ":" + std::to_string(url.port);
}

// The statuses whose Location Send may follow. Others of the 3xx range, such as 304, go back to
// the caller as ordinary responses.
bool IsRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Compares scheme, host and port, with port 0 read as the scheme's default, so a URL that spells
// out the default port is still the same server. A change of scheme alone makes it another server,
// even on the same host.
bool SameServer(const UrlParts& a, const UrlParts& b) {
    const auto port = [](const UrlParts& url) -> std::uint16_t {
        if (url.port != 0) return url.port;
        return url.scheme == "https" ? inet::kDefaultHttpsPort : inet::kDefaultHttpPort;
    };
    return a.scheme == b.scheme && text::EqualsNoCase(a.host, b.host) && port(a) == port(b);
}

// Fields that name the caller to a server: they do not follow a redirect to another one.
bool IsCredentialHeader(std::string_view name) {
    return text::EqualsNoCase(name, "Authorization") || text::EqualsNoCase(name, "Cookie") ||
           text::EqualsNoCase(name, "Proxy-Authorization");
}

// Owns a libcurl header list. Copying is forbidden because two owners would free the same list.
// libcurl copies each line added, so the string passed to Add may be a temporary.
class CurlHeaderList {
  public:
    CurlHeaderList() = default;
    ~CurlHeaderList() { curl_slist_free_all(list_); }
    CurlHeaderList(const CurlHeaderList&) = delete;
    CurlHeaderList& operator=(const CurlHeaderList&) = delete;
    void Add(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
    void Clear() {
        curl_slist_free_all(list_);
        list_ = nullptr;
    }
    curl_slist* get() const { return list_; }

  private:
    curl_slist* list_ = nullptr;
};

// A request and, once sent, its response. The request fields are filled before the handle is made;
// time-outs come from the parent handle through the base class.
class HttpRequestObject : public InternetObject {
  public:
    HttpRequestObject() : InternetObject(HandleType::HttpRequest) {}

    std::shared_ptr<SessionObject> session;
    // Where the next request goes. Send moves it along with each redirect it follows, so
    // afterwards it names the server that answered last.
    UrlParts target;
    std::string verb = "GET";
    std::string version = "HTTP/1.1";
    // Fields kept with the handle and used again by each Send, unlike the extra ones passed to a
    // single call.
    std::vector<HeaderLine> request_headers;
    std::uint32_t flags = 0;
    std::string user;
    std::string password;

    bool Send(std::string_view extra_headers, std::string_view data);
    bool Query(std::uint32_t level, char* buffer, std::size_t& length) const;
    bool Read(char* buffer, std::size_t size, std::size_t& read) override;
    void Abort() override {
        std::unique_lock guard(busy_, std::try_to_lock);
        if (guard.owns_lock()) transfer_.Stop();
    }

  private:
    void Configure(const std::vector<HeaderLine>& extra, bool other_server);
    void ParseResponseHead();

    // Held by Send and Read for their whole duration, so that two threads cannot drive the one
    // transfer at once.
    std::mutex busy_;
    CurlTransfer transfer_;
    CurlHeaderList header_list_;
    // A copy of the caller's data, kept as a member because libcurl is given a pointer to it and
    // reads it during the transfer.
    std::string body_;
    // True once a final response head has been parsed. Send clears it first, so after a failed
    // send Query and Read do not answer from an older response.
    bool sent_ = false;
    std::string raw_headers_;
    std::string status_version_;
    std::string status_text_;
    int status_code_ = 0;
    std::vector<HeaderLine> response_headers_;
};

// Sets up the transfer from scratch for one hop, since target, credentials and the fields allowed
// through can differ from the hop before. Nothing goes on the wire until Begin.
void HttpRequestObject::Configure(const std::vector<HeaderLine>& extra, bool other_server) {
    TransferLimits limits;
    limits.connect_ms = connect_timeout_ms;
    limits.reply_ms = receive_timeout_ms;
    limits.low_speed_bytes = low_speed_bytes;
    transfer_.Reset(this, CurlTransfer::Protocol::Http, limits);
    transfer_.SetHost(target.host);
    CURL* easy = transfer_.Easy();
    const std::string url = target.scheme + "://" + HostField(target) + EncodePath(target.path);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Requests of one session share its connection cache, so a later request can reuse a
    // connection an earlier one left open.
    curl_easy_setopt(easy, CURLOPT_SHARE, session->cache->Share());
    curl_easy_setopt(
        easy, CURLOPT_HTTP_VERSION,
        static_cast<long>(version == "HTTP/1.0" ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // The answer of a proxy to CONNECT stays out of the headers; otherwise its status line could
    // be taken for the server's in ParseResponseHead.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Zero means no size limit to libcurl, so a large body is not refused because of its announced
    // length.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(0));
    ApplyTrust(easy, session->trust);
    std::string proxy;
    if (UsesProxy(*session, target)) {
        // UsesProxy has just found an entry for the same list and scheme, so the optional holds a
        // value here. The two lookups must stay alike.
        const ProxyServer chosen = *ProxyFor(session->proxy, target.scheme);
        proxy = "http://" + chosen.host + ":" + std::to_string(chosen.port);
    }
    ApplyHttpProxy(easy, proxy);

    header_list_.Clear();
    bool agent_given = false;
    bool type_given = false;
    // Notes which fields the caller gave, so that the defaults below do not double them. A
    // credential field held back for another server is skipped before that.
    const auto add = [&](const HeaderLine& h) {
        if (other_server && IsCredentialHeader(h.name)) return;
        agent_given = agent_given || text::EqualsNoCase(h.name, "User-Agent");
        type_given = type_given || text::EqualsNoCase(h.name, "Content-Type");
        // "Name:" alone would take libcurl's own field away: "Name;" sends it empty.
        header_list_.Add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    };
    for (const HeaderLine& h : request_headers) add(h);
    for (const HeaderLine& h : extra) add(h);
    if (!agent_given && !session->agent.empty())
        curl_easy_setopt(easy, CURLOPT_USERAGENT, session->agent.c_str());
    // POST and PUT count as sending a body even when it is empty, so that a length of 0 is
    // announced. Another verb with data, such as a PATCH, takes this path too.
    const bool sends_body =
        !body_.empty() || text::EqualsNoCase(verb, "POST") || text::EqualsNoCase(verb, "PUT");
    if (sends_body) {
        // No type the caller did not give, and no wait for a "100 Continue".
        if (!type_given) header_list_.Add("Content-Type:");
        header_list_.Add("Expect:");
        // libcurl does not copy this data. The explicit size below lets it hold NUL bytes. Setting
        // it makes the request a POST, which is why other verbs are then put in by name.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body_.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        if (!text::EqualsNoCase(verb, "POST"))
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.c_str());
    } else if (text::EqualsNoCase(verb, "HEAD")) {
        // Without this libcurl would wait for a body that a HEAD response announces but never
        // carries.
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (!text::EqualsNoCase(verb, "GET")) {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.c_str());
    }
    // Set after the last Add: appending to an empty list changes its head, and libcurl keeps just
    // the pointer given here.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list_.get());
    if (!user.empty() || !password.empty()) {
        curl_easy_setopt(easy, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, password.c_str());
        // With two methods allowed, libcurl lets the server's challenge decide which one is used.
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH,
                         static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    }
}

// Fills the response fields that Query answers from, replacing those of the hop before. The text
// is copied first, as the line views point into that copy.
void HttpRequestObject::ParseResponseHead() {
    raw_headers_ = transfer_.RawHeaders();
    const std::vector<std::string_view> lines = SplitLines(raw_headers_);
    const std::string_view status_line = lines.empty() ? std::string_view() : lines.front();
    status_version_ = std::string(text::Before(status_line, " "));
    status_code_ = static_cast<int>(transfer_.ResponseCode());
    // Cuts off the version, then the code: "HTTP/1.1 404 Not Found" becomes "404 Not Found" and
    // then "Not Found".
    status_text_ = std::string(text::Trim(text::After(text::After(status_line, " "), " ")));
    response_headers_.clear();
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        // A line that begins with white space continues the field before it and is joined with one
        // space: "X: a" followed by "  b" gives the value "a b".
        if ((line.front() == ' ' || line.front() == '\t') && !response_headers_.empty()) {
            response_headers_.back().value.append(" ").append(text::TrimWhite(line));
            continue;
        }
        const std::size_t colon = line.find(':');
        // A server's line without a colon is passed over, where the same fault in a caller's text
        // would refuse the whole request.
        if (colon == std::string_view::npos) continue;
        response_headers_.push_back({std::string(text::TrimWhite(line.substr(0, colon))),
                                     std::string(text::TrimWhite(line.substr(colon + 1)))});
    }
}

// Sends the request and follows redirects until a final response head is in; the body is left for
// Read. An HTTP error status such as 404 still counts as success, because a response came.
// Failures also go into the thread's last-response record.
bool HttpRequestObject::Send(std::string_view extra_headers, std::string_view data) {
    std::lock_guard guard(busy_);
    std::vector<HeaderLine> extra;
    if (!ParseHeaderLines(extra_headers, extra)) return Fail(err::kInvalidHeader);
    // The flag wins over the scheme of an absolute object name, which HttpOpenRequest takes as it
    // stands.
    if (flags & inet::kFlagSecure) target.scheme = "https";
    body_.assign(data);
    sent_ = false;
    bool other_server = false;
    // Only GET and HEAD are followed, so a request such as a POST is never repeated at another
    // address; its redirect response goes to the caller.
    const bool may_follow = !(flags & inet::kFlagNoAutoRedirect) &&
                            (text::EqualsNoCase(verb, "GET") || text::EqualsNoCase(verb, "HEAD"));
    for (int hop = 0; hop <= kRedirectLimit; ++hop) {
        Configure(extra, other_server);
        if (const std::uint32_t error = transfer_.Begin()) {
            transfer_.Stop();
            return Fail(error);
        }
        ParseResponseHead();
        const HeaderLine* location = FindHeader(response_headers_, "Location");
        char* next_url = nullptr;
        // As libcurl does not follow by itself, it reports here the absolute URL it would have
        // gone to. A relative Location such as "/b" needs no joining in this code.
        curl_easy_getinfo(transfer_.Easy(), CURLINFO_REDIRECT_URL, &next_url);
        // Also the way out for a redirect that may not be followed or has no Location: the caller
        // gets it as the response.
        if (!(may_follow && IsRedirect(status_code_) && location != nullptr)) {
            sent_ = true;
            RecordSuccess(SplitLines(raw_headers_).front());
            return true;
        }
        transfer_.Stop();
        UrlParts next;
        // The raw Location is checked as well as the URL made from it, and schemes other than http
        // and https are not followed.
        if (next_url == nullptr || HasControlCharacter(location->value) ||
            !ParseUrl(next_url, next) || (next.scheme != "http" && next.scheme != "https"))
            return Fail(err::kRedirectFailed);
        // A change of scheme, in either direction, needs the caller's flag; without it the send
        // fails with an error of its own.
        if (target.scheme == "http" && next.scheme == "https" &&
            !(flags & inet::kFlagIgnoreRedirectToHttps))
            return Fail(err::kHttpToHttpsOnRedirect);
        if (target.scheme == "https" && next.scheme == "http" &&
            !(flags & inet::kFlagIgnoreRedirectToHttp))
            return Fail(err::kHttpsToHttpOnRedirect);
        if (!SameServer(target, next)) {
            // The caller's credentials were meant for the first server only.
            other_server = true;
            user.clear();
            password.clear();
        }
        Notify(*this, inet::kStatusRedirect, next_url);
        target = std::move(next);
        // A user named in the redirect URL itself belongs to the new server, so it is taken over
        // after the clearing above.
        if (!target.user.empty()) {
            user = target.user;
            password = target.password;
        }
    }
    // Reached when the response to hop 10 is yet another redirect to follow.
    return Fail(err::kRedirectFailed);
}

// Writes the answer without a closing NUL and sets the length to its size in bytes. An empty
// answer succeeds with length 0, even with a null buffer. Failures set the last error and leave
// the last-response record alone.
bool HttpRequestObject::Query(std::uint32_t level, char* buffer, std::size_t& length) const {
    if (!sent_) return Refuse(err::kIncorrectHandleState);
    if (level & kQueryModifierBits) return Refuse(err::kInvalidQueryRequest);
    std::string answer;
    auto header = [this, &answer](std::string_view name) {
        const HeaderLine* found = FindHeader(response_headers_, name);
        if (found != nullptr) answer = found->value;
        return found != nullptr;
    };
    switch (level) {
        case inet::kQueryRawHeadersCrLf:
            answer = raw_headers_;
            break;
        case inet::kQueryRawHeaders:
            // Each line ends in a NUL and the whole in one more: "A: 1" and "B: 2" give "A: 1\0B:
            // 2\0\0". The blank line after the head is not among them.
            for (const std::string_view line : SplitLines(raw_headers_))
                answer.append(line).push_back('\0');
            answer.push_back('\0');
            break;
        case inet::kQueryStatusCode:
            answer = std::to_string(status_code_);
            break;
        case inet::kQueryStatusText:
            answer = status_text_;
            break;
        case inet::kQueryVersion:
            answer = status_version_;
            break;
        case inet::kQueryContentType:
            if (!header("Content-Type")) return Refuse(err::kHeaderNotFound);
            break;
        case inet::kQueryContentLength:
            if (!header("Content-Length")) return Refuse(err::kHeaderNotFound);
            break;
        case inet::kQueryLocation:
            if (!header("Location")) return Refuse(err::kHeaderNotFound);
            break;
        case inet::kQueryCustom:
            // The first length bytes of the buffer bring the name of the wanted field. The value
            // is copied to the answer before anything is written over that name.
            if (buffer == nullptr || !header(std::string_view(buffer, length)))
                return Refuse(err::kHeaderNotFound);
            break;
        default:
            return Refuse(err::kInvalidQueryRequest);
    }
    // Nothing is written when the answer does not fit; the length tells the size needed. With an
    // answer of 10 bytes and a length of 4, the call fails and the length becomes 10.
    if (!answer.empty() && (buffer == nullptr || length < answer.size())) {
        length = answer.size();
        SetInternetLastError(err::kInsufficientBuffer);
        return false;
    }
    if (!answer.empty()) std::memcpy(buffer, answer.data(), answer.size());
    length = answer.size();
    return true;
}

bool HttpRequestObject::Read(char* buffer, std::size_t size, std::size_t& read) {
    std::lock_guard guard(busy_);
    // Cleared before the first check, so a refused read reports no bytes.
    read = 0;
    if (!sent_) return Refuse(err::kIncorrectHandleState);
    if (const std::uint32_t error = transfer_.Read(buffer, size, read)) return Refuse(error);
    return true;
}

std::shared_ptr<HttpRequestObject> FindRequest(InternetHandle handle) {
    return FindHandle<HttpRequestObject>(handle, HandleType::HttpRequest);
}

}  // namespace

// Picks the proxy for a scheme. An entry "scheme=server" wins wherever it stands; the first entry
// without "=" serves the other schemes. With "p0:3128 http=p1:8080", http gets p1 and ftp gets p0.
// Empty when nothing fits or the chosen entry is malformed; no other entry is tried then.
std::optional<ProxyServer> ProxyFor(std::string_view proxy_list, std::string_view scheme) {
    std::optional<std::string_view> chosen;
    for (const std::string_view entry : SplitList(proxy_list, " ;")) {
        const std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos) {
            if (!chosen) chosen = entry;
        } else if (text::EqualsNoCase(entry.substr(0, equals), scheme)) {
            chosen = entry.substr(equals + 1);
            break;
        }
    }
    if (!chosen) return std::nullopt;
    std::string_view server = *chosen;
    ProxyServer proxy;
    if (const std::size_t scheme_end = server.find("://"); scheme_end != std::string_view::npos) {
        proxy.scheme = text::Lower(server.substr(0, scheme_end));
        server.remove_prefix(scheme_end + 3);
    }
    server = server.substr(0, server.find('/'));
    if (const std::size_t colon = server.rfind(':'); colon != std::string_view::npos) {
        const std::string_view digits = server.substr(colon + 1);
        unsigned port = 0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        // The digits must be used up and the value lie in 1 to 65535: "80x", "0", "65536" and an
        // empty port are refused. Numbers too large for the type are caught by the error code.
        if (ec != std::errc() || ptr != digits.data() + digits.size() || port == 0 || port > 65535)
            return std::nullopt;
        proxy.port = static_cast<std::uint16_t>(port);
        server = server.substr(0, colon);
    }
    if (server.empty()) return std::nullopt;
    proxy.host = std::string(server);
    return proxy;
}

// True when the host is to be reached without the proxy. "<local>" stands for names without a dot,
// such as "intranet"; other entries are wildcard patterns. An empty list bypasses nothing.
bool Bypassed(std::string_view bypass_list, std::string_view host) {
    for (const std::string_view entry : SplitList(bypass_list, " ;,")) {
        if (text::EqualsNoCase(entry, "<local>")) {
            if (host.find('.') == std::string_view::npos) return true;
        } else if (WildcardMatch(entry, host)) {
            return true;
        }
    }
    return false;
}

bool UsesProxy(const SessionObject& session, const UrlParts& url) {
    // A preconfigured access type is taken as direct: no system proxy settings are read.
    if (session.access_type != inet::kAccessProxy || Bypassed(session.proxy_bypass, url.host))
        return false;
    const auto proxy = ProxyFor(session.proxy, url.scheme);
    return proxy.has_value() && (proxy->scheme == "http" || proxy->scheme == "https");
}

// Looks under "ftp" whatever the URL's scheme, so a plain entry counts too. Unlike UsesProxy it
// does not look at the proxy's own scheme.
bool UsesFtpProxy(const SessionObject& session, const UrlParts& url) {
    return session.access_type == inet::kAccessProxy && !Bypassed(session.proxy_bypass, url.host) &&
           ProxyFor(session.proxy, "ftp").has_value();
}

// Opens and sends a GET in one step. The handle comes back once the response head is in, ready for
// queries and reads; on failure no handle is left behind.
InternetHandle OpenHttpUrl(const std::shared_ptr<SessionObject>& session, const UrlParts& url,
                           std::string_view headers, std::uint32_t flags, std::uint32_t context) {
    auto request = std::make_shared<HttpRequestObject>();
    request->session = session;
    request->target = url;
    request->flags = flags;
    request->user = url.user;
    request->password = url.password;
    if (!ParseHeaderLines(headers, request->request_headers)) {
        Fail(err::kInvalidHeader);
        return kNoInternetHandle;
    }
    // The handle has to exist before Send, because AddHandle passes on the session's time-outs and
    // callback, and redirect notifications carry the handle.
    const InternetHandle handle = AddHandle(request, session->Handle(), context);
    if (handle == kNoInternetHandle) {
        Fail(InternetLastError());
        return kNoInternetHandle;
    }
    if (!request->Send({}, {})) {
        // Saved first, since closing the handle may change the thread's last error.
        const std::uint32_t error = InternetLastError();
        InternetCloseHandle(handle);
        Fail(error);
        return kNoInternetHandle;
    }
    return handle;
}

}  // namespace tessel::platform::inet_detail

namespace tessel::platform {

using namespace inet_detail;
namespace err = inet::error;

// Prepares a request on an HTTP connection; nothing is sent until HttpSendRequest. An empty verb
// or version leaves GET and HTTP/1.1.
InternetHandle HttpOpenRequest(InternetHandle connection_handle, std::string_view verb,
                               std::string_view object, std::string_view version,
                               std::string_view referrer,
                               const std::vector<std::string>& accept_types, std::uint32_t flags,
                               std::uint32_t context) {
    auto connection = FindHandle<ConnectionObject>(connection_handle, HandleType::Connection);
    if (connection && connection->service != inet::kServiceHttp) {
        SetInternetLastError(err::kIncorrectHandleType);
        connection.reset();
    }
    if (!connection) {
        // The last error is already set, by FindHandle or just above; Fail repeats it to bring the
        // last-response record in line.
        Fail(InternetLastError());
        return kNoInternetHandle;
    }
    const bool breaks_request =
        HasControlCharacter(verb) || HasControlCharacter(object) || HasControlCharacter(version) ||
        HasControlCharacter(referrer) ||
        std::any_of(accept_types.begin(), accept_types.end(),
                    [](const std::string& type) { return HasControlCharacter(type); });
    if (breaks_request) {
        Fail(err::kInvalidParameter);
        return kNoInternetHandle;
    }
    auto request = std::make_shared<HttpRequestObject>();
    request->session = connection->session;
    request->target.scheme =
        (flags & inet::kFlagSecure) || connection->scheme == "https" ? "https" : "http";
    request->user = connection->user;
    request->password = connection->password;
    request->target.host = connection->server;
    request->target.port = connection->port;
    std::string path(object);
    // A relative name gets its slash: "index.htm" becomes "/index.htm" and an empty name "/". A
    // full URL is left alone.
    if (path.empty() || (path.front() != '/' && path.find("://") == std::string::npos))
        path.insert(path.begin(), '/');
    if (path.find("://") != std::string::npos) {
        // An absolute object name (through a proxy) names its own server.
        UrlParts absolute;
        if (!ParseUrl(path, absolute)) {
            Fail(err::kInvalidUrl);
            return kNoInternetHandle;
        }
        request->target = absolute;
    } else {
        request->target.path = path;
    }
    if (!verb.empty()) request->verb = std::string(verb);
    if (!version.empty()) request->version = std::string(version);
    // Each type becomes an Accept line of its own, in the order given.
    for (const std::string& type : accept_types)
        request->request_headers.push_back({"Accept", type});
    if (!referrer.empty()) request->request_headers.push_back({"Referer", std::string(referrer)});
    request->flags = flags;
    // Comes after the request is filled in, since other calls can find it from here on.
    const InternetHandle handle = AddHandle(request, connection_handle, context);
    if (handle == kNoInternetHandle)
        Fail(InternetLastError());
    else
        RecordSuccess();
    return handle;
}

// Changes the fields kept with the request, for sends still to come. The text is parsed as a whole
// first, so a malformed line changes nothing.
bool HttpAddRequestHeaders(InternetHandle request_handle, std::string_view headers,
                           std::uint32_t modifiers) {
    const auto request = FindRequest(request_handle);
    if (!request) return false;
    std::vector<HeaderLine> lines;
    if (!ParseHeaderLines(headers, lines)) {
        SetInternetLastError(err::kInvalidHeader);
        return false;
    }
    if (lines.empty()) {
        SetInternetLastError(err::kInvalidParameter);
        return false;
    }
    auto& existing = request->request_headers;
    for (HeaderLine& line : lines) {
        const auto same = [&line](const HeaderLine& h) {
            return text::EqualsNoCase(h.name, line.name);
        };
        const auto found = std::find_if(existing.begin(), existing.end(), same);
        // Replacing removes each field of that name, then adds the new one. With "Accept: a" and
        // "Accept: b" present, "Accept: c" leaves one field and "Accept:" none. The erase must
        // come before the move, which empties the name it compares. This modifier takes precedence
        // over kAddIfNew.
        if (modifiers & inet::kReplace) {
            std::erase_if(existing, same);
            if (!line.value.empty()) existing.push_back(std::move(line));
        } else if ((modifiers & inet::kAddIfNew) && found != existing.end()) {
            // Ends the call at the first name already present; lines handled before it stay added.
            SetInternetLastError(err::kHeaderAlreadyExists);
            return false;
        } else {
            // Without a modifier a second field of the same name is kept beside the first.
            existing.push_back(std::move(line));
        }
    }
    return true;
}

// The headers given here go out with this send only, after the stored ones, and are not kept with
// the request.
bool HttpSendRequest(InternetHandle request_handle, std::string_view headers,
                     std::string_view data) {
    const auto request = FindRequest(request_handle);
    if (!request) return Fail(InternetLastError());
    return request->Send(headers, data);
}

// The length is both input and output, as described at Query. Unlike HttpSendRequest, a failure
// sets just the last error, so the record of the last response survives a query that finds
// nothing.
bool HttpQueryInfo(InternetHandle request_handle, std::uint32_t level, char* buffer,
                   std::size_t& length) {
    const auto request = FindRequest(request_handle);
    if (!request) return false;
    return request->Query(level, buffer, length);
}

}  // namespace tessel::platform
