#pragma once
// Shared pieces of the POP3 and IMAP client tests: a socket that records the lines it
// announces, a client that records its own notifications, and script joining.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/scripted_server.hpp"
#include "tessel/net/socket.hpp"
#include "tessel/runtime/value.hpp"

namespace tessel::test {

// A plain socket whose send notifications ("S: " + line) are kept.
class RecordingSocket : public CSocket {
  public:
    std::vector<std::string> announced;
    Value InternetStatus(std::uint32_t, std::uint32_t code, std::string_view text,
                         std::uint32_t) override {
        if (code == 31) announced.emplace_back(text);
        return Value(true);
    }
};

// A client whose own notifications are kept as "code text".
template <class Client>
class RecordingClient : public Client {
  public:
    using Client::Client;
    std::vector<std::string> notes;
    Value InternetStatus(std::uint32_t, std::uint32_t code, std::string_view text,
                         std::uint32_t) override {
        notes.push_back(std::to_string(code) + " " + std::string(text));
        return Value(true);
    }
};

// Gives the client a recording socket (with the client's time-out) and returns it.
template <class Client>
std::shared_ptr<RecordingSocket> RecordSends(Client& client) {
    auto socket = std::make_shared<RecordingSocket>();
    socket->Timeout(client.Timeout());
    client.oSocket = socket;
    return socket;
}

inline std::vector<Step> Script(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> steps;
    for (const auto& part : parts) steps.insert(steps.end(), part.begin(), part.end());
    return steps;
}

}  // namespace tessel::test
