/*
 * Runs a CNntp client against a scripted server on the loopback address and checks both sides of
 * the conversation. A script lists the commands the server expects and the replies it sends. A
 * test starts the server, connects, calls the client, then compares its state and asks Finish
 * whether the script was played out. Replies drive the client's group, current article and error,
 * and a refusal by the server appears as 12000 plus its code. Arguments that would break a command
 * line are refused by the client before they are sent, which tests prove through the bytes the
 * server received.
 */
#include "tessel/news/nntp.hpp"
#include "tessel/platform/socket/socket.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include "mail/mailbox_test_support.hpp"
#include "support/hostile_values.hpp"
#include "tessel/runtime/error.hpp"
#include "tessel/runtime/registry.hpp"
#include "tessel/runtime/startup.hpp"

namespace tessel {
namespace {

using namespace test;

// Reported when the client itself turns an argument down. Codes from 12000 up stand for a server's
// reply instead.
constexpr std::uint32_t kInvalidArgument = 10022;

// The greeting and the log-on of a client without a user name.
std::vector<Step> Greeting() {
    // With no user name the command still goes out, with nothing after the blank. The 480 is
    // accepted here, so Connect returns true, and tests can compare the received bytes with this
    // one line.
    return {Send("200 news.example.org ready\r\n"), Expect("AUTHINFO USER \r\n"),
            Send("480 authentication not needed\r\n")};
}

// A client connected to the server (greeting and log-on read).
class Connected {
  public:
    // The result is stored and not asserted, because the ASSERT macros cannot be used in a
    // constructor. Tests must check connected before they go on.
    explicit Connected(const ScriptedServer& server) : nntp(Value("127.0.0.1")) {
        nntp.RemotePort(Value(server.port()));
        connected = nntp.Connect();
    }
    // Tests declare the server before this object, so the client is destroyed first, while its
    // server still exists.
    CNntp nntp;
    bool connected = false;
};

// Turns one listing row into text that is easy to compare: a group name, 300, 200 and true become
// "misc.test|300|200|T". The integer conversion comes last, for elements that are neither nil,
// logical nor string.
std::string Row(const Value& row) {
    std::string text;
    for (const Value& element : row.AsArray()) {
        if (!text.empty()) text += "|";
        text += element.IsNil()       ? "nil"
                : element.IsLogical() ? (element.AsBool() ? "T" : "F")
                : element.IsString()  ? element.AsString()
                                      : std::to_string(element.AsInt());
    }
    return text;
}

std::vector<std::string> Rows(const Array& rows) {
    std::vector<std::string> texts;
    for (const Value& row : rows) texts.push_back(Row(row));
    return texts;
}

// The name the resolver gives the loopback address.
std::string LoopbackName() {
    // The resolver wants the address in network byte order, hence htonl. The result is an empty
    // string when there is no name, and the name depends on the machine, so tests compare with it
    // and not with a fixed text.
    return platform::HostNameOfAddress(htonl(INADDR_LOOPBACK)).value_or("");
}

TEST(NntpTest, ConstructionSetsPortTimeOutLogonAndAnEmptyArticle) {
    // The constructor stores the host and log-on data, and the port is that of NNTP, 119. The
    // client holds an empty article from the start, so CurrentNews can be filled in and posted
    // without a fetch before it.
    const CNntp nntp(Value("127.0.0.1"), Value("joe"), Value("pw"));
    EXPECT_EQ(nntp.RemotePort(), 119);
    EXPECT_EQ(nntp.RemoteHost(), "127.0.0.1");
    EXPECT_EQ(nntp.Timeout(), 1000);
    EXPECT_EQ(nntp.UserName(), "joe");
    EXPECT_EQ(nntp.Password(), "pw");
    ASSERT_NE(nntp.CurrentNews(), nullptr);
    EXPECT_TRUE(nntp.CurrentNews()->MailBody().empty());
    EXPECT_EQ(nntp.Message(), 0u);
    EXPECT_TRUE(nntp.GroupName().empty());
}

TEST(NntpLogonTest, SendsUserAndPasswordAndMasksThePassword) {
    // The user name comes first, and the password is sent only because 381 asks for it. The 281
    // then ends the log-on.
    ScriptedServer server({Send("200 ready\r\n"), Expect("AUTHINFO USER joe\r\n"),
                           Send("381 password please\r\n"), Expect("AUTHINFO PASS s3cret\r\n"),
                           Send("281 welcome\r\n")});
    RecordingClient<CNntp> nntp(Value("127.0.0.1"), Value("joe"), Value("s3cret"));
    // The recorder sees what the client announces, while the server sees what is really sent. The
    // password must reach the server in clear but appear as **** in the announcement.
    const auto socket = RecordSends(nntp);
    EXPECT_TRUE(nntp.Connect(Value("127.0.0.1"), Value(server.port())));
    EXPECT_TRUE(server.Finish());
    EXPECT_EQ(socket->announced,
              (std::vector<std::string>{"S: AUTHINFO USER joe\r\n", "S: AUTHINFO PASS ****\r\n"}));
    EXPECT_EQ(nntp.notes.front(), "41 200 ready\r\n");
    // The code kept after Connect is that of the last reply, not of the greeting.
    EXPECT_EQ(nntp.ReplyCode(), 281);
}

TEST(NntpLogonTest, RepliesToTheLogonSteps) {
    // The error is 0 on success and 12000 plus the reply code on a refusal, so 502 gives 12502.
    // When the server closes before its greeting there is no reply to count from, and the socket's
    // own code is reported.
    struct Case {
        const char* name;
        std::vector<Step> script;
        bool result;
        std::uint32_t error;
    };
    const Case cases[] = {
        {"no password wanted",
         {Send("200 ready\r\n"), Expect("AUTHINFO USER joe\r\n"), Send("281 ok\r\n")},
         true,
         0},
        {"permission denied",
         {Send("200 ready\r\n"), Expect("AUTHINFO USER joe\r\n"), Send("381 more\r\n"),
          Expect("AUTHINFO PASS pw\r\n"), Send("502 no permission\r\n")},
         false,
         12502},
        {"password rejected",
         {Send("200 ready\r\n"), Expect("AUTHINFO USER joe\r\n"), Send("381 more\r\n"),
          Expect("AUTHINFO PASS pw\r\n"), Send("481 rejected\r\n")},
         false,
         12481},
        {"no greeting", {Close()}, false, platform::wsa::kShutDown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        CNntp nntp(Value("127.0.0.1"), Value("joe"), Value("pw"));
        EXPECT_EQ(nntp.Connect(Value("127.0.0.1"), Value(server.port())), c.result);
        EXPECT_TRUE(server.Finish());
        EXPECT_EQ(nntp.Error(), c.error);
    }
}

TEST(NntpLogonTest, RefusesLineBreaksInUserOrPasswordWithoutSending) {
    ScriptedServer server({Send("200 ready\r\n")});
    // Put into a command as it stands, this name would end the AUTHINFO line early and make the
    // server read POST as a second command.
    CNntp nntp(Value("127.0.0.1"), Value("joe\r\nPOST"), Value("pw"));
    EXPECT_FALSE(nntp.Connect(Value("127.0.0.1"), Value(server.port())));
    EXPECT_TRUE(server.Finish());
    EXPECT_EQ(nntp.Error(), kInvalidArgument);
    // The greeting has been read by then, but not one byte of the log-on may have gone out.
    EXPECT_EQ(server.Received(), "");
}

TEST(NntpLogonTest, ConnectFailureKeepsTheSocketsError) {
    CNntp nntp(Value("127.0.0.1"));
    // One retry and a timeout of 200 keep the test short, as the port never answers.
    nntp.TimeoutRetries(Value(1));
    UnansweredPort port;
    nntp.Timeout(Value(200));
    EXPECT_FALSE(nntp.Connect(Value("127.0.0.1"), Value(port.port())));
    EXPECT_NE(nntp.Error(), 0u);
    // There was no server reply, so the client passes on the error of its socket unchanged.
    EXPECT_EQ(nntp.Error(), nntp.oSocket->Error());
}

TEST(NntpGroupTest, GroupRepliesSetTheGroupState) {
    // In a 211 reply the numbers are the count, the first and the last article, followed by the
    // name. "211 300 20 319 alt.test group selected" gives 300, 20 and 319, and the words after
    // the name are not part of it.
    ScriptedServer server(
        Script({Greeting(),
                {Expect("GROUP misc.test\r\n"), Send("211 5 1 5 misc.test\r\n"),
                 Expect("GROUP alt.test\r\n"), Send("211 300 20 319 alt.test group selected\r\n"),
                 Expect("GROUP no.such\r\n"), Send("411 no such group\r\n")}}));
    Connected client(server);
    CNntp& nntp = client.nntp;
    ASSERT_TRUE(client.connected);

    // An empty name is answered with false but counts as no error, unlike the name with a line
    // break at the end of this test.
    EXPECT_FALSE(nntp.SetNewsGroup(Value("")));  // nothing sent
    EXPECT_EQ(nntp.Error(), 0u);

    ASSERT_TRUE(nntp.SetNewsGroup(Value("misc.test")));
    EXPECT_EQ(nntp.MessageCount(), 5u);
    EXPECT_EQ(nntp.MessageFirst(), 1u);
    EXPECT_EQ(nntp.MessageLast(), 5u);
    // Selecting a group makes its first article the current one, here 1 and for alt.test 20.
    EXPECT_EQ(nntp.Message(), 1u);
    EXPECT_EQ(nntp.GroupName(), "misc.test");

    ASSERT_TRUE(nntp.SetNewsGroup(Value("alt.test")));
    EXPECT_EQ(nntp.MessageCount(), 300u);
    EXPECT_EQ(nntp.Message(), 20u);
    EXPECT_EQ(nntp.MessageLast(), 319u);
    EXPECT_EQ(nntp.GroupName(), "alt.test");

    EXPECT_FALSE(nntp.SetNewsGroup(Value("no.such")));
    EXPECT_EQ(nntp.Error(), kErrorNoSuchGroup);
    EXPECT_EQ(nntp.ErrorMsg(), "411 no such group\r\n");
    // A refused group leaves the state of the last one that was selected, so the client still
    // matches the server's current group.
    EXPECT_EQ(nntp.MessageCount(), 300u);
    EXPECT_EQ(nntp.GroupName(), "alt.test");

    // The script has no step for this call, because the name is refused before anything is sent.
    EXPECT_FALSE(nntp.SetNewsGroup(Value("misc.test\r\nPOST")));
    EXPECT_EQ(nntp.Error(), kInvalidArgument);
    EXPECT_TRUE(server.Finish());
}

TEST(NntpGroupTest, WalksFromArticleToArticle) {
    // SkipNext sends NEXT and SkipPrev sends LAST. A 223 reply carries the number and the
    // identifier, and the client takes both from it.
    ScriptedServer server(
        Script({Greeting(),
                {Expect("NEXT\r\n"), Send("223 4 <n4@x> article retrieved\r\n"), Expect("LAST\r\n"),
                 Send("223 3 <n3@x>\r\n"), Expect("NEXT\r\n"), Send("421 no next article\r\n"),
                 Expect("STAT 9\r\n"), Send("223 9 <n9@x> status\r\n"), Expect("STAT <n1@x>\r\n"),
                 Send("223 1 <n1@x>\r\n")}}));
    Connected client(server);
    CNntp& nntp = client.nntp;
    ASSERT_TRUE(client.connected);

    ASSERT_TRUE(nntp.SkipNext());
    EXPECT_EQ(nntp.Message(), 4u);
    EXPECT_EQ(nntp.MessageID(), "<n4@x>");
    ASSERT_TRUE(nntp.SkipPrev());
    EXPECT_EQ(nntp.Message(), 3u);
    EXPECT_EQ(nntp.MessageID(), "<n3@x>");

    // 421 becomes error 12421. The position stays at 3, since the server has not moved either.
    EXPECT_FALSE(nntp.SkipNext());
    EXPECT_EQ(nntp.Error(), 12421u);
    EXPECT_EQ(nntp.Message(), 3u);

    ASSERT_TRUE(nntp.GetStatus(Value(9)));
    EXPECT_EQ(nntp.Message(), 9u);
    EXPECT_EQ(nntp.MessageID(), "<n9@x>");
    // A status asked for by identifier does not move the current article.
    ASSERT_TRUE(nntp.GetStatus(Value("n1@x")));
    // The reply to the identifier names number 1, but Message remains 9. The brackets around n1@x
    // were added by the client, as the script expects "STAT <n1@x>".
    EXPECT_EQ(nntp.Message(), 9u);
    EXPECT_TRUE(server.Finish());
}

TEST(NntpArticleTest, PrepareCommandForEachKindOfArticle) {
    // Builds the command text alone and needs no connection. An identifier gets its angle brackets
    // when they are missing and never twice, and a number is written as it is. An argument of
    // another kind or with a line break gives an empty command.
    const CNntp nntp;
    EXPECT_EQ(nntp.PrepareCommand("ARTICLE ", Value("abc@x")), "ARTICLE <abc@x>\r\n");
    EXPECT_EQ(nntp.PrepareCommand("ARTICLE ", Value("<abc@x>")), "ARTICLE <abc@x>\r\n");
    EXPECT_EQ(nntp.PrepareCommand("HEAD ", Value(42)), "HEAD 42\r\n");
    EXPECT_EQ(nntp.PrepareCommand("STAT ", Value(true)), "");
    EXPECT_EQ(nntp.PrepareCommand("STAT ", Value("<a@x>\r\nPOST")), "");
}

TEST(NntpArticleTest, ArgumentsThatAreNoArticleSendNothing) {
    ScriptedServer server(Greeting());
    Connected client(server);
    ASSERT_TRUE(client.connected);
    // Two kinds of refusal are kept apart. A logical is no article at all and gives the error for
    // a bad article number, while a string with a line break is an invalid argument.
    EXPECT_FALSE(client.nntp.GetHeader(Value(true)));
    EXPECT_EQ(client.nntp.Error(), kErrorNoSuchArticleNumber);
    EXPECT_FALSE(client.nntp.GetArticle(Value("<a@x>\r\nQUIT")));
    EXPECT_EQ(client.nntp.Error(), kInvalidArgument);
    EXPECT_TRUE(server.Finish());
    EXPECT_EQ(server.Received(), "AUTHINFO USER \r\n");
}

// The article in the form it has on the wire, where ".hidden file" has got a second period in
// front. The terminator line is left out, so each script adds ".\r\n" where it wants the reply to
// end.
const std::string kArticleData =
    "Path: x!not-for-mail\r\n"
    "From: \"Ann Lee\" <ann@example.org>\r\n"
    "Newsgroups: misc.test\r\n"
    "Subject: Dots\r\n"
    "Message-ID: <a3@x>\r\n"
    "\r\n"
    "line one\r\n"
    "..hidden file\r\n"
    "last line\r\n";

TEST(NntpArticleTest, FetchesAWholeArticleOverSeveralReceives) {
    const std::string status = "220 3 <a3@x> article\r\n";
    // The first piece stops 30 bytes into the article. The "Path:" line takes 22 of them, so the
    // break falls inside the "From:" line, and the last piece is the terminator alone.
    ScriptedServer server(Script(
        {Greeting(),
         {Expect("ARTICLE 3\r\n"),
          SendSplit({status + kArticleData.substr(0, 30), kArticleData.substr(30), ".\r\n"}),
          Expect("ARTICLE <a9@x>\r\n"), Send("220 9 <a9@x>\r\n" + kArticleData + ".\r\n")}}));
    Connected client(server);
    CNntp& nntp = client.nntp;
    ASSERT_TRUE(client.connected);

    ASSERT_TRUE(nntp.GetArticle(Value(3)));
    // The whole reply, with the dot-stuffing undone.
    std::string unstuffed = status + kArticleData + ".\r\n";
    // Swaps the two characters ".." for one, which is the change the client has to make when it
    // undoes the stuffing.
    unstuffed.replace(unstuffed.find("..hidden"), 2, ".");
    // The reply string keeps the status line and the terminator line as well as the article
    // between them.
    EXPECT_EQ(nntp.ReplyString(), unstuffed);
    EXPECT_EQ(nntp.Message(), 3u);
    EXPECT_EQ(nntp.MessageID(), "<a3@x>");
    // Holding the pointer keeps the first article alive after the next fetch, so the two objects
    // can be compared.
    const auto first = nntp.CurrentNews();
    EXPECT_EQ(first->Subject(), "Dots");
    EXPECT_EQ(first->Newsgroups(), "misc.test");
    EXPECT_NE(first->MailBody().find("\r\n.hidden file\r\n"), std::string::npos);

    ASSERT_TRUE(nntp.GetArticle(Value("a9@x")));
    // A whole article fetched by identifier does replace the identifier and the current article.
    // Just the number stays at 3, although the reply says 9.
    EXPECT_EQ(nntp.MessageID(), "<a9@x>");
    EXPECT_EQ(nntp.Message(), 3u);
    EXPECT_NE(nntp.CurrentNews(), first);
    EXPECT_TRUE(server.Finish());
}

TEST(NntpArticleTest, HeaderAndBodyFetches) {
    // Adding 2 to the position of the empty line keeps the line end of the last header field and
    // drops the empty line, because a HEAD reply is a bare header closed by its "." line.
    ScriptedServer server(
        Script({Greeting(),
                {Expect("HEAD 5\r\n"),
                 Send("221 5 <h5@x> head\r\n" +
                      kArticleData.substr(0, kArticleData.find("\r\n\r\n") + 2) + ".\r\n"),
                 Expect("HEAD <h6@x>\r\n"), Send("221 6 <h6@x> head\r\nSubject: Other\r\n.\r\n"),
                 Expect("BODY 7\r\n"), Send("222 7 <b7@x> body\r\nText\r\n.\r\n"),
                 Expect("BODY 8\r\n"), Send("430 no such article\r\n"), Expect("BODY 9\r\n"),
                 Send("222 9 <b9@x> body\r\nThe start but no end\r\n"), Close()}}));
    Connected client(server);
    CNntp& nntp = client.nntp;
    ASSERT_TRUE(client.connected);

    // Fetched by number, a header becomes the current article and sets its identifier.
    ASSERT_TRUE(nntp.GetHeader(Value(5)));
    const auto header = nntp.CurrentNews();
    EXPECT_EQ(header->Newsgroups(), "misc.test");
    EXPECT_EQ(nntp.MessageID(), "<h5@x>");

    // By identifier: the article state and CurrentNews stay.
    ASSERT_TRUE(nntp.GetHeader(Value("<h6@x>")));
    EXPECT_EQ(nntp.CurrentNews(), header);
    EXPECT_EQ(nntp.MessageID(), "<h5@x>");
    // The header fetched by identifier can still be read, but from the reply string and not from
    // CurrentNews.
    EXPECT_NE(nntp.ReplyString().find("Subject: Other"), std::string::npos);

    ASSERT_TRUE(nntp.GetBody(Value(7)));
    EXPECT_EQ(nntp.ReplyString(), "222 7 <b7@x> body\r\nText\r\n.\r\n");
    // A body fetched by number moves the article number to 7 while CurrentNews stays the object
    // made from the header. The text itself is in the reply string.
    EXPECT_EQ(nntp.Message(), 7u);
    EXPECT_EQ(nntp.CurrentNews(), header);

    EXPECT_FALSE(nntp.GetBody(Value(8)));
    EXPECT_EQ(nntp.Error(), 12430u);
    EXPECT_EQ(nntp.ReplyString(), "430 no such article\r\n");

    // A reply cut off before its terminator line is no body.
    EXPECT_FALSE(nntp.GetBody(Value(9)));
    // The status line for article 9 did arrive, but the number is taken over only once the reply
    // is complete.
    EXPECT_EQ(nntp.Message(), 7u);
    EXPECT_TRUE(server.Finish());
}

TEST(NntpListTest, GroupListingsBecomeRows) {
    // A group line such as "alt.test 10 1 m" becomes a row of the name, the two numbers in the
    // order sent, and a logical that is true for "y" and false for "m". The first listing arrives
    // in two pieces.
    ScriptedServer server(Script(
        {Greeting(),
         {Expect("LIST\r\n"),
          SendSplit({"215 list follows\r\nmisc.test 300 200 y\r\n", "alt.test 10 1 m\r\n.\r\n"}),
          Expect("LIST\r\n"),
          Send("215 list follows\r\nmisc.test 300 200 y\r\nalt.test 10 1 m\r\n"
               "comp.misc 5 1 y\r\n.\r\n"),
          Expect("NEWGROUPS 090305 134500 GMT\r\n"),
          Send("231 new groups\r\nnew.group 3 1 y\r\n.\r\n"), Expect("LIST\r\n"),
          Send("215 list follows\r\nmisc.test 300 200 y\r\nalt.test 10 1 m\r\n.\r\n"),
          Expect("LIST\r\n"), Send("500 what?\r\n"), Close()}}));
    Connected client(server);
    CNntp& nntp = client.nntp;
    ASSERT_TRUE(client.connected);

    EXPECT_EQ(Rows(nntp.GetList()),
              (std::vector<std::string>{"misc.test|300|200|T", "alt.test|10|1|F"}));
    // The filter works on the client's side, as the command is a plain LIST. A group passes when
    // its name contains one of the strings at any place and in either case, so "MISC" lets
    // comp.misc through as well.
    EXPECT_EQ(
        Rows(nntp.GetList(Value(Array{Value("MISC"), Value("alt.")}))),
        (std::vector<std::string>{"misc.test|300|200|T", "alt.test|10|1|F", "comp.misc|5|1|T"}));
    // The time loses its colons and becomes 134500, and the last argument adds GMT.
    EXPECT_EQ(Rows(nntp.GetNewGroups(Value(""), Value(Date::FromYMD(2009, 3, 5)), Value("13:45:00"),
                                     Value(true))),
              (std::vector<std::string>{"new.group|3|1|T"}));
    EXPECT_EQ(Rows(nntp.GetList(Value("ALT"))), (std::vector<std::string>{"alt.test|10|1|F"}));
    // A refused listing ends at its status line, with the server's reply and the error.
    EXPECT_EQ(Rows(nntp.GetList()), (std::vector<std::string>{}));
    // The error tells a refusal apart from a listing that is merely empty, since both return no
    // rows.
    EXPECT_EQ(nntp.Error(), 12500u);
    EXPECT_EQ(nntp.ErrorMsg(), "500 what?\r\n");
    EXPECT_TRUE(server.Finish());
}

TEST(NntpListTest, NewNewsGivesTheIdentifiers) {
    ScriptedServer server(Script({Greeting(),
                                  {Expect("NEWNEWS misc.* 090305 000000\r\n"),
                                   Send("230 new articles\r\n<n1@x>\r\n<n2@x>\r\n.\r\n")}}));
    Connected client(server);
    CNntp& nntp = client.nntp;
    ASSERT_TRUE(client.connected);
    // Here the result is a flat array of identifiers, not an array of rows. The date is 5 March
    // 2009, and the time left out becomes 000000.
    EXPECT_EQ(nntp.GetNewNews(Value("misc.*"), Value(Date::FromYMD(2009, 3, 5))),
              (Array{Value("<n1@x>"), Value("<n2@x>")}));
    // The pattern and the time both go into the command line, so a line break in either is
    // refused. The script has a single NEWNEWS step, and these two calls must send nothing.
    EXPECT_TRUE(nntp.GetNewNews(Value("misc.*\r\nPOST")).empty());
    EXPECT_EQ(nntp.Error(), kInvalidArgument);
    EXPECT_TRUE(nntp.GetNewNews(Value("misc.*"), {}, Value("00:00\r\nQUIT")).empty());
    EXPECT_TRUE(server.Finish());
}

TEST(NntpFunctionsTest, DateTimeAndMessageIdentifiers) {
    // The year is cut to two digits, while month and day always have two, so 5 March 2009 is
    // 090305.
    EXPECT_EQ(NntpDateTime(Date::FromYMD(2009, 3, 5), "13:45:00", true), "090305 134500 GMT");
    EXPECT_EQ(NntpDateTime(Date::FromYMD(2010, 12, 31), "23:59:01", false), "101231 235901");

    // The character codes of "newshost" add up to 891.
    EXPECT_EQ(NewsMessageID("q1", "newshost"), "<891q1@newshost>");
    const Date today = Date::Today();
    // The code of "h" is 104. Month and day follow without leading zeros, so on 5 March the
    // identifier starts with <10435, and the digits after that are only checked for their form.
    const std::string prefix = "<104" + std::to_string(today.Month()) + std::to_string(today.Day());
    const std::string made = NewsMessageID("", "h");
    EXPECT_EQ(made.substr(0, prefix.size()), prefix);
    EXPECT_TRUE(std::regex_match(made.substr(prefix.size()), std::regex("[0-9]+@h>")));

    // An address needs four numbers, and one with three gives no host name.
    EXPECT_EQ(AddressToHost("1.2.3"), "");
    // The loopback address's name as this machine's resolver gives it ("localhost" as a rule).
    const std::string loopback = LoopbackName();
    ASSERT_FALSE(loopback.empty());
    EXPECT_EQ(AddressToHost(" 127.0.0.1 "), loopback);
    // 383 less 256 is 127, so this is the loopback address again.
    EXPECT_EQ(AddressToHost("383.0.0.1"), loopback);  // each number taken modulo 256
}

// The conversation of one post, as the server received it, and the server's answer.
struct PostScript {
    // The 340 invites the article. The server then reads up to the first line holding a single
    // period, so a body line that was not stuffed would end the article early and the rest would
    // not be taken as part of it.
    static std::vector<Step> Steps(const std::string& answer) {
        return {Expect("POST\r\n"), Send("340 send article\r\n"), ReadUntil("\r\n.\r\n"),
                Send(answer)};
    }
};

TEST(NntpPostTest, PostsHeaderAndBodyWithDotsStuffed) {
    Startup();
    ScriptedServer server(Script({Greeting(), PostScript::Steps("240 article posted\r\n"),
                                  PostScript::Steps("441 duplicate\r\n")}));
    Connected client(server);
    CNntp& nntp = client.nntp;
    ASSERT_TRUE(client.connected);

    // Post without an argument sends the current article, here the empty one the client was
    // constructed with.
    const auto news = nntp.CurrentNews();
    news->FromName(Value("Ann Lee"));
    news->FromAddress(Value("ann@example.org"));
    // The subject is folded over three lines. Each further line starts with a blank or a tab, so
    // it belongs to the same field, and " ." is not a lone period.
    news->Subject(Value("Dots\r\n .\r\n\tin the subject"));
    news->Newsgroups(Value("misc.test"));
    news->ReplyTo(Value("reply@example.org"));
    // Has a line that is just a period and a line that begins with one. They must leave as ".."
    // and "..dotfile", so that neither is read as the end of the article.
    news->MailBody(Value("first\r\n.\r\n.dotfile\r\n..\r\nlast"));
    ASSERT_TRUE(nntp.Post());
    EXPECT_EQ(nntp.ReplyCode(), 240);

    // No identifier was set before, so Post made one and stored it in the article.
    const std::string id = news->MessageID();
    // Every post stamps the article anew: keep the first post's stamp.
    const std::string first_stamp = news->TimeStamp();
    const std::string localhost = LoopbackName();
    // The identifier starts with the sum of the host name's character codes. For "localhost" that
    // is 969, so a post on 5 March would begin with <96935.
    const int code_sum = std::accumulate(localhost.begin(), localhost.end(), 0);
    const Date today = Date::Today();
    EXPECT_TRUE(std::regex_match(
        id, std::regex("<" + std::to_string(code_sum) + std::to_string(today.Month()) +
                       std::to_string(today.Day()) + "[0-9]+@" + localhost + ">")))
        << id;

    // Posting the same object again keeps its identifier.
    EXPECT_FALSE(nntp.Post(Value(news)));
    // The second post is refused with 441, yet the article still keeps the identifier of the first
    // one.
    EXPECT_EQ(nntp.Error(), 12441u);
    EXPECT_EQ(news->MessageID(), id);
    EXPECT_TRUE(server.Finish());

    // After the last field come two empty lines, of which the first closes the header. Behind the
    // body there is a line end, one more empty line and then the terminator.
    const std::string expected_article =
        "From: \"Ann Lee\" <ann@example.org>\r\n"
        "Subject: Dots\r\n .\r\n\tin the subject\r\n"
        "Message-ID: " +
        id +
        "\r\n"
        "Date: " +
        first_stamp +
        "\r\n"
        "Newsgroups: misc.test\r\n"
        "Reply-To: <reply@example.org>\r\n"
        "\r\n\r\n"
        "first\r\n..\r\n..dotfile\r\n..\r\nlast\r\n\r\n.\r\n";
    const std::string received = server.Received();
    const std::string first_post = "AUTHINFO USER \r\nPOST\r\n" + expected_article;
    // Only the front part is compared, because the server's record goes on with the second post.
    // The two searches below start behind the first post to find that one.
    EXPECT_EQ(received.substr(0, first_post.size()), first_post);
    EXPECT_NE(received.find("POST\r\nFrom", first_post.size()), std::string::npos);
    EXPECT_NE(received.find("Message-ID: " + id, first_post.size()), std::string::npos);
    EXPECT_FALSE(news->TimeStamp().empty());
}

TEST(NntpPostTest, BareLineEndsInTheBodyCannotEndTheArticle) {
    Startup();
    struct Case {
        const char* name;
        std::string body;
        std::string sent;  // the body on the wire, up to the end-of-data line
    };
    // A server might take a bare CR or LF for a line end, so the client turns them into CRLF and
    // stuffs the periods of the lines that result. "a\r.\rPOST" leaves as "a", ".." and "POST" on
    // lines of their own, and a final "." without a line end is stuffed too.
    const std::vector<Case> cases = {
        {"bare LF before a period line", "a\n.\r\nQUIT\r\n", "a\r\n..\r\nQUIT\r\n\r\n"},
        {"bare CR around a period line", "a\r.\rPOST", "a\r\n..\r\nPOST\r\n"},
        {"period-led lines after bare LFs", "x\n.y\n..\n.", "x\r\n..y\r\n..\r\n..\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(Script({Greeting(), PostScript::Steps("240 ok\r\n")}));
        Connected client(server);
        ASSERT_TRUE(client.connected);
        const auto news = std::make_shared<CNews>();
        news->Newsgroups(Value("misc.test"));
        news->MailBody(Value(c.body));
        ASSERT_TRUE(client.nntp.Post(Value(news)));
        EXPECT_TRUE(server.Finish());
        const std::string received = server.Received();
        // The header ends in a line end and two empty lines, six characters in all. The body on
        // the wire starts right behind them.
        const std::size_t header_end = received.find("\r\n\r\n\r\n");
        ASSERT_NE(header_end, std::string::npos) << received;
        EXPECT_EQ(received.substr(header_end + 6), c.sent + "\r\n.\r\n");
    }
}

TEST(NntpLogonTest, RefusesNulInCommandArgumentsWithoutSending) {
    {
        ScriptedServer server({Send("200 ready\r\n")});
        // The length is given because a string made from the literal alone would stop at the NUL.
        CNntp nntp(Value("127.0.0.1"), Value("joe"), Value(std::string("p\0w", 3)));
        EXPECT_FALSE(nntp.Connect(Value("127.0.0.1"), Value(server.port())));
        EXPECT_TRUE(server.Finish());
        EXPECT_EQ(nntp.Error(), kInvalidArgument);
        // The user name is fine and would be sent first, yet nothing arrives. The client must
        // therefore check the password before it sends the user name.
        EXPECT_EQ(server.Received(), "");
    }
    ScriptedServer server(Greeting());
    Connected client(server);
    ASSERT_TRUE(client.connected);
    // The length 10 takes in the NUL between "misc" and ".test", so the client sees the whole
    // name.
    EXPECT_FALSE(client.nntp.SetNewsGroup(Value(std::string("misc\0.test", 10))));
    EXPECT_EQ(client.nntp.Error(), kInvalidArgument);
    EXPECT_FALSE(client.nntp.GetArticle(Value(std::string("<a\0@x>", 7))));
    EXPECT_EQ(client.nntp.Error(), kInvalidArgument);
    EXPECT_TRUE(client.nntp.GetNewNews(Value(std::string("misc\0", 5))).empty());
    EXPECT_TRUE(server.Finish());
    EXPECT_EQ(server.Received(), "AUTHINFO USER \r\n");
}

TEST(NntpPostTest, HeaderValuesThatWouldBreakTheHeaderAreRefusedBeforePost) {
    Startup();
    // The name is the header field the client must blame in its message. "From" stands twice
    // because the display name and the address come from different setters but share one field.
    struct Field {
        const char* name;
        std::function<void(CNews&, const std::string&)> set;
    };
    const std::vector<Field> fields = {
        {"Subject", [](CNews& n, const std::string& v) { n.Subject(Value(v)); }},
        {"From", [](CNews& n, const std::string& v) { n.FromName(Value(v)); }},
        {"From", [](CNews& n, const std::string& v) { n.FromAddress(Value(v)); }},
        {"Newsgroups", [](CNews& n, const std::string& v) { n.Newsgroups(Value(v)); }},
        {"Path", [](CNews& n, const std::string& v) { n.Path(Value(v)); }},
        {"Message-ID", [](CNews& n, const std::string& v) { n.MessageID(Value(v)); }},
        {"Reply-To", [](CNews& n, const std::string& v) { n.ReplyTo(Value(v)); }},
        {"References", [](CNews& n, const std::string& v) { n.References(Value(v)); }},
    };
    for (const Field& f : fields) {
        // Each pair of field and value gets its own server and client, so a refusal cannot be left
        // over from the pair before.
        for (const HostileValue& hostile : kHostileHeaderValues) {
            SCOPED_TRACE(std::string(f.name) + ", " + hostile.name);
            ScriptedServer server(Greeting());
            Connected client(server);
            ASSERT_TRUE(client.connected);
            const auto news = std::make_shared<CNews>();
            // Gives the article a valid group first, so that the refusal comes from the field
            // under test. For the Newsgroups case the next line overwrites it.
            news->Newsgroups(Value("misc.test"));
            f.set(*news, hostile.value);
            EXPECT_FALSE(client.nntp.Post(Value(news)));
            EXPECT_EQ(client.nntp.Error(), kInvalidArgument);
            EXPECT_TRUE(client.nntp.ErrorMsg().starts_with(std::string(f.name) + " refused"))
                << client.nntp.ErrorMsg();
            EXPECT_TRUE(server.Finish());
            // The server has seen the log-on and nothing else. The header is checked before POST
            // is sent, so no article is begun that would have to be broken off.
            EXPECT_EQ(server.Received(), "AUTHINFO USER \r\n");
        }
    }
}

TEST(NntpPostTest, AttachedFilesGoOutUuencodedAndComeBackWhole) {
    const auto dir = std::filesystem::temp_directory_path() / "nntp_post_test";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The values run from 0 to 221 in steps of 17, so the file has a NUL and bytes above 127.
    std::string bytes;
    for (int i = 0; i < 14; ++i) bytes += static_cast<char>(i * 17);  // a last line of 14 bytes
    // A full uuencoded line holds 45 bytes, so the 59 bytes make one full line and one of 14. As
    // 14 is not a multiple of 3, the last group has to be padded, and the padding must not come
    // back in the saved file.
    std::ofstream(dir / "data.bin", std::ios::binary) << std::string(45, 'x') + bytes;

    ScriptedServer server(Script({Greeting(), PostScript::Steps("240 ok\r\n")}));
    Connected client(server);
    CNntp& nntp = client.nntp;
    ASSERT_TRUE(client.connected);
    const auto news = std::make_shared<CNews>();
    news->Newsgroups(Value("misc.test"));
    news->MailBody(Value("See the file."));
    // The list takes the full path so that the file can be read, but the article carries just
    // data.bin as the name.
    news->AttachmentFileList(Value((dir / "data.bin").string()));
    ASSERT_TRUE(nntp.Post(Value(news)));
    // An article passed to Post becomes the current one, as the same object and not a copy.
    EXPECT_EQ(nntp.CurrentNews(), news);
    EXPECT_TRUE(server.Finish());

    // The article as a reader gets it: the server's unstuffing, then a fetch.
    std::string article =
        server.Received().substr(std::string("AUTHINFO USER \r\nPOST\r\n").size());
    std::string unstuffed;
    // Goes through the article line by line, with each line including its line end. This relies on
    // the text ending in CRLF, which the terminator line provides, as the search must succeed each
    // time.
    for (std::size_t at = 0; at < article.size();) {
        const std::size_t end = article.find("\r\n", at) + 2;
        const std::string line = article.substr(at, end - at);
        // Takes one period off the front of a line, so "..x" would become ".x". The terminator
        // line is left whole because CNews removes it when it reads the article.
        unstuffed += line.starts_with(".") && line != ".\r\n" ? line.substr(1) : line;
        at = end;
    }
    // A status line goes in front, so the text has the form of a reply to ARTICLE.
    CNews fetched(Value("220 1 <x@y>\r\n" + unstuffed));
    ASSERT_EQ(fetched.AttachmentFileList().size(), 1u);
    EXPECT_EQ(fetched.AttachmentFileList()[0], Value("data.bin"));
    std::filesystem::create_directories(dir / "out");
    ASSERT_TRUE(fetched.SaveAs(std::string_view((dir / "out").string()), "", 1));
    std::ifstream in(dir / "out" / "data.bin", std::ios::binary);
    // The file is read in full before the directory is removed at the end of the test.
    const std::string saved{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(saved, std::string(45, 'x') + bytes);
    std::filesystem::remove_all(dir);
}

TEST(NntpPostTest, FailuresOfThePost) {
    Startup();
    struct Case {
        const char* name;
        std::vector<Step> script;
        std::uint32_t error;
    };
    // A refusal with 440 comes before the article is sent, so the script ends there. In the other
    // case the server has taken the whole article and closes without an answer, and the post must
    // not be reported as done.
    const Case cases[] = {
        {"posting not allowed", {Expect("POST\r\n"), Send("440 posting not allowed\r\n")}, 12440},
        {"no answer after the article",
         {Expect("POST\r\n"), Send("340 go\r\n"), ReadUntil("\r\n.\r\n"), Close()},
         platform::wsa::kShutDown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(Script({Greeting(), c.script}));
        Connected client(server);
        ASSERT_TRUE(client.connected);
        client.nntp.CurrentNews()->Newsgroups(Value("misc.test"));
        EXPECT_FALSE(client.nntp.Post());
        EXPECT_EQ(client.nntp.Error(), c.error);
        EXPECT_TRUE(server.Finish());
    }
}

TEST(NntpPostTest, AnArticleOfAnotherClassIsARunTimeErrorAndNothingIsSent) {
    Startup();
    ScriptedServer server(Greeting());
    Connected client(server);
    ASSERT_TRUE(client.connected);
    // CMessage is the base class of CNews, so being a message is not enough and Post has to check
    // for the news class itself.
    const auto other = std::make_shared<CMessage>();
    EXPECT_FALSE(client.nntp.Post(Value(other)));
    // The mistake is recorded as a run-time error that names the operation and its kind. Post
    // still returns false to its caller, and a plain string is turned down the same way.
    const ErrorPtr record = LastErrorRecord();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Operation, "Post");
    EXPECT_EQ(record->GenCode, gencode::kArgument);
    EXPECT_FALSE(client.nntp.Post(Value("not an object")));
    EXPECT_TRUE(server.Finish());
    EXPECT_EQ(server.Received(), "AUTHINFO USER \r\n");
}

TEST(NntpTest, DisconnectKeepsTheLastCommandsErrorAndReply) {
    ScriptedServer server(Script({Greeting(),
                                  {Expect("NEXT\r\n"), Send("412 no group selected\r\n"),
                                   Expect("QUIT\r\n"), Send("205 bye\r\n")}}));
    Connected client(server);
    CNntp& nntp = client.nntp;
    ASSERT_TRUE(client.connected);
    EXPECT_FALSE(nntp.SkipNext());
    // Disconnect sends QUIT and reads the 205, but the error and reply of the refused NEXT stay in
    // place. A caller can therefore hang up first and look at what went wrong afterwards.
    EXPECT_TRUE(nntp.Disconnect());
    EXPECT_EQ(nntp.Error(), 12412u);
    EXPECT_EQ(nntp.ReplyString(), "412 no group selected\r\n");
    EXPECT_EQ(nntp.oSocket->Status(), CSocket::kIdle);
    EXPECT_TRUE(server.Finish());
}

TEST(NntpTest, IsReachableByName) {
    ScriptedServer server(
        Script({Greeting(), {Expect("GROUP misc.test\r\n"), Send("211 2 1 2 misc.test\r\n")}}));
    const ObjectPtr nntp = CreateInstance("CNntp", {Value("127.0.0.1")});
    ASSERT_NE(nntp, nullptr);
    // Two functions called Send meet in this test. With one string it makes a step for the
    // server's script, and with an object, a name and arguments it calls a method by name.
    EXPECT_EQ(Send(nntp, "Connect", {Value("127.0.0.1"), Value(server.port())}), Value(true));
    EXPECT_EQ(Send(nntp, "SetNewsGroup", {Value("misc.test")}), Value(true));
    EXPECT_EQ(IVarGet(nntp, "MessageCount"), Value(2));
    EXPECT_EQ(IVarGet(nntp, "GroupName"), Value("misc.test"));
    // The current article is there as an object of the news class too, although none has been
    // fetched.
    EXPECT_TRUE(IsInstanceOf(IVarGet(nntp, "CurrentNews").AsObject(), "CNews"));
    EXPECT_TRUE(server.Finish());
}

}  // namespace
}  // namespace tessel
