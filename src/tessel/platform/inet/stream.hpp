#pragma once
// A TCP connection of the internet engine: resolves and connects within the handle's time-out
// (announcing each step on the handle), sends whole texts and reads lines and blocks through a
// buffer. Failures give the Internet error numbers.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessel/platform/inet/handles.hpp"
#include "tessel/platform/socket/socket.hpp"

namespace tessel::platform::inet_detail {

class InetStream {
  public:
    InetStream() = default;
    ~InetStream();
    InetStream(const InetStream&) = delete;
    InetStream& operator=(const InetStream&) = delete;

    // Resolves the host (10, 11) and connects (20, 21) with the time-outs of `owner`, whose
    // handle the notifications name. 0, or 12007, 12029 or 12002.
    std::uint32_t Connect(const InternetObject& owner, std::string_view host, std::uint16_t port);
    bool IsOpen() const { return socket_ != kInvalidSocket; }
    // 0, or the Internet number of the failure.
    std::uint32_t SendAll(std::string_view bytes);
    // Receives once more into the buffer: the byte count, 0 at the end of the stream, -1 on
    // failure (`error` then holds its number).
    long ReceiveMore(std::uint32_t& error);
    // Bytes received and not yet taken.
    std::string_view Pending() const;
    void Consume(std::size_t count);
    // Reads through the next LF: the line without CR LF (or LF). False at the end of the
    // stream before a line end (error 0) or on failure (12152 for a line past 64 KiB).
    bool ReadLine(std::string& line, std::uint32_t& error);
    // Shuts both directions down (a blocked receive returns); the socket stays until Close.
    void Shutdown();
    void Close();

    // The Internet number for a socket error met while transferring.
    static std::uint32_t TransferError(std::uint32_t socket_error);

  private:
    std::atomic<SocketHandle> socket_{kInvalidSocket};
    std::string buffer_;
    std::size_t taken_ = 0;
};

}  // namespace tessel::platform::inet_detail
