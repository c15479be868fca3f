#pragma once
// CPop: a POP3 mailbox client. Logs on with USER and PASS, reads the mailbox status, lists the
// messages by size or unique identifier, summarises a message from its header (TOP), fetches a
// whole message (RETR) as a decoded CEmail, deletes messages (DELE) and ends with QUIT.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/mail/mail_abstract.hpp"
#include "tessel/message/email.hpp"
#include "tessel/runtime/value.hpp"

namespace tessel {

// Error numbers of the mailbox clients (texts in the program's string table).
inline constexpr std::uint32_t kErrorLogonFailed = 12223;
inline constexpr std::uint32_t kErrorIncorrectPassword = 12014;
// A log-on value that cannot go into a command line (it holds CR or LF).
inline constexpr std::uint32_t kErrorInvalidArgument = 10022;
// The receiver of a streamed fetch refused a piece.
inline constexpr std::uint32_t kErrorWriteFault = 29;

class CPop : public CMailAbstract {
  public:
    // nProtocolState values.
    static constexpr std::int32_t kStateConnecting = 1;
    static constexpr std::int32_t kStateAuthenticating = 6;
    static constexpr std::int32_t kStateCommandSent = 7;
    static constexpr std::int32_t kStateReadingReply = 8;

    static constexpr std::uint16_t kDefaultPort = 110;

    // The port defaults to 110; user name and password are taken when they are strings.
    explicit CPop(const Value& host = {}, const Value& user = {}, const Value& password = {},
                  const Value& port = {});

    // Public fields.
    // Length of the last reply read by RecvRemote, or of the last message fetched by GetMail.
    std::uint32_t ReceiveBytes = 0;
    // Kept for the caller; no operation fills it.
    Array MailBoxInfo;

    // Properties.
    // The last message fetched by GetMail.
    const std::shared_ptr<CEmail>& Email() const { return email_; }
    std::uint32_t MailCount() const { return mail_count_; }
    std::uint32_t MailCount(const Value& count);
    std::uint32_t TotalBytes() const { return total_bytes_; }
    std::uint32_t TotalBytes(const Value& bytes);

    // Operations.
    // Connects, then USER and PASS (or AUTH PLAIN or AUTH XOAUTH2 when AuthMechanism says so).
    // Non-empty arguments replace UserName and Password first.
    virtual bool Logon(const Value& user = {}, const Value& password = {});
    // Connects the socket and reads the greeting (which is not judged). The port defaults to
    // RemotePort. With TLS: implicit TLS before the greeting, or the STARTTLS step after it
    // (required: a server that does not offer it or refuses it fails the connection).
    virtual bool Connect(const Value& host, const Value& port = {});
    // STAT: the status text after "+OK" (count and size), or false.
    virtual Value GetStatus();
    // LIST: {number, size in kilobytes + "KB"} per message; empty on failure.
    Array ListMail();
    // UIDL: {number, unique identifier} per message; empty on failure. The listing is also
    // written to "ListMail.txt" in the temporary directory.
    Array ListMailIds();
    // TOP n 1: {date, time, sender, subject, n}, all in lower case; empty on failure.
    Array GetMailInfo(const Value& number);
    // RETR: always true; the message, when fetched, is in Email and its length in ReceiveBytes.
    virtual bool GetMail(const Value& number);
    // The text GetMail decodes, as the server sent it (its dot-stuffing undone), into
    // `message`: false when the message did not come whole. ReceiveBytes as for GetMail.
    virtual bool GetRawMail(const Value& number, std::string& message);
    // Takes the bytes of a streamed fetch as they arrive; false stops the fetch.
    using RawSink = std::function<bool(std::string_view)>;
    // The text GetRawMail gives, handed to `sink` piece by piece as it arrives, with the same
    // deadlines and caps; only about one receive is held at a time. False when the message did
    // not come whole or the sink refused a piece (the conversation then ends). ReceiveBytes:
    // the bytes handed over. ReplyString keeps the reply without the message.
    virtual bool StreamRawMail(const Value& number, const RawSink& sink);
    // DELE.
    virtual bool DeleteMail(const Value& number);
    // QUIT; any reply gives true. The socket stays open until Close.
    virtual bool Disconnect();
    // Reads one reply line into ReplyString; true when it is not empty.
    bool RecvRemote() override;
    // True when the reply begins with "+OK".
    virtual bool CheckReply();

  protected:
    // STLS after the greeting: CAPA must offer it, the server must accept it, then TLS starts
    // and CAPA is asked again. IMAP replaces it with its own STARTTLS.
    virtual bool StartTlsAfterGreeting(std::string_view target_host);
    // CAPA into Capabilities (empty when the server has no CAPA); false when the reply failed.
    virtual bool AskCapabilities();
    // AUTH with a SASL initial response; a "+ " challenge (XOAUTH2's refusal) is answered with
    // an empty line and the final reply judged. A refusal is Error 12014.
    bool SaslLogon(std::string_view command, std::string_view initial_response);
    // Reads up to the end of one reply line (however many receives that takes), keeps it in
    // ReplyString and ReceiveBytes and announces it. True when anything was read.
    bool ReadReplyLine();
    // Reads a multi-line reply into `reply`: its status line and, after "+OK", the data up to
    // and including the terminator line, with the byte-stuffing of the data lines undone. False
    // when the connection failed before the reply was whole (`reply` then holds what came).
    bool ReadMultiLineReply(std::string& reply);
    // Keeps a reply in ReplyString and ReceiveBytes and announces it ("RR: "); true when it is
    // not empty.
    bool KeepReply(std::string reply);
    // A command step: sends the line, then reads a one-line reply. False when either fails.
    bool CommandStep(std::string_view line);
    // The decimal text of a message number (a number, or a text of digits); nothing for any
    // other value, so that no caller's text can extend a command.
    static std::optional<std::string> MessageNumberText(const Value& number);
    // The number at the start of a text (after spaces), within 0 and the largest count.
    static std::uint32_t CountValue(std::string_view number_text);
    // Non-empty texts replace UserName and Password.
    void TakeLogonArguments(const Value& user, const Value& password);

    std::shared_ptr<CEmail> email_;
    std::uint32_t mail_count_ = 0;
    std::uint32_t total_bytes_ = 0;

  private:
    // Starts a fetch: RETR n, ReceiveBytes 0.
    bool SendRetr(const Value& number);
    // Sends a listing command and reads its reply; the listing after the status line (with the
    // terminator line), or nothing when the command failed.
    std::optional<std::string> FetchListing(std::string_view command);

    static const bool kRegistered;
};

}  // namespace tessel
