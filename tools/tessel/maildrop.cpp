/*
 * Runs a small in-memory mail drop on the loopback interface: SMTP puts messages into one shared
 * mailbox, and POP3 and IMAP read, flag and delete them there. Each protocol has its own server
 * thread, whose poll loop cuts the received bytes into CR LF lines, hands them to a per-connection
 * session and sends back what the session appended to the reply. A session runs on its server's
 * thread alone and needs no lock, while the mailbox is shared by the three threads and the owner
 * and locks inside each operation. The configuration is completed first and then shared as const.
 * Destroying the owner wakes and joins the threads.
 */
#include "maildrop.hpp"

#include "text_conv.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <functional>
#include <random>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace tessel::demo {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kCRLF = "\r\n";
// A connection whose unfinished line grows beyond this is closed.
constexpr std::size_t kMaxLineBytes = 1u << 20;
// Size of the stack buffer for one receive. Poll reports the socket again while bytes remain, so a
// larger burst is taken over several rounds.
constexpr std::size_t kReadChunk = 64u << 10;

// ---------------------------------------------------------------------------------------------
// Small text helpers

char UpperAscii(char c) {
    // Works on ASCII alone, whatever the locale: 'a' (97) becomes 'A' (65), and bytes outside a to
    // z, those of UTF-8 text included, pass unchanged.
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

std::string UpperCopy(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), UpperAscii);
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    // The size test must come first: std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return UpperAscii(x) == UpperAscii(y);
           });
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// Splits "VERB rest" at the first space; the verb comes back upper-cased.
std::pair<std::string, std::string_view> SplitVerb(std::string_view line) {
    const auto space = line.find(' ');
    // A line without a space is all verb, so handlers get empty arguments. Otherwise only the
    // first space is dropped and the rest is passed on untouched, further spaces included; the
    // POP3 password relies on this.
    if (space == std::string_view::npos) return {UpperCopy(line), {}};
    return {UpperCopy(line.substr(0, space)), line.substr(space + 1)};
}

// Takes the next space-separated word off the front of `rest` and returns a view into the same
// text. From "  1 10" it returns "1" and leaves " 10", so repeated calls walk the arguments. An
// empty result means that no word was left.
std::string_view NextWord(std::string_view& rest) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(begin);
    // find gives npos for the last word; the minimum turns that into the length of the text, which
    // remove_prefix below needs in order to stay in range.
    const auto end = std::min(rest.find(' '), rest.size());
    const auto word = rest.substr(0, end);
    rest.remove_prefix(end);
    return word;
}

// Accepts plain decimal digits that fill the whole text. "12x" stops before the end, "-1" and "+1"
// do not start with a digit, and a value too large for size_t sets an error code; each of these
// gives nullopt, as does empty text.
std::optional<std::size_t> ParseNumber(std::string_view text) {
    std::size_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// The message with every line that begins with "." given one more, ended by the multi-line
// terminator; a text without a final line end gets one first.
void AppendDotStuffed(std::string& out, std::string_view text) {
    std::size_t line_start = 0;
    while (line_start < text.size()) {
        auto line_end = text.find(kCRLF, line_start);
        // The line end counts as part of the line, so a line is copied with its CR LF and the next
        // search starts right after it. For example, ".a\r\nb" comes out as "..a\r\nb\r\n.\r\n",
        // and an empty text yields the terminator alone.
        line_end = line_end == std::string_view::npos ? text.size() : line_end + kCRLF.size();
        if (text[line_start] == '.') out += '.';
        out.append(text.substr(line_start, line_end - line_start));
        line_start = line_end;
    }
    if (!text.empty() && !text.ends_with(kCRLF)) out += kCRLF;
    out += ".\r\n";
}

// The header of a message up to and including its blank line, and the rest.
std::pair<std::string_view, std::string_view> SplitHeader(std::string_view text) {
    // A message that starts with its blank line has no header fields. The search below would miss
    // that case, since it looks for the end of a field line followed by the blank line.
    if (text.starts_with(kCRLF)) return {text.substr(0, 2), text.substr(2)};
    const auto blank = text.find("\r\n\r\n");
    if (blank == std::string_view::npos) return {text, {}};
    // The four bytes are the last field's CR LF and the blank line. In "A: b\r\n\r\nhi" the match
    // is at 4, so the header is the first 8 bytes and the body is "hi". Both parts are views into
    // the caller's text and must not outlive it.
    return {text.substr(0, blank + 4), text.substr(blank + 4)};
}

// Draws 16 characters independently from a set of 57, which leaves out I, O, l, 0 and 1 because
// they are easily misread. The distribution includes both its ends, hence the size minus one.
std::string RandomPassword() {
    constexpr std::string_view kChars = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
    std::string password;
    for (int i = 0; i < 16; ++i) password += kChars[pick(device)];
    return password;
}

bool SecretsMatch(std::string_view given, std::string_view expected) {
    // Compares every byte so that the time taken does not tell how much matched.
    unsigned difference = given.size() == expected.size() ? 0u : 1u;
    // The loop runs over the given text, so its length follows what the client sent and not the
    // expected value. The index wraps round to stay in range, which is why the size difference is
    // recorded beforehand: "abab" against "ab" matches at every index and is refused only by its
    // length.
    for (std::size_t i = 0; i < given.size(); ++i) {
        difference |= static_cast<unsigned>(
            static_cast<unsigned char>(given[i]) ^
            static_cast<unsigned char>(expected.empty() ? 0 : expected[i % expected.size()]));
    }
    return difference == 0;
}

// ---------------------------------------------------------------------------------------------
// Sessions: one per connection, fed with complete lines (without their CR LF).

class Session {
  public:
    // Sessions are owned and deleted through a pointer to this base, so the destructor has to be
    // virtual.
    virtual ~Session() = default;
    virtual std::string Greeting() = 0;
    // Handles one line and appends the answer to `reply`, which may already hold answers to
    // earlier lines of the same batch. The line points into the connection's input buffer, which
    // is trimmed after the batch, so a session copies whatever it wants to keep.
    virtual void OnLine(std::string_view line, std::string& reply) = 0;
    bool Closing() const { return closing_; }

  protected:
    // Set by a quit or logout command. The server then passes no further lines to the session and
    // drops the connection once the pending output has been sent.
    bool closing_ = false;
};

// A command name with the member function that handles it. The sessions build their tables inside
// their own member functions, which is what lets the entries name private handlers.
template <typename S>
using CommandEntry = std::pair<std::string_view, void (S::*)(std::string_view, std::string&)>;
template <typename S>
using CommandTable = std::span<const CommandEntry<S>>;

// Runs the handler of `verb` from `table`; false when the table has none.
template <typename S>
bool Dispatch(S& session, std::type_identity_t<CommandTable<S>> table, std::string_view verb,
              std::string_view args, std::string& reply) {
    // Names are compared exactly, so the verb must already be upper-cased. The table parameter
    // takes no part in template deduction, which allows callers to pass a plain array and have it
    // converted to the span.
    for (const auto& [name, handler] : table) {
        if (name == verb) {
            (session.*handler)(args, reply);
            return true;
        }
    }
    return false;
}

// What each session gets a copy of: shared ownership of the read-only configuration and of the one
// mailbox behind all three protocols.
struct SessionContext {
    std::shared_ptr<const MailDropConfig> config;
    std::shared_ptr<Mailbox> mailbox;
};

// ----- SMTP ----------------------------------------------------------------------------------

class SmtpSession final : public Session {
  public:
    explicit SmtpSession(SessionContext context) : context_(std::move(context)) {}

    std::string Greeting() override {
        return "220 tessel-demo ESMTP tessel demo mail drop (for trying the tool only) ready\r\n";
    }

    void OnLine(std::string_view line, std::string& reply) override {
        // The state decides before any parsing. While a message is being received, a line such as
        // "QUIT" is message text, and during AUTH the line is a base64 answer, so neither may
        // reach the command table.
        switch (state_) {
            case State::kData:
                return OnDataLine(line, reply);
            case State::kAuthUser:
                return OnAuthUser(line, reply);
            case State::kAuthPassword:
                return OnAuthPassword(line, reply);
            case State::kCommand:
                break;
        }
        const auto [verb, args] = SplitVerb(line);
        static constexpr CommandEntry<SmtpSession> kCommands[] = {
            {"EHLO", &SmtpSession::Ehlo}, {"HELO", &SmtpSession::Helo},
            {"AUTH", &SmtpSession::Auth}, {"MAIL", &SmtpSession::Mail},
            {"RCPT", &SmtpSession::Rcpt}, {"DATA", &SmtpSession::Data},
            {"RSET", &SmtpSession::Rset}, {"NOOP", &SmtpSession::Noop},
            {"QUIT", &SmtpSession::Quit},
        };
        if (line.empty()) {
            reply += "500 5.5.2 Empty command\r\n";
        } else if (!Dispatch<SmtpSession>(*this, kCommands, verb, args, reply)) {
            reply += "502 5.5.2 Command not recognized\r\n";
        }
    }

  private:
    enum class State { kCommand, kAuthUser, kAuthPassword, kData };

    // A new greeting drops any open mail transaction but keeps the authentication. In the
    // multi-line answer every line but the last has a hyphen after the code; a client reads on
    // until it sees "250 " with a space, so an added extension has to go before that last line.
    void Ehlo(std::string_view args, std::string& reply) {
        ResetTransaction();
        greeted_ = true;
        reply += "250-tessel-demo greets " + std::string(args) + "\r\n";
        reply += "250-AUTH LOGIN\r\n";
        reply += "250-SIZE " + std::to_string(context_.config->max_message_bytes) + "\r\n";
        reply += "250 8BITMIME\r\n";
    }
    void Helo(std::string_view args, std::string& reply) {
        ResetTransaction();
        greeted_ = true;
        reply += "250 tessel-demo greets " + std::string(args) + "\r\n";
    }
    void Auth(std::string_view args, std::string& reply) {
        // The cast to void lets the handler append its refusal and return in a single statement;
        // the handlers below use the same form.
        if (!greeted_) return void(reply += "503 5.5.1 Say EHLO first\r\n");
        if (authenticated_) return void(reply += "503 5.5.1 Already authenticated\r\n");
        if (mail_from_) return void(reply += "503 5.5.1 Not during a mail transaction\r\n");
        const auto mechanism = NextWord(args);
        if (!EqualsNoCase(mechanism, "LOGIN")) {
            return void(reply += "504 5.5.4 Only AUTH LOGIN is offered\r\n");
        }
        const auto initial = NextWord(args);
        // The user name may come with the command itself, as in "AUTH LOGIN <base64>". It then
        // takes the same path as a separate line would, and the client is asked for the password
        // at once.
        if (initial.empty()) {
            state_ = State::kAuthUser;
            reply += "334 VXNlcm5hbWU6\r\n";  // "Username:"
        } else {
            OnAuthUser(initial, reply);
        }
    }
    void OnAuthUser(std::string_view line, std::string& reply) {
        // The state goes back to commands before decoding, so that a cancelled or undecodable
        // answer ends the exchange; only a decoded user name moves it on to the password step.
        state_ = State::kCommand;
        const auto user = DecodeAuthLine(line, reply);
        if (!user) return;
        auth_user_ = *user;
        state_ = State::kAuthPassword;
        reply += "334 UGFzc3dvcmQ6\r\n";  // "Password:"
    }
    void OnAuthPassword(std::string_view line, std::string& reply) {
        state_ = State::kCommand;
        const auto password = DecodeAuthLine(line, reply);
        if (!password) return;
        const auto& config = *context_.config;
        // Both comparisons are made before either result is looked at, and one answer covers both
        // failures, so the client does not learn which of the two was wrong.
        const bool user_ok = SecretsMatch(auth_user_, config.user);
        const bool password_ok = SecretsMatch(*password, config.password);
        if (user_ok && password_ok) {
            authenticated_ = true;
            reply += "235 2.7.0 Authentication successful\r\n";
        } else {
            reply += "535 5.7.8 Authentication credentials invalid\r\n";
        }
    }
    // Shared by both AUTH steps. A lone "*" is the client's way to cancel. In either failure the
    // answer is already in `reply`, so the caller only has to return.
    std::optional<std::string> DecodeAuthLine(std::string_view line, std::string& reply) {
        if (line == "*") {
            reply += "501 5.7.0 Authentication cancelled\r\n";
            return std::nullopt;
        }
        auto decoded = tool::DecodeBase64OneLine(line);
        if (!decoded) reply += "501 5.5.2 Cannot decode response\r\n";
        return decoded;
    }

    void Mail(std::string_view args, std::string& reply) {
        if (!greeted_) return void(reply += "503 5.5.1 Say HELO or EHLO first\r\n");
        if (context_.config->require_auth && !authenticated_) {
            return void(reply += "530 5.7.0 Authentication required\r\n");
        }
        // A set sender marks an open transaction. A second MAIL is refused until RSET, a new
        // greeting or the end of the message data clears it.
        if (mail_from_) return void(reply += "503 5.5.1 Sender already given\r\n");
        const auto address = PathArgument(args, "FROM:");
        if (!address) return void(reply += "501 5.5.4 Syntax: MAIL FROM:<address>\r\n");
        // The address is copied because the view points into the input buffer. It may be empty:
        // "MAIL FROM:<>" is the null sender used for bounces, and the optional keeps it distinct
        // from no sender at all.
        mail_from_ = std::string(*address);
        reply += "250 2.1.0 Sender ok\r\n";
    }
    void Rcpt(std::string_view args, std::string& reply) {
        if (!mail_from_) return void(reply += "503 5.5.1 Need MAIL before RCPT\r\n");
        const auto address = PathArgument(args, "TO:");
        if (!address || address->empty()) {
            return void(reply += "501 5.5.4 Syntax: RCPT TO:<address>\r\n");
        }
        // Recipients are only counted, not stored: however many are named, the message is added to
        // the shared mailbox once. A refused recipient leaves the earlier ones valid.
        if (recipients_ >= kMaxRecipients)
            return void(reply += "452 4.5.3 Too many recipients\r\n");
        ++recipients_;
        reply += "250 2.1.5 Recipient ok\r\n";
    }
    void Data(std::string_view, std::string& reply) {
        // Recipients are accepted only after MAIL, so this one test covers a missing sender too.
        if (recipients_ == 0) return void(reply += "503 5.5.1 Need RCPT before DATA\r\n");
        state_ = State::kData;
        data_.clear();
        data_too_big_ = false;
        reply += "354 End data with <CR><LF>.<CR><LF>\r\n";
    }
    void OnDataLine(std::string_view line, std::string& reply) {
        // The lone dot must be recognised before a leading dot is stripped, because a text line
        // consisting of one dot arrives as "..".
        if (line == ".") {
            state_ = State::kCommand;
            if (data_too_big_) {
                reply += "552 5.3.4 Message too big for the demo mail drop\r\n";
            } else {
                // The text is moved into the mailbox, which leaves data_ unspecified until
                // ResetTransaction clears it. The reset follows a refused message as well, so the
                // next one starts again with MAIL.
                const auto uid = context_.mailbox->Add(std::move(data_));
                reply += "250 2.0.0 Ok: queued as " + std::to_string(uid) + "\r\n";
            }
            ResetTransaction();
            return;
        }
        // Undoes the sender's dot stuffing: "..a" is stored as ".a".
        if (line.starts_with('.')) line.remove_prefix(1);
        // The limit counts the line ends that will be stored. With a limit of 10, the line
        // "12345678" just fits (8 + 2), and even an empty line after it goes over (10 + 0 + 2).
        if (data_.size() + line.size() + kCRLF.size() > context_.config->max_message_bytes) {
            // The flag stays set until the next DATA command, so later lines are read and dropped
            // even though the emptied buffer would have room for them. The refusal waits for the
            // final dot, since the client expects no answer before it.
            data_too_big_ = true;
            data_.clear();
        }
        if (!data_too_big_) {
            data_.append(line);
            data_.append(kCRLF);
        }
    }
    void Rset(std::string_view, std::string& reply) {
        ResetTransaction();
        reply += "250 2.0.0 Reset\r\n";
    }
    void Noop(std::string_view, std::string& reply) { reply += "250 2.0.0 Ok\r\n"; }
    void Quit(std::string_view, std::string& reply) {
        closing_ = true;
        reply += "221 2.0.0 tessel demo mail drop closing connection\r\n";
    }

    // The address of "FROM:<address> [parameters]" (or TO:); nullopt when malformed.
    static std::optional<std::string_view> PathArgument(std::string_view args,
                                                        std::string_view keyword) {
        if (!StartsWithNoCase(args, keyword)) return std::nullopt;
        args.remove_prefix(keyword.size());
        // Spaces between the colon and the bracket are tolerated. When nothing but spaces follows,
        // the minimum makes the text empty and the bracket test below fails.
        args.remove_prefix(std::min(args.find_first_not_of(' '), args.size()));
        const auto close = args.find('>');
        if (!args.starts_with('<') || close == std::string_view::npos) return std::nullopt;
        // For "<a@b> SIZE=100" the closing bracket is at 4, so three characters from position 1
        // give "a@b". Parameters after the bracket are ignored, and "<>" gives an empty address,
        // which MAIL accepts and RCPT does not.
        return args.substr(1, close - 1);
    }

    // Forgets the sender, the recipients and the collected text. The greeting and the
    // authentication belong to the connection and are left alone.
    void ResetTransaction() {
        mail_from_.reset();
        recipients_ = 0;
        data_.clear();
    }

    static constexpr std::size_t kMaxRecipients = 100;
    SessionContext context_;
    State state_ = State::kCommand;
    bool greeted_ = false;
    bool authenticated_ = false;
    std::string auth_user_;
    std::optional<std::string> mail_from_;
    std::size_t recipients_ = 0;
    std::string data_;
    bool data_too_big_ = false;
};

// ----- POP3 ----------------------------------------------------------------------------------

class PopSession final : public Session {
  public:
    explicit PopSession(SessionContext context) : context_(std::move(context)) {}

    std::string Greeting() override {
        return "+OK tessel demo POP3 mail drop (for trying the tool only) ready\r\n";
    }

    void OnLine(std::string_view line, std::string& reply) override {
        const auto [verb, args] = SplitVerb(line);
        static constexpr CommandEntry<PopSession> kAuthorization[] = {
            {"USER", &PopSession::User},
            {"PASS", &PopSession::Pass},
            {"QUIT", &PopSession::Quit},
            {"CAPA", &PopSession::Capa},
        };
        static constexpr CommandEntry<PopSession> kTransaction[] = {
            {"STAT", &PopSession::Stat}, {"LIST", &PopSession::List}, {"UIDL", &PopSession::Uidl},
            {"RETR", &PopSession::Retr}, {"TOP", &PopSession::Top},   {"DELE", &PopSession::Dele},
            {"NOOP", &PopSession::Noop}, {"RSET", &PopSession::Rset}, {"QUIT", &PopSession::Quit},
            {"CAPA", &PopSession::Capa},
        };
        // Login state selects the command set, so the handlers that use messages_ and deleted_ can
        // rely on Pass having filled them. USER and PASS are not in the second table and cannot be
        // repeated after logon.
        const auto table = logged_in_ ? CommandTable<PopSession>(kTransaction)
                                      : CommandTable<PopSession>(kAuthorization);
        if (!Dispatch<PopSession>(*this, table, verb, args, reply)) {
            reply += logged_in_ ? "-ERR unknown command\r\n"
                                : "-ERR unknown command or not logged in\r\n";
        }
    }

  private:
    void User(std::string_view args, std::string& reply) {
        user_ = std::string(args);
        reply += "+OK send PASS\r\n";
    }
    void Pass(std::string_view args, std::string& reply) {
        const auto& config = *context_.config;
        // Without a preceding USER there is nothing to compare with, and the logon fails like one
        // with a wrong name.
        const bool user_ok = user_ && SecretsMatch(*user_, config.user);
        const bool password_ok = SecretsMatch(args, config.password);
        // The name serves one attempt only; after a failed PASS the client has to send USER again.
        user_.reset();
        if (!user_ok || !password_ok) {
            return void(reply += "-ERR [AUTH] invalid user name or password\r\n");
        }
        logged_in_ = true;
        // Message numbers refer to this snapshot for the whole session, so mail that arrives or
        // disappears meanwhile shifts nothing. deleted_ has one entry per message of the snapshot,
        // at the same index.
        messages_ = context_.mailbox->Messages();
        deleted_.assign(messages_.size(), false);
        reply += "+OK logged in, " + std::to_string(messages_.size()) + " messages\r\n";
    }
    void Capa(std::string_view, std::string& reply) {
        reply += "+OK capability list follows\r\nUSER\r\nTOP\r\nUIDL\r\n.\r\n";
    }
    void Stat(std::string_view, std::string& reply) {
        std::size_t count = 0, bytes = 0;
        for (std::size_t i = 0; i < messages_.size(); ++i) {
            if (deleted_[i]) continue;
            ++count;
            bytes += messages_[i].text->size();
        }
        reply += "+OK " + std::to_string(count) + " " + std::to_string(bytes) + "\r\n";
    }
    void List(std::string_view args, std::string& reply) {
        Listing(args, reply, [](const StoredMessage& m) { return std::to_string(m.text->size()); });
    }
    void Uidl(std::string_view args, std::string& reply) {
        // The identifier joins the mailbox's validity value and the message's uid with a dot, so
        // the same uid in a mailbox with another validity value is not taken for the same message.
        const auto validity = context_.mailbox->UidValidity();
        Listing(args, reply, [validity](const StoredMessage& m) {
            return std::to_string(validity) + "." + std::to_string(m.uid);
        });
    }
    // LIST and UIDL: one line for a given number, else the whole listing.
    void Listing(std::string_view args, std::string& reply,
                 const std::function<std::string(const StoredMessage&)>& value) {
        if (!args.empty()) {
            const auto index = MessageIndex(args, reply);
            if (!index) return;
            reply += "+OK " + std::to_string(*index + 1) + " " + value(messages_[*index]) + "\r\n";
            return;
        }
        reply += "+OK listing follows\r\n";
        for (std::size_t i = 0; i < messages_.size(); ++i) {
            // Deleted messages are left out but the others keep their numbers: with the second of
            // three marked, the listing shows 1 and 3.
            if (!deleted_[i]) reply += std::to_string(i + 1) + " " + value(messages_[i]) + "\r\n";
        }
        reply += ".\r\n";
    }
    void Retr(std::string_view args, std::string& reply) {
        const auto index = MessageIndex(args, reply);
        if (!index) return;
        const auto& text = *messages_[*index].text;
        // The announced size is that of the stored text; the added dots and the terminator are not
        // part of it.
        reply += "+OK " + std::to_string(text.size()) + " octets\r\n";
        AppendDotStuffed(reply, text);
    }
    // Both arguments are required. A count of 0 gives the header alone, and a count beyond the
    // body's length gives the whole message.
    void Top(std::string_view args, std::string& reply) {
        const auto index = MessageIndex(NextWord(args), reply);
        if (!index) return;
        const auto lines = ParseNumber(NextWord(args));
        if (!lines) return void(reply += "-ERR syntax: TOP message lines\r\n");
        const auto [header, body] = SplitHeader(*messages_[*index].text);
        std::size_t end = 0;
        // Each round moves `end` past one body line. For the body "a\r\nb\r\nc" and a count of 2
        // it goes from 0 to 3 and then to 6, so the line "c" is left out. A last line without CR
        // LF counts as a line.
        for (std::size_t n = 0; n < *lines && end < body.size(); ++n) {
            const auto line_end = body.find(kCRLF, end);
            end = line_end == std::string_view::npos ? body.size() : line_end + kCRLF.size();
        }
        reply += "+OK top of message follows\r\n";
        AppendDotStuffed(reply, std::string(header).append(body.substr(0, end)));
    }
    void Dele(std::string_view args, std::string& reply) {
        const auto index = MessageIndex(args, reply);
        if (!index) return;
        // Only a mark in this session. The mailbox changes at QUIT, and until then RSET can take
        // the mark back.
        deleted_[*index] = true;
        reply += "+OK message " + std::to_string(*index + 1) + " deleted\r\n";
    }
    void Noop(std::string_view, std::string& reply) { reply += "+OK\r\n"; }
    void Rset(std::string_view, std::string& reply) {
        deleted_.assign(messages_.size(), false);
        reply += "+OK " + std::to_string(messages_.size()) + " messages\r\n";
    }
    void Quit(std::string_view, std::string& reply) {
        closing_ = true;
        if (logged_in_) {
            // This is the only place where POP3 removes mail, so a connection that breaks or times
            // out deletes nothing. Removal goes by uid because the snapshot's positions may no
            // longer match the mailbox, which other sessions can change.
            std::vector<std::uint32_t> removed;
            for (std::size_t i = 0; i < messages_.size(); ++i) {
                if (deleted_[i]) removed.push_back(messages_[i].uid);
            }
            context_.mailbox->Remove(removed);
        }
        reply += "+OK tessel demo POP3 mail drop signing off\r\n";
    }

    // The 0-based index of a message number that names a message not marked deleted.
    std::optional<std::size_t> MessageIndex(std::string_view text, std::string& reply) const {
        const auto number = ParseNumber(text);
        // Message numbers start at 1, so zero is refused before one is subtracted. On failure the
        // error line is already in `reply`, and callers just return.
        if (!number || *number == 0 || *number > messages_.size()) {
            reply += "-ERR no such message\r\n";
            return std::nullopt;
        }
        if (deleted_[*number - 1]) {
            reply += "-ERR message " + std::to_string(*number) + " already deleted\r\n";
            return std::nullopt;
        }
        return *number - 1;
    }

    SessionContext context_;
    std::optional<std::string> user_;
    bool logged_in_ = false;
    std::vector<StoredMessage> messages_;  // the mailbox as it was at logon
    std::vector<bool> deleted_;
};

// ----- IMAP ----------------------------------------------------------------------------------

// Reads one IMAP argument: an atom, a quoted string or a parenthesised list (returned without
// its parentheses). nullopt when there is none or it is malformed.
std::optional<std::string> NextImapArgument(std::string_view& rest) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    if (rest.empty()) return std::nullopt;
    std::string value;
    if (rest.front() == '"') {
        for (std::size_t i = 1; i < rest.size(); ++i) {
            // A backslash inside quotes takes the next character as it is, so an escaped quote
            // does not end the string: the argument "a\"b" in quotes gives a"b. A string whose
            // closing quote is missing falls out of the loop and is refused.
            if (rest[i] == '\\' && i + 1 < rest.size()) {
                value += rest[++i];
            } else if (rest[i] == '"') {
                rest.remove_prefix(i + 1);
                return value;
            } else {
                value += rest[i];
            }
        }
        return std::nullopt;
    }
    if (rest.front() == '(') {
        // The list ends at the first closing parenthesis; a list nested within it is not followed.
        const auto close = rest.find(')');
        if (close == std::string_view::npos) return std::nullopt;
        value = std::string(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        return value;
    }
    const auto end = std::min(rest.find(' '), rest.size());
    value = std::string(rest.substr(0, end));
    rest.remove_prefix(end);
    if (value.starts_with('{')) return std::nullopt;  // literals from the client are not taken
    return value;
}

// Gives owned copies of the words; runs of spaces produce no empty entries, and blank text gives
// an empty vector.
std::vector<std::string> SplitWords(std::string_view text) {
    std::vector<std::string> words;
    for (auto word = NextWord(text); !word.empty(); word = NextWord(text)) {
        words.emplace_back(word);
    }
    return words;
}

// The positions named by a sequence set ("1", "2:4", "3:*", "1,5"), in ascending order;
// nullopt when the set is malformed or names a message that does not exist.
std::optional<std::vector<std::size_t>> ParseSequenceSet(std::string_view set, std::size_t count) {
    const auto number = [count](std::string_view text) -> std::optional<std::size_t> {
        // "*" stands for the last message. In an empty mailbox that is 0, which is not a position,
        // hence the test for zero further down.
        if (text == "*") return count;
        const auto value = ParseNumber(text);
        if (!value || *value == 0 || *value > count) return std::nullopt;
        return value;
    };
    std::vector<std::size_t> positions;
    while (!set.empty()) {
        const auto comma = std::min(set.find(','), set.size());
        const auto range = set.substr(0, comma);
        // Removes the range and its comma. After the last range there is no comma, and the minimum
        // keeps the removal within the text.
        set.remove_prefix(std::min(comma + 1, set.size()));
        const auto colon = range.find(':');
        const auto first = number(range.substr(0, colon));
        const auto last = colon == std::string_view::npos ? first : number(range.substr(colon + 1));
        if (!first || !last || *first == 0) return std::nullopt;
        // The ends may come in either order, so "4:2" means the same as "2:4". With five messages
        // "3:*" gives 3, 4 and 5. Both ends were checked against the message count, which bounds
        // the loop.
        for (auto p = std::min(*first, *last); p <= std::max(*first, *last); ++p) {
            positions.push_back(p);
        }
    }
    std::sort(positions.begin(), positions.end());
    // Overlapping ranges name a message once: "2:4,3" collects 2, 3, 4, 3, is sorted to 2, 3, 3, 4
    // and ends as 2, 3, 4. unique only drops neighbours, so the sort has to come first.
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    if (positions.empty()) return std::nullopt;
    return positions;
}

// The one mapping between IMAP flag names and the stored bits, used in both directions. A new flag
// goes here and also into the FLAGS line written by Open, which is spelled out separately.
constexpr std::pair<std::string_view, std::uint8_t> kFlagNames[] = {
    {"\\Seen", kFlagSeen},       {"\\Answered", kFlagAnswered}, {"\\Flagged", kFlagFlagged},
    {"\\Deleted", kFlagDeleted}, {"\\Draft", kFlagDraft},
};

std::string FlagList(std::uint8_t flags) {
    std::string out = "(";
    for (const auto& [name, bit] : kFlagNames) {
        if ((flags & bit) == 0) continue;
        // A length above 1 means a name already follows the opening parenthesis, so a space is
        // due. With no flag set the result is "()".
        if (out.size() > 1) out += ' ';
        out += name;
    }
    return out + ")";
}

std::optional<std::uint8_t> ParseFlags(std::string_view text) {
    std::uint8_t flags = 0;
    for (const auto& word : SplitWords(text)) {
        const auto* found =
            std::find_if(std::begin(kFlagNames), std::end(kFlagNames),
                         [&](const auto& f) { return EqualsNoCase(f.first, word); });
        // One unknown name refuses the whole list, so no part of it is applied. Names match
        // without regard to case, and an empty list gives 0, which a replacing STORE uses to clear
        // the flags.
        if (found == std::end(kFlagNames)) return std::nullopt;
        flags |= found->second;
    }
    return flags;
}

// Writes an IMAP literal: the byte count in braces, CR LF, then the raw bytes. The client reads
// exactly that many, so the data may hold line ends and quotes without escaping; "hi" becomes
// "{2}\r\nhi".
void AppendLiteral(std::string& out, std::string_view data) {
    out += "{" + std::to_string(data.size()) + "}\r\n";
    out.append(data);
}

class ImapSession final : public Session {
  public:
    explicit ImapSession(SessionContext context) : context_(std::move(context)) {}

    std::string Greeting() override {
        return "* OK [CAPABILITY IMAP4rev1] tessel demo IMAP mail drop (for trying the tool "
               "only) ready\r\n";
    }

    void OnLine(std::string_view line, std::string& reply) override {
        std::string_view rest = line;
        const auto tag = NextWord(rest);
        const auto command = UpperCopy(NextWord(rest));
        if (tag.empty() || command.empty())
            return void(reply += "* BAD missing tag or command\r\n");
        // The tag has to be stored before any dispatch, because Tagged puts it in front of the
        // final answer of each command.
        tag_ = std::string(tag);
        static constexpr CommandEntry<ImapSession> kAnyState[] = {
            {"CAPABILITY", &ImapSession::Capability},
            {"NOOP", &ImapSession::Noop},
            {"LOGOUT", &ImapSession::Logout},
        };
        static constexpr CommandEntry<ImapSession> kNotAuthenticated[] = {
            {"LOGIN", &ImapSession::Login},
        };
        static constexpr CommandEntry<ImapSession> kAuthenticated[] = {
            {"SELECT", &ImapSession::Select},
            {"EXAMINE", &ImapSession::Examine},
            {"STATUS", &ImapSession::Status},
        };
        static constexpr CommandEntry<ImapSession> kSelected[] = {
            {"FETCH", &ImapSession::Fetch},
            {"STORE", &ImapSession::Store},
            {"EXPUNGE", &ImapSession::Expunge},
        };
        // The tables are tried from the least to the most restricted state. LOGIN is looked up
        // only before logon, and FETCH, STORE and EXPUNGE only with a mailbox selected, so their
        // handlers need not test for it.
        if (Dispatch<ImapSession>(*this, kAnyState, command, rest, reply)) return;
        if (!logged_in_) {
            if (!Dispatch<ImapSession>(*this, kNotAuthenticated, command, rest, reply)) {
                Tagged(reply, "BAD", "unknown command or not logged in");
            }
            return;
        }
        if (Dispatch<ImapSession>(*this, kAuthenticated, command, rest, reply)) return;
        if (selected_ && Dispatch<ImapSession>(*this, kSelected, command, rest, reply)) return;
        Tagged(reply, "BAD",
               selected_ ? "unknown command" : "unknown command or no mailbox selected");
    }

  private:
    // Writes the line that completes a command. Untagged lines starting with "* " have to be
    // appended before it, since the client takes the tagged line as the end of the answer.
    void Tagged(std::string& reply, std::string_view status, std::string_view text) const {
        reply.append(tag_).append(" ").append(status).append(" ").append(text).append(kCRLF);
    }

    void Capability(std::string_view, std::string& reply) {
        reply += "* CAPABILITY IMAP4rev1\r\n";
        Tagged(reply, "OK", "CAPABILITY completed");
    }
    void Noop(std::string_view, std::string& reply) {
        // The count is read afresh, so a client that polls with NOOP learns about mail delivered
        // since SELECT.
        if (selected_) reply += "* " + std::to_string(context_.mailbox->Count()) + " EXISTS\r\n";
        Tagged(reply, "OK", "NOOP completed");
    }
    void Logout(std::string_view, std::string& reply) {
        closing_ = true;
        reply += "* BYE tessel demo IMAP mail drop signing off\r\n";
        Tagged(reply, "OK", "LOGOUT completed");
    }
    void Login(std::string_view args, std::string& reply) {
        const auto user = NextImapArgument(args);
        const auto password = NextImapArgument(args);
        if (!user || !password) return Tagged(reply, "BAD", "syntax: LOGIN user password");
        const auto& config = *context_.config;
        const bool user_ok = SecretsMatch(*user, config.user);
        const bool password_ok = SecretsMatch(*password, config.password);
        if (!user_ok || !password_ok) {
            return Tagged(reply, "NO", "[AUTHENTICATIONFAILED] invalid user name or password");
        }
        logged_in_ = true;
        Tagged(reply, "OK", "LOGIN completed");
    }
    void Select(std::string_view args, std::string& reply) { Open(args, reply, false); }
    void Examine(std::string_view args, std::string& reply) { Open(args, reply, true); }
    // Common to SELECT and EXAMINE, which differ only in whether the session may change the
    // mailbox.
    void Open(std::string_view args, std::string& reply, bool read_only) {
        // Cleared first, so a failed SELECT leaves no mailbox selected, even if one was before.
        selected_ = false;
        if (!KnownMailbox(args, reply)) return;
        const auto& box = *context_.mailbox;
        reply += "* FLAGS (\\Seen \\Answered \\Flagged \\Deleted \\Draft)\r\n";
        reply += "* " + std::to_string(box.Count()) + " EXISTS\r\n";
        reply += "* 0 RECENT\r\n";
        reply += "* OK [UIDVALIDITY " + std::to_string(box.UidValidity()) + "] UIDs valid\r\n";
        reply += "* OK [UIDNEXT " + std::to_string(box.UidNext()) + "] predicted next UID\r\n";
        selected_ = true;
        read_only_ = read_only;
        Tagged(reply, "OK",
               read_only ? "[READ-ONLY] EXAMINE completed" : "[READ-WRITE] SELECT completed");
    }
    // Reads the mailbox name and moves `args` past it, which lets STATUS go on with its item list.
    // The name INBOX is matched without regard to case; for anything else the tagged refusal is
    // already written.
    bool KnownMailbox(std::string_view& args, std::string& reply) const {
        const auto name = NextImapArgument(args);
        if (!name) {
            Tagged(reply, "BAD", "mailbox name missing");
            return false;
        }
        if (!EqualsNoCase(*name, "INBOX")) {
            Tagged(reply, "NO", "[NONEXISTENT] the demo mail drop has only INBOX");
            return false;
        }
        return true;
    }
    void Status(std::string_view args, std::string& reply) {
        if (!KnownMailbox(args, reply)) return;
        const auto items = NextImapArgument(args);
        if (!items) return Tagged(reply, "BAD", "syntax: STATUS mailbox (items)");
        // One snapshot serves all the items that look at messages, so the total and the unseen
        // count agree with each other even if mail arrives meanwhile.
        const auto messages = context_.mailbox->Messages();
        std::string values;
        for (const auto& item : SplitWords(*items)) {
            const auto name = UpperCopy(item);
            std::size_t value = 0;
            if (name == "MESSAGES") {
                value = messages.size();
            } else if (name == "UNSEEN") {
                value = static_cast<std::size_t>(
                    std::count_if(messages.begin(), messages.end(),
                                  [](const auto& m) { return !(m.flags & kFlagSeen); }));
            } else if (name == "UIDNEXT") {
                value = context_.mailbox->UidNext();
            } else if (name == "UIDVALIDITY") {
                value = context_.mailbox->UidValidity();
            } else if (name != "RECENT") {
                return Tagged(reply, "BAD", "unknown status item " + name);
            }
            if (!values.empty()) values += ' ';
            values += name + " " + std::to_string(value);
        }
        reply += "* STATUS INBOX (" + values + ")\r\n";
        Tagged(reply, "OK", "STATUS completed");
    }
    void Fetch(std::string_view args, std::string& reply) {
        const auto set = NextImapArgument(args);
        const auto items_text = NextImapArgument(args);
        if (!set || !items_text) return Tagged(reply, "BAD", "syntax: FETCH set items");
        auto& box = *context_.mailbox;
        const auto positions = ParseSequenceSet(*set, box.Count());
        if (!positions) return Tagged(reply, "BAD", "invalid message sequence set");
        const auto items = SplitWords(*items_text);
        // Responses are gathered apart and joined to the reply only when all have succeeded, so a
        // bad item leaves the error line alone and no half-finished listing before it.
        std::string responses;
        for (const auto position : *positions) {
            const auto message = box.At(position);
            // The count and this lookup lock the mailbox separately, so another session may have
            // removed messages in between; a position past the end then gives nullopt.
            if (!message) return Tagged(reply, "NO", "message vanished");
            std::string data;
            for (const auto& item : items) {
                if (!data.empty()) data += ' ';
                if (!AppendFetchItem(data, UpperCopy(item), *message, position)) {
                    return Tagged(reply, "BAD", "unknown fetch item " + item);
                }
            }
            responses += "* " + std::to_string(position) + " FETCH (" + data + ")\r\n";
        }
        reply += responses;
        Tagged(reply, "OK", "FETCH completed");
    }
    // Appends the item's name and value to `data`. On an unknown item the name has already been
    // added, which does no harm because the caller then discards the text.
    bool AppendFetchItem(std::string& data, const std::string& item, const StoredMessage& message,
                         std::size_t position) {
        const std::string_view text = *message.text;
        const auto [header, body] = SplitHeader(text);
        data += item + " ";
        if (item == "RFC822.SIZE") {
            data += std::to_string(text.size());
        } else if (item == "UID") {
            data += std::to_string(message.uid);
        } else if (item == "FLAGS") {
            data += FlagList(message.flags);
        } else if (item == "RFC822.HEADER") {
            AppendLiteral(data, header);
        } else if (item == "RFC822.TEXT" || item == "RFC822") {
            AppendLiteral(data, item == "RFC822" ? text : body);
            // Fetching the text marks the message as seen, while fetching only the header does
            // not. A mailbox opened with EXAMINE stays unchanged.
            if (!read_only_) {
                context_.mailbox->ChangeFlags(position, Mailbox::FlagChange::kAdd, kFlagSeen);
            }
        } else {
            return false;
        }
        return true;
    }
    void Store(std::string_view args, std::string& reply) {
        if (read_only_) return Tagged(reply, "NO", "mailbox is read-only");
        const auto set = NextImapArgument(args);
        const auto operation = NextImapArgument(args);
        std::string_view flag_text = args;
        if (const auto paren = args.find('('); paren != std::string_view::npos) {
            // Takes what lies between the parentheses: in " (\\Seen)" as sent, the opening one is
            // at 1 and the flags start at 2. Without parentheses the remaining arguments are read
            // as flag names directly.
            flag_text = args.substr(paren + 1, args.find(')') - paren - 1);
        }
        const auto flags = ParseFlags(flag_text);
        if (!set || !operation || !flags)
            return Tagged(reply, "BAD", "syntax: STORE set +FLAGS (flags)");
        auto op = UpperCopy(*operation);
        const bool silent = op.ends_with(".SILENT");
        // Drops the 7 characters of ".SILENT", so "+FLAGS.SILENT" becomes "+FLAGS" and the
        // comparisons below serve both forms. The silent form makes the same change without the
        // FETCH lines.
        if (silent) op.resize(op.size() - 7);
        Mailbox::FlagChange change;
        if (op == "+FLAGS") {
            change = Mailbox::FlagChange::kAdd;
        } else if (op == "-FLAGS") {
            change = Mailbox::FlagChange::kRemove;
        } else if (op == "FLAGS") {
            change = Mailbox::FlagChange::kReplace;
        } else {
            return Tagged(reply, "BAD", "unknown STORE operation " + op);
        }
        auto& box = *context_.mailbox;
        const auto positions = ParseSequenceSet(*set, box.Count());
        if (!positions) return Tagged(reply, "BAD", "invalid message sequence set");
        for (const auto position : *positions) {
            const auto now = box.ChangeFlags(position, change, *flags);
            // A message that has gone since the set was resolved gives nullopt and is passed over;
            // the others are still changed.
            if (now && !silent) {
                reply +=
                    "* " + std::to_string(position) + " FETCH (FLAGS " + FlagList(*now) + ")\r\n";
            }
        }
        Tagged(reply, "OK", "STORE completed");
    }
    void Expunge(std::string_view, std::string& reply) {
        if (read_only_) return Tagged(reply, "NO", "mailbox is read-only");
        // The positions arrive highest first and must be reported in that order, because the
        // client renumbers its list after each EXPUNGE line.
        for (const auto position : context_.mailbox->Expunge()) {
            reply += "* " + std::to_string(position) + " EXPUNGE\r\n";
        }
        Tagged(reply, "OK", "EXPUNGE completed");
    }

    SessionContext context_;
    std::string tag_;
    bool logged_in_ = false;
    bool selected_ = false;
    bool read_only_ = false;
};

// ---------------------------------------------------------------------------------------------
// The server: one thread, one poll loop over the listener, a wake-up pipe and the connections.

class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    // Ownership passes on and leaves -1 behind, so the descriptor is closed exactly once.
    // Declaring the moves also rules out copies, which would close it twice.
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            // Closes the descriptor held so far before taking the new one. The self-assignment
            // test keeps an object from closing its own descriptor.
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~FileDescriptor() { Reset(); }
    int Get() const { return fd_; }
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// To be called right after the failed system call, while errno still holds its error.
[[noreturn]] void ThrowErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

using Clock = std::chrono::steady_clock;

struct Connection {
    FileDescriptor socket;
    std::unique_ptr<Session> session;
    // Received bytes not yet consumed as complete lines.
    std::string input;
    std::size_t scanned = 0;  // input before this holds no line end
    std::string output;
    // The bytes of `output` before this index have gone to the socket. Flush resets both once
    // everything is out, so unequal values mean a backlog that waits for the socket to become
    // writable.
    std::size_t sent = 0;
    Clock::time_point last_activity = Clock::now();
    // Marks the connection for removal at the end of the poll round. It is not erased on the spot,
    // since the loop is still walking the list by index.
    bool dead = false;
};

class LoopbackServer {
  public:
    using Factory = std::function<std::unique_ptr<Session>()>;

    LoopbackServer(Factory factory, std::shared_ptr<const MailDropConfig> config)
        : factory_(std::move(factory)), config_(std::move(config)) {
        listener_ =
            FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (listener_.Get() < 0) ThrowErrno("socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Binding to the loopback address keeps the server reachable from this machine only. Port
        // 0 lets the system pick a free port, which getsockname reads back below.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ThrowErrno("bind");
        }
        if (::listen(listener_.Get(), 16) != 0) ThrowErrno("listen");
        socklen_t length = sizeof address;
        if (::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ThrowErrno("getsockname");
        }
        port_ = ntohs(address.sin_port);
        int pipe_ends[2];
        if (::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) ThrowErrno("pipe2");
        wake_read_ = FileDescriptor(pipe_ends[0]);
        wake_write_ = FileDescriptor(pipe_ends[1]);
        // The thread starts last, because Run uses the listener, the pipe and the configuration at
        // once. The socket is already listening, so clients can connect as soon as the constructor
        // returns. If an earlier step throws, the descriptors opened so far are closed by their
        // members.
        thread_ = std::thread([this] { Run(); });
    }

    ~LoopbackServer() {
        // One byte makes the pipe readable, which ends the poll at once. The thread must be joined
        // before the members it uses are destroyed; connections still open are closed when Run's
        // local list goes away.
        const char byte = 1;
        while (::write(wake_write_.Get(), &byte, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t Port() const { return port_; }

  private:
    void Run() {
        std::vector<Connection> connections;
        std::vector<pollfd> fds;
        for (;;) {
            const bool accepting = connections.size() < config_->max_connections_per_server;
            fds.clear();
            fds.push_back({wake_read_.Get(), POLLIN, 0});
            // At the connection limit a negative descriptor makes poll skip this entry while it
            // keeps its place, so connections still start at index 2. New clients wait in the
            // listen queue until a place is free.
            fds.push_back({accepting ? listener_.Get() : -1, POLLIN, 0});
            for (const auto& c : connections) {
                // A closing session is no longer asked for input, only for the chance to send what
                // is left. Writability is requested only with output pending; otherwise poll would
                // return at once every time.
                const short events = static_cast<short>((c.session->Closing() ? 0 : POLLIN) |
                                                        (c.sent < c.output.size() ? POLLOUT : 0));
                fds.push_back({c.socket.Get(), events, 0});
            }
            // The wait is limited to 250 ms so that idle connections are noticed even when nothing
            // happens on the descriptors. An interrupted call leaves every revents at the 0 set
            // above, and the round goes on without touching a socket.
            const int ready = ::poll(fds.data(), fds.size(), 250);
            if (ready < 0 && errno != EINTR) return;
            if (fds[0].revents != 0) return;
            for (std::size_t i = 0; i < connections.size(); ++i) {
                const short revents = fds[i + 2].revents;
                auto& c = connections[i];
                // A hang-up or error is also handed to Read, where the failing or empty receive
                // marks the connection dead.
                if (revents & (POLLIN | POLLHUP | POLLERR)) Read(c);
                if ((revents & POLLOUT) && !c.dead) Flush(c);
            }
            // Has to follow the loop above: a connection added earlier would have no entry in
            // `fds`, and growing the vector moves its elements.
            if (fds[1].revents & POLLIN) Accept(connections);
            const auto now = Clock::now();
            const auto idle_limit = std::chrono::milliseconds(config_->idle_timeout_ms);
            std::erase_if(connections, [&](const Connection& c) {
                // The farewell line must leave before the connection does, hence the test of the
                // output as well as of the closing flag. Only received bytes reset the idle time.
                const bool finished = c.session->Closing() && c.sent >= c.output.size();
                return c.dead || finished || now - c.last_activity > idle_limit;
            });
        }
    }

    void Accept(std::vector<Connection>& connections) {
        FileDescriptor socket(
            ::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (socket.Get() < 0) return;
        Connection connection;
        connection.socket = std::move(socket);
        // Each connection gets a session of its own, so logon and selection are never shared
        // between clients. The greeting is sent at once, as in all three protocols the server
        // speaks first.
        connection.session = factory_();
        connection.output = connection.session->Greeting();
        Flush(connection);
        connections.push_back(std::move(connection));
    }

    void Read(Connection& c) {
        char buffer[kReadChunk];
        const auto received = ::recv(c.socket.Get(), buffer, sizeof buffer, 0);
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        // Zero bytes mean that the peer has closed its side, and a negative count here is a real
        // error, as the temporary ones returned above.
        if (received <= 0) {
            c.dead = true;
            return;
        }
        c.last_activity = Clock::now();
        c.input.append(buffer, static_cast<std::size_t>(received));
        std::size_t line_start = 0;
        std::string reply;
        // Handles all complete lines of the buffer, so a client may send several commands at once.
        // The flag is tested before each line, and whatever follows a quit command is left unread.
        while (!c.session->Closing()) {
            const auto line_end = c.input.find(kCRLF, std::max(c.scanned, line_start));
            if (line_end == std::string::npos) break;
            c.session->OnLine(std::string_view(c.input).substr(line_start, line_end - line_start),
                              reply);
            line_start = line_end + kCRLF.size();
        }
        c.input.erase(0, line_start);
        // The last byte is searched again because it may be the CR of a line end whose LF has yet
        // to arrive. With "NOOP\r" buffered this is 4, and once the LF comes the search from 4
        // finds the pair.
        c.scanned = c.input.empty() ? 0 : c.input.size() - 1;
        if (c.input.size() > kMaxLineBytes) c.dead = true;
        // Everything one batch of commands produced goes out in one send where the socket
        // takes it, so that a client reading a reply with one receive sees all of it.
        if (c.sent == c.output.size()) {
            c.output = std::move(reply);
            c.sent = 0;
        } else {
            // Part of an earlier reply is still waiting, so the new one goes behind it to keep the
            // answers in order.
            c.output += reply;
        }
        Flush(c);
    }

    static void Flush(Connection& c) {
        while (c.sent < c.output.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
            // would end the whole process.
            const auto n = ::send(c.socket.Get(), c.output.data() + c.sent,
                                  c.output.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                // A full socket buffer is no failure: the rest stays in `output`, and the poll
                // loop calls again when the socket can take more.
                if (errno != EAGAIN && errno != EWOULDBLOCK) c.dead = true;
                return;
            }
            c.sent += static_cast<std::size_t>(n);
        }
        c.output.clear();
        c.sent = 0;
    }

    Factory factory_;
    std::shared_ptr<const MailDropConfig> config_;
    FileDescriptor listener_;
    FileDescriptor wake_read_;
    FileDescriptor wake_write_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The lambda holds its own copy of the context, so the configuration and the mailbox stay alive as
// long as the server that may still create sessions.
template <typename S>
LoopbackServer::Factory MakeFactory(const SessionContext& context) {
    return [context] { return std::make_unique<S>(context); };
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Mailbox::Mailbox() : uid_validity_(static_cast<std::uint32_t>(std::time(nullptr))) {}

std::uint32_t Mailbox::Add(std::string text) {
    std::lock_guard lock(mutex_);
    // Uids are handed out in rising order under the lock and not taken back when a message is
    // removed, so a uid names one message for the life of the mailbox.
    const auto uid = next_uid_++;
    messages_.push_back({uid, std::make_shared<const std::string>(std::move(text)), 0});
    return uid;
}

// Returns a copy that the caller can use without the lock. The message texts are held by shared
// pointer and not duplicated, and a text stays valid for its reader after the message has been
// removed.
std::vector<StoredMessage> Mailbox::Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::size_t Mailbox::Count() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
}

std::optional<StoredMessage> Mailbox::At(std::size_t position) const {
    std::lock_guard lock(mutex_);
    // Positions count from 1, as in IMAP, so 0 and anything beyond the last message give nullopt.
    if (position == 0 || position > messages_.size()) return std::nullopt;
    return messages_[position - 1];
}

void Mailbox::Remove(const std::vector<std::uint32_t>& uids) {
    std::lock_guard lock(mutex_);
    // Uids that are no longer present are ignored, so two sessions may ask for the same message to
    // be removed.
    std::erase_if(messages_, [&](const StoredMessage& m) {
        return std::find(uids.begin(), uids.end(), m.uid) != uids.end();
    });
}

// Changes the flags of the message at a 1-based position and returns the resulting set, all under
// one lock, so changes from several sessions do not overwrite each other. With flags 1 set, adding
// 2 gives 3, and removing 1 from that leaves 2.
std::optional<std::uint8_t> Mailbox::ChangeFlags(std::size_t position, FlagChange change,
                                                 std::uint8_t flags) {
    std::lock_guard lock(mutex_);
    if (position == 0 || position > messages_.size()) return std::nullopt;
    auto& current = messages_[position - 1].flags;
    switch (change) {
        case FlagChange::kAdd:
            current = static_cast<std::uint8_t>(current | flags);
            break;
        case FlagChange::kRemove:
            current = static_cast<std::uint8_t>(current & ~flags);
            break;
        case FlagChange::kReplace:
            current = flags;
            break;
    }
    return current;
}

std::vector<std::size_t> Mailbox::Expunge() {
    std::lock_guard lock(mutex_);
    std::vector<std::size_t> positions;
    // Going from the back, an erase does not move the messages still to be checked, and each
    // position is right at the moment it is reported. With 2 and 4 of five marked the result is 4,
    // 2.
    for (std::size_t i = messages_.size(); i > 0; --i) {
        if (messages_[i - 1].flags & kFlagDeleted) {
            positions.push_back(i);
            messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(i - 1));
        }
    }
    return positions;
}

std::uint32_t Mailbox::UidNext() const {
    std::lock_guard lock(mutex_);
    return next_uid_;
}

// The servers can be neither copied nor moved, so they are built in place by the constructor
// below. They are destroyed in reverse order, each joining its thread.
struct MailDrop::Servers {
    LoopbackServer smtp;
    LoopbackServer pop;
    LoopbackServer imap;
};

namespace {
std::shared_ptr<const MailDropConfig> Completed(MailDropConfig config) {
    // Done before the configuration becomes const and shared, so the sessions and Password() see
    // the same generated value. A password that was given is kept.
    if (config.password.empty()) config.password = RandomPassword();
    return std::make_shared<const MailDropConfig>(std::move(config));
}
}  // namespace

MailDrop::MailDrop(MailDropConfig config)
    : config_(Completed(std::move(config))), mailbox_(std::make_shared<Mailbox>()) {
    // The three factories copy this one context, which is what makes mail received over SMTP
    // visible over POP3 and IMAP. The servers come last because their threads may serve clients
    // immediately. If one fails to start, those already built are stopped and the exception goes
    // to the caller.
    const SessionContext context{config_, mailbox_};
    servers_.reset(new Servers{{MakeFactory<SmtpSession>(context), config_},
                               {MakeFactory<PopSession>(context), config_},
                               {MakeFactory<ImapSession>(context), config_}});
}

// Defined here, where Servers is a complete type and can be deleted.
MailDrop::~MailDrop() = default;

std::uint16_t MailDrop::SmtpPort() const {
    return servers_->smtp.Port();
}
std::uint16_t MailDrop::PopPort() const {
    return servers_->pop.Port();
}
std::uint16_t MailDrop::ImapPort() const {
    return servers_->imap.Port();
}
const std::string& MailDrop::User() const {
    return config_->user;
}
const std::string& MailDrop::Password() const {
    return config_->password;
}
// The same mailbox the servers use, valid as long as the mail drop. Each call on it locks by
// itself, but two calls in a row are not one step: mail may arrive between them.
Mailbox& MailDrop::Box() {
    return *mailbox_;
}

}  // namespace tessel::demo
