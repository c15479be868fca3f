// CEmail: construction, recipient lists, composing, attachments from files and the part header
// readers. Decoding is in email_decode.cpp.
#include "tessel/message/email.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <unordered_set>

#include "tessel/message/charset_text.hpp"
#include "tessel/message/codecs.hpp"
#include "tessel/message/header_text.hpp"
#include "tessel/message/registration.hpp"
#include "tessel/platform/system/mime_types.hpp"
#include "tessel/runtime/convert.hpp"
#include "tessel/runtime/encoders.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel {

using text::At;
using text::AtFrom;
using text::kCRLF;
using text::Slice;
using text::SubStr;
using text::Trim;

namespace {

// The leading line end closes the header block that AppendMultipartHeader leaves open, so the
// sentence lands in the preamble, which MIME readers skip. The trailing blank line puts the first
// delimiter at the start of a line.
constexpr std::string_view kPreamble = "\r\nThis is a multi-part message in MIME format.\r\n\r\n";

// An array replaces the list and a string is split at its commas. A value of another type leaves
// the list as it is, which lets DestList, CCList and BCCList serve as getters and setters in one.
void SetRecipients(Array& list, const Value& v) {
    if (v.IsArray()) list = v.AsArray();
    if (v.IsString()) list = SplitCommaList(v.AsString());
}

// List entries come from callers and need not be strings; other values go through ValueToText, so
// one odd entry does not stop the composing.
std::string EntryText(const Value& v) {
    return v.IsString() ? v.AsString() : ValueToText(v);
}

// The header line of a recipient list: the text list folded at its ";", else the array.
void AppendRecipientLine(std::string& out, std::string_view field, std::string_view list_text,
                         const Array& list) {
    // With both forms empty no line is written, so the header holds no bare "Cc: ". When both are
    // filled, the text list wins and the array is ignored, the same choice that AcceptHeaderValues
    // makes for its check.
    if (list_text.empty() && list.empty()) return;
    out += field;
    if (list_text.empty()) {
        Array encoded;
        // The entries are encoded one by one before joining, so the ", " that JoinAddressList puts
        // between them stays outside the encoded text.
        for (const Value& entry : list) encoded.emplace_back(EncodedMailbox(EntryText(entry)));
        out += CEmail::JoinAddressList(encoded);
    } else {
        // Mail headers separate addresses with commas, so the ";" goes. The line break after the
        // comma is followed by spaces, which makes the next line a continuation of this field
        // instead of a new one.
        out += text::ReplaceAll(EncodedMailboxList(list_text), ";", ",\r\n          ");
    }
    out += kCRLF;
}

// Ends only the field's own line. The caller must add the blank line that closes the header block,
// either as a lone line end or through kPreamble.
void AppendMultipartHeader(std::string& out, std::string_view type, std::string_view boundary) {
    out += "Content-Type: multipart/";
    out += type;
    out += ";\r\n     boundary=\"";
    out += boundary;
    out += "\"\r\n";
}

// The opening form gives "--b" and a line end for a boundary b, the closing form "--b--" without
// one. A delimiter counts only at the start of a line, so the text before it has to end with a
// line end, and a caller that writes more after a closing one adds its own.
void AppendDelimiter(std::string& out, std::string_view boundary, bool closing = false) {
    out += "--";
    out += boundary;
    out += closing ? "--" : "\r\n";
}

// The header of a text part ("plain" or "html") and its body: plain ASCII as it stands,
// declared 7bit ISO-8859-1; other text quoted-printable in the charset it is in.
void AppendTextBody(std::string& out, std::string_view subtype, std::string_view body) {
    const bool ascii = IsAscii(body);
    out += "Content-Type: text/";
    out += subtype;
    out += "; charset=";
    out += CharsetOf(body);
    out += ascii ? ";\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
                 : ";\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    if (ascii)
        out += body;
    else
        out += QPEncode(body);
}

// The body may lack a final line end. The line end directly before a delimiter belongs to the
// delimiter in MIME, so of the two added here one remains as part of the text.
void AppendTextPart(std::string& out, std::string_view subtype, std::string_view body) {
    AppendTextBody(out, subtype, body);
    out += "\r\n\r\n";
}

// The value after `tag` (found without regard to case) up to the nearest of `ends`, or to the
// end of the text; empty when the tag does not occur.
std::string_view TaggedValue(std::string_view text, std::string_view tag,
                             std::initializer_list<std::string_view> ends) {
    // Positions are 1-based, so p plus the tag length is the first character after the tag:
    // "name=" found at 1 gives a value that starts at 6. The result is a view into the text and
    // must not outlive it.
    const std::size_t p = text::AtNoCase(tag, text);
    if (p == 0) return {};
    std::string_view value = SubStr(text, p + tag.size());
    // Each end cuts what the ones before it left, so the nearest wins whatever their order. With a
    // line end and ";" as ends, "text/html; a=b" and more lines shrink first to "text/html; a=b",
    // then to "text/html". An end that does not occur cuts nothing.
    for (std::string_view end : ends) {
        const std::size_t hit = value.find(end);
        if (hit != std::string_view::npos) value = value.substr(0, hit);
    }
    return value;
}

}  // namespace

// cRaw is a public field: a caller may change it without the message knowing. A text that is
// no longer the one the attachments were cut from (another length or another buffer) gives
// them nothing, rather than parts of a text they did not come from. Copies of the attachments
// may be read in other threads while the message keeps the text for them.
class CEmail::RawTextSource final : public TextSource {
  public:
    explicit RawTextSource(const std::string& raw)
        : live_(&raw), live_data_(raw.data()), live_size_(raw.size()) {}
    std::string_view Text() const override {
        const std::lock_guard lock(guard_);
        return CurrentText();
    }
    bool Reads(const std::string& raw) const {
        const std::lock_guard lock(guard_);
        return live_ == &raw && LiveUnchanged();
    }
    std::string CopyOf(std::size_t offset, std::size_t length) const override {
        const std::lock_guard lock(guard_);
        const std::string_view text = CurrentText();
        return offset < text.size() ? std::string(text.substr(offset, length)) : std::string();
    }
    // From now on the text is `raw`'s own (which is going anyway), taken over, or nothing
    // when it is no longer the text the parts were cut from.
    void TakeOver(std::string& raw) {
        const std::lock_guard lock(guard_);
        kept_ = LiveUnchanged() ? std::move(raw) : std::string();
        live_ = nullptr;
    }
    // From now on the text is a copy of what it is now.
    void KeepCopy() {
        const std::lock_guard lock(guard_);
        kept_ = LiveUnchanged() ? *live_ : std::string();
        live_ = nullptr;
    }

  private:
    std::string_view CurrentText() const {
        if (live_ == nullptr) return kept_;
        return LiveUnchanged() ? std::string_view(*live_) : std::string_view();
    }
    bool LiveUnchanged() const {
        return live_ != nullptr && live_->data() == live_data_ && live_->size() == live_size_;
    }

    mutable std::mutex guard_;
    const std::string* live_;
    const char* live_data_;
    std::size_t live_size_;
    std::string kept_;
};

CEmail::RawTextAnchor& CEmail::RawTextAnchor::operator=(const RawTextAnchor& other) {
    if (this != &other) Release();
    return *this;
}

CEmail::RawTextAnchor& CEmail::RawTextAnchor::operator=(RawTextAnchor&& other) noexcept {
    if (this != &other) {
        Release();
        other.Release();
    }
    return *this;
}

std::shared_ptr<const TextSource> CEmail::RawTextAnchor::For(const std::string& raw) {
    if (!source_ || !source_->Reads(raw)) {
        Release();
        source_ = std::make_shared<RawTextSource>(raw);
    }
    return source_;
}

void CEmail::RawTextAnchor::Release(std::string& raw) {
    if (!source_) return;
    if (source_.use_count() > 1) source_->TakeOver(raw);
    source_.reset();
}

void CEmail::RawTextAnchor::Release() {
    if (!source_) return;
    // A copy only when something still refers to the text.
    if (source_.use_count() > 1) source_->KeepCopy();
    source_.reset();
}

CEmail::CEmail() {
    ResetBoundaries();
}

CEmail::~CEmail() {
    ReleaseRaw();
}

void CEmail::ReleaseRaw() {
    raw_anchor_.Release(cRaw);
    cRaw.clear();
}

// DecodeRaw is called without the text, so cRaw has to be filled before it.
CEmail::CEmail(std::string raw) {
    cRaw = std::move(raw);
    DecodeRaw();
}

// The reference is to the member itself, so a holder sees later changes to the list.
const Array& CEmail::DestList(const Value& v) {
    SetRecipients(dest_list_, v);
    return dest_list_;
}
const Array& CEmail::CCList(const Value& v) {
    SetRecipients(cc_list_, v);
    return cc_list_;
}
const Array& CEmail::BCCList(const Value& v) {
    SetRecipients(bcc_list_, v);
    return bcc_list_;
}

// Composing and reading must agree on the boundaries, and both kinds of delimiter in one message
// must differ, so the two are set together.
CEmail& CEmail::ResetBoundaries() {
    boundary_ = kBoundary;
    sub_boundary_ = kSubBoundary;
    return *this;
}

// --- composing ---

CEmail& CEmail::EncodeEmail() {
    ResetBoundaries();
    if (!AcceptHeaderValues(true)) {
        ReleaseRaw();
        return *this;
    }
    std::string raw = EncodeHeader();
    AppendBody(raw);
    ReleaseRaw();
    cRaw = std::move(raw);
    return *this;
}

bool CEmail::AcceptHeaderValues(bool with_parts) {
    // Only this check's own code is cleared; an error set by something else survives a successful
    // check.
    if (error_ == kErrorHeaderValue) error_ = 0;
    refusal_.clear();
    // The values tested have to be the ones AppendRecipientLine writes: the text list when there
    // is one, else the joined array.
    const std::string to = cDestList.empty() ? JoinAddressList(dest_list_) : cDestList;
    const std::string cc = cCCList.empty() ? JoinAddressList(cc_list_) : cCCList;
    const std::string bcc = cBCCList.empty() ? JoinAddressList(bcc_list_) : cBCCList;
    std::optional<std::string> refused = RefusedHeaderValue({
        {"From", from_name_},
        {"From", from_address_},
        {"To", to},
        {"Subject", subject_},
        {"Cc", cc},
        {"Bcc", bcc},
        {"Reply-To", reply_to_},
        {"Return-Receipt-To", return_receipt_},
        {"Cargo", cargo_, true},
    });
    // The loop ends at the first refusal, so an earlier one from the fields above is kept and not
    // overwritten. Attachments are counted from 1 in the message: the header at index 0 is
    // reported as attachment 1.
    for (std::size_t n = 0; with_parts && !refused && n < aAttachHeaders.size(); ++n)
        refused = RefusedHeaderValue({{"Part header of attachment " + std::to_string(n + 1),
                                       EntryText(aAttachHeaders[n]), true}});
    if (!refused) return true;
    refusal_ = std::move(*refused);
    error_ = kErrorHeaderValue;
    return false;
}

std::string CEmail::EncodeHeader() {
    // An empty result means a refused value, since an accepted header holds at least the Date
    // line. Part headers are left out of this check because they are not written here.
    if (!AcceptHeaderValues(false)) return {};
    // Has to run before the Date line, which reads time_stamp_.
    SetMailTime();
    std::string out;
    out += "Date: " + time_stamp_ + "\r\n";
    // Encoded words are not recognised inside a quoted string, so a name that needs them is
    // written without the quotes a plain one gets.
    if (IsAscii(from_name_))
        out += "From: \"" + from_name_ + "\" <" + from_address_ + ">\r\n";
    else
        out += "From: " + EncodedHeaderWords(from_name_) + " <" + from_address_ + ">\r\n";
    AppendRecipientLine(out, "To: ", cDestList, dest_list_);
    out += "Subject: " + EncodedHeaderWords(subject_) + "\r\n";
    AppendRecipientLine(out, "Cc: ", cCCList, cc_list_);
    AppendRecipientLine(out, "Bcc: ", cBCCList, bcc_list_);
    // Unlike the recipient lines and the receipt line, this one is written even when its value is
    // empty.
    out += "Reply-To: ";
    out += Trim(reply_to_);
    out += kCRLF;
    if (!return_receipt_.empty()) out += "Return-Receipt-To: " + return_receipt_ + "\r\n";
    if (!cargo_.empty()) {
        out += cargo_;
        // Lines that already end with a line end get no second one, which would end the header.
        if (!cargo_.ends_with(kCRLF)) out += kCRLF;
    }
    // The header is still open here: the blank line that ends it comes from AppendBody, after the
    // MIME fields.
    return out;
}

// The result begins with the Mime-Version and Content-Type lines, not with the message text, so it
// can be put straight after the text from EncodeHeader.
std::string CEmail::EncodeBody() const {
    std::string out;
    AppendBody(out);
    return out;
}

void CEmail::AppendBody(std::string& out) const {
    const bool attach = !aAttachments.empty();
    const bool html = !cHTML.empty();
    std::size_t attachment_bytes = 0;
    for (const Value& a : aAttachments) attachment_bytes += a.AsStringView().size() + 512;
    text::ReserveForFill(out, out.size() + cText.size() + cHTML.size() + attachment_bytes + 1024);

    out += "Mime-Version: 1.0\r\n";
    if (!attach && !html) {
        AppendTextBody(out, "plain", cText);
        return;
    }
    if (!attach) {
        AppendMultipartHeader(out, "alternative", sub_boundary_);
        out += kCRLF;
    } else {
        AppendMultipartHeader(out, "mixed", boundary_);
        out += kPreamble;
        AppendDelimiter(out, boundary_);
        if (html) {
            AppendMultipartHeader(out, "alternative", sub_boundary_);
            out += kCRLF;
        }
    }
    if (html) {
        AppendDelimiter(out, sub_boundary_);
        AppendTextPart(out, "plain", cText);
        AppendDelimiter(out, sub_boundary_);
        AppendTextPart(out, "html", cHTML);
        AppendDelimiter(out, sub_boundary_, true);
        if (!attach) return;
        out += kCRLF;
    } else {
        AppendTextPart(out, "plain", cText);
    }
    for (std::size_t n = 0; n < aAttachments.size(); ++n) {
        AppendDelimiter(out, boundary_);
        out += n < aAttachHeaders.size() ? EntryText(aAttachHeaders[n]) : std::string();
        out += "\r\n\r\n";
        out += aAttachments[n].AsStringView();
        out += kCRLF;
    }
    AppendDelimiter(out, boundary_, true);
}

// Reports failure through the error text of the returned part; head and content are then empty.
// Otherwise head is the part header without its blank line and content the base64 lines. Each way
// out after the file is opened has to close it.
CEmail::FilePart CEmail::EncodeFilePart(const std::string& path) {
    const auto failure = [](std::string error) {
        FilePart part;
        part.error = std::move(error);
        return part;
    };
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return failure("Could not open " + path);
    // A directory opens here, but it is no file to read.
    if (struct stat st{}; ::fstat(::fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(file);
        return failure("Could not open " + path);
    }
    // The size stays -1 when seeking fails and is also -1 when ftell fails, so a stream that
    // cannot be measured is told apart from an empty file, whose size is 0. The rewind is needed
    // because the seek leaves the position at the end.
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
    std::rewind(file);
    if (size <= 0) {
        std::fclose(file);
        return failure(size == 0 ? "Nil length file: " + path
                                 : "Failed to read entire file: " + path);
    }
    // Both kinds of slash count, so "docs/a.txt" and "docs\a.txt" give the name "a.txt" and no
    // directory reaches the recipient.
    const std::size_t path_cut = path.find_last_of("/\\");
    const std::string name = path_cut == std::string::npos ? path : path.substr(path_cut + 1);
    // The name goes into the part header, where a line break would add lines of its own.
    if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        std::fclose(file);
        return failure(std::string(text::TrimWhite(HeaderValueRefusal("Attachment name"))) + ": " +
                       path);
    }
    std::string type = MimeTypeOfFile(path);
    if (type.empty()) type = "application/octet-stream";
    // A name that is not plain ASCII goes in encoded words and in the RFC 2231 form.
    const std::string header = "Content-Type: " + type + "; \r\n        " +
                               ParameterText("name", name, false) +
                               "\r\nContent-Transfer-Encoding: base64\r\n"
                               "Content-Disposition: attachment; \r\n        " +
                               ParameterText("filename", name, true) + "\r\n\r\n";
    // Only a name holding a blank line of its own makes the split come earlier.
    const std::size_t blank = header.find("\r\n\r\n");
    // The file is read in pieces of whole base64 lines, which encode as the whole file would.
    constexpr std::size_t kPieceBytes = kBase64LineBytes * 4096;
    // The size measured above fixes how much is read: bytes appended to the file meanwhile are
    // ignored, and a file that shrank shows up as bytes left over.
    auto bytes_left = static_cast<std::size_t>(size);
    FilePart result;
    try {
        result.head = header.substr(0, blank);
        // The header text ends with a blank line, so the search above has a hit, and the rest is
        // empty when that final one is the first.
        const std::string_view header_rest = std::string_view(header).substr(blank + 4);
        // Three bytes become four characters and a partial group is filled up, hence the rounding:
        // 100 bytes give (100 + 2) / 3 = 34 groups, or 136 characters. The second term adds two
        // characters for each line end.
        const std::size_t groups = (bytes_left + 2) / 3;
        text::ReserveForFill(result.content, header_rest.size() + groups * 4 +
                                                 (bytes_left / kBase64LineBytes + 1) * 2);
        result.content.append(header_rest);
        // The buffer is no larger than the file, so a small attachment does not cost a full piece.
        std::string piece(std::min(bytes_left, kPieceBytes), '\0');
        while (bytes_left > 0) {
            const std::size_t wanted = std::min(bytes_left, piece.size());
            const std::size_t read = std::fread(piece.data(), 1, wanted, file);
            AppendBase64Lines(result.content, std::string_view(piece).substr(0, read));
            // The count goes down before the test for a short read, so whatever is missing is
            // still in bytes_left after the loop and gives the error there. Without the break, a
            // read of 0 bytes would repeat endlessly.
            bytes_left -= read;
            if (read < wanted) break;
        }
    } catch (const std::exception&) {  // bad_alloc, or length_error for a size beyond any text
        std::fclose(file);
        return failure("Could not allocate enough memory");
    }
    std::fclose(file);
    if (bytes_left > 0) return failure("Failed to read entire file: " + path);
    return result;
}

// Returns an empty text on success, else the error text, in which case none of the lists has been
// touched.
std::string CEmail::EncodeAttachment(const std::string& path) {
    FilePart file_part = EncodeFilePart(path);
    if (!file_part.error.empty()) return file_part.error;
    const std::string& head = file_part.head;
    const std::string encoding = GetEncoding(head);
    const std::string id = GetContentID(head);
    const std::string name = GetAttachName(head);
    // Taken before the content is moved away below. It is the length of the encoded text, so the
    // size list shows more than the file has on disk.
    const std::size_t size = file_part.content.size();
    // Every attachment list gets one entry here, an empty one where the header has no such field,
    // so that one index means the same attachment in all of them.
    AddToAttachments(std::move(file_part.content), encoding);
    AddToAttachHeaders(head);
    AddToAttachmentNameList(name);
    AddToAttachmentSizeList(name, size);
    AddToContentIDList(id);
    return {};
}

std::string MimeTypeOfFile(std::string_view path) {
    // The last dot decides and goes along with the extension: "a.tar.gz" has it at 6 and gives
    // ".gz". A path without a dot is handed over whole.
    const std::size_t dot = text::RAt(".", path);
    return platform::MimeTypeOfExtension(dot == 0 ? path : SubStr(path, dot));
}

std::string CEmail::MimeHeader() const {
    return MimeHeader(static_cast<int>(transfer_encoding_), content_type_);
}

std::string CEmail::MimeHeader(int encoding, std::string_view content_type) const {
    std::string out = "Content-Type: ";
    // An empty type becomes text/plain.
    out += content_type.empty() ? std::string_view("text/plain") : content_type;
    out += kCRLF;
    // Codes other than these two add no encoding line. The line that is added has no line end, so
    // the caller must write one before anything else.
    if (encoding == kEncodingQP) out += "Content-Transfer-Encoding: quoted-printable";
    if (encoding == kEncodingBase64) out += "Content-Transfer-Encoding: base64";
    return out;
}

std::string CEmail::MimeEncode() const {
    return MimeEncode(MailBody(), static_cast<int>(transfer_encoding_));
}

std::string CEmail::MimeEncode(std::string_view body, int encoding) const {
    // Other codes, 7bit among them, return the body unchanged.
    if (encoding == kEncodingQP) return QPEncode(body);
    if (encoding == kEncodingBase64) return Base64Encode(body);
    return std::string(body);
}

// --- attachment records ---

void CEmail::AddToAttachments(Value content, std::string_view encoding) {
    aAttachments.push_back(std::move(content));
    aAttachEncodings.emplace_back(EncodingCode(text::Lower(encoding)));
}
void CEmail::AddToAttachHeaders(std::string_view header) {
    aAttachHeaders.emplace_back(header);
}
void CEmail::AddToAttachmentNameList(std::string_view name) {
    aAttachmentNames.emplace_back(name);
}
void CEmail::AddToAttachmentSizeList(std::string_view name, std::uint64_t size) {
    aAttachSizeList.emplace_back(std::string(name) + " (" + FormatByteSize(size) + ")");
}
void CEmail::AddToContentIDList(std::string_view id) {
    aContentID.emplace_back(id);
}

// Both limits are exclusive: 1024 gives "1024 bytes" and 1048576 gives "1024 KB".
std::string CEmail::FormatByteSize(std::uint64_t size) {
    constexpr std::uint64_t kKilo = 1024;
    constexpr std::uint64_t kMega = 1048576;
    if (size > kMega) {
        // Works in tenths of a megabyte with half a megabyte added for rounding, which avoids
        // floating point: 1572864 bytes give 15 tenths, shown as "1.5 MB".
        const std::uint64_t tenths = (size * 10 + kMega / 2) / kMega;
        return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
    }
    // Adding half a kilobyte rounds to the nearest: 1536 becomes 2048 / 1024, or "2 KB".
    if (size > kKilo) return std::to_string((size + kKilo / 2) / kKilo) + " KB";
    return std::to_string(size) + " bytes";
}

// --- part header readers ---

std::string CEmail::GetString(std::string_view text, std::string_view tag) const {
    // The tag is matched as given, wherever it occurs, so it should carry its colon and space;
    // otherwise they end up in the value.
    return std::string(TaggedValue(text, tag, {kCRLF}));
}

std::string CEmail::GetEncoding(std::string_view header) const {
    // The tag leaves out "content-", as it is searched anywhere in the header. The space after the
    // colon is part of it, so a field written without one is not found.
    std::string encoding = text::Lower(TaggedValue(header, "transfer-encoding: ", {kCRLF}));
    if (encoding.empty())
        DebugTrace("    ............no encoding found");
    else
        DebugTrace("    ............encoding found", encoding);
    return encoding;
}

std::string CEmail::GetContentType(std::string_view header) const {
    // Parameters are cut off and the case is levelled: "Content-Type: Text/HTML; charset=x" gives
    // "text/html".
    return text::Lower(TaggedValue(header, "content-type: ", {kCRLF, ";"}));
}

std::string CEmail::GetContentID(std::string_view header) const {
    return std::string(TaggedValue(header, "content-id: <", {">"}));
}

std::string CEmail::GetCharSet(std::string_view header) const {
    // Only a quoted charset is found; an unquoted one gives an empty result.
    return std::string(TaggedValue(header, "charset=\"", {"\""}));
}

std::string CEmail::GetAttachName(std::string_view header) const {
    // The tag also matches inside "filename=", so either field can supply the name and the first
    // one in the header does. The unquoted form is tried only when no quoted one exists, and runs
    // to the end of its line.
    if (text::AtNoCase("name=\"", header) > 0)
        return std::string(TaggedValue(header, "name=\"", {"\""}));
    return std::string(TaggedValue(header, "name=", {kCRLF}));
}

std::string CEmail::GetDescription(std::string_view header) const {
    return std::string(TaggedValue(header, "content-description: ", {kCRLF}));
}

std::string CEmail::FindBoundary(std::string_view text) const {
    std::string_view value;
    if (const std::size_t quoted = At("boundary=\"", text); quoted > 0) {
        const std::size_t close = AtFrom("\"", text, quoted + 9);
        if (close > 0) value = Slice(text, quoted + 10, close - 1);
    } else if (const std::size_t bare = At("boundary=", text); bare > 0) {
        const std::size_t line_end = AtFrom(kCRLF, text, bare + 8);
        if (line_end > 0) value = Slice(text, bare + 9, line_end - 1);
    }
    // With no usable boundary the separator is a blank line, so the result is not empty in any
    // case.
    if (value.empty()) return "\r\n\r\n";
    // The line end in front ties the match to the start of a line: a boundary "abc" gives a line
    // end and "--abc", which also matches the start of the closing "--abc--".
    return "\r\n--" + std::string(value);
}

bool CEmail::HasAttachment(std::string_view header) const {
    // A loose test on words anywhere in the header: a text part that merely has a name counts as
    // an attachment too.
    const std::string lower = text::Lower(header);
    return lower.find("attachment") != std::string::npos ||
           lower.find("application") != std::string::npos ||
           lower.find("name=") != std::string::npos;
}

// --- addresses ---

std::string_view CEmail::AddressListSeparator(std::string_view list) {
    // The order is the rule: separators with ">" come first so that a comma inside a name does not
    // split an entry. A list such as "Doe, Ann" <a@x>, <b@x> is cut at ">,", not at the comma
    // after Doe.
    for (std::string_view sep : {">,", ">;", ",", ";"})
        if (At(sep, list) > 0) return sep;
    // A text that is not expected to occur in a list, so a search for it finds nothing and
    // __FormatAddressList treats the whole list as one entry.
    return "No Token";
}

std::string CEmail::JoinAddressList(const Array& list) {
    std::string out;
    for (const Value& entry : list) {
        // The test is on the text so far, so empty entries at the front leave no leading comma.
        if (!out.empty()) out += ", ";
        out += EntryText(entry);
    }
    return out;
}

// Brings a loosely written list into the form "name" <address>; "name" <address>, with repeated
// entries written once. With add set, accepted pairs are also handed to __AppendAddress.
std::string CEmail::__FormatAddressList(std::string_view list, bool add) {
    if (list.empty()) return {};
    std::string result;
    // The entries written so far: a long list is not searched again for every entry.
    std::unordered_set<std::string> written;
    const std::string_view sep = AddressListSeparator(list);
    const std::size_t length = list.size();
    std::size_t pos = 1;
    while (pos < length) {
        const std::size_t hit = AtFrom(sep, list, pos);
        // For the last entry this carries pos past the length, which ends the loop.
        std::size_t end = length;
        std::string_view item;
        if (hit == 0) {
            item = SubStr(list, pos);
        } else {
            // The entry runs up to the separator's last character but not over it. With ">," found
            // at 8, end is 9 and the entry ends at 8, so it keeps the ">" that TextBetween needs.
            // With a plain "," the separator is left out entirely.
            end = hit + sep.size() - 1;
            item = Slice(list, pos, end - 1);
        }
        std::string name;
        std::string address(Trim(TextBetween(item, "<", ">")));
        if (address.empty()) {
            // Without an address in angle brackets, a quoted part is taken as the name and the
            // text after the last quote as the address: "Ann" a@x gives Ann and a@x. Without
            // quotes the whole entry is the address.
            const std::string_view quote = At("\"", item) > 0 ? "\"" : At("'", item) > 0 ? "'" : "";
            if (quote.empty()) {
                address = Trim(item);
            } else {
                name = Trim(TextBetween(item, quote, quote));
                address = Trim(SubStr(item, text::RAt(quote, item) + 1));
            }
        } else {
            // All quotes are removed, not just the outer ones, because the name is put into double
            // quotes again below.
            const std::string unquoted = text::ReplaceAll(
                text::ReplaceAll(text::TrimRight(text::Before(item, "<")), "'", ""), "\"", "");
            name = Trim(unquoted);
        }
        // A bare a@x becomes "a@x" <a@x>.
        if (name.empty()) name = address;
        if (__ValidateAddress(name, address)) {
            const std::string entry = "\"" + name + "\" <" + address + ">";
            // The set keeps repeats out of the result only; __AppendAddress is still called for a
            // repeated entry.
            if (written.insert(entry).second) result += entry + "; ";
            if (add) __AppendAddress(name, address);
        }
        pos = end + 1;
    }
    // The last entry leaves "; " behind; the space has to go first for the ";" to be at the end.
    result = text::TrimRight(result);
    if (result.ends_with(';')) result.pop_back();
    return result;
}

// Accepts every pair. A false result would make __FormatAddressList leave the entry out of both
// the text and the appending.
bool CEmail::__ValidateAddress(std::string_view, std::string_view) {
    return true;
}
// Stores nothing; __FormatAddressList does not look at the result.
bool CEmail::__AppendAddress(std::string_view, std::string_view) {
    return true;
}

// --- registration ---

namespace {

std::optional<std::string_view> OptionalDirectory(const Value& v) {
    // The view points into the argument's own text, so the argument must outlive its use. An empty
    // string still counts as given; only another type means none.
    if (v.IsString()) return std::string_view(v.AsString());
    return std::nullopt;
}

Value Self(CEmail& e) {
    // Needs an object already held by a shared pointer, which the factory below provides; on one
    // that is not, shared_from_this throws.
    return Value(e.shared_from_this());
}

}  // namespace

const bool CEmail::kRegistered =
    ClassDef<CEmail>("CEmail", "CMessage")
        .Factory([](Array& a) -> ObjectPtr {
            if (Arg(a, 1).IsString()) return std::make_shared<CEmail>(Arg(a, 1).AsString());
            return std::make_shared<CEmail>();
        })
        .Field("cRaw", &CEmail::cRaw)
        .Field("cText", &CEmail::cText)
        .Field("cHTML", &CEmail::cHTML)
        .Field("nBytes", &CEmail::nBytes)
        .Field("aAttachments", &CEmail::aAttachments)
        .Field("aAttachHeaders", &CEmail::aAttachHeaders)
        .Field("aAttachmentNames", &CEmail::aAttachmentNames)
        .Field("aAttachSizeList", &CEmail::aAttachSizeList)
        .Field("aContentID", &CEmail::aContentID)
        .Field("cDestList", &CEmail::cDestList)
        .Field("cCCList", &CEmail::cCCList)
        .Field("cBCCList", &CEmail::cBCCList)
        .Field("cShowDestList", &CEmail::cShowDestList)
        .Field("cShowCCList", &CEmail::cShowCCList)
        .Field("cShowBCCList", &CEmail::cShowBCCList)
        .Field("lAddToAddressees", &CEmail::lAddToAddressees)
        .Field("lAddCCAddressees", &CEmail::lAddCCAddressees) TESSEL_PROPERTY(CEmail, DestList)
            TESSEL_PROPERTY(CEmail, CCList) TESSEL_PROPERTY(CEmail, BCCList)
                TESSEL_PROPERTY(CEmail, Priority)
        // The getter saves the inline images it refers to, so it needs the object itself.
        .Property("HTMText",
                  [](const CEmail& e) { return Value(const_cast<CEmail&>(e).HTMText()); })
            TESSEL_READ_PROPERTY(CEmail, FullFromAddress)
                TESSEL_READ_PROPERTY(CEmail, DateTimeStamp)
        .Method("ResetBoundaries", [](CEmail& e, Array&) { return Self(e.ResetBoundaries()); })
        .Method("EncodeEmail", [](CEmail& e, Array&) { return Self(e.EncodeEmail()); })
        .Method("EncodeHeader", [](CEmail& e, Array&) { return Value(e.EncodeHeader()); })
        .Method("EncodeBody", [](CEmail& e, Array&) { return Value(e.EncodeBody()); })
        .Method("EncodeAttachment",
                [](CEmail& e, Array& a) { return Value(e.EncodeAttachment(Arg(a, 1).AsString())); })
        .Method(
            "MimeHeader",
            [](CEmail& e, Array& a) {
                const Value& code = Arg(a, 1);
                const Value& type = Arg(a, 2);
                return Value(e.MimeHeader(code.IsNumber() ? static_cast<int>(code.AsInt())
                                                          : static_cast<int>(e.TransferEncoding()),
                                          type.IsString() ? std::string_view(type.AsString())
                                                          : std::string_view(e.ContentType())));
            })
        .Method("MimeEncode",
                [](CEmail& e, Array& a) {
                    const Value& body = Arg(a, 1);
                    const Value& code = Arg(a, 2);
                    return Value(e.MimeEncode(body.IsString() ? std::string_view(body.AsString())
                                                              : std::string_view(e.MailBody()),
                                              code.IsNumber()
                                                  ? static_cast<int>(code.AsInt())
                                                  : static_cast<int>(e.TransferEncoding())));
                })
        .Method("AddToAttachments",
                [](CEmail& e, Array& a) {
                    // Content is text: anything else is recorded as an empty one.
                    const Value& content = Arg(a, 1);
                    e.AddToAttachments(content.IsString() ? content : Value(""),
                                       Arg(a, 2).AsString());
                    return Value();
                })
        .Method("AddToAttachHeaders",
                [](CEmail& e, Array& a) {
                    e.AddToAttachHeaders(Arg(a, 1).AsString());
                    return Value();
                })
        .Method("AddToAttachmentNameList",
                [](CEmail& e, Array& a) {
                    e.AddToAttachmentNameList(Arg(a, 1).AsString());
                    return Value();
                })
        .Method("AddToAttachmentSizeList",
                [](CEmail& e, Array& a) {
                    e.AddToAttachmentSizeList(Arg(a, 1).AsString(),
                                              static_cast<std::uint64_t>(Arg(a, 2).AsInt()));
                    return Value();
                })
        .Method("AddToContentIDList",
                [](CEmail& e, Array& a) {
                    e.AddToContentIDList(Arg(a, 1).AsString());
                    return Value();
                })
        .Method("GetString",
                [](CEmail& e, Array& a) {
                    return Value(e.GetString(Arg(a, 1).AsString(), Arg(a, 2).AsString()));
                })
        .Method("GetEncoding",
                [](CEmail& e, Array& a) { return Value(e.GetEncoding(Arg(a, 1).AsString())); })
        .Method("GetContentType",
                [](CEmail& e, Array& a) { return Value(e.GetContentType(Arg(a, 1).AsString())); })
        .Method("GetContentID",
                [](CEmail& e, Array& a) { return Value(e.GetContentID(Arg(a, 1).AsString())); })
        .Method("GetCharSet",
                [](CEmail& e, Array& a) { return Value(e.GetCharSet(Arg(a, 1).AsString())); })
        .Method("GetAttachName",
                [](CEmail& e, Array& a) { return Value(e.GetAttachName(Arg(a, 1).AsString())); })
        .Method("GetDescription",
                [](CEmail& e, Array& a) { return Value(e.GetDescription(Arg(a, 1).AsString())); })
        .Method("FindBoundary",
                [](CEmail& e, Array& a) { return Value(e.FindBoundary(Arg(a, 1).AsString())); })
        .Method("HasAttachment",
                [](CEmail& e, Array& a) { return Value(e.HasAttachment(Arg(a, 1).AsString())); })
        .Method("Decode", [](CEmail& e, Array& a) { return Value(e.Decode(Arg(a, 1).AsString())); })
        .Method("DecodeMultipart",
                [](CEmail& e, Array& a) {
                    return Self(e.DecodeMultipart(Arg(a, 1).AsString(), Arg(a, 2).AsBool()));
                })
        .Method("DecodeQP",
                [](CEmail& e, Array& a) { return Value(e.DecodeQP(Arg(a, 1).AsString())); })
        .Method("GetHeaderInfo",
                [](CEmail& e, Array&) {
                    e.GetHeaderInfo();
                    return Self(e);
                })
        .Method("GetAddressList",
                [](CEmail& e, Array& a) {
                    return Value(e.GetAddressList(Arg(a, 1).AsString(), Arg(a, 2).AsBool()));
                })
        .Method("SaveAttachment",
                [](CEmail& e, Array& a) {
                    const Value& index = Arg(a, 3);
                    return Value(
                        e.SaveAttachment(OptionalDirectory(Arg(a, 1)), Arg(a, 2).AsString(),
                                         index.IsNumber() ? index.AsInt() : 1, Arg(a, 4).AsBool()));
                })
        .Method("ConvertToReply", [](CEmail& e, Array&) { return Self(e.ConvertToReply()); })
        .Method("Print", [](CEmail& e, Array&) { return Self(e.Print()); })
        .Method("AddressListSeparator",
                [](CEmail&, Array& a) {
                    return Value(CEmail::AddressListSeparator(Arg(a, 1).AsString()));
                })
        .Method(
            "JoinAddressList",
            [](CEmail&, Array& a) { return Value(CEmail::JoinAddressList(Arg(a, 1).AsArray())); })
        .Method("FormatByteSize",
                [](CEmail&, Array& a) {
                    return Value(
                        CEmail::FormatByteSize(static_cast<std::uint64_t>(Arg(a, 1).AsInt())));
                })
        .Method("MimeTypeOfFile",
                [](CEmail&, Array& a) { return Value(MimeTypeOfFile(Arg(a, 1).AsString())); })
        .Method("__FormatAddressList",
                [](CEmail& e, Array& a) {
                    return Value(e.__FormatAddressList(Arg(a, 1).AsString(), Arg(a, 2).AsBool()));
                })
        .Method("__ValidateAddress",
                [](CEmail& e, Array& a) {
                    return Value(e.__ValidateAddress(Arg(a, 1).AsString(), Arg(a, 2).AsString()));
                })
        .Method("__AppendAddress",
                [](CEmail& e, Array& a) {
                    return Value(e.__AppendAddress(Arg(a, 1).AsString(), Arg(a, 2).AsString()));
                })
        .Register();

}  // namespace tessel
