/*
 * Takes the raw text of one message apart into header, body and attachment entries, saves entries
 * to files and registers the class with its properties and methods. Decode drives the work: it
 * finds the delimiter, stores it in boundary_, cuts header and first part, reduces that part with
 * BodyExtract, then runs GetHeaderInfo and GetAttachInfo. GetAttachInfo cuts the remaining text at
 * boundary_ and appends to three parallel arrays (name, raw text, encoding code), from which
 * SaveAs picks one entry by its number. A body may also be deferred: a slice is noted and copied
 * on first read, so code that sets the body must cancel the deferral first.
 */
#include "tessel/message/message.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "tessel/message/codecs.hpp"
#include "tessel/message/header_text.hpp"
#include "tessel/message/registration.hpp"
#include "tessel/platform/system/system_messages.hpp"
#include "tessel/runtime/convert.hpp"
#include "tessel/runtime/registry.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel {

using text::At;
using text::AtFrom;
using text::kCRLF;
using text::Left;
using text::ReplaceAll;
using text::Slice;
using text::SubStr;

namespace {

// Ends with the opening quote, so the text right after a match is the value itself.
// FindQuotedBoundary therefore recognises only the quoted form of the parameter.
constexpr std::string_view kBoundaryTag = "boundary=\"";

// Undoes dot-stuffing and removes end-of-data lines.
std::string UnstuffDots(std::string_view text) {
    return ReplaceAll(ReplaceAll(text, "\r\n..\r\n", "\r\n.\r\n"), "\r\n.\r\n", "");
}

// The quoted value after the first `boundary="` of `text`, and the position of its closing
// quote; nothing when there is no such parameter or no closing quote.
struct QuotedBoundary {
    // A view into the searched text: it must be copied before that text is changed or destroyed.
    std::string_view value;
    std::size_t closing_quote = 0;
};
std::optional<QuotedBoundary> FindQuotedBoundary(std::string_view text) {
    // Positions count from 1 and 0 means not found. In `x boundary="ab"` the tag is at 3, the
    // value starts at 3 + 10 = 13, the closing quote is at 15, and the slice 13 to 14 is "ab".
    const std::size_t tag = At(kBoundaryTag, text);
    if (tag == 0) return std::nullopt;
    const std::size_t start = tag + kBoundaryTag.size();
    const std::size_t quote = AtFrom("\"", text, start - 1);
    if (quote == 0) return std::nullopt;
    return QuotedBoundary{Slice(text, start, quote - 1), quote};
}

// The text of a value for a setter that converts.
std::string AsText(const Value& v) {
    return v.IsString() ? v.AsString() : ValueToText(v);
}

// Accepts a value of another type by converting it to text, unlike SetIfString.
void SetText(std::string& field, const Value& v) {
    field = AsText(v);
}

// A value that is not a string leaves the field as it was, so the setters built on this then just
// return the current text.
void SetIfString(std::string& field, const Value& v) {
    if (v.IsString()) field = v.AsString();
}

}  // namespace

// The slash is added only when missing: "/tmp" becomes "/tmp/", while the root directory stays
// "/".
std::string CurrentDirectory() {
    std::vector<char> buf(PATH_MAX);
    std::string dir = ::getcwd(buf.data(), buf.size()) ? buf.data() : "";
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

// The special names are tested after the cut, so "x/.." and "x/" are caught too: with index 3 both
// give "part3". Both slash kinds count as separators, whatever system wrote the name.
std::string AttachmentSaveName(std::string_view name, std::int64_t index) {
    const std::size_t cut = name.find_last_of("/\\");
    if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
    if (name.empty() || name == "." || name == "..") return "part" + std::to_string(index);
    return std::string(name);
}

// `blank` counts from 1 but substr from 0, so skipping the four delimiter characters takes + 3:
// with three characters before the blank line it is 4, and the content starts at offset 7. The
// result views `part` and lives no longer than it.
std::string_view PartContent(std::string_view part) {
    const std::size_t blank = At("\r\n\r\n", part);
    return blank == 0 ? part : part.substr(blank + 3);
}

// --- properties ---

const std::string& CMessage::MailHeader(const Value& v) {
    SetIfString(mail_header_, v);
    return mail_header_;
}
const std::string& CMessage::MailBody(const Value& v) {
    // Has to happen before MailBody() below, which would otherwise copy the deferred slice over
    // the text just set. A value that is not a string keeps the deferral, and the call then
    // returns the deferred body.
    if (v.IsString()) deferred_body_.pending.store(false);
    SetIfString(mail_body_, v);
    return MailBody();
}
const std::string& CMessage::Body(const Value& v) {
    if (v.IsString()) {
        deferred_body_.pending.store(false);
        // A line holding a single dot would read as the end of the data, so it is stored as two
        // dots.
        mail_body_ = ReplaceAll(v.AsString(), "\r\n.\r\n", "\r\n..\r\n");
    }
    return MailBody();
}

// The flag is set last, so a reader that sees it set also sees the matching offset and size. The
// offset counts from 0 within DeferredBodySource().
void CMessage::DeferBody(std::size_t offset, std::size_t size) {
    mail_body_.clear();
    deferred_body_.offset = offset;
    deferred_body_.size = size;
    deferred_body_.pending.store(true);
}

// Const because getters call it; mail_body_ and the deferral are mutable for that reason. Once the
// slice is taken, or when none was deferred, the call costs one atomic load and no lock.
void CMessage::TakeDeferredBody() const {
    if (!deferred_body_.pending.load(std::memory_order_acquire)) return;
    const std::lock_guard lock(deferred_body_.taking);
    // Looked at again under the lock: another reader may have copied the body while this one
    // waited, and a second copy would rewrite text that reader is already using.
    if (!deferred_body_.pending.load(std::memory_order_relaxed)) return;
    // The source is a public field: take what is left of the slice if it has been cut since.
    const std::string_view source = DeferredBodySource();
    // substr throws when the offset lies beyond the end, hence the min: with offset 120 and a
    // source cut to 100 the body becomes empty. A size that reaches too far is shortened by substr
    // itself.
    mail_body_ = text::CopyOfText(
        source.substr(std::min(deferred_body_.offset, source.size()), deferred_body_.size));
    // Released only after the copy is complete, so a thread that finds the flag clear through the
    // acquire load above also sees the finished mail_body_.
    deferred_body_.pending.store(false, std::memory_order_release);
}

// Defines a setter that converts its argument to text and returns the stored field. For properties
// that need no further action on change; MailBody and Body are written out because they must
// cancel a deferral.
#define TESSEL_TEXT_PROPERTY(Name, field)               \
    const std::string& CMessage::Name(const Value& v) { \
        SetText(field, v);                              \
        return field;                                   \
    }
TESSEL_TEXT_PROPERTY(FromAddress, from_address_)
TESSEL_TEXT_PROPERTY(FromName, from_name_)
TESSEL_TEXT_PROPERTY(Subject, subject_)
TESSEL_TEXT_PROPERTY(ReplyTo, reply_to_)
TESSEL_TEXT_PROPERTY(ReturnReceipt, return_receipt_)
TESSEL_TEXT_PROPERTY(DispositionNotification, disposition_notification_)
TESSEL_TEXT_PROPERTY(MessageID, message_id_)
TESSEL_TEXT_PROPERTY(References, references_)
TESSEL_TEXT_PROPERTY(ContentType, content_type_)
TESSEL_TEXT_PROPERTY(Boundary, boundary_)
TESSEL_TEXT_PROPERTY(SubBoundary, sub_boundary_)
TESSEL_TEXT_PROPERTY(Cargo, cargo_)
#undef TESSEL_TEXT_PROPERTY

std::uint32_t CMessage::TransferEncoding(const Value& v) {
    // Accepts the code as a number or as text that is converted to one; a value of another type
    // changes nothing.
    if (v.IsNumber()) transfer_encoding_ = static_cast<std::uint32_t>(v.AsInt());
    if (v.IsString()) transfer_encoding_ = TextValueAs<std::uint32_t>(v.AsString());
    return transfer_encoding_;
}
std::int32_t CMessage::Priority(const Value& v) {
    if (v.IsNumber()) priority_ = static_cast<std::int32_t>(v.AsInt());
    return priority_;
}
std::uint32_t CMessage::Error(const Value& v) {
    if (v.IsNumber()) error_ = static_cast<std::uint32_t>(v.AsInt());
    return error_;
}
const Array& CMessage::AttachmentFileList(const Value& v) {
    // Replaces the names only. The raw texts and encoding codes stay, so the three arrays can
    // differ in length afterwards, which SaveAs allows for.
    if (v.IsArray()) attachment_file_list_ = v.AsArray();
    if (v.IsString()) attachment_file_list_ = SplitCommaList(v.AsString());
    return attachment_file_list_;
}

std::string CMessage::ErrorMsg() const {
    // The refusal text names the field at fault, so it goes before the general text, but only
    // while the error number is still the one for a refused header value.
    if (error_ == kErrorHeaderValue && !refusal_.empty()) return refusal_;
    return SystemErrorText(error_, "Message Error " + std::to_string(error_));
}

// --- decoding ---

bool CMessage::Decode(std::string_view message_text) {
    const std::string message(message_text);  // the caller's text may be one of our fields
    // An earlier deferral would replace the newly decoded body at the next read.
    deferred_body_.pending.store(false);
    aAttachParts.clear();
    attachment_file_list_.clear();
    aAttachEncodings.clear();

    const auto quoted = FindQuotedBoundary(message);
    const bool multipart = quoted.has_value();
    // For the value "b" the delimiter is "\r\n--b", so it matches only at the start of a line.
    // Without the parameter the blank line after the header serves as delimiter.
    boundary_ = multipart ? "\r\n--" + std::string(quoted->value) : std::string(kCRLF) + "\r\n";
    // The search starts beyond the parameter that declares the boundary, so only text after the
    // declaration can match.
    const std::size_t skip = multipart ? quoted->closing_quote + 1 : 1;

    std::string_view rest;
    const std::size_t delimiter = AtFrom(boundary_, message, skip);
    const bool found = delimiter > 0;
    if (found) {
        // The delimiter begins with the CR LF of the last header line, so that line end is put
        // back. In "A: b\r\n\r\nhi" the delimiter is at 5, the header becomes "A: b\r\n" and
        // `rest` is "hi". In a multipart message, text before the first delimiter stays in the
        // header.
        mail_header_ = std::string(Left(message, delimiter - 1)) + std::string(kCRLF);
        rest = SubStr(message, delimiter + boundary_.size());
    } else {
        mail_header_ = UnstuffedData(message);
    }

    // The second delimiter ends the first part. What follows it is kept for GetAttachInfo; a
    // message that is not multipart is all body.
    const std::size_t next = multipart ? At(boundary_, rest) : 0;
    if (next > 0) {
        mail_body_ = Left(rest, next - 1);
        cRemainingParts = SubStr(rest, next + boundary_.size());
    } else {
        mail_body_ = rest;
    }
    mail_body_ = UnstuffedData(mail_body_);
    // BodyExtract has to see the text without dot-stuffing to find the part's fields and content;
    // the Body setter then stuffs the result again for storage.
    Body(BodyExtract(mail_body_));

    GetHeaderInfo();
    GetAttachInfo();

    // A part of the first part that is itself a multipart: its parts become entries too.
    if (const auto nested = FindQuotedBoundary(mail_body_); nested && !nested->value.empty()) {
        // Copied because the value is a view into mail_body_, which is reassigned below.
        const std::string inner(nested->value);
        const std::string saved_boundary = boundary_;
        const std::string former_body = mail_body_;
        const std::size_t k = At(inner, former_body) + inner.size();
        mail_body_ = Left(former_body, k - 1);
        // GetAttachInfo cuts at boundary_, so the inner name stands in for the call and the outer
        // delimiter is put back afterwards. The new entries are appended behind those of the outer
        // message.
        boundary_ = inner;
        GetAttachInfo(SubStr(former_body, k));
        boundary_ = saved_boundary;
    }
    return found;
}

std::string CMessage::UnstuffedData(std::string_view text) const {
    return UnstuffDots(text);
}

std::string CMessage::BodyExtract() {
    return BodyExtract(std::string(mail_body_));
}

std::string CMessage::BodyExtract(std::string_view part) {
    // The first alternative of an alternative part is examined again, as often as it is one
    // itself; a loop, so that deep nesting in a received text cannot exhaust the stack.
    std::string alternative;
    for (;;) {
        const std::string encoding = MailHeaderField(part, "Content-Transfer-Encoding:", true);
        // A part that declares no encoding is returned whole, its own header lines included, and
        // the encoding and content type found so far stay. After several rounds they describe the
        // innermost part that declared an encoding.
        if (encoding.empty()) return std::string(part);
        transfer_encoding_ = static_cast<std::uint32_t>(EncodingCode(text::Lower(encoding)));
        content_type_ = MailHeaderField(part, "Content-Type:", true);

        const std::string_view body = PartContent(part);
        if (!text::StartsWithNoCase(content_type_, "multipart/alternative"))
            return std::string(body);
        // The field value starts after the opening quote, so cutting at the next quote leaves the
        // bare boundary name.
        const std::string marker =
            std::string(text::Before(MailHeaderField(part, kBoundaryTag, true), "\""));
        std::string first = TextBetween(body, marker, marker, true);
        // Only a shorter text is examined again, so that a part without delimiters ends here.
        if (first.size() >= part.size()) return std::string(body);
        // `part` and `body` may view `alternative` from the round before. That is why the new text
        // is built in `first` and moved here only when nothing reads the old one any more.
        alternative = std::move(first);
        part = alternative;
    }
}

bool CMessage::GetHeaderInfo() {
    const std::string_view header = mail_header_;
    // Sender and date keep their former values when the field is empty or cannot be read, whereas
    // the fields below are overwritten in any case.
    __GetMailFrom();
    __GetMailTime(MailHeaderField(header, "Date:"));
    reply_to_ = MailHeaderField(header, "Reply-To:");
    subject_ = MailHeaderField(header, "Subject:");
    message_id_ = MailHeaderField(header, "Message-ID:");
    references_ = MailHeaderField(header, "References:");
    return true;
}

// Tries three forms in turn: `"Desk" <d>` and `d (Desk)` both give address "d" and name "Desk",
// while a bare `d` serves as both. An empty field changes nothing and returns false.
bool CMessage::__GetMailFrom() {
    const std::string from = MailHeaderField(mail_header_, "From:");
    if (from.empty()) return false;
    if (std::string address = TextBetween(from, "<", ">"); !address.empty()) {
        from_address_ = std::move(address);
        const std::string_view name = text::Before(from, "<");
        if (At("\"'", name) > 0)
            from_name_ = TextBetween(name, "\"'", "'\"");
        else if (At("'", name) > 0)
            from_name_ = TextBetween(name, "'", "'");
        else
            from_name_ = TextBetween(name, "\"", "\"", true);
    } else if (std::string name = TextBetween(from, "(", ")"); !name.empty()) {
        from_name_ = std::move(name);
        from_address_ = text::Trim(text::Before(from, "("));
    } else {
        from_address_ = from;
        from_name_ = from;
    }
    return true;
}

// Nothing is stored until the value has been parsed, so date, time and stamp belong to the same
// field. The stamp keeps the text as received.
bool CMessage::__GetMailTime(std::string_view date_value) {
    const auto parsed = ParseMailDate(date_value);
    if (!parsed) return false;
    mail_date_ = parsed->date;
    mail_time_ = parsed->time;
    time_stamp_ = date_value;
    return true;
}

bool CMessage::SetMailTime() {
    // The clock is read once, so the three fields agree even when a second or midnight passes
    // meanwhile.
    const LocalTime now = LocalNow();
    mail_date_ = now.date;
    mail_time_ = TimeOfDay(now);
    time_stamp_ = tessel::MailDateString(now);
    return true;
}

std::string CMessage::MailDateString() {
    // The qualifier is needed: the member of the same name hides the free function.
    return tessel::MailDateString(LocalNow());
}
std::string CMessage::TimeZoneSuffix() {
    return tessel::TimeZoneSuffix(LocalNow().zone);
}
std::optional<MailDate> CMessage::ParseMailDate(std::string_view value) {
    return tessel::ParseMailDate(value);
}

// --- attachment entries ---

CMessage& CMessage::GetAttachInfo() {
    // Passes a copy, so the views used while cutting stay valid even if an override changes
    // cRemainingParts.
    return GetAttachInfo(std::string(cRemainingParts));
}

// Records only pieces closed by a delimiter. With boundary_ "\r\n--b", the text
// "\r\nA\r\n--b\r\nB\r\n--b--" gives the pieces "\r\nA" and "\r\nB"; the final "--" is left in
// `rest`. Entries are added to those already there; Decode is what clears the arrays.
CMessage& CMessage::GetAttachInfo(std::string_view parts, bool fake) {
    std::string_view rest = parts;
    std::int64_t index = 1;
    std::size_t delimiter = At(boundary_, rest);
    while (delimiter > 0) {
        const std::string_view piece = Left(rest, delimiter - 1);
        rest = SubStr(rest, delimiter + boundary_.size());
        // Appends the name and the encoding code, and the next line the raw text; both must run
        // for each piece to keep the arrays parallel.
        __CheckAttachment(piece, index);
        aAttachParts.emplace_back(std::string(piece));
        if (rest.starts_with("--\r\n\r\n.\r\n")) break;
        delimiter = At(boundary_, rest);
        ++index;
    }
    if (fake && !aAttachParts.empty()) {
        // `parts` may be a view into mail_body_, which can move when text is appended, so the tail
        // is copied first.
        const std::string tail(rest);
        // The deferred body has to be in place before the list is appended; taken later, it would
        // overwrite the list.
        TakeDeferredBody();
        mail_body_ += FakeAttachmentList();
        mail_body_ += tail;
    }
    return *this;
}

bool CMessage::__CheckAttachment(std::string_view part, std::int64_t index) {
    const std::size_t boundary = At(kBoundaryTag, part);
    // The longer tag is tried first because `name="` is also found inside `filename="`.
    std::size_t tag = At("filename=\"", part);
    std::size_t tag_length = 10;
    if (tag == 0) {
        tag = At("name=\"", part);
        tag_length = 6;
    }
    std::string name;
    // A name that comes after a boundary parameter belongs to a part nested inside this one, so it
    // is not used. The nested multipart then gets a name such as "part2.mim".
    if (tag > 0 && (boundary == 0 || tag < boundary)) {
        const std::size_t start = tag + tag_length;
        if (const std::size_t quote = AtFrom("\"", part, start - 1); quote > 0)
            name = Slice(part, start, quote - 1);
    }
    if (name.empty()) {
        name = "part" + std::to_string(index);
        if (boundary > 0) name += ".mim";
    }
    attachment_file_list_.emplace_back(SafeFileName(name));
    const std::string encoding = MailHeaderField(part, "Content-Transfer-Encoding:", true);
    aAttachEncodings.emplace_back(EncodingCode(text::Lower(encoding)));
    return true;
}

std::string CMessage::FakeAttachmentList() const {
    // The leading line end puts the first name on a line of its own: one entry "a.txt" gives
    // "\r\n<<a.txt>>\r\n".
    std::string out(kCRLF);
    for (const Value& name : attachment_file_list_) {
        out += "<<";
        out += name.AsString();
        out += ">>";
        out += kCRLF;
    }
    return out;
}

bool CMessage::SaveAs(std::optional<std::string_view> dir, std::string_view file,
                      std::int64_t index) {
    const auto count = static_cast<std::int64_t>(attachment_file_list_.size());
    // Entries are numbered from 1. All three arrays are checked because the name list can be
    // replaced on its own, and __CheckAttachment adds no raw text.
    if (index < 1 || index > count || index > static_cast<std::int64_t>(aAttachParts.size()) ||
        index > static_cast<std::int64_t>(aAttachEncodings.size()))
        return false;
    const auto n = static_cast<std::size_t>(index - 1);

    // No directory means the current one, whereas an empty text becomes "/".
    std::string directory = dir ? std::string(*dir) : CurrentDirectory();
    if (directory.empty() || directory.back() != '/') directory += '/';
    // Only a name taken from the message is reduced to its last component; a name given by the
    // caller is used as written.
    const std::string name = file.empty()
                                 ? AttachmentSaveName(attachment_file_list_[n].AsString(), index)
                                 : std::string(file);
    const std::string& raw = aAttachParts[n].AsString();

    std::size_t written = 0;
    switch (aAttachEncodings[n].AsInt()) {
        case kEncodingUU:
            // Gets the whole raw part, while the decoders below get only the text after the part's
            // header.
            written = SaveUUDecoded(directory, name, raw);
            break;
        case kEncodingBase64:
            written = SaveBase64Decoded(directory, name, PartContent(raw));
            break;
        case kEncodingQP:
            written = SaveQPDecoded(directory, name, PartContent(raw));
            break;
        case kEncoding7Bit:
            written = SaveRawPart(directory, name, PartContent(raw));
            break;
        default:
            // The part is still written, undecoded, so the result can be true with this error set.
            error_ = kErrorUnknownEncoding;
            written = DecodeAndSaveAs(directory, name, raw);
    }
    // An entry that yields no bytes counts as not saved.
    return written > 0;
}

std::size_t CMessage::DecodeAndSaveAs(std::string_view dir, std::string_view file,
                                      std::string_view part) {
    return SaveRawPart(dir, file, PartContent(part));
}

// --- registration ---

namespace {

// The view points into the argument's own string, so it is valid only while the argument array
// keeps that value. A value of another type gives nothing, which SaveAs takes as the current
// directory.
std::optional<std::string_view> OptionalText(const Value& v) {
    if (v.IsString()) return std::string_view(v.AsString());
    return std::nullopt;
}

}  // namespace

// Initialising this constant is what performs the registration. Properties entered with
// TESSEL_READ_PROPERTY have a getter and no setter in the class. The method wrappers read their
// arguments by number from 1 and call through CMessage&, so overrides of the virtual methods take
// effect.
const bool CMessage::kRegistered =
    ClassDef<CMessage>("CMessage") TESSEL_PROPERTY(CMessage, MailHeader) TESSEL_PROPERTY(
        CMessage, Header) TESSEL_PROPERTY(CMessage, MailBody) TESSEL_PROPERTY(CMessage, Body)
        TESSEL_PROPERTY(CMessage, FromAddress) TESSEL_PROPERTY(CMessage, FromName)
            TESSEL_PROPERTY(CMessage, Subject) TESSEL_PROPERTY(CMessage, ReplyTo) TESSEL_PROPERTY(
                CMessage, ReturnReceipt) TESSEL_PROPERTY(CMessage, DispositionNotification)
                TESSEL_PROPERTY(CMessage, MessageID) TESSEL_PROPERTY(CMessage, References)
                    TESSEL_PROPERTY(CMessage, ContentType) TESSEL_PROPERTY(CMessage, Boundary)
                        TESSEL_PROPERTY(CMessage, SubBoundary) TESSEL_PROPERTY(
                            CMessage, TransferEncoding) TESSEL_PROPERTY(CMessage, Priority)
                            TESSEL_PROPERTY(CMessage, Error) TESSEL_PROPERTY(CMessage, Cargo)
                                TESSEL_PROPERTY(CMessage, AttachmentFileList) TESSEL_READ_PROPERTY(
                                    CMessage, MailDate) TESSEL_READ_PROPERTY(CMessage, MailTime)
                                    TESSEL_READ_PROPERTY(CMessage, TimeStamp) TESSEL_READ_PROPERTY(
                                        CMessage, ErrorMsg)
                                        .Method("Decode",
                                                [](CMessage& m, Array& a) {
                                                    return Value(m.Decode(Arg(a, 1).AsString()));
                                                })
                                        .Method("BodyExtract",
                                                [](CMessage& m, Array& a) {
                                                    return Value(
                                                        Arg(a, 1).IsString()
                                                            ? m.BodyExtract(Arg(a, 1).AsString())
                                                            : m.BodyExtract());
                                                })
                                        .Method("GetHeaderInfo",
                                                [](CMessage& m, Array&) {
                                                    return Value(m.GetHeaderInfo());
                                                })
                                        .Method("SetMailTime",
                                                [](CMessage& m, Array&) {
                                                    return Value(m.SetMailTime());
                                                })
                                        .Method("GetAttachInfo",
                                                [](CMessage& m, Array& a) {
                                                    // Without a text as first argument, the second one
                                                    // is ignored and the parts left by Decode are cut.
                                                    if (Arg(a, 1).IsString())
                                                        m.GetAttachInfo(Arg(a, 1).AsString(),
                                                                        Arg(a, 2).AsBool());
                                                    else
                                                        m.GetAttachInfo();
                                                    // Returns the message itself, which requires that it
                                                    // is owned by a shared_ptr.
                                                    return Value(m.shared_from_this());
                                                })
                                        .Method("FakeAttachmentList",
                                                [](CMessage& m, Array&) {
                                                    return Value(m.FakeAttachmentList());
                                                })
                                        .Method("SaveAs",
                                                [](CMessage& m, Array& a) {
                                                    const Value& index = Arg(a, 3);
                                                    return Value(m.SaveAs(
                                                        OptionalText(Arg(a, 1)),
                                                        Arg(a, 2).AsString(),
                                                        index.IsNumber() ? index.AsInt() : 1));
                                                })
                                        .Method("DecodeAndSaveAs",
                                                [](CMessage& m, Array& a) {
                                                    return Value(m.DecodeAndSaveAs(
                                                        Arg(a, 1).AsString(), Arg(a, 2).AsString(),
                                                        Arg(a, 3).AsString()));
                                                })
                                        .Method("MailDateString",
                                                [](CMessage&, Array&) {
                                                    return Value(CMessage::MailDateString());
                                                })
                                        .Method("TimeZoneSuffix",
                                                [](CMessage&, Array&) {
                                                    return Value(CMessage::TimeZoneSuffix());
                                                })
                                        .Method("__GetMailFrom",
                                                [](CMessage& m, Array&) {
                                                    return Value(m.__GetMailFrom());
                                                })
                                        .Method("__GetMailTime",
                                                [](CMessage& m, Array& a) {
                                                    return Value(
                                                        m.__GetMailTime(Arg(a, 1).AsString()));
                                                })
                                        .Method("__CheckAttachment",
                                                [](CMessage& m, Array& a) {
                                                    const Value& index = Arg(a, 2);
                                                    return Value(m.__CheckAttachment(
                                                        Arg(a, 1).AsString(),
                                                        index.IsNumber() ? index.AsInt() : 1));
                                                })
                                        .Register();

}  // namespace tessel
