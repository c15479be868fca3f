#pragma once
// CMessage: the record of one Internet message -- raw header, body, the header values the
// system uses and the parts recognised as attachments.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/message/mail_date.hpp"
#include "tessel/runtime/value.hpp"

namespace tessel {

// Error number for an attachment whose encoding code is not 1 to 4.
inline constexpr std::uint32_t kErrorUnknownEncoding = 12225;

class CMessage : public Object {
  public:
    CMessage() = default;

    // Properties: a getter and a setter under one name; setters return the value after the call.
    const std::string& MailHeader() const { return mail_header_; }
    const std::string& MailHeader(const Value& v);  // string only
    const std::string& Header() const { return mail_header_; }
    const std::string& Header(const Value& v) { return MailHeader(v); }
    const std::string& MailBody() const {
        TakeDeferredBody();
        return mail_body_;
    }
    const std::string& MailBody(const Value& v);  // string only
    // The setter dot-stuffs the text before it stores it in MailBody.
    const std::string& Body() const { return MailBody(); }
    const std::string& Body(const Value& v);  // string only
    const std::string& FromAddress() const { return from_address_; }
    const std::string& FromAddress(const Value& v);
    const std::string& FromName() const { return from_name_; }
    const std::string& FromName(const Value& v);
    const std::string& Subject() const { return subject_; }
    const std::string& Subject(const Value& v);
    const std::string& ReplyTo() const { return reply_to_; }
    const std::string& ReplyTo(const Value& v);
    const std::string& ReturnReceipt() const { return return_receipt_; }
    const std::string& ReturnReceipt(const Value& v);
    const std::string& DispositionNotification() const { return disposition_notification_; }
    const std::string& DispositionNotification(const Value& v);
    const std::string& MessageID() const { return message_id_; }
    const std::string& MessageID(const Value& v);
    const std::string& References() const { return references_; }
    const std::string& References(const Value& v);
    const std::string& ContentType() const { return content_type_; }
    const std::string& ContentType(const Value& v);
    const std::string& Boundary() const { return boundary_; }
    const std::string& Boundary(const Value& v);
    const std::string& SubBoundary() const { return sub_boundary_; }
    const std::string& SubBoundary(const Value& v);
    std::uint32_t TransferEncoding() const { return transfer_encoding_; }
    std::uint32_t TransferEncoding(const Value& v);
    virtual std::int32_t Priority() const { return priority_; }
    std::int32_t Priority(const Value& v);  // numeric only
    std::uint32_t Error() const { return error_; }
    std::uint32_t Error(const Value& v);  // numeric only
    const std::string& Cargo() const { return cargo_; }
    const std::string& Cargo(const Value& v);
    // An array is taken unchanged, a string is split at its commas; other values are ignored.
    const Array& AttachmentFileList() const { return attachment_file_list_; }
    const Array& AttachmentFileList(const Value& v);

    Date MailDate() const { return mail_date_; }
    const std::string& MailTime() const { return mail_time_; }
    const std::string& TimeStamp() const { return time_stamp_; }
    // The text for Error: "Message Error " and the number unless a better text is known.
    std::string ErrorMsg() const;
    // Why the last composition of this message was refused (a header value that would break
    // the header, Error 10022); empty when it was not.
    const std::string& Refusal() const { return refusal_; }

    // Splits header, body and parts and fills the header properties and the attachment arrays.
    // False when no delimiter (blank line or boundary) was found.
    virtual bool Decode(std::string_view message);
    // The body of a part (default MailBody) in its transfer encoding; sets TransferEncoding and
    // ContentType when the part declares an encoding.
    std::string BodyExtract();
    std::string BodyExtract(std::string_view part);
    virtual bool GetHeaderInfo();
    // Stamps the message with the current local date and time.
    bool SetMailTime();
    // Cuts `parts` (default cRemainingParts) at Boundary and records each piece as an
    // attachment entry; with `fake`, the entry names are listed at the end of MailBody.
    CMessage& GetAttachInfo();
    virtual CMessage& GetAttachInfo(std::string_view parts, bool fake = false);
    std::string FakeAttachmentList() const;
    // Decodes attachment `index` into a file; `dir` defaults to the current directory, an empty
    // `file` to the attachment's name.
    bool SaveAs(std::optional<std::string_view> dir = std::nullopt, std::string_view file = {},
                std::int64_t index = 1);
    // Writes the content of `part` unchanged to `dir` + `file`; the number of bytes written.
    std::size_t DecodeAndSaveAs(std::string_view dir, std::string_view file, std::string_view part);

    static std::string MailDateString();
    static std::string TimeZoneSuffix();
    static std::optional<tessel::MailDate> ParseMailDate(std::string_view value);

  protected:
    bool __GetMailFrom();
    bool __GetMailTime(std::string_view date_value);
    bool __CheckAttachment(std::string_view part, std::int64_t index = 1);
    // A header or body as Decode keeps it: the dot-stuffing undone and the end-of-data lines
    // removed.
    virtual std::string UnstuffedData(std::string_view text) const;

    // A decoded body that is a slice of the raw text a derived class keeps (DeferredBodySource)
    // is copied into MailBody only when it is first read, so that decoding holds the text once.
    void DeferBody(std::size_t offset, std::size_t size);
    void TakeDeferredBody() const;
    virtual std::string_view DeferredBodySource() const { return {}; }

    // Text after the end of the first part, as left by Decode.
    std::string cRemainingParts;
    // Raw text and encoding code of each attachment entry, parallel to AttachmentFileList.
    Array aAttachParts;
    Array aAttachEncodings;

    // Storage of the properties, for the derived message classes.
    std::string mail_header_;
    // Filled from the deferred slice by TakeDeferredBody, also behind a const getter.
    mutable std::string mail_body_;
    std::string content_type_;
    std::string boundary_;
    std::string sub_boundary_;
    std::uint32_t transfer_encoding_ = 0;
    std::uint32_t error_ = 0;
    Array attachment_file_list_;
    std::string from_address_;
    std::string from_name_;
    std::string subject_;
    std::string reply_to_;
    std::string return_receipt_;
    std::string disposition_notification_;
    std::string message_id_;
    std::string references_;
    std::int32_t priority_ = 0;
    std::string cargo_;
    Date mail_date_;
    std::string mail_time_;
    std::string time_stamp_;
    std::string refusal_;

  private:
    // Readers in several threads at once take the deferred body once; a copy of the message
    // starts with the same deferral.
    struct DeferredSlice {
        std::size_t offset = 0;
        std::size_t size = 0;
        std::atomic<bool> pending{false};
        std::mutex taking;
        DeferredSlice() = default;
        DeferredSlice(const DeferredSlice& other) { *this = other; }
        DeferredSlice& operator=(const DeferredSlice& other) {
            offset = other.offset;
            size = other.size;
            pending.store(other.pending.load());
            return *this;
        }
    };
    mutable DeferredSlice deferred_body_;

    static const bool kRegistered;
};

// The default directory of the savers: the current directory with a trailing "/".
std::string CurrentDirectory();
// A name taken from a message, made safe to save under: the text after its last "/" or "\";
// an empty name, "." or ".." becomes "part" followed by the attachment's number.
std::string AttachmentSaveName(std::string_view name, std::int64_t index);
// The content of a part: the text after its first blank line, the whole part when it has none.
std::string_view PartContent(std::string_view part);

}  // namespace tessel
