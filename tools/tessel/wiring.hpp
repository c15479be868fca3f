#pragma once
// The tool's calls into the library, one function per step a command needs. Everything around
// them (options, passwords, files, output) lives elsewhere; these only talk to CSmtp, CPop,
// CImap and CEmail and translate their results.

#include "options.hpp"
#include "output.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessel {
class CMailAbstract;
}

namespace tessel::tool {

// A message to compose: the options and the bodies already read, with CR LF line ends.
struct MessageInput {
    ComposeOptions options;
    std::string text;
    std::string html;
};

struct Credentials {
    std::string user;
    std::string password;
    std::string token;  // the XOAUTH2 bearer token (--auth xoauth2)
};

// Receives the status notifications (status code, information); empty when -v is off.
using StatusSink = std::function<void(std::uint32_t, std::string_view)>;

template <typename T>
using Outcome = std::variant<T, Failure>;

// The TLS mode, trust and log-on method of the command line (the token for --auth xoauth2).
void ApplySecurity(CMailAbstract& client, const SecurityOptions& security, const std::string& token);

// The message text EncodeEmail builds.
Outcome<std::string> ComposeMessage(const MessageInput& input);
// Composes and sends with SendMail; credentials switch SecureSMTP (AUTH LOGIN, or the method
// of --auth) on.
std::optional<Failure> SendMessage(const MessageInput& input, const ServerAddress& server,
                                   const std::optional<Credentials>& credentials,
                                   const StatusSink& status, const SecurityOptions& security = {});
// Decodes a message text (CR LF line ends), which CEmail takes over; saves the attachments
// when a directory is given.
// `overwrite`: files of the same name are replaced (else each takes a free name).
Outcome<DecodedMessage> DecodeMessage(std::string raw, const std::string& save_dir,
                                      bool overwrite = false);
Outcome<MailboxResult> RunPopCommand(const PopOptions& options, const Credentials& credentials,
                                     const StatusSink& status);
Outcome<MailboxResult> RunImapCommand(const ImapOptions& options, const Credentials& credentials,
                                      const StatusSink& status);

}  // namespace tessel::tool
