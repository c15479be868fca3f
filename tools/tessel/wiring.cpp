#include "wiring.hpp"

// TO WIRE: each function below still has to call the library (CEmail / EncodeEmail, CSmtp,
// CPop, CImap). Until then it reports that plainly and the command exits with kExitFailed.

namespace tessel::tool {
namespace {

Failure NotWired(std::string action) {
    return {std::move(action), {}, 0, "this build of the tool is not connected to the library yet"};
}

}  // namespace

Outcome<std::string> ComposeMessage(const MessageInput&) { return NotWired("compose"); }

std::optional<Failure> SendMessage(const MessageInput&, const ServerAddress&,
                                   const std::optional<Credentials>&, const StatusSink&) {
    return NotWired("send");
}

Outcome<DecodedMessage> DecodeMessage(const std::string&, const std::string&) {
    return NotWired("decode");
}

Outcome<MailboxResult> RunPopCommand(const PopOptions&, const Credentials&, const StatusSink&) {
    return NotWired("pop");
}

Outcome<MailboxResult> RunImapCommand(const ImapOptions&, const Credentials&, const StatusSink&) {
    return NotWired("imap");
}

}  // namespace tessel::tool
