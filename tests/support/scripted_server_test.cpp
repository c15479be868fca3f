/*
 * Checks the scripted server against a bare loopback socket, so that protocol tests can rely on
 * it. A test starts a server with its script, connects the raw client, plays the client's half of
 * the conversation and then calls Finish(), which joins the server thread and reports unmet steps.
 * Whatever is compared with Received() is read after that join, when the record no longer grows.
 * Tests of expected failures build server and client inside the checked statement.
 */
#include "support/scripted_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace tessel::test {
namespace {

// A bare client so that the server is shown working on its own.
class RawClient {
  public:
    // The server listens before its constructor returns, so this connect succeeds even if the
    // server thread has not yet reached its accept. The receive time-out bounds a single receive,
    // not a whole ReadBytes().
    explicit RawClient(std::uint16_t port, int timeout_ms = 2000) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~RawClient() { close(fd_); }
    bool connected() const { return connected_; }
    // A fatal assertion leaves just this function; the calling test runs on after a failed send.
    void Write(std::string_view bytes) {
        ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // One receive: the bytes, "" at end of stream, "<errno N>" on failure.
    std::string ReadOnce() {
        char buffer[256];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) return "<errno " + std::to_string(errno) + ">";
        return std::string(buffer, static_cast<std::size_t>(n));
    }
    // Reads until `size` bytes have come (or the stream ends).
    std::string ReadBytes(std::size_t size) {
        std::string all;
        while (all.size() < size) {
            const std::string chunk = ReadOnce();
            // The first character tells an error marker from data, so an answer chunk that starts
            // with "<" would end the loop too.
            if (chunk.empty() || chunk[0] == '<') break;
            all += chunk;
        }
        return all;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

TEST(ScriptedServer, FollowsTheScriptAndRecordsWhatItReceived) {
    ScriptedServer server({Send("220 hi\r\n"), Expect("HELO x\r\n"),
                           SendSplit({"250 fi", "rst\r\n"}), ReadUntil("\r\n.\r\n"),
                           Send("250 done\r\n"), Close()});
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.ReadOnce(), "220 hi\r\n");
    client.Write("HELO x\r\n");
    // The split answer arrives in two receives.
    EXPECT_EQ(client.ReadOnce(), "250 fi");
    // Two receives rely on the default 100 ms pause of SendSplit; without it the parts could merge
    // into one.
    EXPECT_EQ(client.ReadOnce(), "rst\r\n");
    client.Write("body\r\n");
    client.Write("more\r\n.\r\n");
    EXPECT_EQ(client.ReadBytes(10), "250 done\r\n");
    EXPECT_EQ(client.ReadOnce(), "");  // closed in order
    // Close() shuts down the server's sending side alone, so the server still drains what the
    // client writes until Finish() stops it.
    client.Write("QUIT\r\n");          // recorded after the script too
    EXPECT_TRUE(server.Finish());
    EXPECT_EQ(server.Received(), "HELO x\r\nbody\r\nmore\r\n.\r\nQUIT\r\n");
}

TEST(ScriptedServer, MismatchFailsTheTestNamingTheStep) {
    // The macro wants exactly one failure, raised on this thread. Finish() meets both needs: it
    // reports what the server thread stored, and the destructor's second call reports nothing
    // again. The failed Expect also ends the script before its Send.
    EXPECT_NONFATAL_FAILURE(
        {
            ScriptedServer server({Expect("USER a\r\n"), Send("+OK\r\n")});
            RawClient client(server.port());
            client.Write("USER b\r\n");
            EXPECT_FALSE(server.Finish());
        },
        "step 1 Expect(\"USER a\\r\\n\"): received \"USER b\\r\\n\"");
}

TEST(ScriptedServer, ShortOrMissingInputFailsOnceTheClientIsDone) {
    // Finish() wakes the server's wait through the stop pipe, so the missing mark is reported
    // without sitting out the 5000 ms limit.
    EXPECT_NONFATAL_FAILURE(
        {
            ScriptedServer server({Expect("NOOP\r\n"), ReadUntil(".\r\n")});
            RawClient client(server.port());
            client.Write("NOOP\r\n");
            client.Write("half");
            EXPECT_FALSE(server.Finish());
        },
        "step 2 ReadUntil(\".\\r\\n\"): mark never came; received \"half\"");
    EXPECT_NONFATAL_FAILURE(
        {
            ScriptedServer server({Send("220\r\n")});
            EXPECT_FALSE(server.Finish());
        },
        "no client connected");
}

TEST(ScriptedServer, ResetAbortsAndSilenceTimesOut) {
    {
        ScriptedServer server({Expect("x"), Reset()});
        RawClient client(server.port());
        client.Write("x");
        EXPECT_EQ(client.ReadOnce(), "<errno " + std::to_string(ECONNRESET) + ">");
        EXPECT_TRUE(server.Finish());
    }
    {
        // An empty script still accepts the connection and then just reads, so the client's 100 ms
        // time-out ends the receive.
        ScriptedServer server({});
        RawClient client(server.port(), 100);
        EXPECT_EQ(client.ReadOnce(), "<errno " + std::to_string(EAGAIN) + ">");
        EXPECT_TRUE(server.Finish());
    }
}

TEST(ScriptedServer, TricklingSendsEachAnswerAFewBytesAtATime) {
    ServerOptions options;
    // Eight bytes go out as four pieces with three pauses, about 240 ms, and each gap stays far
    // below the client's 2000 ms receive time-out.
    options.trickle_ms = 80;
    options.trickle_bytes = 2;
    ScriptedServer server({Send("+OK hi\r\n"), Expect("QUIT\r\n"), Send("+OK\r\n")}, options);
    RawClient client(server.port());
    std::vector<std::string> receives;
    std::string all;
    while (all.size() < 8) {
        receives.push_back(client.ReadOnce());
        if (receives.back().empty() || receives.back()[0] == '<') break;
        all += receives.back();
    }
    EXPECT_EQ(all, "+OK hi\r\n");
    // Two bytes a write, one write at a time: no receive holds more (the pauses keep them apart).
    EXPECT_GE(receives.size(), 2u);
    for (const std::string& received : receives) EXPECT_LE(received.size(), 2u) << received;
    client.Write("QUIT\r\n");
    EXPECT_EQ(client.ReadBytes(5), "+OK\r\n");
    EXPECT_TRUE(server.Finish());
}

TEST(ScriptedServer, CloseAfterCutsTheAnswersAtThatByteAndEndsTheScript) {
    // The cut is made as soon as the limit is reached: at 8 the first answer goes out whole and
    // the script ends there. At 9 one byte is left over, so the script reaches its second Send and
    // delivers just "2" of "250 ok".
    const struct {
        std::size_t close_after;
        std::string first_answer;  // what the client reads before the end of stream
        bool asks_for_more;        // the script goes on to its Expect
    } cases[] = {
        {0, "", false},
        {3, "220", false},
        {8, "220 hi\r\n", false},
        {9, "220 hi\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.close_after);
        ServerOptions options;
        options.close_after = c.close_after;
        ScriptedServer server({Send("220 hi\r\n"), Expect("NOOP\r\n"), Send("250 ok\r\n")},
                              options);
        RawClient client(server.port());
        EXPECT_EQ(client.ReadBytes(8), c.first_answer);
        if (c.asks_for_more) {
            client.Write("NOOP\r\n");
            EXPECT_EQ(client.ReadBytes(6), "2");
        }
        EXPECT_EQ(client.ReadOnce(), "");  // closed in order
        EXPECT_TRUE(server.Finish());
    }
}

TEST(ScriptedServer, CutsGoThroughTheStartMiddleAndLastByteOfEachAnswer) {
    // The answers are 8, 8 and 1 bytes long and start at offsets 0, 8 and 16; split parts count as
    // one answer. For the one-byte answer start, middle and last byte coincide, so 16 is listed
    // once.
    const std::vector<Cut> cuts = CutsThroughAnswers(
        {Send("220 hi\r\n"), Expect("NOOP\r\n"), SendSplit({"25", "0 ok\r\n"}), Send("+")});
    std::vector<std::pair<std::size_t, std::size_t>> found;
    for (const Cut& cut : cuts) found.emplace_back(cut.offset, cut.answer);
    EXPECT_EQ(found, (std::vector<std::pair<std::size_t, std::size_t>>{
                         {0, 0}, {4, 0}, {7, 0}, {8, 1}, {12, 1}, {15, 1}, {16, 2}}));
}

}  // namespace
}  // namespace tessel::test
