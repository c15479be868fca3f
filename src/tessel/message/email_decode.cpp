// CEmail: decoding of received text, header lists, attachment saving, display HTML, reply
// quoting and printing.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tessel/message/charset_text.hpp"
#include "tessel/message/codecs.hpp"
#include "tessel/message/email.hpp"
#include "tessel/message/file_save.hpp"
#include "tessel/platform/system/ui.hpp"
#include "tessel/runtime/convert.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel {

using text::At;
using text::AtFrom;
using text::kCRLF;
using text::Left;
using text::Slice;
using text::SubStr;

namespace {

constexpr std::string_view kMasterMixed = "multipart/mixed";

// Header and body of a single-part text, split at its first blank line. The header keeps the
// line end of its last line, so that its last field can be read like every other.
struct HeadAndBody {
    std::string_view head;
    std::string_view body;
};
// Without a blank line, both are the whole text.
HeadAndBody SplitOrWhole(std::string_view raw) {
    // Positions here count from 1, and 0 means not found. In "A: b", CR LF, CR LF, "hi" the blank
    // line is found at 5, so the head is the first 6 characters, with one CR LF, and the body
    // starts at character 9.
    const std::size_t blank = At("\r\n\r\n", raw);
    if (blank == 0) return {raw, raw};
    return {Left(raw, blank + 1), SubStr(raw, blank + 4)};
}
// Without a blank line, the whole text is the header and there is no body.
HeadAndBody SplitHeaderFirst(std::string_view raw) {
    const std::size_t blank = At("\r\n\r\n", raw);
    if (blank == 0) return {raw, {}};
    return {Left(raw, blank + 1), SubStr(raw, blank + 4)};
}

// "Search the delimiter in T skipping k characters". The parts between delimiters can be
// large; the C library's memmem skips ahead by pairs of characters and is several times
// faster on them than a search that stops at every line end.
std::size_t FindDelimiter(std::string_view delimiter, std::string_view text, std::size_t skip) {
    // An empty delimiter counts as not found, which ends the part loops instead of matching
    // everywhere. The test on `skip` also keeps text.size() - skip from wrapping around below
    // zero.
    if (delimiter.empty() || skip >= text.size()) return 0;
    const auto* hit = static_cast<const char*>(
        ::memmem(text.data() + skip, text.size() - skip, delimiter.data(), delimiter.size()));
    return hit == nullptr ? 0 : static_cast<std::size_t>(hit - text.data()) + 1;
}

bool IsQuotedPrintable(std::string_view encoding) {
    return encoding.starts_with("quoted-printable");
}

// The text with "&", "<" and ">" written as entities.
std::string EscapeHtml(std::string_view line) {
    // Quotation marks stay as they are, so the result is fit for text between tags, as HTMText
    // uses it, and not for attribute values.
    std::string out;
    out.reserve(line.size());
    for (char c : line) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Calls `line_fn` for each line of `text` (split at CR LF); `ended` tells whether the line had
// a line end. A last line without line end is included.
template <class LineFn>
void ForEachLine(std::string_view text, LineFn line_fn) {
    // Empty text gives no call at all, and a text that ends in CR LF gives no extra empty line
    // after it. From "a", CR LF, CR LF, "b" come three calls: "a" and an empty line with `ended`
    // true, then "b" with `ended` false.
    while (!text.empty()) {
        const std::size_t end = text.find(kCRLF);
        if (end == std::string_view::npos) {
            line_fn(text, false);
            return;
        }
        line_fn(text.substr(0, end), true);
        text.remove_prefix(end + 2);
    }
}

// The print layout of one line: tabs expanded to stops every 9 columns, then words wrapped at
// 120 columns (a word longer than a line is cut).
constexpr std::size_t kPrintWidth = 120;
constexpr std::size_t kTabStop = 9;
std::vector<std::string> WrapForPrint(std::string_view line) {
    std::string expanded;
    for (char c : line) {
        // The fill depends on what is already in the row: "ab" and a tab get 9 - 2 = 7 spaces, and
        // a tab right at a stop gets a full 9. Columns are counted in bytes.
        if (c == '\t')
            expanded.append(kTabStop - expanded.size() % kTabStop, ' ');
        else
            expanded += c;
    }
    std::vector<std::string> rows;
    std::string_view rest = expanded;
    while (rest.size() > kPrintWidth) {
        // Looking at 121 characters lets a word that ends exactly at column 120 stay whole, since
        // the space after it may be the 121st. The row is cut at the last space found, and that
        // space is dropped.
        const std::size_t space = rest.substr(0, kPrintWidth + 1).rfind(' ');
        if (space == std::string_view::npos || space == 0) {
            rows.emplace_back(rest.substr(0, kPrintWidth));
            rest.remove_prefix(kPrintWidth);
        } else {
            rows.emplace_back(rest.substr(0, space));
            rest.remove_prefix(space + 1);
        }
    }
    rows.emplace_back(rest);
    return rows;
}

void PrintLines(std::FILE* file, std::string_view text) {
    ForEachLine(text, [file](std::string_view line, bool) {
        for (const std::string& row : WrapForPrint(line)) {
            std::fwrite(row.data(), 1, row.size(), file);
            std::fwrite("\r\n", 1, 2, file);
        }
    });
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The name on the begin line of a uuencoded attachment; empty when there is none.
std::string UUBeginName(std::string_view content) {
    const std::size_t begin = FindUUBegin(content);
    if (begin == 0) return {};
    // Steps over 10 characters, the length of "begin 644 ". For "begin 644 a.txt" at position 1
    // the name starts at 11, the line end is found at 16, and the slice is 11 to 15. A begin line
    // without a line end gives no name.
    const std::size_t start = begin + 10;
    const std::size_t end = AtFrom(kCRLF, content, start);
    return end == 0 ? std::string() : std::string(Slice(content, start, end - 1));
}

}  // namespace

bool CEmail::Decode(std::string_view raw) {
    // `raw` may be cRaw itself.
    std::string copy = text::CopyOfText(raw);
    // A body still deferred into the old text must be kept before that text goes.
    TakeDeferredBody();
    ReleaseRaw();
    cRaw.swap(copy);
    return DecodeRaw();
}

bool CEmail::Decode(std::string&& raw) {
    // When a caller passes cRaw itself, the text is already in place; releasing it or moving it
    // onto itself could lose it, so only the decoding is run again.
    if (&raw != &cRaw) {
        TakeDeferredBody();
        ReleaseRaw();
        cRaw = std::move(raw);
    }
    return DecodeRaw();
}

// Chooses by content type how cRaw is split into header, text, HTML and attachments. The
// attachment lists are emptied together because an index stands for the same attachment in each of
// them. Empty text returns false after the clearing.
bool CEmail::DecodeRaw() {
    aAttachments.clear();
    aAttachSizeList.clear();
    aAttachHeaders.clear();
    aAttachmentNames.clear();
    aContentID.clear();
    aAttachEncodings.clear();
    nBytes = static_cast<std::uint32_t>(cRaw.size());
    cHTML.clear();
    cText.clear();
    mail_header_.clear();
    if (cRaw.empty()) return false;

    const std::string_view raw = cRaw;
    const std::string type = GetContentType(raw);
    const bool alternative = type.starts_with("multipart/alternative");
    const bool mixed = type.starts_with("multipart/mixed") || type.starts_with("multipart/related");
    if (type.empty()) {
        boundary_ = "\r\n\r\n";
        const HeadAndBody split = SplitOrWhole(raw);
        mail_header_ = split.head;
        cText = GetEncoding(mail_header_) == "quoted-printable" ? DecodeQP(split.body)
                                                                : std::string(split.body);
    } else if (alternative || mixed) {
        DebugTrace("Master mail type: ", alternative ? std::string_view(type) : kMasterMixed);
        boundary_ = FindBoundary(raw);
        const std::size_t first = At(boundary_, raw);
        // With the boundary first found at position 501, the header is the first 500 characters
        // and the body starts at 501, with the delimiter itself; WalkMixedParts depends on this
        // start. Without a boundary everything is header and the body is empty.
        mail_header_ = first == 0 ? raw : Left(raw, first - 1);
        // MailBody is the rest of cRaw; it is copied out only when it is read.
        const std::string_view body = first == 0 ? std::string_view() : SubStr(raw, first);
        if (first > 0) DeferBody(first - 1, body.size());
        if (alternative) {
            DecodeMultipart(body, true);
        } else {
            DebugTrace("Found Boundary: ", boundary_, mail_header_.size(), body.size());
            WalkMixedParts(body);
        }
    } else if (type.starts_with("text/plain") || type.starts_with("text/html")) {
        const bool plain = type.starts_with("text/plain");
        const HeadAndBody split = SplitHeaderFirst(raw);
        mail_header_ = split.head;
        const std::string encoding = GetEncoding(mail_header_);
        const bool qp = plain ? IsQuotedPrintable(encoding) : encoding == "quoted-printable";
        (plain ? cText : cHTML) = qp ? DecodeQP(split.body) : std::string(split.body);
    } else {
        const HeadAndBody split = SplitOrWhole(raw);
        mail_header_ = split.head;
        if (HasAttachment(mail_header_)) {
            const std::string name = GetAttachName(mail_header_);
            DebugTrace("Attachment name", name, "size " + std::to_string(split.body.size()));
            RecordAttachment(split.body, GetEncoding(mail_header_), mail_header_, name,
                             GetContentID(mail_header_));
        } else {
            TakeTextPart(cText, split.body, GetEncoding(mail_header_));
        }
    }
    // Must follow the branches, since it reads the fields out of mail_header_, which they set.
    GetHeaderInfo();
    return true;
}

// Expects `parts` to begin with a delimiter, which DecodeRaw provides, or to be empty, in which
// case the loop ends in its first round. Each round takes the text between two delimiters, splits
// it into head and body and passes it on by type. The order of the type tests matters, as the
// first match wins.
void CEmail::WalkMixedParts(std::string_view parts) {
    const std::string delimiter = boundary_;
    std::size_t pos = 1;
    for (;;) {
        std::size_t start = pos + delimiter.size();
        if (Slice(parts, start, start + 1) == "--") {
            DebugTrace("Finished looking for section parts");
            break;
        }
        // Steps over the CR LF after the delimiter. With a delimiter of 10 characters at position
        // 1, `start` goes from 11 to 13, the first character of the part.
        start += 2;
        const std::size_t end = FindDelimiter(delimiter, parts, start);
        if (end == 0) break;
        const std::string_view part = Slice(parts, start, end - 1);
        std::size_t blank = At("\r\n\r\n", part);
        // Without a blank line the part is treated as header: `blank` is put at its last
        // character, so the body start, 4 further on, lies beyond the end.
        if (blank == 0) blank = part.size();
        // An empty part still has `blank` at 0, and blank - 1 would wrap to a huge unsigned value.
        const std::string_view head = Left(part, blank == 0 ? 0 : blank - 1);
        const std::string_view body = SubStr(part, blank + 4);
        const std::string type = GetContentType(head);
        const std::string encoding = GetEncoding(head);
        const std::string id = GetContentID(head);
        DebugTrace("Master mail type: ", kMasterMixed, "  sub part type: ", type);

        const bool plain = type.starts_with("text/plain");
        if (type.starts_with("multipart/alternative")) {
            // The whole part goes in, not just its body, because the inner boundary is declared in
            // the part's own header.
            DecodeMultipart(part, false);
        } else if (plain || type.starts_with("text/html")) {
            if (HasAttachment(head)) {
                DebugTrace("..............treating as attachment");
                RecordAttachment(body, encoding, head, GetAttachName(head), id);
            } else {
                DebugTrace("..............treating as text of main email");
                DebugTrace("..............found encoding", encoding);
                std::string& target = plain ? cText : cHTML;
                TakeTextPart(target, body, encoding);
                // The trace shows at most 240 characters; a longer prefix would only be copied.
                if (IsQuotedPrintable(encoding))
                    DebugTrace("..............decoded to", Left(target, 241));
            }
        } else if (type.starts_with("message/rfc822")) {
            // Tested before "application", which may occur anywhere in a type.
            std::string name = GetAttachName(head);
            if (name.empty()) {
                const std::string description = GetDescription(head);
                name =
                    description.empty() ? "AttachedEmail.eml" : SafeFileName(description) + ".eml";
            }
            RecordAttachment(body, encoding, head, name, id);
        } else if (type.starts_with("image/bmp") || type.starts_with("image/jpg") ||
                   type.starts_with("image/jpeg") ||
                   type.find("application") != std::string::npos) {
            RecordAttachment(body, encoding, head, GetAttachName(head), id);
        } else if (HasAttachment(head)) {
            const std::string name = GetAttachName(head);
            DebugTrace("Attachment name", name, "size " + std::to_string(body.size()));
            RecordAttachment(body, encoding, head, name, id);
        } else {
            TakeTextPart(cText, body, encoding);
        }
        pos = end;
    }
}

// Adds one attachment to the parallel lists, whose entries DefaultSaveName, SaveAttachment and
// HTMText pair by index, so no list may be extended without the others. The body stays in its
// transfer encoding and is decoded only when SaveAttachment writes the file.
void CEmail::RecordAttachment(std::string_view body, std::string_view encoding,
                              std::string_view header, std::string_view name, std::string_view id) {
    // A part of cRaw is kept as a slice of it, not as a copy.
    const std::string_view raw = cRaw;
    // Checks by address that the body lies wholly inside cRaw. A body at offset 1200 with 5000
    // bytes is then kept as just these two numbers against the anchor; a body held elsewhere is
    // copied, because its owner may go away.
    const bool in_raw = !raw.empty() && body.data() >= raw.data() &&
                        body.data() + body.size() <= raw.data() + raw.size();
    AddToAttachments(in_raw ? Value::Slice(raw_anchor_.For(cRaw),
                                           static_cast<std::size_t>(body.data() - raw.data()),
                                           body.size())
                            : Value(std::string(body)),
                     encoding);
    AddToAttachHeaders(header);
    AddToAttachmentNameList(name);
    // The size is that of the encoded body: 3 bytes sent as base64 count as 4.
    AddToAttachmentSizeList(name, body.size());
    AddToContentIDList(id);
}

void CEmail::TakeTextPart(std::string& target, std::string_view body, std::string_view encoding) {
    // Assigns rather than appends, so of several parts with the same target the last one stays.
    // Text in an encoding other than quoted-printable is copied unchanged.
    target = IsQuotedPrintable(encoding) ? DecodeQP(body) : std::string(body);
}

// `master` says whose boundary applies: for a whole message the one DecodeRaw found, for a nested
// part the one found in `text` itself. Unlike WalkMixedParts, this searches for the first
// delimiter, as a nested part begins with its own header.
CEmail& CEmail::DecodeMultipart(std::string_view text, bool master) {
    sub_boundary_ = master ? boundary_ : FindBoundary(text);
    const std::string delimiter = sub_boundary_;
    std::size_t pos = At(delimiter, text);
    while (pos > 0) {
        std::size_t start = pos + delimiter.size();
        if (Slice(text, start, start + 1) == "--") break;
        start += 2;
        const std::size_t end = FindDelimiter(delimiter, text, start);
        if (end == 0) break;
        std::string_view part = Slice(text, start, end - 1);
        // Owns the decoded characters that `part` points to after the reassignment, so it has to
        // live until the end of the round.
        std::string decoded;
        if (IsQuotedPrintable(GetEncoding(part))) {
            decoded = DecodeQP(part);
            part = decoded;
        }
        const std::string type = GetContentType(part);
        if (type.starts_with("text/plain")) {
            cText = text::After(part, "\r\n\r\n");
        } else if (type.starts_with("text/html")) {
            cHTML = text::After(part, "\r\n\r\n");
        } else {
            cText += "\r\n\r\nWas not able to decode a section encoded as " + type + "\r\n";
        }
        pos = end;
    }
    return *this;
}

std::string CEmail::DecodeQP(std::string_view text) const {
    return QPDecodeText(text);
}

// Only To and Cc follow a member flag for adding their addressees; for Bcc `add` is always false.
bool CEmail::GetHeaderInfo() {
    CMessage::GetHeaderInfo();
    cDestList = GetAddressList("To:", lAddToAddressees);
    cCCList = GetAddressList("Cc:", lAddCCAddressees);
    cBCCList = GetAddressList("Bcc:", false);
    DestList(cDestList);
    CCList(cCCList);
    BCCList(cBCCList);
    const std::string_view header = mail_header_;
    return_receipt_ = MailHeaderField(header, "Return-Receipt-To:");
    priority_ = TextValueAs<std::int32_t>(MailHeaderField(header, "X-Priority:", true));
    message_id_ = MailHeaderField(header, "Message-ID:", true);
    disposition_notification_ = MailHeaderField(header, "Disposition-Notification-To:");
    return true;
}

std::string CEmail::GetAddressList(std::string_view field, bool add) {
    const std::string_view header = mail_header_;
    // The leading CR LF ties the match to the start of a line, so "To:" is not found inside
    // "Reply-To:".
    const std::size_t line = text::AtNoCase(std::string(kCRLF) + std::string(field), header);
    if (line == 0) return {};
    const std::size_t start = line + 2 + field.size();
    // The list runs up to the colon of the next field, or to the end of the header.
    std::size_t colon = AtFrom(":", header, start);
    if (colon == 0) colon = header.size() + 1;
    std::string_view list = Slice(header, start, colon - 1);
    // The list still carries the name of the next field, as in "A <a>", CR LF, "Subject". Cutting
    // after the last ">" removes it; when the addresses have no angle brackets, cutting before the
    // last CR LF does.
    if (const std::size_t gt = text::RAt(">", list); gt > 0)
        list = Left(list, gt);
    else if (const std::size_t crlf = text::RAt(kCRLF, list); crlf > 0)
        list = Left(list, crlf - 1);
    const std::string flat = text::ReplaceAll(text::ReplaceAll(list, kCRLF, ""), "\t", "");
    return __FormatAddressList(text::Trim(flat), add);
}

std::string CEmail::FullFromAddress() const {
    return MailHeaderField(mail_header_, "From:");
}
std::string CEmail::DateTimeStamp() const {
    return MailHeaderField(mail_header_, "Date:");
}
std::int32_t CEmail::Priority() const {
    return TextValueAs<std::int32_t>(MailHeaderField(mail_header_, "Priority:"));
}

// --- display, saving, reply, print ---

std::string CEmail::HTMText() {
    std::string html = cHTML;
    if (html.empty()) {
        html =
            "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">"
            "<HTML><HEAD><META content=\"text/html; charset=" +
            std::string(CharsetOf(cText)) +
            " \" \r\n"
            "http-equiv=Content-Type>"
            "<META content=\"MSHTML 5.00.3103.1000\" name=GENERATOR><STYLE></STYLE></HEAD>\r\n"
            "<BODY bgColor=#ffffff>\r\n";
        ForEachLine(cText, [&html](std::string_view line, bool) {
            html += line.empty() ? "<DIV>&nbsp;</DIV>" : "<DIV>" + EscapeHtml(line) + "</DIV>";
            html += kCRLF;
        });
        html += "</BODY></HTML>\r\n";
    }

    constexpr std::string_view kCidSource = "src=\"cid:";
    std::size_t pos = 1;
    while (pos < html.size()) {
        const std::size_t source = AtFrom(kCidSource, html, pos);
        if (source == 0) break;
        pos = source + kCidSource.size();
        const std::size_t quote = AtFrom("\"", html, pos);
        if (quote == 0) break;
        // With the reference at 101, the identifier starts at 101 + 9 = 110; if it is "img01", the
        // closing quote is at 115. The replacement further down starts at offset 100 and covers
        // 115 - 101 + 1 = 15 characters: prefix, identifier and quote.
        const std::string_view id = Slice(html, pos, quote - 1);
        std::size_t match = 0;
        while (match < aContentID.size() &&
               !(aContentID[match].IsString() && aContentID[match].AsString() == id))
            ++match;
        if (match == aContentID.size()) {
            pos = quote + 1;
            continue;
        }
        // The images go into a folder of this message's own, which nobody else can enter:
        // names from the message cannot meet files or links planted in the shared directory.
        if (inline_image_dir_.empty())
            inline_image_dir_ = MakePrivateDirectory(platform::TempDirectory() + "tessel-inline-");
        if (inline_image_dir_.empty()) break;
        const std::string& directory = inline_image_dir_;
        const std::string name = DefaultSaveName(match);
        // `match` counts from 0 and SaveAttachment from 1, hence the 1 added. The name is worked
        // out beforehand so that the file and the new attribute agree.
        SaveAttachment(directory, name, static_cast<std::int64_t>(match) + 1, false);
        const std::string attribute = "src=\"" + directory + name + "\"";
        html.replace(source - 1, quote - source + 1, attribute);
        // Go on after the new attribute, in the text as it is now: a file name shorter than
        // the identifier must not make the search skip the next reference.
        pos = source + attribute.size();
    }
    return html;
}

// Takes the recorded name, or for uuencoded content without one the name on its begin line, and
// lets AttachmentSaveName settle the result, even an empty one. Encoded words are decoded before
// that step, so that it works on the characters meant for the file name.
std::string CEmail::DefaultSaveName(std::size_t index) const {
    std::string name = index < aAttachmentNames.size() && aAttachmentNames[index].IsString()
                           ? aAttachmentNames[index].AsString()
                           : std::string();
    if (name.empty() && index < aAttachEncodings.size() &&
        aAttachEncodings[index].AsInt() == kEncodingUU && index < aAttachments.size())
        name = UUBeginName(aAttachments[index].AsStringView());
    // A name in encoded words is saved under the text it stands for.
    if (name.find("=?") != std::string::npos) name = DecodeHeaderText(name);
    return AttachmentSaveName(name, static_cast<std::int64_t>(index) + 1);
}

// `index` counts from 1, and a value outside the list returns false. Without `dir` the current
// directory is used, and with an empty `file` the name from DefaultSaveName.
bool CEmail::SaveAttachment(std::optional<std::string_view> dir, std::string_view file,
                            std::int64_t index, bool overwrite) {
    if (index < 1 || index > static_cast<std::int64_t>(aAttachments.size())) return false;
    const auto n = static_cast<std::size_t>(index - 1);
    std::string directory = dir ? std::string(text::TrimRight(*dir)) : CurrentDirectory();
    if (directory.empty() || directory.back() != '/') directory += '/';
    const std::string name = file.empty() ? DefaultSaveName(n) : std::string(file);

    if (!overwrite && FileExists(JoinPath(directory, name)) &&
        platform::MessageBox("File already exists - Overwrite this file ?", "File Warning",
                             platform::BoxButtons::YesNo,
                             platform::BoxIcon::Information) != platform::BoxAnswer::Yes)
        return false;

    const std::string_view content = aAttachments[n].AsStringView();
    const std::int64_t encoding = n < aAttachEncodings.size() ? aAttachEncodings[n].AsInt() : 0;
    std::size_t written = 0;
    switch (encoding) {
        case kEncodingUU:
            written = SaveUUDecoded(directory, name, content);
            break;
        case kEncodingBase64:
            written = SaveBase64Decoded(directory, name, content);
            break;
        case kEncodingQP:
            written = SaveQPDecoded(directory, name, content);
            break;
        case kEncoding7Bit:
            written = SaveRawPart(directory, name, content);
            break;
        default:
            // An unknown encoding is noted in error_ but the bytes are still written as received,
            // so the result can be true while error_ is set.
            error_ = kErrorUnknownEncoding;
            written = SaveRawPart(directory, name, content);
    }
    return written > 0;
}

CEmail& CEmail::ConvertToReply() {
    std::string reply =
        "\r\n\r\n---------- Original Message ----------\r\n\r\nMessage From: " + from_address_ +
        "\r\nMessage To: " + cDestList + "\r\nMessage Date: " + DateTimeStamp() + "\r\n\r\n";
    ForEachLine(cText, [&reply](std::string_view line, bool ended) {
        reply += "> ";
        reply += line;
        if (ended) reply += kCRLF;
    });
    // The lines quoted above are views into cText, so it can be replaced only after the walk.
    cText = std::move(reply);
    return *this;
}

CEmail& CEmail::Print() {
    const std::string name = platform::TempDirectory() + "Email.txt";
    SavedFile file(name);
    if (!file.File()) {
        platform::MessageBox(std::strerror(errno), "ERROR OPENING FILE", platform::BoxButtons::Ok,
                             platform::BoxIcon::Error);
        return *this;
    }
    PrintLines(file.File(), mail_header_);
    std::fwrite("\r\n", 1, 2, file.File());
    PrintLines(file.File(), cText);
    // The stream is buffered, so the file must be closed and in place before PrintFile reads it.
    if (!file.Commit()) {
        platform::MessageBox(std::strerror(errno), "ERROR OPENING FILE", platform::BoxButtons::Ok,
                             platform::BoxIcon::Error);
        return *this;
    }
    if (!platform::UI().PrintFile(name))
        platform::MessageBox("Could not print " + name, "ERROR PRINTING", platform::BoxButtons::Ok,
                             platform::BoxIcon::Error);
    return *this;
}

}  // namespace tessel
