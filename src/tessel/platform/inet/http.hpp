#pragma once
// The HTTP part of the internet engine (the Http* calls of engine.hpp are defined with it):
// requests on libcurl over HTTP/1.1 (or 1.0 when asked) with connections kept for reuse by the
// session, HTTPS, Basic and Digest authentication, redirects by our own rules (no credentials to
// another server, no change of scheme unless the flags allow it) and HTTP proxies.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/platform/inet/handles.hpp"

namespace tessel::platform::inet_detail {

struct ProxyServer {
    std::string scheme = "http";  // of the proxy itself: "http", or "ftp" for an FTP gateway
    std::string host;
    std::uint16_t port = 80;
};
// The proxy of a list (see InternetOpen) for a scheme: an entry "scheme=..." for it, else the
// first entry without a scheme.
std::optional<ProxyServer> ProxyFor(std::string_view proxy_list, std::string_view scheme);
// The host matches an entry of the bypass list.
bool Bypassed(std::string_view bypass_list, std::string_view host);
// A connection to this FTP server goes through the session's FTP proxy (an FTP gateway, or an
// HTTP proxy that tunnels).
bool UsesFtpProxy(const SessionObject& session, const UrlParts& url);
// A request for this URL goes through the session's HTTP proxy.
bool UsesProxy(const SessionObject& session, const UrlParts& url);

// A GET of the URL (through the proxy when the session has one for it) as a new request handle
// under the session; the response headers are read. 0 and the last error on failure.
InternetHandle OpenHttpUrl(const std::shared_ptr<SessionObject>& session, const UrlParts& url,
                           std::string_view headers, std::uint32_t flags, std::uint32_t context);

}  // namespace tessel::platform::inet_detail
