#pragma once
// A data port for FTP tests beside the scripted control server: it listens on 127.0.0.1, takes
// one data connection and either sends its bytes and closes (a download or a listing) or keeps
// what the client sends until the client closes (an upload). Every wait is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_server.hpp"

#include <gtest/gtest.h>

namespace tessel::test {

// The control connection's log-on as the engine makes it: greeting, USER tess, PASS s3cret, and
// the PWD that tells the engine the directory it starts in.
inline std::vector<Step> Logon() {
    return {Send("220 ready\r\n"),
            Expect("USER tess\r\n"),
            Send("331 Password please\r\n"),
            Expect("PASS s3cret\r\n"),
            Send("230 Logged in\r\n"),
            Expect("PWD\r\n"),
            Send("257 \"/\" is the current directory\r\n")};
}

class FtpDataPort {
  public:
    enum class Mode { Send, Receive };

    static constexpr int kWaitMs = 5000;

    // `wait_ms` bounds the wait for the client's connection; with `trickle_ms` the bytes go out
    // (or are taken in) `piece` at a time, that far apart.
    explicit FtpDataPort(Mode mode, std::string bytes = {}, int wait_ms = kWaitMs,
                         int trickle_ms = 0, std::size_t piece = 1)
        : mode_(mode),
          bytes_(std::move(bytes)),
          wait_ms_(wait_ms),
          trickle_ms_(trickle_ms),
          piece_(piece) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (trickle_ms_ > 0 && mode_ == Mode::Receive) {
            // A small window, so that a slow reader holds the sender back.
            const int size = static_cast<int>(piece_);
            ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_fd_, 1) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "data port could not listen";
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~FtpDataPort() {
        if (thread_.joinable()) thread_.join();
        if (listen_fd_ >= 0) ::close(listen_fd_);
    }
    FtpDataPort(const FtpDataPort&) = delete;
    FtpDataPort& operator=(const FtpDataPort&) = delete;

    std::uint16_t port() const { return port_; }
    // The passive-mode reply that names this port (at `host`, "127,0,0,1" by default).
    std::string PassiveReply(const std::string& host = "127,0,0,1") const {
        return "227 Entering Passive Mode (" + host + "," + std::to_string(port_ / 256) + "," +
               std::to_string(port_ % 256) + ").\r\n";
    }
    // Waits for the connection to end; what the client sent and whether it connected at all.
    std::string Received() {
        if (thread_.joinable()) thread_.join();
        return received_;
    }
    bool Connected() {
        if (thread_.joinable()) thread_.join();
        return connected_;
    }

  private:
    static bool Readable(int fd, int wait_ms = kWaitMs) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, wait_ms) == 1;
    }
    void Run() {
        if (!Readable(listen_fd_, wait_ms_)) return;
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        connected_ = true;
        if (mode_ == Mode::Send) {
            std::size_t sent = 0;
            while (sent < bytes_.size()) {
                if (trickle_ms_ > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(trickle_ms_));
                const std::size_t piece =
                    trickle_ms_ > 0 ? std::min(piece_, bytes_.size() - sent) : bytes_.size() - sent;
                const ssize_t n = ::send(fd, bytes_.data() + sent, piece, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
        } else {
            std::vector<char> buffer(trickle_ms_ > 0 ? piece_ : 4096);
            while (Readable(fd)) {
                if (trickle_ms_ > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(trickle_ms_));
                const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) break;
                received_.append(buffer.data(), static_cast<std::size_t>(n));
            }
        }
        ::close(fd);
    }

    Mode mode_;
    std::string bytes_;
    int wait_ms_;
    int trickle_ms_;
    std::size_t piece_;
    std::string received_;
    bool connected_ = false;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace tessel::test
