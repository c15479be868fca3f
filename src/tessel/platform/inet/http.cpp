#include "tessel/platform/inet/http.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "tessel/platform/inet/stream.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel::platform::inet_detail {

namespace {

namespace err = inet::error;

constexpr int kRedirectLimit = 10;
constexpr std::size_t kHeaderBlockLimit = 256 * 1024;
constexpr std::uint32_t kQueryModifierBits = 0xFFFF0000;

// A failure of a query or read: the last error, the last response left as it was.
bool Refuse(std::uint32_t error) {
    SetInternetLastError(error);
    return false;
}

struct HeaderLine {
    std::string name;
    std::string value;
};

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

// "Name: value" lines; false when one has no colon.
bool ParseHeaderLines(std::string_view text, std::vector<HeaderLine>& lines) {
    for (const std::string_view line : SplitLines(text)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        lines.push_back({std::string(text::TrimWhite(line.substr(0, colon))),
                         std::string(text::TrimWhite(line.substr(colon + 1)))});
    }
    return true;
}

const HeaderLine* FindHeader(const std::vector<HeaderLine>& headers, std::string_view name) {
    const auto it = std::find_if(headers.begin(), headers.end(), [name](const HeaderLine& h) {
        return text::EqualsNoCase(h.name, name);
    });
    return it == headers.end() ? nullptr : &*it;
}

bool WildcardMatch(std::string_view pattern, std::string_view name) {
    if (pattern.empty()) return name.empty();
    if (pattern.front() == '*') {
        for (std::size_t skip = 0; skip <= name.size(); ++skip)
            if (WildcardMatch(pattern.substr(1), name.substr(skip))) return true;
        return false;
    }
    return !name.empty() && text::EqualsNoCase(pattern.substr(0, 1), name.substr(0, 1)) &&
           WildcardMatch(pattern.substr(1), name.substr(1));
}

std::string HostField(const UrlParts& url) {
    if (url.port == 0 || url.port == inet::kDefaultHttpPort) return url.host;
    return url.host + ":" + std::to_string(url.port);
}

std::string AbsoluteUrl(const UrlParts& url) {
    return url.scheme + "://" + HostField(url) + url.path;
}

// The target of a Location value, seen from the URL that gave it.
bool ResolveLocation(const UrlParts& base, std::string_view location, UrlParts& target) {
    if (HasControlCharacter(location)) return false;
    if (location.find("://") != std::string_view::npos) return ParseUrl(location, target);
    target = base;
    if (location.starts_with("//"))
        return ParseUrl(base.scheme + ":" + std::string(location), target);
    if (location.starts_with("/")) {
        target.path = std::string(location);
    } else {
        const std::string_view directory =
            std::string_view(base.path).substr(0, base.path.rfind('/') + 1);
        target.path = std::string(directory) + std::string(location);
    }
    return !location.empty();
}

bool IsRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class HttpRequestObject : public InternetObject {
  public:
    HttpRequestObject() : InternetObject(HandleType::HttpRequest) {}

    std::shared_ptr<SessionObject> session;
    UrlParts target;
    std::string verb = "GET";
    std::string version = "HTTP/1.0";
    std::vector<HeaderLine> request_headers;
    std::uint32_t flags = 0;

    bool Send(std::string_view extra_headers, std::string_view data);
    bool Query(std::uint32_t level, char* buffer, std::size_t& length) const;
    bool Read(char* buffer, std::size_t size, std::size_t& read) override;
    void Abort() override { stream_.Shutdown(); }

  private:
    enum class Framing { None, Length, Chunked, UntilClose };
    enum class ChunkState { Size, Data, End, Trailer };

    std::string BuildRequest(std::string_view request_target, const std::vector<HeaderLine>& extra,
                             std::string_view data) const;
    std::uint32_t ReadResponseHead();
    std::uint32_t ChooseFraming();
    // Bytes of the body up to `wanted` from the stream (at least one, unless the body ends).
    std::uint32_t TakeBody(char* out, std::size_t wanted, std::size_t& taken, bool until_close);
    std::uint32_t ReadChunked(char* out, std::size_t wanted, std::size_t& taken);
    void FinishBody();

    InetStream stream_;
    bool sent_ = false;
    std::string raw_headers_;
    std::string status_version_;
    std::string status_text_;
    int status_code_ = 0;
    std::vector<HeaderLine> response_headers_;
    Framing framing_ = Framing::None;
    ChunkState chunk_state_ = ChunkState::Size;
    std::uint64_t remaining_ = 0;
    bool body_done_ = true;
    std::uint32_t pending_error_ = 0;
};

std::string HttpRequestObject::BuildRequest(std::string_view request_target,
                                            const std::vector<HeaderLine>& extra,
                                            std::string_view data) const {
    std::string request = verb + " " + std::string(request_target) + " " + version + "\r\n";
    auto add = [&request](std::string_view name, std::string_view value) {
        request.append(name).append(": ").append(value).append("\r\n");
    };
    for (const HeaderLine& h : request_headers) add(h.name, h.value);
    for (const HeaderLine& h : extra) add(h.name, h.value);
    const auto given = [&](std::string_view name) {
        return FindHeader(request_headers, name) != nullptr || FindHeader(extra, name) != nullptr;
    };
    if (!session->agent.empty() && !given("User-Agent")) add("User-Agent", session->agent);
    if (!given("Host")) add("Host", HostField(target));
    const bool sends_body =
        !data.empty() || text::EqualsNoCase(verb, "POST") || text::EqualsNoCase(verb, "PUT");
    if (sends_body && !given("Content-Length")) add("Content-Length", std::to_string(data.size()));
    // Every request has a connection of its own.
    if (version != "HTTP/1.0" && !given("Connection")) add("Connection", "close");
    request.append("\r\n").append(data);
    return request;
}

std::uint32_t HttpRequestObject::ReadResponseHead() {
    for (;;) {
        std::size_t end = std::string_view::npos;
        std::size_t mark = 0;
        for (;;) {
            const std::string_view pending = stream_.Pending();
            const std::size_t crlf = pending.find("\r\n\r\n");
            const std::size_t lf = pending.find("\n\n");
            end = std::min(crlf, lf);
            if (end != std::string_view::npos) {
                mark = end == crlf ? 4 : 2;
                break;
            }
            if (pending.size() > kHeaderBlockLimit) return err::kInvalidServerResponse;
            std::uint32_t error = 0;
            const long received = stream_.ReceiveMore(error);
            if (received < 0) return error;
            if (received == 0) return err::kInvalidServerResponse;
        }
        raw_headers_.assign(stream_.Pending().substr(0, end + mark));
        stream_.Consume(end + mark);

        const std::vector<std::string_view> lines = SplitLines(raw_headers_);
        const std::string_view status_line = lines.empty() ? std::string_view() : lines.front();
        if (!status_line.starts_with("HTTP/")) return err::kInvalidServerResponse;
        status_version_ = std::string(text::Before(status_line, " "));
        const std::string_view after_version = text::After(status_line, " ");
        const std::string_view code = after_version.substr(0, 3);
        int status = 0;
        const auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
        if (code.size() != 3 || ec != std::errc() || ptr != code.data() + 3)
            return err::kInvalidServerResponse;
        status_code_ = status;
        status_text_ = std::string(text::Trim(after_version.substr(3)));
        response_headers_.clear();
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const std::string_view line = lines[i];
            if ((line.front() == ' ' || line.front() == '\t') && !response_headers_.empty()) {
                response_headers_.back().value.append(" ").append(text::TrimWhite(line));
                continue;
            }
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            response_headers_.push_back({std::string(text::TrimWhite(line.substr(0, colon))),
                                         std::string(text::TrimWhite(line.substr(colon + 1)))});
        }
        // An interim answer is followed by the real one.
        if (status_code_ >= 100 && status_code_ < 200 && status_code_ != 101) continue;
        return 0;
    }
}

std::uint32_t HttpRequestObject::ChooseFraming() {
    body_done_ = false;
    pending_error_ = 0;
    chunk_state_ = ChunkState::Size;
    remaining_ = 0;
    if (text::EqualsNoCase(verb, "HEAD") || status_code_ < 200 || status_code_ == 204 ||
        status_code_ == 304) {
        framing_ = Framing::None;
        FinishBody();
        return 0;
    }
    if (const HeaderLine* coding = FindHeader(response_headers_, "Transfer-Encoding");
        coding != nullptr && text::Lower(coding->value).ends_with("chunked")) {
        framing_ = Framing::Chunked;
        return 0;
    }
    if (const HeaderLine* length = FindHeader(response_headers_, "Content-Length")) {
        const std::string_view digits = length->value;
        std::uint64_t value = 0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size())
            return err::kInvalidServerResponse;
        framing_ = Framing::Length;
        remaining_ = value;
        if (value == 0) FinishBody();
        return 0;
    }
    framing_ = Framing::UntilClose;
    return 0;
}

void HttpRequestObject::FinishBody() {
    body_done_ = true;
    if (!stream_.IsOpen()) return;
    Notify(*this, inet::kStatusClosingConnection);
    stream_.Close();
    Notify(*this, inet::kStatusConnectionClosed);
}

bool HttpRequestObject::Send(std::string_view extra_headers, std::string_view data) {
    std::vector<HeaderLine> extra;
    if (!ParseHeaderLines(extra_headers, extra)) return Fail(err::kInvalidHeader);
    if (flags & inet::kFlagSecure) return Fail(err::kSecurityChannelError);
    sent_ = false;
    for (int hop = 0; hop <= kRedirectLimit; ++hop) {
        std::string host = target.host;
        std::uint16_t port = target.port != 0 ? target.port : inet::kDefaultHttpPort;
        std::string request_target = target.path;
        if (UsesProxy(*session, target)) {
            const ProxyServer proxy = *ProxyFor(session->proxy, target.scheme);
            host = proxy.host;
            port = proxy.port;
            request_target = AbsoluteUrl(target);
        } else if (target.scheme != "http") {
            return Fail(err::kUnrecognizedScheme);
        }
        if (const std::uint32_t error = stream_.Connect(*this, host, port)) return Fail(error);
        const std::string request = BuildRequest(request_target, extra, data);
        Notify(*this, inet::kStatusSendingRequest);
        if (const std::uint32_t error = stream_.SendAll(request)) return Fail(error);
        Notify(*this, inet::kStatusRequestSent, std::to_string(request.size()));
        Notify(*this, inet::kStatusReceivingResponse);
        if (const std::uint32_t error = ReadResponseHead()) {
            stream_.Close();
            return Fail(error);
        }
        Notify(*this, inet::kStatusResponseReceived, std::to_string(raw_headers_.size()));
        const HeaderLine* location = FindHeader(response_headers_, "Location");
        const bool follow = IsRedirect(status_code_) && location != nullptr &&
                            !(flags & inet::kFlagNoAutoRedirect) &&
                            (text::EqualsNoCase(verb, "GET") || text::EqualsNoCase(verb, "HEAD"));
        if (!follow) {
            if (const std::uint32_t error = ChooseFraming()) {
                stream_.Close();
                return Fail(error);
            }
            sent_ = true;
            RecordSuccess(SplitLines(raw_headers_).front());
            return true;
        }
        UrlParts next;
        if (!ResolveLocation(target, location->value, next)) {
            stream_.Close();
            return Fail(err::kRedirectFailed);
        }
        stream_.Close();
        if (next.scheme == "https") return Fail(err::kHttpToHttpsOnRedirect);
        Notify(*this, inet::kStatusRedirect, AbsoluteUrl(next));
        target = std::move(next);
    }
    return Fail(err::kRedirectFailed);
}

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
            if (buffer == nullptr || !header(std::string_view(buffer, length)))
                return Refuse(err::kHeaderNotFound);
            break;
        default:
            return Refuse(err::kInvalidQueryRequest);
    }
    if (!answer.empty() && (buffer == nullptr || length < answer.size())) {
        length = answer.size();
        SetInternetLastError(err::kInsufficientBuffer);
        return false;
    }
    if (!answer.empty()) std::memcpy(buffer, answer.data(), answer.size());
    length = answer.size();
    return true;
}

std::uint32_t HttpRequestObject::TakeBody(char* out, std::size_t wanted, std::size_t& taken,
                                          bool until_close) {
    taken = 0;
    if (stream_.Pending().empty()) {
        if (!stream_.IsOpen()) return until_close ? 0 : err::kConnectionAborted;
        std::uint32_t error = 0;
        const long received = stream_.ReceiveMore(error);
        if (received < 0) return error;
        // The server closed the connection: the end of a close-delimited body, or a body cut
        // short.
        if (received == 0) return until_close ? 0 : err::kConnectionAborted;
    }
    const std::string_view pending = stream_.Pending();
    taken = std::min(wanted, pending.size());
    std::memcpy(out, pending.data(), taken);
    stream_.Consume(taken);
    return 0;
}

std::uint32_t HttpRequestObject::ReadChunked(char* out, std::size_t wanted, std::size_t& taken) {
    taken = 0;
    std::string line;
    std::uint32_t error = 0;
    auto next_line = [&]() -> bool {
        if (stream_.ReadLine(line, error)) return true;
        if (error == 0) error = err::kConnectionAborted;
        return false;
    };
    for (;;) {
        switch (chunk_state_) {
            case ChunkState::Size: {
                if (!next_line()) return error;
                const std::string_view size_text = text::TrimWhite(text::Before(line, ";"));
                std::uint64_t size = 0;
                const auto [ptr, ec] = std::from_chars(
                    size_text.data(), size_text.data() + size_text.size(), size, 16);
                if (size_text.empty() || ec != std::errc() ||
                    ptr != size_text.data() + size_text.size())
                    return err::kInvalidServerResponse;
                remaining_ = size;
                chunk_state_ = size == 0 ? ChunkState::Trailer : ChunkState::Data;
                break;
            }
            case ChunkState::Data: {
                const std::size_t limit =
                    static_cast<std::size_t>(std::min<std::uint64_t>(wanted, remaining_));
                if (const std::uint32_t failure = TakeBody(out, limit, taken, false))
                    return failure;
                remaining_ -= taken;
                if (remaining_ == 0) chunk_state_ = ChunkState::End;
                return 0;
            }
            case ChunkState::End:
                if (!next_line()) return error;
                if (!line.empty()) return err::kInvalidServerResponse;
                chunk_state_ = ChunkState::Size;
                break;
            case ChunkState::Trailer:
                if (!next_line()) return error;
                if (line.empty()) {
                    FinishBody();
                    return 0;
                }
                break;
        }
    }
}

bool HttpRequestObject::Read(char* buffer, std::size_t size, std::size_t& read) {
    read = 0;
    if (!sent_) return Refuse(err::kIncorrectHandleState);
    if (pending_error_ != 0) return Refuse(std::exchange(pending_error_, 0));
    while (read < size && !body_done_) {
        std::size_t taken = 0;
        std::uint32_t error = 0;
        switch (framing_) {
            case Framing::Length:
                error = TakeBody(
                    buffer + read,
                    static_cast<std::size_t>(std::min<std::uint64_t>(size - read, remaining_)),
                    taken, false);
                remaining_ -= taken;
                if (error == 0 && remaining_ == 0) FinishBody();
                break;
            case Framing::UntilClose:
                error = TakeBody(buffer + read, size - read, taken, true);
                if (error == 0 && taken == 0) FinishBody();
                break;
            case Framing::Chunked:
                error = ReadChunked(buffer + read, size - read, taken);
                break;
            case Framing::None:
                FinishBody();
                break;
        }
        read += taken;
        if (error != 0) {
            body_done_ = true;
            stream_.Close();
            // What was read still counts; the failure comes with the next read.
            if (read > 0) {
                pending_error_ = error;
                return true;
            }
            return Refuse(error);
        }
    }
    return true;
}

std::shared_ptr<HttpRequestObject> FindRequest(InternetHandle handle) {
    return FindHandle<HttpRequestObject>(handle, HandleType::HttpRequest);
}

}  // namespace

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
    if (const std::size_t scheme_end = server.find("://"); scheme_end != std::string_view::npos)
        server.remove_prefix(scheme_end + 3);
    server = server.substr(0, server.find('/'));
    ProxyServer proxy;
    if (const std::size_t colon = server.rfind(':'); colon != std::string_view::npos) {
        const std::string_view digits = server.substr(colon + 1);
        unsigned port = 0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (ec != std::errc() || ptr != digits.data() + digits.size() || port == 0 || port > 65535)
            return std::nullopt;
        proxy.port = static_cast<std::uint16_t>(port);
        server = server.substr(0, colon);
    }
    if (server.empty()) return std::nullopt;
    proxy.host = std::string(server);
    return proxy;
}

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
    return session.access_type == inet::kAccessProxy &&
           ProxyFor(session.proxy, url.scheme).has_value() &&
           !Bypassed(session.proxy_bypass, url.host);
}

InternetHandle OpenHttpUrl(const std::shared_ptr<SessionObject>& session, const UrlParts& url,
                           std::string_view headers, std::uint32_t flags, std::uint32_t context) {
    auto request = std::make_shared<HttpRequestObject>();
    request->session = session;
    request->target = url;
    request->flags = flags;
    if (!ParseHeaderLines(headers, request->request_headers)) {
        Fail(err::kInvalidHeader);
        return kNoInternetHandle;
    }
    const InternetHandle handle = AddHandle(request, session->Handle(), context);
    if (handle == kNoInternetHandle) {
        Fail(InternetLastError());
        return kNoInternetHandle;
    }
    if (!request->Send({}, {})) {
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
    if (flags & inet::kFlagSecure) {
        Fail(err::kSecurityChannelError);
        return kNoInternetHandle;
    }
    auto request = std::make_shared<HttpRequestObject>();
    request->session = connection->session;
    request->target.scheme = "http";
    request->target.host = connection->server;
    request->target.port = connection->port;
    std::string path(object);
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
    for (const std::string& type : accept_types)
        request->request_headers.push_back({"Accept", type});
    if (!referrer.empty()) request->request_headers.push_back({"Referer", std::string(referrer)});
    request->flags = flags;
    const InternetHandle handle = AddHandle(request, connection_handle, context);
    if (handle == kNoInternetHandle)
        Fail(InternetLastError());
    else
        RecordSuccess();
    return handle;
}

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
        if (modifiers & inet::kReplace) {
            std::erase_if(existing, same);
            if (!line.value.empty()) existing.push_back(std::move(line));
        } else if ((modifiers & inet::kAddIfNew) && found != existing.end()) {
            SetInternetLastError(err::kHeaderAlreadyExists);
            return false;
        } else {
            existing.push_back(std::move(line));
        }
    }
    return true;
}

bool HttpSendRequest(InternetHandle request_handle, std::string_view headers,
                     std::string_view data) {
    const auto request = FindRequest(request_handle);
    if (!request) return Fail(InternetLastError());
    return request->Send(headers, data);
}

bool HttpQueryInfo(InternetHandle request_handle, std::uint32_t level, char* buffer,
                   std::size_t& length) {
    const auto request = FindRequest(request_handle);
    if (!request) return false;
    return request->Query(level, buffer, length);
}

}  // namespace tessel::platform
