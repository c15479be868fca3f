#pragma once
// CSocket: a blocking IPv4 socket with a connect bounded by a time-out, line and block sending,
// several ways of reading replies, datagrams, listening and accepting. Every step of interest
// is announced through the object's own InternetStatus. StdSocket passes those notifications
// on to an owner object.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/platform/socket/socket.hpp"
#include "tessel/platform/socket/tls.hpp"
#include "tessel/runtime/value.hpp"

namespace tessel {

// How long a step may go on receiving. A reply must be whole within its budget from the moment
// the step began, however the peer trickles. A transfer may take longer but must keep moving:
// each time `low_speed_bytes` have come a new window of the budget's length begins, and a window
// that passes without them ends the step.
class ReceiveDeadline {
  public:
    using Clock = std::chrono::steady_clock;
    ReceiveDeadline() = default;  // no limit
    static ReceiveDeadline Reply(std::chrono::milliseconds budget);
    static ReceiveDeadline Transfer(std::chrono::milliseconds window, std::size_t low_speed_bytes);
    bool Limited() const { return limited_; }
    void Arrived(std::size_t bytes);
    // Milliseconds left before the step runs out, 0 once it has; nothing without a limit.
    std::optional<std::int64_t> MillisecondsLeft() const;

  private:
    bool limited_ = false;
    std::chrono::milliseconds window_{0};
    std::size_t low_speed_bytes_ = 0;  // 0: a reply, no windows
    std::size_t moved_ = 0;
    Clock::time_point ends_{};
};

class CSocket : public Object {
  public:
    using Handle = platform::SocketHandle;

    // Status values.
    static constexpr std::int32_t kNoSocket = 0;
    static constexpr std::int32_t kIdle = 1;
    static constexpr std::int32_t kConnecting = 2;
    static constexpr std::int32_t kListening = 3;
    static constexpr std::int32_t kConnected = 5;
    static constexpr std::int32_t kFailed = 6;

    // Socket type (a number of at most 5, else 1); an existing handle and its status, used only
    // when both are numbers (a handle of 0 means none). Derived classes that want the start-up
    // notification to reach their InternetStatus call AnnounceStart() from their constructor.
    explicit CSocket(const Value& socket_type = {}, const Value& handle = {},
                     const Value& initial_status = {});
    ~CSocket() override;
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    // Fields.
    Handle hSocket = platform::kInvalidSocket;
    std::int32_t nSocketType = platform::kSocketStream;
    bool lStarted = false;
    platform::SocketAddress pRemoteAddr{};
    std::string cErrorDetail;
    std::vector<char> pRecvBuffer;
    std::vector<char> pSendBuffer;

    // Properties (virtual like the operations, so that a subclass can replace them).
    virtual std::int32_t Timeout() const { return timeout_; }
    virtual std::int32_t Timeout(const Value& milliseconds);
    virtual std::int32_t TimeoutRetries() const { return timeout_retries_; }
    virtual std::int32_t TimeoutRetries(const Value& count);
    virtual std::int32_t Status() const { return status_; }
    virtual std::int32_t RcvBufSize() const { return rcv_buf_size_; }
    virtual std::int32_t SndBufSize() const { return snd_buf_size_; }
    virtual std::uint32_t Error() const { return error_; }
    virtual std::uint32_t Error(const Value& number);
    virtual std::string ErrorMsg() const;

    // Connection operations.
    virtual bool Connect(std::string_view host, std::uint16_t port);
    virtual bool Disconnect();
    virtual bool Close();
    virtual bool Bind(std::uint16_t port, std::string_view address = {},
                      std::uint16_t family = platform::kAddressFamilyInet);
    virtual bool Listen(std::int32_t backlog = 0);
    virtual std::shared_ptr<CSocket> Accept();
    virtual bool GetSockName(std::string& address, std::uint16_t& port);
    virtual bool GetPeerName(std::string& address, std::uint16_t& port);
    virtual void __Linger();

    // Data operations. SendLine announces "S: " + the line, or "S: " + `announced` when given
    // (the line with its secret part masked); its result is bytes sent + 4, 0 after a failure,
    // -1 when the time-outs ran out.
    virtual std::int32_t SendLine(std::string_view text,
                                  std::optional<std::string_view> announced = std::nullopt);
    virtual bool SendRaw(std::string_view bytes);
    virtual std::int32_t SendLineTo(std::string_view text, std::string_view host,
                                    std::uint16_t port);
    virtual std::string GetLine();
    virtual std::string GetRaw();
    virtual std::string GetMultiLineResponse(std::int32_t largest_size);
    virtual Array GetLines(const Value& filter = {});
    virtual std::string GetLineFrom(std::string& sender, std::uint16_t& port);

    // TLS over the connection made by Connect: the handshake, bounded by Timeout times
    // TimeoutRetries, with the peer checked against `host` as the caller named it. From then on
    // every send and receive goes through TLS, and Disconnect sends close_notify first. False
    // on failure, with Error a TLS error number (or 10060) and ErrorMsg saying why.
    virtual bool StartTls(const platform::TlsTrustSettings& trust, std::string_view host);
    bool TlsActive() const { return tls_ != nullptr; }
    // "TLSv1.3" and the like; empty without TLS.
    std::string TlsProtocol() const;

    // Step deadlines. The budget of a step is Timeout x TimeoutRetries milliseconds (a Timeout
    // of 0, which waits without limit, sets none). Once
    // started, a deadline bounds every receive until the next start or StopDeadline; without
    // one, GetRaw bounds itself as a reply and GetMultiLineResponse and GetLines as transfers.
    static constexpr std::size_t kLowSpeedBytes = 1024;
    std::chrono::milliseconds StepBudget() const;
    void StartReplyDeadline();
    void StartTransferDeadline();
    void StopDeadline();
    // Appends what one receive brings to `into`, at most `most` bytes, receiving again after
    // time-outs while TimeoutRetries and the step's deadline allow. The number of bytes
    // appended; 0 when the peer closed (Error 0) or the receive failed (Error set, 10060 when
    // the time ran out).
    virtual std::size_t ReceiveAppend(std::string& into, std::size_t most);

    // Status notification hook: does nothing and returns true.
    virtual Value InternetStatus(std::uint32_t context, std::uint32_t code, std::string_view text,
                                 std::uint32_t length);

    // Explicit destroy: closes the socket, releases the buffers, announces 50 and forgets the
    // handle. The destructor does the same without the announcement.
    void Destroy();

  protected:
    virtual bool __Start(Handle handle);
    virtual void __SetOptions();
    virtual bool __ConnectThread();
    virtual std::uint32_t __SetErrorVars(std::string_view procedure, int line);
    virtual void DisplayError();

    // Sends the start-up notification ("Socket N started", or the failure of __Start).
    void AnnounceStart();
    // A status notification with context 0.
    void Notify(std::uint32_t code, std::string_view text, std::uint32_t length);
    // A status notification whose length argument is the text's length.
    void Announce(std::uint32_t code, std::string_view text);

    std::int32_t status_ = kNoSocket;
    std::uint32_t error_ = 0;

    // The one send and the one receive every data operation makes: plain, or through TLS once
    // it is started. As platform::SendBytes and platform::ReceiveBytes.
    long RawSend(const char* data, std::size_t size);
    // The receive wait in milliseconds (the plain socket's comes from its time-out option).
    long RawReceive(char* buffer, std::size_t size, int wait_ms);

  private:
    void ReplaceHandle();
    void Finalise(bool announce);
    // One receive into pRecvBuffer: the byte count, 0 when the peer closed, -1 on failure.
    long ReceiveIntoBuffer();
    // Every receive goes through here: waits no longer than Timeout nor past the deadline
    // (a deadline that has run out fails at once with 10060).
    long ReceiveChunk(char* buffer, std::size_t size);
    bool DeadlinePassed() const;
    // The deadline of a step from now: a reply's or a transfer's; none with a Timeout of 0.
    ReceiveDeadline StepDeadline(bool transfer) const;
    // One receive into pRecvBuffer (at most `most` bytes), tried again after time-outs while
    // TimeoutRetries and the deadline allow: the byte count, 0 when the peer closed, -1 on
    // failure (Error set).
    long ReceiveRetrying(std::size_t most);
    std::string ReceiveRaw();
    std::string ReceiveMultiLine(std::int32_t largest_size);
    Array ReceiveLines(const Value& filter);
    // Runs `receive` under `limit` unless a step deadline is already running.
    template <class Receive>
    auto WithDeadline(ReceiveDeadline limit, Receive receive);
    // Address and port of one end of the connection, by the given query.
    bool NameOfEnd(int (*query)(Handle, platform::SocketAddress&), std::string& address,
                   std::uint16_t& port);
    bool RetryAfterFailure(std::int32_t& timeouts, std::string_view timeout_text,
                           std::string_view error_text);
    bool start_ok_ = false;
    std::int32_t initial_status_ = kIdle;
    std::int32_t timeout_retries_ = 10;
    std::int32_t timeout_ = 500;
    std::int32_t rcv_buf_size_ = 0;
    std::int32_t snd_buf_size_ = 0;
    std::unique_ptr<platform::TlsSession> tls_;
    // The cause of the last TLS failure, shown by ErrorMsg while Error holds its number.
    platform::TlsFailure tls_failure_;
    ReceiveDeadline deadline_;
};

// A CSocket that passes its status notifications on to the InternetStatus of its owner (by
// name) and returns itself. The owner is held weakly: an owner usually owns its socket.
class StdSocket : public CSocket {
  public:
    explicit StdSocket(const Value& owner, const Value& socket_type = {}, const Value& handle = {},
                       const Value& initial_status = {});
    std::weak_ptr<Object> oOwner;
    Value InternetStatus(std::uint32_t context, std::uint32_t code, std::string_view text,
                         std::uint32_t length) override;
};

// The filter of GetLines: keeps the lines that contain one of the strings of an array (letter
// case ignored), or every line when it holds none.
class LineFilter {
  public:
    explicit LineFilter(const Value& filter);
    bool Passes(std::string_view line) const;

  private:
    std::vector<std::string> wanted_;
};

// The socket library's start-up check; shows a message box (title "Socket ERROR") and returns
// false when the library is missing, of the wrong version or short of sockets.
bool WinSockInit();
// Releases the socket library at exit.
void WinSockCleanup();
// The first IPv4 address of a host name, dotted; empty text when it cannot be resolved.
std::string HostToAddress(std::string_view name);

}  // namespace tessel
