#pragma once
// CNntp: a news client. Logs on with AUTHINFO, switches to reader mode, selects a group and
// keeps its state, walks from article to article, fetches headers, bodies and whole articles
// (as CNews objects), lists groups and new articles, and posts an article held in a CNews.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/mail/mail_abstract.hpp"
#include "tessel/news/news.hpp"
#include "tessel/runtime/value.hpp"

namespace tessel {

// Error numbers of the news client (texts in the program's string table); an unexpected reply
// is kNewsReplyBase plus the server's code.
inline constexpr std::uint32_t kNewsReplyBase = 12000;
inline constexpr std::uint32_t kErrorNoSuchGroup = 12411;
inline constexpr std::uint32_t kErrorNoSuchArticleNumber = 12423;

class CNntp : public CMailAbstract {
  public:
    static constexpr std::uint16_t kDefaultPort = 119;

    // The server, user name and password (taken when they are strings); port 119, time-out
    // 1000 ms.
    explicit CNntp(const Value& host = {}, const Value& user = {}, const Value& password = {});

    // Properties.
    // The article to post, or the one built from the last header or article fetched by number.
    const std::shared_ptr<CNews>& CurrentNews() const { return current_news_; }
    const std::shared_ptr<CNews>& CurrentNews(const Value& article);  // a CNews only
    // The selected group's state, as the server gave it.
    std::uint32_t MessageCount() const { return message_count_; }
    std::uint32_t MessageFirst() const { return message_first_; }
    std::uint32_t MessageLast() const { return message_last_; }
    const std::string& GroupName() const { return group_name_; }
    // The current article.
    std::uint32_t Message() const { return message_; }
    const std::string& MessageID() const { return message_id_; }

    // Operations. An article is an article number of the selected group (default Message) or
    // a message identifier, with or without its angle brackets.
    // Connects (host and port default to RemoteHost and RemotePort), reads the greeting and
    // logs on. With TLS: implicit TLS before the greeting, or STARTTLS after it (required: a
    // server that does not offer it in CAPABILITIES or refuses it fails the connection before
    // any log-on), and CAPABILITIES again under TLS.
    virtual bool Connect(const Value& host = {}, const Value& port = {});
    // AUTHINFO USER, and AUTHINFO PASS when the server asks for it.
    virtual bool Authenticate();
    virtual bool SetReadMode();
    // GROUP: on success the group's state is kept and its first article becomes current.
    virtual bool SetNewsGroup(const Value& name = {});
    virtual bool SkipNext();
    virtual bool SkipPrev();
    virtual bool GetStatus(const Value& article = {});
    // HEAD, BODY and ARTICLE: the fetched text stays in ReplyString.
    virtual bool GetHeader(const Value& article = {});
    virtual bool GetBody(const Value& article = {});
    virtual bool GetArticle(const Value& article = {});
    // LIST: one {name, last, first, posting allowed} row per group whose line holds one of the
    // filter's strings (a string or an array of strings; all groups without one).
    virtual Array GetList(const Value& filter = {});
    // NEWGROUPS since the date (default today) and time (default "00:00:00").
    virtual Array GetNewGroups(const Value& filter = {}, const Value& since = {},
                               const Value& time = {}, const Value& gmt = {});
    // NEWNEWS: the message identifiers of the groups' articles since the date and time.
    virtual Array GetNewNews(const Value& groups, const Value& since = {}, const Value& time = {},
                             const Value& gmt = {});
    // POST of the article (default CurrentNews).
    virtual bool Post(const Value& article = {});
    // QUIT; the error and reply of the last command stay in place.
    virtual bool Disconnect();

    // Reads one reply line into ReplyString; true when anything was read.
    bool RecvRemote() override;
    // Sends the command and reads its reply: the status line and, when its code is `expected`,
    // the data up to its terminator line, with the dot-stuffing undone.
    virtual bool RecvData(std::string_view command, std::int32_t expected);
    // ReplyCode := the number in the reply's first three characters; true when it is above 0.
    virtual bool CheckReply();
    // The command line for an article; empty for a value that is no article.
    virtual std::string PrepareCommand(std::string_view word, const Value& article) const;
    // The news header lines of CurrentNews, which gets a message identifier and a date stamp.
    // A value that holds a CR, LF or NUL other than a fold is refused: nothing is sent, Error
    // is 10022 and ReplyString names the field (Post checks this before POST).
    virtual bool SendHeader();
    // The body of CurrentNews, its attached files uuencoded, and the end-of-article line.
    virtual bool SendMailBody();

  protected:
    // Takes the group state (211) or the article number and identifier (223) from the words
    // of the status line.
    virtual void __DecodeStatus(std::int32_t code);
    void __DecodeStatus() { __DecodeStatus(reply_code_); }
    virtual Array __GetNews(std::string_view command);
    virtual Array __GetGroups(std::string_view command, const Value& filter = {});

  private:
    bool StartTlsAfterGreeting(std::string_view target_host);
    // CAPABILITIES into Capabilities (empty when the server has none); false when no reply came.
    bool AskCapabilities();
    // True (with Error and ReplyString set) when a header value of `news` is refused.
    bool RefuseHeaderValues(const CNews& news);
    // A command line, its reply line and its code; false when one of them failed.
    bool Exchange(std::string_view line, std::optional<std::string_view> announced = {});
    // NEXT or LAST: the article it reaches becomes current.
    bool Skip(std::string_view command);
    // Error := kNewsReplyBase + the reply code; false.
    bool ReplyError();
    // The command line for an article operation; false (with Error set) when there is none.
    bool ArticleCommand(std::string_view word, const Value& article, std::string& command);
    // Sends the command for the article (default Message) and reads the reply with the
    // expected code; the article asked for, or nothing.
    std::optional<Value> FetchArticle(std::string_view word, const Value& article,
                                      std::int32_t expected);
    // Reads one status line into ReplyString; false when it did not come whole.
    bool ReadStatusLine();
    // Sends a list command and reads its status line and data lines (without the terminator),
    // filtered as GetLines filters; nothing, with the server's reply and Error set, when the
    // listing is refused.
    std::optional<Array> ListLines(std::string_view command, const Value& filter);

    std::shared_ptr<CNews> current_news_;
    std::uint32_t message_count_ = 0;
    std::uint32_t message_first_ = 0;
    std::uint32_t message_last_ = 0;
    std::uint32_t message_ = 0;
    std::string message_id_;
    std::string group_name_;

    static const bool kRegistered;
};

// The official host name of a dotted IPv4 address by reverse lookup; empty text when the text
// is no address or the lookup fails.
std::string AddressToHost(std::string_view address);
// A message identifier "<unique@host>". An empty unique part is made from today's month and
// day and the millisecond counter; a given host puts the sum of its character codes in front
// of it. An empty host is this machine's official name.
std::string NewsMessageID(std::string_view unique, std::string_view host);
// "YYMMDD HHMMSS", with " GMT" when `gmt`; the time is given as "HH:MM:SS".
std::string NntpDateTime(Date date, std::string_view time, bool gmt);

}  // namespace tessel
