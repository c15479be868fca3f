#include "tessel/inet/http.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "inet_test_support.hpp"
#include "support/scripted_server.hpp"
#include "tessel/runtime/registry.hpp"
#include "tessel/runtime/settings.hpp"

namespace tessel {
namespace {

namespace inet = platform::inet;
using test::Close;
using test::ExpectedGet;
using test::HttpResponse;
using test::NumberedBody;
using test::ReadUntil;
using test::ScriptedServer;
using test::Send;
using test::SendSplit;

class RecordingHttp : public CHttp {
  public:
    using CHttp::CHttp;
    std::vector<std::uint32_t> codes;
    Value InternetStatus(std::uint32_t, std::uint32_t code, std::string_view,
                         std::uint32_t) override {
        codes.push_back(code);
        return Value();
    }
    bool Heard(std::uint32_t code) const {
        return std::find(codes.begin(), codes.end(), code) != codes.end();
    }
};

std::string LocalUrl(const ScriptedServer& server, std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
}

std::filesystem::path TempFile(std::string_view name) {
    return std::filesystem::temp_directory_path() /
           ("tessel-http-" + std::to_string(getpid()) + "-" + std::string(name));
}

std::string FileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Http, GetDocumentByUrlFetchesWithTheOneAcceptHeader) {
    const std::string body = NumberedBody(6001);  // three reads of 2,500 bytes
    const std::string response = HttpResponse(body);
    ScriptedServer server(
        {ReadUntil("\r\n\r\n"),
         SendSplit({response.substr(0, 7), response.substr(7, 4000), response.substr(4007)}),
         Close()});
    RecordingHttp http;
    EXPECT_EQ(http.GetDocumentByURL(Value(LocalUrl(server, "/page.html"))), body);
    EXPECT_EQ(http.ResponseHeader(), response.substr(0, response.size() - body.size()));
    EXPECT_EQ(http.Response(), body);
    EXPECT_EQ(http.hRequest, platform::kNoInternetHandle);
    EXPECT_TRUE(http.Heard(inet::kStatusHandleCreated));  // while the URL was being opened
    EXPECT_TRUE(http.Heard(inet::kStatusConnectedToServer));
    server.Finish();
    EXPECT_EQ(server.Received(), ExpectedGet("/page.html", server.port()));
}

TEST(Http, ErrorPagesAreDocumentsAndFailuresAreEmpty) {
    ScriptedServer server(
        {ReadUntil("\r\n\r\n"), Send(HttpResponse("no such page", "404 Not Found")), Close()});
    CHttp http;
    EXPECT_EQ(http.GetDocumentByURL(Value(LocalUrl(server, "/missing"))), "no such page");
    EXPECT_TRUE(http.ResponseHeader().starts_with("HTTP/1.0 404 Not Found\r\n"));
    server.Finish();

    EXPECT_EQ(http.GetDocumentByURL(Value("https://127.0.0.1/")), "");
    EXPECT_EQ(http.GetDocumentByURL(Value("not a url")), "");
}

TEST(Http, StepByStepPostWithAddedHeaders) {
    ScriptedServer server({ReadUntil("a=1&b=2"),
                           Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"),
                           Close()});
    CHttp http(Value(), Value(server.port()));
    ASSERT_TRUE(http.ConnectRemote(Value("127.0.0.1")));
    EXPECT_EQ(http.cServerURL, "http://127.0.0.1");
    EXPECT_FALSE(http.AddRequestHeaders(Value("X-Early: 1")));  // no request yet
    ASSERT_TRUE(http.OpenRequest(Value("POST"), Value("/form")));
    ASSERT_TRUE(http.AddRequestHeaders(Value("Content-Type: application/x-www-form-urlencoded\r\n"),
                                       Value(inet::kAdd)));
    ASSERT_TRUE(http.SendRequest(Value(), Value("a=1&b=2")));
    EXPECT_TRUE(http.GetResponseHeader().starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(http.GetResponse(), "abcde");
    EXPECT_TRUE(http.CloseRequest());
    EXPECT_FALSE(http.CloseRequest());
    EXPECT_TRUE(http.CloseRemote());
    server.Finish();
    EXPECT_EQ(server.Received(),
              "POST /form HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\nUser-Agent: Tessel Http Client\r\nAccept: */*\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\n"
                  "a=1&b=2");
}

TEST(Http, DocumentOfTheRecordedServerGoesThroughGetDocumentFromServer) {
    ScriptedServer server({ReadUntil("\r\n\r\n"), Send(HttpResponse("home")), Close()});
    CHttp http(Value(), Value(server.port()));
    ASSERT_TRUE(http.ConnectRemote(Value("127.0.0.1")));
    EXPECT_EQ(http.GetDocumentByURL(), "home");
    // GetDocumentFromServer ends with CloseRemote; the recorded URL stays.
    EXPECT_FALSE(http.Connected());
    EXPECT_EQ(http.cServerURL, "http://127.0.0.1");
    server.Finish();
    EXPECT_EQ(server.Received(),
              ExpectedGet("/", server.port(), "Accept: */*\r\n", "Tessel Http Client", "HTTP/1.0"));
}

TEST(Http, GetDocumentFromServerTakesAServerUrl) {
    ScriptedServer server({ReadUntil("\r\n\r\n"), Send(HttpResponse("index")), Close()});
    CHttp http(Value(), Value(server.port()));
    EXPECT_EQ(http.GetDocumentFromServer(Value("http://127.0.0.1/"), Value("/index.html")),
              "index");
    EXPECT_EQ(http.cServerURL, "http://127.0.0.1/");
    server.Finish();
    EXPECT_EQ(server.Received(), ExpectedGet("/index.html", server.port(), "Accept: */*\r\n",
                                             "Tessel Http Client", "HTTP/1.0"));
}

TEST(Http, ConnectRemoteRecordsTheServerUrl) {
    struct Case {
        std::string host;
        bool ftp;
        std::string url;
    };
    for (const Case& c :
         std::vector<Case>{{"www.example.test", false, "http://www.example.test"},
                           {"files.example.test", true, "ftp://files.example.test"},
                           {"http://www.example.test/", true, "http://www.example.test/"}}) {
        CHttp http;
        http.FtpRequest(Value(c.ftp));
        // An HTTP connection only names the server: nothing is resolved or sent yet.
        ASSERT_TRUE(http.ConnectRemote(Value(c.host), Value("user"), Value("secret")));
        EXPECT_EQ(http.cServerURL, c.url);
        EXPECT_EQ(http.UserName(), "user");
    }
}

TEST(Http, CurrentDirectoryAndUrls) {
    const auto http = std::make_shared<CHttp>();
    struct Step {
        Value directory;
        std::string path;
    };
    for (const Step& s : std::vector<Step>{{Value("pub"), "/pub/"},
                                           {Value("incoming"), "/pub/incoming/"},
                                           {Value(".."), "/pub/"},
                                           {Value(7), "/pub/"},
                                           {Value("/x/"), "/pub/x/"},
                                           {Value("/pub/x/"), "/pub/x/"},
                                           {Value(""), "/"},
                                           {Value(".."), "/"}}) {
        EXPECT_EQ(http->SetCurDir(s.directory), s.path);
    }
    http->cServerURL = "http://host.test/";
    http->SetCurDir(Value("pub"));
    const ObjectPtr object = http;
    EXPECT_EQ(Send(object, Symbol("__GetURL"), {Value("a.txt")}),
              Value("http://host.test/pub/a.txt"));
    EXPECT_EQ(Send(object, Symbol("__GetURL")), Value("http://host.test/pub/"));
}

TEST(Http, ProxySetterAddsTheHttpPrefix) {
    CHttp http;
    EXPECT_EQ(http.Proxy(Value("proxy.test:3128")), "http=http://proxy.test:3128");
    EXPECT_EQ(http.Proxy(Value("ftp=ftp://proxy.test")), "ftp=ftp://proxy.test");
    EXPECT_EQ(http.Proxy(Value("")), "");
    EXPECT_EQ(http.Proxy(Value(1)), "");
}

TEST(Http, ListDirReadsTheListingAProxyServes) {
    const std::string page =
        "<HTML><BODY><PRE>\r\n"
        "12/31/98 11:05PM       DIR <A HREF=\"sub/\">sub/</A>\r\n"
        "01/02/99 09:15AM     1,234 <a href=\"a/b.txt\">b.txt</a>\r\n"
        "         <A HREF=\"..\">..</A>\r\n"
        "no link on this line\r\n"
        "<A HREF=\"nodate\">x</A>\r\n"
        "\r\n"
        "01/01/99 01:00AM 5 <A HREF=\"after-the-blank-line\">x</A>\r\n";
    ScriptedServer proxy({ReadUntil("\r\n\r\n"), Send(HttpResponse(page)), Close()});
    CHttp http;
    http.FtpRequest(Value(true));
    // A proxy for ftp:// URLs is named as such (a bare name would serve http:// only).
    ASSERT_TRUE(http.Open(Value(), Value("ftp=http://127.0.0.1:" + std::to_string(proxy.port()))));
    ASSERT_TRUE(http.ConnectRemote(Value("files.example.test")));
    http.SetCurDir(Value("pub"));
    const Value format_before = GetSetting("DATEFORMAT");
    SetSetting("DATEFORMAT", Value("DD.MM.YYYY"));
    const Array rows = http.ListDir();
    EXPECT_EQ(GetSetting("DATEFORMAT"), Value("DD.MM.YYYY"));
    SetSetting("DATEFORMAT", format_before);
    proxy.Finish();
    EXPECT_TRUE(proxy.Received().starts_with("GET ftp://files.example.test/pub/ HTTP/1.1\r\n"));

    ASSERT_EQ(rows.size(), 3u);
    const Array& dir = rows[0].AsArray();
    EXPECT_EQ(dir[0], Value("sub"));
    EXPECT_TRUE(dir[1].IsNil());
    EXPECT_EQ(dir[2], Value(Date::FromYMD(1998, 12, 31)));
    EXPECT_EQ(dir[3], Value("23:05:00"));
    EXPECT_EQ(dir[4], Value("D"));
    const Array& file = rows[1].AsArray();
    EXPECT_EQ(file[0], Value("b.txt"));
    EXPECT_EQ(file[1], Value(1234));
    EXPECT_EQ(file[2], Value(Date::FromYMD(1999, 1, 2)));
    EXPECT_EQ(file[3], Value("09:15:00"));
    EXPECT_EQ(file[4], Value("A"));
    // A line with nothing before its link: a row of empty elements.
    const Array& bare = rows[2].AsArray();
    ASSERT_EQ(bare.size(), 5u);
    for (const Value& element : bare) EXPECT_TRUE(element.IsNil());
}

TEST(Http, GetFileSavesTheDocument) {
    const std::string body = std::string("bin\0ary\r\n", 9) + NumberedBody(3000);
    ScriptedServer server({ReadUntil("\r\n\r\n"), Send(HttpResponse(body)), Close()});
    CHttp http;
    // The recorded URL names no port: a server on another port is given as a URL.
    ASSERT_TRUE(http.ConnectRemote(Value(LocalUrl(server, ""))));
    http.CloseRemote();
    http.SetCurDir(Value("files"));
    const auto local = TempFile("saved.bin");
    EXPECT_TRUE(http.GetFile(Value("data.bin"), Value(local.string())));
    EXPECT_EQ(FileText(local), body);
    server.Finish();
    EXPECT_TRUE(server.Received().starts_with("GET /files/data.bin HTTP/1.1\r\n"));

    // Fail flag with an existing file: nothing is asked of the network.
    ScriptedServer untouched({});
    http.cServerURL = "http://127.0.0.1:" + std::to_string(untouched.port());
    EXPECT_FALSE(http.GetFile(Value("data.bin"), Value(local.string()), Value(true)));
    untouched.Finish();
    EXPECT_EQ(untouched.Received(), "");
    EXPECT_FALSE(http.GetFile(Value("")));
    std::filesystem::remove(local);
}

TEST(Http, GetFileDoesNotSaveABodyCutShort) {
    ScriptedServer server({ReadUntil("\r\n\r\n"),
                           Send("HTTP/1.0 200 OK\r\nContent-Length: 5000\r\n\r\npartial"),
                           Close()});
    CHttp http;
    http.cServerURL = "http://127.0.0.1:" + std::to_string(server.port());
    const auto local = TempFile("cut.bin");
    std::filesystem::remove(local);
    EXPECT_FALSE(http.GetFile(Value("big.bin"), Value(local.string())));
    EXPECT_FALSE(std::filesystem::exists(local));
    EXPECT_EQ(http.Error(), inet::error::kConnectionAborted);
    // Nothing of it is left beside the file either.
    for (const auto& entry : std::filesystem::directory_iterator(local.parent_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(local.filename().string()))
            << entry.path();
    server.Finish();
}

TEST(Http, ReadDocumentByUrlHandsOnThePiecesAsTheyCome) {
    const std::string body = NumberedBody(3 * CHttp::kFilePiece);
    const std::string response = HttpResponse(body, "404 Not Found");
    ScriptedServer server({ReadUntil("\r\n\r\n"),
                           SendSplit({response.substr(0, 120), response.substr(120)}), Close()});
    CHttp http;
    std::string taken;
    std::size_t pieces = 0;
    bool header_first = true;
    EXPECT_TRUE(
        http.ReadDocumentByURL(Value(LocalUrl(server, "/doc")), [&](std::string_view piece) {
            header_first =
                header_first && http.ResponseHeader().starts_with("HTTP/1.0 404 Not Found");
            EXPECT_LE(piece.size(), CHttp::kFilePiece);
            ++pieces;
            taken.append(piece);
            return true;
        }));
    server.Finish();
    // An error page is a document like any other; it is not kept in Response.
    EXPECT_TRUE(header_first);
    EXPECT_EQ(taken, body);
    EXPECT_GE(pieces, 3u);
    EXPECT_EQ(http.Response(), "");
    EXPECT_EQ(http.Error(), 0u);

    // The taker may stop the reading; a body cut short fails with the reason in Error.
    ScriptedServer cut({ReadUntil("\r\n\r\n"),
                        Send("HTTP/1.0 200 OK\r\nContent-Length: 5000\r\n\r\npartial"), Close()});
    taken.clear();
    EXPECT_FALSE(http.ReadDocumentByURL(Value(LocalUrl(cut, "/")), [&](std::string_view piece) {
        taken.append(piece);
        return true;
    }));
    EXPECT_EQ(taken, "partial");
    EXPECT_EQ(http.Error(), inet::error::kConnectionAborted);
    cut.Finish();
    ScriptedServer stopped({ReadUntil("\r\n\r\n"), Send(HttpResponse(body)), Close()});
    pieces = 0;
    EXPECT_TRUE(http.ReadDocumentByURL(Value(LocalUrl(stopped, "/")), [&](std::string_view) {
        ++pieces;
        return false;
    }));
    EXPECT_EQ(pieces, 1u);
    stopped.Finish();
}

TEST(Http, OpenFileGivesAHandleToRead) {
    ScriptedServer server({ReadUntil("\r\n\r\n"), Send(HttpResponse("file text")), Close()});
    CHttp http;
    http.cServerURL = "http://127.0.0.1:" + std::to_string(server.port());
    const InternetHandle file = http.OpenFile(Value("f.txt"));
    ASSERT_NE(file, platform::kNoInternetHandle);
    char buffer[32];
    std::size_t read = 0;
    ASSERT_TRUE(platform::InternetReadFile(file, buffer, sizeof buffer, read));
    EXPECT_EQ(std::string(buffer, read), "file text");
    EXPECT_TRUE(http.CloseFile(Value(file)));
    server.Finish();
    EXPECT_EQ(server.Received(), ExpectedGet("/f.txt", server.port()));
}

TEST(Http, LateBoundFetch) {
    ScriptedServer server({ReadUntil("\r\n\r\n"), Send(HttpResponse("late")), Close()});
    const ObjectPtr http = CreateInstance(Symbol("CHttp"), {Value("Late Agent")});
    ASSERT_NE(http, nullptr);
    EXPECT_TRUE(IsInstanceOf(http, Symbol("CSession")));
    EXPECT_EQ(Send(http, Symbol("GetDocumentByURL"), {Value(LocalUrl(server, "/"))}),
              Value("late"));
    server.Finish();
    EXPECT_EQ(server.Received(), ExpectedGet("/", server.port(), "Accept: */*\r\n", "Late Agent"));
}

}  // namespace
}  // namespace tessel
