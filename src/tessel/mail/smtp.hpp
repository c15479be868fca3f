#pragma once
// CSmtp: sends one CEmail to an SMTP server -- greeting, optional AUTH LOGIN, the envelope,
// the message text and QUIT -- or lets the caller stream a header of the client's own making
// and file attachments after DATA.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tessel/mail/dot_stuffer.hpp"
#include "tessel/mail/mail_abstract.hpp"
#include "tessel/message/email.hpp"
#include "tessel/runtime/value.hpp"

namespace tessel {

class CSmtp : public CMailAbstract {
  public:
    static constexpr std::uint16_t kDefaultPort = 25;

    // nProtocolState values.
    static constexpr std::int32_t kStateConnecting = 1;
    static constexpr std::int32_t kStateSending = 2;
    static constexpr std::int32_t kStateHeader = 3;
    static constexpr std::int32_t kStateClosing = 4;
    static constexpr std::int32_t kStateDone = 5;

    // Error numbers of the rejected steps.
    static constexpr std::uint32_t kErrorMailFrom = 211;
    static constexpr std::uint32_t kErrorRcptTo = 212;
    static constexpr std::uint32_t kErrorGreeting = 213;  // HELO, EHLO or AUTH LOGIN
    static constexpr std::uint32_t kErrorData = 214;
    static constexpr std::uint32_t kErrorEndOfData = 215;
    static constexpr std::uint32_t kErrorQuit = 216;

    // EmailFormat values.
    static constexpr std::uint32_t kFormatUUencode = 1;
    static constexpr std::uint32_t kFormatMime = 2;

    static constexpr std::string_view kMailerText = "SMTP Mailer V1.6 - Powered by Tessel 2.7";

    // The message must be a CEmail (anything else leaves Email empty); the port defaults to 25.
    // The message's TransferEncoding becomes quoted-printable.
    explicit CSmtp(const Value& message = {}, const Value& host = {}, const Value& port = {});

    // Public fields.
    std::string cMailerText{kMailerText};

    // Properties.
    const std::shared_ptr<CEmail>& Email() const { return email_; }
    const std::shared_ptr<CEmail>& Email(const Value& message);  // a CEmail only
    std::uint32_t EmailFormat() const { return email_format_; }
    // 2 is stored; 1 is stored and sends the body without transfer encoding; others ignored.
    std::uint32_t EmailFormat(const Value& format);
    // The message's TransferEncoding; 0 without a message.
    std::uint32_t TextEncoding() const;
    std::uint32_t TextEncoding(const Value& encoding);
    bool SecureSMTP() const { return secure_smtp_; }
    bool SecureSMTP(const Value& secure);

    // The whole conversation for Email. False when the message could not be handed over: a
    // failed connection or envelope, a failed send of the text, or a rejected end-of-data mark
    // (Error 215). A failed QUIT after an accepted message does not make it false.
    bool SendMail();
    // Connects, reads the greeting, greets with HELO (or EHLO and AUTH LOGIN when SecureSMTP).
    // With TLS: implicit TLS before the greeting, or STARTTLS after EHLO (required: a server
    // that does not offer it or refuses it ends the conversation before any log-on), and EHLO
    // again under TLS.
    // A host that is not a string means RemoteHost; the port defaults to RemotePort.
    virtual bool Connect(const Value& host = {}, const Value& port = {});
    // AUTH LOGIN with the user name as initial response, answering the server's user-name and
    // password prompts; or AUTH PLAIN or AUTH XOAUTH2 when AuthMechanism says so. True only on
    // a final 2xx reply. Sends nothing when TLS is asked for but not established.
    virtual bool Logon();
    // MAIL FROM and one RCPT TO per distinct address of the To, Cc and Bcc lists.
    bool SendHeaderInfo();
    // End-of-data mark, QUIT, release of the socket; true when every step succeeded.
    virtual bool Disconnect();
    // Reads one whole reply, all its lines, into ReplyString; ReplyCode from its first line.
    bool RecvRemote() override;
    // Judges ReplyString: a 4xx or 5xx reply fails and puts its code into Error.
    virtual bool CheckReply();

    // Data after __StartData, sent as the data phase needs it: bare CR and bare LF become
    // CR LF and a "." that starts a line is doubled, also where one call ends a line and the
    // next one starts the following line; the end-of-data mark cannot be among it.
    bool SendRaw(std::string_view bytes) override;
    bool SendData(const Value& text) override;

    // Streaming after __StartData: the header block from the message properties (one send).
    // A value that holds a CR, LF or NUL other than a fold is refused: nothing is sent, Error
    // is 10022 and ReplyString names the field.
    bool SendHeader(bool multipart = false);
    // The file as an attachment: uuencoded with EmailFormat 1, a base64 part with 2.
    bool SendAttachedFile(const std::string& path);

  protected:
    bool __StartData();
    // Ends the conversation; when `success` is false the error of the failed step stays.
    bool __StopSending(bool success);
    bool __SendUUencode(const std::string& path);
    bool __SendBase64(const std::string& path);

  private:
    bool StartTls(std::string_view target_host, std::string_view greeting);
    // AUTH with a SASL initial response; a 334 challenge (XOAUTH2's error) is answered with an
    // empty line and the final reply judged.
    bool SaslLogon(std::string_view command, std::string_view initial_response);
    // One command step: send, read the reply, judge it; a rejection puts `rejection` in Error.
    bool CommandStep(std::string_view line, std::uint32_t rejection);
    // Refuses (as RefuseStep, Error 10022) a file whose name would break the line it goes
    // on, or, for a `part_header`, a boundary that would; true when it did.
    bool RefuseAttachmentName(std::string_view path, bool part_header);
    // Bytes a streamer collects before it sends a batch.
    std::size_t BatchLimit() const;

    std::shared_ptr<CEmail> email_;
    std::uint32_t email_format_ = kFormatMime;
    bool secure_smtp_ = false;
    // Set by Disconnect: the end-of-data mark was sent and not rejected.
    bool data_accepted_ = false;
    // Where the data sent so far stands: at a line start, after a CR.
    DotStuffer data_lines_;

    static const bool kRegistered;
};

}  // namespace tessel
