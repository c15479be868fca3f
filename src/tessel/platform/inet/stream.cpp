/*
 * Runs one TCP connection for protocols read by line or by block. Connect resolves the name, opens
 * the socket and sets its time-outs; after that ReceiveMore appends what arrives to buffer_, and
 * ReadLine and Pending look at the part past taken_, which Consume moves forward. Socket failures
 * come back as Internet error numbers, through ConnectError while connecting and TransferError
 * later. socket_ is atomic, but buffer_ and taken_ have no lock, so receiving and consuming belong
 * to one thread at a time.
 */
#include "tessel/platform/inet/stream.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace tessel::platform::inet_detail {

namespace {

namespace err = inet::error;

constexpr std::size_t kReceiveChunk = 16384;
// Longest line (a chunk size or a trailer) a server may send.
constexpr std::size_t kLineLimit = 64 * 1024;

// Clamps to the int range: 4294967295 becomes 2147483647, where a plain cast would give -1.
int TimeoutArgument(std::uint32_t milliseconds) {
    return static_cast<int>(std::min<std::uint32_t>(milliseconds, std::numeric_limits<int>::max()));
}

// While connecting, any failure other than a time-out counts as "cannot connect", a reset
// included.
std::uint32_t ConnectError(std::uint32_t socket_error) {
    switch (socket_error) {
        case wsa::kWaitTimeout:
        case wsa::kTimedOut:
            return err::kTimeout;
        default:
            return err::kCannotConnect;
    }
}

}  // namespace

InetStream::~InetStream() {
    Close();
}

std::uint32_t InetStream::TransferError(std::uint32_t socket_error) {
    switch (socket_error) {
        case wsa::kTimedOut:
        case wsa::kWaitTimeout:
            return err::kTimeout;
        case wsa::kConnectionReset:
        case wsa::kNetworkReset:
            return err::kConnectionReset;
        default:
            return err::kConnectionAborted;
    }
}

std::uint32_t InetStream::Connect(const InternetObject& owner, std::string_view host,
                                  std::uint16_t port) {
    Close();
    Notify(owner, inet::kStatusResolvingName, host);
    std::string address = ResolveHostName(host);
    if (address.empty()) return err::kNameNotResolved;
    Notify(owner, inet::kStatusNameResolved, address);
    const auto parsed = ParseDottedAddress(address);
    if (!parsed) return err::kNameNotResolved;

    Notify(owner, inet::kStatusConnectingToServer, address);
    const SocketHandle socket = OpenSocket(kSocketStream);
    if (socket == kInvalidSocket) return err::kOutOfHandles;
    const std::uint32_t failure = ConnectWithin(socket, MakeSocketAddress(*parsed, port),
                                                TimeoutArgument(owner.connect_timeout_ms));
    if (failure != 0) {
        CloseSocket(socket);
        return ConnectError(failure);
    }
    SetSocketTimeouts(socket, TimeoutArgument(owner.receive_timeout_ms));
    // Set only once the connection stands, so IsOpen is false after each of the failures above.
    socket_ = socket;
    buffer_.clear();
    taken_ = 0;
    Notify(owner, inet::kStatusConnectedToServer, address);
    return 0;
}

std::uint32_t InetStream::SendAll(std::string_view bytes) {
    while (!bytes.empty()) {
        const long sent = SendBytes(socket_, bytes.data(), bytes.size());
        if (sent <= 0) return TransferError(LastSocketError());
        // One send may take just a part of the text; the next round offers the rest.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return 0;
}

// May clear or reallocate buffer_, so views taken from Pending before this call must not be used
// after it.
long InetStream::ReceiveMore(std::uint32_t& error) {
    if (taken_ > 0 && taken_ == buffer_.size()) {
        buffer_.clear();
        taken_ = 0;
    }
    std::array<char, kReceiveChunk> chunk;
    const long received = ReceiveBytes(socket_, chunk.data(), chunk.size());
    if (received < 0) {
        error = TransferError(LastSocketError());
        return -1;
    }
    buffer_.append(chunk.data(), static_cast<std::size_t>(received));
    return received;
}

std::string_view InetStream::Pending() const {
    return std::string_view(buffer_).substr(taken_);
}

void InetStream::Consume(std::size_t count) {
    taken_ = std::min(buffer_.size(), taken_ + count);
    // Keep the buffer from growing with what was read long ago.
    if (taken_ > kReceiveChunk && taken_ * 2 > buffer_.size()) {
        // Erasing moves the unread rest to the front, so it waits until more than half is read:
        // with 40000 bytes held, it happens past 20000.
        buffer_.erase(0, taken_);
        taken_ = 0;
    }
}

bool InetStream::ReadLine(std::string& line, std::uint32_t& error) {
    // Counted from taken_. The bytes before it hold no LF, so each round searches only what is
    // new.
    std::size_t searched = 0;
    for (;;) {
        const std::string_view pending = Pending();
        const std::size_t end = pending.find('\n', searched);
        if (end != std::string_view::npos) {
            std::string_view text = pending.substr(0, end);
            if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
            line.assign(text);
            Consume(end + 1);
            return true;
        }
        searched = pending.size();
        if (searched > kLineLimit) {
            error = err::kInvalidServerResponse;
            return false;
        }
        // ReceiveMore leaves the number alone at the end of the stream, so 0 here tells that end
        // from a failure.
        error = 0;
        if (ReceiveMore(error) <= 0) return false;
    }
}

void InetStream::Shutdown() {
    const SocketHandle socket = socket_;
    if (socket != kInvalidSocket) ShutdownSocket(socket);
}

void InetStream::Close() {
    // The exchange hands the socket to one caller only, so a second Close does not close it again.
    const SocketHandle socket = socket_.exchange(kInvalidSocket);
    if (socket != kInvalidSocket) CloseSocket(socket);
}

}  // namespace tessel::platform::inet_detail
