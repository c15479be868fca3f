#include "tessel/mail/imap.hpp"

#include <algorithm>
#include <charconv>

#include "tessel/message/charset_text.hpp"
#include "tessel/message/codecs.hpp"
#include "tessel/runtime/registry.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel {

namespace {

using text::kCRLF;

constexpr std::string_view kMask = "****";

// The length announced by a literal marker "{n}" that ends a line; nothing for other lines.
std::optional<std::size_t> LiteralLength(std::string_view line) {
    if (!line.ends_with('}')) return std::nullopt;
    const std::size_t open = line.rfind('{');
    if (open == std::string_view::npos) return std::nullopt;
    const std::string_view digits = line.substr(open + 1, line.size() - open - 2);
    // Twelve digits are far more than any message; longer markers are no literal of ours.
    if (digits.empty() || digits.size() > 12) return std::nullopt;
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return length;
}

// A value needs a literal when a quoted string cannot carry it.
bool NeedsLiteral(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\r' || byte == '\n' || byte == 0 || byte >= 0x80) return true;
    }
    return false;
}

std::string QuotedString(std::string_view value) {
    std::string quoted = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// The last line of a reply (the line before its final line end).
std::string_view LastLine(std::string_view reply) {
    if (const std::size_t end = text::RAt(kCRLF, reply)) reply = text::Left(reply, end - 1);
    const std::size_t start = text::RAt(kCRLF, reply);
    return start == 0 ? reply : text::SubStr(reply, start + kCRLF.size());
}

// Builds a command from atoms and string arguments. Strings go as quoted strings, or as
// literals when they hold CR, LF, NUL or 8-bit bytes; a literal starts a new piece, sent after
// the server's go-ahead. Secret arguments are announced as "****".
class CommandBuilder {
  public:
    explicit CommandBuilder(std::string_view verb) { Append(verb, false); }

    CommandBuilder& Atom(std::string_view text) {
        Append(text, false);
        return *this;
    }
    CommandBuilder& Argument(std::string_view value, bool secret = false) {
        Append(" ", false);
        if (NeedsLiteral(value)) {
            Append("{" + std::to_string(value.size()) + "}\r\n", false);
            pieces_.emplace_back();
            Append(value, secret);
        } else {
            Append(QuotedString(value), secret);
        }
        return *this;
    }
    CImap::Command Finish() {
        Append(kCRLF, false);
        CImap::Command command;
        for (auto& piece : pieces_) {
            command.push_back({std::move(piece.line), std::nullopt});
            if (piece.masked) command.back().announced = std::move(piece.shown);
        }
        return command;
    }

  private:
    struct Piece {
        std::string line;
        std::string shown;
        bool masked = false;
    };
    void Append(std::string_view text, bool secret) {
        Piece& piece = pieces_.back();
        piece.line += text;
        piece.shown += secret ? kMask : text;
        piece.masked = piece.masked || secret;
    }
    std::vector<Piece> pieces_{1};
};

CImap::Command PlainCommand(std::string line) {
    return {{std::move(line), std::nullopt}};
}

CImap::Command SelectCommand(std::string_view mailbox) {
    return CommandBuilder("SELECT").Argument(ImapMailboxName(mailbox)).Finish();
}

}  // namespace

CImap::CImap(const Value& host, const Value& user, const Value& password)
    : CPop(host, user, password, Value(kImapPort)) {}

const std::string& CImap::Mailbox(const Value& name) {
    if (!name.IsString() && !name.IsNil()) return mailbox_;
    const std::string wanted = name.AsString();
    if (nProtocolState <= kStateLoggedOff) {
        mailbox_ = wanted;
    } else if (!wanted.empty()) {
        if (RunCommand(SelectCommand(wanted)))
            mailbox_ = wanted;
        else
            SelectAgainAfterRefusal();
    }
    return mailbox_;
}

void CImap::SelectAgainAfterRefusal() {
    // A refused SELECT leaves no mailbox selected: the old one is selected again, or none is
    // held. The refusal stays what the caller sees.
    const std::uint32_t refusal_error = error_;
    std::string refusal = ReplyString();
    if (mailbox_.empty() || !RunCommand(SelectCommand(mailbox_))) mailbox_.clear();
    error_ = refusal_error;
    reply_string_ = std::move(refusal);
}

std::string CImap::GetPrefix() {
    ++nTag;
    return std::to_string(nTag) + " ";
}

bool CImap::SendCommand(const Command& command) {
    // No part of a command may hold a NUL, not even a literal: nothing of it is sent then.
    for (const CommandPiece& piece : command) {
        if (piece.line.find('\0') != std::string::npos) {
            error_ = kErrorInvalidArgument;
            return false;
        }
    }
    const std::string prefix = GetPrefix();
    for (std::size_t i = 0; i < command.size(); ++i) {
        const std::string_view lead = i == 0 ? std::string_view(prefix) : std::string_view();
        const CommandPiece& piece = command[i];
        std::optional<std::string> announced;
        if (piece.announced) announced = std::string(lead) + *piece.announced;
        if (!__SendLine(std::string(lead) + piece.line,
                        announced ? std::optional<std::string_view>(*announced) : std::nullopt))
            return false;
        const bool more = i + 1 < command.size();
        if (more && !(ReadTaggedReply(true) && LastLine(ReplyString()).starts_with("+")))
            return false;
    }
    return true;
}

bool CImap::SendRemote(const Value& text) {
    if (!text.IsString()) return false;
    return SendCommand(PlainCommand(text.AsString()));
}

bool CImap::ReadTaggedReply(bool continuation) {
    const std::string tag = std::to_string(nTag) + " ";
    std::string reply = TakeUnread();
    // A line runs from line_start to its line end; literals inside it are skipped by length,
    // and the search goes on from search_from after them.
    std::size_t line_start = 0;
    std::size_t search_from = 0;
    bool ended = false;
    bool transfer = false;
    for (;;) {
        const std::size_t line_end = ReceiveLine(reply, search_from, MaxReplySize());
        if (line_end == std::string::npos) break;
        const std::string_view view(reply);
        const std::string_view piece =
            view.substr(search_from, line_end - kCRLF.size() - search_from);
        if (const auto length = LiteralLength(piece)) {
            // The literal is refused from its announced size, before any of it is taken.
            if (line_end > MaxReplySize() || *length > MaxReplySize() - line_end) {
                RefuseTooLong(reply, MaxReplySize());
                break;
            }
            // The reply's data begins: from here on it is a transfer, once per reply, so that
            // a server cannot restart the clock with literal after literal.
            if (!transfer && oSocket) oSocket->StartTransferDeadline();
            transfer = true;
            if (literal_sink_ != nullptr && !literal_streamed_) {
                literal_streamed_ = true;
                if (!StreamLiteral(reply, line_end, *length)) break;
                search_from = line_end;
                continue;
            }
            const std::size_t literal_end = line_end + *length;
            // Room for the literal and what follows it (the closing lines, or a header put in
            // front of the data), so that the reply is not copied as it grows; memory is
            // committed only as the data comes.
            text::ReceiveRoom ready(
                reply, reply.capacity() < literal_end ? literal_end + kRoomAfterLiteral : 0);
            while (reply.size() < literal_end && ReceiveInto(reply, MaxReplySize())) ready.Grew();
            if (reply.size() < literal_end) break;
            search_from = literal_end;
            continue;
        }
        const std::string_view line = view.substr(line_start, line_end - line_start);
        if (line.starts_with(tag) || (continuation && line.starts_with("+"))) {
            // Whatever came after the completion belongs to the next reply.
            KeepUnread(reply, line_end);
            ended = true;
            break;
        }
        line_start = search_from = line_end;
    }
    KeepReply(std::move(reply));
    return ended;
}

bool CImap::StreamLiteral(std::string& reply, std::size_t start, std::size_t length) {
    constexpr std::size_t kReceivePiece = 256 * 1024;
    const RawSink& sink = *literal_sink_;
    const auto refuse = [&] {
        if (oSocket) oSocket->Disconnect();
        TakeUnread();
        error_ = kErrorWriteFault;
        reply = "The fetched message could not be written\r\n";
        return false;
    };
    const std::size_t here = std::min(length, reply.size() - start);
    if (here > 0 && !sink(std::string_view(reply).substr(start, here))) return refuse();
    std::size_t left = length - here;
    reply.erase(start, here);
    std::string piece;
    while (left > 0) {
        piece.clear();
        if (!ReceiveInto(piece, kReceivePiece - 1)) return false;
        const std::size_t data = std::min(left, piece.size());
        if (!sink(std::string_view(piece).substr(0, data))) return refuse();
        left -= data;
        // What came after the literal is the rest of the reply.
        reply.append(piece, data);
    }
    return true;
}

bool CImap::RecvRemote() {
    return ReadTaggedReply(false);
}

bool CImap::CheckReply() {
    return LastLine(ReplyString()).starts_with(std::to_string(nTag) + " OK");
}

bool CImap::RunCommand(const Command& command) {
    error_ = 0;
    if (nProtocolState <= kStateLoggedOff) return false;
    return SendCommand(command) && RecvRemote() && CheckReply();
}

bool CImap::ClientCommand(const Value& command) {
    error_ = 0;
    if (!command.IsString() || command.AsString().empty()) return false;
    return RunCommand(PlainCommand(command.AsString() + "\r\n"));
}

bool CImap::Logon(const Value& user, const Value& password) {
    error_ = 0;
    TakeLogonArguments(user, password);
    if (!SaslCredentialsFit()) return false;
    nProtocolState = kStateConnecting;
    if (!Connect(Value(RemoteHost()), Value(RemotePort()))) return false;
    nProtocolState = kStateAuthenticating;
    if (!SecretsMayGo()) return false;
    bool accepted = false;
    if (UsesMechanism("PLAIN")) {
        accepted = Authenticate("PLAIN", SaslPlainResponse());
    } else if (UsesMechanism("XOAUTH2")) {
        accepted = Authenticate("XOAUTH2", SaslXoauth2Response());
    } else {
        const Command login =
            CommandBuilder("LOGIN").Argument(UserName()).Argument(Password(), true).Finish();
        if (!SendCommand(login)) {
            // Nothing failed but the server's answer to the password's literal: a refusal.
            if (error_ == 0) error_ = kErrorIncorrectPassword;
            return false;
        }
        if (!RecvRemote()) return false;
        accepted = CheckReply();
    }
    if (!accepted) {
        error_ = kErrorIncorrectPassword;
        return false;
    }
    // A mailbox that cannot be selected does not undo the log-on.
    if (!mailbox_.empty()) RunCommand(SelectCommand(mailbox_));
    return true;
}

bool CImap::Authenticate(std::string_view mechanism, std::string response) {
    const Command command{{"AUTHENTICATE " + std::string(mechanism) + "\r\n", std::nullopt},
                          {std::move(response) + "\r\n", std::string(kMask) + "\r\n"}};
    if (!SendCommand(command) || !ReadTaggedReply(true)) return false;
    const std::string_view last = LastLine(ReplyString());
    if (last.starts_with("+")) {
        // XOAUTH2's refusal: a base64 JSON challenge, answered with an empty line; the tagged
        // NO follows, kept together with the challenge's words.
        const std::string challenge = Base64Decode(text::TrimWhite(last.substr(1)));
        if (!__SendLine("\r\n") || !RecvRemote()) return false;
        if (!challenge.empty()) reply_string_ = challenge + "\r\n" + reply_string_;
    }
    return CheckReply();
}

bool CImap::StartTlsAfterGreeting(std::string_view target_host) {
    if (!AskCapabilities()) return false;
    if (!Offers(capabilities_, "STARTTLS"))
        return TlsRefusal("STARTTLS required, but the server does not offer it");
    if (!SendCommand(PlainCommand("STARTTLS\r\n")) || !RecvRemote()) return false;
    // The tagged line decides; bytes after it in the same receive were not said under TLS and
    // are dropped with this reply.
    const std::string tag = std::to_string(nTag) + " ";
    const std::string_view reply = ReplyString();
    const std::size_t at = reply.starts_with(tag) ? 0 : reply.find("\r\n" + tag);
    const std::string_view tagged = at == std::string_view::npos
                                        ? std::string_view()
                                        : text::Before(reply.substr(at == 0 ? 0 : at + 2), kCRLF);
    if (!tagged.starts_with(tag + "OK"))
        return TlsRefusal("STARTTLS refused: " +
                          std::string(tagged.empty() ? LastLine(reply) : tagged));
    return BeginTls(target_host) && AskCapabilities();
}

bool CImap::AskCapabilities() {
    capabilities_.clear();
    if (!SendCommand(PlainCommand("CAPABILITY\r\n")) || !RecvRemote()) return false;
    if (CheckReply()) {
        // The untagged lines, before the tagged one.
        const std::string_view reply = ReplyString();
        const std::size_t tagged = reply.find("\r\n" + std::to_string(nTag) + " ");
        capabilities_ = reply.substr(0, tagged == std::string_view::npos ? 0 : tagged + 2);
    }
    return true;
}

Value CImap::GetStatus() {
    error_ = 0;
    CommandBuilder status("STATUS");
    if (!mailbox_.empty()) status.Argument(ImapMailboxName(mailbox_));
    nProtocolState = kStateCommandSent;
    if (!SendCommand(status.Atom(" (MESSAGES)").Finish())) return Value(false);
    nProtocolState = kStateReadingReply;
    std::string reply;
    if (RecvRemote()) {
        CheckReply();
        reply = ReplyString();
    }
    if (!reply.empty()) mail_count_ = CountValue(__FetchToken(reply, "(MESSAGES", ")"));
    total_bytes_ = 0;
    // The count is the server's word: the first fetch that fails (a gone connection included)
    // ends the sum.
    for (std::uint32_t number = 1; number <= mail_count_ && number != 0; ++number) {
        const auto size = FetchSize(Value(number));
        if (!size) break;
        total_bytes_ += *size;
    }
    return Value(reply);
}

std::optional<std::uint32_t> CImap::FetchSize(const Value& number) {
    const auto number_text = MessageNumberText(number);
    if (!number_text || !ClientCommand(Value("fetch " + *number_text + " RFC822.SIZE")))
        return std::nullopt;
    std::string size = __FetchToken(ReplyString(), "(RFC822.SIZE", ")");
    // The items of a FETCH come in any order: the flags of a message that changed may come first.
    if (size.empty()) size = __FetchToken(ReplyString(), " RFC822.SIZE ", ")");
    return CountValue(size);
}

std::uint32_t CImap::__GetSize(const Value& number) {
    return FetchSize(number).value_or(0);
}

std::optional<std::string> CImap::FetchData(const Value& number, std::string_view item) {
    const auto number_text = MessageNumberText(number);
    if (!number_text || !ClientCommand(Value("fetch " + *number_text + " " + std::string(item))))
        return std::nullopt;
    return __FetchExtract(ReplyString());
}

std::string CImap::__GetHeader(const Value& number) {
    return FetchData(number, "RFC822.HEADER").value_or("");
}

std::string CImap::__GetBody(const Value& number) {
    return FetchData(number, "RFC822.TEXT").value_or("");
}

std::string CImap::__FetchToken(std::string_view text, std::string_view start,
                                std::string_view end) const {
    const std::size_t at = text::AtNoCase(start, text);
    if (at == 0) return {};
    const std::string_view rest = text::SubStr(text, at + start.size());
    const std::size_t stop = text::AtNoCase(end, rest);
    return std::string(stop == 0 ? rest : text::Left(rest, stop - 1));
}

std::optional<CImap::DataSpan> CImap::LiteralSpan(std::string_view text) {
    // The data is the literal announced at the end of the first line that has one.
    for (std::size_t line_start = 0;;) {
        const std::size_t end = text.find(kCRLF, line_start);
        if (end == std::string_view::npos) return std::nullopt;
        if (const auto length = LiteralLength(text.substr(line_start, end - line_start))) {
            const std::size_t start = end + kCRLF.size();
            return DataSpan{start, std::min<std::size_t>(*length, text.size() - start)};
        }
        line_start = end + kCRLF.size();
    }
}

std::string CImap::__FetchExtract(std::string_view text) const {
    if (const auto span = LiteralSpan(text))
        return std::string(text.substr(span->start, span->length));
    // Without a literal: the text between the FETCH line and the closing tagged line.
    std::string_view data = text;
    if (text::At(kCRLF, data) != 0) data = text::After(data, kCRLF);
    if (const std::size_t at = text::At(")\r\n" + std::to_string(nTag), data))
        data = text::Left(data, at - 1);
    return std::string(data);
}

bool CImap::GetMail(const Value& number) {
    std::string message;
    if (!FetchHeaderAndText(number, message)) return false;
    email_ = std::make_shared<CEmail>();
    return email_->Decode(std::move(message));
}

bool CImap::FetchHeaderAndText(const Value& number, std::string& message) {
    const std::string header = __GetHeader(number);
    if (header.empty()) return false;
    // A body that could not be fetched is no empty body: the message stays as it was.
    const auto number_text = MessageNumberText(number);
    if (!number_text || !ClientCommand(Value("fetch " + *number_text + " RFC822.TEXT")))
        return false;
    return TakeFetchedData(header, message);
}

bool CImap::GetRawMail(const Value& number, std::string& message) {
    // The whole message in one fetch: the server need not find where its text begins.
    const auto number_text = MessageNumberText(number);
    if (!number_text || !ClientCommand(Value("fetch " + *number_text + " RFC822"))) return false;
    return TakeFetchedData({}, message);
}

bool CImap::StreamRawMail(const Value& number, const RawSink& sink) {
    const auto number_text = MessageNumberText(number);
    if (!number_text) return false;
    std::uint64_t handed = 0;
    const RawSink counting = [&](std::string_view piece) {
        handed += piece.size();
        return sink(piece);
    };
    literal_sink_ = &counting;
    literal_streamed_ = false;
    const bool fetched = ClientCommand(Value("fetch " + *number_text + " RFC822"));
    const bool streamed = literal_streamed_;
    literal_sink_ = nullptr;
    if (!fetched) return false;
    if (!streamed) {
        // A server may send a short message as a quoted string.
        const std::string data = __FetchExtract(reply_string_);
        if (!data.empty() && !counting(data))
            return RefuseStep(kErrorWriteFault, "The fetched message could not be written\r\n");
    }
    ReceiveBytes = static_cast<std::uint32_t>(handed);
    return true;
}

bool CImap::TakeFetchedData(std::string_view prefix, std::string& message) {
    const auto span = LiteralSpan(reply_string_);
    if (!span) {
        message = std::string(prefix) + __FetchExtract(reply_string_);
        return true;
    }
    // The prefix takes the place of the lines before the data, in the reply's own storage.
    std::string reply = std::move(reply_string_);
    reply_string_ = reply.substr(0, span->start) + reply.substr(span->start + span->length);
    reply.replace(0, span->start, prefix);
    reply.resize(prefix.size() + span->length);
    message = std::move(reply);
    return true;
}

bool CImap::DeleteMail(const Value& number) {
    const auto number_text = MessageNumberText(number);
    return number_text && ClientCommand(Value("store " + *number_text + " +flags \\deleted"));
}

bool CImap::Disconnect() {
    if (!lOpen) return true;
    error_ = 0;
    nProtocolState = kStateCommandSent;
    if (!SendRemote(Value("LOGOUT\r\n"))) return false;
    nProtocolState = kStateReadingReply;
    if (!RecvRemote()) return false;
    if (CheckReply()) Close();
    nProtocolState = kStateLoggedOff;
    return true;
}

const bool CImap::kRegistered =
    ClassDef<CImap>("CImap", "CPop")
        .Factory([](Array& a) -> ObjectPtr {
            return std::make_shared<CImap>(Arg(a, 1), Arg(a, 2), Arg(a, 3));
        })
        .Field("nTag", &CImap::nTag)
        .Property(
            "Mailbox", [](const CImap& self) { return Value(self.Mailbox()); },
            [](CImap& self, const Value& v) { self.Mailbox(v); })
        .Method("Logon",
                [](CImap& self, Array& a) { return Value(self.Logon(Arg(a, 1), Arg(a, 2))); })
        .Method("SendRemote",
                [](CImap& self, Array& a) { return Value(self.SendRemote(Arg(a, 1))); })
        .Method("GetPrefix", [](CImap& self, Array&) { return Value(self.GetPrefix()); })
        .Method("ClientCommand",
                [](CImap& self, Array& a) { return Value(self.ClientCommand(Arg(a, 1))); })
        .Method("RecvRemote", [](CImap& self, Array&) { return Value(self.RecvRemote()); })
        .Method("CheckReply", [](CImap& self, Array&) { return Value(self.CheckReply()); })
        .Method("GetStatus", [](CImap& self, Array&) { return self.GetStatus(); })
        .Method("GetMail", [](CImap& self, Array& a) { return Value(self.GetMail(Arg(a, 1))); })
        .Method("DeleteMail",
                [](CImap& self, Array& a) { return Value(self.DeleteMail(Arg(a, 1))); })
        .Method("Disconnect", [](CImap& self, Array&) { return Value(self.Disconnect()); })
        .Method("__GetSize", [](CImap& self, Array& a) { return Value(self.__GetSize(Arg(a, 1))); })
        .Method("__GetHeader",
                [](CImap& self, Array& a) { return Value(self.__GetHeader(Arg(a, 1))); })
        .Method("__GetBody", [](CImap& self, Array& a) { return Value(self.__GetBody(Arg(a, 1))); })
        .Method("__FetchToken",
                [](CImap& self, Array& a) {
                    return Value(self.__FetchToken(Arg(a, 1).AsString(), Arg(a, 2).AsString(),
                                                   Arg(a, 3).AsString()));
                })
        .Method(
            "__FetchExtract",
            [](CImap& self, Array& a) { return Value(self.__FetchExtract(Arg(a, 1).AsString())); })
        .Register();

}  // namespace tessel
