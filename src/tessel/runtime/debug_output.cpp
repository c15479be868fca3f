/*
 * Passes debug lines to one process-wide sink guarded by a mutex. The channel is built on first
 * use and reads the environment only then, so a later change of the variable has no effect;
 * SetDebugSink swaps the sink under the same lock.
 */
#include "tessel/runtime/debug_output.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace tessel {

namespace {

void WriteLine(std::FILE* out, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

DebugSink SinkFromEnvironment() {
    const char* target = std::getenv("TESSEL_DEBUG_OUTPUT");
    return DebugSinkFor(target ? target : "");
}

struct Channel {
    std::mutex lock;
    DebugSink sink = SinkFromEnvironment();
};

Channel& TheChannel() {
    static Channel channel;
    return channel;
}

}  // namespace

DebugSink DebugSinkFor(std::string_view target) {
    if (target.empty()) return {};
    if (target == "stderr") return [](std::string_view line) { WriteLine(stderr, line); };
    return [path = std::string(target)](std::string_view line) {
        // Opened anew for each line; the line is dropped when the file cannot be opened.
        if (std::FILE* out = std::fopen(path.c_str(), "a")) {
            WriteLine(out, line);
            std::fclose(out);
        }
    };
}

void DebugOutput(std::string_view line) {
    Channel& channel = TheChannel();
    std::lock_guard guard(channel.lock);
    if (!channel.sink) return;
    try {
        // Runs with the lock held, which keeps lines from different threads apart; a sink must
        // therefore not call DebugOutput or SetDebugSink.
        channel.sink(line);
    } catch (...) {
        // The channel never fails its caller.
    }
}

DebugSink SetDebugSink(DebugSink sink) {
    Channel& channel = TheChannel();
    std::lock_guard guard(channel.lock);
    std::swap(channel.sink, sink);
    return sink;
}

}  // namespace tessel
