#include "tessel/mail/smtp.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "tessel/mail/dot_stuffer.hpp"
#include "tessel/message/codecs.hpp"
#include "tessel/message/header_text.hpp"
#include "tessel/runtime/encoders.hpp"
#include "tessel/runtime/registry.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel {

namespace {

constexpr std::string_view kCRLF = text::kCRLF;
constexpr std::string_view kEndOfData = "\r\n.\r\n";
// What the status notifications show instead of the credentials of AUTH LOGIN.
constexpr std::string_view kMaskedAuth = "AUTH LOGIN ****\r\n";
constexpr std::string_view kMaskedAnswer = "****\r\n";
// Prompts AUTH LOGIN answers at most: the user name (when the server ignored the initial
// response) and the password.
constexpr int kMostAuthPrompts = 2;

// CR, LF or NUL: a byte that would end a command line early or that no line may hold.
bool HasLineBreak(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The number made of the leading digits of the first four characters; 0 when there are none.
std::int32_t LeadingCode(std::string_view reply) {
    std::int32_t code = 0;
    for (char c : text::Left(reply, 4)) {
        if (c < '0' || c > '9') break;
        code = code * 10 + (c - '0');
    }
    return code;
}

// A reply line that another line of the same reply follows: three digits and "-".
bool IsContinuationLine(std::string_view line) {
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    return line.size() >= 4 && std::all_of(line.begin(), line.begin() + 3, is_digit) &&
           line[3] == '-';
}

// The entries of a ";"-separated list, each read as it stands (untrimmed); the list is worked
// through while the next entry starts before its last character.
void CollectAddresses(std::string_view list, std::vector<std::string>& addresses) {
    const std::size_t length = list.size();
    std::size_t pos = 1;
    while (pos < length) {
        const std::size_t separator = text::AtFrom(";", list, pos - 1);
        const std::string_view entry =
            separator == 0 ? text::SubStr(list, pos) : text::Slice(list, pos, separator - 1);
        pos = separator == 0 ? length + 1 : separator + 1;
        std::string address = TextBetween(entry, "<", ">", true);
        if (address.empty()) continue;
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(std::move(address));
    }
}

bool IsBccLine(std::string_view line) {
    return text::StartsWithNoCase(line, "Bcc:");
}

// The text without its Bcc header lines: every "Bcc:" line of the header block (the text
// before the first blank line) and the continuation lines that follow it. The body is left as
// it is.
std::string WithoutBccHeader(std::string_view message) {
    const std::size_t blank = message.find("\r\n\r\n");
    // A text that starts with a line end has an empty header block.
    const std::size_t header_end = message.starts_with(kCRLF)        ? 0
                                   : blank == std::string_view::npos ? message.size()
                                                                     : blank + 2;
    std::string out;
    out.reserve(message.size());
    bool dropping = false;
    std::size_t pos = 0;
    while (pos < header_end) {
        const std::size_t eol = message.find(kCRLF, pos);
        const std::size_t next =
            eol == std::string_view::npos || eol + 2 > header_end ? header_end : eol + 2;
        const std::string_view line = message.substr(pos, next - pos);
        const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        dropping = IsBccLine(line) || (dropping && continuation);
        if (!dropping) out += line;
        pos = next;
    }
    out += message.substr(header_end);
    return out;
}

}  // namespace

CSmtp::CSmtp(const Value& message, const Value& host, const Value& port)
    : CMailAbstract(port.IsNumber() ? port : Value(kDefaultPort), host) {
    Email(message);
    EmailFormat(kFormatMime);
    TextEncoding(kEncodingQP);
}

// --- properties ---

const std::shared_ptr<CEmail>& CSmtp::Email(const Value& message) {
    if (auto email = message.As<CEmail>()) email_ = std::move(email);
    return email_;
}

std::uint32_t CSmtp::EmailFormat(const Value& format) {
    if (!format.IsNumber()) return email_format_;
    const std::int64_t value = format.AsInt();
    if (value == kFormatMime) email_format_ = kFormatMime;
    if (value == kFormatUUencode) {
        email_format_ = kFormatUUencode;
        if (email_) email_->TransferEncoding(0);
    }
    return email_format_;
}

std::uint32_t CSmtp::TextEncoding() const {
    return email_ ? email_->TransferEncoding() : 0;
}

std::uint32_t CSmtp::TextEncoding(const Value& encoding) {
    return email_ ? email_->TransferEncoding(encoding) : 0;
}

bool CSmtp::SecureSMTP(const Value& secure) {
    if (secure.IsLogical()) secure_smtp_ = secure.AsBool();
    return secure_smtp_;
}

// --- replies ---

bool CSmtp::RecvRemote() {
    // A reply is whole at the line end of its last line (the first that is not "ddd-"); all its
    // lines together are held to MaxLineSize.
    std::string reply = TakeUnread();
    std::size_t line_start = 0;
    std::size_t end = std::string::npos;
    for (;;) {
        const std::size_t line_end = ReceiveLine(reply, line_start, MaxLineSize());
        if (line_end == std::string::npos) break;
        const std::string_view line(reply.data() + line_start, line_end - line_start);
        line_start = line_end;
        if (!IsContinuationLine(line)) {
            end = line_end;
            break;
        }
    }
    // A reply that never became whole (silence, a cut, a close) is no answer at all.
    if (end == std::string::npos) {
        reply_string_ = std::move(reply);
        return false;
    }
    KeepUnread(reply, end);
    reply_string_ = std::move(reply);
    reply_code_ = LeadingCode(reply_string_);
    if (reply_code_ > 0) {
        error_ = 0;
        return true;
    }
    if (text::Upper(text::TrimWhite(reply_string_)) == "(EST)") {
        reply_code_ = 250;
        error_ = 0;
        return true;
    }
    return false;
}

bool CSmtp::CheckReply() {
    reply_code_ = LeadingCode(reply_string_);
    const char first = reply_string_.empty() ? '\0' : reply_string_.front();
    if (first == '1' || first == '2' || first == '3') {
        error_ = 0;
        return true;
    }
    if (first == '4' || first == '5') {
        error_ = static_cast<std::uint32_t>(reply_code_);
        return false;
    }
    return true;
}

bool CSmtp::CommandStep(std::string_view line, std::uint32_t rejection) {
    if (!__SendLine(line) || !RecvRemote()) return false;
    if (CheckReply()) return true;
    error_ = rejection;
    return false;
}

// --- the conversation ---

bool CSmtp::Connect(const Value& host, const Value& port) {
    const std::uint16_t target_port =
        port.IsNumber() ? static_cast<std::uint16_t>(port.AsInt()) : RemotePort();
    const std::string target_host = host.IsString() ? host.AsString() : RemoteHost();
    capabilities_.clear();
    if (secure_smtp_ && !SaslCredentialsFit()) return false;
    if (!Open() || !ConnectSocket(target_host, target_port)) return false;
    if (!ImplicitTls(target_host) || !RecvRemote()) return false;
    if (HasLineBreak(DomainName()))
        return RefuseStep(kErrorGreeting,
                          "Greeting not sent: the domain name holds a line break or NUL\r\n");
    // With TLS the greeting is EHLO, which also tells whether the server offers STARTTLS.
    const bool extended = secure_smtp_ || TlsMode() != kTlsNone;
    const std::string greeting = (extended ? "EHLO " : "HELO ") + DomainName() + "\r\n";
    if (!CommandStep(greeting, kErrorGreeting)) return false;
    if (extended) capabilities_ = reply_string_;
    if (TlsMode() == kTlsStartTls && !StartTls(target_host, greeting)) return false;
    return secure_smtp_ ? Logon() : true;
}

bool CSmtp::StartTls(std::string_view target_host, std::string_view greeting) {
    if (!Offers(capabilities_, "STARTTLS"))
        return TlsRefusal("STARTTLS required, but the server does not offer it");
    if (!__SendLine("STARTTLS\r\n") || !RecvRemote()) return false;
    if (reply_code_ != 220) {
        const std::string refusal(text::TrimWhite(reply_string_));
        return TlsRefusal("STARTTLS refused: " + refusal);
    }
    if (!BeginTls(target_host)) return false;
    // What the server said in the clear is forgotten; it is asked again.
    if (!CommandStep(greeting, kErrorGreeting)) return false;
    capabilities_ = reply_string_;
    return true;
}

bool CSmtp::Logon() {
    if (!SaslCredentialsFit() || !SecretsMayGo()) return false;
    if (UsesMechanism("PLAIN")) return SaslLogon("AUTH PLAIN ", SaslPlainResponse());
    if (UsesMechanism("XOAUTH2")) return SaslLogon("AUTH XOAUTH2 ", SaslXoauth2Response());
    const std::string user = Base64Line(UserName()) + "\r\n";
    const std::string password = Base64Line(Password()) + "\r\n";
    if (!__SendLine("AUTH LOGIN " + user, kMaskedAuth)) return false;
    for (int prompts = 0;; ++prompts) {
        if (!RecvRemote()) break;
        if (CheckReply() && reply_code_ >= 200 && reply_code_ < 300) return true;
        if (reply_code_ != 334 || prompts == kMostAuthPrompts) break;
        // The prompt is the base64 text after "334 ", up to its line end.
        const std::string prompt =
            text::Upper(Base64Decode(text::Before(text::SubStr(reply_string_, 5), kCRLF)));
        const bool wants_password = prompt.starts_with("PASSWORD");
        if (!wants_password && !prompt.starts_with("USERNAME")) break;
        if (!__SendLine(wants_password ? password : user, kMaskedAnswer)) return false;
    }
    error_ = kErrorGreeting;
    return false;
}

bool CSmtp::SaslLogon(std::string_view command, std::string_view initial_response) {
    const std::string announced = std::string(command) + "****\r\n";
    if (!__SendLine(std::string(command) + std::string(initial_response) + "\r\n", announced))
        return false;
    if (!RecvRemote()) return false;
    if (reply_code_ == 334) {
        // An XOAUTH2 refusal: a base64 JSON challenge, answered with an empty line, after which
        // the server gives its final reply. The challenge is kept with it: it says why.
        const std::string challenge =
            Base64Decode(text::Before(text::SubStr(reply_string_, 5), kCRLF));
        if (!__SendLine("\r\n") || !RecvRemote()) return false;
        if (!challenge.empty()) reply_string_ += challenge + "\r\n";
    }
    if (CheckReply() && reply_code_ / 100 == 2) return true;
    error_ = kErrorGreeting;
    return false;
}

bool CSmtp::SendHeaderInfo() {
    if (!email_) return false;
    std::vector<std::string> recipients;
    for (const std::string* list : {&email_->cDestList, &email_->cCCList, &email_->cBCCList})
        CollectAddresses(*list, recipients);
    if (recipients.empty()) return false;

    const std::string_view sender = text::TrimRight(email_->FromAddress());
    if (HasLineBreak(sender))
        return RefuseStep(kErrorMailFrom,
                          "MAIL FROM not sent: the sender address holds a line break or NUL\r\n");
    if (!CommandStep("MAIL FROM:<" + std::string(sender) + ">\r\n", kErrorMailFrom)) return false;
    for (const std::string& recipient : recipients) {
        if (HasLineBreak(recipient))
            return RefuseStep(kErrorRcptTo,
                              "RCPT TO not sent: a recipient address holds a line break or NUL\r\n");
        if (!CommandStep("RCPT TO:<" + recipient + ">\r\n", kErrorRcptTo)) return false;
    }
    return true;
}

bool CSmtp::__StartData() {
    if (!CommandStep("DATA\r\n", kErrorData)) return false;
    data_lines_.Restart();
    return true;
}

bool CSmtp::SendRaw(std::string_view bytes) {
    return CMailAbstract::SendRaw(data_lines_.Stuffed(bytes));
}

bool CSmtp::SendData(const Value& text) {
    if (!text.IsString()) return false;
    std::string wire = data_lines_.Stuffed(text.AsString());
    data_lines_.Append(wire, kCRLF);
    return __SendLine(wire);
}

bool CSmtp::SendMail() {
    nProtocolState = kStateConnecting;
    error_ = 0;
    if (!email_) return false;
    // A message whose composition was refused has no text to send.
    if (!email_->Refusal().empty()) return RefuseStep(kErrorHeaderValue, email_->Refusal());
    if (!Connect(Value(RemoteHost()))) {
        Close();
        return false;
    }
    nProtocolState = kStateSending;
    if (!SendHeaderInfo() || !__StartData()) return __StopSending(false);
    const bool sent = SendRaw(WithoutBccHeader(email_->cRaw));
    return __StopSending(sent) && data_accepted_;
}

bool CSmtp::__StopSending(bool success) {
    std::uint32_t kept_error = error_;
    std::string kept_reply = reply_string_;
    std::int32_t kept_code = reply_code_;
    nProtocolState = kStateClosing;
    Disconnect();
    nProtocolState = kStateDone;
    if (!success) {
        error_ = kept_error;
        reply_string_ = std::move(kept_reply);
        reply_code_ = kept_code;
    }
    return success;
}

bool CSmtp::Disconnect() {
    data_accepted_ = false;
    if (!lOpen) return true;
    // The mark goes out even when the conversation stopped before DATA. Only a 2xx answer to
    // it says the server took the message: a rejection, silence or an answer without a code
    // does not.
    if (__SendLine(kEndOfData)) {
        if (RecvRemote()) {
            data_accepted_ = CheckReply() && reply_code_ / 100 == 2;
            if (!data_accepted_) error_ = kErrorEndOfData;
        } else if (error_ == 0) {
            error_ = kErrorEndOfData;  // an answer without a code
        }
        // An answer that never became whole keeps the socket's cause (10060 for silence).
    }
    const bool ok = data_accepted_ && CommandStep("QUIT\r\n", kErrorQuit);
    Close();
    return ok;
}

std::size_t CSmtp::BatchLimit() const {
    const std::int32_t send_size = oSocket ? oSocket->SndBufSize() : 0;
    return send_size > 75 ? static_cast<std::size_t>(send_size - 75) : 70;
}

const bool CSmtp::kRegistered =
    ClassDef<CSmtp>("CSmtp", "CMailAbstract")
        .Factory([](Array& a) -> ObjectPtr {
            return std::make_shared<CSmtp>(Arg(a, 1), Arg(a, 2), Arg(a, 3));
        })
        .Property(
            "Email", [](const CSmtp& s) { return s.Email() ? Value(s.Email()) : Value(); },
            [](CSmtp& s, const Value& v) { s.Email(v); })
        .Property(
            "EmailFormat", [](const CSmtp& s) { return Value(s.EmailFormat()); },
            [](CSmtp& s, const Value& v) { s.EmailFormat(v); })
        .Property(
            "TextEncoding", [](const CSmtp& s) { return Value(s.TextEncoding()); },
            [](CSmtp& s, const Value& v) { s.TextEncoding(v); })
        .Property(
            "SecureSMTP", [](const CSmtp& s) { return Value(s.SecureSMTP()); },
            [](CSmtp& s, const Value& v) { s.SecureSMTP(v); })
        .Field("cMailerText", &CSmtp::cMailerText)
        .Method("SendMail", [](CSmtp& s, Array&) { return Value(s.SendMail()); })
        .Method("Connect",
                [](CSmtp& s, Array& a) { return Value(s.Connect(Arg(a, 1), Arg(a, 2))); })
        .Method("Logon", [](CSmtp& s, Array&) { return Value(s.Logon()); })
        .Method("SendHeaderInfo", [](CSmtp& s, Array&) { return Value(s.SendHeaderInfo()); })
        .Method("__StartData", [](CSmtp& s, Array&) { return Value(s.__StartData()); })
        .Method("__StopSending",
                [](CSmtp& s, Array& a) { return Value(s.__StopSending(Arg(a, 1).AsBool())); })
        .Method("Disconnect", [](CSmtp& s, Array&) { return Value(s.Disconnect()); })
        .Method("RecvRemote", [](CSmtp& s, Array&) { return Value(s.RecvRemote()); })
        .Method("CheckReply", [](CSmtp& s, Array&) { return Value(s.CheckReply()); })
        .Method("SendHeader",
                [](CSmtp& s, Array& a) { return Value(s.SendHeader(Arg(a, 1).AsBool())); })
        .Method("SendAttachedFile",
                [](CSmtp& s, Array& a) { return Value(s.SendAttachedFile(Arg(a, 1).AsString())); })
        .Method("__SendUUencode",
                [](CSmtp& s, Array& a) { return Value(s.__SendUUencode(Arg(a, 1).AsString())); })
        .Method("__SendBase64",
                [](CSmtp& s, Array& a) { return Value(s.__SendBase64(Arg(a, 1).AsString())); })
        .Register();

}  // namespace tessel
