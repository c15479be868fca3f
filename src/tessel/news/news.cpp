/*
 * Turns the text of a fetched news article into a message record and finds the uuencoded files in
 * a plain body. The constructor drops the status line and hands the rest to the inherited Decode;
 * GetHeaderInfo then reads the news fields from the header on top of the mail ones. GetAttachInfo
 * sends a multipart article to the base class and a plain one to CollectUUParts, which fills the
 * attachment lists and rewrites the body. Positions from the text helpers count from 1, with 0 for
 * "not found".
 */
#include "tessel/news/news.hpp"

#include "tessel/message/codecs.hpp"
#include "tessel/message/registration.hpp"
#include "tessel/runtime/registry.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel {

namespace {

using text::AtFrom;
using text::kCRLF;
using text::Left;
using text::SubStr;

// A first line ending before this position is a status line.
constexpr std::size_t kStatusLineLimit = 80;
// The delimiter of a plain article: the blank line after the header.
constexpr std::string_view kPlainDelimiter = "\r\n\r\n";
constexpr std::string_view kBeginWord = "begin";
// Holds the line end before "end", so the position found, less one, is the last character of the
// encoded data.
constexpr std::string_view kEndLine = "\r\nend";
// The line that ends the data of a fetched article, with the line end before it.
constexpr std::string_view kEndOfData = "\r\n.\r\n";
// The whole of the data when an article has no lines: no line end comes before the dot then, so
// kEndOfData would not match.
constexpr std::string_view kEndOfDataLine = ".\r\n";

}  // namespace

CNews::CNews(const Value& article) {
    // Without a string the record stays empty and size_ stays 0.
    if (!article.IsString()) return;
    std::string_view text = article.AsString();
    if (const std::size_t line_end = text::At(kCRLF, text);
        line_end > 0 && line_end < kStatusLineLimit)
        text = SubStr(text, line_end + kCRLF.size());
    // Taken before Decode, so it counts the header, the body and an end-of-data line if the text
    // has one.
    size_ = static_cast<std::uint32_t>(text.size());
    Decode(text);
}

// A value that is not a string changes nothing; either way the value now held is returned.
const std::string& CNews::Path(const Value& v) {
    if (v.IsString()) path_ = v.AsString();
    return path_;
}

const std::string& CNews::Newsgroups(const Value& v) {
    if (v.IsString()) newsgroups_ = v.AsString();
    return newsgroups_;
}

bool CNews::GetHeaderInfo() {
    // A view, not a copy: it holds good as long as mail_header_ is not assigned anew.
    const std::string_view header = mail_header_;
    // Runs first, because "Posted:" has to replace the date it sets and the Sender fallback below
    // reads from_name_.
    CMessage::GetHeaderInfo();
    if (const std::string posted = MailHeaderField(header, "Posted:"); !posted.empty())
        __GetMailTime(posted);
    path_ = MailHeaderField(header, "Path:");
    newsgroups_ = MailHeaderField(header, "Newsgroups:");
    organization_ = MailHeaderField(header, "Organization:");
    sender_ = MailHeaderField(header, "Sender:");
    if (sender_.empty()) sender_ = from_name_;
    follow_up_to_ = MailHeaderField(header, "Followup-To:");
    return true;
}

CMessage& CNews::GetAttachInfo(std::string_view text, bool) {
    // The base class gets true whatever the caller passed, so the part names are listed in the
    // body.
    if (boundary_ != kPlainDelimiter) return CMessage::GetAttachInfo(text, true);
    // The text may be MailBody itself, which is replaced at the end.
    const std::string scanned(text.empty() ? std::string_view(mail_body_) : text);
    CollectUUParts(scanned);
    return *this;
}

// Cuts each file out of the text and puts the list of names where the first one began. For "Hi",
// "begin 644 a.txt", "DATA", "end", "Bye" on separate lines, begin is 5, the text before is "Hi"
// with its line end, end_line is 22, the part is the 21 characters up to "DATA", and "Bye" remains
// as the rest.
void CNews::CollectUUParts(std::string_view text) {
    std::size_t begin = FindUUBegin(text);
    if (begin == 0) return;
    const std::string_view before = Left(text, begin - 1);
    std::string_view rest = text;
    bool recorded = false;
    while (begin > 0) {
        rest = SubStr(rest, begin);
        // The search starts behind the word that opens rest, or it would find the same begin line
        // again.
        const std::size_t next_begin = AtFrom(kBeginWord, rest, kBeginWord.size());
        const std::size_t end_line = AtFrom(kEndLine, rest, kBeginWord.size());
        // A file without an end line is no attachment; rest still starts at its begin line and so
        // stays in the body.
        if (end_line == 0) break;
        std::string_view part;
        // Another "begin" before the end line closes the current part there, and the scan goes on
        // from that word.
        if (next_begin > 0 && next_begin < end_line) {
            part = Left(rest, next_begin - 1);
            rest = SubStr(rest, next_begin);
        } else {
            part = Left(rest, end_line - 1);
            // The scan resumes right after the end line, so that a begin line that follows at
            // once is found whole.
            rest = SubStr(rest, end_line + kEndLine.size());
            if (rest.starts_with(kCRLF)) rest.remove_prefix(kCRLF.size());
        }
        // The three lists grow together, so one index names the same file in each.
        aAttachParts.emplace_back(std::string(part));
        attachment_file_list_.emplace_back(__GetFileName(part));
        aAttachEncodings.emplace_back(kEncodingUU);
        recorded = true;
        begin = FindUUBegin(rest);
    }
    // With nothing recorded the body stays exactly as it was.
    if (!recorded) return;
    std::string body(before);
    body += FakeAttachmentList();
    body += rest;
    mail_body_ = std::move(body);
}

// The line end before the dot goes too: "a\r\n.\r\n" gives "a". Text without an end-of-data line
// comes back whole.
std::string CNews::UnstuffedData(std::string_view text) const {
    if (text == kEndOfDataLine) return {};
    if (text.ends_with(kEndOfData)) text.remove_suffix(kEndOfData.size());
    return std::string(text);
}

// Ten characters, as in "begin 644 ", stand before the name, which fits a mode of three digits.
// "begin 644 a.txt" gives "a.txt"; Trim takes off spaces around it.
std::string CNews::__GetFileName(std::string_view part) {
    constexpr std::size_t kNameStart = 10;
    const std::size_t line_end = AtFrom(kCRLF, part, kNameStart);
    if (line_end == 0) return {};
    return std::string(text::Trim(text::Slice(part, kNameStart, line_end - 1)));
}

const bool CNews::kRegistered =
    ClassDef<CNews>("CNews", "CMessage")
        .Factory([](Array& a) -> ObjectPtr { return std::make_shared<CNews>(Arg(a, 1)); })
            TESSEL_PROPERTY(CNews, Path) TESSEL_PROPERTY(CNews, Newsgroups)
                TESSEL_READ_PROPERTY(CNews, Organization) TESSEL_READ_PROPERTY(CNews, Sender)
                    TESSEL_READ_PROPERTY(CNews, FollowUpTo) TESSEL_READ_PROPERTY(CNews, Size)
        .Method("GetHeaderInfo",
                [](CNews& self, Array&) {
                    self.GetHeaderInfo();
                    // Returns the object itself so that calls can be chained; shared_from_this
                    // works because the factory creates it with make_shared.
                    return Value(self.shared_from_this());
                })
        .Method("GetAttachInfo",
                [](CNews& self, Array& a) {
                    if (Arg(a, 1).IsString())
                        self.GetAttachInfo(Arg(a, 1).AsString());
                    else
                        self.GetAttachInfo();
                    return Value(self.shared_from_this());
                })
        .Method("__GetFileName",
                [](CNews&, Array& a) { return Value(__GetFileName(Arg(a, 1).AsString())); })
        .Register();

}  // namespace tessel
