#include "wiring.hpp"

#include "io.hpp"
#include "reporting.hpp"

#include "tessel/mail/imap.hpp"
#include "tessel/mail/pop.hpp"
#include "tessel/mail/smtp.hpp"
#include "tessel/message/charset_text.hpp"
#include "tessel/message/codecs.hpp"
#include "tessel/message/email.hpp"
#include "tessel/message/file_save.hpp"
#include "tessel/net/socket.hpp"
#include "tessel/runtime/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <type_traits>
#include <utility>

namespace tessel::tool {
namespace {

// The text parts of a multipart/mixed message, laid out as EncodeEmail lays them out, from the
// preamble up to the line end before the first attachment's delimiter.
std::string MixedTextParts(const CEmail& email) {
    constexpr std::string_view kPlain =
        "Content-Type: text/plain; charset=iso-8859-1;\r\nContent-Transfer-Encoding: 7bit\r\n\r\n";
    constexpr std::string_view kHtml =
        "Content-Type: text/html; charset=iso-8859-1;\r\nContent-Transfer-Encoding: 7bit\r\n\r\n";
    const std::string outer = "--" + email.Boundary() + "\r\n";
    const std::string inner = "--" + email.SubBoundary();
    std::string parts = "This is a multi-part message in MIME format.\r\n\r\n" + outer;
    if (email.cHTML.empty()) {
        parts.append(kPlain).append(email.cText).append("\r\n\r\n");
        return parts;
    }
    parts += "Content-Type: multipart/alternative;\r\n     boundary=\"" + email.SubBoundary() +
             "\"\r\n\r\n";
    parts.append(inner).append("\r\n").append(kPlain).append(email.cText).append("\r\n\r\n");
    parts.append(inner).append("\r\n").append(kHtml).append(email.cHTML).append("\r\n\r\n");
    parts.append(inner).append("--\r\n");
    return parts;
}

// The error text EncodeAttachment gives for a file it cannot attach; empty for one it can.
std::string StreamingFileError(const std::string& path) {
    struct stat st {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool opened = fd >= 0 && ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    if (fd >= 0) ::close(fd);
    if (!opened) return "Could not open " + path;
    return st.st_size == 0 ? "Nil length file: " + path : std::string();
}

// Sends a message with attachments through the streaming operations: the header block, the
// text parts, then each attachment read from its file and encoded piece by piece, so that
// neither a file nor the message is ever whole in memory.
class StreamingSmtp final : public Reporting<CSmtp> {
  public:
    using Reporting<CSmtp>::Reporting;

    bool SendStreamed(const std::vector<std::string>& files) {
        nProtocolState = kStateConnecting;
        error_ = 0;
        if (!Email()) return false;
        if (!Connect(Value(RemoteHost()))) {
            Close();
            return false;
        }
        nProtocolState = kStateSending;
        if (!SendHeaderInfo() || !__StartData()) return __StopSending(false);
        // SendRaw applies the data phase's transparency itself.
        bool sent = SendHeader(true) && SendRaw(MixedTextParts(*Email()));
        for (const std::string& file : files) sent = sent && SendAttachedFile(file);
        // The end-of-data mark brings the line end of the closing delimiter.
        sent = sent && SendRaw("--" + Email()->Boundary() + "--");
        if (!sent) return __StopSending(false);
        __StopSending(true);
        // Only a rejected end-of-data mark means the server did not take the message.
        return Error() != kErrorEndOfData;
    }
};

Failure ClientFailure(std::string action, const CMailAbstract& client) {
    return {std::move(action), client.ReplyString(), client.Error(), client.ErrorMsg()};
}

// Remembers the last command a client sent (from its "S: ..." notifications), passing every
// notification on to the -v printer when there is one.
struct StepTracker {
    std::shared_ptr<std::string> last_command = std::make_shared<std::string>();
    StatusSink Wrap(StatusSink inner) const {
        return [last = last_command, inner = std::move(inner)](std::uint32_t code,
                                                               std::string_view text) {
            if (text.starts_with("S: ")) {
                const std::string_view line = text.substr(3);
                *last = std::string(line.substr(0, line.find_first_of(" \r\n")));
            }
            if (inner) inner(code, text);
        };
    }
};

// A server that accepted and then fell silent: the step it left unanswered.
Failure NamingTheSilentStep(Failure failure, const StepTracker& steps,
                            const ServerAddress& server) {
    if (failure.error != platform::wsa::kTimedOut) return failure;
    const std::string where = server.host + ":" + std::to_string(server.port);
    failure.reply.clear();
    failure.error_text = steps.last_command->empty()
                             ? "the server at " + where + " sent no greeting in time"
                             : "the server at " + where + " did not answer " +
                                   *steps.last_command + " in time";
    return failure;
}

Failure UnresolvedHost(const ServerAddress& server) {
    return {"connect to " + server.host, {}, 0, "the host name cannot be resolved"};
}

std::string JoinAddresses(const std::vector<std::string>& addresses) {
    std::string list;
    for (const auto& address : addresses) list += (list.empty() ? "" : ";") + address;
    return list;
}

// The message's properties and texts, without its attachments.
std::shared_ptr<CEmail> EmailOf(const MessageInput& input) {
    const ComposeOptions& options = input.options;
    auto email = std::make_shared<CEmail>();
    email->FromAddress(Value(options.from));
    email->FromName(Value(options.from_name));
    email->Subject(Value(options.subject));
    email->cDestList = JoinAddresses(options.to);
    email->cCCList = JoinAddresses(options.cc);
    email->cBCCList = JoinAddresses(options.bcc);
    email->cText = input.text;
    email->cHTML = input.html;
    return email;
}

Outcome<std::shared_ptr<CEmail>> BuildEmail(const MessageInput& input) {
    auto email = EmailOf(input);
    for (const auto& path : input.options.attachments) {
        if (auto error = email->EncodeAttachment(path); !error.empty())
            return Failure{"attach " + path, {}, 0, std::move(error)};
    }
    email->EncodeEmail();
    return email;
}

// The bytes a uuencoded attachment decodes to, counted by decoding into the null device.
std::uint64_t UUDecodedSize(std::string_view content) {
    const std::size_t begin = FindUUBegin(content);
    const std::size_t line_end = begin == 0 ? 0 : text::AtFrom(text::kCRLF, content, begin);
    if (line_end == 0) return 0;
    std::FILE* sink = std::fopen("/dev/null", "wb");
    if (sink == nullptr) return 0;
    const std::size_t size = UUDecodeLines(text::SubStr(content, line_end + 2), sink);
    std::fclose(sink);
    return size;
}

std::uint64_t DecodedSize(std::string_view content, int encoding) {
    switch (encoding) {
        case kEncodingBase64:
            return Base64DecodedSize(content);
        case kEncodingQP:
            return QPDecodeText(content).size();
        case kEncodingUU:
            return UUDecodedSize(content);
        default:
            return content.size();
    }
}

std::string_view EntryView(const Array& entries, std::size_t index) {
    return index < entries.size() && entries[index].IsString()
               ? entries[index].AsStringView()
               : std::string_view();
}
std::string EntryText(const Array& entries, std::size_t index) {
    return std::string(EntryView(entries, index));
}

Outcome<DecodedMessage> Describe(CEmail& email, const std::string& save_dir, bool overwrite) {
    DecodedMessage message;
    message.from_address = email.FromAddress();
    // Names and subjects as a reader shows them: encoded words decoded to UTF-8.
    message.from_name = text::TrimRight(DecodeHeaderText(email.FromName()));
    message.to = SplitAddressList(DecodeHeaderText(email.cDestList));
    message.cc = SplitAddressList(DecodeHeaderText(email.cCCList));
    message.subject = DecodeHeaderText(email.Subject());
    message.date = email.DateTimeStamp();
    message.text = email.cText;
    message.html = email.cHTML;
    for (std::size_t n = 0; n < email.aAttachments.size(); ++n) {
        AttachmentInfo info;
        // The record's name (raw text, encoded words decoded for showing), else what the
        // part header's RFC 2231 parameters say.
        const std::string_view raw_name = EntryView(email.aAttachmentNames, n);
        info.name = raw_name.empty() ? AttachmentFileName(EntryView(email.aAttachHeaders, n))
                                     : DecodeHeaderText(raw_name);
        info.content_id = EntryText(email.aContentID, n);
        info.encoding = EncodingCode(email.GetEncoding(EntryView(email.aAttachHeaders, n)));
        message.attachments.push_back(std::move(info));
    }
    const auto count_size = [&](std::size_t n) {
        auto& info = message.attachments[n];
        info.size = DecodedSize(EntryView(email.aAttachments, n), info.encoding);
    };
    if (save_dir.empty()) {
        for (std::size_t n = 0; n < message.attachments.size(); ++n) count_size(n);
        return message;
    }
    const std::string dir = save_dir.ends_with('/') ? save_dir : save_dir + "/";
    for (std::size_t n = 0; n < message.attachments.size(); ++n) {
        auto& info = message.attachments[n];
        // Two attachments of one name, or a file already there: the next free name, unless
        // the caller wants files replaced.
        info.saved_as = FreeFileName(dir, info.name, overwrite);
        // The saver itself never replaces a file (it would ask, and the answer is no).
        std::error_code ignored;
        if (overwrite) std::filesystem::remove(dir + info.saved_as, ignored);
        // A saved attachment's size is the file's (no second pass over the content). The
        // savers report the bytes they wrote, so an empty attachment reads as a failure.
        const bool saved =
            email.SaveAttachment(dir, info.saved_as, static_cast<std::int64_t>(n) + 1);
        std::error_code unknown;
        if (saved) info.size = std::filesystem::file_size(dir + info.saved_as, unknown);
        if (!saved || unknown) count_size(n);
        if (!saved && info.size > 0)
            return Failure{"save attachment " + std::to_string(n + 1) + " (" + info.name + ")",
                           {},
                           email.Error(),
                           "cannot write " + dir + info.saved_as};
    }
    return message;
}

// How each client shows that a step did what was asked.
bool StatusRead(CPop&, const Value& status) {
    return status.IsString();
}
bool StatusRead(CImap&, const Value& status) {
    if (!status.IsString()) return false;
    // The reply ends with the tagged completion line: "<tag> OK ...".
    const std::string_view reply = text::TrimWhite(status.AsString());
    const std::size_t last_break = text::RAt(text::kCRLF, reply);
    const std::string_view last = last_break == 0 ? reply : text::SubStr(reply, last_break + 2);
    return text::StartsWithNoCase(text::After(last, " "), "OK");
}
bool MessageFetched(CPop& pop, const Value& number) {
    pop.GetMail(number);
    return pop.CheckReply() && pop.ReceiveBytes > 0;
}
bool MessageFetched(CImap& imap, const Value& number) {
    return imap.GetMail(number);
}

// A listing is empty on failure and on an empty mailbox; only the latter leaves the bare
// terminator line as the reply. Each row is {number, size or unique id}.
template <typename Row>
Outcome<MailboxResult> Listing(const CPop& pop, const Array& rows, const char* action) {
    if (rows.empty() && pop.ReplyString() != ".\r\n") return ClientFailure(action, pop);
    std::vector<Row> entries;
    for (const Value& entry : rows) {
        if (!entry.IsArray() || entry.AsArray().empty()) continue;
        const Array& row = entry.AsArray();
        entries.push_back({static_cast<std::uint32_t>(row[0].AsInt()), EntryText(row, 1)});
    }
    return MailboxResult(std::move(entries));
}

// The message as the server sent it, written to the file as it arrives without decoding. The
// file takes its name only when the message came whole; a link there is replaced, not followed.
Outcome<MailboxResult> SaveRawMessage(CPop& client, const MailboxOptions& options) {
    const std::string which = " " + std::to_string(options.number);
    StagedFile file(options.raw_file);
    if (file.File() == nullptr)
        return Failure{"save message" + which, {}, 0,
                       "cannot write " + options.raw_file + ": " + std::strerror(errno)};
    int write_cause = 0;
    std::uint64_t written = 0;
    const auto write = [&](std::string_view piece) {
        if (std::fwrite(piece.data(), 1, piece.size(), file.File()) == piece.size()) {
            written += piece.size();
            return true;
        }
        write_cause = errno;
        return false;
    };
    if (!client.StreamRawMail(Value(options.number), write)) {
        file.Abandon();
        if (write_cause != 0)
            return Failure{"save message" + which, {}, 0,
                           "cannot write " + options.raw_file + ": " + std::strerror(write_cause)};
        return ClientFailure("fetch message" + which, client);
    }
    if (!file.Commit())
        return Failure{"save message" + which, {}, 0,
                       "cannot write " + options.raw_file + ": " + std::strerror(errno)};
    return SavedMessage{options.number, options.raw_file, written};
}

template <class Client>
Outcome<MailboxResult> RunLoggedOn(Client& client, const MailboxOptions& options) {
    const Value number(options.number);
    const std::string which = " " + std::to_string(options.number);
    switch (options.command) {
        case MailboxCommand::kStatus:
            if (!StatusRead(client, client.GetStatus()))
                return ClientFailure("read the status", client);
            return MailboxStatus{client.MailCount(), client.TotalBytes()};
        case MailboxCommand::kList:
            return Listing<ListEntry>(client, client.ListMail(), "list");
        case MailboxCommand::kIds:
            return Listing<IdEntry>(client, client.ListMailIds(), "list the ids");
        case MailboxCommand::kInfo: {
            const Array info = client.GetMailInfo(number);
            if (info.size() < 4) return ClientFailure("read the header of message" + which, client);
            return MailInfo{EntryText(info, 0), EntryText(info, 1),
                            DecodeHeaderText(EntryView(info, 2)),
                            DecodeHeaderText(EntryView(info, 3))};
        }
        case MailboxCommand::kGet: {
            if (!options.raw_file.empty()) return SaveRawMessage(client, options);
            if (!MessageFetched(client, number))
                return ClientFailure("fetch message" + which, client);
            auto decoded = Describe(*client.Email(), options.save_dir, options.overwrite);
            if (auto* failure = std::get_if<Failure>(&decoded)) return std::move(*failure);
            return MailboxResult(std::get<DecodedMessage>(std::move(decoded)));
        }
        case MailboxCommand::kDelete:
            if (!client.DeleteMail(number)) return ClientFailure("delete message" + which, client);
            return Deletion{options.number, std::is_base_of_v<CImap, Client>};
    }
    return Failure{"run the command", {}, 0, "unknown command"};
}

template <class Client>
Outcome<MailboxResult> RunOnMailbox(Client& client, const MailboxOptions& options,
                                    const StepTracker& steps) {
    if (client.RemoteHost().empty()) return UnresolvedHost(options.server);
    client.RemotePort(Value(options.server.port));
    if (!client.Logon()) {
        auto failure = NamingTheSilentStep(
            ClientFailure("log on as " + options.user + " at " + options.server.host + ":" +
                              std::to_string(options.server.port),
                          client),
            steps, options.server);
        client.Close();
        return failure;
    }
    auto result = RunLoggedOn(client, options);
    // The server applies deletions when the session ends, and says in its reply whether it
    // could (POP3 answers "-ERR some deleted messages not removed" when not).
    const bool ended = client.Disconnect() && client.CheckReply();
    client.Close();
    if (!ended && options.command == MailboxCommand::kDelete &&
        !std::holds_alternative<Failure>(result))
        return ClientFailure("end the session", client);
    return result;
}

}  // namespace

Outcome<std::string> ComposeMessage(const MessageInput& input) {
    auto email = BuildEmail(input);
    if (auto* failure = std::get_if<Failure>(&email)) return std::move(*failure);
    return std::get<std::shared_ptr<CEmail>>(email)->cRaw;
}

std::optional<Failure> SendMessage(const MessageInput& input, const ServerAddress& server,
                                   const std::optional<Credentials>& credentials,
                                   const StatusSink& status, const SecurityOptions& security) {
    const auto& files = input.options.attachments;
    std::shared_ptr<CEmail> email;
    if (files.empty()) {
        auto built = BuildEmail(input);
        if (auto* failure = std::get_if<Failure>(&built)) return std::move(*failure);
        email = std::get<std::shared_ptr<CEmail>>(built);
    } else {
        // The files are judged as EncodeAttachment judges them before anything is sent.
        for (const auto& path : files)
            if (auto error = StreamingFileError(path); !error.empty())
                return Failure{"attach " + path, {}, 0, std::move(error)};
        email = EmailOf(input);
    }
    const StepTracker steps;
    StreamingSmtp smtp(steps.Wrap(status), Value(email), Value(server.host), Value(server.port));
    if (smtp.RemoteHost().empty()) return UnresolvedHost(server);
    ApplySecurity(smtp, security, credentials ? credentials->token : std::string());
    if (credentials) {
        smtp.UserName(Value(credentials->user));
        smtp.Password(Value(credentials->password));
        smtp.SecureSMTP(Value(true));
    }
    if (!(files.empty() ? smtp.SendMail() : smtp.SendStreamed(files)))
        return NamingTheSilentStep(
            ClientFailure("send via " + server.host + ":" + std::to_string(server.port), smtp),
            steps, server);
    return std::nullopt;
}

Outcome<DecodedMessage> DecodeMessage(std::string raw, const std::string& save_dir,
                                      bool overwrite) {
    if (raw.empty()) return Failure{"decode", {}, 0, "the message is empty"};
    CEmail email(std::move(raw));
    return Describe(email, save_dir, overwrite);
}

Outcome<MailboxResult> RunPopCommand(const PopOptions& options, const Credentials& credentials,
                                     const StatusSink& status) {
    const StepTracker steps;
    Reporting<CPop> pop(steps.Wrap(status), Value(options.server.host), Value(credentials.user),
                        Value(credentials.password), Value(options.server.port));
    ApplySecurity(pop, options.security, credentials.token);
    return RunOnMailbox(pop, options, steps);
}

Outcome<MailboxResult> RunImapCommand(const ImapOptions& options, const Credentials& credentials,
                                      const StatusSink& status) {
    const StepTracker steps;
    Reporting<CImap> imap(steps.Wrap(status), Value(options.server.host), Value(credentials.user),
                          Value(credentials.password));
    imap.Mailbox(Value(options.mailbox));
    ApplySecurity(imap, options.security, credentials.token);
    return RunOnMailbox(imap, options, steps);
}

void ApplySecurity(CMailAbstract& client, const SecurityOptions& security,
                   const std::string& token) {
    const std::int32_t mode = security.tls == TlsChoice::kImplicit   ? kTlsImplicit
                              : security.tls == TlsChoice::kStartTls ? kTlsStartTls
                                                                     : kTlsNone;
    client.TlsMode(Value(mode));
    client.TlsVerify(Value(!security.insecure));
    if (!security.ca_file.empty()) client.TlsCaFile(Value(security.ca_file));
    client.AuthMechanism(Value(security.auth));
    client.AuthToken(Value(token));
}

}  // namespace tessel::tool
