// CNntp against Debian's INN, started on 127.0.0.1 by scripts/news-server.sh: innd hands every
// reader to nnrpd; one group needs AUTHINFO. TESSEL_NEWS_SERVER_ENV names the settings file.
// The tests run one at a time (resource lock) but share the groups with every earlier test of
// the run, so each finds its own articles by a subject of its own.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/message/charset_text.hpp"
#include "tessel/news/news.hpp"
#include "tessel/news/nntp.hpp"

namespace tessel {
namespace {

namespace fs = std::filesystem;

// Each line is cut at its first "=", so "A=b=c" gives the key "A" and the value "b=c". Lines
// without "=" are skipped and a repeated key keeps its last value. An unset variable or a file
// that does not open gives an empty map, which SetUp turns into a failure.
std::map<std::string, std::string> ServerSettings() {
    std::map<std::string, std::string> settings;
    const char* path = std::getenv("TESSEL_NEWS_SERVER_ENV");
    if (path == nullptr) return settings;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (const auto eq = line.find('='); eq != std::string::npos)
            settings[line.substr(0, eq)] = line.substr(eq + 1);
    return settings;
}

// Binary mode keeps CR and LF as stored, which the byte-for-byte comparisons need. A file that
// does not open reads as an empty string, so a missing output shows up as a content mismatch.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before the next line of a test uses it.
void WriteAll(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Two random numbers in hex, joined without padding, so the length varies. Subjects and the
// scratch directory carry a token because articles of earlier tests stay in the groups.
std::string NewToken() {
    std::random_device random;
    std::ostringstream token;
    token << std::hex << random() << random();
    return token.str();
}

// Each row is itself an array with the group name in column 0. The whole name must match; a prefix
// is not enough.
bool HasGroup(const Array& rows, const std::string& name) {
    return std::any_of(rows.begin(), rows.end(),
                       [&](const Value& row) { return row.AsArray().at(0) == Value(name); });
}

bool HasId(const Array& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), Value(id)) != ids.end();
}

// An article posted by a test and where the server filed it.
struct Posted {
    // The identifier with its angle brackets, as Post leaves it in the article.
    std::string id;
    // 0 means the article was not found. Callers assert on it before they use the number.
    std::uint32_t number = 0;
};

class NewsServer : public ::testing::Test {
  protected:
    // Indexing the map with a missing key inserts an empty string, so an unset variable, an
    // unreadable file and a file without NEWS_PORT all stop at the same assertion. A fatal failure
    // here keeps the test body from running, but TearDown still runs, with dir_ empty and so
    // nothing to remove.
    void SetUp() override {
        settings_ = ServerSettings();
        ASSERT_FALSE(settings_["NEWS_PORT"].empty())
            << "TESSEL_NEWS_SERVER_ENV names no servers.env of scripts/news-server.sh";
        group_ = settings_["NEWS_GROUP"];
        dir_ = fs::temp_directory_path() /
               ("tessel-news-it-" + std::to_string(::getpid()) + "-" + NewToken());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // The overload with an error code does not throw on a file system error, so a failed
        // cleanup cannot fail a test that has passed.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // A connected client, logged on when user is given.
    bool Connect(CNntp& nntp, const std::string& user = {}, const std::string& password = {}) {
        // Everything is set before Connect because the log-on is part of connecting: with a wrong
        // password it is Connect that returns false. A port that is not a number makes std::stoi
        // throw, which ends the test as a failure.
        nntp.Timeout(Value(10000));
        if (!user.empty()) {
            nntp.UserName(Value(user));
            nntp.Password(Value(password));
        }
        return nntp.Connect(Value(settings_["NEWS_HOST"]),
                            Value(std::stoi(settings_["NEWS_PORT"])));
    }

    // Empty groups stands for group_; otherwise it is a comma-separated list, whose first name is
    // the one PostAndFind searches. The article is shared so that a test can add attachments
    // before posting and PostAndFind can read the identifier from the same object afterwards.
    std::shared_ptr<CNews> Compose(const std::string& subject, const std::string& body,
                                   const std::string& groups = {}) const {
        auto news = std::make_shared<CNews>();
        news->FromName(Value("Tessel Tester"));
        news->FromAddress(Value("tester@tessel.test"));
        news->Newsgroups(Value(groups.empty() ? group_ : groups));
        news->Subject(Value(subject));
        news->MailBody(Value(body));
        return news;
    }

    // Posts the article and finds its number in its first group by walking back from the
    // group's last article.
    Posted PostAndFind(CNntp& nntp, const std::shared_ptr<CNews>& news) {
        Posted posted;
        EXPECT_TRUE(nntp.Post(Value(news))) << nntp.Error() << " " << nntp.ReplyString();
        // Compose sets no identifier, so the one read here was put into the object during Post. It
        // must be read after that call.
        posted.id = news->MessageID();
        EXPECT_TRUE(posted.id.starts_with("<") && posted.id.ends_with(">")) << posted.id;
        // "a.x,b.y" gives "a.x". Without a comma, find returns npos and substr keeps the whole
        // string.
        const std::string first_group = news->Newsgroups().substr(0, news->Newsgroups().find(','));
        // Selecting the group after the post gives MessageFirst and MessageLast values that take
        // in the new article. ADD_FAILURE with a return is used since the ASSERT macros work only
        // in functions returning void.
        if (!nntp.SetNewsGroup(Value(first_group))) {
            ADD_FAILURE() << "GROUP " << first_group << ": " << nntp.ReplyString();
            return posted;
        }
        // The new article is normally at or near the end, so few steps are needed. Numbers without
        // an article make GetStatus return false and are passed over. The test n > 0 matters
        // because n is unsigned: if MessageFirst were 0, n >= 0 would hold for every n and the
        // step below 0 would wrap to 4294967295.
        for (std::uint32_t n = nntp.MessageLast(); n >= nntp.MessageFirst() && n > 0; --n) {
            if (nntp.GetStatus(Value(static_cast<std::int64_t>(n))) &&
                nntp.MessageID() == posted.id) {
                posted.number = n;
                break;
            }
        }
        // This records a failure but does not stop the test, so each caller asserts again that the
        // number is not 0.
        EXPECT_NE(posted.number, 0u) << posted.id << " is not in " << first_group;
        return posted;
    }

    // Not const and read with operator[], which may insert. That is why Compose, a const method,
    // uses group_ and not the map.
    std::map<std::string, std::string> settings_;
    std::string group_;
    fs::path dir_;
};

TEST_F(NewsServer, ListsTheGroupsAReaderMaySee) {
    CNntp nntp;
    ASSERT_TRUE(Connect(nntp)) << nntp.Error() << " " << nntp.ReplyString();
    const Array all = nntp.GetList();
    EXPECT_TRUE(HasGroup(all, group_));
    EXPECT_TRUE(HasGroup(all, settings_["NEWS_GROUP2"]));
    // The private group does not exist for a reader who has not logged on.
    EXPECT_FALSE(HasGroup(all, settings_["NEWS_PRIVATE_GROUP"]));
    for (const Value& row : all) {
        const Array& group = row.AsArray();
        // The size is asserted first because the checks below read column 3, the posting flag,
        // which is true where readers may post.
        ASSERT_EQ(group.size(), 4u);
        if (group.at(0) == Value(group_)) {
            EXPECT_EQ(group.at(3), Value(true));
        } else if (group.at(0) == Value("control")) {
            EXPECT_EQ(group.at(3), Value(false));  // flag n
        }
    }

    // The argument restricts the list to matching names. Exactly one row shows that the filter was
    // applied, since the full list above held at least two groups.
    const Array filtered = nntp.GetList(Value(settings_["NEWS_GROUP2"]));
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(filtered[0].AsArray().at(0), Value(settings_["NEWS_GROUP2"]));

    // The groups were made when the server started, today; none is newer than tomorrow.
    const Array made_since_yesterday = nntp.GetNewGroups({}, Value(Date::Today() + -1));
    EXPECT_TRUE(HasGroup(made_since_yesterday, group_));
    EXPECT_TRUE(HasGroup(made_since_yesterday, settings_["NEWS_GROUP2"]));
    // One day of margin on either side keeps both checks independent of the hour at which the test
    // runs and of a time zone difference between client and server.
    EXPECT_TRUE(nntp.GetNewGroups({}, Value(Date::Today() + 1)).empty());
    EXPECT_TRUE(nntp.Disconnect());
}

TEST_F(NewsServer, PostedArticleComesBackByNumberAndByIdentifier) {
    CNntp nntp;
    ASSERT_TRUE(Connect(nntp)) << nntp.ReplyString();
    const std::string subject = "plain " + NewToken();
    // A line of one period and one that starts with a period must survive the dot-stuffing.
    const std::string body = "first line\r\n.\r\n.hidden\r\nlast line";
    const Posted posted = PostAndFind(nntp, Compose(subject, body));
    ASSERT_NE(posted.number, 0u);
    // The type of the value selects the kind of lookup: an integer is an article number in the
    // current group, a string is a message identifier. PostAndFind has already selected the group
    // on this connection, which the lookup by number relies on.
    const Value number(static_cast<std::int64_t>(posted.number));

    // By number: the article becomes current and its header is parsed.
    ASSERT_TRUE(nntp.GetArticle(number)) << nntp.ReplyString();
    EXPECT_EQ(nntp.Message(), posted.number);
    EXPECT_EQ(nntp.MessageID(), posted.id);
    EXPECT_EQ(nntp.CurrentNews()->Subject(), subject);
    EXPECT_EQ(nntp.CurrentNews()->Newsgroups(), group_);
    EXPECT_EQ(nntp.CurrentNews()->MessageID(), posted.id);
    EXPECT_EQ(nntp.CurrentNews()->FromAddress(), "tester@tessel.test");
    EXPECT_FALSE(nntp.CurrentNews()->Path().empty());  // the server's own Path line
    // The message record keeps a lone period line as two periods, the form it posts.
    EXPECT_NE(nntp.CurrentNews()->MailBody().find("first line\r\n..\r\n.hidden\r\nlast line"),
              std::string::npos)
        << nntp.CurrentNews()->MailBody();

    // A header fetch also fills CurrentNews. 221 is the NNTP reply code for a header that follows.
    ASSERT_TRUE(nntp.GetHeader(number)) << nntp.ReplyString();
    EXPECT_EQ(nntp.CurrentNews()->Subject(), subject);
    EXPECT_TRUE(nntp.ReplyString().starts_with("221 ")) << nntp.ReplyString();

    ASSERT_TRUE(nntp.GetBody(number)) << nntp.ReplyString();
    // ReplyString holds the body with the dot-stuffing undone, so the lone period is a single one
    // here, while MailBody above shows two. The last line also has a CRLF that the posted text did
    // not have.
    EXPECT_NE(nntp.ReplyString().find("first line\r\n.\r\n.hidden\r\nlast line\r\n"),
              std::string::npos)
        << nntp.ReplyString();
    EXPECT_EQ(nntp.ReplyString().find("Subject:"), std::string::npos);

    // By identifier, with and without the angle brackets.
    const std::string bare = posted.id.substr(1, posted.id.size() - 2);
    // The bare form drops the first and last character: "<a@b>" becomes "a@b". Both forms must
    // find the same article, and MessageID must report it with its brackets either way.
    for (const std::string& id : {posted.id, bare}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(nntp.GetArticle(Value(id))) << nntp.ReplyString();
        EXPECT_EQ(nntp.MessageID(), posted.id);
        EXPECT_EQ(nntp.CurrentNews()->Subject(), subject);
        EXPECT_TRUE(nntp.GetHeader(Value(id))) << nntp.ReplyString();
        EXPECT_NE(nntp.ReplyString().find("Subject: " + subject), std::string::npos);
        EXPECT_TRUE(nntp.GetBody(Value(id))) << nntp.ReplyString();
        EXPECT_NE(nntp.ReplyString().find(".hidden"), std::string::npos);
        EXPECT_TRUE(nntp.GetStatus(Value(id))) << nntp.ReplyString();
    }
    // Asking by number after the fetches by identifier checks that the group selection has
    // survived them, since the number has a meaning only within the selected group.
    ASSERT_TRUE(nntp.GetStatus(number));
    EXPECT_EQ(nntp.Message(), posted.number);
    EXPECT_EQ(nntp.MessageID(), posted.id);
    EXPECT_TRUE(nntp.Disconnect());
}

TEST_F(NewsServer, ArticlesThatDoNotExist) {
    CNntp nntp;
    ASSERT_TRUE(Connect(nntp)) << nntp.ReplyString();
    EXPECT_FALSE(nntp.SetNewsGroup(Value("tessel.no-such-group")));
    EXPECT_EQ(nntp.Error(), kErrorNoSuchGroup);
    ASSERT_TRUE(nntp.SetNewsGroup(Value(group_))) << nntp.ReplyString();
    // Numbers are looked up in the selected group, so a group has to be selected before this. The
    // distance of 1000 keeps the number clear of any article that could arrive meanwhile.
    const Value beyond(static_cast<std::int64_t>(nntp.MessageLast()) + 1000);
    EXPECT_FALSE(nntp.GetArticle(beyond));
    EXPECT_EQ(nntp.Error(), kErrorNoSuchArticleNumber);
    EXPECT_FALSE(nntp.GetStatus(beyond));
    EXPECT_EQ(nntp.Error(), kErrorNoSuchArticleNumber);
    const Value unknown("<no-such-article-" + NewToken() + "@tessel.test>");
    EXPECT_FALSE(nntp.GetArticle(unknown));
    // This failure is reported as the base plus the server's reply code, here 430 for an unknown
    // identifier. A missing number has a constant of its own, as has a missing group.
    EXPECT_EQ(nntp.Error(), kNewsReplyBase + 430);
    EXPECT_FALSE(nntp.GetHeader(unknown));
    EXPECT_EQ(nntp.Error(), kNewsReplyBase + 430);
}

TEST_F(NewsServer, NextAndLastWalkTheGroup) {
    CNntp nntp;
    ASSERT_TRUE(Connect(nntp)) << nntp.ReplyString();
    const std::string token = NewToken();
    const Posted first = PostAndFind(nntp, Compose("walk one " + token, "one"));
    const Posted second = PostAndFind(nntp, Compose("walk two " + token, "two"));
    ASSERT_NE(first.number, 0u);
    ASSERT_NE(second.number, 0u);
    // The walk below expects the two articles to be direct neighbours. That holds because no other
    // test posts between the two calls.
    ASSERT_GT(second.number, first.number);

    // Selecting the group again moves the current article back to the first one and renews
    // MessageLast, which the end of the test relies on.
    ASSERT_TRUE(nntp.SetNewsGroup(Value(group_)));
    EXPECT_EQ(nntp.Message(), nntp.MessageFirst());
    ASSERT_TRUE(nntp.GetStatus(Value(static_cast<std::int64_t>(first.number))));
    // The steps start from the article that GetStatus has just made current, so one step forward
    // must reach the second article and one step back the first.
    ASSERT_TRUE(nntp.SkipNext()) << nntp.ReplyString();
    EXPECT_EQ(nntp.Message(), second.number);
    EXPECT_EQ(nntp.MessageID(), second.id);
    ASSERT_TRUE(nntp.SkipPrev()) << nntp.ReplyString();
    EXPECT_EQ(nntp.Message(), first.number);
    EXPECT_EQ(nntp.MessageID(), first.id);

    // Past the group's last article: 421, and the current article stays.
    ASSERT_TRUE(nntp.GetStatus(Value(static_cast<std::int64_t>(nntp.MessageLast()))));
    const std::uint32_t last = nntp.Message();
    EXPECT_FALSE(nntp.SkipNext());
    EXPECT_EQ(nntp.Error(), kNewsReplyBase + 421);
    EXPECT_EQ(nntp.Message(), last);
}

TEST_F(NewsServer, UuencodedAttachmentsComeBackByteForByte) {
    std::string binary;
    // 40 rounds of 256 bytes make 10240 bytes. As 7 is odd, each round holds every byte value
    // once, in a mixed order: byte 37 in round 0 gives 259 & 0xff = 3. The round number shifts the
    // values, so the rounds differ.
    for (int round = 0; round < 40; ++round)
        for (int byte = 0; byte < 256; ++byte)
            binary += static_cast<char>((byte * 7 + round) & 0xff);
    // Lines a news server treats specially: a lone period, "begin" and "end" words.
    const std::string text = "begin here\r\n.\r\n..\r\nend\r\nthe end\r\n";
    WriteAll(dir_ / "table.bin", binary);
    WriteAll(dir_ / "notes.txt", text);

    CNntp nntp;
    ASSERT_TRUE(Connect(nntp)) << nntp.ReplyString();
    const std::string subject = "attachments " + NewToken();
    const auto news = Compose(subject, "Two files follow.");
    // Full paths go in, but the fetched article lists bare file names, in the same order.
    news->AttachmentFileList(
        Value(Array{Value((dir_ / "table.bin").string()), Value((dir_ / "notes.txt").string())}));
    const Posted posted = PostAndFind(nntp, news);
    ASSERT_NE(posted.number, 0u);

    ASSERT_TRUE(nntp.GetArticle(Value(static_cast<std::int64_t>(posted.number))));
    const auto fetched = nntp.CurrentNews();
    EXPECT_EQ(fetched->Subject(), subject);
    ASSERT_EQ(fetched->AttachmentFileList().size(), 2u) << fetched->MailBody();
    EXPECT_EQ(fetched->AttachmentFileList()[0], Value("table.bin"));
    EXPECT_EQ(fetched->AttachmentFileList()[1], Value("notes.txt"));
    EXPECT_NE(fetched->MailBody().find("Two files follow."), std::string::npos);
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    const std::string out_dir = out.string() + "/";
    // The trailing slash marks the target as a directory, and with an empty name the file keeps
    // its own. The last argument counts from 1, whereas AttachmentFileList is indexed from 0.
    ASSERT_TRUE(fetched->SaveAs(std::string_view(out_dir), "", 1));
    ASSERT_TRUE(fetched->SaveAs(std::string_view(out_dir), "", 2));
    EXPECT_EQ(ReadAll(out / "table.bin"), binary);
    EXPECT_EQ(ReadAll(out / "notes.txt"), text);
}

TEST_F(NewsServer, BareLineEndsAndPeriodsCannotEndTheArticle) {
    CNntp nntp;
    ASSERT_TRUE(Connect(nntp)) << nntp.ReplyString();
    const std::string subject = "bare line ends " + NewToken();
    // A bare LF before a period line would end the article early at a server that takes LF as
    // a line end; what follows would run as commands of this session.
    const Posted posted =
        PostAndFind(nntp, Compose(subject, "first\n.\r\nQUIT\r\n.second\n.third\rlast"));
    ASSERT_NE(posted.number, 0u);
    ASSERT_TRUE(nntp.GetBody(Value(static_cast<std::int64_t>(posted.number))))
        << nntp.ReplyString();
    // Each bare LF or CR has become CRLF: "first\n." arrives as "first\r\n." and ".third\rlast" as
    // ".third\r\nlast". QUIT is still a line of text, and the leading CRLF in the search string
    // shows that "first" starts a line.
    EXPECT_NE(nntp.ReplyString().find("\r\nfirst\r\n.\r\nQUIT\r\n.second\r\n.third\r\nlast\r\n"),
              std::string::npos)
        << nntp.ReplyString();
    EXPECT_TRUE(nntp.Disconnect());
}

TEST_F(NewsServer, HeaderValuesKeepTheirFoldsAndCannotAddFields) {
    CNntp nntp;
    ASSERT_TRUE(Connect(nntp)) << nntp.ReplyString();
    const std::string token = NewToken();
    // Refused before POST: the server never sees the article.
    const auto hostile = Compose("hostile " + token + "\r\nFollowup-To: alt.injected", "body");
    // After a CRLF, a line that starts with a letter would be a new header field, so this subject
    // would add a Followup-To. A line that starts with a space, as in the folded subject below,
    // only continues the field.
    EXPECT_FALSE(nntp.Post(Value(hostile)));
    EXPECT_TRUE(nntp.ErrorMsg().starts_with("Subject refused")) << nntp.ErrorMsg();
    ASSERT_TRUE(nntp.SetNewsGroup(Value(group_)));
    const std::uint32_t last = nntp.MessageLast();

    // A fold, and a subject that is not ASCII, go through; the folded subject comes back
    // with its fold, the other as encoded words that decode to the same text.
    const std::string folded = "folded " + token + "\r\n second line";
    const Posted posted = PostAndFind(nntp, Compose(folded, "body"));
    ASSERT_NE(posted.number, 0u);
    // The last number was read after the refused post, so the folded article has to be filed above
    // it.
    EXPECT_GT(posted.number, last);
    ASSERT_TRUE(nntp.GetArticle(Value(static_cast<std::int64_t>(posted.number))));
    EXPECT_NE(nntp.ReplyString().find("\r\nSubject: " + folded + "\r\n"), std::string::npos)
        << nntp.ReplyString();
    EXPECT_EQ(nntp.CurrentNews()->FollowUpTo(), "");

    // The literal is split because a hex escape takes in every hex digit that follows: "\x9F"
    // directly before "e" would be read as one escape, "\x9Fe".
    const std::string utf8 =
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE2\x82\xAC " +
        token;
    const Posted encoded = PostAndFind(nntp, Compose(utf8, "body"));
    ASSERT_NE(encoded.number, 0u);
    ASSERT_TRUE(nntp.GetHeader(Value(static_cast<std::int64_t>(encoded.number))));
    // CurrentNews keeps the subject in its encoded form, so the test decodes it to compare it with
    // the original text.
    EXPECT_TRUE(nntp.CurrentNews()->Subject().starts_with("=?utf-8?B?"))
        << nntp.CurrentNews()->Subject();
    EXPECT_EQ(DecodeHeaderText(nntp.CurrentNews()->Subject()), utf8);
    EXPECT_TRUE(nntp.Disconnect());
}

TEST_F(NewsServer, UuencodedFilesOfEverySizeComeBackWhole) {
    // A uuencoded line of 14 bytes starts with ".", the length character of 14.
    constexpr std::size_t kLargest = 300;
    Array files;
    std::vector<std::string> contents;
    // A uuencoded line begins with the character 32 plus its byte count, so 14 bytes give 46, the
    // period, which needs dot-stuffing. With the usual 45-byte lines the same happens at the end
    // of a 59-byte file, since 59 = 45 + 14. Going through all sizes also covers every length of a
    // last line.
    for (std::size_t size = 1; size <= kLargest; ++size) {
        std::string bytes(size, '\0');
        // Adding the size makes files differ even in their first byte. For size 14, index 0 gives
        // 14 and index 2 gives (302 + 14) & 0xFF = 60.
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 151 + size) & 0xFF);
        const fs::path file = dir_ / ("f" + std::to_string(size) + ".bin");
        WriteAll(file, bytes);
        files.emplace_back(file.string());
        // The contents for a size are stored at index size - 1, the same position the file has in
        // the attachment list.
        contents.push_back(std::move(bytes));
    }
    CNntp nntp;
    ASSERT_TRUE(Connect(nntp)) << nntp.ReplyString();
    const auto news = Compose("every size " + NewToken(), "Files follow.");
    news->AttachmentFileList(Value(files));
    const Posted posted = PostAndFind(nntp, news);
    ASSERT_NE(posted.number, 0u);
    ASSERT_TRUE(nntp.GetArticle(Value(static_cast<std::int64_t>(posted.number))));
    const auto fetched = nntp.CurrentNews();
    ASSERT_EQ(fetched->AttachmentFileList().size(), kLargest);
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    for (std::size_t size = 1; size <= kLargest; ++size) {
        SCOPED_TRACE(size);
        const std::string name = "f" + std::to_string(size) + ".bin";
        EXPECT_EQ(fetched->AttachmentFileList()[size - 1], Value(name));
        // The attachment index counts from 1 and so equals the size: f14.bin is attachment 14 and
        // list entry 13.
        ASSERT_TRUE(fetched->SaveAs(out.string() + "/", "", static_cast<std::int64_t>(size)));
        EXPECT_EQ(ReadAll(out / name), contents[size - 1]);
    }
    EXPECT_TRUE(nntp.Disconnect());
}

TEST_F(NewsServer, AuthinfoOpensThePrivateGroup) {
    const std::string private_group = settings_["NEWS_PRIVATE_GROUP"];
    {
        CNntp anonymous;
        ASSERT_TRUE(Connect(anonymous)) << anonymous.ReplyString();
        // An anonymous reader gets the same error as for a group that does not exist, so the reply
        // does not reveal the group.
        EXPECT_FALSE(anonymous.SetNewsGroup(Value(private_group)));
        EXPECT_EQ(anonymous.Error(), kErrorNoSuchGroup);
    }
    {
        CNntp wrong;
        // Appending a character makes the password differ from the right one whatever the settings
        // hold. The server's 481 is then reported through Error.
        EXPECT_FALSE(Connect(wrong, settings_["NEWS_USER"], settings_["NEWS_PASS"] + "x"));
        EXPECT_EQ(wrong.Error(), kNewsReplyBase + 481) << wrong.ReplyString();
        // The connection stays; the reader is still anonymous.
        EXPECT_FALSE(wrong.SetNewsGroup(Value(private_group)));
    }
    CNntp nntp;
    ASSERT_TRUE(Connect(nntp, settings_["NEWS_USER"], settings_["NEWS_PASS"]))
        << nntp.Error() << " " << nntp.ReplyString();
    EXPECT_TRUE(HasGroup(nntp.GetList(), private_group));
    ASSERT_TRUE(nntp.SetNewsGroup(Value(private_group))) << nntp.ReplyString();
    const std::string subject = "private " + NewToken();
    // The logged-on session is needed for both halves: for posting to the private group and for
    // selecting it again during the search.
    const Posted posted = PostAndFind(nntp, Compose(subject, "for members", private_group));
    ASSERT_NE(posted.number, 0u);
    ASSERT_TRUE(nntp.GetHeader(Value(posted.id)));
    EXPECT_NE(nntp.ReplyString().find(subject), std::string::npos);
}

TEST_F(NewsServer, NewnewsNamesTheArticlesPostedSince) {
    CNntp nntp;
    ASSERT_TRUE(Connect(nntp)) << nntp.ReplyString();
    const std::string group2 = settings_["NEWS_GROUP2"];
    // Posted to both groups: each group's NEWNEWS names it.
    const Posted posted =
        PostAndFind(nntp, Compose("newnews " + NewToken(), "news", group2 + "," + group_));
    ASSERT_NE(posted.number, 0u);
    // The last entry is a wildcard pattern covering several groups. It is written as a std::string
    // because all elements of the braced list must have one type.
    for (const std::string& group : {group2, group_, std::string("tessel.*")}) {
        SCOPED_TRACE(group);
        EXPECT_TRUE(HasId(nntp.GetNewNews(Value(group), Value(Date::Today() + -1)), posted.id));
    }
    // Nothing is newer than tomorrow.
    EXPECT_TRUE(nntp.GetNewNews(Value(group_), Value(Date::Today() + 1)).empty());
}

// Posting and reading with AUTHINFO over TLS: NNTPS (nnrpd's own TLS port) and STARTTLS on
// the plain port, where the capabilities are asked again under TLS.
TEST_F(NewsServer, LoggedOnReaderPostsAndReadsOverEachTlsMode) {
    ASSERT_FALSE(settings_["NEWS_TLS_PORT"].empty());
    const std::string private_group = settings_["NEWS_PRIVATE_GROUP"];
    struct Case {
        const char* name;
        std::int32_t mode;
        const char* port_key;
    };
    // NNTPS speaks TLS from the first byte and needs a port of its own, while STARTTLS begins in
    // plain text on the ordinary port. A failed ASSERT leaves the whole test, so the second mode
    // is not tried if the first one breaks.
    for (const Case& c : {Case{"NNTPS", kTlsImplicit, "NEWS_TLS_PORT"},
                          Case{"STARTTLS", kTlsStartTls, "NEWS_PORT"}}) {
        SCOPED_TRACE(c.name);
        CNntp nntp;
        // The fixture's Connect helper sets no TLS options and uses NEWS_PORT throughout, so the
        // client is set up by hand here. The mode and the CA file must be in place before Connect,
        // which performs the handshake.
        nntp.TlsMode(Value(c.mode));
        nntp.TlsCaFile(Value(settings_["NEWS_TLS_CA_FILE"]));
        nntp.Timeout(Value(10000));
        nntp.UserName(Value(settings_["NEWS_USER"]));
        nntp.Password(Value(settings_["NEWS_PASS"]));
        ASSERT_TRUE(
            nntp.Connect(Value(settings_["NEWS_HOST"]), Value(std::stoi(settings_[c.port_key]))))
            << nntp.Error() << " " << nntp.ErrorMsg();
        // Checked apart from Connect's result, so a session that came up without TLS would not
        // pass.
        EXPECT_TRUE(nntp.oSocket->TlsActive());
        if (c.mode == kTlsStartTls) {
            // Under TLS the server no longer offers STARTTLS; the list is the new one.
            EXPECT_NE(nntp.Capabilities().find("READER"), std::string::npos);
            EXPECT_EQ(nntp.Capabilities().find("STARTTLS"), std::string::npos)
                << nntp.Capabilities();
        }
        const std::string subject = "over TLS " + NewToken();
        const Posted posted = PostAndFind(nntp, Compose(subject, "sent under TLS", private_group));
        ASSERT_NE(posted.number, 0u);
        ASSERT_TRUE(nntp.GetArticle(Value(posted.id)));
        EXPECT_EQ(nntp.CurrentNews()->Subject(), subject);
        EXPECT_TRUE(nntp.Disconnect());
    }
}

TEST_F(NewsServer, TlsServerIsCheckedAgainstTheTrustedCa) {
    // The test CA is in no system store: the server is refused before any log-on.
    CNntp nntp;
    // Unlike the test above, no TlsCaFile is set, and that makes the same server and log-on data
    // fail.
    nntp.TlsMode(Value(kTlsImplicit));
    nntp.UserName(Value(settings_["NEWS_USER"]));
    nntp.Password(Value(settings_["NEWS_PASS"]));
    EXPECT_FALSE(
        nntp.Connect(Value(settings_["NEWS_HOST"]), Value(std::stoi(settings_["NEWS_TLS_PORT"]))));
    // The error is the TLS layer's own code and not kNewsReplyBase plus a reply, which shows that
    // the handshake failed and not the log-on.
    EXPECT_EQ(nntp.Error(), platform::tls_error::kUnknownAuthority);
    EXPECT_EQ(nntp.ErrorMsg(),
              "certificate verify failed: self-signed certificate in certificate chain\r\n");
}

}  // namespace
}  // namespace tessel
