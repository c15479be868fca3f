/*
 * Feeds articles as text to CNews and checks what it makes of them: header fields, body, size and
 * attached files. The usual input imitates a server's answer, with a status line, then kHeader and
 * perhaps more fields, an empty line and a body, and the getters are compared with it. Attached
 * files, uuencoded or as MIME parts, must turn up in AttachmentFileList, while the body shows
 * <<name>> in their place. Two tests go on to write files out with SaveAs and compare the bytes,
 * and the last reaches the class by name through the runtime.
 */
#include "tessel/news/news.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tessel/message/codecs.hpp"
#include "tessel/runtime/encoders.hpp"
#include "tessel/runtime/registry.hpp"

namespace tessel {
namespace {

namespace fs = std::filesystem;

// Ends after its last field without the empty line that closes a header, so a test can append
// fields such as "Sender:" first and must then add "\r\n" itself before the body.
const std::string kHeader =
    "Path: news.example.org!not-for-mail\r\n"
    "From: \"Ann Lee\" <ann@example.org>\r\n"
    "Newsgroups: misc.test,alt.test\r\n"
    "Subject: Greetings\r\n"
    "Date: Sat, 07 Mar 2009 10:15:00 +0100\r\n"
    "Message-ID: <a1@example.org>\r\n"
    "Organization: Example Org\r\n"
    "Followup-To: misc.test\r\n";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a missing file shows up as a failed comparison.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A scratch directory removed at the end of the test.
class ScratchDir {
  public:
    // The process id keeps test processes running side by side out of each other's files. A
    // leftover directory of the same name is cleared first, and "inner" gives tests a target whose
    // parent also lies in the scratch area.
    ScratchDir() : path_(fs::temp_directory_path() / ("news_test_" + std::to_string(::getpid()))) {
        fs::remove_all(path_);
        fs::create_directories(path_ / "inner");
    }
    ~ScratchDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A uuencoded file as an attachment writer lays it out, without the line end after "end".
std::string UUFile(const fs::path& dir, const std::string& name, const std::string& content) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before UUEncodeFile reads it.
    std::ofstream(dir / name, std::ios::binary) << content;
    return UUEncodeFile((dir / name).string());
}

TEST(NewsTest, DropsAStatusLineShorterThanEightyCharacters) {
    const std::string article = kHeader + "\r\nBody text\r\n";
    // This line has 63 characters, below the limit, so it is dropped together with its line end
    // and Size() counts the article alone.
    const std::string status = "220 3 <a1@example.org> article retrieved - head and body follow";
    const CNews news(Value(status + "\r\n" + article));
    EXPECT_EQ(news.Size(), article.size());
    EXPECT_EQ(news.Path(), "news.example.org!not-for-mail");
    EXPECT_EQ(news.Subject(), "Greetings");

    // A first line of 79 characters or more is no status line: it stays in the header.
    const std::string long_first_line = "X-Long: " + std::string(71, 'x');
    // "X-Long: " has 8 characters and 71 follow, which gives exactly the 79 at which a first line
    // is kept.
    ASSERT_EQ(long_first_line.size(), 79u);
    const CNews kept(Value(long_first_line + "\r\n" + article));
    // The 2 is the line end of the first line, which stays in the article along with it.
    EXPECT_EQ(kept.Size(), long_first_line.size() + 2 + article.size());
    EXPECT_EQ(kept.MailHeader().substr(0, long_first_line.size()), long_first_line);
    EXPECT_EQ(kept.Newsgroups(), "misc.test,alt.test");
}

TEST(NewsTest, ReadsTheNewsHeaderFields) {
    // The two extra fields go in front of the empty line, so they are read as header fields like
    // those of kHeader.
    const CNews news(Value("221 3 <a1@example.org>\r\n" + kHeader +
                           "Sender: poster@example.org\r\n" +
                           "Posted: Sun, 08 Mar 2009 11:00:00 +0100\r\n\r\nText\r\n"));
    EXPECT_EQ(news.Newsgroups(), "misc.test,alt.test");
    EXPECT_EQ(news.Organization(), "Example Org");
    EXPECT_EQ(news.FollowUpTo(), "misc.test");
    EXPECT_EQ(news.Sender(), "poster@example.org");
    EXPECT_EQ(news.FromAddress(), "ann@example.org");
    EXPECT_EQ(news.MessageID(), "<a1@example.org>");
    // A parseable "Posted:" replaces the date of "Date:".
    EXPECT_EQ(news.MailDate(), Date::FromYMD(2009, 3, 8));
    EXPECT_EQ(news.TimeStamp(), "Sun, 08 Mar 2009 11:00:00 +0100");
}

TEST(NewsTest, SenderFallsBackToTheFromNameAndABadPostedDateIsIgnored) {
    // Without a "Sender:" field the getter gives the display name from "From:", without its
    // quotes, and not the address. "whenever" is no date, so the 7 March of "Date:" stands.
    const CNews news(Value("221 1 <b@x>\r\n" + kHeader + "Posted: whenever\r\n\r\nText\r\n"));
    EXPECT_EQ(news.Sender(), "Ann Lee");
    EXPECT_EQ(news.MailDate(), Date::FromYMD(2009, 3, 7));
}

TEST(NewsTest, ComposedArticleKeepsOnlyStringsInItsSetters) {
    // An article made without text starts at size 0. Each setter returns the value in force after
    // the call, so a number or a logical shows the earlier string still there.
    CNews news;
    EXPECT_EQ(news.Size(), 0u);
    EXPECT_EQ(news.Path(Value("here!there")), "here!there");
    EXPECT_EQ(news.Path(Value(5)), "here!there");
    EXPECT_EQ(news.Newsgroups(Value("misc.test")), "misc.test");
    EXPECT_EQ(news.Newsgroups(Value(true)), "misc.test");
}

TEST(NewsTest, PlainArticleListsItsUuencodedFilesInPlaceOfThem) {
    ScratchDir dir;
    const std::string first = UUFile(dir.path(), "one.txt", "first file\n");
    // The length 10 covers three control bytes and the seven characters of " second", so the
    // decoded file is also compared on bytes that are not printable.
    const std::string second =
        UUFile(dir.path(), "two.bin", std::string("\x01\x02\x03 second", 10));
    // UUFile leaves off the line end after "end", so the first "\r\n" here finishes that line and
    // the second makes an empty one.
    const std::string body =
        "Here are two files.\r\n" + first + "\r\n\r\n" + second + "\r\n\r\n-- \r\nAnn\r\n";
    const CNews news(Value("220 1 <c@x>\r\n" + kHeader + "\r\n" + body));

    ASSERT_EQ(news.AttachmentFileList().size(), 2u);
    EXPECT_EQ(news.AttachmentFileList()[0], Value("one.txt"));
    EXPECT_EQ(news.AttachmentFileList()[1], Value("two.bin"));
    // What follows the last end line, its empty line included, stays.
    EXPECT_EQ(news.MailBody(),
              "Here are two files.\r\n\r\n<<one.txt>>\r\n<<two.bin>>\r\n\r\n-- \r\nAnn\r\n");

    // The parts decode to the files' bytes.
    CNews copy = news;
    // SaveAs counts the attachments from 1 while AttachmentFileList is indexed from 0, so index 1
    // writes one.txt, the entry at [0].
    for (int index = 1; index <= 2; ++index) {
        SCOPED_TRACE(index);
        ASSERT_TRUE(copy.SaveAs(std::string_view((dir.path() / "inner").string()), "", index));
    }
    EXPECT_EQ(ReadFile(dir.path() / "inner" / "one.txt"), "first file\n");
    EXPECT_EQ(ReadFile(dir.path() / "inner" / "two.bin"), std::string("\x01\x02\x03 second", 10));
}

TEST(NewsTest, UuencodedPartsWithoutEndLinesOrWithALowMode) {
    // One data line serves for all the parts, as the cases differ in their begin and end lines and
    // not in what they carry.
    const std::string data = "M86)C9&5F9VAI:FML;6YO<'%R<W1U=G=X>7I!0D-$149'2$E*2TQ-3D]045)3\r\n";
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> files;
    };
    // A part needs something to close it, either its own end line or the next begin line. The
    // third case has neither and the fourth has mode 444, so neither yields a file.
    const Case cases[] = {
        {"second begin before the end line",
         "Text\r\nbegin 666 a.dat\r\n" + data + "begin 666 b.dat\r\n" + data +
             "`\r\n\r\nend\r\n",
         {"a.dat", "b.dat"}},
        // The scan resumes right after an end line: a begin line right behind it is whole.
        {"begin line right after an end line",
         "Text\r\nbegin 666 a.dat\r\n" + data + "`\r\n\r\nend\r\nbegin 666 b.dat\r\n" + data +
             "`\r\n\r\nend\r\n",
         {"a.dat", "b.dat"}},
        {"no end line and no further begin", "Text\r\nbegin 666 a.dat\r\n" + data, {}},
        {"mode not above 599", "Text\r\nbegin 444 a.dat\r\n" + data + "`\r\n\r\nend\r\n\r\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CNews news(Value("220 1 <d@x>\r\n" + kHeader + "\r\n" + c.body));
        std::vector<std::string> files;
        for (const Value& name : news.AttachmentFileList()) files.push_back(name.AsString());
        EXPECT_EQ(files, c.files);
        // Where no file is recognised, the begin line must still be in the body, so that no text
        // is lost. The two cases with files give the same body, however their parts were
        // separated.
        if (c.files.empty()) {
            EXPECT_NE(news.MailBody().find("begin "), std::string::npos);
        } else {
            EXPECT_EQ(news.MailBody(), "Text\r\n\r\n<<a.dat>>\r\n<<b.dat>>\r\n");
        }
    }
}

// The text as the news client hands it over: the dot-stuffing undone, the "." line at the end.
TEST(NewsTest, FetchedBodyKeepsItsDotLinesAndLosesOnlyTheEndOfDataLine) {
    struct Case {
        const char* name;
        std::string body;
        std::string mail_body;
    };
    const Case cases[] = {
        // A "." line is kept in the form the Body setter stores it.
        {"lines of dots", "A\r\n.\r\nB\r\n..\r\nC\r\n.\r\n", "A\r\n..\r\nB\r\n..\r\nC"},
        {"no body", ".\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CNews news(Value("220 1 <h@x>\r\n" + kHeader + "\r\n" + c.body));
        // The closing "." line goes together with the line end before it, so the body ends in "C".
        // The lone "." in the middle comes back as "..", the same as the line that already had
        // two.
        EXPECT_EQ(news.MailBody(), c.mail_body);
        // With no body the "." line follows the empty line directly, and removing it must not
        // damage the header.
        EXPECT_EQ(news.Subject(), "Greetings");
    }
}

TEST(NewsTest, MimeArticleTakesItsAttachmentsFromTheParts) {
    const std::string article =
        kHeader +
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n"
        "--XYZ\r\nContent-Type: text/plain\r\n\r\nHello there\r\n"
        "--XYZ\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nAAEC\r\n"
        "--XYZ--\r\n";
    // The text part becomes the body, and the file's name comes from the name parameter of its
    // part.
    const CNews news(Value("220 1 <e@x>\r\n" + article));
    ASSERT_EQ(news.AttachmentFileList().size(), 1u);
    EXPECT_EQ(news.AttachmentFileList()[0], Value("data.bin"));
    EXPECT_NE(news.MailBody().find("Hello there"), std::string::npos);
    EXPECT_NE(news.MailBody().find("<<data.bin>>"), std::string::npos);
}

TEST(NewsTest, AttachmentNamesFromTheArticleStayInsideTheGivenDirectory) {
    ScratchDir dir;
    const std::string part = UUFile(dir.path(), "payload.txt", "payload\n");
    // The same part under a begin line naming a path that climbs out of the directory.
    const std::string climbing = "begin 666 ../../escape.txt" + part.substr(part.find("\r\n"));
    CNews news(Value("220 1 <f@x>\r\n" + kHeader + "\r\nSee file\r\n" + climbing + "\r\n\r\n"));
    ASSERT_EQ(news.AttachmentFileList().size(), 1u);
    const fs::path inner = dir.path() / "inner";
    ASSERT_TRUE(news.SaveAs(std::string_view(inner.string()), "", 1));
    // From inner, the name in the begin line leads two levels up, next to the scratch directory.
    // Just its last component may count, so the file has to be in inner and at neither level above
    // it.
    EXPECT_EQ(ReadFile(inner / "escape.txt"), "payload\n");
    EXPECT_FALSE(fs::exists(dir.path() / "escape.txt"));
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.txt"));
}

TEST(NewsTest, IsReachableByName) {
    const ObjectPtr news =
        CreateInstance("CNews", {Value("220 1 <g@x>\r\n" + kHeader + "\r\nText\r\n")});
    ASSERT_NE(news, nullptr);
    EXPECT_EQ(IVarGet(news, "Newsgroups"), Value("misc.test,alt.test"));
    EXPECT_EQ(IVarGet(news, "FollowUpTo"), Value("misc.test"));
    IVarPut(news, "Path", Value("a!b"));
    EXPECT_EQ(IVarGet(news, "Path"), Value("a!b"));
    // The name runs to the end of the begin line, with the blanks around it removed. The next
    // check has the same kind of line without a line end, and that gives no name.
    EXPECT_EQ(Send(news, "__GetFileName", {Value("begin 666  name.txt \r\nM...")}),
              Value("name.txt"));
    EXPECT_EQ(Send(news, "__GetFileName", {Value("begin 666 name.txt")}), Value(""));
    EXPECT_TRUE(IsInstanceOf(news, "CMessage"));
}

}  // namespace
}  // namespace tessel
