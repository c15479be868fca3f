#pragma once
// CEmail: the e-mail message -- plain and HTML bodies, file attachments, recipient lists and
// the MIME layout; composing (EncodeEmail) and decoding (Decode) of its text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/message/message.hpp"

namespace tessel {

class CEmail : public CMessage {
    // What decoded attachments (aAttachments) read cRaw through, so that they are not copies
    // of it. When the message is about to change cRaw or go while attachments still refer to
    // it, the source keeps the old text; a change by a caller leaves them empty. A view
    // (AsStringView) of such an attachment holds until the message is assigned over; AsString
    // gives a copy that always holds. Declared before cRaw: copies and assignments release the
    // source while cRaw still holds the text the attachments came from.
    class RawTextSource;
    class RawTextAnchor {
      public:
        RawTextAnchor() = default;
        RawTextAnchor(const RawTextAnchor&) {}
        RawTextAnchor(RawTextAnchor&& other) noexcept { other.Release(); }
        RawTextAnchor& operator=(const RawTextAnchor& other);
        RawTextAnchor& operator=(RawTextAnchor&& other) noexcept;
        ~RawTextAnchor() = default;

        // The source for `raw`, made on first use.
        std::shared_ptr<const TextSource> For(const std::string& raw);
        // Lets go of the source; attachments that still refer to it keep their text: `raw`
        // (cRaw, which is going anyway) is moved to them, or, without it, copied.
        void Release(std::string& raw);
        void Release();

      private:
        std::shared_ptr<RawTextSource> source_;
    };
    RawTextAnchor raw_anchor_;

  public:
    // The fixed delimiters of composed messages.
    static constexpr std::string_view kBoundary = "===Tessel_BOUNDARY===";
    static constexpr std::string_view kSubBoundary = "=Tessel_SUB_BOUNDARY=";

    // An empty message.
    CEmail();
    // A message decoded from its raw text.
    explicit CEmail(std::string raw);
    CEmail(const CEmail&) = default;
    CEmail(CEmail&&) = default;
    CEmail& operator=(const CEmail&) = default;
    CEmail& operator=(CEmail&&) = default;
    ~CEmail() override;

    // The complete message text: the text given to Decode, or the result of EncodeEmail.
    std::string cRaw;
    std::string cText;
    std::string cHTML;
    std::uint32_t nBytes = 0;
    // Parallel attachment arrays: encoded content (without header lines), header lines (without
    // the blank line), file name, display text with size, content identifier.
    Array aAttachments;
    Array aAttachHeaders;
    Array aAttachmentNames;
    Array aAttachSizeList;
    Array aContentID;
    // Recipient lists as text, entries separated by ";".
    std::string cDestList;
    std::string cCCList;
    std::string cBCCList;
    std::string cShowDestList;
    std::string cShowCCList;
    std::string cShowBCCList;
    // Reading the To or Cc list from a header hands every address to __AppendAddress.
    bool lAddToAddressees = false;
    bool lAddCCAddressees = false;

    // Recipient arrays; the setters take an array, or a string split at its commas.
    const Array& DestList() const { return dest_list_; }
    const Array& DestList(const Value& v);
    const Array& CCList() const { return cc_list_; }
    const Array& CCList(const Value& v);
    const Array& BCCList() const { return bcc_list_; }
    const Array& BCCList(const Value& v);

    CEmail& ResetBoundaries();

    // --- composing ---
    // cRaw := EncodeHeader() + EncodeBody(), with the fixed delimiters. A header value or a
    // part header that holds a CR, LF or NUL other than a fold is refused: cRaw is empty then,
    // Error is 10022 and Refusal (and ErrorMsg) names the field.
    CEmail& EncodeEmail();
    // The header lines; empty when a value is refused (as for EncodeEmail).
    std::string EncodeHeader();
    std::string EncodeBody() const;
    // Adds the file as a base64 attachment; the error text, empty on success.
    std::string EncodeAttachment(const std::string& path);
    // The MIME lines of a single-part body.
    std::string MimeHeader() const;
    std::string MimeHeader(int encoding, std::string_view content_type) const;
    // The body (default MailBody) in the transfer encoding (default TransferEncoding).
    std::string MimeEncode() const;
    std::string MimeEncode(std::string_view body, int encoding) const;

    // Recording of one attachment, one entry in each parallel array.
    // The content is a string, or a slice of cRaw when decoding (read it with AsStringView
    // to leave it uncopied).
    virtual void AddToAttachments(Value content, std::string_view encoding);
    virtual void AddToAttachHeaders(std::string_view header);
    virtual void AddToAttachmentNameList(std::string_view name);
    virtual void AddToAttachmentSizeList(std::string_view name, std::uint64_t size);
    virtual void AddToContentIDList(std::string_view id);

    // Readers of a part header (or any text): the value after a tag, without regard to case.
    virtual std::string GetString(std::string_view text, std::string_view tag) const;
    virtual std::string GetEncoding(std::string_view header) const;
    virtual std::string GetContentType(std::string_view header) const;
    virtual std::string GetContentID(std::string_view header) const;
    virtual std::string GetCharSet(std::string_view header) const;
    virtual std::string GetAttachName(std::string_view header) const;
    virtual std::string GetDescription(std::string_view header) const;
    // The delimiter of a multipart text: CR LF "--" and the boundary value, or a blank line.
    virtual std::string FindBoundary(std::string_view text) const;
    virtual bool HasAttachment(std::string_view header) const;

    // --- decoding ---
    bool Decode(std::string_view raw) override;
    // The same, taking the text over instead of copying it.
    bool Decode(std::string&& raw);
    bool Decode(const char* raw) { return Decode(std::string_view(raw)); }
    CEmail& DecodeMultipart(std::string_view text, bool master = false);
    virtual std::string DecodeQP(std::string_view text) const;
    bool GetHeaderInfo() override;
    // The formatted list of the addresses of header field `field` ("To:", "Cc:", ...).
    virtual std::string GetAddressList(std::string_view field, bool add);

    std::string FullFromAddress() const;
    std::string DateTimeStamp() const;
    using CMessage::Priority;
    std::int32_t Priority() const override;
    // HTML for display, built from cText when there is no HTML body; inline images are saved
    // into a private folder made for this message under the temporary directory and
    // referenced by their file names.
    std::string HTMText();
    // Decodes attachment `index` into a file; `dir` defaults to the current directory.
    bool SaveAttachment(std::optional<std::string_view> dir = std::nullopt,
                        std::string_view file = {}, std::int64_t index = 1, bool overwrite = false);
    // Quotes cText below an "Original Message" block.
    CEmail& ConvertToReply();
    // Writes header and text to "Email.txt" in the temporary directory and prints it.
    CEmail& Print();

    // --- addresses ---
    // The separator of an address list: ">,", ">;", "," or ";", whichever occurs first in that
    // order; "No Token" when none does.
    static std::string_view AddressListSeparator(std::string_view list);
    static std::string JoinAddressList(const Array& list);
    // "1.5 MB", "2 KB" or "512 bytes".
    static std::string FormatByteSize(std::uint64_t size);

  protected:
    // The list as "name" <address> entries joined by "; ", each address once.
    virtual std::string __FormatAddressList(std::string_view list, bool add);
    // Hooks for derived classes: accept an address, collect an address.
    virtual bool __ValidateAddress(std::string_view name, std::string_view address);
    virtual bool __AppendAddress(std::string_view name, std::string_view address);

  protected:
    std::string_view DeferredBodySource() const override { return cRaw; }

  private:
    // Checks the header values (and with `with_parts` the part headers) before they are
    // written; a refusal goes to Refusal and Error.
    bool AcceptHeaderValues(bool with_parts);
    // A file as an attachment part, split at the part's first blank line: the header lines
    // before it and the content after it (normally the base64 lines alone).
    struct FilePart {
        std::string head;
        std::string content;
        std::string error;
    };
    static FilePart EncodeFilePart(const std::string& path);
    void AppendBody(std::string& out) const;
    // Decodes the text held in cRaw.
    bool DecodeRaw();
    void WalkMixedParts(std::string_view parts);
    void RecordAttachment(std::string_view body, std::string_view encoding, std::string_view header,
                          std::string_view name, std::string_view id);
    // cRaw is about to be replaced: attachments that refer to it keep the old text.
    void ReleaseRaw();
    void TakeTextPart(std::string& target, std::string_view body, std::string_view encoding);
    // The name attachment `index` is saved under when the caller gives none.
    std::string DefaultSaveName(std::size_t index) const;

    // Where HTMText saves the inline images; made on first use.
    std::string inline_image_dir_;
    Array dest_list_;
    Array cc_list_;
    Array bcc_list_;

    static const bool kRegistered;
};

// The media type of a file from its extension; empty when the system table has none.
std::string MimeTypeOfFile(std::string_view path);

}  // namespace tessel
