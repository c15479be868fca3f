#pragma once
// The socket library stand-in: POSIX IPv4 sockets behind small calls that report failures the
// way the Windows socket library does, as a per-thread "last socket error" holding the Winsock
// error number. Also the library's start-up check and the process-wide lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tessel::platform {

using SocketHandle = std::uint32_t;
// The invalid handle: all bits set.
inline constexpr SocketHandle kInvalidSocket = 0xFFFFFFFFu;

// Socket types as the socket call takes them.
inline constexpr int kSocketStream = 1;
inline constexpr int kSocketDatagram = 2;
inline constexpr int kAddressFamilyInet = 2;

// Error numbers the socket library and the system report.
namespace wsa {
inline constexpr std::uint32_t kWaitTimeout = 258;  // a timed wait ran out (system number)
inline constexpr std::uint32_t kInterrupted = 10004;
inline constexpr std::uint32_t kBadHandle = 10009;
inline constexpr std::uint32_t kAccessDenied = 10013;
inline constexpr std::uint32_t kBadAddress = 10014;
inline constexpr std::uint32_t kInvalidArgument = 10022;
inline constexpr std::uint32_t kTooManySockets = 10024;
inline constexpr std::uint32_t kWouldBlock = 10035;
inline constexpr std::uint32_t kInProgress = 10036;
inline constexpr std::uint32_t kAlready = 10037;
inline constexpr std::uint32_t kNotSocket = 10038;
inline constexpr std::uint32_t kDestinationRequired = 10039;
inline constexpr std::uint32_t kMessageSize = 10040;
inline constexpr std::uint32_t kProtocolType = 10041;
inline constexpr std::uint32_t kNoProtocolOption = 10042;
inline constexpr std::uint32_t kProtocolNotSupported = 10043;
inline constexpr std::uint32_t kSocketTypeNotSupported = 10044;
inline constexpr std::uint32_t kOperationNotSupported = 10045;
inline constexpr std::uint32_t kFamilyNotSupported = 10046;
inline constexpr std::uint32_t kAddressFamilyNotSupported = 10047;
inline constexpr std::uint32_t kAddressInUse = 10048;
inline constexpr std::uint32_t kAddressNotAvailable = 10049;
inline constexpr std::uint32_t kNetworkDown = 10050;
inline constexpr std::uint32_t kNetworkUnreachable = 10051;
inline constexpr std::uint32_t kNetworkReset = 10052;
inline constexpr std::uint32_t kConnectionAborted = 10053;
inline constexpr std::uint32_t kConnectionReset = 10054;
inline constexpr std::uint32_t kNoBufferSpace = 10055;
inline constexpr std::uint32_t kAlreadyConnected = 10056;
inline constexpr std::uint32_t kNotConnected = 10057;
inline constexpr std::uint32_t kShutDown = 10058;
inline constexpr std::uint32_t kTimedOut = 10060;
inline constexpr std::uint32_t kConnectionRefused = 10061;
inline constexpr std::uint32_t kLoop = 10062;
inline constexpr std::uint32_t kNameTooLong = 10063;
inline constexpr std::uint32_t kHostDown = 10064;
inline constexpr std::uint32_t kHostUnreachable = 10065;
inline constexpr std::uint32_t kSystemNotReady = 10091;
inline constexpr std::uint32_t kVersionNotSupported = 10092;
inline constexpr std::uint32_t kNotInitialised = 10093;
inline constexpr std::uint32_t kHostNotFound = 11001;
inline constexpr std::uint32_t kTryAgain = 11002;
inline constexpr std::uint32_t kNoRecovery = 11003;
inline constexpr std::uint32_t kNoData = 11004;
}  // namespace wsa

// The Winsock number for a POSIX errno value; a value without a socket meaning keeps its own
// number, which stays below 10000 like the system's own error numbers.
std::uint32_t WinsockErrorFromErrno(int error_number);

// The calling thread's last socket error, as the library's "last error" call gives it.
std::uint32_t LastSocketError();
void SetLastSocketError(std::uint32_t number);

// An IPv4 socket address block of 16 bytes: family (16 bits, host order), port (16 bits,
// network order), address (32 bits, network order), 8 zero bytes.
using SocketAddress = std::array<std::uint8_t, 16>;
SocketAddress MakeSocketAddress(std::uint32_t address_network_order, std::uint16_t port);
std::uint16_t AddressPort(const SocketAddress& address);   // host order
std::uint32_t AddressValue(const SocketAddress& address);  // network order

// A dotted IPv4 address ("a.b.c.d", also the short forms "a.b.c", "a.b", "a") as a 32-bit
// address in network order; nothing when the text is not one.
std::optional<std::uint32_t> ParseDottedAddress(std::string_view text);
std::string FormatDottedAddress(std::uint32_t address_network_order);
// The first IPv4 address of a host name in dotted form; empty text (and the last socket error
// 11001) when it cannot be resolved, an empty name included.
std::string ResolveHostName(std::string_view name);
// This machine's host name, at most `limit` bytes; nothing on failure.
std::optional<std::string> LocalHostName(std::size_t limit);
// The official name the resolver gives for a host name; nothing when it cannot resolve it.
std::optional<std::string> OfficialHostName(std::string_view name);
// The official name of the host at an IPv4 address (network order) by reverse lookup; nothing
// when the lookup fails.
std::optional<std::string> HostNameOfAddress(std::uint32_t address_network_order);

// Socket calls. Each failure returns -1 (or kInvalidSocket) and sets the last socket error.
// A send or receive whose time-out ran out reports 10060.
SocketHandle OpenSocket(int socket_type);
int CloseSocket(SocketHandle handle);
int ShutdownSocket(SocketHandle handle);  // both directions
// Connects, waiting at most timeout_ms: 0 when connected, else the error number (258 when the
// attempt had not finished in time). The handle is blocking again afterwards.
std::uint32_t ConnectWithin(SocketHandle handle, const SocketAddress& address, int timeout_ms);
long SendBytes(SocketHandle handle, const char* data, std::size_t size);
long ReceiveBytes(SocketHandle handle, char* buffer, std::size_t size);
long SendDatagram(SocketHandle handle, const char* data, std::size_t size, const SocketAddress& to);
long ReceiveDatagram(SocketHandle handle, char* buffer, std::size_t size, SocketAddress& from);
int BindSocket(SocketHandle handle, const SocketAddress& address);
int ListenSocket(SocketHandle handle, int backlog);
// A would-be-blocking accept (the receive time-out ran out) reports 10035.
SocketHandle AcceptSocket(SocketHandle handle);
int LocalAddress(SocketHandle handle, SocketAddress& address);
int PeerAddress(SocketHandle handle, SocketAddress& address);
// Send and receive time-outs in milliseconds (0: none).
int SetSocketTimeouts(SocketHandle handle, int timeout_ms);
// The receive time-out alone, in milliseconds (0: none).
int SetReceiveTimeout(SocketHandle handle, int timeout_ms);
int ReceiveBufferSize(SocketHandle handle, int& size);
int SendBufferSize(SocketHandle handle, int& size);
int SetLinger(SocketHandle handle, bool on, int seconds);

// The socket library's start-up: asks for a version and reports what it grants.
struct SocketLibraryInfo {
    int major = 0;
    int minor = 0;
    int max_sockets = 0;
};
// 0 and the granted version and socket count, or the library's error number. The stand-in
// grants 1.1 and as many sockets as the open-file limit allows.
std::uint32_t SocketLibraryStartup(int major, int minor, SocketLibraryInfo& info);
// 0, or the error number (10036 while a blocking call is in progress).
std::uint32_t SocketLibraryCleanup();
void CancelBlockingCall();

// Replaces the library's answer to the start-up request, so that a test can make it refuse;
// nothing restores the real answer.
struct SocketStartupAnswer {
    std::uint32_t error = 0;
    SocketLibraryInfo granted;
};
void OverrideSocketStartup(std::optional<SocketStartupAnswer> answer);

// The process-wide lock, initialised with the socket library at start-up.
std::recursive_mutex& ProcessLock();

}  // namespace tessel::platform
