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
    // Appends what one receive brings to `reply`; false when nothing came (Error then holds
    // the socket's cause).
    bool ReceiveInto(std::string& reply);
    // Receives until `reply` holds a line end, or until nothing more comes.
    void ReceiveLine(std::string& reply);
    // `reply` holds a status line: receives the data lines after it up to and including the
    // terminator line ".", over as many receives as it takes, and undoes their dot-stuffing.
    // False when the data ended before its terminator (judged on the bytes as sent, since an
    // unstuffed last ".." line would look like the end).
    bool ReceiveDotTerminated(std::string& reply);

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
