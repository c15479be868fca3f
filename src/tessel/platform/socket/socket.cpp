/*
 * Carries out Winsock-style calls on POSIX IPv4 sockets. A handle is the file descriptor itself in
 * 32 bits, and addresses travel as 16-byte blocks that ToSockaddr and FromSockaddr turn into
 * sockaddr_in and back. A failing socket call has its errno translated by WinsockErrorFromErrno
 * and stored in a per-thread last error, through FailWithErrno or, for sends and receives,
 * TransferResult. ConnectWithin also returns the number directly. The start-up override and the
 * process lock are shared between threads; the override is read and replaced under a mutex of its
 * own.
 */
#include "tessel/platform/socket/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace tessel::platform {

namespace {

// Success does not clear this, so the number means something only right after a call that reported
// failure.
thread_local std::uint32_t t_last_error = 0;

struct ErrnoMapping {
    int error_number;
    std::uint32_t winsock;
};

// Searched from the top, first match wins. Several errno values may share one Winsock number, so
// the mapping cannot be reversed: EMFILE and ENFILE both give 10024.
constexpr ErrnoMapping kErrnoTable[] = {
    {EINTR, wsa::kInterrupted},
    {EBADF, wsa::kNotSocket},
    {EACCES, wsa::kAccessDenied},
    {EPERM, wsa::kAccessDenied},
    {EFAULT, wsa::kBadAddress},
    {EINVAL, wsa::kInvalidArgument},
    {EMFILE, wsa::kTooManySockets},
    {ENFILE, wsa::kTooManySockets},
    {EWOULDBLOCK, wsa::kWouldBlock},
    {EINPROGRESS, wsa::kInProgress},
    {EALREADY, wsa::kAlready},
    {ENOTSOCK, wsa::kNotSocket},
    {EDESTADDRREQ, wsa::kDestinationRequired},
    {EMSGSIZE, wsa::kMessageSize},
    {EPROTOTYPE, wsa::kProtocolType},
    {ENOPROTOOPT, wsa::kNoProtocolOption},
    {EPROTONOSUPPORT, wsa::kProtocolNotSupported},
    {ESOCKTNOSUPPORT, wsa::kSocketTypeNotSupported},
    {EOPNOTSUPP, wsa::kOperationNotSupported},
    {EPFNOSUPPORT, wsa::kFamilyNotSupported},
    {EAFNOSUPPORT, wsa::kAddressFamilyNotSupported},
    {EADDRINUSE, wsa::kAddressInUse},
    {EADDRNOTAVAIL, wsa::kAddressNotAvailable},
    {ENETDOWN, wsa::kNetworkDown},
    {ENETUNREACH, wsa::kNetworkUnreachable},
    {ENETRESET, wsa::kNetworkReset},
    {ECONNABORTED, wsa::kConnectionAborted},
    {ECONNRESET, wsa::kConnectionReset},
    {ENOBUFS, wsa::kNoBufferSpace},
    {ENOMEM, wsa::kNoBufferSpace},
    {EISCONN, wsa::kAlreadyConnected},
    {ENOTCONN, wsa::kNotConnected},
    {EPIPE, wsa::kShutDown},
    {ESHUTDOWN, wsa::kShutDown},
    {ETIMEDOUT, wsa::kTimedOut},
    {ECONNREFUSED, wsa::kConnectionRefused},
    {ELOOP, wsa::kLoop},
    {ENAMETOOLONG, wsa::kNameTooLong},
    {EHOSTDOWN, wsa::kHostDown},
    {EHOSTUNREACH, wsa::kHostUnreachable},
};

// kInvalidSocket (all bits set) becomes -1 here, so a system call on it fails with EBADF, which
// the table reports as 10038.
int Fd(SocketHandle handle) {
    return static_cast<int>(handle);
}

// Records errno as the last socket error and gives the failure result.
int FailWithErrno() {
    // errno has to be read before any other library call can overwrite it, so call this directly
    // after the failing one.
    t_last_error = WinsockErrorFromErrno(errno);
    return -1;
}

// Sends and receives on a blocking socket with a time-out report EAGAIN when it runs out.
long TransferResult(long result) {
    // Zero passes through as a success: on a stream receive it means the peer closed its sending
    // side.
    if (result >= 0) return result;
    t_last_error =
        errno == EAGAIN || errno == EWOULDBLOCK ? wsa::kTimedOut : WinsockErrorFromErrno(errno);
    return -1;
}

// The port and address are copied byte for byte because both sides hold them in network order.
// memcpy is used since the byte array has no alignment guarantee for 16- or 32-bit reads.
sockaddr_in ToSockaddr(const SocketAddress& address) {
    sockaddr_in in{};
    std::uint16_t family = 0;
    std::memcpy(&family, address.data(), 2);
    in.sin_family = family == kAddressFamilyInet ? AF_INET : static_cast<sa_family_t>(family);
    std::memcpy(&in.sin_port, address.data() + 2, 2);
    std::memcpy(&in.sin_addr.s_addr, address.data() + 4, 4);
    return in;
}

// Writes the IPv4 family whatever sin_family holds, which lets MakeSocketAddress leave that field
// unset. The value initialisation supplies the 8 trailing zero bytes.
SocketAddress FromSockaddr(const sockaddr_in& in) {
    SocketAddress address{};
    const std::uint16_t family = kAddressFamilyInet;
    std::memcpy(address.data(), &family, 2);
    std::memcpy(address.data() + 2, &in.sin_port, 2);
    std::memcpy(address.data() + 4, &in.sin_addr.s_addr, 4);
    return address;
}

// Shared body of LocalAddress and PeerAddress, which differ only in the system call passed as
// `query`. `address` is written on success only.
int SocketName(SocketHandle handle, SocketAddress& address,
               int (*query)(int, sockaddr*, socklen_t*)) {
    sockaddr_in in{};
    socklen_t length = sizeof in;
    if (query(Fd(handle), reinterpret_cast<sockaddr*>(&in), &length) != 0) return FailWithErrno();
    address = FromSockaddr(in);
    return 0;
}

int IntOption(SocketHandle handle, int option, int& value) {
    socklen_t length = sizeof value;
    if (getsockopt(Fd(handle), SOL_SOCKET, option, &value, &length) != 0) return FailWithErrno();
    return 0;
}

// Reads the flags first and changes just O_NONBLOCK, so the descriptor's other status flags
// survive.
bool SetBlocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return fcntl(fd, F_SETFL, wanted) == 0;
}

struct StartupState {
    std::mutex lock;
    std::optional<SocketStartupAnswer> override_answer;
};

// Built on first use, which C++ makes thread-safe, so it is ready even for a caller that runs
// during static initialisation.
StartupState& Startup() {
    static StartupState state;
    return state;
}

}  // namespace

// For example, ECONNREFUSED gives 10061, while ENOENT is not in the table and comes back as its
// own number, 2.
std::uint32_t WinsockErrorFromErrno(int error_number) {
    for (const ErrnoMapping& mapping : kErrnoTable)
        if (mapping.error_number == error_number) return mapping.winsock;
    return static_cast<std::uint32_t>(error_number);
}

std::uint32_t LastSocketError() {
    return t_last_error;
}
void SetLastSocketError(std::uint32_t number) {
    t_last_error = number;
}

// Only the port is converted: port 80 is stored as the bytes 0x00 0x50. The address must already
// be in network order.
SocketAddress MakeSocketAddress(std::uint32_t address_network_order, std::uint16_t port) {
    sockaddr_in in{};
    in.sin_port = htons(port);
    in.sin_addr.s_addr = address_network_order;
    return FromSockaddr(in);
}

std::uint16_t AddressPort(const SocketAddress& address) {
    return ntohs(ToSockaddr(address).sin_port);
}

std::uint32_t AddressValue(const SocketAddress& address) {
    return ToSockaddr(address).sin_addr.s_addr;
}

std::optional<std::uint32_t> ParseDottedAddress(std::string_view text) {
    // inet_aton takes the same forms as the socket library's address parser; it needs the
    // text NUL-terminated and refuses an embedded NUL by stopping there, so copy it first.
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string copy(text);
    in_addr address{};
    if (inet_aton(copy.c_str(), &address) == 0) return std::nullopt;
    return address.s_addr;
}

std::string FormatDottedAddress(std::uint32_t address_network_order) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr address{};
    address.s_addr = address_network_order;
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// An empty name, an embedded NUL and a failed lookup all leave `found` null and so share one
// failure path. The resolver's own reason is dropped in favour of 11001.
std::string ResolveHostName(std::string_view name) {
    addrinfo* found = nullptr;
    if (!name.empty() && name.find('\0') == std::string_view::npos) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        // Without a socket type the resolver may list the same address once per type.
        hints.ai_socktype = SOCK_STREAM;
        const std::string copy(name);
        if (getaddrinfo(copy.c_str(), nullptr, &hints, &found) != 0) found = nullptr;
    }
    if (found == nullptr) {
        t_last_error = wsa::kHostNotFound;
        return {};
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    std::string dotted = FormatDottedAddress(in->sin_addr.s_addr);
    freeaddrinfo(found);
    return dotted;
}

std::optional<std::string> LocalHostName(std::size_t limit) {
    // The extra zero byte is never offered to gethostname, so the text stays terminated even if
    // the name fills all `limit` bytes.
    std::vector<char> name(limit + 1, '\0');
    if (gethostname(name.data(), limit) != 0) {
        FailWithErrno();
        return std::nullopt;
    }
    return std::string(name.data());
}

// Unlike ResolveHostName, a failure here leaves the last socket error alone.
std::optional<std::string> OfficialHostName(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    const std::string copy(name);
    if (getaddrinfo(copy.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
    std::optional<std::string> official;
    // The resolver puts the canonical name in the first entry of the list only. It must be copied
    // out before freeaddrinfo releases it.
    if (found->ai_canonname != nullptr && *found->ai_canonname != '\0')
        official = found->ai_canonname;
    freeaddrinfo(found);
    return official;
}

std::optional<std::string> HostNameOfAddress(std::uint32_t address_network_order) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = address_network_order;
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes an address without a name fail; otherwise the dotted number would come
    // back as if it were a host name.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, host, sizeof host,
                    nullptr, 0, NI_NAMEREQD) != 0)
        return std::nullopt;
    return std::string(host);
}

SocketHandle OpenSocket(int socket_type) {
    // The type goes to the system as it is, so kSocketStream and kSocketDatagram have to equal the
    // platform's numbers. SOCK_CLOEXEC keeps the descriptor from leaking into programs started
    // with exec.
    const int fd = socket(AF_INET, socket_type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        FailWithErrno();
        return kInvalidSocket;
    }
    return static_cast<SocketHandle>(fd);
}

int CloseSocket(SocketHandle handle) {
    return close(Fd(handle)) == 0 ? 0 : FailWithErrno();
}

// The descriptor stays open afterwards; CloseSocket is still needed to release it.
int ShutdownSocket(SocketHandle handle) {
    return shutdown(Fd(handle), SHUT_RDWR) == 0 ? 0 : FailWithErrno();
}

// Makes the socket non-blocking so that connect returns at once, then waits for the outcome with
// poll. The handle is not closed on failure or time-out; that remains the caller's job.
std::uint32_t ConnectWithin(SocketHandle handle, const SocketAddress& address, int timeout_ms) {
    const int fd = Fd(handle);
    const sockaddr_in in = ToSockaddr(address);
    if (!SetBlocking(fd, false)) return t_last_error = WinsockErrorFromErrno(errno);
    std::uint32_t result = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0) {
        if (errno != EINPROGRESS) {
            result = WinsockErrorFromErrno(errno);
        } else {
            pollfd wait{fd, POLLOUT, 0};
            int ready;
            do {
                // A negative time-out would make poll wait without limit, so it is raised to 0,
                // which checks once and returns.
                ready = poll(&wait, 1, std::max(timeout_ms, 0));
            } while (ready < 0 && errno == EINTR);
            if (ready == 0) {
                result = wsa::kWaitTimeout;
            } else if (ready < 0) {
                result = WinsockErrorFromErrno(errno);
            } else {
                // Poll wakes for a refused connection as well as a completed one. SO_ERROR tells
                // them apart: 0 means connected, ECONNREFUSED becomes 10061.
                int pending = 0;
                socklen_t length = sizeof pending;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) pending = errno;
                if (pending != 0) result = WinsockErrorFromErrno(pending);
            }
        }
    }
    // `result` already holds the translated error, so it does not matter that fcntl may change
    // errno here.
    SetBlocking(fd, true);
    if (result != 0) t_last_error = result;
    return result;
}

long SendBytes(SocketHandle handle, const char* data, std::size_t size) {
    // MSG_NOSIGNAL turns a send to a closed connection into EPIPE, reported as 10058; otherwise
    // SIGPIPE would by default end the process.
    return TransferResult(send(Fd(handle), data, size, MSG_NOSIGNAL));
}

long ReceiveBytes(SocketHandle handle, char* buffer, std::size_t size) {
    return TransferResult(recv(Fd(handle), buffer, size, 0));
}

long SendDatagram(SocketHandle handle, const char* data, std::size_t size,
                  const SocketAddress& to) {
    const sockaddr_in in = ToSockaddr(to);
    return TransferResult(sendto(Fd(handle), data, size, MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr*>(&in), sizeof in));
}

long ReceiveDatagram(SocketHandle handle, char* buffer, std::size_t size, SocketAddress& from) {
    sockaddr_in in{};
    socklen_t length = sizeof in;
    const long result = TransferResult(
        recvfrom(Fd(handle), buffer, size, 0, reinterpret_cast<sockaddr*>(&in), &length));
    // The sender's address is handed over on success only, so `from` keeps its old value after a
    // time-out.
    if (result >= 0) from = FromSockaddr(in);
    return result;
}

// Binding to port 0 lets the system pick a free port, which LocalAddress can then report.
int BindSocket(SocketHandle handle, const SocketAddress& address) {
    const sockaddr_in in = ToSockaddr(address);
    return bind(Fd(handle), reinterpret_cast<const sockaddr*>(&in), sizeof in) == 0
               ? 0
               : FailWithErrno();
}

int ListenSocket(SocketHandle handle, int backlog) {
    return listen(Fd(handle), backlog) == 0 ? 0 : FailWithErrno();
}

// Fails through FailWithErrno, not TransferResult, which is why an expired receive time-out shows
// as 10035 here and not as 10060.
SocketHandle AcceptSocket(SocketHandle handle) {
    const int fd = accept4(Fd(handle), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        FailWithErrno();
        return kInvalidSocket;
    }
    return static_cast<SocketHandle>(fd);
}

int LocalAddress(SocketHandle handle, SocketAddress& address) {
    return SocketName(handle, address, getsockname);
}

int PeerAddress(SocketHandle handle, SocketAddress& address) {
    return SocketName(handle, address, getpeername);
}

namespace {

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. Negative
// values become 0, which the system takes as no time-out.
int SetTimeoutOption(SocketHandle handle, int option, int timeout_ms) {
    const int ms = std::max(timeout_ms, 0);
    timeval limit{};
    limit.tv_sec = ms / 1000;
    limit.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    if (setsockopt(Fd(handle), SOL_SOCKET, option, &limit, sizeof limit) != 0)
        return FailWithErrno();
    return 0;
}

}  // namespace

int SetSocketTimeouts(SocketHandle handle, int timeout_ms) {
    for (const int option : {SO_RCVTIMEO, SO_SNDTIMEO})
        if (SetTimeoutOption(handle, option, timeout_ms) != 0) return -1;
    return 0;
}

int SetReceiveTimeout(SocketHandle handle, int timeout_ms) {
    return SetTimeoutOption(handle, SO_RCVTIMEO, timeout_ms);
}

int ReceiveBufferSize(SocketHandle handle, int& size) {
    return IntOption(handle, SO_RCVBUF, size);
}

int SendBufferSize(SocketHandle handle, int& size) {
    return IntOption(handle, SO_SNDBUF, size);
}

// Turned on with 0 seconds, closing a TCP connection discards unsent data and resets it.
int SetLinger(SocketHandle handle, bool on, int seconds) {
    linger value{};
    value.l_onoff = on ? 1 : 0;
    value.l_linger = seconds;
    return setsockopt(Fd(handle), SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0
               ? 0
               : FailWithErrno();
}

std::uint32_t SocketLibraryStartup(int major, int minor, SocketLibraryInfo& info) {
    {
        std::lock_guard guard(Startup().lock);
        if (const auto& answer = Startup().override_answer) {
            info = answer->granted;
            return answer->error;
        }
    }
    if (major < 1 || (major == 1 && minor < 1)) return wsa::kVersionNotSupported;
    rlimit files{};
    // Stays in force when getrlimit fails, as the zeroed struct then matches neither branch below.
    rlim_t limit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        limit = files.rlim_cur;
    else if (files.rlim_cur == RLIM_INFINITY)
        limit = std::numeric_limits<std::uint16_t>::max();
    info.major = 1;
    info.minor = 1;
    // The library reports its socket count in 16 bits.
    info.max_sockets =
        static_cast<int>(std::min<rlim_t>(limit, std::numeric_limits<std::uint16_t>::max()));
    return 0;
}

std::uint32_t SocketLibraryCleanup() {
    return 0;
}

void CancelBlockingCall() {}

// Passing an empty optional brings the normal version check back.
void OverrideSocketStartup(std::optional<SocketStartupAnswer> answer) {
    std::lock_guard guard(Startup().lock);
    Startup().override_answer = std::move(answer);
}

// Recursive, so a thread that already holds it can take it again, provided it unlocks as often as
// it locked. It is constructed on the first call.
std::recursive_mutex& ProcessLock() {
    static std::recursive_mutex lock;
    return lock;
}

}  // namespace tessel::platform
