#pragma once
// A scripted loopback server for protocol tests. It listens on 127.0.0.1 on a free port,
// accepts one connection and follows its script on a thread of its own: expect bytes, answer
// bytes (optionally split over several writes), pause, close. It records everything it
// received. Every wait is bounded. Finish() (or the destructor) stops it and fails the running
// test, with a message naming the step, when the client did not send what the script expects.
//
//   ScriptedServer server({Send("220 hi\r\n"), Expect("EHLO x\r\n"),
//                          SendSplit({"250 o", "k\r\n"}), Pause(100), Close()});
//   client.Connect("127.0.0.1", server.port()); ...
//   server.Finish();
//   EXPECT_EQ(server.Received(), "EHLO x\r\n");
//
// ServerOptions make a hostile server of the same script: one that trickles every answer, or
// one that closes the connection after its first N bytes.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_pki.hpp"

namespace tessel::test {

struct Step {
    enum class Kind { Expect, ReadUntil, Send, Pause, Close, Reset, StartTls, EndWithoutNotify };
    Kind kind = Kind::Pause;
    std::string bytes;               // Expect: the bytes; ReadUntil: the end mark
    std::vector<std::string> parts;  // Send: one write each
    int milliseconds = 0;            // Send: pause between writes; Pause: its length
};

// Waits for exactly these bytes (as many as they are long) and compares them.
Step Expect(std::string bytes);
// Reads up to and including the mark, whatever comes before it (checked later via Received()).
Step ReadUntil(std::string mark);
// Writes the bytes in one write.
Step Send(std::string bytes);
// Writes each part with its own write, pausing between them so that each arrives in a receive
// of its own.
Step SendSplit(std::vector<std::string> parts, int pause_ms = 100);
// The bytes `piece` at a time, `pause_ms` apart: a reply that trickles in.
Step SendTrickled(std::string_view bytes, int pause_ms, std::size_t piece = 1);
Step Pause(int milliseconds);
// Closes the connection in order (the client then reads end of stream); over TLS it sends
// close_notify first.
Step Close();
// Aborts the connection and ends the script (the client's next send or receive fails with a
// reset).
Step Reset();
// The server's side of a TLS handshake with this certificate and key (implicit TLS as a first
// step, STARTTLS after the go-ahead); from then on every step speaks TLS. A handshake the client
// refuses ends the script without a failure: the test judges the client.
Step StartTls(const TlsIdentity& identity);
// Over TLS: ends the connection without close_notify, as a cut-off connection does.
Step EndWithoutNotify();

struct ServerOptions {
    int wait_ms = 5000;  // longest wait for the connection and for each expected text
    // Trickling: every Send goes out `trickle_bytes` at a time, `trickle_ms` apart (0: at once).
    // Under TLS the pieces are those of the encrypted records.
    int trickle_ms = 0;
    std::size_t trickle_bytes = 1;
    // Cut: once this many bytes have been sent in all, the server closes the connection in order
    // and the rest of the script is left out (the script counts as run through). A Finish()
    // that comes while the server is still sending ends the script the same way.
    std::size_t close_after = std::string::npos;
};

// Offsets at which to cut a conversation: the start, the middle and the last byte of every
// answer of the script, with the answer's index (0 for the first Send).
struct Cut {
    std::size_t offset;
    std::size_t answer;
};
std::vector<Cut> CutsThroughAnswers(const std::vector<Step>& script);

class ScriptedServer {
  public:
    explicit ScriptedServer(std::vector<Step> script, ServerOptions options = {});
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Stops the server (the client is done): waits for the script's thread, fails the test for
    // every expectation not met. Returns true when the script ran through. Safe to call twice.
    bool Finish();
    // Everything received so far.
    std::string Received() const;

  private:
    struct Tls;
    void Run();
    // Writes all the bytes (through TLS once it runs); false when the client went away.
    bool WriteAll(int fd, std::string_view bytes);
    bool AcceptTls(int fd, const Step& step);
    // The TLS records that carry `bytes`, made without sending them.
    std::string Encrypted(std::string_view bytes);
    bool WaitReadable(int fd, int timeout_ms);
    bool ReadMore(int fd, int timeout_ms);
    bool RunStep(int fd, const Step& step, std::size_t index);
    std::string Pending(std::size_t limit) const;
    std::size_t PendingSize() const;
    bool TakeThrough(std::string_view mark, std::size_t& searched);
    void Fail(std::string message);
    void DrainUntilStopped(int fd);
    // Writes as the options say; false once the cut has been made or the client went away.
    bool Write(int fd, std::string_view bytes);
    // Waits, returning early when Finish() is called; false when it was.
    bool Sleep(int milliseconds);

    std::vector<Step> script_;
    ServerOptions options_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::unique_ptr<Tls> tls_;

    mutable std::mutex lock_;
    std::string received_;
    std::size_t consumed_ = 0;  // bytes of received_ matched by Expect/ReadUntil so far
    std::size_t sent_ = 0;      // bytes written so far
    bool ended_ = false;        // cut at close_after, or stopped by Finish() while sending
    std::vector<std::string> failures_;
    bool completed_ = false;
    bool finished_ = false;
};

// A loopback port that accepts TCP connections only far too late: its accept queue is full, so a
// connect to it does not finish until the caller gives up.
class UnansweredPort {
  public:
    UnansweredPort();
    ~UnansweredPort();
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;
    std::uint16_t port() const { return port_; }

  private:
    int listen_fd_ = -1;
    int filler_fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tessel::test
