/*
 * Drives a CPop client against a server that plays a fixed script, and checks what the client
 * returns, keeps and writes to disk. A script is a list of steps, commands expected and replies
 * sent, and it starts with the greeting because a POP3 server speaks first. A typical test starts
 * the server, makes a client for its port, connects, calls one operation and then uses Finish to
 * learn whether the script was played out. Connect alone sends no credentials, so scripts that
 * start from it open with a bare "+OK" and go straight to the command under test.
 */
#include "tessel/mail/pop.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "mailbox_test_support.hpp"
#include "tessel/runtime/registry.hpp"

namespace tessel {
namespace {

using namespace test;

// A successful logon from the server's side, greeting included. The name and password must stay
// the same as the ones the tests give the client, since the expected lines are compared with their
// CR LF.
std::vector<Step> PopLogon() {
    return {Send("+OK POP3 ready\r\n"), Expect("USER joe\r\n"), Send("+OK\r\n"),
            Expect("PASS s3cret\r\n"), Send("+OK logged in\r\n")};
}

// Construction does not open a connection, so each test chooses between Connect, which skips the
// credentials, and Logon, which sends them. The object is returned as a temporary and built
// directly in the caller's variable, so no copy or move of the client takes place.
CPop ClientFor(const ScriptedServer& server) {
    return CPop(Value("127.0.0.1"), Value("joe"), Value("s3cret"), Value(server.port()));
}

// Binary mode keeps CR LF as stored. A file that cannot be opened also reads as an empty string,
// so a test that expects "" has to check separately that the save succeeded.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Two observers are in play: the socket keeps the lines it announces as sent, and the client keeps
// its own notifications. The script expects the real "PASS s3cret", so a passing Finish together
// with "PASS ****" in the announcements shows that masking touches the notification and not the
// bytes sent.
TEST(PopLogonTest, SendsUserAndPassAndMasksThePassword) {
    ScriptedServer server(PopLogon());
    test::RecordingClient<CPop> pop(Value("127.0.0.1"), Value("joe"), Value("s3cret"),
                                    Value(server.port()));
    // The recording socket has to be in place before Logon, because the client connects and sends
    // through whatever oSocket holds at that moment.
    const auto socket = test::RecordSends(pop);
    EXPECT_TRUE(pop.Logon());
    EXPECT_TRUE(server.Finish());
    // The state stays at authenticating after an accepted password; a successful logon does not
    // move it further.
    EXPECT_EQ(pop.nProtocolState, CPop::kStateAuthenticating);
    EXPECT_EQ(pop.Error(), 0u);
    EXPECT_EQ(socket->announced, (std::vector<std::string>{"S: USER joe\r\n", "S: PASS ****\r\n"}));
    // Each note is the code, a blank and the text, so "41 RR: +OK ..." is code 41 with a text that
    // begins "RR: ". First and last are compared because other notifications may lie between them.
    EXPECT_EQ(pop.notes.front(), "41 RR: +OK POP3 ready\r\n");
    EXPECT_EQ(pop.notes.back(), "41 RR: +OK logged in\r\n");
}

// The two steps of a logon fail with different error numbers. In the first case the script ends at
// the refused USER, so the client has to give up without offering the password.
TEST(PopLogonTest, RejectionsSetTheirErrorAndKeepTheServersWords) {
    struct Case {
        const char* name;
        std::vector<Step> script;
        std::uint32_t error;
        std::string reply;
    };
    const Case cases[] = {
        {"user rejected",
         {Send("+OK\r\n"), Expect("USER joe\r\n"), Send("-ERR unknown user\r\n")},
         kErrorLogonFailed,
         "-ERR unknown user\r\n"},
        {"password rejected",
         {Send("+OK\r\n"), Expect("USER joe\r\n"), Send("+OK\r\n"), Expect("PASS s3cret\r\n"),
          Send("-ERR wrong\r\n")},
         kErrorIncorrectPassword,
         "-ERR wrong\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        CPop pop = ClientFor(server);
        EXPECT_FALSE(pop.Logon());
        EXPECT_TRUE(server.Finish());
        EXPECT_EQ(pop.Error(), c.error);
        // ErrorMsg is the reply line exactly as received, with its CR LF.
        EXPECT_EQ(pop.ErrorMsg(), c.reply);
    }
}

// A line break in an argument would end the command early and turn the rest into a second one:
// "joe\r\nDELE 1" would go out as "USER joe" followed by "DELE 1". The check therefore has to come
// before the connection is opened, which the idle socket at the end shows.
TEST(PopLogonTest, RefusesLineBreaksAndNulInUserOrPasswordWithoutConnecting) {
    using Credentials = std::pair<std::string, std::string>;
    // The strings with a NUL are built with an explicit length, 4 for "joe" plus NUL and 3 for
    // "p", NUL, "w"; from the bare literal the string would end at the NUL and the case would test
    // nothing.
    for (const auto& [user, password] :
         {Credentials{"joe\r\nDELE 1", "pw"}, Credentials{"joe", "pw\nQUIT"},
          Credentials{std::string("joe\0", 4), "pw"}, Credentials{"joe", std::string("p\0w", 3)}}) {
        // The constructor gets harmless credentials and the bad ones go to Logon, so it is Logon's
        // own arguments that are checked. No server runs here, as none is to be reached.
        CPop pop(Value("127.0.0.1"), Value("x"), Value("y"), Value(1));
        EXPECT_FALSE(pop.Logon(Value(user), Value(password)));
        EXPECT_EQ(pop.Error(), kErrorInvalidArgument);
        EXPECT_EQ(pop.oSocket->Status(), CSocket::kIdle);  // never connected
    }
}

// The split falls inside the size, "34" and then "56", so the reply must be joined up to its line
// end before the numbers are read; otherwise the total would come out as 34.
TEST(PopStatusTest, ReadsCountAndSizeFromAReplySplitOverTwoReceives) {
    ScriptedServer server({Send("+OK\r\n"), Expect("STAT\r\n"), SendSplit({"+OK 3 34", "56\r\n"}),
                           Expect("STAT\r\n"), Send("-ERR locked\r\n")});
    CPop pop = ClientFor(server);
    ASSERT_TRUE(pop.Connect(Value("127.0.0.1")));
    const Value status = pop.GetStatus();
    // The result is the reply text behind "+OK", still with its leading blank and its line end,
    // while the two numbers are stored in MailCount and TotalBytes.
    EXPECT_EQ(status, Value(" 3 3456\r\n"));
    EXPECT_EQ(pop.MailCount(), 3u);
    EXPECT_EQ(pop.TotalBytes(), 3456u);

    // A rejected STAT gives a logical false instead of text. It reports the same error number as a
    // refused user name, and the count from the last good reply stays as it was.
    EXPECT_EQ(pop.GetStatus(), Value(false));
    EXPECT_EQ(pop.Error(), kErrorLogonFailed);
    EXPECT_EQ(pop.MailCount(), 3u);
    EXPECT_TRUE(server.Finish());
}

TEST(PopListTest, GivesSizesInWholeKilobytesAndSkipsLinesWithoutSpace) {
    // The first break falls inside the number 100 of message 2, so a line may be split only after
    // the pieces have been joined.
    ScriptedServer server({Send("+OK\r\n"), Expect("LIST\r\n"),
                           SendSplit({"+OK 4 messages\r\n1 1536\r\n2 1", "00\r\nnoise\r\n",
                                      "3 512\r\n4 1535\r\n.\r\n"})});
    CPop pop = ClientFor(server);
    ASSERT_TRUE(pop.Connect(Value("127.0.0.1")));
    const Array list = pop.ListMail();
    EXPECT_TRUE(server.Finish());
    const std::vector<std::pair<int, std::string>> expected = {
        {1, "2KB"}, {2, "0KB"}, {3, "1KB"}, {4, "1KB"}};
    ASSERT_EQ(list.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(list[i].AsArray().at(0), Value(expected[i].first));
        EXPECT_EQ(list[i].AsArray().at(1), Value(expected[i].second));
    }
    // ReceiveBytes counts fetched message data, so a listing leaves it at zero.
    EXPECT_EQ(pop.ReceiveBytes, 0u);
}

// No "." line follows either error line in the script, so a client that waited for one would stall
// here instead of going on to UIDL.
TEST(PopListTest, RejectedListingGivesAnEmptyArrayAtOnce) {
    // Only a positive reply carries a listing: the error line is the whole reply.
    ScriptedServer server({Send("+OK\r\n"), Expect("LIST\r\n"), Send("-ERR not now\r\n"),
                           Expect("UIDL\r\n"), Send("-ERR not now\r\n")});
    CPop pop = ClientFor(server);
    ASSERT_TRUE(pop.Connect(Value("127.0.0.1")));
    EXPECT_TRUE(pop.ListMail().empty());
    EXPECT_TRUE(pop.ListMailIds().empty());
    EXPECT_EQ(pop.ErrorMsg(), "-ERR not now\r\n");
    EXPECT_TRUE(server.Finish());
}

class PopListingFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array is needed because mkdtemp replaces the six X characters in place; the
        // finished name is then copied into dir_.
        char pattern[] = "/tmp/pop_listing_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The value is copied at once, since the pointer from getenv may no longer be valid after
        // the setenv below.
        if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
        ::setenv("TMPDIR", dir_.c_str(), 1);
    }
    // An empty old_tmpdir_ stands for a variable that was not set, so it is removed again instead
    // of being set to an empty string.
    void TearDown() override {
        if (old_tmpdir_.empty())
            ::unsetenv("TMPDIR");
        else
            ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
    std::string old_tmpdir_;
};

// Besides returning the ids, ListMailIds leaves the listing in ListMail.txt. A link already
// waiting under that name must be replaced: writing through it would overwrite the file it points
// to, here victim.txt.
TEST_F(PopListingFileTest, ListsIdsAndReplacesALinkInsteadOfFollowingIt) {
    const auto victim = dir_ / "victim.txt";
    std::ofstream(victim) << "keep me";
    std::filesystem::create_symlink(victim, dir_ / "ListMail.txt");

    // The text serves both as the server's answer and as the expected file content, so the closing
    // "." line is part of what is saved. The second id contains a colon, which must not cut it
    // short.
    const std::string listing = "1 whqtswO00WBw418f9t5JxYwZ\r\n2 QhdPYR:00WBw1Ph7x7\r\n.\r\n";
    ScriptedServer server({Send("+OK\r\n"), Expect("UIDL\r\n"), Send("+OK\r\n" + listing)});
    CPop pop = ClientFor(server);
    ASSERT_TRUE(pop.Connect(Value("127.0.0.1")));
    const Array ids = pop.ListMailIds();
    EXPECT_TRUE(server.Finish());

    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0].AsArray().at(0), Value(1));
    EXPECT_EQ(ids[0].AsArray().at(1), Value("whqtswO00WBw418f9t5JxYwZ"));
    EXPECT_EQ(ids[1].AsArray().at(1), Value("QhdPYR:00WBw1Ph7x7"));
    // is_symlink looks at the name itself and does not follow it, so it tells a replaced link from
    // one whose target was rewritten.
    EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "ListMail.txt"));
    EXPECT_EQ(ReadFile(dir_ / "ListMail.txt"), listing);
    EXPECT_EQ(ReadFile(victim), "keep me");
}

TEST_F(PopListingFileTest, OnlyItsOwnerMayReadTheListing) {
    // A fresh name, and a name taken by an earlier listing that others could read.
    for (const bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "taken" : "fresh");
        if (taken) {
            std::ofstream(dir_ / "ListMail.txt") << "old";
            // The wide permissions are set explicitly because the process umask decides what a
            // newly created file gets. If the old file were merely rewritten, it would keep these
            // bits and the last check would fail.
            std::filesystem::permissions(
                dir_ / "ListMail.txt",
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                    std::filesystem::perms::group_read | std::filesystem::perms::others_read);
        }
        ScriptedServer server({Send("+OK\r\n"), Expect("UIDL\r\n"), Send("+OK\r\n1 abc\r\n.\r\n")});
        CPop pop = ClientFor(server);
        ASSERT_TRUE(pop.Connect(Value("127.0.0.1")));
        ASSERT_EQ(pop.ListMailIds().size(), 1u);
        EXPECT_TRUE(server.Finish());
        const auto perms = std::filesystem::status(dir_ / "ListMail.txt").permissions();
        // The mask limits the comparison to the read, write and execute bits; what remains must be
        // exactly read and write for the owner.
        EXPECT_EQ(perms & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
}

// Each request is a TOP with one body line, and the answer is cut into date, time, sender and
// subject followed by the message number. Values found in the header come back in lower case,
// while the substitutes such as "No Date" keep their capitals.
TEST(PopMailInfoTest, CutsDateTimeSenderAndSubjectFromTheHeader) {
    // The years are derived from today, so the first two cases stay on either side of the current
    // year as time passes. With the current year present the date takes eleven characters, the
    // time five after one skipped. Otherwise the date takes nine: "04 Mar 2021 10:20:30" gives "04
    // mar 20", skips the "2" and gives "1 10:".
    const std::string this_year = std::to_string(Date::Today().Year());
    const std::string other_year = std::to_string(Date::Today().Year() - 3);
    struct Case {
        std::string header;
        std::vector<std::string> expected;  // date, time, sender, subject
    };
    const std::vector<Case> cases = {
        {"Date: Tue, 04 Mar " + this_year +
             " 10:20:30 +0100\r\nFrom: \"Ann Lee\" <ann@x.org>\r\n"
             "Subject: Hello THERE\r\n",
         {"04 mar " + this_year, "10:20", "ann lee", "hello there"}},
        // The shorter layout is assumed in another year.
        {"Date: Tue, 04 Mar " + other_year + " 10:20:30 +0100\r\nFrom: <bob@x.org>\r\n",
         {"04 mar " + other_year.substr(0, 2), other_year.substr(3, 1) + " 10:", "bob@x.org",
          "No Subject"}},
        {"date: 4 Mar 2001\r\nfrom: carl@x.org\r\nsubject: Re: x\r\n",
         {"4 mar 2001", "", "carl@x.org", "re: x"}},
        {"X-Other: 1\r\n", {"No Date", "", "No Sender", "No Subject"}},
    };
    std::vector<Step> script = {Send("+OK\r\n")};
    // Message numbers start at 1, so case i is requested and answered as message i + 1, the same
    // number that must come back as the fifth element.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        script.push_back(Expect("TOP " + std::to_string(i + 1) + " 1\r\n"));
        script.push_back(Send("+OK\r\n" + cases[i].header + "\r\nfirst line\r\n.\r\n"));
    }
    script.push_back(Expect("TOP 9 1\r\n"));
    script.push_back(Send("-ERR no such message\r\n"));
    ScriptedServer server(script);
    CPop pop = ClientFor(server);
    ASSERT_TRUE(pop.Connect(Value("127.0.0.1")));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].header);
        const Array info = pop.GetMailInfo(Value(i + 1));
        ASSERT_EQ(info.size(), 5u);
        for (std::size_t field = 0; field < 4; ++field)
            EXPECT_EQ(info[field], Value(cases[i].expected[field])) << "field " << field + 1;
        EXPECT_EQ(info[4], Value(i + 1));
    }
    // A rejected TOP gives an empty array, not one filled with the "No ..." substitutes.
    EXPECT_TRUE(pop.GetMailInfo(Value(9)).empty());
    EXPECT_TRUE(server.Finish());
}

// The message has lines that start with one dot, with two, and one that is a lone dot. Stuffing
// turns that last one into "..", so it cannot be taken for the end of the reply, and the client
// has to undo this without changing another byte.
TEST(PopGetMailTest, FetchesALargeDotStuffedMessageByteForByteWithoutStatus) {
    std::string message =
        "Subject: dots\r\nFrom: ann@x.org\r\n\r\n.leading dot\r\n..two dots\r\n.\r\nmiddle\r\n";
    while (message.size() < 300000) message += "a body line of some length to fill the message\r\n";
    message += "..\r\nlast line\r\n";
    // The server stuffs every line that begins with a dot.
    std::string stuffed;
    // Copies line by line and puts one more dot before a line that starts with one: ".\r\n"
    // becomes "..\r\n". The loop relies on the message ending in CR LF; without it find would give
    // npos, and adding 2 would wrap round to 1.
    for (std::size_t start = 0; start < message.size();) {
        const std::size_t end = message.find("\r\n", start) + 2;
        if (message[start] == '.') stuffed += '.';
        stuffed.append(message, start, end - start);
        start = end;
    }
    std::vector<std::string> pieces = {"+OK message follows\r\n"};
    for (std::size_t at = 0; at < stuffed.size(); at += 65536)
        pieces.push_back(stuffed.substr(at, 65536));
    pieces.push_back(".\r\n");
    ScriptedServer server({Send("+OK\r\n"), Expect("RETR 1\r\n"), SendSplit(pieces, 20)});
    CPop pop = ClientFor(server);
    ASSERT_TRUE(pop.Connect(Value("127.0.0.1")));
    ASSERT_EQ(pop.TotalBytes(), 0u);  // no STAT before the fetch
    EXPECT_TRUE(pop.GetMail(Value(1)));
    EXPECT_TRUE(server.Finish());
    EXPECT_EQ(pop.ReplyString(), "+OK message follows\r\n");
    EXPECT_EQ(pop.ReceiveBytes, message.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of 300,000 characters.
    EXPECT_TRUE(pop.Email()->cRaw == message);
    EXPECT_EQ(pop.Email()->Subject(), "dots");
}

// The size in the status line is at most a hint: the end of the message is the terminator line
// alone. An announced size must neither cut the message short nor make the client wait or reserve
// space for more.
TEST(PopGetMailTest, RawFetchGivesTheMessageWhateverSizeTheServerAnnounces) {
    std::string message = "Subject: raw\r\n\r\n..stuffed\r\nbody\r\n";
    while (message.size() < 100000) message += "a line of the body\r\n";
    std::string unstuffed = message;
    // The search finds the one stuffed line, and the offset of 2 steps over its CR LF to the first
    // of the two dots. No filler line starts with a dot, so removing this one is the whole
    // unstuffing.
    unstuffed.erase(unstuffed.find("\r\n..") + 2, 1);
    // Exact, too small, too large (beyond what a reply may hold), and no size at all.
    const std::string statuses[] = {
        "+OK " + std::to_string(unstuffed.size()) + " octets\r\n",
        "+OK 12 octets\r\n",
        "+OK 999999999999 octets\r\n",
        "+OK message follows\r\n",
    };
    for (const std::string& status : statuses) {
        SCOPED_TRACE(status);
        ScriptedServer server(
            {Send("+OK\r\n"), Expect("RETR 3\r\n"),
             SendSplit({status, message.substr(0, 4000), message.substr(4000), ".\r\n"}, 5),
             Expect("RETR 4\r\n"), Send("-ERR gone\r\n")});
        CPop pop = ClientFor(server);
        ASSERT_TRUE(pop.Connect(Value("127.0.0.1")));
        std::string raw;
        ASSERT_TRUE(pop.GetRawMail(Value(3), raw));
        EXPECT_TRUE(raw == unstuffed);
        EXPECT_EQ(pop.ReceiveBytes, unstuffed.size());
        EXPECT_EQ(pop.ReplyString(), status);
        // The refused fetch uses the same connection, and ReceiveBytes goes back to 0 instead of
        // keeping the size of the message before.
        EXPECT_FALSE(pop.GetRawMail(Value(4), raw));
        EXPECT_EQ(pop.ReceiveBytes, 0u);
        EXPECT_TRUE(server.Finish());
    }
}

using PopRawStreamTest = SaveFolderTest;

// The line ".\r." begins just like the terminator but is none, so the client may not decide on
// ".\r" and has to hold such bytes back until the next ones arrive.
TEST_F(PopRawStreamTest, WritesTheUnstuffedBytesWhereverTheReceivesSplitThem) {
    // Stuffed lines at the very start, in the middle, and a long line, so that pieces end
    // inside "\r\n..", inside the terminator and inside a line without a line end.
    std::string stuffed = "..first\r\nStatus: kept, not the first line\r\n";
    while (stuffed.size() < 300000) stuffed += "..dotted\r\nplain line\r\n.\r.\r\n";
    stuffed += std::string(100000, 'x') + "\r\n...three\r\n";
    // Dots are undone behind a line end, so a CR LF is put in front to make the first line count
    // and is cut off afterwards: "\r\n..first" becomes "\r\n.first" and then ".first".
    const std::string message = UndoDotStuffing("\r\n" + stuffed).substr(2);
    ASSERT_NE(message, stuffed);
    const std::string reply = "+OK\r\n" + stuffed + ".\r\n";
    // Piece sizes that put receive boundaries at every offset of the patterns.
    for (const std::size_t piece : {1u, 2u, 3u, 4u, 5u, 7u, 4093u, 70001u}) {
        SCOPED_TRACE(piece);
        std::vector<std::string> parts;
        // A one-byte trickle of the whole reply takes too long: only its head trickles.
        const std::size_t trickled = piece < 8 ? 200 : reply.size();
        // The last piece is clipped to what is left: with 7 bytes a piece, 28 pieces cover 196 of
        // the 200 bytes and the last one has 4. The two large sizes run to the end of the reply,
        // so no rest is added for them.
        for (std::size_t at = 0; at < trickled; at += piece)
            parts.push_back(reply.substr(at, std::min(piece, trickled - at)));
        if (trickled < reply.size()) parts.push_back(reply.substr(trickled));
        ScriptedServer server({Send("+OK\r\n"), Expect("RETR 2\r\n"), SendSplit(parts, 0),
                               Expect("NOOP\r\n"), Send("+OK\r\n")});
        CPop pop = ClientFor(server);
        ASSERT_TRUE(pop.Connect(Value("127.0.0.1")));
        const auto saved = folder_ / "message.eml";
        ASSERT_TRUE(StreamRawToFile(pop, 2, saved)) << pop.ReplyString();
        EXPECT_TRUE(ReadFile(saved) == message);
        EXPECT_EQ(pop.ReceiveBytes, message.size());
        EXPECT_EQ(pop.ReplyString(), "+OK\r\n");
        // The conversation goes on behind the terminator.
        ASSERT_TRUE(pop.SendRemote(Value("NOOP\r\n")) && pop.RecvRemote());
        // Had the fetch left part of the terminator unread, that remainder would be taken for the
        // answer to NOOP and fail here.
        EXPECT_TRUE(pop.CheckReply());
        EXPECT_TRUE(server.Finish());
    }
}

// A status line is dropped whatever its case, but only as the very first line; the test above
// keeps one that stands second. A reply that consists of the terminator alone is a complete
// message of no bytes, and it is saved as an empty file.
TEST_F(PopRawStreamTest, DropsALeadingStatusLineAndSavesAnEmptyMessage) {
    const std::pair<std::string, std::string> cases[] = {
        {"+OK\r\nSTATUS: RO\r\nSubject: s\r\n\r\nbody\r\n.\r\n", "Subject: s\r\n\r\nbody\r\n"},
        {"+OK\r\n.\r\n", ""},
    };
    for (const auto& [reply, message] : cases) {
        SCOPED_TRACE(reply);
        ScriptedServer server({Send("+OK\r\n"), Expect("RETR 1\r\n"), Send(reply)});
        CPop pop = ClientFor(server);
        ASSERT_TRUE(pop.Connect(Value("127.0.0.1")));
        const auto saved = folder_ / "message.eml";
        ASSERT_TRUE(StreamRawToFile(pop, 1, saved));
        EXPECT_EQ(ReadFile(saved), message);
        EXPECT_TRUE(server.Finish());
    }
}

// The staged file takes over the name itself, so the link disappears and its target keeps its
// content.
TEST_F(PopRawStreamTest, ReplacesALinkAtTheNameWithoutWritingThroughIt) {
    ScriptedServer server({Send("+OK\r\n"), Expect("RETR 1\r\n"), Send("+OK\r\nbody\r\n.\r\n")});
    CPop pop = ClientFor(server);
    ASSERT_TRUE(pop.Connect(Value("127.0.0.1")));
    const auto target = folder_ / "target";
    { std::ofstream(target, std::ios::binary) << "target"; }
    const auto saved = folder_ / "message.eml";
    std::filesystem::create_symlink(target, saved);
    ASSERT_TRUE(StreamRawToFile(pop, 1, saved));
    EXPECT_FALSE(std::filesystem::is_symlink(saved));
    EXPECT_EQ(ReadFile(saved), "body\r\n");
    EXPECT_EQ(ReadFile(target), "target");
    EXPECT_TRUE(server.Finish());
}

// Whatever stops the fetch, the file already under the name must survive and no staged file may
// remain beside it. The cut inside the terminator, after ".\r", is the narrowest case: the body is
// complete but nothing proves it.
TEST_F(PopRawStreamTest, ACutRefusalOrOverlongMessageLeavesTheOldFileAlone) {
    std::string body;
    while (body.size() < 200000) body += "line of a message\r\n";
    struct Case {
        const char* name;
        std::vector<Step> answer;
        std::uint32_t max_reply = 0;
    };
    const Case cases[] = {
        {"cut in the middle", {Send("+OK\r\n" + body.substr(0, 100000)), Close()}},
        {"cut inside the terminator", {Send("+OK\r\n" + body + ".\r"), Close()}},
        {"refused", {Send("-ERR no such message\r\n")}},
        {"over the cap", {Send("+OK\r\n" + body + ".\r\n")}, 50000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> script = {Send("+OK\r\n"), Expect("RETR 1\r\n")};
        script.insert(script.end(), c.answer.begin(), c.answer.end());
        ScriptedServer server(script);
        CPop pop = ClientFor(server);
        // Zero stands for "leave the client's own limit". The last case sets 50,000 against a body
        // of at least 200,000 bytes.
        if (c.max_reply > 0) pop.MaxReplySize(Value(c.max_reply));
        ASSERT_TRUE(pop.Connect(Value("127.0.0.1")));
        const auto saved = folder_ / "message.eml";
        { std::ofstream(saved, std::ios::binary) << "old"; }
        EXPECT_FALSE(StreamRawToFile(pop, 1, saved));
        EXPECT_EQ(ReadFile(saved), "old");
        EXPECT_EQ(FolderNames(folder_), std::vector<std::string>{"message.eml"});
        // The result is not judged: a client that stops at the cap need not take the rest of the
        // reply.
        server.Finish();
    }
}

// GetMail returns true even when the server refuses the message, so callers have to look at
// ReceiveBytes, which is 0 then. Email still gives the very same object, as the comparison of the
// two pointers shows.
TEST(PopGetMailTest, DropsAStatusLineAndKeepsThePreviousMessageAfterARejection) {
    const std::string message = "Subject: first\r\n\r\nbody\r\n";
    ScriptedServer server({Send("+OK\r\n"), Expect("RETR 1\r\n"),
                           Send("+OK\r\nStatus: RO\r\n" + message + ".\r\n"), Expect("RETR 2\r\n"),
                           Send("-ERR no such message\r\n")});
    CPop pop = ClientFor(server);
    ASSERT_TRUE(pop.Connect(Value("127.0.0.1")));
    EXPECT_TRUE(pop.GetMail(Value(1)));
    EXPECT_EQ(pop.Email()->cRaw, message);
    const auto first = pop.Email();

    EXPECT_TRUE(pop.GetMail(Value(2)));
    EXPECT_EQ(pop.ReceiveBytes, 0u);
    EXPECT_EQ(pop.Email(), first);
    EXPECT_EQ(pop.ErrorMsg(), "-ERR no such message\r\n");
    EXPECT_TRUE(server.Finish());
}

TEST(PopMultiLineTest, DataCutOffBeforeTheTerminatorLineIsNoResult) {
    // The server goes away in the middle of the data: what came must not pass for the whole.
    struct Case {
        std::string command;
        std::string partial_reply;
        std::function<bool(CPop&)> fetched_nothing;
    };
    // The current message is remembered before the fetch, and ReceiveBytes and Email are read
    // after it; the order of the && operands matters here.
    const auto message_kept = [](CPop& pop) {
        const auto before = pop.Email();
        return pop.GetMail(Value(1)) && pop.ReceiveBytes == 0 && pop.Email() == before;
    };
    const std::vector<Case> cases = {
        {"RETR 1\r\n", "+OK\r\nSubject: cut\r\n\r\nthe first ha", message_kept},
        // Unstuffed, the last line would read as the terminator line.
        {"RETR 1\r\n", "+OK\r\nSubject: cut\r\n\r\n..\r\n", message_kept},
        {"LIST\r\n", "+OK 2 messages\r\n1 1536\r\n2 15",
         [](CPop& pop) { return pop.ListMail().empty(); }},
        {"TOP 1 1\r\n", "+OK\r\nSubject: cut\r\nDate: Tue, 04 M",
         [](CPop& pop) { return pop.GetMailInfo(Value(1)).empty(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + c.partial_reply);
        ScriptedServer server({Send("+OK\r\n"), Expect(c.command), Send(c.partial_reply), Close()});
        CPop pop = ClientFor(server);
        ASSERT_TRUE(pop.Connect(Value("127.0.0.1")));
        EXPECT_TRUE(c.fetched_nothing(pop));
        EXPECT_TRUE(server.Finish());
    }
}

// Message numbers are checked before they are sent: the script has no step for "1\r\nQUIT", so
// sending it would upset the QUIT exchange that follows. Disconnect takes a -ERR as well, since
// the session is over either way.
TEST(PopCommandTest, DeleteJudgesTheReplyAndDisconnectAcceptsAnyReply) {
    ScriptedServer server({Send("+OK\r\n"), Expect("DELE 2\r\n"), Send("+OK deleted\r\n"),
                           Expect("DELE 7\r\n"), Send("-ERR no such message\r\n"),
                           Expect("QUIT\r\n"), Send("-ERR odd but over\r\n"), Close()});
    CPop pop = ClientFor(server);
    ASSERT_TRUE(pop.Connect(Value("127.0.0.1")));
    EXPECT_TRUE(pop.DeleteMail(Value(2)));
    EXPECT_FALSE(pop.DeleteMail(Value(7)));
    EXPECT_FALSE(pop.DeleteMail(Value("1\r\nQUIT")));  // never sent
    EXPECT_TRUE(pop.Disconnect());
    EXPECT_TRUE(server.Finish());
    EXPECT_TRUE(pop.Close());
    EXPECT_TRUE(pop.Disconnect());  // no socket: nothing to end
}

// Creates the client by class name and reaches its properties by symbol. With the port left out of
// the arguments it falls back to kDefaultPort, and a value stored by name must show up in the
// typed getter.
TEST(PopRegistryTest, LateBoundCallsReachTheClient) {
    const ObjectPtr pop =
        CreateInstance(Symbol("CPop"), {Value("127.0.0.1"), Value("u"), Value("p")});
    ASSERT_TRUE(pop);
    EXPECT_EQ(std::static_pointer_cast<CPop>(pop)->RemotePort(), CPop::kDefaultPort);
    EXPECT_EQ(IVarPut(pop, Symbol("MailCount"), Value(5)), Value(5));
    EXPECT_EQ(std::static_pointer_cast<CPop>(pop)->MailCount(), 5u);
    EXPECT_TRUE(IVarGet(pop, Symbol("Email")).IsObject());
}

}  // namespace
}  // namespace tessel
