#pragma once
// Clients whose status notifications, and those of their sockets, reach the tool's sink.

#include "wiring.hpp"

#include "tessel/net/socket.hpp"

#include <memory>
#include <utility>

namespace tessel::tool {

// A socket that hands its status notifications to the tool's sink.
class ReportingSocket final : public CSocket {
  public:
    explicit ReportingSocket(StatusSink sink) : sink_(std::move(sink)) { AnnounceStart(); }

    Value InternetStatus(std::uint32_t, std::uint32_t code, std::string_view text,
                         std::uint32_t) override {
        sink_(code, text);
        return Value(true);
    }

  private:
    StatusSink sink_;
};

// A client whose own notifications and those of its socket reach the sink; without a sink it
// is the plain client.
template <class Client>
class Reporting : public Client {
  public:
    template <class... Args>
    explicit Reporting(StatusSink sink, Args&&... args)
        : Client(std::forward<Args>(args)...), sink_(std::move(sink)) {
        AttachReportingSocket();
    }

    bool Open() override {
        const bool was_open = this->lOpen;
        if (Client::Open() && !was_open) AttachReportingSocket();
        return this->lOpen;
    }

    Value InternetStatus(std::uint32_t, std::uint32_t code, std::string_view text,
                         std::uint32_t) override {
        if (sink_) sink_(code, text);
        return Value(true);
    }

  private:
    // Swaps the socket the base opened for one that reports, with the same settings.
    void AttachReportingSocket() {
        if (!sink_ || !this->oSocket) return;
        auto socket = std::make_shared<ReportingSocket>(sink_);
        if (socket->Status() != CSocket::kIdle) return;
        socket->Timeout(Value(this->oSocket->Timeout()));
        socket->TimeoutRetries(Value(this->oSocket->TimeoutRetries()));
        this->oSocket = std::move(socket);
    }

    StatusSink sink_;
};

}  // namespace tessel::tool
