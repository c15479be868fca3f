#include "tessel/mail/mail_abstract.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "tessel/platform/socket/socket.hpp"
#include "tessel/runtime/convert.hpp"
#include "tessel/runtime/encoders.hpp"
#include "tessel/runtime/registry.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel {

namespace {

constexpr std::size_t kHostNameLimit = 260;

}  // namespace

// DomainName is filled only when the socket could be opened. The setters ignore missing arguments,
// so an object made without any keeps port 0 and an empty host.
CMailAbstract::CMailAbstract(const Value& port, const Value& host) {
    if (CMailAbstract::Open()) domain_name_ = LocalHostName();
    RemotePort(port);
    RemoteHost(host);
}

// Calls the private non-virtual CloseSocket, since an override of Close in a derived class can no
// longer run here. After an earlier Close it does nothing.
CMailAbstract::~CMailAbstract() {
    CloseSocket();
}

// ---- properties ---------------------------------------------------------------------------

const std::string& CMailAbstract::RemoteHost(const Value& host) {
    // Two forms are kept: the resolved text to connect to, and the name as given, which BeginTls
    // needs for the certificate check. Setting one without the other would check the wrong name. A
    // value that is not a string changes neither.
    if (host.IsString()) {
        remote_host_ = ResolveHost(host.AsString());
        remote_host_name_ = host.AsString();
    }
    return remote_host_;
}

std::uint16_t CMailAbstract::RemotePort(const Value& port) {
    if (port.IsNumber()) remote_port_ = static_cast<std::uint16_t>(port.AsInt());
    return remote_port_;
}

const std::string& CMailAbstract::UserName(const Value& name) {
    // Unlike the host and port setters, this one takes a value of any type and stores its text, so
    // each call replaces the old name.
    return user_name_ = ValueToText(name);
}

const std::string& CMailAbstract::Password(const Value& password) {
    return password_ = ValueToText(password);
}

const std::string& CMailAbstract::DomainName(const Value& name) {
    return domain_name_ = ValueToText(name);
}

std::int32_t CMailAbstract::Timeout() const {
    return oSocket ? oSocket->Timeout() : 0;
}

std::int32_t CMailAbstract::Timeout(const Value& milliseconds) {
    // The time-out lives in the socket, not in this object: without a socket the number is
    // dropped, and the new socket made by Open after a Close does not inherit it.
    if (!oSocket) return 0;
    return milliseconds.IsNumber() ? oSocket->Timeout(milliseconds) : oSocket->Timeout();
}

std::int32_t CMailAbstract::TimeoutRetries() const {
    return oSocket ? oSocket->TimeoutRetries() : 0;
}

std::int32_t CMailAbstract::TimeoutRetries(const Value& count) {
    if (!oSocket) return 0;
    return count.IsNumber() ? oSocket->TimeoutRetries(count) : oSocket->TimeoutRetries();
}

std::uint32_t CMailAbstract::Error(const Value& number) {
    if (number.IsNumber()) error_ = static_cast<std::uint32_t>(number.AsInt());
    return error_;
}

std::uint32_t CMailAbstract::MaxLineSize(const Value& bytes) {
    // Zero and negative numbers leave the cap as it was. Larger numbers are clamped before the
    // cast, because 4294967296 would otherwise wrap to a cap of 0.
    if (bytes.IsNumber() && bytes.AsInt() > 0)
        max_line_size_ =
            static_cast<std::uint32_t>(std::min<std::int64_t>(bytes.AsInt(), UINT32_MAX));
    return max_line_size_;
}

std::uint32_t CMailAbstract::MaxReplySize(const Value& bytes) {
    if (bytes.IsNumber() && bytes.AsInt() > 0)
        max_reply_size_ =
            static_cast<std::uint32_t>(std::min<std::int64_t>(bytes.AsInt(), UINT32_MAX));
    return max_reply_size_;
}

std::string CMailAbstract::ErrorMsg() const {
    // The reply text wins over the error number. RefuseStep, TlsRefusal and BeginTls rely on this:
    // they write their reason into reply_string_ so that it is shown here.
    if (!reply_string_.empty()) return reply_string_;
    return SystemErrorText(error_, "Session Error " + std::to_string(error_));
}

const std::string& CMailAbstract::AuthMechanism(const Value& mechanism) {
    if (mechanism.IsString()) {
        // Stored in upper case so that UsesMechanism can compare exactly: "xoauth2" becomes
        // "XOAUTH2", while an unknown name keeps the earlier choice.
        const std::string wanted = text::Upper(mechanism.AsString());
        if (wanted == "LOGIN" || wanted == "PLAIN" || wanted == "XOAUTH2") auth_mechanism_ = wanted;
    }
    return auth_mechanism_;
}

const std::string& CMailAbstract::AuthToken(const Value& token) {
    if (token.IsString()) auth_token_ = token.AsString();
    return auth_token_;
}

// ---- TLS and log-on helpers ---------------------------------------------------------------

bool CMailAbstract::BeginTls(std::string_view connected_host) {
    // Done before anything can fail, so a list received in plain text is gone even when TLS does
    // not start.
    capabilities_.clear();
    // Whatever came after the go-ahead was not said under TLS: it is never read as a reply.
    unread_.clear();
    if (!oSocket) return false;
    // The certificate must prove the name the caller asked for; an address the caller gave is
    // checked as an address.
    const std::string_view name = connected_host == remote_host_ && !remote_host_name_.empty()
                                      ? std::string_view(remote_host_name_)
                                      : connected_host;
    if (oSocket->StartTls(TlsTrust(), name)) return true;
    error_ = oSocket->Error();
    reply_string_ = oSocket->ErrorMsg() + std::string(text::kCRLF);
    return false;
}

bool CMailAbstract::ImplicitTls(std::string_view connected_host) {
    // In STARTTLS mode this returns true without starting TLS, because there the plain greeting
    // has to be read first.
    return TlsMode() != kTlsImplicit || BeginTls(connected_host);
}

bool CMailAbstract::TlsRefusal(std::string_view reason) {
    error_ = kErrorTlsRequired;
    reply_string_ = std::string(reason) + std::string(text::kCRLF);
    return false;
}

bool CMailAbstract::SecretsMayGo() {
    // Asks the socket whether TLS is really running, not just which mode was chosen, so a start
    // that was skipped or failed holds the secret back.
    if (TlsMode() == kTlsNone || (oSocket && oSocket->TlsActive())) return true;
    return TlsRefusal("Log-on not sent: TLS is asked for but not established");
}

bool CMailAbstract::Offers(std::string_view capabilities, std::string_view name) {
    while (!capabilities.empty()) {
        std::string_view line = text::Before(capabilities, text::kCRLF);
        // The last line may lack a line end; the min keeps remove_prefix from going past the end
        // of the text, which would be undefined.
        capabilities.remove_prefix(std::min(capabilities.size(), line.size() + text::kCRLF.size()));
        // "250-STARTTLS", "250 STARTTLS", "* CAPABILITY IMAP4rev1 STARTTLS", "STLS".
        if (line.size() >= 4 && line[3] == '-') line.remove_prefix(4);
        // Words are split at single spaces and compared whole. "250 STARTTLS" gives "250" and
        // "STARTTLS", so the status number needs no special care, but "AUTH=PLAIN" is one word and
        // is not found by asking for "PLAIN".
        for (std::size_t start = 0; start < line.size();) {
            std::size_t end = line.find(' ', start);
            if (end == std::string_view::npos) end = line.size();
            if (text::Upper(line.substr(start, end - start)) == text::Upper(name)) return true;
            start = end + 1;
        }
    }
    return false;
}

bool CMailAbstract::SaslCredentialsFit() {
    const bool plain = UsesMechanism("PLAIN");
    // LOGIN builds no SASL response, so its credentials pass without a look at their bytes.
    if (!plain && !UsesMechanism("XOAUTH2")) return true;
    // PLAIN's fields end at NUL, XOAUTH2's at 0x01; the response is sent as one line.
    const std::string_view breaks = plain ? std::string_view("\0\r\n", 3)
                                          : std::string_view("\0\r\n\x01", 4);
    // XOAUTH2 sends the token in place of the password, so only the secret that will really be
    // sent is checked.
    const std::string& secret = plain ? password_ : auth_token_;
    if (user_name_.find_first_of(breaks) == std::string::npos &&
        secret.find_first_of(breaks) == std::string::npos)
        return true;
    return RefuseStep(platform::wsa::kInvalidArgument,
                      plain ? "Log-on not sent: the user name or password holds a NUL, CR or LF\r\n"
                            : "Log-on not sent: the user name or token holds a NUL, CR, LF or "
                              "0x01\r\n");
}

std::string CMailAbstract::SaslPlainResponse() const {
    // The layout is an empty authorization identity, NUL, user, NUL, password. User "a" with
    // password "b" gives the bytes 0, 'a', 0, 'b', encoded as "AGEAYg==". The NULs are built with
    // a count because a "\0" literal would add nothing to the string.
    return Base64Line(std::string(1, '\0') + user_name_ + std::string(1, '\0') + password_);
}

std::string CMailAbstract::SaslXoauth2Response() const {
    constexpr char kSeparator = '\x01';
    // The first separator ends the user field; of the closing two, one ends the auth field and the
    // other the whole response.
    return Base64Line("user=" + user_name_ + kSeparator + "auth=Bearer " + auth_token_ +
                      kSeparator + kSeparator);
}

bool CMailAbstract::UsesMechanism(std::string_view mechanism) const {
    return auth_mechanism_ == mechanism;
}

// ---- operations ---------------------------------------------------------------------------

bool CMailAbstract::Open() {
    error_ = 0;
    // An object that is already open keeps its socket and its conversation. When a new socket does
    // not come up idle, lOpen stays false, so the next Open makes another one.
    if (!lOpen) {
        oSocket = std::make_shared<CSocket>(platform::kSocketStream);
        if (oSocket->Status() == CSocket::kIdle)
            lOpen = true;
        else
            error_ = platform::LastSocketError();
    }
    return lOpen;
}

bool CMailAbstract::Close() {
    return CloseSocket();
}

bool CMailAbstract::CloseSocket() {
    // The guard makes a second call harmless. Settings, the last reply and unread_ outlive the
    // socket; ConnectSocket clears unread_ before the next conversation.
    if (!lOpen) return false;
    oSocket->Destroy();
    oSocket.reset();
    lOpen = false;
    return true;
}

// The caller supplies the line end; SendData is the variant that appends it. Both go through the
// virtual __SendLine, so an override there sees both.
bool CMailAbstract::SendRemote(const Value& line) {
    return line.IsString() && __SendLine(line.AsString());
}

bool CMailAbstract::SendData(const Value& text) {
    return text.IsString() && __SendLine(text.AsString() + std::string(text::kCRLF));
}

bool CMailAbstract::__SendLine(std::string_view line, std::optional<std::string_view> announced) {
    error_ = 0;
    if (!oSocket) return false;
    if (line.find('\0') != std::string_view::npos) {
        error_ = platform::wsa::kInvalidArgument;
        return false;
    }
    // A hard send error (result 0) fails the send as well as used-up time-outs (-1).
    if (oSocket->SendLine(line, announced) <= 0) {
        error_ = oSocket->Error();
        return false;
    }
    // The reply's time budget starts once the line is out, so a slow send does not use it up.
    oSocket->StartReplyDeadline();
    return true;
}

// Raw bytes may hold NULs, so the check in __SendLine is not made here. The InternetStatus hook is
// told the byte count only after a successful send.
bool CMailAbstract::SendRaw(std::string_view bytes) {
    error_ = 0;
    if (!oSocket) return false;
    const bool sent = oSocket->SendRaw(bytes);
    if (sent) oSocket->StartReplyDeadline();
    if (sent)
        InternetStatus(0, 31, "Send raw Complete", static_cast<std::uint32_t>(bytes.size()));
    else
        error_ = oSocket->Error();
    return sent;
}

bool CMailAbstract::RecvRemote() {
    reply_string_ = oSocket ? oSocket->GetLine() : std::string();
    // True even without a socket, when the reply is empty: whether anything came shows only in
    // ReplyString. CImap overrides this to read up to its tagged line.
    return true;
}

Value CMailAbstract::InternetStatus(std::uint32_t, std::uint32_t, std::string_view, std::uint32_t) {
    return true;
}

// ---- free operations ----------------------------------------------------------------------

std::string ResolveHost(std::string_view host) {
    if (text::At(".", host) != 0 && TextValue(text::Before(host, ".")) > 0)
        return std::string(host);
    return HostToAddress(host);
}

std::string LocalHostName() {
    return platform::LocalHostName(kHostNameLimit).value_or(std::string());
}

namespace {

// Initialising this constant is what registers the class. Properties given only a getter, such as
// ReplyString and Capabilities, have no setter here. The method entries call virtual members, so
// overrides in derived classes run.
const bool kRegistered =
    ClassDef<CMailAbstract>("CMailAbstract")
        .Factory([](Array& a) -> ObjectPtr {
            // Arguments count from 1 and the port comes before the host, as in the constructor.
            return std::make_shared<CMailAbstract>(Arg(a, 1), Arg(a, 2));
        })
        .Field("nProtocolState", &CMailAbstract::nProtocolState)
        .Field("lOpen", &CMailAbstract::lOpen)
        .Field("oSocket", &CMailAbstract::oSocket)
        .Property(
            "RemoteHost", [](const CMailAbstract& m) { return Value(m.RemoteHost()); },
            [](CMailAbstract& m, const Value& v) { m.RemoteHost(v); })
        .Property(
            "RemotePort", [](const CMailAbstract& m) { return Value(m.RemotePort()); },
            [](CMailAbstract& m, const Value& v) { m.RemotePort(v); })
        .Property(
            "UserName", [](const CMailAbstract& m) { return Value(m.UserName()); },
            [](CMailAbstract& m, const Value& v) { m.UserName(v); })
        .Property(
            "Password", [](const CMailAbstract& m) { return Value(m.Password()); },
            [](CMailAbstract& m, const Value& v) { m.Password(v); })
        .Property(
            "DomainName", [](const CMailAbstract& m) { return Value(m.DomainName()); },
            [](CMailAbstract& m, const Value& v) { m.DomainName(v); })
        .Property(
            "Timeout", [](const CMailAbstract& m) { return Value(m.Timeout()); },
            [](CMailAbstract& m, const Value& v) { m.Timeout(v); })
        .Property(
            "TimeoutRetries", [](const CMailAbstract& m) { return Value(m.TimeoutRetries()); },
            [](CMailAbstract& m, const Value& v) { m.TimeoutRetries(v); })
        .Property(
            "Error", [](const CMailAbstract& m) { return Value(m.Error()); },
            [](CMailAbstract& m, const Value& v) { m.Error(v); })
        .Property("ErrorMsg", [](const CMailAbstract& m) { return Value(m.ErrorMsg()); })
        .Property("ReplyString", [](const CMailAbstract& m) { return Value(m.ReplyString()); })
        .Property("ReplyCode", [](const CMailAbstract& m) { return Value(m.ReplyCode()); })
        .Property(
            "MaxLineSize", [](const CMailAbstract& m) { return Value(m.MaxLineSize()); },
            [](CMailAbstract& m, const Value& v) { m.MaxLineSize(v); })
        .Property(
            "MaxReplySize", [](const CMailAbstract& m) { return Value(m.MaxReplySize()); },
            [](CMailAbstract& m, const Value& v) { m.MaxReplySize(v); })
        .Property(
            "TlsMode", [](const CMailAbstract& m) { return Value(m.TlsMode()); },
            [](CMailAbstract& m, const Value& v) { m.TlsMode(v); })
        .Property(
            "TlsVerify", [](const CMailAbstract& m) { return Value(m.TlsVerify()); },
            [](CMailAbstract& m, const Value& v) { m.TlsVerify(v); })
        .Property(
            "TlsCaFile", [](const CMailAbstract& m) { return Value(m.TlsCaFile()); },
            [](CMailAbstract& m, const Value& v) { m.TlsCaFile(v); })
        .Property(
            "TlsCaFolder", [](const CMailAbstract& m) { return Value(m.TlsCaFolder()); },
            [](CMailAbstract& m, const Value& v) { m.TlsCaFolder(v); })
        .Property(
            "AuthMechanism", [](const CMailAbstract& m) { return Value(m.AuthMechanism()); },
            [](CMailAbstract& m, const Value& v) { m.AuthMechanism(v); })
        .Property(
            "AuthToken", [](const CMailAbstract& m) { return Value(m.AuthToken()); },
            [](CMailAbstract& m, const Value& v) { m.AuthToken(v); })
        .Property("Capabilities", [](const CMailAbstract& m) { return Value(m.Capabilities()); })
        .Method("Open", [](CMailAbstract& m, Array&) { return Value(m.Open()); })
        .Method("Close", [](CMailAbstract& m, Array&) { return Value(m.Close()); })
        .Method("SendRemote",
                [](CMailAbstract& m, Array& a) { return Value(m.SendRemote(Arg(a, 1))); })
        .Method("SendData", [](CMailAbstract& m, Array& a) { return Value(m.SendData(Arg(a, 1))); })
        .Method("SendRaw",
                [](CMailAbstract& m, Array& a) {
                    // A value that is not a string gives false before SendRaw is reached, so
                    // error_ keeps its earlier number.
                    return Value(Arg(a, 1).IsString() && m.SendRaw(Arg(a, 1).AsString()));
                })
        .Method("RecvRemote", [](CMailAbstract& m, Array&) { return Value(m.RecvRemote()); })
        .Method("InternetStatus",
                [](CMailAbstract& m, Array& a) {
                    return m.InternetStatus(static_cast<std::uint32_t>(Arg(a, 1).AsInt()),
                                            static_cast<std::uint32_t>(Arg(a, 2).AsInt()),
                                            Arg(a, 3).AsString(),
                                            static_cast<std::uint32_t>(Arg(a, 4).AsInt()));
                })
        .Register();

}  // namespace

bool CMailAbstract::ConnectSocket(const std::string& host, std::uint16_t port) {
    if (!oSocket)
        return RefuseStep(platform::wsa::kNotSocket,
                          "No open socket: Open comes before connecting again\r\n");
    // A socket serves one conversation only: once it has left the idle state, Close and Open must
    // supply a fresh one.
    if (oSocket->Status() != CSocket::kIdle)
        return RefuseStep(
            platform::wsa::kAlreadyConnected,
            "The socket has been used: Close and Open come before connecting again\r\n");
    if (!oSocket->Connect(host, port)) {
        error_ = oSocket->Error();
        return false;
    }
    // Bytes left from an earlier conversation would otherwise be read as the new server's
    // greeting.
    unread_.clear();
    // The greeting comes without a command before it, so its clock has to start here and not in a
    // send.
    oSocket->StartReplyDeadline();
    return true;
}

// Returns false so that callers can return the call itself. The reason must bring its own CR LF,
// which TlsRefusal adds by itself.
bool CMailAbstract::RefuseStep(std::uint32_t number, std::string_view reason) {
    error_ = number;
    reply_string_ = reason;
    return false;
}

std::string CMailAbstract::TakeUnread() {
    // Leaves unread_ empty, so the same bytes are never handed out twice.
    return std::exchange(unread_, {});
}

void CMailAbstract::KeepUnread(std::string& reply, std::size_t end) {
    // With "+OK\r\nab" and end 5, "ab" is kept and the reply becomes "+OK\r\n". The kept text
    // replaces unread_ and is not added to it, so a read has to take the old bytes first.
    if (end >= reply.size()) return;
    unread_.assign(reply, end);
    reply.resize(end);
}

bool CMailAbstract::ReadFailed(std::uint32_t number) {
    error_ = number;
    // Bytes already received belong to a conversation that is over, so they go together with the
    // connection.
    unread_.clear();
    if (oSocket) oSocket->Disconnect();
    return false;
}

bool CMailAbstract::RefuseTooLong(std::string& reply, std::size_t limit) {
    // The reason takes the place of the received bytes, so a caller reading into reply_string_
    // gets it shown by ErrorMsg.
    reply = "Reply longer than " + std::to_string(limit) + " bytes: not taken\r\n";
    return ReadFailed(platform::wsa::kMessageSize);
}

bool CMailAbstract::ReceiveInto(std::string& reply, std::size_t limit) {
    if (!oSocket) return ReadFailed(platform::wsa::kNotSocket);
    // One byte more than the limit allows shows that the reply goes over it.
    const std::size_t room = reply.size() <= limit ? limit - reply.size() + 1 : 1;
    // With a limit of 10 and 4 bytes held, up to 7 more are taken. A reply already over the limit
    // still asks for 1 byte.
    if (oSocket->ReceiveAppend(reply, room) == 0) {
        // Fetched before ReadFailed disconnects the socket. A number of 0 means that nothing
        // failed but nothing came, which is reported as a closed connection.
        const std::uint32_t cause = oSocket->Error();
        return ReadFailed(cause != 0 ? cause : platform::wsa::kShutDown);
    }
    return true;
}

std::size_t CMailAbstract::ReceiveLine(std::string& reply, std::size_t from, std::size_t limit) {
    // The tighter of the two caps applies. With from 100, a line cap of 65536 and no other limit,
    // the line must end by about byte 65636; a limit of 65000 would win instead.
    const bool line_capped = from + max_line_size_ < limit;
    const std::size_t line_limit = line_capped ? from + max_line_size_ : limit;
    std::size_t searched = from;
    for (;;) {
        // The line is judged, not what came with it: a receive may bring the data behind it.
        const std::size_t end = reply.find(text::kCRLF, searched);
        if (end != std::string::npos) {
            // ReceiveInto lets the reply reach line_limit + 1 bytes, so a line ending exactly
            // there is accepted. The same bound for bytes that came earlier makes the outcome
            // independent of how the data was split into receives.
            if (end + text::kCRLF.size() > line_limit + 1) break;
            return end + text::kCRLF.size();
        }
        if (reply.size() > line_limit) break;
        // A CR at the end may meet its LF in the next receive.
        if (reply.size() > searched + 1) searched = reply.size() - 1;
        if (!ReceiveInto(reply, line_limit)) return std::string::npos;
    }
    // Names the cap that was in force, so the message tells which of the two settings stopped the
    // line.
    RefuseTooLong(reply, line_capped ? max_line_size_ : limit);
    return std::string::npos;
}

bool CMailAbstract::ReceiveDotTerminated(std::string& reply, std::size_t status_end,
                                         std::size_t expected) {
    constexpr std::string_view kTerminator = "\r\n.\r\n";
    if (oSocket) oSocket->StartTransferDeadline();
    // Room for the data, some dot-stuffing and the terminator, so that the reply is not copied
    // as it grows; memory is committed only as the data comes.
    const std::size_t room =
        expected > 0 ? std::min<std::size_t>(status_end + expected + expected / 64 + 64,
                                             std::size_t{max_reply_size_} + 1)
                     : 0;
    text::ReceiveRoom ready(reply, room);
    // The terminator's first line end is the status line's own when there is no data.
    const std::size_t first = status_end - text::kCRLF.size();
    std::size_t searched = first;
    for (;;) {
        const std::size_t at = reply.find(kTerminator, searched);
        if (at != std::string::npos) {
            KeepUnread(reply, at + kTerminator.size());
            UndoDotStuffingInPlace(reply);
            return true;
        }
        if (reply.size() > max_reply_size_) return RefuseTooLong(reply, max_reply_size_);
        if (reply.size() >= first + kTerminator.size()) searched = reply.size() - 4;
        if (!ReceiveInto(reply, max_reply_size_)) return false;
        ready.Grew();
    }
}

std::string Base64Line(std::string_view bytes) {
    std::string out;
    // Three bytes make one group and substr shortens the last one. Encoding group by group adds no
    // line breaks, which would cut a command in two.
    for (std::size_t i = 0; i < bytes.size(); i += 3) AppendBase64Group(out, bytes.substr(i, 3));
    return out;
}

std::string UndoDotStuffing(std::string_view reply) {
    std::string plain(reply);
    UndoDotStuffingInPlace(plain);
    return plain;
}

void UndoDotStuffingInPlace(std::string& reply) {
    // Every line after the first one begins after a line end; of a ".." there the second "."
    // goes. A reply without one is left untouched.
    constexpr std::string_view kStuffed = "\r\n..";
    char* const data = reply.data();
    const std::size_t size = reply.size();
    const auto next = [&](std::size_t from) -> std::size_t {
        // Keeps size - from from wrapping when a dropped dot was the last byte.
        if (from >= size) return std::string::npos;
        // memmem searches by length, so NUL bytes in a message do not stop it.
        const void* hit = ::memmem(data + from, size - from, kStuffed.data(), kStuffed.size());
        return hit == nullptr ? std::string::npos
                              : static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    };
    std::size_t hit = next(0);
    if (hit == std::string::npos) return;
    std::size_t written = 0;
    std::size_t read = 0;
    while (hit != std::string::npos) {
        // In "A\r\n..b\r\n" the hit is at 1 and keep_end is 4: bytes 0 to 3 stay, byte 4 is
        // dropped and reading goes on at 5, giving "A\r\n.b\r\n". A line starting with three dots
        // keeps two.
        const std::size_t keep_end = hit + kStuffed.size() - 1;  // up to the first "."
        // Source and target overlap, hence memmove. The write position never passes the read
        // position, so the bytes still to be searched are unchanged.
        std::memmove(data + written, data + read, keep_end - read);
        written += keep_end - read;
        read = keep_end + 1;
        hit = next(read);
    }
    // Moves the rest behind the last dropped dot; the reply then shrinks by one byte for each dot
    // removed.
    std::memmove(data + written, data + read, size - read);
    reply.resize(written + size - read);
}

}  // namespace tessel
