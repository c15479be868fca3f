#pragma once
// Small helpers of the internet tests: HTTP responses for the scripted server and a recorder
// of status callbacks.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/platform/inet/engine.hpp"

namespace tessel::test {

// The engine's last response information: the error number and the server's text.
struct LastResponse {
    bool read = false;
    std::uint32_t error = 0;
    std::string text;
};
inline LastResponse ReadLastResponse() {
    LastResponse response;
    std::size_t length = 0;
    response.read =
        platform::InternetGetLastResponseInfo(response.error, response.text, 4096, length);
    return response;
}

// A complete HTTP/1.0 response with a Content-Length.
inline std::string HttpResponse(std::string_view body, std::string_view status = "200 OK",
                                std::string_view extra_headers = {}) {
    return "HTTP/1.0 " + std::string(status) + "\r\nContent-Type: text/html\r\n" +
           std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body);
}

// A body of `size` bytes that shows where a piece went missing or came twice.
inline std::string NumberedBody(std::size_t size) {
    std::string body;
    for (std::size_t i = 0; body.size() < size; ++i) body += std::to_string(i) + ",";
    body.resize(size);
    return body;
}

// The request line and headers the engine sends for a GET (libcurl's order: Host, User-Agent,
// then the caller's lines).
inline std::string ExpectedGet(std::string_view target, std::uint16_t port,
                               std::string_view accept_and_more = "Accept: */*\r\n",
                               std::string_view agent = "Tessel Http Client",
                               std::string_view version = "HTTP/1.1") {
    return "GET " + std::string(target) + " " + std::string(version) +
           "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nUser-Agent: " + std::string(agent) +
           "\r\n" + std::string(accept_and_more) + "\r\n";
}

}  // namespace tessel::test
