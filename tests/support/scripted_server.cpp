#include "support/scripted_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace tessel::test {

namespace {

// Shows bytes with their control characters spelled out, for failure messages.
std::string Printable(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\0')
            out += "\\0";
        else
            out += c;
    }
    return out;
}

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A loopback listening socket on a free port.
int ListenOnLoopback(int backlog, std::uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("test server: no socket");
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("test server: cannot listen on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    return fd;
}

int ConnectToLoopback(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(port);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("test server: cannot connect to its own port");
    return fd;
}

std::string Describe(const Step& step) {
    switch (step.kind) {
        case Step::Kind::Expect:
            return "Expect(\"" + Printable(step.bytes) + "\")";
        case Step::Kind::ReadUntil:
            return "ReadUntil(\"" + Printable(step.bytes) + "\")";
        case Step::Kind::Send:
            return "Send";
        case Step::Kind::Pause:
            return "Pause";
        case Step::Kind::Close:
            return "Close";
        case Step::Kind::Reset:
            return "Reset";
        case Step::Kind::StartTls:
            return "StartTls";
        case Step::Kind::EndWithoutNotify:
            return "EndWithoutNotify";
    }
    return "?";
}

}  // namespace

Step Expect(std::string bytes) {
    return Step{Step::Kind::Expect, std::move(bytes), {}, 0};
}
Step ReadUntil(std::string mark) {
    return Step{Step::Kind::ReadUntil, std::move(mark), {}, 0};
}
Step Send(std::string bytes) {
    return Step{Step::Kind::Send, {}, {std::move(bytes)}, 0};
}
Step SendSplit(std::vector<std::string> parts, int pause_ms) {
    return Step{Step::Kind::Send, {}, std::move(parts), pause_ms};
}
Step SendTrickled(std::string_view bytes, int pause_ms, std::size_t piece) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        parts.emplace_back(bytes.substr(at, piece));
    return SendSplit(std::move(parts), pause_ms);
}

std::vector<Cut> CutsThroughAnswers(const std::vector<Step>& script) {
    std::vector<Cut> cuts;
    std::size_t before = 0;
    std::size_t answer = 0;
    for (const Step& step : script) {
        if (step.kind != Step::Kind::Send) continue;
        std::size_t length = 0;
        for (const std::string& part : step.parts) length += part.size();
        for (const std::size_t at : {std::size_t{0}, length / 2, length - 1})
            if (at < length && (cuts.empty() || cuts.back().offset < before + at))
                cuts.push_back({before + at, answer});
        before += length;
        ++answer;
    }
    return cuts;
}

Step Pause(int milliseconds) {
    return Step{Step::Kind::Pause, {}, {}, milliseconds};
}
Step Close() {
    return Step{Step::Kind::Close, {}, {}, 0};
}
Step Reset() {
    return Step{Step::Kind::Reset, {}, {}, 0};
}
Step StartTls(const TlsIdentity& identity) {
    return Step{Step::Kind::StartTls, identity.chain_file, {identity.key_file}, 0};
}
Step EndWithoutNotify() {
    return Step{Step::Kind::EndWithoutNotify, {}, {}, 0};
}

// The server's TLS end: its context and the session on the accepted connection.
struct ScriptedServer::Tls {
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    ~Tls() {
        SSL_free(ssl);
        SSL_CTX_free(context);
    }
};

ScriptedServer::ScriptedServer(std::vector<Step> script, ServerOptions options)
    : script_(std::move(script)), options_(options) {
    listen_fd_ = ListenOnLoopback(1, port_);
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("test server: no pipe");
    thread_ = std::thread([this] { Run(); });
}

ScriptedServer::~ScriptedServer() {
    Finish();
    close(listen_fd_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
}

bool ScriptedServer::Finish() {
    if (thread_.joinable()) {
        const char stop = 's';
        [[maybe_unused]] const ssize_t written = write(stop_pipe_[1], &stop, 1);
        thread_.join();
    }
    std::lock_guard guard(lock_);
    if (!finished_) {
        finished_ = true;
        for (const std::string& failure : failures_) ADD_FAILURE() << failure;
    }
    return completed_ && failures_.empty();
}

std::string ScriptedServer::Received() const {
    std::lock_guard guard(lock_);
    return received_;
}

void ScriptedServer::Fail(std::string message) {
    std::lock_guard guard(lock_);
    failures_.push_back("scripted server: " + std::move(message));
}

// Waits until fd is readable; false when the wait ran out or Finish() was called (after which
// only what is already there is read).
bool ScriptedServer::WaitReadable(int fd, int timeout_ms) {
    if (tls_ && tls_->ssl != nullptr && SSL_pending(tls_->ssl) > 0) return true;
    pollfd waits[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int ready;
    do {
        ready = poll(waits, 2, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    if ((waits[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return true;
    // Stopped: the client is done; take only what has already arrived.
    pollfd now{fd, POLLIN, 0};
    return poll(&now, 1, 0) > 0;
}

// Reads what is there into received_; false at end of stream, on error or when nothing came.
bool ScriptedServer::ReadMore(int fd, int timeout_ms) {
    if (!WaitReadable(fd, timeout_ms)) return false;
    char buffer[65536];
    const ssize_t n =
        tls_ ? SSL_read(tls_->ssl, buffer, sizeof buffer) : recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    std::lock_guard guard(lock_);
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::string ScriptedServer::Pending(std::size_t limit) const {
    std::lock_guard guard(lock_);
    return received_.substr(consumed_, limit);
}

std::size_t ScriptedServer::PendingSize() const {
    std::lock_guard guard(lock_);
    return received_.size() - consumed_;
}

// Takes the pending bytes up to and including `mark` when it has arrived; `searched` remembers
// how far earlier calls looked, so that each call searches only the new bytes.
bool ScriptedServer::TakeThrough(std::string_view mark, std::size_t& searched) {
    std::lock_guard guard(lock_);
    const std::string_view rest = std::string_view(received_).substr(consumed_);
    const std::size_t from = searched > mark.size() ? searched - mark.size() : 0;
    const std::size_t end = rest.find(mark, from);
    searched = rest.size();
    if (end == std::string_view::npos) return false;
    consumed_ += end + mark.size();
    return true;
}

bool ScriptedServer::RunStep(int fd, const Step& step, std::size_t index) {
    const std::string where = "step " + std::to_string(index + 1) + " " + Describe(step);
    switch (step.kind) {
        case Step::Kind::Expect: {
            while (PendingSize() < step.bytes.size())
                if (!ReadMore(fd, options_.wait_ms)) break;
            const std::string got = Pending(step.bytes.size());
            if (got != step.bytes) {
                Fail(where + ": received \"" + Printable(got) + "\"");
                return false;
            }
            std::lock_guard guard(lock_);
            consumed_ += step.bytes.size();
            return true;
        }
        case Step::Kind::ReadUntil: {
            std::size_t searched = 0;
            while (!TakeThrough(step.bytes, searched))
                if (!ReadMore(fd, options_.wait_ms)) {
                    Fail(where + ": mark never came; received \"" +
                         Printable(Pending(std::string::npos)) + "\"");
                    return false;
                }
            return true;
        }
        case Step::Kind::Send:
            for (std::size_t i = 0; i < step.parts.size(); ++i) {
                if (i > 0 && !Sleep(step.milliseconds)) {
                    ended_ = true;
                    return true;
                }
                // A cut or a client that went away ends the writing, not the script.
                if (!Write(fd, step.parts[i])) return true;
            }
            return true;
        case Step::Kind::Pause:
            Sleep(step.milliseconds);
            return true;
        case Step::Kind::Close:
            if (tls_) SSL_shutdown(tls_->ssl);
            shutdown(fd, SHUT_WR);
            return true;
        case Step::Kind::EndWithoutNotify:
            shutdown(fd, SHUT_WR);
            return true;
        case Step::Kind::StartTls:
            return AcceptTls(fd, step);
        case Step::Kind::Reset: {
            // Closing with a zero linger time sends a reset instead of an orderly end.
            const linger abort_now{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
            return true;
        }
    }
    return false;
}

// False when the client went away; what it missed shows in its own results.
bool ScriptedServer::WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = tls_ ? SSL_write(tls_->ssl, bytes.data(), static_cast<int>(bytes.size()))
                               : send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool ScriptedServer::AcceptTls(int fd, const Step& step) {
    auto tls = std::make_unique<Tls>();
    tls->context = SSL_CTX_new(TLS_server_method());
    if (tls->context == nullptr ||
        SSL_CTX_use_certificate_chain_file(tls->context, step.bytes.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls->context, step.parts.at(0).c_str(), SSL_FILETYPE_PEM) !=
            1) {
        Fail("StartTls: cannot load " + step.bytes);
        return false;
    }
    tls->ssl = SSL_new(tls->context);
    SSL_set_fd(tls->ssl, fd);
    // A client that never answers must not hold the server for longer than any other wait.
    timeval limit{options_.wait_ms / 1000, (options_.wait_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const int accepted = SSL_accept(tls->ssl);
    ERR_clear_error();
    if (accepted != 1) return false;  // the client refused: its own results tell
    tls_ = std::move(tls);
    return true;
}

bool ScriptedServer::Sleep(int milliseconds) {
    pollfd stop{stop_pipe_[0], POLLIN, 0};
    return poll(&stop, 1, milliseconds) == 0;
}

std::string ScriptedServer::Encrypted(std::string_view bytes) {
    // SSL_write into memory: the connection's own BIO is set aside and put back.
    SSL* ssl = tls_->ssl;
    BIO* connection = SSL_get_wbio(ssl);
    BIO_up_ref(connection);
    BIO* memory = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl, memory);
    if (!bytes.empty()) SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    char* data = nullptr;
    const long size = BIO_get_mem_data(memory, &data);
    std::string records(data, static_cast<std::size_t>(std::max(size, 0L)));
    SSL_set0_wbio(ssl, connection);
    return records;
}

bool ScriptedServer::Write(int fd, std::string_view bytes) {
    if (ended_) return false;
    const bool cutting = options_.close_after != std::string::npos &&
                         bytes.size() >= options_.close_after - sent_;
    if (cutting) bytes = bytes.substr(0, options_.close_after - sent_);
    bool written = true;
    const bool trickling = options_.trickle_ms > 0;
    // Under TLS a trickle goes out below the records: each record comes in pieces.
    const bool raw = trickling && tls_ != nullptr;
    std::string records;
    if (raw) {
        sent_ += bytes.size();
        records = Encrypted(bytes);
        bytes = records;
    }
    const std::size_t piece =
        trickling ? std::max<std::size_t>(options_.trickle_bytes, 1) : bytes.size();
    for (std::size_t at = 0; written && at < bytes.size(); at += piece) {
        if (at > 0 && !Sleep(options_.trickle_ms)) {
            ended_ = true;
            return false;
        }
        const std::string_view part = bytes.substr(at, piece);
        if (raw) {
            written = send(fd, part.data(), part.size(), MSG_NOSIGNAL) ==
                      static_cast<ssize_t>(part.size());
            continue;
        }
        sent_ += part.size();
        written = WriteAll(fd, part);
    }
    if (cutting) {
        if (tls_) SSL_shutdown(tls_->ssl);
        shutdown(fd, SHUT_WR);
        ended_ = true;
        return false;
    }
    return written;
}

// After the script: record whatever else the client sends until it closes or the test stops us.
void ScriptedServer::DrainUntilStopped(int fd) {
    while (ReadMore(fd, options_.wait_ms)) {
    }
}

void ScriptedServer::Run() {
    // A write to a client that has gone must fail, not end the test program (OpenSSL writes
    // without MSG_NOSIGNAL); the signal is blocked for this thread only.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    pollfd waits[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(waits, 2, options_.wait_ms) <= 0 || (waits[0].revents & POLLIN) == 0) {
        if (!script_.empty()) Fail("no client connected");
        return;
    }
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        Fail(std::string("accept failed: ") + std::strerror(errno));
        return;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = true;
    bool reset = false;
    for (std::size_t i = 0; i < script_.size() && ok && !reset && !ended_; ++i) {
        ok = RunStep(fd, script_[i], i);
        reset = script_[i].kind == Step::Kind::Reset;
    }
    if (!reset) DrainUntilStopped(fd);
    close(fd);
    std::lock_guard guard(lock_);
    completed_ = ok;
}

UnansweredPort::UnansweredPort() {
    // With a backlog of 0 the queue holds one connection; the filler takes it, so the kernel
    // drops the handshakes of every later connect until someone accepts.
    listen_fd_ = ListenOnLoopback(0, port_);
    filler_fd_ = ConnectToLoopback(port_);
}

UnansweredPort::~UnansweredPort() {
    close(filler_fd_);
    close(listen_fd_);
}

}  // namespace tessel::test
