#include "tessel/mail/pop.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tessel/message/codecs.hpp"
#include "tessel/message/file_save.hpp"
#include "tessel/platform/system/ui.hpp"
#include "tessel/runtime/convert.hpp"
#include "tessel/runtime/debug_output.hpp"
#include "tessel/runtime/registry.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel {

namespace {

// The size a RETR reply announces ("+OK 1234 octets"), 0 when its status line gives none.
std::size_t OctetCount(std::string_view status) {
    status.remove_prefix(std::min<std::size_t>(status.size(), 4));
    std::size_t count = 0;
    std::size_t digits = 0;
    for (; digits < status.size() && digits < 12 && status[digits] >= '0' && status[digits] <= '9';
         ++digits)
        count = count * 10 + static_cast<std::size_t>(status[digits] - '0');
    return digits > 0 && status.substr(digits).starts_with(" octets") ? count : 0;
}

using text::kCRLF;

// The end of a multi-line reply: a line holding only ".".
constexpr std::string_view kTerminator = "\r\n.\r\n";
// A streamed fetch asks for this much per receive, and lets a line without a line end grow to
// this much before it hands it on.
constexpr std::size_t kReceivePiece = 256 * 1024;
constexpr std::size_t kLongPiece = 64 * 1024;

// `pattern` in `text` from `from` on (npos when absent), by the C library's fast search: data
// lines bring a CR every few bytes, on which a search for the first byte stops each time.
std::size_t FindBytes(std::string_view text, std::string_view pattern, std::size_t from) {
    if (from >= text.size()) return std::string::npos;
    const void* hit =
        ::memmem(text.data() + from, text.size() - from, pattern.data(), pattern.size());
    return hit == nullptr ? std::string::npos
                          : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

// Undoes the dot-stuffing of the first `end` bytes of `text` where they lie, leaving the rest
// unchanged; the new length of those bytes. Only a "\r\n.." wholly before `end` counts.
std::size_t UndoDotStuffingUpTo(std::string& text, std::size_t end) {
    constexpr std::string_view kStuffed = "\r\n..";
    char* const data = text.data();
    const auto next = [&](std::size_t from) -> std::size_t {
        if (from >= end) return std::string::npos;
        const void* hit = ::memmem(data + from, end - from, kStuffed.data(), kStuffed.size());
        return hit == nullptr ? std::string::npos
                              : static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    };
    std::size_t written = 0;
    std::size_t read = 0;
    for (std::size_t hit = next(0); hit != std::string::npos; hit = next(read)) {
        const std::size_t keep_end = hit + kStuffed.size() - 1;  // up to the first "."
        if (written != read) std::memmove(data + written, data + read, keep_end - read);
        written += keep_end - read;
        read = keep_end + 1;
    }
    if (written != read) std::memmove(data + written, data + read, end - read);
    return written + end - read;
}
constexpr std::string_view kTerminatorLine = ".\r\n";

// CR, LF or NUL: a byte that would end a command line early or that no line may hold.
bool HasLineBreak(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The text after `marker` (its first occurrence) up to the line end; nothing without it.
std::optional<std::string_view> FieldLine(std::string_view header, std::string_view marker) {
    const std::size_t at = text::At(marker, header);
    if (at == 0) return std::nullopt;
    return text::Before(text::SubStr(header, at + marker.size()), kCRLF);
}

// Calls `visit` with each line of a listing (without its line end) up to the line ".".
template <class Visit>
void ForEachListingLine(std::string_view listing, Visit visit) {
    while (!listing.empty()) {
        const std::string_view line = text::Before(listing, kCRLF);
        if (line == ".") return;
        visit(line);
        if (line.size() == listing.size()) return;
        listing.remove_prefix(line.size() + kCRLF.size());
    }
}

std::string KilobyteText(std::uint32_t bytes) {
    // Whole kilobytes, halves going up.
    return std::to_string((static_cast<std::uint64_t>(bytes) + 512) / 1024) + "KB";
}

}  // namespace

CPop::CPop(const Value& host, const Value& user, const Value& password, const Value& port)
    : CMailAbstract(port.IsNumber() ? port : Value(kDefaultPort), host),
      email_(std::make_shared<CEmail>()) {
    if (Error() != 0) return;
    if (user.IsString()) UserName(user);
    if (password.IsString()) Password(password);
    Timeout(1000);
}

std::uint32_t CPop::MailCount(const Value& count) {
    if (count.IsNumber()) mail_count_ = static_cast<std::uint32_t>(count.AsInt());
    return mail_count_;
}

std::uint32_t CPop::TotalBytes(const Value& bytes) {
    if (bytes.IsNumber()) total_bytes_ = static_cast<std::uint32_t>(bytes.AsInt());
    return total_bytes_;
}

std::optional<std::string> CPop::MessageNumberText(const Value& number) {
    if (number.IsNumber()) return std::to_string(number.AsInt());
    if (!number.IsString()) return std::nullopt;
    const std::string_view digits = text::Trim(number.AsString());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return std::string(digits);
}

std::uint32_t CPop::CountValue(std::string_view number_text) {
    return TextValueAs<std::uint32_t>(number_text);
}

void CPop::TakeLogonArguments(const Value& user, const Value& password) {
    if (user.IsString() && !user.AsString().empty()) UserName(user);
    if (password.IsString() && !password.AsString().empty()) Password(password);
}

// --- replies ---

bool CPop::KeepReply(std::string reply) {
    constexpr std::string_view kPrefix = "RR: ";
    // Beyond this the notification's text is made in the reply's own room rather than copied
    // (a fetched message's data): during that notification ReplyString begins with kPrefix.
    constexpr std::size_t kCopiedForNotice = std::size_t{1} << 20;
    reply_string_ = std::move(reply);
    ReceiveBytes = static_cast<std::uint32_t>(reply_string_.size());
    if (reply_string_.size() < kCopiedForNotice) {
        InternetStatus(0, 41, std::string(kPrefix) + reply_string_, ReceiveBytes);
    } else {
        reply_string_.insert(0, kPrefix);
        InternetStatus(0, 41, reply_string_, ReceiveBytes);
        if (reply_string_.starts_with(kPrefix)) reply_string_.erase(0, kPrefix.size());
    }
    return !reply_string_.empty();
}

bool CPop::ReadReplyLine() {
    std::string reply = TakeUnread();
    const std::size_t end = ReceiveLine(reply);
    if (end != std::string::npos) KeepUnread(reply, end);
    return KeepReply(std::move(reply)) && end != std::string::npos;
}

bool CPop::ReadMultiLineReply(std::string& reply) {
    reply = TakeUnread();
    const std::size_t status_end = ReceiveLine(reply);
    if (status_end == std::string::npos) return false;
    // Only a positive reply carries data.
    if (reply.starts_with("+OK")) return ReceiveDotTerminated(reply, status_end, OctetCount(reply));
    KeepUnread(reply, status_end);
    return true;
}

bool CPop::RecvRemote() {
    return ReadReplyLine();
}

bool CPop::CheckReply() {
    return reply_string_.starts_with("+OK");
}

bool CPop::CommandStep(std::string_view line) {
    nProtocolState = kStateCommandSent;
    if (!SendRemote(Value(line))) return false;
    nProtocolState = kStateReadingReply;
    return RecvRemote();
}

// --- conversation ---

bool CPop::Connect(const Value& host, const Value& port) {
    const std::uint16_t target_port =
        port.IsNumber() ? static_cast<std::uint16_t>(port.AsInt()) : RemotePort();
    capabilities_.clear();
    const std::string target_host = host.AsString();
    if (!ConnectSocket(target_host, target_port)) return false;
    // The greeting is one line, whatever the protocol; it is not judged.
    if (!ImplicitTls(target_host) || !ReadReplyLine()) return false;
    return TlsMode() != kTlsStartTls || StartTlsAfterGreeting(target_host);
}

bool CPop::StartTlsAfterGreeting(std::string_view target_host) {
    if (!AskCapabilities()) return false;
    if (!Offers(capabilities_, "STLS"))
        return TlsRefusal("STLS required, but the server does not offer it");
    // Bytes after the go-ahead in the same receive stay in that reply and are dropped with it.
    if (!CommandStep("STLS\r\n")) return false;
    if (!CheckReply())
        return TlsRefusal("STLS refused: " + std::string(text::TrimWhite(reply_string_)));
    return BeginTls(target_host) && AskCapabilities();
}

bool CPop::AskCapabilities() {
    capabilities_.clear();
    nProtocolState = kStateCommandSent;
    if (!SendRemote(Value("CAPA\r\n"))) return false;
    nProtocolState = kStateReadingReply;
    std::string reply;
    if (!ReadMultiLineReply(reply)) {
        reply_string_ = std::move(reply);
        return false;
    }
    // A server without CAPA offers nothing it could be held to.
    if (reply.starts_with("+OK")) capabilities_ = text::After(reply, kCRLF);
    reply_string_ = std::move(reply);
    return true;
}

bool CPop::Logon(const Value& user, const Value& password) {
    error_ = 0;
    TakeLogonArguments(user, password);
    if (!SaslCredentialsFit()) return false;
    if (HasLineBreak(UserName()) || HasLineBreak(Password()) || HasLineBreak(AuthToken())) {
        error_ = kErrorInvalidArgument;
        return false;
    }
    nProtocolState = kStateConnecting;
    if (!Connect(Value(RemoteHost()), Value(RemotePort()))) return false;
    nProtocolState = kStateAuthenticating;
    if (!SecretsMayGo()) return false;
    if (UsesMechanism("PLAIN")) return SaslLogon("AUTH PLAIN ", SaslPlainResponse());
    if (UsesMechanism("XOAUTH2")) return SaslLogon("AUTH XOAUTH2 ", SaslXoauth2Response());
    if (!SendRemote(Value("USER " + UserName() + "\r\n")) || !RecvRemote()) return false;
    if (!CheckReply()) {
        error_ = kErrorLogonFailed;
        return false;
    }
    if (!__SendLine("PASS " + Password() + "\r\n", "PASS ****\r\n") || !RecvRemote()) return false;
    if (!CheckReply()) {
        error_ = kErrorIncorrectPassword;
        return false;
    }
    return true;
}

bool CPop::SaslLogon(std::string_view command, std::string_view initial_response) {
    const std::string announced = std::string(command) + "****\r\n";
    if (!__SendLine(std::string(command) + std::string(initial_response) + "\r\n", announced) ||
        !RecvRemote())
        return false;
    if (reply_string_.starts_with("+ ")) {
        // XOAUTH2's refusal: a base64 JSON challenge, answered with an empty line; the server's
        // final "-ERR" follows, kept together with the challenge's words.
        const std::string challenge =
            Base64Decode(text::Before(text::SubStr(reply_string_, 3), kCRLF));
        if (!__SendLine("\r\n") || !RecvRemote()) return false;
        if (!challenge.empty()) reply_string_ += challenge + "\r\n";
    }
    if (CheckReply()) return true;
    error_ = kErrorIncorrectPassword;
    return false;
}

Value CPop::GetStatus() {
    error_ = 0;
    if (!CommandStep("STAT\r\n")) return Value(false);
    if (!CheckReply()) {
        error_ = kErrorLogonFailed;
        return Value(false);
    }
    const std::string_view status = text::SubStr(reply_string_, 4);
    const std::string_view counts = text::TrimLeft(status);
    const std::size_t space = text::At(" ", counts);
    mail_count_ = CountValue(text::Before(counts, " "));
    total_bytes_ = space == 0 ? 0 : CountValue(text::SubStr(counts, space));
    return Value(status);
}

std::optional<std::string> CPop::FetchListing(std::string_view command) {
    error_ = 0;
    ReceiveBytes = 0;
    nProtocolState = kStateCommandSent;
    if (!SendRemote(Value(command))) return std::nullopt;
    nProtocolState = kStateReadingReply;
    if (!ReadMultiLineReply(reply_string_) || !CheckReply()) return std::nullopt;
    reply_string_ = std::string(text::After(reply_string_, kCRLF));
    return reply_string_;
}

Array CPop::ListMail() {
    Array records;
    const auto listing = FetchListing("LIST\r\n");
    if (!listing) return records;
    ForEachListingLine(*listing, [&](std::string_view line) {
        if (text::At(" ", line) == 0) return;
        records.push_back(Value(Array{Value(CountValue(text::Before(line, " "))),
                                      Value(KilobyteText(CountValue(text::After(line, " "))))}));
    });
    return records;
}

Array CPop::ListMailIds() {
    Array records;
    const auto listing = FetchListing("UIDL\r\n");
    if (!listing) return records;
    // A listing file that cannot be written is no failure of the listing.
    // The listing lies in the shared temporary directory: for its owner's eyes only.
    SavedFile listing_file(platform::TempDirectory() + "ListMail.txt",
                           SavedFile::Access::kOwnerOnly);
    if (listing_file.File()) std::fwrite(listing->data(), 1, listing->size(), listing_file.File());
    ForEachListingLine(*listing, [&](std::string_view line) {
        if (text::At(" ", line) == 0) return;
        records.push_back(Value(
            Array{Value(CountValue(text::Before(line, " "))), Value(text::After(line, " "))}));
    });
    return records;
}

Array CPop::GetMailInfo(const Value& number) {
    const auto number_text = MessageNumberText(number);
    if (!number_text) return {};
    const std::string year = std::to_string(Date::Today().Year());
    nProtocolState = kStateCommandSent;
    if (!SendRemote(Value("TOP " + *number_text + " 1\r\n"))) return {};
    nProtocolState = kStateReadingReply;
    if (!ReadMultiLineReply(reply_string_) || !CheckReply()) return {};
    const std::string header = text::Lower(text::After(reply_string_, kCRLF));

    const std::string subject = std::string(FieldLine(header, "subject: ").value_or("No Subject"));

    std::string date = "No Date";
    std::string time;
    if (const auto date_value = FieldLine(header, "date: ")) {
        const std::size_t comma = text::At(", ", *date_value);
        if (comma == 0) {
            date = std::string(*date_value);
        } else if (text::At(year, *date_value) != 0) {
            date = std::string(text::SubStr(*date_value, comma + 2, 11));
            time = std::string(text::SubStr(*date_value, comma + 14, 5));
        } else {
            date = std::string(text::SubStr(*date_value, comma + 2, 9));
            time = std::string(text::SubStr(*date_value, comma + 12, 5));
        }
    }

    std::string sender = "No Sender";
    if (const auto from = FieldLine(header, "from: ")) {
        sender = TextBetween(*from, "\"", "\"");
        if (sender.empty()) sender = TextBetween(*from, "<", ">");
        if (sender.empty()) sender = std::string(*from);
    }
    return Array{Value(date), Value(time), Value(sender), Value(subject), number};
}

bool CPop::GetMail(const Value& number) {
    std::string message;
    if (GetRawMail(number, message)) email_ = std::make_shared<CEmail>(std::move(message));
    return true;
}

bool CPop::SendRetr(const Value& number) {
    error_ = 0;
    ReceiveBytes = 0;
    const auto number_text = MessageNumberText(number);
    nProtocolState = kStateCommandSent;
    if (!number_text || !SendRemote(Value("RETR " + *number_text + "\r\n"))) return false;
    nProtocolState = kStateReadingReply;
    return true;
}

bool CPop::GetRawMail(const Value& number, std::string& message) {
    if (!SendRetr(number)) return false;
    std::string reply;
    const bool whole = ReadMultiLineReply(reply);
    std::string_view text = text::After(reply, kCRLF);
    reply_string_ = reply.substr(0, reply.size() - text.size());
    // A message cut off before its terminator line is no message.
    if (!whole || !CheckReply()) {
        DebugOutput("-----Found message to be BAD Socket:GetRaw");
        return false;
    }
    DebugOutput("-----Found message to be OK Socket:GetRaw");
    if (text::StartsWithNoCase(text, "STATUS")) text = text::After(text, kCRLF);
    // The terminator line goes; the line end before it belongs to the message.
    if (text == kTerminatorLine || text.ends_with(kTerminator))
        text.remove_suffix(kTerminatorLine.size());
    // The message stays where it was received: only the lines before it move out.
    const std::size_t start =
        text.empty() ? 0 : static_cast<std::size_t>(text.data() - reply.data());
    const std::size_t length = text.size();
    reply.erase(0, start);
    reply.resize(length);
    ReceiveBytes = static_cast<std::uint32_t>(length);
    message = std::move(reply);
    return true;
}

bool CPop::StreamRawMail(const Value& number, const RawSink& sink) {
    if (!SendRetr(number)) return false;
    std::string reply = TakeUnread();
    const std::size_t status_end = ReceiveLine(reply);
    if (status_end == std::string::npos || !reply.starts_with("+OK")) {
        if (status_end != std::string::npos) KeepUnread(reply, status_end);
        reply_string_ = std::move(reply);
        DebugOutput("-----Found message to be BAD Socket:GetRaw");
        return false;
    }
    // The pending bytes start with the line end before their first line, so that every line,
    // the first one too, is found behind a line end: "\r\n.." is stuffed, "\r\n.\r\n" ends.
    std::string pending = "\r\n" + reply.substr(status_end);
    reply.resize(status_end);
    reply_string_ = std::move(reply);
    if (oSocket) oSocket->StartTransferDeadline();
    std::size_t skip = kCRLF.size();  // bytes at the front that are not the message's
    bool first_line_judged = false;
    std::size_t received = status_end + pending.size() - kCRLF.size();
    std::uint64_t handed = 0;
    const auto hand_over = [&](std::size_t end) {
        if (end <= skip) return true;
        std::string_view piece(pending.data() + skip, end - skip);
        handed += piece.size();
        return piece.empty() || sink(piece);
    };
    const auto refuse_piece = [&] {
        if (oSocket) oSocket->Disconnect();
        TakeUnread();
        return RefuseStep(kErrorWriteFault, "The fetched message could not be written\r\n");
    };
    std::size_t searched = 0;
    for (;;) {
        const std::size_t at = FindBytes(pending, kTerminator, searched);
        const std::size_t first_end =
            first_line_judged ? std::string::npos : pending.find(kCRLF, kCRLF.size());
        if (!first_line_judged && (at != std::string::npos || first_end != std::string::npos ||
                                   pending.size() > kLongPiece)) {
            // A leading "Status:" line is the server's, not the message's.
            first_line_judged = true;
            if (text::StartsWithNoCase(std::string_view(pending).substr(kCRLF.size()), "STATUS") &&
                first_end != std::string::npos && (at == std::string::npos || first_end <= at))
                skip = first_end + kCRLF.size();
        }
        if (at != std::string::npos) {
            KeepUnread(pending, at + kTerminator.size());
            // The line end before the terminator line belongs to the message.
            pending.resize(at + kCRLF.size());
            UndoDotStuffingInPlace(pending);
            if (pending.size() < skip) skip = pending.size();
            if (!hand_over(pending.size())) return refuse_piece();
            ReceiveBytes = static_cast<std::uint32_t>(handed);
            DebugOutput("-----Found message to be OK Socket:GetRaw");
            return true;
        }
        // Everything before the last line end is whole lines: no stuffed line and no terminator
        // can reach over it. A long line without one goes but for a last byte that may be CR.
        std::size_t flush = pending.rfind(kCRLF);
        if ((flush == std::string::npos || flush == 0) && pending.size() > kLongPiece)
            flush = pending.size() - 1;
        if (first_line_judged && flush != std::string::npos && flush > skip) {
            const std::size_t undone = UndoDotStuffingUpTo(pending, flush);
            if (!hand_over(undone)) return refuse_piece();
            pending.erase(0, flush);
            skip = 0;
        }
        searched = pending.size() >= kTerminator.size() ? pending.size() - kTerminator.size() + 1 : 0;
        if (received > MaxReplySize()) {
            reply_string_ = std::move(pending);
            return RefuseTooLong(reply_string_, MaxReplySize());
        }
        const std::size_t before = pending.size();
        if (!ReceiveInto(pending, before + kReceivePiece - 1)) {
            DebugOutput("-----Found message to be BAD Socket:GetRaw");
            return false;
        }
        received += pending.size() - before;
    }
}

bool CPop::DeleteMail(const Value& number) {
    const auto number_text = MessageNumberText(number);
    if (!number_text || !CommandStep("DELE " + *number_text + "\r\n")) return false;
    return CheckReply();
}

bool CPop::Disconnect() {
    if (!lOpen) return true;
    DebugOutput("Disconnecting...");
    error_ = 0;
    // Any reply to QUIT ends the conversation.
    return CommandStep("QUIT\r\n");
}

const bool CPop::kRegistered =
    ClassDef<CPop>("CPop", "CMailAbstract")
        .Factory([](Array& a) -> ObjectPtr {
            return std::make_shared<CPop>(Arg(a, 1), Arg(a, 2), Arg(a, 3), Arg(a, 4));
        })
        .Property("Email", [](const CPop& self) { return Value(self.Email()); })
        .Property(
            "MailCount", [](const CPop& self) { return Value(self.MailCount()); },
            [](CPop& self, const Value& v) { self.MailCount(v); })
        .Property(
            "TotalBytes", [](const CPop& self) { return Value(self.TotalBytes()); },
            [](CPop& self, const Value& v) { self.TotalBytes(v); })
        .Field("ReceiveBytes", &CPop::ReceiveBytes)
        .Field("MailBoxInfo", &CPop::MailBoxInfo)
        .Method("Logon",
                [](CPop& self, Array& a) { return Value(self.Logon(Arg(a, 1), Arg(a, 2))); })
        .Method("Connect",
                [](CPop& self, Array& a) { return Value(self.Connect(Arg(a, 1), Arg(a, 2))); })
        .Method("GetStatus", [](CPop& self, Array&) { return self.GetStatus(); })
        .Method("ListMail", [](CPop& self, Array&) { return Value(self.ListMail()); })
        .Method("ListMailIds", [](CPop& self, Array&) { return Value(self.ListMailIds()); })
        .Method("GetMailInfo",
                [](CPop& self, Array& a) { return Value(self.GetMailInfo(Arg(a, 1))); })
        .Method("GetMail", [](CPop& self, Array& a) { return Value(self.GetMail(Arg(a, 1))); })
        .Method("DeleteMail",
                [](CPop& self, Array& a) { return Value(self.DeleteMail(Arg(a, 1))); })
        .Method("Disconnect", [](CPop& self, Array&) { return Value(self.Disconnect()); })
        .Method("SendRemote",
                [](CPop& self, Array& a) { return Value(self.SendRemote(Arg(a, 1))); })
        .Method("RecvRemote", [](CPop& self, Array&) { return Value(self.RecvRemote()); })
        .Method("CheckReply", [](CPop& self, Array&) { return Value(self.CheckReply()); })
        .Register();

}  // namespace tessel
