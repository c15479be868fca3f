#pragma once
// One function per command of the tool; each takes its parsed options and returns the exit code.

#include "options.hpp"

#include <iosfwd>

namespace tessel::tool {

int RunDemo(const DemoOptions& options, std::ostream& out, std::ostream& err);
int RunSend(const SendOptions& options, std::ostream& out, std::ostream& err);
int RunMimeEncode(const MimeEncodeOptions& options, std::ostream& out, std::ostream& err);
int RunMimeDecode(const MimeDecodeOptions& options, std::ostream& out, std::ostream& err);
int RunPop(const PopOptions& options, std::ostream& out, std::ostream& err);
int RunImap(const ImapOptions& options, std::ostream& out, std::ostream& err);

int RunCommand(const Command& command, std::ostream& out, std::ostream& err);

}  // namespace tessel::tool
