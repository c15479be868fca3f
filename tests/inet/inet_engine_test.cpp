#include "tessel/platform/inet/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inet_test_support.hpp"
#include "support/scripted_server.hpp"
#include "tessel/platform/inet/handles.hpp"
#include "tessel/platform/inet/http.hpp"

namespace tessel::platform {
namespace {

namespace err = inet::error;
using test::Close;
using test::ExpectedGet;
using test::HttpResponse;
using test::NumberedBody;
using test::Pause;
using test::ReadUntil;
using test::ScriptedServer;
using test::Send;
using test::SendSplit;

// Closes a handle at the end of a test.
struct HandleGuard {
    InternetHandle handle;
    ~HandleGuard() {
        if (handle != kNoInternetHandle) InternetCloseHandle(handle);
    }
};

struct Notification {
    InternetHandle handle;
    std::uint32_t status;
    std::string information;
};
std::mutex g_seen_lock;
std::vector<Notification> g_seen;
void Record(InternetHandle handle, std::uint32_t, std::uint32_t status, std::string_view info) {
    std::lock_guard guard(g_seen_lock);
    g_seen.push_back({handle, status, std::string(info)});
}
std::vector<std::uint32_t> StatusesOf(InternetHandle handle) {
    std::lock_guard guard(g_seen_lock);
    std::vector<std::uint32_t> statuses;
    for (const Notification& n : g_seen)
        if (n.handle == handle) statuses.push_back(n.status);
    return statuses;
}

InternetHandle OpenSession(std::string_view proxy = {}, std::string_view bypass = {}) {
    return InternetOpen("Tessel Http Client",
                        proxy.empty() ? inet::kAccessDirect : inet::kAccessProxy, proxy, bypass, 0);
}

std::string LocalUrl(const ScriptedServer& server, std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
}

// Reads the body in pieces of `piece` bytes; the last read's success in `ok`.
std::string ReadAll(InternetHandle handle, std::size_t piece, bool& ok) {
    std::string body;
    std::vector<char> buffer(piece);
    for (;;) {
        std::size_t read = 0;
        ok = InternetReadFile(handle, buffer.data(), buffer.size(), read);
        if (!ok || read == 0) return body;
        body.append(buffer.data(), read);
    }
}

std::string Query(InternetHandle request, std::uint32_t level) {
    std::size_t length = 0;
    if (HttpQueryInfo(request, level, nullptr, length)) return {};
    std::string text(length, '\0');
    if (!HttpQueryInfo(request, level, text.data(), length)) return "<failed>";
    return text;
}

TEST(InternetEngine, OpenRequestSendsExactBytesAndReadsChunkedBody) {
    const std::string expected =
        "POST /form?x=1 HTTP/1.1\r\nHost: 127.0.0.1:%PORT%\r\nUser-Agent: Tessel Http Client\r\n"
        "Accept: */*\r\nAccept: text/plain\r\nReferer: /start\r\nX-One: 1\r\nX-Two: 2\r\n"
        "Content-Length: 5\r\n\r\nab=cd";
    ScriptedServer server(
        {ReadUntil("ab=cd"),
         SendSplit({"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWi",
                    "ki\r\n5;ext=1\r\npedia\r\n0\r\nTrailer: x\r\n", "\r\n"}),
         Close()});
    HandleGuard session{OpenSession()};
    const InternetHandle connection = InternetConnect(session.handle, "127.0.0.1", server.port(),
                                                      {}, {}, inet::kServiceHttp, 0, 0);
    ASSERT_NE(connection, kNoInternetHandle);
    const InternetHandle request = HttpOpenRequest(connection, "POST", "/form?x=1", "HTTP/1.1",
                                                   "/start", {"*/*", "text/plain"}, 0, 7);
    ASSERT_NE(request, kNoInternetHandle);
    ASSERT_TRUE(HttpAddRequestHeaders(request, "X-One: 1\r\nX-Two: 0\r\n", inet::kAdd));
    ASSERT_TRUE(HttpAddRequestHeaders(request, "X-Two: 2", inet::kReplace));
    EXPECT_FALSE(HttpAddRequestHeaders(request, "X-One: again", inet::kAddIfNew));
    EXPECT_EQ(InternetLastError(), err::kHeaderAlreadyExists);
    ASSERT_TRUE(HttpSendRequest(request, {}, "ab=cd"));
    bool ok = false;
    EXPECT_EQ(ReadAll(request, 3, ok), "Wikipedia");
    EXPECT_TRUE(ok);
    EXPECT_EQ(Query(request, inet::kQueryStatusCode), "201");
    EXPECT_EQ(Query(request, inet::kQueryStatusText), "Created");
    server.Finish();
    std::string wanted = expected;
    wanted.replace(wanted.find("%PORT%"), 6, std::to_string(server.port()));
    EXPECT_EQ(server.Received(), wanted);
}

TEST(InternetEngine, OpenUrlReadsSplitResponseInPiecesAndKeepsRawHeaders) {
    const std::string body = NumberedBody(7000);
    const std::string response = HttpResponse(body, "200 OK", "X-Note: a\r\n  b\r\n");
    ScriptedServer split(
        {ReadUntil("\r\n\r\n"),
         SendSplit({response.substr(0, 10), response.substr(10, 3000), response.substr(3010)}),
         Close()});
    HandleGuard session{InternetOpen("Agent", inet::kAccessDirect, {}, {}, 0)};
    HandleGuard request{
        InternetOpenUrl(session.handle, LocalUrl(split, "/doc#part"), "Accept: */*\r\n\r\n", 0, 1)};
    ASSERT_NE(request.handle, kNoInternetHandle) << InternetLastError();
    bool ok = false;
    EXPECT_EQ(ReadAll(request.handle, 2500, ok), body);
    EXPECT_TRUE(ok);
    const std::string raw = Query(request.handle, inet::kQueryRawHeadersCrLf);
    EXPECT_EQ(raw, response.substr(0, response.size() - body.size()));
    std::size_t length = 6;
    char name[] = "x-note";
    ASSERT_TRUE(HttpQueryInfo(request.handle, inet::kQueryCustom, name, length));
    EXPECT_EQ(std::string(name, length), "a b");
    split.Finish();
    EXPECT_EQ(split.Received(), ExpectedGet("/doc", split.port(), "Accept: */*\r\n", "Agent"));
}

TEST(InternetEngine, QueryInfoTellsTheLengthNeeded) {
    ScriptedServer server({ReadUntil("\r\n\r\n"), Send(HttpResponse("x")), Close()});
    HandleGuard session{OpenSession()};
    HandleGuard request{InternetOpenUrl(session.handle, LocalUrl(server, "/"), {}, 0, 1)};
    ASSERT_NE(request.handle, kNoInternetHandle);
    std::size_t length = 3;
    char small[3];
    EXPECT_FALSE(HttpQueryInfo(request.handle, inet::kQueryContentType, small, length));
    EXPECT_EQ(InternetLastError(), err::kInsufficientBuffer);
    EXPECT_EQ(length, std::string("text/html").size());
    length = 0;
    EXPECT_FALSE(HttpQueryInfo(request.handle, inet::kQueryLocation, nullptr, length));
    EXPECT_EQ(InternetLastError(), err::kHeaderNotFound);
    server.Finish();
}

TEST(InternetEngine, BrokenBodyDeliversWhatCameThenFails) {
    struct Case {
        const char* name;
        std::string response;
        std::string body;
        std::uint32_t error;
    };
    const std::vector<Case> cases = {
        {"cut short", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nonly this", "only this",
         err::kConnectionAborted},
        // A chunk size line that does not end is not waited for without bound.
        {"endless chunk line",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(100000, '0'), "",
         err::kInvalidServerResponse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({ReadUntil("\r\n\r\n"), Send(c.response), Close()});
        HandleGuard session{OpenSession()};
        HandleGuard request{InternetOpenUrl(session.handle, LocalUrl(server, "/"), {}, 0, 1)};
        ASSERT_NE(request.handle, kNoInternetHandle);
        bool ok = true;
        EXPECT_EQ(ReadAll(request.handle, 2500, ok), c.body);
        EXPECT_FALSE(ok);
        EXPECT_EQ(InternetLastError(), c.error);
        server.Finish();
    }
}

TEST(InternetEngine, ResponsesWithoutBodyAndCloseDelimitedBodies) {
    struct Case {
        const char* name;
        std::string verb;
        std::string response;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"until close", "GET", "HTTP/1.0 200 OK\r\n\r\nto the end", "to the end"},
        {"bare LF lines", "GET", "HTTP/1.0 200 OK\nContent-Length: 2\n\nhi", "hi"},
        {"interim answer", "GET", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\nok", "ok"},
        {"no content", "GET", "HTTP/1.0 204 No Content\r\nContent-Length: 9\r\n\r\n", ""},
        {"head", "HEAD", "HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({ReadUntil("\r\n\r\n"), Send(c.response), Close()});
        HandleGuard session{OpenSession()};
        const InternetHandle connection = InternetConnect(
            session.handle, "127.0.0.1", server.port(), {}, {}, inet::kServiceHttp, 0, 0);
        const InternetHandle request = HttpOpenRequest(connection, c.verb, "/", {}, {}, {}, 0, 1);
        ASSERT_TRUE(HttpSendRequest(request, {}, {})) << InternetLastError();
        bool ok = false;
        EXPECT_EQ(ReadAll(request, 4, ok), c.body);
        EXPECT_TRUE(ok);
        server.Finish();
    }
}

TEST(InternetEngine, FailuresGiveInternetErrorNumbers) {
    HandleGuard session{OpenSession()};
    struct Case {
        std::string url;
        std::uint32_t error;
    };
    test::UnansweredPort refused_later;
    // A port that nobody listens on: bind one and let it go.
    std::uint16_t closed_port = 0;
    {
        ScriptedServer probe({});
        closed_port = probe.port();
        probe.Finish();
    }
    const std::vector<Case> cases = {
        {"no scheme here", err::kInvalidUrl},
        {"http://127.0.0.1:99999/", err::kInvalidUrl},
        {"gopher://127.0.0.1/", err::kUnrecognizedScheme},
        {"http://127.0.0.1:" + std::to_string(closed_port) + "/", err::kCannotConnect},
        // A line break in the URL would add lines to the request.
        {"http://127.0.0.1:" + std::to_string(closed_port) + "/a\r\nX-Injected: 1",
         err::kInvalidUrl},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(InternetOpenUrl(session.handle, c.url, {}, 0, 1), kNoInternetHandle);
        EXPECT_EQ(InternetLastError(), c.error);
        const test::LastResponse response = test::ReadLastResponse();
        ASSERT_TRUE(response.read);
        EXPECT_EQ(response.error, c.error);
    }

    ASSERT_TRUE(InternetSetOption(session.handle, inet::kOptionConnectTimeout, 200));
    EXPECT_EQ(
        InternetOpenUrl(session.handle,
                        "http://127.0.0.1:" + std::to_string(refused_later.port()) + "/", {}, 0, 1),
        kNoInternetHandle);
    EXPECT_EQ(InternetLastError(), err::kTimeout);

    // A handle of the wrong type, and one that is gone.
    EXPECT_EQ(HttpOpenRequest(session.handle, "GET", "/", {}, {}, {}, 0, 1), kNoInternetHandle);
    EXPECT_EQ(InternetLastError(), err::kIncorrectHandleType);
    // Texts that would end the request line early and start lines of their own.
    EXPECT_EQ(InternetConnect(session.handle, "127.0.0.1\r\nX-Injected: 1", 0, {}, {},
                              inet::kServiceHttp, 0, 0),
              kNoInternetHandle);
    EXPECT_EQ(InternetLastError(), err::kInvalidParameter);
    HandleGuard connection{InternetConnect(session.handle, "127.0.0.1", closed_port, {}, {},
                                           inet::kServiceHttp, 0, 0)};
    ASSERT_NE(connection.handle, kNoInternetHandle);
    for (const auto& [verb, object] :
         {std::pair<std::string_view, std::string_view>{"GET", "/a\r\nX-Injected: 1"},
          {"GET / HTTP/1.0\r\nX-Injected: 1\r\n", "/"}}) {
        SCOPED_TRACE(object);
        EXPECT_EQ(HttpOpenRequest(connection.handle, verb, object, {}, {}, {}, 0, 1),
                  kNoInternetHandle);
        EXPECT_EQ(InternetLastError(), err::kInvalidParameter);
    }
    EXPECT_FALSE(InternetCloseHandle(0x7FFFFFF0));
    EXPECT_EQ(InternetLastError(), err::kInvalidHandle);
}

TEST(InternetEngine, ReceiveTimeOutEndsTheWait) {
    ScriptedServer server({ReadUntil("\r\n\r\n"), Pause(1500), Close()});
    HandleGuard session{OpenSession()};
    ASSERT_TRUE(InternetSetOption(session.handle, inet::kOptionReceiveTimeout, 150));
    EXPECT_EQ(InternetOpenUrl(session.handle, LocalUrl(server, "/"), {}, 0, 1), kNoInternetHandle);
    EXPECT_EQ(InternetLastError(), err::kTimeout);
    server.Finish();
}

TEST(InternetEngine, GarbledResponsesAreInvalid) {
    for (const std::string& response :
         {std::string("SMTP ready\r\n\r\n"), std::string("HTTP/1.0 2x OK\r\n\r\n"),
          std::string("HTTP/1.0 200 OK\r\nContent-Length: many\r\n\r\n"), std::string()}) {
        SCOPED_TRACE(response);
        ScriptedServer server({ReadUntil("\r\n\r\n"), Send(response), Close()});
        HandleGuard session{OpenSession()};
        EXPECT_EQ(InternetOpenUrl(session.handle, LocalUrl(server, "/"), {}, 0, 1),
                  kNoInternetHandle);
        EXPECT_EQ(InternetLastError(), err::kInvalidServerResponse);
        server.Finish();
    }
}

TEST(InternetEngine, RedirectsAreFollowedForGetOnly) {
    ScriptedServer target({ReadUntil("\r\n\r\n"), Send(HttpResponse("moved here")), Close()});
    ScriptedServer first(
        {ReadUntil("\r\n\r\n"),
         Send(HttpResponse("", "302 Found", "Location: " + LocalUrl(target, "/new") + "\r\n")),
         Close()});
    HandleGuard session{OpenSession()};
    InternetSetStatusCallback(session.handle, &Record);
    HandleGuard request{InternetOpenUrl(session.handle, LocalUrl(first, "/old"), {}, 0, 1)};
    ASSERT_NE(request.handle, kNoInternetHandle) << InternetLastError();
    bool ok = false;
    EXPECT_EQ(ReadAll(request.handle, 100, ok), "moved here");
    first.Finish();
    target.Finish();
    EXPECT_EQ(target.Received().substr(0, 13), "GET /new HTTP");
    const auto statuses = StatusesOf(request.handle);
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), inet::kStatusRedirect), statuses.end());

    // Not followed: a request that says so, and an answer to https.
    ScriptedServer stays({ReadUntil("\r\n\r\n"),
                          Send(HttpResponse("see", "301 Moved", "Location: /x\r\n")), Close()});
    HandleGuard plain{
        InternetOpenUrl(session.handle, LocalUrl(stays, "/"), {}, inet::kFlagNoAutoRedirect, 1)};
    EXPECT_EQ(Query(plain.handle, inet::kQueryStatusCode), "301");
    stays.Finish();
    ScriptedServer secure({ReadUntil("\r\n\r\n"),
                           Send(HttpResponse("", "302 Found", "Location: https://x.test/\r\n")),
                           Close()});
    EXPECT_EQ(InternetOpenUrl(session.handle, LocalUrl(secure, "/"), {}, 0, 1), kNoInternetHandle);
    EXPECT_EQ(InternetLastError(), err::kHttpToHttpsOnRedirect);
    secure.Finish();
    // A target with a control character in it is not requested.
    ScriptedServer garbled({ReadUntil("\r\n\r\n"),
                            Send(HttpResponse("", "302 Found", "Location: /x\rX-Injected: 1\r\n")),
                            Close()});
    ASSERT_TRUE(InternetSetOption(session.handle, inet::kOptionConnectTimeout, 500));
    EXPECT_EQ(InternetOpenUrl(session.handle, LocalUrl(garbled, "/"), {}, 0, 1), kNoInternetHandle);
    EXPECT_EQ(InternetLastError(), err::kRedirectFailed);
    garbled.Finish();
}

TEST(InternetEngine, ProxyGetsAbsoluteUrlsUnlessBypassed) {
    ScriptedServer proxy({ReadUntil("\r\n\r\n"), Send(HttpResponse("listing")), Close()});
    const std::string proxy_list =
        "ftp=http://127.0.0.1:" + std::to_string(proxy.port()) + " http=http://127.0.0.1:1";
    HandleGuard session{OpenSession(proxy_list, "<local> *.inside.test")};
    HandleGuard request{InternetOpenUrl(session.handle, "ftp://files.example/pub/", {}, 0, 1)};
    ASSERT_NE(request.handle, kNoInternetHandle) << InternetLastError();
    proxy.Finish();
    EXPECT_EQ(
        proxy.Received(),
        "GET ftp://files.example/pub/ HTTP/1.1\r\nHost: files.example:21\r\n"
        "User-Agent: Tessel Http Client\r\nAccept: */*\r\nProxy-Connection: Keep-Alive\r\n\r\n");

    EXPECT_TRUE(inet_detail::Bypassed("<local> *.inside.test", "printer"));
    EXPECT_TRUE(inet_detail::Bypassed("<local> *.inside.test", "www.INSIDE.test"));
    EXPECT_FALSE(inet_detail::Bypassed("<local> *.inside.test", "outside.test"));
    const auto chosen = inet_detail::ProxyFor("proxy.test:8080", "http");
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->host, "proxy.test");
    EXPECT_EQ(chosen->port, 8080);
}

TEST(InternetEngine, ABodyThatTakesAWhileTellsTheBytesReceivedSoFar) {
    const std::string body = NumberedBody(160 * 1024);
    const std::string response = HttpResponse(body);
    const std::size_t header_size = response.size() - body.size();
    std::vector<std::string> parts{response.substr(0, header_size)};
    for (std::size_t at = 0; at < body.size(); at += 16 * 1024)
        parts.push_back(body.substr(at, 16 * 1024));
    ScriptedServer server({ReadUntil("\r\n\r\n"), SendSplit(parts, 60), Close()});
    const InternetHandle session = OpenSession();
    HandleGuard guard{session};
    InternetSetStatusCallback(session, &Record);
    const auto started = std::chrono::steady_clock::now();
    const InternetHandle request = InternetOpenUrl(session, LocalUrl(server, "/slow"), {}, 0, 0);
    ASSERT_NE(request, kNoInternetHandle);
    bool ok = false;
    EXPECT_EQ(ReadAll(request, 2500, ok), body);
    EXPECT_TRUE(ok);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    server.Finish();

    std::vector<std::uint64_t> counts;
    {
        std::lock_guard lock(g_seen_lock);
        for (const Notification& n : g_seen)
            if (n.handle == request && n.status == inet::kStatusResponseReceived)
                counts.push_back(std::stoull(n.information));
    }
    // First the header block's length, then the body's bytes so far, rising to its size, at
    // most one report every 100 ms.
    ASSERT_GE(counts.size(), 3u) << ::testing::PrintToString(counts);
    EXPECT_EQ(counts.front(), header_size);
    const std::vector<std::uint64_t> progress(counts.begin() + 1, counts.end());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end(), std::less_equal<>()))
        << ::testing::PrintToString(progress);
    EXPECT_EQ(progress.back(), body.size());
    EXPECT_LE(progress.size(), static_cast<std::size_t>(took.count() / 100 + 1));
}

TEST(InternetEngine, ClosingAParentClosesItsChildrenAndCallbacksAreInherited) {
    ScriptedServer server({ReadUntil("\r\n\r\n"), Send(HttpResponse("abc")), Close()});
    const InternetHandle session = OpenSession();
    EXPECT_EQ(InternetSetStatusCallback(session, &Record), nullptr);
    const InternetHandle connection =
        InternetConnect(session, "127.0.0.1", server.port(), {}, {}, inet::kServiceHttp, 0, 0);
    const InternetHandle request = HttpOpenRequest(connection, "GET", "", {}, {}, {}, 0, 3);
    ASSERT_TRUE(HttpSendRequest(request, {}, {}));
    char buffer[8];
    std::size_t read = 0;
    ASSERT_TRUE(InternetReadFile(request, buffer, sizeof buffer, read));
    EXPECT_EQ(std::string(buffer, read), "abc");
    server.Finish();

    EXPECT_EQ(StatusesOf(request),
              (std::vector<std::uint32_t>{
                  inet::kStatusHandleCreated, inet::kStatusResolvingName, inet::kStatusNameResolved,
                  inet::kStatusConnectingToServer, inet::kStatusConnectedToServer,
                  inet::kStatusSendingRequest, inet::kStatusRequestSent,
                  inet::kStatusReceivingResponse, inet::kStatusResponseReceived,
                  inet::kStatusClosingConnection, inet::kStatusConnectionClosed}));
    ASSERT_TRUE(InternetCloseHandle(session));
    EXPECT_EQ(StatusesOf(request).back(), inet::kStatusHandleClosing);
    EXPECT_FALSE(InternetReadFile(request, buffer, sizeof buffer, read));
    EXPECT_EQ(InternetLastError(), err::kInvalidHandle);
    EXPECT_FALSE(InternetCloseHandle(connection));
}

}  // namespace
}  // namespace tessel::platform
