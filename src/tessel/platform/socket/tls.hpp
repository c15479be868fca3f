#pragma once
// TLS on OpenSSL 3 for a connected socket: a client session per connection with SNI, TLS 1.2
// at least, the peer's certificate chain and host name checked by default, close_notify on the
// way out. Sends and receives report like the plain socket calls (-1 and the last socket
// error; 10060 when the socket's time-out ran out).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tessel/platform/socket/socket.hpp"
#include "tessel/runtime/value.hpp"

namespace tessel::platform {

// Whom a TLS client trusts. One set of settings serves mail, news, HTTP and FTP. With neither a
// CA file nor a CA folder the system's trust store is used (OpenSSL's default paths).
struct TlsTrustSettings {
    // Check the peer's certificate chain and its host name. Off only when a caller says so.
    bool verify_peer = true;
    // A PEM file of trusted CA certificates, used instead of the system store.
    std::string ca_file;
    // A folder of CA certificates under their hash names (c_rehash), instead of the system store.
    std::string ca_folder;
};

// The TLS properties of a client object (mail, news, HTTP, FTP): TlsMode 0 none, 1 TLS from
// the first byte, 2 TLS required after a plain greeting (STARTTLS, STLS, AUTH TLS); the trust
// settings. A setter takes a value of its own kind only and returns the property's value.
class TlsChoices {
  public:
    std::int32_t TlsMode() const { return mode_; }
    std::int32_t TlsMode(const Value& mode);
    bool TlsVerify() const { return trust_.verify_peer; }
    bool TlsVerify(const Value& verify);
    const std::string& TlsCaFile() const { return trust_.ca_file; }
    const std::string& TlsCaFile(const Value& path);
    const std::string& TlsCaFolder() const { return trust_.ca_folder; }
    const std::string& TlsCaFolder(const Value& path);
    const TlsTrustSettings& TlsTrust() const { return trust_; }

  private:
    std::int32_t mode_ = 0;
    TlsTrustSettings trust_;
};

// Error numbers of TLS failures: the Internet error numbers of the same meaning.
namespace tls_error {
inline constexpr std::uint32_t kCertificateDate = 12037;   // expired or not yet valid
inline constexpr std::uint32_t kHostNameMismatch = 12038;  // not issued for the host asked for
inline constexpr std::uint32_t kUnknownAuthority = 12045;  // no trusted CA issued it
inline constexpr std::uint32_t kChannel = 12157;           // any other TLS failure
}  // namespace tls_error

// Why a TLS step failed: one of the numbers above (or 10060 for a handshake that ran out of
// time) and a text that says why, e.g. "certificate verify failed: host name mismatch".
struct TlsFailure {
    std::uint32_t number = 0;
    std::string text;
};

class TlsSession {
  public:
    // The TLS handshake on a connected socket, bounded by `budget_ms` in all; `host` is the
    // name the caller asked for (a name, or an IPv4/IPv6 address text), sent as SNI when it is
    // a name and checked against the certificate when verifying. Nothing on failure, with the
    // cause in `failure`. Bytes already waiting on the socket are discarded first: the peer
    // sends nothing between its go-ahead and the handshake, so they can only be injected.
    static std::unique_ptr<TlsSession> Start(SocketHandle handle, const TlsTrustSettings& trust,
                                             std::string_view host, int budget_ms,
                                             TlsFailure& failure);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // As SendBytes and ReceiveBytes. Receive gives 0 only after the peer's close_notify; a
    // connection that ends without one is a failure (kChannel), so that a reply cut off by an
    // attacker or a crash never looks complete.
    long Send(const char* data, std::size_t size);
    // With `wait_ms` (0 and up) the whole receive waits no longer than that, however the
    // record trickles in (10060 when it runs out); without it the socket's time-out applies to
    // each piece of the record.
    long Receive(char* buffer, std::size_t size, int wait_ms = -1);
    // Sends close_notify once (bounded by the socket's send time-out); does not wait for the
    // peer's.
    void CloseNotify();
    // The cause of the last failed Send or Receive.
    const TlsFailure& LastFailure() const { return last_failure_; }
    // "TLSv1.3" and the like.
    std::string ProtocolName() const;

  private:
    struct State;
    explicit TlsSession(std::unique_ptr<State> state);
    long Fail(int result);
    std::unique_ptr<State> state_;
    TlsFailure last_failure_;
};

// The failure text of a certificate check that OpenSSL reports by its verify result code.
TlsFailure VerifyFailure(long verify_result);

}  // namespace tessel::platform
