// What HTTP requests of the engine gain on libcurl, against scripted loopback servers: kept
// connections, Basic and Digest answers with the caller's credentials, HTTPS verified by the
// session's trust settings, redirect rules, and requests nobody can add lines to.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "inet_test_support.hpp"
#include "support/scripted_server.hpp"
#include "support/test_pki.hpp"
#include "tessel/platform/inet/engine.hpp"

namespace tessel::platform {
namespace {

namespace err = inet::error;
using test::Close;
using test::HttpResponse;
using test::ReadUntil;
using test::ScriptedServer;
using test::Send;
using test::StartTls;
using test::TestPki;

struct HandleGuard {
    InternetHandle handle;
    ~HandleGuard() {
        if (handle != kNoInternetHandle) InternetCloseHandle(handle);
    }
};

// An HTTP/1.1 answer that keeps the connection open.
std::string KeptResponse(std::string_view body, std::string_view status = "200 OK",
                         std::string_view extra_headers = {}) {
    return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(extra_headers) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string Url(std::string_view scheme, const ScriptedServer& server, std::string_view path,
                std::string_view host = "127.0.0.1") {
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(server.port()) +
           std::string(path);
}

std::string ReadBody(InternetHandle handle) {
    std::string body;
    char buffer[512];
    std::size_t read = 0;
    while (InternetReadFile(handle, buffer, sizeof buffer, read) && read > 0)
        body.append(buffer, read);
    return body;
}

class HttpRequests : public ::testing::Test {
  protected:
    void SetUp() override {
        session_.handle = InternetOpen("Tessel Http Client", inet::kAccessDirect, {}, {}, 0);
        ASSERT_NE(session_.handle, kNoInternetHandle);
        InternetSetOption(session_.handle, inet::kOptionReceiveTimeout, 3000);
        TlsTrustSettings trust;
        trust.ca_file = TestPki::Shared().CaFile();
        InternetSetTrustSettings(session_.handle, trust);
    }
    HandleGuard session_{kNoInternetHandle};
};

TEST_F(HttpRequests, SecondRequestToTheSameServerReusesItsConnection) {
    // The scripted server takes one connection only: both answers go over it.
    ScriptedServer server({ReadUntil("\r\n\r\n"), Send(KeptResponse("first")),
                           ReadUntil("\r\n\r\n"), Send(KeptResponse("second")), Close()});
    for (const char* expected : {"first", "second"}) {
        HandleGuard request{InternetOpenUrl(session_.handle, Url("http", server, "/"), {}, 0, 1)};
        ASSERT_NE(request.handle, kNoInternetHandle) << InternetLastError();
        EXPECT_EQ(ReadBody(request.handle), expected);
    }
    EXPECT_TRUE(server.Finish());
}

TEST_F(HttpRequests, CredentialsAnswerBasicAndDigestChallenges) {
    struct Case {
        const char* name;
        std::string challenge;
        bool in_url;
        std::string authorization;  // how the answer starts
    };
    const std::vector<Case> cases = {
        {"basic, connection", "Basic realm=\"files\"", false,
         "Authorization: Basic dGVzczpzM2NyZXQ="},
        {"basic, url", "Basic realm=\"files\"", true, "Authorization: Basic dGVzczpzM2NyZXQ="},
        {"digest, connection", "Digest realm=\"files\", nonce=\"n0nce\", qop=\"auth\"", false,
         "Authorization: Digest username=\"tess\", realm=\"files\", nonce=\"n0nce\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({ReadUntil("\r\n\r\n"),
                               Send(KeptResponse("no", "401 Unauthorized",
                                                 "WWW-Authenticate: " + c.challenge + "\r\n")),
                               ReadUntil("\r\n\r\n"), Send(KeptResponse("yes")), Close()});
        InternetHandle request = kNoInternetHandle;
        HandleGuard connection{kNoInternetHandle};
        if (c.in_url) {
            request = InternetOpenUrl(
                session_.handle,
                "http://tess:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/private", {}, 0,
                1);
        } else {
            connection.handle = InternetConnect(session_.handle, "127.0.0.1", server.port(), "tess",
                                                "s3cret", inet::kServiceHttp, 0, 0);
            request = HttpOpenRequest(connection.handle, "GET", "/private", {}, {}, {}, 0, 1);
            ASSERT_TRUE(HttpSendRequest(request, {}, {})) << InternetLastError();
        }
        HandleGuard guard{request};
        ASSERT_NE(request, kNoInternetHandle) << InternetLastError();
        EXPECT_EQ(ReadBody(request), "yes");
        server.Finish();
        const std::string received = server.Received();
        const std::size_t second = received.find("GET /private", 1);
        ASSERT_NE(second, std::string::npos) << received;
        EXPECT_NE(received.find(c.authorization, second), std::string::npos) << received;
        // The first request asks without credentials; the password never goes in the clear
        // where the server did not ask for Basic.
        EXPECT_EQ(received.substr(0, second).find("Authorization"), std::string::npos);
        if (c.challenge.starts_with("Digest")) {
            EXPECT_EQ(received.find("s3cret"), std::string::npos) << received;
        }
    }
}

TEST_F(HttpRequests, NoFieldCanAddALineToTheRequest) {
    EXPECT_EQ(InternetOpen("Agent\r\nX-Injected: 1", inet::kAccessDirect, {}, {}, 0),
              kNoInternetHandle);
    EXPECT_EQ(InternetLastError(), err::kInvalidParameter);

    HandleGuard connection{
        InternetConnect(session_.handle, "127.0.0.1", 1, {}, {}, inet::kServiceHttp, 0, 0)};
    HandleGuard request{HttpOpenRequest(connection.handle, "GET", "/", {}, {}, {}, 0, 1)};
    ASSERT_NE(request.handle, kNoInternetHandle);
    for (const std::string_view header :
         {std::string_view("X-A: 1\rX-Injected: 2"), std::string_view("X-A: 1\0X-B", 9),
          std::string_view("X-A: \x01")}) {
        SCOPED_TRACE(testing::PrintToString(std::string(header)));
        EXPECT_FALSE(HttpAddRequestHeaders(request.handle, header, inet::kAdd));
        EXPECT_EQ(InternetLastError(), err::kInvalidHeader);
        EXPECT_FALSE(HttpSendRequest(request.handle, header, {}));
        EXPECT_EQ(InternetLastError(), err::kInvalidHeader);
        EXPECT_EQ(InternetOpenUrl(session_.handle, "http://127.0.0.1:1/", header, 0, 1),
                  kNoInternetHandle);
        EXPECT_EQ(InternetLastError(), err::kInvalidHeader);
    }
    // A tab is part of a value, not a line break.
    EXPECT_TRUE(HttpAddRequestHeaders(request.handle, "X-Tab: a\tb", inet::kAdd));
}

TEST_F(HttpRequests, PathBytesAreEscapedOnce) {
    ScriptedServer server({ReadUntil("\r\n\r\n"), Send(KeptResponse("ok")), Close()});
    HandleGuard request{InternetOpenUrl(
        session_.handle, Url("http", server, "/dir with space/a b\xE4.txt?q=%41%zz"), {}, 0, 1)};
    ASSERT_NE(request.handle, kNoInternetHandle) << InternetLastError();
    server.Finish();
    EXPECT_TRUE(server.Received().starts_with(
        "GET /dir%20with%20space/a%20b%E4.txt?q=%41%25zz HTTP/1.1\r\n"))
        << server.Received();
}

TEST_F(HttpRequests, RedirectToAnotherServerDropsTheCallersCredentials) {
    const std::string fields = "Authorization: Bearer t0ken\r\nCookie: id=1\r\nX-Kept: yes\r\n";
    const auto redirect = [](const std::string& location) {
        return Send(KeptResponse("", "302 Found", "Location: " + location + "\r\n"));
    };
    // The same server: one kept connection answers both requests.
    {
        ScriptedServer server({ReadUntil("\r\n\r\n"), redirect("/new"), ReadUntil("\r\n\r\n"),
                               Send(KeptResponse("moved")), Close()});
        HandleGuard request{
            InternetOpenUrl(session_.handle, Url("http", server, "/old"), fields, 0, 1)};
        ASSERT_NE(request.handle, kNoInternetHandle) << InternetLastError();
        EXPECT_EQ(ReadBody(request.handle), "moved");
        server.Finish();
        const std::string received = server.Received();
        const std::size_t second = received.find("GET /new HTTP/1.1\r\n");
        ASSERT_NE(second, std::string::npos) << received;
        EXPECT_NE(received.find("Bearer t0ken", second), std::string::npos) << received;
        EXPECT_NE(received.find("Cookie: id=1", second), std::string::npos) << received;
    }
    // Another server (localhost is not 127.0.0.1 by name): neither the fields nor the URL's
    // user and password go there.
    ScriptedServer target({ReadUntil("\r\n\r\n"), Send(KeptResponse("moved")), Close()});
    ScriptedServer first(
        {ReadUntil("\r\n\r\n"), redirect(Url("http", target, "/new", "localhost")), Close()});
    HandleGuard request{InternetOpenUrl(
        session_.handle, "http://tess:s3cret@127.0.0.1:" + std::to_string(first.port()) + "/old",
        fields, 0, 1)};
    ASSERT_NE(request.handle, kNoInternetHandle) << InternetLastError();
    EXPECT_EQ(ReadBody(request.handle), "moved");
    first.Finish();
    target.Finish();
    const std::string received = target.Received();
    EXPECT_TRUE(received.starts_with("GET /new HTTP/1.1\r\n")) << received;
    EXPECT_NE(received.find("X-Kept: yes"), std::string::npos);
    for (const char* secret : {"Bearer", "Cookie", "Authorization"})
        EXPECT_EQ(received.find(secret), std::string::npos) << secret << " in " << received;
}

TEST_F(HttpRequests, HttpsIsVerifiedWithTheSessionsTrust) {
    const TestPki& pki = TestPki::Shared();
    struct Case {
        const char* name;
        const test::TlsIdentity* identity;
        bool verify;
        std::uint32_t error;  // 0: the page comes
    };
    const std::vector<Case> cases = {
        {"trusted", &pki.Server(), true, 0},
        {"other host", &pki.OtherHost(), true, err::kCertificateNameInvalid},
        {"expired", &pki.Expired(), true, err::kCertificateDateInvalid},
        {"unknown authority", &pki.UnknownCa(), true, err::kInvalidCa},
        {"not verified", &pki.UnknownCa(), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused certificate ends the conversation in the handshake.
        std::vector<test::Step> script = {StartTls(*c.identity)};
        if (c.error == 0)
            script.insert(script.end(),
                          {ReadUntil("\r\n\r\n"), Send(KeptResponse("secret page")), Close()});
        ScriptedServer server(script);
        HandleGuard session{InternetOpen("Tessel Http Client", inet::kAccessDirect, {}, {}, 0)};
        TlsTrustSettings trust;
        trust.verify_peer = c.verify;
        trust.ca_file = pki.CaFile();
        ASSERT_TRUE(InternetSetTrustSettings(session.handle, trust));
        HandleGuard request{InternetOpenUrl(session.handle, Url("https", server, "/"), {}, 0, 1)};
        if (c.error == 0) {
            ASSERT_NE(request.handle, kNoInternetHandle) << InternetLastError();
            EXPECT_EQ(ReadBody(request.handle), "secret page");
        } else {
            EXPECT_EQ(request.handle, kNoInternetHandle);
            EXPECT_EQ(InternetLastError(), c.error);
        }
        server.Finish();
    }
}

TEST_F(HttpRequests, RedirectFromHttpToHttpsOnlyWhereTheFlagsAllowIt) {
    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed ? "allowed" : "refused");
        // Refused, the https server is never asked.
        ScriptedServer secure(
            allowed ? std::vector<test::Step>{StartTls(TestPki::Shared().Server()),
                                              ReadUntil("\r\n\r\n"),
                                              Send(KeptResponse("secure page")), Close()}
                    : std::vector<test::Step>{});
        ScriptedServer plain(
            {ReadUntil("\r\n\r\n"),
             Send(
                 KeptResponse("", "301 Moved", "Location: " + Url("https", secure, "/s") + "\r\n")),
             Close()});
        HandleGuard request{InternetOpenUrl(
            session_.handle, Url("http", plain, "/"), {},
            allowed ? inet::kFlagIgnoreRedirectToHttps : inet::kFlagNoCacheWrite, 1)};
        if (allowed) {
            ASSERT_NE(request.handle, kNoInternetHandle) << InternetLastError();
            EXPECT_EQ(ReadBody(request.handle), "secure page");
        } else {
            EXPECT_EQ(request.handle, kNoInternetHandle);
            EXPECT_EQ(InternetLastError(), err::kHttpToHttpsOnRedirect);
        }
        plain.Finish();
        secure.Finish();
        EXPECT_EQ(secure.Received().empty(), !allowed);
    }
}

}  // namespace
}  // namespace tessel::platform
