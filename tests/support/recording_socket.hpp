#pragma once
// A socket that records its status notifications, and a helper that connects one to a scripted
// server. Header only: the test target links tessel_net itself.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/scripted_server.hpp"
#include "tessel/net/socket.hpp"

namespace tessel::test {

struct StatusNote {
    std::uint32_t code;
    std::string text;
    std::uint32_t length;
    friend bool operator==(const StatusNote&, const StatusNote&) = default;
    friend std::ostream& operator<<(std::ostream& out, const StatusNote& note) {
        return out << "{" << note.code << ", \"" << note.text << "\", " << note.length << "}";
    }
};

class StatusRecordingSocket : public CSocket {
  public:
    using CSocket::__SetErrorVars;
    using CSocket::CSocket;

    Value InternetStatus(std::uint32_t, std::uint32_t code, std::string_view text,
                         std::uint32_t length) override {
        notes.push_back(StatusNote{code, std::string(text), length});
        return true;
    }
    std::vector<std::uint32_t> Codes() const {
        std::vector<std::uint32_t> codes;
        for (const StatusNote& note : notes) codes.push_back(note.code);
        return codes;
    }
    std::vector<StatusNote> notes;
};

// A recording socket connected to the server with the given time-outs, its notes cleared.
inline std::shared_ptr<StatusRecordingSocket> ConnectTo(const ScriptedServer& server,
                                                        int timeout_ms = 500, int retries = 10) {
    auto socket = std::make_shared<StatusRecordingSocket>();
    socket->Timeout(timeout_ms);
    socket->TimeoutRetries(retries);
    EXPECT_TRUE(socket->Connect("127.0.0.1", server.port()));
    socket->notes.clear();
    return socket;
}

}  // namespace tessel::test
