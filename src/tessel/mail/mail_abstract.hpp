#pragma once
// CMailAbstract: the common base of the text-protocol clients. Holds the connection settings,
// owns one socket, sends command lines and raw data, keeps the last reply and the last error.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/net/socket.hpp"
#include "tessel/platform/socket/tls.hpp"
#include "tessel/platform/system/system_messages.hpp"
#include "tessel/runtime/value.hpp"

namespace tessel {

// TLS modes of a client (TlsMode).
inline constexpr std::int32_t kTlsNone = 0;      // plain text, as without TLS
inline constexpr std::int32_t kTlsImplicit = 1;  // TLS from the first byte (465, 995, 993, 563)
inline constexpr std::int32_t kTlsStartTls = 2;  // plain greeting, then STARTTLS (or STLS) required
// A TLS conversation that could not be had: STARTTLS not offered or refused, or a secret held
// back because TLS is not established. ErrorMsg says which.
inline constexpr std::uint32_t kErrorTlsRequired = platform::tls_error::kChannel;

class CMailAbstract : public Object, public platform::TlsChoices {
  public:
    // Opens the socket, takes this machine's name as DomainName, then sets RemotePort and
    // RemoteHost through their setters (the host is resolved now).
    explicit CMailAbstract(const Value& port = {}, const Value& host = {});
    ~CMailAbstract() override;
    CMailAbstract(const CMailAbstract&) = delete;
    CMailAbstract& operator=(const CMailAbstract&) = delete;

    // Fields.
    std::int32_t nProtocolState = 0;
    bool lOpen = false;
    std::shared_ptr<CSocket> oSocket;

    // Properties.
    const std::string& RemoteHost() const { return remote_host_; }
    const std::string& RemoteHost(const Value& host);  // a string; stores ResolveHost(host)
    std::uint16_t RemotePort() const { return remote_port_; }
    std::uint16_t RemotePort(const Value& port);
    const std::string& UserName() const { return user_name_; }
    const std::string& UserName(const Value& name);
    const std::string& Password() const { return password_; }
    const std::string& Password(const Value& password);
    const std::string& DomainName() const { return domain_name_; }
    const std::string& DomainName(const Value& name);
    // The socket's values (0 without a socket).
    std::int32_t Timeout() const;
    std::int32_t Timeout(const Value& milliseconds);
    std::int32_t TimeoutRetries() const;
    std::int32_t TimeoutRetries(const Value& count);
    std::uint32_t Error() const { return error_; }
    std::uint32_t Error(const Value& number);
    // The last reply when there is one, else the text for Error.
    std::string ErrorMsg() const;
    const std::string& ReplyString() const { return reply_string_; }
    std::int32_t ReplyCode() const { return reply_code_; }
    // Caps on what one reply may make the client hold: MaxLineSize for a reply line (and for a
    // whole reply made of reply lines only), MaxReplySize for a reply with its data (a message,
    // a listing, a literal). Going over one ends the step with Error 10040 and the reason in
    // ReplyString, and ends the conversation. Only a number above 0 is taken.
    static constexpr std::uint32_t kDefaultMaxLineSize = 64 * 1024;
    static constexpr std::uint32_t kDefaultMaxReplySize = 256 * 1024 * 1024;
    std::uint32_t MaxLineSize() const { return max_line_size_; }
    std::uint32_t MaxLineSize(const Value& bytes);
    std::uint32_t MaxReplySize() const { return max_reply_size_; }
    std::uint32_t MaxReplySize(const Value& bytes);

    // TLS (TlsMode, TlsVerify, TlsCaFile, TlsCaFolder from TlsChoices). TlsMode is kTlsNone,
    // kTlsImplicit or kTlsStartTls; the peer's certificate and host name (the name given to
    // RemoteHost, not the address it resolved to) are checked unless TlsVerify is false;
    // TlsCaFile or TlsCaFolder replace the system's trust store.
    // The log-on method: "LOGIN" (the protocol's own: AUTH LOGIN, USER/PASS, LOGIN, AUTHINFO),
    // "PLAIN" or "XOAUTH2" (with AuthToken as the bearer token). Other texts are ignored.
    const std::string& AuthMechanism() const { return auth_mechanism_; }
    const std::string& AuthMechanism(const Value& mechanism);
    const std::string& AuthToken() const { return auth_token_; }
    const std::string& AuthToken(const Value& token);
    // The server's last capability list (EHLO, CAPA, CAPABILITY or CAPABILITIES reply), as
    // received; emptied when TLS starts, since what was said in the clear is not to be trusted.
    const std::string& Capabilities() const { return capabilities_; }

    // Operations.
    virtual bool Open();
    virtual bool Close();
    virtual bool SendRemote(const Value& line);  // a string, sent unchanged
    virtual bool SendData(const Value& text);    // a string, CR LF appended
    virtual bool SendRaw(std::string_view bytes);
    // Reads one reply (one receive) into ReplyString.
    virtual bool RecvRemote();
    // Status notification hook for subclasses that show progress: does nothing, returns true.
    virtual Value InternetStatus(std::uint32_t context, std::uint32_t code, std::string_view text,
                                 std::uint32_t length);

  protected:
    // Connects the socket to the host and starts the greeting's deadline. False with the cause
    // in Error: the socket's number, or a clear refusal when there is no fresh socket to connect
    // (after Close, or after a conversation on this one).
    bool ConnectSocket(const std::string& host, std::uint16_t port);
    // Ends a step before anything is sent: Error := `number`, and the reason goes into
    // ReplyString so that ErrorMsg shows it.
    bool RefuseStep(std::uint32_t number, std::string_view reason);

    // Reading replies. A step's reply must be whole within the socket's budget from the moment
    // its command went out; data after a status line is a transfer under the low-speed limit.
    // Each read starts with TakeUnread (the bytes that came after the previous reply) and ends
    // with KeepUnread. When a read fails the conversation is ended (the socket is shut down), so
    // that nothing that comes late is taken for the next reply.
    std::string TakeUnread();
    // Keeps the bytes of `reply` from `end` on for the next reply.
    void KeepUnread(std::string& reply, std::size_t end);
    // Appends what one receive brings to `reply`, taking it at most one byte past `limit`
    // bytes in all, so that the caller sees a reply go over its cap (the caller judges, after
    // it has looked for the end of what it reads). False when nothing came (Error: the
    // socket's number, 10058 when the peer closed).
    bool ReceiveInto(std::string& reply, std::size_t limit);
    // Receives until `reply` holds a line end at or after `from`: the position after that line
    // end, or npos when it did not come. The line may hold MaxLineSize bytes, and `reply` no
    // more than `limit` in all. Only new bytes are searched.
    std::size_t ReceiveLine(std::string& reply, std::size_t from = 0,
                            std::size_t limit = std::string::npos);
    // `reply` holds a status line that ends at `status_end`: receives the data lines after it
    // up to and including the terminator line "." (at most MaxReplySize bytes in all) and undoes
    // their dot-stuffing; what follows the terminator is kept for the next reply. False when the
    // data did not end. `expected`, the data size the status line announces (0 when it gives
    // none), only reserves room (within MaxReplySize) so that the reply is not copied as it grows.
    bool ReceiveDotTerminated(std::string& reply, std::size_t status_end, std::size_t expected = 0);
    // A reply that would go over `limit`: `reply` becomes the reason, Error 10040, and the
    // conversation ends. Always false.
    bool RefuseTooLong(std::string& reply, std::size_t limit);

    // Sends the line unchanged; `announced` is what the socket's notification shows instead
    // (the line with its secret masked, e.g. "PASS ****\r\n"). False when the send failed or
    // its time-outs ran out; Error then holds the socket's number. A line that holds a NUL
    // byte is not sent (Error 10022): no command or text line of these protocols may.
    virtual bool __SendLine(std::string_view line,
                            std::optional<std::string_view> announced = std::nullopt);

    // Starts TLS on the connected socket for the host `connected_host` (the text the socket
    // connected to). False with Error and ReplyString saying why (the connection is then of no
    // further use). Forgets the capabilities.
    bool BeginTls(std::string_view connected_host);
    // After the socket connected: TLS at once in implicit mode; true otherwise.
    bool ImplicitTls(std::string_view connected_host);
    // Fails the step with kErrorTlsRequired and the reason in ReplyString.
    bool TlsRefusal(std::string_view reason);
    // False (through TlsRefusal) when TLS is asked for but not running: no secret may go out.
    bool SecretsMayGo();
    // True when a capability reply lists `name` as a word of its own on one of its lines
    // (after the status part "250-", "+OK" ...), letters compared without regard to case.
    static bool Offers(std::string_view capabilities, std::string_view name);
    // False (as RefuseStep, Error 10022) when PLAIN or XOAUTH2 is chosen and a field of its
    // response holds a byte that would shift the fields: NUL, CR or LF (and XOAUTH2's 0x01).
    bool SaslCredentialsFit();
    // The SASL initial responses, base64-encoded.
    std::string SaslPlainResponse() const;
    std::string SaslXoauth2Response() const;
    bool UsesMechanism(std::string_view mechanism) const;

    std::string remote_host_;
    std::string reply_string_;
    std::int32_t reply_code_ = 0;
    std::uint32_t error_ = 0;
    std::string domain_name_;
    std::string user_name_;
    std::string password_;
    std::uint16_t remote_port_ = 0;
    std::string capabilities_;

  private:
    bool CloseSocket();
    // A failed read: the cause goes into Error and the conversation ends.
    bool ReadFailed(std::uint32_t number);

    std::string unread_;
    std::uint32_t max_line_size_ = kDefaultMaxLineSize;
    std::uint32_t max_reply_size_ = kDefaultMaxReplySize;

    // The host as the caller named it, for the certificate check.
    std::string remote_host_name_;
    std::string auth_mechanism_ = "LOGIN";
    std::string auth_token_;
};

// The address to connect to: a host with a dot whose first label starts with a number above 0
// is kept as it is (the socket resolves it when connecting); any other is resolved (empty text
// when it cannot be).
std::string ResolveHost(std::string_view host);
// This machine's host name; empty text on failure.
std::string LocalHostName();

// Base64 of a credential on one line, however long it is.
std::string Base64Line(std::string_view bytes);

// A reply with the dot-stuffing of its data lines undone: every line after the status line
// that begins with ".." loses its first ".".
std::string UndoDotStuffing(std::string_view reply);
// The same, in the reply's own storage.
void UndoDotStuffingInPlace(std::string& reply);

}  // namespace tessel
