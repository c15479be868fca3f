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

namespace tessel {
namespace {

namespace fs = std::filesystem;

std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class WebServer : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* path = std::getenv("TESSEL_WEB_SERVERS_ENV");
        ASSERT_NE(path, nullptr) << "TESSEL_WEB_SERVERS_ENV is not set: run these tests through "
                                    "ctest, whose fixture web_servers starts nginx";
        std::ifstream env(path);
        ASSERT_TRUE(env) << "no settings file " << path << ": did web_servers_start pass?";
        std::map<std::string, std::string> values;
        for (std::string line; std::getline(env, line);) {
            const std::size_t equals = line.find('=');
            if (equals != std::string::npos)
                values[line.substr(0, equals)] = line.substr(equals + 1);
        }
        ASSERT_TRUE(values.contains("HTTP_PORT") && values.contains("WEB_ROOT"));
        server_url_ = "http://" + values["WEB_HOST"] + ":" + values["HTTP_PORT"];
        root_ = values["WEB_ROOT"];
    }
    std::string server_url_;
    fs::path root_;
};

TEST_F(WebServer, DocumentsByUrlRedirectsAndErrorPages) {
    CHttp http;
    EXPECT_EQ(http.GetDocumentByURL(Value(server_url_ + "/index.html")),
              FileText(root_ / "index.html"));
    EXPECT_TRUE(http.ResponseHeader().starts_with("HTTP/1.1 200 OK\r\n")) << http.ResponseHeader();
    EXPECT_NE(http.ResponseHeader().find("\r\nContent-Length: "), std::string::npos);

    EXPECT_EQ(http.GetDocumentByURL(Value(server_url_ + "/moved")), FileText(root_ / "index.html"));

    const std::string missing = http.GetDocumentByURL(Value(server_url_ + "/no/such/page"));
    EXPECT_NE(missing.find("404"), std::string::npos);
    EXPECT_TRUE(http.ResponseHeader().starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST_F(WebServer, FilesAreSavedByteForByte) {
    CHttp http;
    ASSERT_TRUE(http.ConnectRemote(Value(server_url_)));
    http.CloseRemote();
    const fs::path local =
        fs::temp_directory_path() / ("tessel-web-" + std::to_string(getpid()) + ".bin");
    EXPECT_TRUE(http.GetFile(Value("big.bin"), Value(local.string())));
    EXPECT_EQ(fs::file_size(local), fs::file_size(root_ / "big.bin"));
    EXPECT_TRUE(FileText(local) == FileText(root_ / "big.bin"));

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
    EXPECT_EQ(http.GetResponse(), "POST 7 step\n");
    EXPECT_TRUE(http.CloseRequest());
    EXPECT_TRUE(http.CloseRemote());
}

}  // namespace
}  // namespace tessel
