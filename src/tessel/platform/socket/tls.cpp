/*
 * Runs client TLS over an already connected socket and translates OpenSSL's results into
 * socket-style return values and error numbers. Start builds a context and a session, ties them to
 * the descriptor through a small custom BIO, and drives the handshake to a deadline. Only then
 * does a TlsSession exist for Send, Receive and CloseNotify, which share one State. Failed reads
 * and writes go through Fail, which decides whether the connection can still be used and records
 * the cause. The descriptor stays the caller's: nothing here closes it, so it has to outlive the
 * session.
 */
#include "tessel/platform/socket/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <utility>

namespace tessel::platform {

namespace {

constexpr std::string_view kVerifyFailed = "certificate verify failed: ";
// With read-ahead on, one receive can fetch up to 262,144 bytes, room for about fifteen full 16 KB
// records with their overhead.
constexpr std::size_t kReadAheadBytes = 256 * 1024;

int Fd(SocketHandle handle) {
    return static_cast<int>(handle);
}

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a connection the peer
// has closed; this one sends with MSG_NOSIGNAL like the plain socket calls.
int BioWrite(BIO* bio, const char* data, int size) {
    // The descriptor is stored in the BIO's data pointer itself, so there is nothing to allocate
    // or free per connection.
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    const ssize_t sent = send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    // The retry flag is what turns a -1 into SSL_ERROR_WANT_WRITE. Without it SSL_get_error
    // reports a hard failure, and a mere time-out or signal would end the session. On a blocking
    // socket EAGAIN means that the socket's send time-out ran out.
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(bio);
    return static_cast<int>(sent);
}

int BioRead(BIO* bio, char* buffer, int size) {
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    const ssize_t got = recv(fd, buffer, static_cast<std::size_t>(size), 0);
    // A result of 0, the peer's end of stream, sets no retry flag, so it is never mistaken for a
    // wait.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(bio);
    return static_cast<int>(got);
}

// OpenSSL flushes the BIO during the handshake and takes anything but success as a failure, so
// flush must give 1 although nothing is buffered here. Other commands are answered as unsupported.
long BioControl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
    // A BIO that is not marked as initialized refuses reads and writes.
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* SocketBioMethod() {
    // Built once, on first use, and kept for the life of the process: BIO type indexes are a
    // limited supply, so taking a new one per connection would use them up. Initialization of a
    // local static is thread-safe.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tessel socket");
        BIO_meth_set_write(m, BioWrite);
        BIO_meth_set_read(m, BioRead);
        BIO_meth_set_ctrl(m, BioControl);
        BIO_meth_set_create(m, BioCreate);
        return m;
    }();
    return method;
}

bool SetBlocking(int fd, bool blocking) {
    // The current flags are read first so that only O_NONBLOCK changes. On failure errno is left
    // from fcntl, and Start reports it.
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    return fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

bool IsAddressText(const std::string& host) {
    in6_addr scratch{};
    return inet_pton(AF_INET, host.c_str(), &scratch) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
}

// Whatever the peer sent before the handshake starts.
void DiscardWaiting(int fd) {
    char scratch[4096];
    // MSG_DONTWAIT ends the loop with -1 as soon as nothing is waiting, even on a blocking socket.
    while (recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
}

// The reason of the oldest error on OpenSSL's queue, or `fallback`; empties the queue.
std::string QueuedErrorText(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? std::string(reason) : std::string(fallback);
}

TlsFailure ChannelFailure(std::string text) {
    return {tls_error::kChannel, std::move(text)};
}

TlsFailure TimedOut(std::string text) {
    return {wsa::kTimedOut, std::move(text)};
}

}  // namespace

std::int32_t TlsChoices::TlsMode(const Value& mode) {
    // A number outside 0 to 2 is ignored like a value of another kind: after mode 1, passing 3
    // leaves and returns 1.
    if (mode.IsNumber() && mode.AsInt() >= 0 && mode.AsInt() <= 2)
        mode_ = static_cast<std::int32_t>(mode.AsInt());
    return mode_;
}

bool TlsChoices::TlsVerify(const Value& verify) {
    if (verify.IsLogical()) trust_.verify_peer = verify.AsBool();
    return trust_.verify_peer;
}

const std::string& TlsChoices::TlsCaFile(const Value& path) {
    if (path.IsString()) trust_.ca_file = path.AsString();
    return trust_.ca_file;
}

const std::string& TlsChoices::TlsCaFolder(const Value& path) {
    if (path.IsString()) trust_.ca_folder = path.AsString();
    return trust_.ca_folder;
}

// Sorts OpenSSL's many verify codes into four error numbers. An expired certificate, for instance,
// gives 12037 with OpenSSL's own wording after the common prefix.
TlsFailure VerifyFailure(long verify_result) {
    switch (verify_result) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return {tls_error::kHostNameMismatch,
                    std::string(kVerifyFailed) + "host name mismatch"};
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
            return {tls_error::kCertificateDate,
                    std::string(kVerifyFailed) + X509_verify_cert_error_string(verify_result)};
        // In all of these the chain does not reach a trusted issuer: the certificate signed
        // itself, its root is not in the store, or an intermediate one was not supplied.
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return {tls_error::kUnknownAuthority,
                    std::string(kVerifyFailed) + X509_verify_cert_error_string(verify_result)};
        default:
            return ChannelFailure(std::string(kVerifyFailed) +
                                  X509_verify_cert_error_string(verify_result));
    }
}

struct TlsSession::State {
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    int fd = -1;  // the connection under the session's own BIO
    // After a fatal error OpenSSL must not be called again for this connection.
    bool broken = false;
    bool notified = false;
    // Both calls accept null, so a State abandoned halfway through Start is released correctly.
    // SSL_free also frees the attached BIO.
    ~State() {
        SSL_free(ssl);
        SSL_CTX_free(context);
    }
};

TlsSession::TlsSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here and not in the header, because unique_ptr needs the complete State to delete it.
TlsSession::~TlsSession() = default;

std::unique_ptr<TlsSession> TlsSession::Start(SocketHandle handle, const TlsTrustSettings& trust,
                                              std::string_view host, int budget_ms,
                                              TlsFailure& failure) {
    const int fd = Fd(handle);
    const std::string name(host);
    // OpenSSL skips the name check when the expected name is empty, so a valid certificate for any
    // host would pass. Verification without a name is therefore refused before any traffic.
    if (trust.verify_peer && name.empty()) {
        failure = ChannelFailure("TLS needs the server's host name to check its certificate");
        return nullptr;
    }
    DiscardWaiting(fd);
    ERR_clear_error();
    // Owned from the start, so each early return below frees whatever has been created so far.
    auto state = std::make_unique<State>();
    state->context = SSL_CTX_new(TLS_client_method());
    if (state->context == nullptr) {
        failure = ChannelFailure("TLS unavailable: " + QueuedErrorText("no client context"));
        return nullptr;
    }
    SSL_CTX* context = state->context;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // Partial writes let SSL_write return after one record: a Send of 100,000 bytes may report
    // 16,384, and the caller must send the rest. The second mode lets a write be repeated from a
    // buffer at another address, as long as its contents are the same.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Records are read several at a time, not header and body in a receive each.
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_default_read_buffer_len(context, kReadAheadBytes);
    if (trust.verify_peer) {
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        const bool own_store = !trust.ca_file.empty() || !trust.ca_folder.empty();
        // Null means "not given", whereas an empty string would be taken as a path. A folder is
        // only searched during verification, so one that lacks the right certificate passes here
        // and fails in the handshake as an unknown issuer.
        const int loaded =
            own_store ? SSL_CTX_load_verify_locations(
                            context, trust.ca_file.empty() ? nullptr : trust.ca_file.c_str(),
                            trust.ca_folder.empty() ? nullptr : trust.ca_folder.c_str())
                      : SSL_CTX_set_default_verify_paths(context);
        if (loaded != 1) {
            failure = ChannelFailure(
                "TLS trust store cannot be read: " +
                (own_store ? (trust.ca_file.empty() ? trust.ca_folder : trust.ca_file)
                           : std::string("system default")) +
                " (" + QueuedErrorText("unreadable") + ")");
            return nullptr;
        }
    } else {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    }
    state->ssl = SSL_new(context);
    // Created only once the session exists, so the single null test below covers both.
    BIO* bio = state->ssl != nullptr ? BIO_new(SocketBioMethod()) : nullptr;
    if (bio == nullptr) {
        failure = ChannelFailure("TLS unavailable: " + QueuedErrorText("no session"));
        return nullptr;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    state->fd = fd;
    SSL* ssl = state->ssl;
    // The same BIO serves both directions and the session takes over its one reference, so it must
    // not be freed separately.
    SSL_set_bio(ssl, bio, bio);
    const bool address = IsAddressText(name);
    // SNI carries names only, never address literals.
    if (!address && !name.empty()) SSL_set_tlsext_host_name(ssl, name.c_str());
    if (trust.verify_peer) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // An address must match an IP entry of the certificate, a host name its DNS names, so each
        // needs its own call.
        const int set = address ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                                : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
        if (set != 1) {
            failure = ChannelFailure("TLS cannot check the host name " + name);
            return nullptr;
        }
    }

    // The handshake runs non-blocking so that the whole of it, however many round trips,
    // stays within the budget.
    if (!SetBlocking(fd, false)) {
        failure = {WinsockErrorFromErrno(errno), "TLS handshake: the socket cannot be set up"};
        return nullptr;
    }
    // The steady clock keeps the budget independent of changes to the system time. A negative
    // budget counts as 0, which still allows one attempt before the time-out.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(budget_ms, 0));
    bool done = false;
    failure = {};
    while (!done) {
        const int result = SSL_connect(ssl);
        if (result == 1) {
            done = true;
            break;
        }
        const int error = SSL_get_error(ssl, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            // The verify result is consulted first because the error queue only holds a general
            // reason for a rejected certificate. It counts only when verifying, since OpenSSL can
            // record a problem here even when it was told not to act on it.
            const long verified = SSL_get_verify_result(ssl);
            if (trust.verify_peer && verified != X509_V_OK)
                failure = VerifyFailure(verified);
            else if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
                failure = ChannelFailure("TLS handshake failed: the server closed the connection");
            else
                failure =
                    ChannelFailure("TLS handshake failed: " + QueuedErrorText("protocol error"));
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // The cast drops fractions, so less than one millisecond left counts as expired.
        if (left <= 0) {
            failure = TimedOut("TLS handshake timed out");
            break;
        }
        pollfd wait{fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        const int ready = poll(&wait, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready == 0) {
            failure = TimedOut("TLS handshake timed out");
            break;
        }
        // After a signal the loop tries again, with the remaining time worked out afresh from the
        // same deadline.
        if (ready < 0 && errno != EINTR) {
            failure = {WinsockErrorFromErrno(errno), "TLS handshake: the wait failed"};
            break;
        }
    }
    // Done on success and failure alike: Send, and Receive without a wait, rely on a blocking
    // socket with its own time-outs.
    SetBlocking(fd, true);
    ERR_clear_error();
    if (!done) {
        SetLastSocketError(failure.number);
        return nullptr;
    }
    return std::unique_ptr<TlsSession>(new TlsSession(std::move(state)));
}

// Must directly follow the failed OpenSSL call, while its error queue and errno are intact. A
// time-out leaves the session usable for another try; the other outcomes mark it broken. Returns
// -1 so that callers can pass the result straight on.
long TlsSession::Fail(int result) {
    const int error = SSL_get_error(state_->ssl, result);
    const int saved_errno = errno;
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        last_failure_ = TimedOut("TLS time-out");
    } else if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && saved_errno != 0) {
        state_->broken = true;
        last_failure_ = {WinsockErrorFromErrno(saved_errno), "TLS connection failed"};
    } else {
        state_->broken = true;
        // Peeked, not taken, because QueuedErrorText still needs the entry for its text.
        const unsigned long code = ERR_peek_error();
        const bool cut = code == 0 || ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
        last_failure_ = cut ? ChannelFailure("TLS connection cut off without close_notify")
                            : ChannelFailure("TLS failure: " + QueuedErrorText("protocol error"));
    }
    ERR_clear_error();
    SetLastSocketError(last_failure_.number);
    return -1;
}

long TlsSession::Send(const char* data, std::size_t size) {
    if (state_->broken || state_->notified) {
        // A broken session repeats the number of its original failure; one closed by CloseNotify
        // with no earlier failure reports kShutDown.
        SetLastSocketError(last_failure_.number != 0 ? last_failure_.number : wsa::kShutDown);
        return -1;
    }
    // Answered here because a 0 from SSL_write would be treated as a failure below.
    if (size == 0) return 0;
    ERR_clear_error();
    errno = 0;
    const int sent =
        SSL_write(state_->ssl, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    return sent > 0 ? sent : Fail(sent);
}

long TlsSession::Receive(char* buffer, std::size_t size, int wait_ms) {
    if (state_->broken) {
        SetLastSocketError(last_failure_.number);
        return -1;
    }
    // An empty buffer gives 0 as well, so a caller that reads 0 as the end of the stream must
    // offer at least one byte.
    if (size == 0) return 0;
    const int length = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    if (wait_ms < 0) {
        ERR_clear_error();
        errno = 0;
        const int got = SSL_read(state_->ssl, buffer, length);
        if (got > 0) return got;
        if (SSL_get_error(state_->ssl, got) == SSL_ERROR_ZERO_RETURN) return 0;  // close_notify
        return Fail(got);
    }
    // A record may come in many pieces: the wait bounds the whole read, not each piece, so
    // that a peer trickling one record cannot hold the caller.
    const int fd = state_->fd;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    SetBlocking(fd, false);
    int got = 0;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        // Read before polling: read-ahead may already hold whole records inside OpenSSL, and poll
        // would not see them. With a wait of 0 this makes one attempt on what is already there.
        got = SSL_read(state_->ssl, buffer, length);
        if (got > 0) break;
        const int error = SSL_get_error(state_->ssl, got);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // The last SSL result is still "want read" or "want write", so Fail reports a time-out.
        // The part of the record received so far stays in the session for the next Receive.
        if (left <= 0) break;
        pollfd wait{fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        if (poll(&wait, 1, static_cast<int>(std::min<long long>(left, INT_MAX))) < 0 &&
            errno != EINTR)
            break;
    }
    // Switching the socket back may overwrite errno, which Fail needs to tell a socket error from
    // a cut-off stream.
    const int saved_errno = errno;
    SetBlocking(fd, true);
    errno = saved_errno;
    if (got > 0) return got;
    if (SSL_get_error(state_->ssl, got) == SSL_ERROR_ZERO_RETURN) return 0;  // close_notify
    return Fail(got);
}

void TlsSession::CloseNotify() {
    if (state_->broken || state_->notified) return;
    // Set before the attempt, so a failed one is not repeated. From here on Send refuses, while
    // Receive can still collect what the peer has left to send.
    state_->notified = true;
    ERR_clear_error();
    // One call sends our close_notify and returns; a second would wait for the peer's. The result
    // is dropped, and clearing the queue keeps an error from being blamed on a later call.
    SSL_shutdown(state_->ssl);
    ERR_clear_error();
}

std::string TlsSession::ProtocolName() const {
    return SSL_get_version(state_->ssl);
}

}  // namespace tessel::platform
