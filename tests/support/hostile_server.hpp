#pragma once
// Pieces of the tests that hold clients against hostile servers: short time-outs, the bound
// every call must end within, and long answers that a trickling server takes far longer than
// that bound to send.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/scripted_server.hpp"

namespace tessel::test {

// A step's budget is 100 ms x 3 = 300 ms.
inline constexpr int kShortTimeoutMs = 100;
inline constexpr int kShortRetries = 3;
// A call ends well within this, also on a loaded machine; a trickled answer below takes longer.
inline constexpr std::chrono::milliseconds kCallBound{2500};
// Trickled answers come one byte each 40 ms: each receive gets data long before its 100 ms
// time-out, so only a deadline over the whole step can end the wait.
inline constexpr int kTrickleMs = 40;

template <class Client>
void UseShortTimeouts(Client& client) {
    client.Timeout(kShortTimeoutMs);
    client.TimeoutRetries(kShortRetries);
}

template <class Call>
std::chrono::milliseconds TimeOf(Call&& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

// Runs `conversation` (server, cut) once for every cut through the answers of `script` from
// answer `first_answer` on, each against a server that closes at that cut.
template <class Conversation>
void ForEachCut(const std::vector<Step>& script, std::size_t first_answer,
                Conversation conversation) {
    for (const Cut& cut : CutsThroughAnswers(script)) {
        if (cut.answer < first_answer) continue;
        SCOPED_TRACE("cut at byte " + std::to_string(cut.offset));
        ServerOptions options;
        options.close_after = cut.offset;
        ScriptedServer server(script, options);
        conversation(server, cut);
        EXPECT_TRUE(server.Finish());
    }
}

// `start`, filled up with "x" to `length` bytes, and a line end.
inline std::string LongLine(std::string_view start, std::size_t length) {
    std::string line(start);
    if (line.size() < length) line.append(length - line.size(), 'x');
    return line + "\r\n";
}

}  // namespace tessel::test
