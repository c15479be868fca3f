/*
 * Holds a news client's conversation over one connection: a command goes out, a status line comes
 * back, and for articles and listings a block ended by a lone dot follows. Exchange serves the
 * one-line commands, while RecvData and ListLines also read the block. Bytes received beyond the
 * wanted line are kept for the next read, so replies must be read in the order of their commands.
 * reply_string_, reply_code_ and error_ carry the outcome from step to step, and __DecodeStatus
 * copies numbers from the status line. Connect comes first, and a group is selected before
 * articles are asked for by number.
 */
#include "tessel/news/nntp.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <utility>

#include "tessel/mail/dot_stuffer.hpp"
#include "tessel/message/charset_text.hpp"
#include "tessel/message/header_text.hpp"
#include "tessel/platform/socket/socket.hpp"
#include "tessel/platform/system/ui.hpp"
#include "tessel/runtime/convert.hpp"
#include "tessel/runtime/encoders.hpp"
#include "tessel/runtime/error.hpp"
#include "tessel/runtime/registry.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel {

namespace {

using text::kCRLF;

// A caller's value that would end a command line early, or add one, cannot go into one.
constexpr std::uint32_t kErrorLineBreakInValue = platform::wsa::kInvalidArgument;

// The leading line end closes whatever line came last, so the dot is sure to stand alone on its
// line.
constexpr std::string_view kTerminator = "\r\n.\r\n";
// The space belongs to the word: PrepareCommand appends the number or id directly, and GetArticle
// uses the length to cut the id out again.
constexpr std::string_view kArticleWord = "ARTICLE ";
// Status lines of the group listings.
constexpr std::string_view kListStatus = "215";
constexpr std::string_view kNewGroupsStatus = "231";

// CR, LF or NUL: a byte that would end a command line early or that no line may hold.
bool HasLineBreak(std::string_view value) {
    // The length 3 is given because the set holds a NUL; taken as a plain C string it would end
    // after CR LF.
    return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Walks the words of a text: each step takes the text before the first space and keeps the
// rest, trimmed of spaces. Without a space a step takes nothing, unless the last word is
// wanted too.
class WordSteps {
  public:
    // Keeps a view, so the text must outlive the steps.
    explicit WordSteps(std::string_view text) : rest_(text) {}
    std::optional<std::string_view> Next(bool last_word_too = false) {
        const std::size_t space = rest_.find(' ');
        if (space == std::string_view::npos) {
            if (!last_word_too || rest_.empty()) return std::nullopt;
            // Hands out the last word and empties the rest, so a further call gives nothing.
            return std::exchange(rest_, std::string_view());
        }
        const std::string_view word = rest_.substr(0, space);
        // Trimming here lets several spaces between two words count as one.
        rest_ = text::Trim(rest_.substr(space + 1));
        return word;
    }
    std::string_view Rest() const { return rest_; }

  private:
    std::string_view rest_;
};

std::uint32_t CountOf(std::string_view number_text) {
    return TextValueAs<std::uint32_t>(number_text);
}

// The article text as it goes out: every bare CR and bare LF becomes CR LF; a line holding a
// single "." goes as "..", which is also the form in which the message record keeps such lines
// and which goes out unchanged; any other line beginning with "." gets another one, so that
// the server's unstuffing keeps it.
std::string DotStuffedForPosting(std::string_view given) {
    const std::string lines = DotStuffer(false).Stuffed(given);
    // A view into lines, which must therefore stay a named local until the loop is done.
    std::string_view text = lines;
    std::string out;
    out.reserve(text.size() + text.size() / 64);
    while (!text.empty()) {
        const std::size_t line_end = text.find(kCRLF);
        // A last line without a line end is taken whole, so each pass removes something and the
        // loop ends.
        const std::size_t length =
            line_end == std::string_view::npos ? text.size() : line_end + kCRLF.size();
        const std::string_view line = text.substr(0, length);
        const std::string_view content = text::Before(line, kCRLF);
        // ".sig" goes out as "..sig" and "..." as "....", while ".." is left alone because it
        // already stands for a single dot.
        if (content.starts_with(".") && content != "..") out += '.';
        out.append(line);
        text.remove_prefix(length);
    }
    return out;
}

// Today's date unless a date is given; "00:00:00" unless a time text is given.
Date SinceDate(const Value& since) {
    return since.IsDate() ? since.AsDate() : Date::Today();
}
std::string SinceTime(const Value& time) {
    return time.IsString() ? time.AsString() : std::string("00:00:00");
}

// The run-time error of an article of the wrong class handed to Post.
void RaiseArticleTypeError(const Value& article) {
    const ErrorPtr record =
        RuntimeErrorRecord(gencode::kArgument, "Post", "argument is not a CNews");
    record->Args = Array{article};
    record->ArgNum = 1;
    record->ArgType = static_cast<std::uint32_t>(TypeCodeOf(article));
    record->ArgTypeReq = static_cast<std::uint32_t>(TypeCode::Object);
    record->Throw();
}

}  // namespace

CNntp::CNntp(const Value& host, const Value& user, const Value& password)
    : CMailAbstract(Value(kDefaultPort), host) {
    // If the base class reports an error, current_news_ stays null and no credentials are stored;
    // SendHeader and SendMailBody check for that null.
    if (Error() == 0) {
        current_news_ = std::make_shared<CNews>();
        if (user.IsString()) UserName(user);
        if (password.IsString()) Password(password);
    }
    Timeout(1000);
}

const std::shared_ptr<CNews>& CNntp::CurrentNews(const Value& article) {
    // A value that is not a CNews gives null here and leaves the current article in place.
    if (auto news = article.As<CNews>()) current_news_ = std::move(news);
    return current_news_;
}

// ---- replies ------------------------------------------------------------------------------

bool CNntp::RecvRemote() {
    const bool whole = ReadStatusLine();
    InternetStatus(0, 41, reply_string_, static_cast<std::uint32_t>(reply_string_.size()));
    return whole;
}

// Starts from bytes an earlier receive brought in too many, since the line may already be among
// them. What lies behind the line end is put back for the next read. On failure reply_string_
// holds the incomplete text.
bool CNntp::ReadStatusLine() {
    std::string reply = TakeUnread();
    const std::size_t end = ReceiveLine(reply);
    if (end != std::string::npos) KeepUnread(reply, end);
    reply_string_ = std::move(reply);
    return end != std::string::npos;
}

// Takes the number from the first three characters, so "211 3 10 12 misc.test" gives 211. Without
// a positive number there the result is false, and error_ is not touched.
bool CNntp::CheckReply() {
    reply_code_ = static_cast<std::int32_t>(TextValue(text::Left(reply_string_, 3)));
    return reply_code_ > 0;
}

// On success reply_string_ holds the status line with the data behind it, the form in which
// GetHeader and GetArticle hand it to CNews. The result is true just when the expected code came
// and the data was received to its end.
bool CNntp::RecvData(std::string_view command, std::int32_t expected) {
    if (!SendRemote(Value(command))) return false;
    bool ok = ReadStatusLine() && CheckReply();
    // Another code means no data block is expected, so waiting for the closing dot would block on
    // a server that has nothing more to send.
    if (ok && reply_code_ != expected) ok = ReplyError();
    if (ok) {
        std::string reply = std::move(reply_string_);
        const std::size_t status_end = reply.size();
        // The data came on behind the status line: it is the start of the unread bytes.
        reply += TakeUnread();
        ok = ReceiveDotTerminated(reply, status_end);
        reply_string_ = std::move(reply);
    }
    // Reports the status line alone, as reply_string_ may hold a whole article by now.
    const std::string status_line(text::Before(reply_string_, kCRLF));
    InternetStatus(0, 41, "NNTP Reply: " + status_line,
                   static_cast<std::uint32_t>(status_line.size()));
    return ok;
}

// True means that a numbered reply arrived, not that the server agreed: callers have to judge
// reply_code_ themselves. The announced text stands in for a line that must not be shown, such as
// the one with the password.
bool CNntp::Exchange(std::string_view line, std::optional<std::string_view> announced) {
    return __SendLine(line, announced) && RecvRemote() && CheckReply();
}

// Returns false in every case, so that a caller can set the error and fail in one statement. A 480
// reply becomes kNewsReplyBase + 480.
bool CNntp::ReplyError() {
    error_ = kNewsReplyBase + static_cast<std::uint32_t>(reply_code_);
    return false;
}

// The code passed in selects the layout; the code in the reply is skipped unread. "211 3 10 12
// misc.test" sets count 3, first 10, last 12 and the group name. A word that is missing leaves its
// field as it was.
void CNntp::__DecodeStatus(std::int32_t code) {
    // Only the status line: the data of a fetch follows it. Its last word counts too, as
    // servers end "211 count first last group" and "223 number <id>" with the value.
    WordSteps words(text::Before(reply_string_, kCRLF));
    words.Next(true);
    if (code == 211) {
        if (const auto count = words.Next(true)) message_count_ = CountOf(*count);
        if (const auto first = words.Next(true)) message_first_ = CountOf(*first);
        if (const auto last = words.Next(true)) message_last_ = CountOf(*last);
        if (const auto name = words.Next(true)) group_name_ = *name;
    } else if (code == 223) {
        if (const auto number = words.Next(true)) message_ = CountOf(*number);
        if (const auto id = words.Next(true)) message_id_ = *id;
    }
}

// ---- conversation -------------------------------------------------------------------------

bool CNntp::Connect(const Value& host, const Value& port) {
    const std::uint16_t target_port =
        port.IsNumber() ? static_cast<std::uint16_t>(port.AsInt()) : RemotePort();
    const std::string target_host = host.IsString() ? host.AsString() : RemoteHost();
    // A list from an earlier connection says nothing about this server.
    capabilities_.clear();
    if (!ConnectSocket(target_host, target_port)) return false;
    // The greeting's code is not judged.
    if (!ImplicitTls(target_host) || !RecvRemote()) return false;
    if (TlsMode() == kTlsStartTls && !StartTlsAfterGreeting(target_host)) return false;
    return Authenticate();
}

bool CNntp::StartTlsAfterGreeting(std::string_view target_host) {
    // A server that does not know CAPABILITIES passes this step with an empty list and is turned
    // down by the next one.
    if (!AskCapabilities()) return false;
    if (!Offers(capabilities_, "STARTTLS"))
        return TlsRefusal("STARTTLS required, but the server does not offer it");
    // Bytes after the go-ahead in the same receive stay in that reply and are dropped with it.
    if (!Exchange("STARTTLS\r\n")) return false;
    // 382 is the go-ahead for the TLS handshake; after any other code the connection is still in
    // plain text and must not go on to the log-on.
    if (reply_code_ != 382)
        return TlsRefusal("STARTTLS refused: " + std::string(text::TrimWhite(reply_string_)));
    // The list is asked for again because what was said before encryption does not count
    // afterwards.
    return BeginTls(target_host) && AskCapabilities();
}

bool CNntp::AskCapabilities() {
    capabilities_.clear();
    if (!RecvData("CAPABILITIES\r\n", 101)) {
        // A server without CAPABILITIES offers nothing it could be held to.
        const bool answered = reply_code_ > 0;
        if (answered) error_ = 0;
        return answered;
    }
    // Drops the status line, so its wording cannot be mistaken for an offered capability.
    capabilities_ = text::After(reply_string_, kCRLF);
    return true;
}

bool CNntp::Authenticate() {
    if (!lOpen) return false;
    error_ = 0;
    // Comes before the user name and password are sent, so a refusal here keeps both off the
    // connection.
    if (!SecretsMayGo()) return false;
    // Both values are checked before the first command, so a bad password does not leave a log-on
    // half done.
    if (HasLineBreak(UserName()) || HasLineBreak(Password())) {
        error_ = kErrorLineBreakInValue;
        return false;
    }
    if (!Exchange("AUTHINFO USER " + UserName() + "\r\n")) return false;
    // A server that wants no password (or no log-on) says so with another code.
    if (reply_code_ != 381) return true;
    // The second text is what gets announced in place of the real line, which keeps the password
    // out of status reports.
    if (!Exchange("AUTHINFO PASS " + Password() + "\r\n", "AUTHINFO PASS ****\r\n")) return false;
    // Integer division accepts the whole 2xx range: 281 / 100 is 2, while 481 / 100 is 4 and
    // becomes an error.
    return reply_code_ / 100 == 2 || ReplyError();
}

// A refusal gives false without setting error_; the server's code can be read from reply_code_.
bool CNntp::SetReadMode() {
    // Refused: 480 (log on first), or any 4xx or 5xx ("400 load ... try later", 502).
    return Exchange("MODE READER\r\n") && reply_code_ != 480 && reply_code_ < 400;
}

bool CNntp::SetNewsGroup(const Value& name) {
    error_ = 0;
    // A missing or empty name fails with error_ at 0 and sends nothing.
    if (!name.IsString() || name.AsString().empty()) return false;
    if (HasLineBreak(name.AsString())) {
        error_ = kErrorLineBreakInValue;
        return false;
    }
    if (!Exchange("GROUP " + name.AsString() + "\r\n")) return false;
    // Whatever the refusing code was, the caller sees kErrorNoSuchGroup; the code itself stays in
    // reply_code_.
    if (reply_code_ != 211) {
        error_ = kErrorNoSuchGroup;
        return false;
    }
    __DecodeStatus(211);
    // Selecting a group makes its first article the current one on the server, and message_ has to
    // follow. After "211 3 10 12 misc.test" it is 10.
    message_ = message_first_;
    return true;
}

// The server moves its own article pointer; __DecodeStatus then takes over the new number and id,
// so that calls without an argument ask for the same article.
bool CNntp::Skip(std::string_view command) {
    error_ = 0;
    if (!Exchange(command)) return false;
    if (reply_code_ != 223) return ReplyError();
    __DecodeStatus(223);
    return true;
}

bool CNntp::SkipNext() {
    return Skip("NEXT\r\n");
}

bool CNntp::SkipPrev() {
    // LAST is the protocol's word for the article before the current one, not for the final one of
    // the group.
    return Skip("LAST\r\n");
}

// ---- articles -----------------------------------------------------------------------------

std::string CNntp::PrepareCommand(std::string_view word, const Value& article) const {
    std::string command(word);
    if (article.IsString()) {
        const std::string& id = article.AsString();
        if (HasLineBreak(id)) return {};
        if (id.starts_with("<"))
            command += id;
        else
            command += "<" + id + ">";
    } else if (article.IsNumber()) {
        command += std::to_string(article.AsInt());
    } else {
        return {};
    }
    return command + std::string(kCRLF);
}

bool CNntp::ArticleCommand(std::string_view word, const Value& article, std::string& command) {
    error_ = 0;
    command = PrepareCommand(word, article);
    if (!command.empty()) return true;
    // A string fails in PrepareCommand just for a line break, so any other failure is an argument
    // that is neither a string nor a number.
    error_ = article.IsString() ? kErrorLineBreakInValue : kErrorNoSuchArticleNumber;
    return false;
}

bool CNntp::GetStatus(const Value& article) {
    // Without an argument the current article is meant, and as message_ is a number the fields are
    // updated below.
    const Value wanted = article.IsNil() ? Value(message_) : article;
    std::string command;
    if (!ArticleCommand("STAT ", wanted, command) || !Exchange(command)) return false;
    if (reply_code_ != 223) return ReplyError();
    // Asked by id, a server may answer with number 0, which would overwrite the current article
    // number.
    if (wanted.IsNumber()) __DecodeStatus(223);
    return true;
}

// Returns the argument really used, after nil has become message_, so callers can tell a request
// by number from one by id. Empty means failure; otherwise the reply is in reply_string_.
std::optional<Value> CNntp::FetchArticle(std::string_view word, const Value& article,
                                         std::int32_t expected) {
    const Value wanted = article.IsNil() ? Value(message_) : article;
    std::string command;
    if (!ArticleCommand(word, wanted, command) || !RecvData(command, expected)) return std::nullopt;
    return wanted;
}

bool CNntp::GetHeader(const Value& article) {
    const auto wanted = FetchArticle("HEAD ", article, 221);
    if (!wanted) return false;
    // A header fetched by id stays in reply_string_ and leaves the current article and its number
    // alone.
    if (wanted->IsNumber()) {
        current_news_ = std::make_shared<CNews>(Value(reply_string_));
        // The 221 line has the same layout as a 223 line, number and then id. The code 221 itself
        // would decode nothing.
        __DecodeStatus(223);
    }
    return true;
}

// The text is left in reply_string_; current_news_ is not changed, whether the body was asked for
// by number or by id.
bool CNntp::GetBody(const Value& article) {
    const auto wanted = FetchArticle("BODY ", article, 222);
    if (!wanted) return false;
    if (wanted->IsNumber()) __DecodeStatus(223);
    return true;
}

bool CNntp::GetArticle(const Value& article) {
    const auto wanted = FetchArticle(kArticleWord, article, 220);
    if (!wanted) return false;
    current_news_ = std::make_shared<CNews>(Value(reply_string_));
    if (wanted->IsNumber())
        __DecodeStatus(223);
    else
        message_id_ = text::ReplaceAll(
            text::SubStr(PrepareCommand(kArticleWord, *wanted), kArticleWord.size() + 1), kCRLF,
            "");
    return true;
}

// ---- lists --------------------------------------------------------------------------------

std::string NntpDateTime(Date date, std::string_view time, bool gmt) {
    char digits[16];
    // The year goes out with two digits: year 2007, month 3, day 5 and "07:30:00" give "070305
    // 073000". Without the GMT mark the server reads the time as its own local time.
    std::snprintf(digits, sizeof digits, "%02d%02d%02d", date.Year() % 100, date.Month(),
                  date.Day());
    std::string text = std::string(digits) + " " + text::ReplaceAll(time, ":", "");
    if (gmt) text += " GMT";
    return text;
}

// No value means that the exchange failed, while an empty array means that no line passed the
// filter. The status line goes through the filter like the others, so it may or may not be the
// first element.
std::optional<Array> CNntp::ListLines(std::string_view command, const Value& filter) {
    error_ = 0;
    if (!SendRemote(Value(command)) || !ReadStatusLine()) return std::nullopt;
    // A refused listing ends here, with the server's reply.
    if (!CheckReply() || reply_code_ / 100 != 2) {
        ReplyError();
        return std::nullopt;
    }
    std::string reply = std::move(reply_string_);
    const std::size_t status_end = reply.size();
    reply += TakeUnread();
    const bool whole = ReceiveDotTerminated(reply, status_end);
    if (!whole) {
        // Gives the incomplete text back to reply_string_, which was moved from above.
        reply_string_ = std::move(reply);
        return std::nullopt;
    }
    // The status line and the data lines, without the terminator line.
    const LineFilter wanted(filter);
    Array lines;
    std::string_view rest(reply);
    // A whole block ends with this line, so the three bytes are there to remove; the line end of
    // the last data line stays.
    rest.remove_suffix(std::string_view(".\r\n").size());
    while (!rest.empty()) {
        const std::size_t end = rest.find(kCRLF);
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + kCRLF.size());
        if (wanted.Passes(line)) lines.emplace_back(std::string(line));
    }
    // Keeps just the status line, so that a long listing is not held twice.
    reply_string_ = std::string(text::Before(reply, kCRLF)) + std::string(kCRLF);
    return lines;
}

Array CNntp::__GetNews(std::string_view command) {
    auto lines = ListLines(command, Value());
    if (!lines) return {};
    // No filter was given, so the first line is the server's status line and not an article id.
    if (!lines->empty()) lines->erase(lines->begin());
    return std::move(*lines);
}

Array CNntp::__GetGroups(std::string_view command, const Value& filter) {
    // Brings the filter to one form: an array is used as it is, a single value becomes an array of
    // one, and nil or an empty string means no filter.
    Value wanted;
    if (filter.IsArray())
        wanted = filter;
    else if (!filter.IsNil() && !(filter.IsString() && filter.AsString().empty()))
        wanted = Value(Array{filter});
    const auto lines = ListLines(command, wanted);
    if (!lines) return {};
    Array groups;
    groups.reserve(lines->size());
    for (const Value& line : *lines) {
        // The columns are name, last number, first number and posting flag, with the last number
        // ahead of the first as the server sends them. "misc.test 42 7 y" gives "misc.test", 42, 7
        // and true. Words that are missing leave their column empty.
        Array row(4);
        WordSteps words(line.AsString());
        if (const auto name = words.Next()) row[0] = Value(*name);
        if (const auto last = words.Next()) row[1] = Value(TextValueAs<std::int64_t>(*last));
        if (const auto first = words.Next()) row[2] = Value(TextValueAs<std::int64_t>(*first));
        // The flag is the last word, which Next would not return without its argument, so it is
        // read from the rest.
        row[3] = Value(text::AtNoCase("y", words.Rest()) != 0);
        groups.emplace_back(std::move(row));
    }
    // The status line was split like a group, so its "name" is the reply code. It is recognised by
    // value because the filter may already have dropped it, and then the first row is a real
    // group.
    if (!groups.empty()) {
        const Value& name = groups.front().AsArray().front();
        if (name == Value(kListStatus) || name == Value(kNewGroupsStatus))
            groups.erase(groups.begin());
    }
    return groups;
}

Array CNntp::GetList(const Value& filter) {
    return __GetGroups("LIST\r\n", filter);
}

// Just the time text needs the check, as it is the one string of the caller that enters the
// command; the filter is applied to the reply on this side.
Array CNntp::GetNewGroups(const Value& filter, const Value& since, const Value& time,
                          const Value& gmt) {
    const std::string time_text = SinceTime(time);
    if (HasLineBreak(time_text)) {
        error_ = kErrorLineBreakInValue;
        return {};
    }
    return __GetGroups(
        "NEWGROUPS " + NntpDateTime(SinceDate(since), time_text, gmt.AsBool()) + "\r\n", filter);
}

Array CNntp::GetNewNews(const Value& groups, const Value& since, const Value& time,
                        const Value& gmt) {
    const std::string time_text = SinceTime(time);
    // A groups argument that is not a string is refused with the same code as one with a line
    // break, before anything is sent.
    if (!groups.IsString() || HasLineBreak(groups.AsString()) || HasLineBreak(time_text)) {
        error_ = kErrorLineBreakInValue;
        return {};
    }
    return __GetNews("NEWNEWS " + groups.AsString() + " " +
                     NntpDateTime(SinceDate(since), time_text, gmt.AsBool()) + "\r\n");
}

// ---- posting ------------------------------------------------------------------------------

bool CNntp::Post(const Value& article) {
    // Without an argument the current article is posted. The steps run in a fixed order: check the
    // object and its header values, ask with POST, send header and body once 340 came, then read
    // the verdict.
    error_ = 0;
    const Value given = article.IsNil() ? Value(current_news_) : article;
    if (!given.IsObject() || !given.AsObject()) return false;
    // Checked before POST goes out, so that the server is never left waiting for an article.
    auto news = given.As<CNews>();
    if (!news) {
        RaiseArticleTypeError(given);
        return false;
    }
    // A header value that would add a field or end the header is refused before POST.
    if (RefuseHeaderValues(*news)) return false;
    if (!Exchange("POST\r\n")) return false;
    if (reply_code_ != 340) return ReplyError();
    // Takes effect once the server is ready, so an article refused earlier does not replace the
    // current one. SendHeader and SendMailBody read from here.
    current_news_ = std::move(news);
    if (!SendHeader() || !SendMailBody() || !RecvRemote() || !CheckReply()) return false;
    // 240 confirms the article; any other code here is a refusal of the text just sent.
    return reply_code_ == 240 || ReplyError();
}

// True means refused. The list should cover each field that SendHeader writes from the article's
// text; a field added there belongs here too. "From" stands twice because name and address share
// one line.
bool CNntp::RefuseHeaderValues(const CNews& news) {
    const std::optional<std::string> refused = RefusedHeaderValue({
        {"Path", news.Path()},
        {"From", news.FromName()},
        {"From", news.FromAddress()},
        {"Subject", news.Subject()},
        {"Message-ID", news.MessageID()},
        {"Newsgroups", news.Newsgroups()},
        {"Reply-To", news.ReplyTo()},
        {"Sender", news.Sender()},
        {"Followup-To", news.FollowUpTo()},
        {"References", news.References()},
        {"Organization", news.Organization()},
    });
    if (!refused) return false;
    error_ = kErrorLineBreakInValue;
    // Leaves the explanation where callers look for the server's answer, as no command was sent.
    reply_string_ = *refused;
    return true;
}

bool CNntp::SendHeader() {
    if (!current_news_) return false;
    CNews& news = *current_news_;
    // Checked again although Post has done so, because scripts can call this method by itself.
    if (RefuseHeaderValues(news)) return false;
    // An id that is already set is kept, so posting the same object again uses the same id. The
    // new one is stored in the article.
    if (news.MessageID().empty())
        news.MessageID(Value(NewsMessageID({}, AddressToHost(RemoteHost()))));
    // Has to come before the Date line, which takes the time stamp from the article.
    news.SetMailTime();

    std::string header;
    const auto line = [&header](std::string_view name, std::string_view value) {
        header.append(name).append(value).append(kCRLF);
    };
    const auto line_if_set = [&line](std::string_view name, const std::string& value) {
        if (!value.empty()) line(name, value);
    };
    line_if_set("Path: ", news.Path());
    // An encoded name goes without quotes, since readers do not decode encoded words inside a
    // quoted string. The plain name "News Desk" is put in quotes, and an empty name leaves the
    // address alone.
    const std::string quoted_name = !IsAscii(news.FromName())
                                        ? EncodedHeaderWords(news.FromName()) + " "
                                    : news.FromName().empty()
                                        ? std::string()
                                        : "\"" + news.FromName() + "\" ";
    line("From: ", quoted_name + "<" + news.FromAddress() + ">");
    line("Subject: ", EncodedHeaderWords(news.Subject()));
    line("Message-ID: ", news.MessageID());
    line("Date: ", news.TimeStamp());
    line("Newsgroups: ", news.Newsgroups());
    if (!news.ReplyTo().empty()) line("Reply-To: ", "<" + news.ReplyTo() + ">");
    line_if_set("Sender: ", news.Sender());
    line_if_set("Followup-To: ", news.FollowUpTo());
    line_if_set("References: ", news.References());
    line_if_set("Organization: ", EncodedHeaderWords(news.Organization()));
    // The last field already ended its line, so the first line end here makes the blank line that
    // closes the header.
    header += "\r\n\r\n";
    // Header and body can be stuffed separately because this text ends with a line end, so the
    // body starts on a new line.
    return SendRaw(DotStuffedForPosting(header));
}

bool CNntp::SendMailBody() {
    if (!current_news_) return false;
    std::string body = current_news_->MailBody() + std::string(kCRLF);
    for (const Value& name : current_news_->AttachmentFileList()) {
        const std::string encoded = UUEncodeFile(name.AsString());
        // A file whose encoding comes back empty is left out, and the article goes on without it.
        if (encoded.empty()) continue;
        body += encoded;
        body += "\r\n\r\n";
    }
    // The terminator is added after the stuffing; passed through it, the lone dot would be doubled
    // and the server would go on waiting.
    return SendRaw(DotStuffedForPosting(body) + std::string(kTerminator));
}

bool CNntp::Disconnect() {
    // QUIT overwrites both values, so they are saved and put back: after a good disconnect the
    // caller still sees the outcome of the last real command. If QUIT fails, its own error stays.
    // With no open connection there is nothing to do and the result is true.
    const std::uint32_t kept_error = error_;
    std::string kept_reply = reply_string_;
    if (lOpen) {
        error_ = 0;
        if (!SendRemote(Value("QUIT\r\n")) || !RecvRemote()) return false;
        if (CheckReply()) oSocket->Disconnect();
        error_ = kept_error;
        reply_string_ = std::move(kept_reply);
    }
    return true;
}

// ---- identifiers --------------------------------------------------------------------------

std::string AddressToHost(std::string_view address) {
    std::string_view rest = text::Trim(address);
    std::uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        // Each of the first three parts needs a dot behind it; otherwise the text is no dotted
        // address and the result is empty.
        if (part < 3 && text::At(".", rest) == 0) return {};
        const auto number = static_cast<std::int64_t>(TextValue(text::Before(rest, ".")));
        // Shifts the earlier parts up by one byte and adds the new one: parts 1, 2, 3 and 4 give
        // 0x01020304. The mask keeps a number above 255 from spilling into its neighbours.
        value = value << 8 | static_cast<std::uint32_t>(number & 0xFF);
        rest = text::After(rest, ".");
    }
    // The lookup gets the address in network byte order; one that has no name gives an empty
    // string.
    return platform::HostNameOfAddress(htonl(value)).value_or(std::string());
}

std::string NewsMessageID(std::string_view unique, std::string_view host) {
    std::string local = LocalHostName();
    if (!local.empty())
        if (auto official = platform::OfficialHostName(local)) local = std::move(*official);
    std::string id(unique);
    if (id.empty()) {
        const Date today = Date::Today();
        // Digits are joined without padding: month 3, day 14 and tick count 5000 give "3145000".
        id = std::to_string(today.Month()) + std::to_string(today.Day()) +
             std::to_string(platform::TickCount());
    }
    if (host.empty()) {
        // A view of local, which must not change after this and lives until the id is built.
        host = local;
    } else {
        std::uint64_t code_sum = 0;
        // The cast counts bytes above 127 as positive. Host "ab" sums to 97 + 98 = 195, which goes
        // in front of the unique part: "195" and "3145000" make "1953145000".
        for (const char c : host) code_sum += static_cast<unsigned char>(c);
        id = std::to_string(code_sum) + id;
    }
    return "<" + id + "@" + std::string(host) + ">";
}

// ---- registration -------------------------------------------------------------------------

const bool CNntp::kRegistered =
    ClassDef<CNntp>("CNntp", "CMailAbstract")
        .Factory([](Array& a) -> ObjectPtr {
            return std::make_shared<CNntp>(Arg(a, 1), Arg(a, 2), Arg(a, 3));
        })
        .Property(
            "CurrentNews", [](const CNntp& self) { return Value(self.CurrentNews()); },
            [](CNntp& self, const Value& v) { self.CurrentNews(v); })
        .Property("MessageCount", [](const CNntp& self) { return Value(self.MessageCount()); })
        .Property("MessageFirst", [](const CNntp& self) { return Value(self.MessageFirst()); })
        .Property("MessageLast", [](const CNntp& self) { return Value(self.MessageLast()); })
        .Property("Message", [](const CNntp& self) { return Value(self.Message()); })
        .Property("MessageID", [](const CNntp& self) { return Value(self.MessageID()); })
        .Property("GroupName", [](const CNntp& self) { return Value(self.GroupName()); })
        .Method("Connect",
                [](CNntp& self, Array& a) { return Value(self.Connect(Arg(a, 1), Arg(a, 2))); })
        .Method("Authenticate", [](CNntp& self, Array&) { return Value(self.Authenticate()); })
        .Method("SetReadMode", [](CNntp& self, Array&) { return Value(self.SetReadMode()); })
        .Method("SetNewsGroup",
                [](CNntp& self, Array& a) { return Value(self.SetNewsGroup(Arg(a, 1))); })
        .Method("SkipNext", [](CNntp& self, Array&) { return Value(self.SkipNext()); })
        .Method("SkipPrev", [](CNntp& self, Array&) { return Value(self.SkipPrev()); })
        .Method("GetStatus", [](CNntp& self, Array& a) { return Value(self.GetStatus(Arg(a, 1))); })
        .Method("GetHeader", [](CNntp& self, Array& a) { return Value(self.GetHeader(Arg(a, 1))); })
        .Method("GetBody", [](CNntp& self, Array& a) { return Value(self.GetBody(Arg(a, 1))); })
        .Method("GetArticle",
                [](CNntp& self, Array& a) { return Value(self.GetArticle(Arg(a, 1))); })
        .Method("GetList", [](CNntp& self, Array& a) { return Value(self.GetList(Arg(a, 1))); })
        .Method("GetNewGroups",
                [](CNntp& self, Array& a) {
                    return Value(self.GetNewGroups(Arg(a, 1), Arg(a, 2), Arg(a, 3), Arg(a, 4)));
                })
        .Method("GetNewNews",
                [](CNntp& self, Array& a) {
                    return Value(self.GetNewNews(Arg(a, 1), Arg(a, 2), Arg(a, 3), Arg(a, 4)));
                })
        .Method("Post", [](CNntp& self, Array& a) { return Value(self.Post(Arg(a, 1))); })
        .Method("Disconnect", [](CNntp& self, Array&) { return Value(self.Disconnect()); })
        .Method("RecvRemote", [](CNntp& self, Array&) { return Value(self.RecvRemote()); })
        .Method("RecvData",
                [](CNntp& self, Array& a) {
                    // The type test comes first, so a command that is not a string gives false and
                    // sends nothing.
                    return Value(Arg(a, 1).IsString() &&
                                 self.RecvData(Arg(a, 1).AsString(),
                                               static_cast<std::int32_t>(Arg(a, 2).AsInt())));
                })
        .Method("CheckReply", [](CNntp& self, Array&) { return Value(self.CheckReply()); })
        .Method("PrepareCommand",
                [](CNntp& self, Array& a) {
                    return Value(self.PrepareCommand(Arg(a, 1).AsString(), Arg(a, 2)));
                })
        .Method("__DecodeStatus",
                [](CNntp& self, Array& a) {
                    // Without a number the method's own default code applies.
                    if (Arg(a, 1).IsNumber())
                        self.__DecodeStatus(static_cast<std::int32_t>(Arg(a, 1).AsInt()));
                    else
                        self.__DecodeStatus();
                    return Value(self.shared_from_this());
                })
        .Method("__GetNews",
                [](CNntp& self, Array& a) { return Value(self.__GetNews(Arg(a, 1).AsString())); })
        .Method("__GetGroups",
                [](CNntp& self, Array& a) {
                    const Value& command = Arg(a, 1);
                    return Value(self.__GetGroups(
                        command.IsString() ? std::string_view(command.AsString()) : "LIST\r\n",
                        Arg(a, 2)));
                })
        .Method("SendHeader", [](CNntp& self, Array&) { return Value(self.SendHeader()); })
        .Method("SendMailBody", [](CNntp& self, Array&) { return Value(self.SendMailBody()); })
        .Register();

}  // namespace tessel
