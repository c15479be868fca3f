#pragma once
// CMailAbstract: the common base of the text-protocol clients. Holds the connection settings,
// owns one socket, sends command lines and raw data, keeps the last reply and the last error.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/net/socket.hpp"
#include "tessel/platform/system/system_messages.hpp"
#include "tessel/runtime/value.hpp"

namespace tessel {

class CMailAbstract : public Object {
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

    // Operations.
    virtual bool Open();
    virtual bool Close();
    virtual bool SendRemote(const Value& line);  // a string, sent unchanged
    bool SendData(const Value& text);            // a string, CR LF appended
    bool SendRaw(std::string_view bytes);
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
    // Appends what one receive brings to `reply`. False when nothing came (Error: the socket's
    // number, 10058 when the peer closed) or when `reply` went over `limit` bytes (Error 10040,
    // `reply` then holds the reason).
    bool ReceiveInto(std::string& reply, std::size_t limit);
    // Receives until `reply` holds a line end at or after `from`: the position after that line
    // end, or npos when it did not come. The line may hold MaxLineSize bytes, and `reply` no
    // more than `limit` in all. Only new bytes are searched.
    std::size_t ReceiveLine(std::string& reply, std::size_t from = 0,
                            std::size_t limit = std::string::npos);
    // `reply` holds a status line that ends at `status_end`: receives the data lines after it
    // up to and including the terminator line "." (at most MaxReplySize bytes in all) and undoes
    // their dot-stuffing; what follows the terminator is kept for the next reply. False when the
    // data did not end.
    bool ReceiveDotTerminated(std::string& reply, std::size_t status_end);
    // A reply that would go over `limit`: `reply` becomes the reason, Error 10040, and the
    // conversation ends. Always false.
    bool RefuseTooLong(std::string& reply, std::size_t limit);

    // Sends the line unchanged; `announced` is what the socket's notification shows instead
    // (the line with its secret masked, e.g. "PASS ****\r\n"). False when the send failed or
    // its time-outs ran out; Error then holds the socket's number.
    virtual bool __SendLine(std::string_view line,
                            std::optional<std::string_view> announced = std::nullopt);

    std::string remote_host_;
    std::string reply_string_;
    std::int32_t reply_code_ = 0;
    std::uint32_t error_ = 0;
    std::string domain_name_;
    std::string user_name_;
    std::string password_;
    std::uint16_t remote_port_ = 0;

  private:
    bool CloseSocket();
    // A failed read: the cause goes into Error and the conversation ends.
    bool ReadFailed(std::uint32_t number);

    std::string unread_;
    std::uint32_t max_line_size_ = kDefaultMaxLineSize;
    std::uint32_t max_reply_size_ = kDefaultMaxReplySize;
};

// The address to connect to: a host with a dot whose first label starts with a number above 0
// is kept as it is (the socket resolves it when connecting); any other is resolved (empty text
// when it cannot be).
std::string ResolveHost(std::string_view host);
// This machine's host name; empty text on failure.
std::string LocalHostName();

// A reply with the dot-stuffing of its data lines undone: every line after the status line
// that begins with ".." loses its first ".".
std::string UndoDotStuffing(std::string_view reply);

}  // namespace tessel
