#pragma once
// The debugger output channel: one text line at a time; silent when nothing listens; never
// fails. The sink is replaceable; by default it is off unless TESSEL_DEBUG_OUTPUT names
// "stderr" or a file to append to.

#include <functional>
#include <string_view>

namespace tessel {

using DebugSink = std::function<void(std::string_view line)>;

// Writes one line to the channel.
void DebugOutput(std::string_view line);
// Replaces the sink (an empty function silences the channel); returns the previous one.
DebugSink SetDebugSink(DebugSink sink);
// The sink for a target as TESSEL_DEBUG_OUTPUT names it: "stderr", a file path to append to, or
// empty for none.
DebugSink DebugSinkFor(std::string_view target);

}  // namespace tessel
