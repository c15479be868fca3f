// The HTTP client against a real web server: nginx serves a fixture tree on 127.0.0.1 for the
// whole ctest run (fixture "web_servers"); TESSEL_WEB_SERVERS_ENV names its settings file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tessel/inet/http.hpp"
#include "tessel/platform/inet/engine.hpp"

namespace tessel {
namespace {

namespace fs = std::filesystem;

// Reads in binary, so line ends and other bytes come back as they are on disk and can be compared
// exactly with what the server sent. A file that cannot be opened gives an empty string, just as
// an empty file does.
std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reads the settings anew for each test and builds the base URLs from them. A failed ASSERT in
// SetUp ends it, and GoogleTest then skips the test body, so no test runs with half-filled
// members.
class WebServer : public ::testing::Test {
  protected:
    void SetUp() override {
        // The null check has to come before the stream is opened, because a file name must not be
        // a null pointer.
        const char* path = std::getenv("TESSEL_WEB_SERVERS_ENV");
        ASSERT_NE(path, nullptr) << "TESSEL_WEB_SERVERS_ENV is not set: run these tests through "
                                    "ctest, whose fixture web_servers starts nginx";
        std::ifstream env(path);
        ASSERT_TRUE(env) << "no settings file " << path << ": did web_servers_start pass?";
        std::map<std::string, std::string> values;
        for (std::string line; std::getline(env, line);) {
            // Splits at the first equals sign only, so a value may hold more of them: "K=a=b"
            // gives the key K and the value "a=b". A line without one is skipped.
            const std::size_t equals = line.find('=');
            if (equals != std::string::npos)
                values[line.substr(0, equals)] = line.substr(equals + 1);
        }
        ASSERT_TRUE(values.contains("HTTP_PORT") && values.contains("WEB_ROOT") &&
                    values.contains("HTTPS_PORT") && values.contains("LIGHTTPD_PORT"));
        // From here on operator[] reads the map, so a key that the check above does not cover
        // gives an empty string when it is absent.
        server_url_ = "http://" + values["WEB_HOST"] + ":" + values["HTTP_PORT"];
        secure_url_ = "https://" + values["WEB_HOST"] + ":" + values["HTTPS_PORT"];
        lighttpd_url_ = "http://" + values["WEB_HOST"] + ":" + values["LIGHTTPD_PORT"];
        // The brackets keep the colons of the address apart from the one before the port. It is
        // the same port as in server_url_, so the server has to listen on the IPv6 loopback too.
        ipv6_url_ = "http://[::1]:" + values["HTTP_PORT"];
        ca_file_ = values["CA_FILE"];
        user_ = values["AUTH_USER"];
        password_ = values["AUTH_PASSWORD"];
        root_ = values["WEB_ROOT"];
    }
    std::string server_url_;
    std::string secure_url_;
    std::string lighttpd_url_;
    std::string ipv6_url_;
    std::string ca_file_;
    std::string user_;
    std::string password_;
    fs::path root_;
};

TEST_F(WebServer, DocumentsByUrlRedirectsAndErrorPages) {
    CHttp http;
    EXPECT_EQ(http.GetDocumentByURL(Value(server_url_ + "/index.html")),
              FileText(root_ / "index.html"));
    EXPECT_TRUE(http.ResponseHeader().starts_with("HTTP/1.1 200 OK\r\n")) << http.ResponseHeader();
    EXPECT_NE(http.ResponseHeader().find("\r\nContent-Length: "), std::string::npos);

    // The redirect is followed inside the call: the caller gets the document at its target, not
    // the body of the redirect answer.
    EXPECT_EQ(http.GetDocumentByURL(Value(server_url_ + "/moved")), FileText(root_ / "index.html"));

    // An HTTP error status still gives the server's error page as the result. Only the header,
    // which now belongs to this latest request, tells it from a document.
    const std::string missing = http.GetDocumentByURL(Value(server_url_ + "/no/such/page"));
    EXPECT_NE(missing.find("404"), std::string::npos);
    EXPECT_TRUE(http.ResponseHeader().starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST_F(WebServer, FilesAreSavedByteForByte) {
    CHttp http;
    // Connecting makes the client remember the server. The GetFile calls below name no server and
    // still work after CloseRemote.
    ASSERT_TRUE(http.ConnectRemote(Value(server_url_)));
    http.CloseRemote();
    // The process id keeps test processes that run at the same time from writing to the same file.
    const fs::path local =
        fs::temp_directory_path() / ("tessel-web-" + std::to_string(getpid()) + ".bin");
    EXPECT_TRUE(http.GetFile(Value("big.bin"), Value(local.string())));
    EXPECT_EQ(fs::file_size(local), fs::file_size(root_ / "big.bin"));
    // Compares inside EXPECT_TRUE, so a mismatch does not print two whole binary files.
    EXPECT_TRUE(FileText(local) == FileText(root_ / "big.bin"));

    // File names are now taken relative to pub. The download goes to the same local file, so the
    // short text must fully replace the big one, with none of its bytes left behind.
    http.SetCurDir(Value("pub"));
    EXPECT_TRUE(http.GetFile(Value("readme.txt"), Value(local.string())));
    EXPECT_EQ(FileText(local), "read me\r\n");
    fs::remove(local);
}

TEST_F(WebServer, StepByStepPost) {
    CHttp http;
    ASSERT_TRUE(http.ConnectRemote(Value(server_url_)));
    ASSERT_TRUE(http.OpenRequest(Value("POST"), Value("/echo")));
    ASSERT_TRUE(http.AddRequestHeaders(Value("X-Tessel: step\r\n"), Value(0)));
    ASSERT_TRUE(http.SendRequest(Value(), Value("a=1&b=2")));
    EXPECT_TRUE(http.GetResponseHeader().starts_with("HTTP/1.1 200 OK\r\n"));
    // The answer shows what reached the server: the method, the body length (7 bytes for
    // "a=1&b=2") and the value of the X-Tessel header.
    EXPECT_EQ(http.GetResponse(), "POST 7 step\n");
    EXPECT_TRUE(http.CloseRequest());
    EXPECT_TRUE(http.CloseRemote());
}

TEST_F(WebServer, HttpsIsVerifiedAgainstTheGivenAuthority) {
    CHttp trusting;
    trusting.TlsCaFile(Value(ca_file_));
    EXPECT_EQ(trusting.GetDocumentByURL(Value(secure_url_ + "/index.html")),
              FileText(root_ / "index.html"));
    // The system's store does not know the test CA.
    CHttp stranger;
    // With GetDocumentByURL a refused certificate shows only as an empty document, so the reason
    // is checked through GetFile below.
    EXPECT_EQ(stranger.GetDocumentByURL(Value(secure_url_ + "/index.html")), "");
    const fs::path local =
        fs::temp_directory_path() / ("tessel-web-tls-" + std::to_string(getpid()) + ".html");
    // Sets the server directly, without ConnectRemote, so that GetFile is the call that meets the
    // certificate.
    stranger.cServerURL = secure_url_;
    EXPECT_FALSE(stranger.GetFile(Value("index.html"), Value(local.string())));
    EXPECT_EQ(stranger.Error(), platform::inet::error::kInvalidCa);
    // The refusal must come before the local file is created.
    EXPECT_FALSE(fs::exists(local));
}

TEST_F(WebServer, RedirectToHttpsOnlyWhenTheFlagsAllowIt) {
    CHttp http;
    http.TlsCaFile(Value(ca_file_));
    // With the default flags the step from http to https is not taken, and the result is empty
    // although the CA is known.
    EXPECT_EQ(http.GetDocumentByURL(Value(server_url_ + "/to-https")), "");
    // The flag is added to the defaults, not put in their place. The CA file set above is still
    // needed, as the target is verified like any other HTTPS server.
    EXPECT_EQ(http.GetDocumentByURL(
                  Value(server_url_ + "/to-https"),
                  Value(CHttp::kDefaultUrlFlags | platform::inet::kFlagIgnoreRedirectToHttps)),
              FileText(root_ / "index.html"));
}

TEST_F(WebServer, CredentialsOpenTheProtectedFolder) {
    const std::string secret = FileText(root_ / "private" / "secret.txt");
    struct Case {
        const char* name;
        std::string server;  // Basic on nginx (plain and TLS), Digest on lighttpd
    };
    for (const Case& c : {Case{"basic", server_url_}, Case{"basic over TLS", secure_url_},
                          Case{"digest", lighttpd_url_}}) {
        SCOPED_TRACE(c.name);
        CHttp http;
        http.TlsCaFile(Value(ca_file_));
        EXPECT_EQ(http.GetDocumentFromServer(Value(c.server), Value("/private/secret.txt"),
                                             Value(user_), Value(password_)),
                  secret);
        // Uses the client that has just logged on with the right password: the earlier credentials
        // must not answer for the wrong ones.
        const std::string refused = http.GetDocumentFromServer(
            Value(c.server), Value("/private/secret.txt"), Value(user_), Value("wrong"));
        EXPECT_NE(refused, secret);
        EXPECT_NE(http.ResponseHeader().find(" 401 "), std::string::npos) << http.ResponseHeader();
    }
    // user:password@ in a URL.
    const std::string with_credentials = "http://" + user_ + ":" + password_ + "@" +
                                         server_url_.substr(std::string("http://").size());
    // A fresh client holds no credentials from the loop, so only those in the URL can open the
    // folder.
    CHttp http;
    EXPECT_EQ(http.GetDocumentByURL(Value(with_credentials + "/private/secret.txt")), secret);
}

TEST_F(WebServer, OtherServerIPv6AndNamesWithSpaces) {
    for (const std::string& server : {server_url_, lighttpd_url_, ipv6_url_}) {
        SCOPED_TRACE(server);
        CHttp http;
        EXPECT_EQ(http.GetDocumentByURL(Value(server + "/pub/readme.txt")), "read me\r\n");
        ASSERT_TRUE(http.ConnectRemote(Value(server)));
        http.CloseRemote();
        // The names are given with plain spaces; turning them into a valid request is the client's
        // work.
        http.SetCurDir(Value("dir with space"));
        const fs::path local =
            fs::temp_directory_path() / ("tessel-web-space-" + std::to_string(getpid()));
        EXPECT_TRUE(http.GetFile(Value("a b.txt"), Value(local.string())));
        EXPECT_EQ(FileText(local), FileText(root_ / "dir with space" / "a b.txt"));
        // An empty directory leads back to the server's root, where big.bin lies. Without this it
        // would be looked for in the folder with the space.
        http.SetCurDir(Value(""));
        EXPECT_TRUE(http.GetFile(Value("big.bin"), Value(local.string())));
        EXPECT_TRUE(FileText(local) == FileText(root_ / "big.bin"));
        fs::remove(local);
    }
}

}  // namespace
}  // namespace tessel
