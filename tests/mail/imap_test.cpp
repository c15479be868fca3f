/*
 * Runs CImap through whole IMAP dialogues, each written as an ordered list of Send, Expect and
 * Close steps for a ScriptedServer that plays the other end. A test builds the script, points a
 * client at the server's port, logs on, makes its calls and then asks the server through Finish
 * whether the dialogue went as written. The tag counter nTag ties it all together: the expected
 * command lines contain the tags literally, so one command more or less in the client shifts the
 * tags of the commands after it. The last tests call the reply parsers directly, with no server.
 */
#include "tessel/mail/imap.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "mailbox_test_support.hpp"
#include "tessel/runtime/registry.hpp"

namespace tessel {
namespace {

using namespace test;

// The opening that most scripts share. It uses up tags 1001 (LOGIN) and 1002 (SELECT), so the
// first command a test adds after it must expect 1003.
std::vector<Step> ImapLogon() {
    return {Send("* OK IMAP ready\r\n"), Expect("1001 LOGIN \"joe\" \"s3cret\"\r\n"),
            Send("1001 OK logged in\r\n"), Expect("1002 SELECT \"inbox\"\r\n"),
            Send("* 3 EXISTS\r\n1002 OK [READ-WRITE] done\r\n")};
}

// A client of user "joe" with password "s3cret" that talks to the scripted server.
class ServerClient : public CImap {
  public:
    // The port is set after construction because CImap starts on its own fixed port, while the
    // scripted server listens on the one it reports. Nothing connects before Logon, so this is
    // early enough.
    explicit ServerClient(const ScriptedServer& server)
        : CImap(Value("127.0.0.1"), Value("joe"), Value("s3cret")) {
        RemotePort(Value(server.port()));
    }
};

// The literal of a FETCH reply, announced as a size and followed by the closing parenthesis.
std::string FetchReply(int tag, std::string_view item, std::string_view data) {
    // FetchReply(1003, "RFC822", "ab\r\n") gives "* 1 FETCH (RFC822 {4}\r\nab\r\n)\r\n1003 OK
    // FETCH done\r\n". The size counts the data bytes alone, without the parenthesis. The message
    // number is 1 whatever the test asked for; tests that fetch message 2 or 4 use this reply too,
    // so they also rely on the client not comparing that number.
    return "* 1 FETCH (" + std::string(item) + " {" + std::to_string(data.size()) + "}\r\n" +
           std::string(data) + ")\r\n" + std::to_string(tag) + " OK FETCH done\r\n";
}

TEST(ImapClientTest, StartsOnPort143WithTheInboxAndTag1001) {
    // The fourth argument, 110, is there to show that a port given at creation does not replace
    // the IMAP port.
    const ObjectPtr object =
        CreateInstance(Symbol("CImap"), {Value("127.0.0.1"), Value("u"), Value("p"), Value(110)});
    const auto imap = std::dynamic_pointer_cast<CImap>(object);
    ASSERT_TRUE(imap);
    EXPECT_EQ(imap->RemotePort(), CImap::kImapPort);
    EXPECT_EQ(imap->Mailbox(), "inbox");
    // The counter starts at 1000 and is raised before it is used, so the first prefix carries
    // 1001. The prefix includes the blank that separates the tag from the command.
    EXPECT_EQ(imap->GetPrefix(), "1001 ");
}

TEST(ImapLogonTest, LogsInAndSelectsPastUntaggedLines) {
    // The untagged lines and the tagged OK are sent as separate pieces. "* OK [ALERT] hi" contains
    // an OK but carries no tag, so the client must read on until a line starts with 1001; taking
    // the first OK as the answer would send SELECT too early.
    ScriptedServer server(
        {Send("* OK IMAP ready\r\n"), Expect("1001 LOGIN \"joe\" \"s3cret\"\r\n"),
         SendSplit({"* CAPABILITY IMAP4rev1\r\n* OK [ALERT] hi\r\n", "1001 OK logged in\r\n"}),
         Expect("1002 SELECT \"inbox\"\r\n"), Send("* 3 EXISTS\r\n1002 OK [READ-WRITE] done\r\n")});
    ServerClient imap(server);
    const auto socket = test::RecordSends(imap);
    EXPECT_TRUE(imap.Logon());
    EXPECT_TRUE(server.Finish());
    EXPECT_TRUE(imap.CheckReply());
    EXPECT_EQ(imap.nTag, 1002);
    // What is announced differs from what is sent: the server expects the real password in the
    // same command, while observers get "****" in place of the quoted argument.
    EXPECT_EQ(socket->announced.front(), "S: 1001 LOGIN \"joe\" ****\r\n");
}

TEST(ImapLogonTest, QuotesOrSendsLiteralsAndMasksThePassword) {
    // '"' and '\' are escaped; a password with 8-bit bytes and line ends goes as a literal
    // after the server's go-ahead.
    const std::string password = "p\xe4ss\r\nword";
    // The password is 10 bytes long, so the line ends in {10}. The client has to stop there until
    // the "+" line arrives. The CR LF after the password ends the command and is not counted in
    // the 10.
    ScriptedServer server(
        {Send("* OK ready\r\n"),
         Expect("1001 LOGIN \"jo\\\"e\\\\x\" {" + std::to_string(password.size()) + "}\r\n"),
         Send("+ go ahead\r\n"), Expect(password + "\r\n"), Send("1001 OK logged in\r\n")});
    ServerClient imap(server);
    // With an empty mailbox name Logon sends no SELECT, which is why the script ends at the LOGIN
    // answer.
    imap.Mailbox(Value(""));
    const auto socket = test::RecordSends(imap);
    EXPECT_TRUE(imap.Logon(Value("jo\"e\\x"), Value(password)));
    EXPECT_TRUE(server.Finish());
    // The size stays visible in the announced command, but the literal is masked as a whole. The
    // line end inside the password must not split it into two announced lines with one of them
    // readable.
    EXPECT_EQ(socket->announced,
              (std::vector<std::string>{
                  "S: 1001 LOGIN \"jo\\\"e\\\\x\" {" + std::to_string(password.size()) + "}\r\n",
                  "S: ****\r\n"}));
}

TEST(ImapLogonTest, NulInAnArgumentIsRefusedBeforeAnyOfTheCommandIsSent) {
    // The lengths 3 and 4 are given explicitly, as a std::string built from a plain char pointer
    // would stop at the NUL and the test would pass a harmless argument.
    for (const auto& [user, password] :
         {std::pair<std::string, std::string>{"joe", std::string("p\0w", 3)},
          std::pair<std::string, std::string>{std::string("jo\0e", 4), "pw"}}) {
        ScriptedServer server({Send("* OK ready\r\n")});
        ServerClient imap(server);
        EXPECT_FALSE(imap.Logon(Value(user), Value(password)));
        EXPECT_EQ(imap.Error(), kErrorInvalidArgument);
        EXPECT_TRUE(server.Finish());
        // The connection is made and the greeting read, yet not a byte goes out. In the first pair
        // only the password is bad, so both arguments have to be checked before the LOGIN line
        // with the user name is started.
        EXPECT_EQ(server.Received(), "");
    }
}

// Refused whole, or already at the go-ahead for a password sent as a literal.
TEST(ImapLogonTest, RejectedLoginSetsIncorrectPassword) {
    // In the literal case this tagged line arrives where "+" is expected. The client has to
    // recognise it as the final answer and not send the password; waiting on for a go-ahead would
    // hang.
    const std::string refusal = "1001 NO [AUTHENTICATIONFAILED] wrong\r\n";
    const std::string literal = "p\xe4ss";
    const struct {
        std::string password, login;
    } cases[] = {
        {"s3cret", "1001 LOGIN \"joe\" \"s3cret\"\r\n"},
        {literal, "1001 LOGIN \"joe\" {" + std::to_string(literal.size()) + "}\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.login);
        ScriptedServer server({Send("* OK ready\r\n"), Expect(c.login), Send(refusal)});
        ServerClient imap(server);
        EXPECT_FALSE(imap.Logon(Value("joe"), Value(c.password)));
        EXPECT_TRUE(server.Finish());
        EXPECT_EQ(imap.Error(), kErrorIncorrectPassword);
        EXPECT_EQ(imap.ErrorMsg(), refusal);
    }
}

TEST(ImapMailboxTest, StoresBeforeLogonAndSelectsAfter) {
    // A failed SELECT leaves an IMAP session with no mailbox selected, so going back to the old
    // one takes a command of its own. The refused change to "Archive" therefore costs two tags,
    // 1003 and 1004, and "Drafts" goes out as 1005.
    ScriptedServer server({Send("* OK ready\r\n"), Expect("1001 LOGIN \"joe\" \"s3cret\"\r\n"),
                           Send("1001 OK\r\n"), Expect("1002 SELECT \"Sent Items\"\r\n"),
                           Send("1002 OK\r\n"), Expect("1003 SELECT \"Archive\"\r\n"),
                           Send("1003 NO no such mailbox\r\n"),
                           // The refusal deselected the old mailbox: it is selected again.
                           Expect("1004 SELECT \"Sent Items\"\r\n"), Send("1004 OK\r\n"),
                           Expect("1005 SELECT \"Drafts\"\r\n"), Send("1005 OK\r\n")});
    ServerClient imap(server);
    EXPECT_EQ(imap.Mailbox(Value("Sent Items")), "Sent Items");  // nothing sent yet
    // Still the starting value: before a logon the setter takes no tag.
    EXPECT_EQ(imap.nTag, 1000);
    ASSERT_TRUE(imap.Logon());
    // The setter returns the mailbox now in effect, not the one asked for. A caller detects a
    // refusal by comparing the two.
    EXPECT_EQ(imap.Mailbox(Value("Archive")), "Sent Items");
    EXPECT_EQ(imap.ReplyString(), "1003 NO no such mailbox\r\n");  // the refusal, not the reselect
    EXPECT_EQ(imap.Mailbox(Value("")), "Sent Items");              // an empty name selects nothing
    EXPECT_EQ(imap.Mailbox(Value("Drafts")), "Drafts");
    EXPECT_TRUE(server.Finish());
}

// A name that is not plain ASCII goes in IMAP's own form (modified UTF-7); the property keeps
// the caller's name.
TEST(ImapMailboxTest, InternationalNamesGoInModifiedUtf7) {
    // The u-umlaut is U+00FC, the 16 bits 00000000 11111100. Cut into groups of six and padded
    // with zeros they are 0, 15 and 48, in base64 "APw", and "&" and "-" enclose them. The STATUS
    // command needs the same encoding as SELECT. Zero messages keep GetStatus from sending any
    // size fetch.
    ScriptedServer server({Send("* OK ready\r\n"), Expect("1001 LOGIN \"joe\" \"s3cret\"\r\n"),
                           Send("1001 OK\r\n"), Expect("1002 SELECT \"Entw&APw-rfe\"\r\n"),
                           Send("1002 OK\r\n"),
                           Expect("1003 STATUS \"Entw&APw-rfe\" (MESSAGES)\r\n"),
                           Send("* STATUS \"Entw&APw-rfe\" (MESSAGES 0)\r\n1003 OK\r\n")});
    ServerClient imap(server);
    imap.Mailbox(Value("Entw\xC3\xBCrfe"));
    ASSERT_TRUE(imap.Logon());
    EXPECT_TRUE(imap.GetStatus().IsString()) << imap.ReplyString();
    EXPECT_EQ(imap.Mailbox(), "Entw\xC3\xBCrfe");
    EXPECT_TRUE(server.Finish());
}

TEST(ImapMailboxTest, RefusedSelectWhoseReselectFailsHoldsNoMailbox) {
    ScriptedServer server({Send("* OK ready\r\n"), Expect("1001 LOGIN \"joe\" \"s3cret\"\r\n"),
                           Send("1001 OK\r\n"), Expect("1002 SELECT \"inbox\"\r\n"),
                           Send("1002 OK\r\n"), Expect("1003 SELECT \"Archive\"\r\n"),
                           Send("1003 NO no such mailbox\r\n"), Expect("1004 SELECT \"inbox\"\r\n"),
                           Send("1004 NO gone too\r\n")});
    ServerClient imap(server);
    ASSERT_TRUE(imap.Logon());
    // When the old mailbox cannot be selected again the property becomes empty, so it does not
    // name a mailbox the server no longer has open.
    EXPECT_EQ(imap.Mailbox(Value("Archive")), "");
    // The error stays that of the first refusal, 1003, because that is the answer to what the
    // caller asked for; the failed return to "inbox" must not overwrite it.
    EXPECT_EQ(imap.ErrorMsg(), "1003 NO no such mailbox\r\n");
    EXPECT_TRUE(server.Finish());
}

TEST(ImapStatusTest, CountsWithStatusAndSumsOneSizeFetchPerMessage) {
    // The count of 3 in the STATUS reply decides how many size fetches follow, one command per
    // message with tags 1004 to 1006. In the second reply the size comes after a nested pair of
    // parentheses, so it has to be found by its name and not by its position.
    ScriptedServer server(
        Script({ImapLogon(),
                {Expect("1003 STATUS \"inbox\" (MESSAGES)\r\n"),
                 Send("* STATUS \"inbox\" (MESSAGES 3)\r\n1003 OK STATUS done\r\n"),
                 Expect("1004 fetch 1 RFC822.SIZE\r\n"),
                 Send("* 1 FETCH (RFC822.SIZE 1200)\r\n1004 OK\r\n"),
                 // A server may put other items first (the flags of a message that changed).
                 Expect("1005 fetch 2 RFC822.SIZE\r\n"),
                 Send("* 2 FETCH (FLAGS (\\Seen) RFC822.SIZE 34)\r\n1005 OK\r\n"),
                 Expect("1006 fetch 3 RFC822.SIZE\r\n"), Send("1006 NO gone\r\n")}}));
    ServerClient imap(server);
    ASSERT_TRUE(imap.Logon());
    const Value status = imap.GetStatus();
    EXPECT_TRUE(server.Finish());
    // The result is the STATUS reply, although three fetches have replaced the last reply since;
    // GetStatus has to keep it before it sends them.
    EXPECT_EQ(status, Value("* STATUS \"inbox\" (MESSAGES 3)\r\n1003 OK STATUS done\r\n"));
    EXPECT_EQ(imap.MailCount(), 3u);
    // 1200 + 34 + 0. One refused fetch neither fails the call nor stops the sum.
    EXPECT_EQ(imap.TotalBytes(), 1234u);  // the refused fetch counts 0
}

TEST(ImapGetMailTest, ReadsLiteralsOfAnySizeExactly) {
    const std::string header = "Subject: literal test\r\nFrom: ann@x.org\r\n\r\n";
    // Body text that looks like the end of a FETCH reply must stay in the data.
    std::string body = "first\r\n)\r\n1004 OK fake\r\n";
    while (body.size() < 200000) body += "more body text in a long message\r\n";
    std::vector<std::string> body_pieces;
    const std::string body_reply = FetchReply(1004, "RFC822.TEXT", body);
    // The reply is slightly longer than 200000 bytes, which makes five pieces, the last one short
    // because substr stops at the end. The cuts all fall inside the literal, so it has to be
    // collected over several receives.
    for (std::size_t at = 0; at < body_reply.size(); at += 50000)
        body_pieces.push_back(body_reply.substr(at, 50000));
    ScriptedServer server(Script(
        {ImapLogon(),
         {Expect("1003 fetch 1 RFC822.HEADER\r\n"), Send(FetchReply(1003, "RFC822.HEADER", header)),
          Expect("1004 fetch 1 RFC822.TEXT\r\n"), SendSplit(body_pieces, 20)}}));
    ServerClient imap(server);
    ASSERT_TRUE(imap.Logon());
    EXPECT_TRUE(imap.GetMail(Value(1)));
    EXPECT_TRUE(server.Finish());
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of 200000 bytes each.
    EXPECT_TRUE(imap.Email()->cRaw == header + body);
    EXPECT_EQ(imap.Email()->Subject(), "literal test");
    // The data went to the message; the reply keeps its lines around it.
    EXPECT_EQ(imap.ReplyString(), "* 1 FETCH (RFC822.TEXT {" + std::to_string(body.size()) +
                                      "}\r\n)\r\n1004 OK FETCH done\r\n");
}

// The receive notification carries the whole reply, short or long (a long one is not copied
// for it); the reply is the same afterwards.
TEST(ImapGetMailTest, ReceiveNotificationCarriesTheWholeReplyOfAnySize) {
    const std::string header = "Subject: notes\r\n\r\n";
    // 100 bytes and 3 MiB (3 << 20 = 3145728), one size for each of the two ways a reply is handed
    // to the notification.
    for (const std::size_t size : {std::size_t{100}, std::size_t{3} << 20}) {
        SCOPED_TRACE(size);
        const std::string body(size, 'b');
        const std::string body_reply = FetchReply(1004, "RFC822.TEXT", body);
        ScriptedServer server(Script(
            {ImapLogon(),
             {Expect("1003 fetch 1 RFC822.HEADER\r\n"),
              Send(FetchReply(1003, "RFC822.HEADER", header)),
              Expect("1004 fetch 1 RFC822.TEXT\r\n"), Send(body_reply)}}));
        RecordingClient<CImap> imap(Value("127.0.0.1"), Value("joe"), Value("s3cret"));
        imap.RemotePort(Value(server.port()));
        ASSERT_TRUE(imap.Logon());
        ASSERT_TRUE(imap.GetMail(Value(1)));
        EXPECT_TRUE(server.Finish());
        ASSERT_FALSE(imap.notes.empty());
        // The last note belongs to the text fetch. It has the literal in its place, unlike
        // ReplyString after a fetch, from which the data has been taken out.
        EXPECT_TRUE(imap.notes.back() == "41 RR: " + body_reply);
        // Counts the whole reply including its protocol lines. A fetch streamed to a file counts
        // the message bytes alone.
        EXPECT_EQ(imap.ReceiveBytes, body_reply.size());
        EXPECT_TRUE(imap.Email()->cRaw == header + body);
    }
}

TEST(ImapGetMailTest, HeaderAndTextAreJoinedWithAndWithoutALiteral) {
    const std::string header = "Subject: raw\r\n\r\n";
    // A header longer than the room kept after a literal makes the joined text grow.
    const std::string long_header = "X-Long: " + std::string(100000, 'h') + "\r\n" + header;
    const struct {
        const char* name;
        std::string header;
        std::string body_reply;
        std::string body;
    } cases[] = {
        {"literal", header, FetchReply(1004, "RFC822.TEXT", "body\r\n"), "body\r\n"},
        {"long header", long_header, FetchReply(1004, "RFC822.TEXT", "b\r\n"), "b\r\n"},
        {"quoted text", header, "* 1 FETCH (RFC822.TEXT\r\ntext\r\n)\r\n1004 OK done\r\n",
         "text\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(
            Script({ImapLogon(),
                    {Expect("1003 fetch 2 RFC822.HEADER\r\n"),
                     Send(FetchReply(1003, "RFC822.HEADER", c.header)),
                     Expect("1004 fetch 2 RFC822.TEXT\r\n"), Send(c.body_reply)}}));
        ServerClient imap(server);
        ASSERT_TRUE(imap.Logon());
        EXPECT_TRUE(imap.GetMail(Value(2)));
        EXPECT_TRUE(server.Finish());
        // Header and text are joined with nothing between them: the blank line that separates them
        // is already the end of the fetched header.
        EXPECT_TRUE(imap.Email()->cRaw == c.header + c.body);
    }
}

TEST(ImapGetMailTest, RawFetchTakesTheWholeMessageInOneFetch) {
    const std::string message = "Subject: raw\r\n\r\nbody\r\n";
    ScriptedServer server(
        Script({ImapLogon(),
                {Expect("1003 fetch 4 RFC822\r\n"), Send(FetchReply(1003, "RFC822", message)),
                 Expect("1004 fetch 5 RFC822\r\n"), Send("1004 NO gone\r\n")}}));
    ServerClient imap(server);
    ASSERT_TRUE(imap.Logon());
    std::string raw;
    ASSERT_TRUE(imap.GetRawMail(Value(4), raw));
    EXPECT_EQ(raw, message);
    // As with GetMail, the data is cut out of the reply, and the announced size stays as a trace
    // of it.
    EXPECT_EQ(imap.ReplyString(), "* 1 FETCH (RFC822 {" + std::to_string(message.size()) +
                                      "}\r\n)\r\n1003 OK FETCH done\r\n");
    EXPECT_FALSE(imap.GetRawMail(Value(5), raw));
    EXPECT_TRUE(server.Finish());
}

class ImapRawStreamTest : public SaveFolderTest {
  protected:
    // Read in binary so that CR LF pairs are compared as they were written. A file that is absent
    // gives an empty string, which differs from both the messages and the "old" text expected
    // here.
    std::string Saved() const {
        std::ifstream in(folder_ / "message.eml", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(ImapRawStreamTest, WritesTheLiteralBytesAsTheyArrive) {
    // Bytes that look like reply lines inside the literal stay data.
    std::string message = "Subject: raw\r\n\r\n1003 OK not the end\r\n* 2 FETCH {5}\r\n";
    while (message.size() < 600000) message += "..a line, its dots kept\r\n";
    const std::string reply = FetchReply(1003, "RFC822", message);
    const std::string literal_line = "* 1 FETCH (RFC822 {" + std::to_string(message.size()) + "}\r\n";
    // One write; the literal line and the data in the same receive; pieces cutting everywhere.
    const std::vector<std::vector<std::string>> splits = {
        {reply},
        {literal_line.substr(0, 10), reply.substr(10, 5000), reply.substr(5010)},
        {literal_line, message.substr(0, 3), message.substr(3) + ")\r\n1003 OK",
         " FETCH done\r\n"},
    };
    for (const auto& parts : splits) {
        SCOPED_TRACE(parts.size());
        ScriptedServer server(Script({ImapLogon(),
                                      {Expect("1003 fetch 4 RFC822\r\n"), SendSplit(parts, 5),
                                       Expect("1004 NOOP\r\n"), Send("1004 OK\r\n")}}));
        ServerClient imap(server);
        ASSERT_TRUE(imap.Logon());
        ASSERT_TRUE(StreamRawToFile(imap, 4, folder_ / "message.eml")) << imap.ReplyString();
        EXPECT_TRUE(Saved() == message);
        // Only the literal counts here, neither its announcement nor the closing lines.
        EXPECT_EQ(imap.ReceiveBytes, message.size());
        EXPECT_EQ(imap.ReplyString(), literal_line + ")\r\n1003 OK FETCH done\r\n");
        // A further command shows that the stream was read to the exact end of the reply. Bytes
        // left over would be taken for the answer to 1004.
        EXPECT_TRUE(imap.ClientCommand(Value("NOOP")));
        EXPECT_TRUE(server.Finish());
    }
}

TEST_F(ImapRawStreamTest, ACutOrRefusedFetchLeavesTheOldFileAlone) {
    const std::string message(300000, 'm');
    const std::string reply = FetchReply(1003, "RFC822", message);
    // The second case drops the last 10 bytes, which leaves "1003 OK FE": all data is there and
    // even an OK, but no finished line. In the third the data is complete and the server still
    // says NO. So neither a full literal nor the start of a tagged line may count as success.
    const std::pair<const char*, std::vector<Step>> cases[] = {
        {"cut in the literal", {Send(reply.substr(0, 150000)), Close()}},
        {"cut before the tagged line", {Send(reply.substr(0, reply.size() - 10)), Close()}},
        {"tagged NO after the data",
         {Send(reply.substr(0, reply.size() - std::string("1003 OK FETCH done\r\n").size()) +
               "1003 NO failed\r\n")}},
        {"refused", {Send("1003 BAD no such message\r\n")}},
    };
    for (const auto& [name, answer] : cases) {
        SCOPED_TRACE(name);
        ScriptedServer server(Script({ImapLogon(), {Expect("1003 fetch 4 RFC822\r\n")}, answer}));
        ServerClient imap(server);
        ASSERT_TRUE(imap.Logon());
        { std::ofstream(folder_ / "message.eml", std::ios::binary) << "old"; }
        EXPECT_FALSE(StreamRawToFile(imap, 4, folder_ / "message.eml"));
        // The old content survives even when 150000 new bytes have arrived, so the target may be
        // replaced only after the tagged OK.
        EXPECT_EQ(Saved(), "old");
        // No partly written file may stay behind next to the target.
        EXPECT_EQ(FolderNames(folder_), std::vector<std::string>{"message.eml"});
        server.Finish();
    }
}

TEST(ImapGetMailTest, FailedFetchKeepsThePreviousMessage) {
    const std::string header = "Subject: half\r\n\r\n";
    const std::vector<Step> header_fetched = {Expect("1003 fetch 9 RFC822.HEADER\r\n"),
                                              Send(FetchReply(1003, "RFC822.HEADER", header)),
                                              Expect("1004 fetch 9 RFC822.TEXT\r\n")};
    // The failures come one step later each time: at the header, at the text, and inside the
    // text's literal. In the last, 500 bytes are announced and only 23 follow, among them a line
    // that reads like the tagged OK. The closed connection has to fail the fetch.
    const std::pair<const char*, std::vector<Step>> cases[] = {
        {"header refused",
         {Expect("1003 fetch 9 RFC822.HEADER\r\n"), Send("1003 BAD no such message\r\n")}},
        {"body refused", Script({header_fetched, {Send("1004 NO gone\r\n")}})},
        // The body looks like a completed fetch, but the literal is cut off.
        {"body cut off",
         Script(
             {header_fetched,
              {Send("* 9 FETCH (RFC822.TEXT {500}\r\nbody\r\n)\r\n1004 OK done\r\n"), Close()}})},
    };
    for (const auto& [name, steps] : cases) {
        SCOPED_TRACE(name);
        ScriptedServer server(Script({ImapLogon(), steps}));
        ServerClient imap(server);
        ASSERT_TRUE(imap.Logon());
        const auto before = imap.Email();
        EXPECT_FALSE(imap.GetMail(Value(9)));
        EXPECT_TRUE(server.Finish());
        // The same object as before, not an equal one: a new message is put in place only once
        // both header and text are in, so a header fetched without its text is not seen.
        EXPECT_EQ(imap.Email(), before);
    }
}

TEST(ImapCommandTest, ChecksFiveDigitTagsWhole) {
    ScriptedServer server(Script({ImapLogon(),
                                  {Expect("10000 NOOP\r\n"), Send("10000 OK done\r\n"),
                                   Expect("10001 NOOP\r\n"), Send("* 1 EXISTS\r\n10001 NO\r\n")}}));
    ServerClient imap(server);
    ASSERT_TRUE(imap.Logon());
    // The next tag is 10000, the first with five digits. Code that compares or cuts a fixed four
    // characters would misread the answer, taking "0 OK" for the status.
    imap.nTag = 9999;
    EXPECT_TRUE(imap.ClientCommand(Value("NOOP")));
    // The tagged NO gives false even though an untagged line comes before it.
    EXPECT_FALSE(imap.ClientCommand(Value("NOOP")));
    EXPECT_FALSE(imap.ClientCommand(Value("")));  // nothing sent
    EXPECT_TRUE(server.Finish());
}

TEST(ImapCommandTest, ClientCommandNeedsALogon) {
    CImap imap(Value("127.0.0.1"), Value("joe"), Value("pw"));
    EXPECT_FALSE(imap.ClientCommand(Value("NOOP")));
    // The command is turned down before a tag is taken, so a later logon still starts with 1001.
    EXPECT_EQ(imap.nTag, 1000);
}

TEST(ImapCommandTest, DeleteOnlyFlagsAndLogoutClosesTheSocket) {
    // DeleteMail sends a store command that sets the flag, and the next command is already LOGOUT:
    // the client sends no EXPUNGE of its own.
    ScriptedServer server(
        Script({ImapLogon(),
                {Expect("1003 store 2 +flags \\deleted\r\n"),
                 Send("* 2 FETCH (FLAGS (\\Deleted))\r\n1003 OK\r\n"), Expect("1004 LOGOUT\r\n"),
                 Send("* BYE logging out\r\n1004 OK LOGOUT done\r\n"), Close()}}));
    ServerClient imap(server);
    ASSERT_TRUE(imap.Logon());
    EXPECT_TRUE(imap.DeleteMail(Value(2)));
    EXPECT_TRUE(imap.Disconnect());
    EXPECT_TRUE(server.Finish());
    EXPECT_EQ(imap.nProtocolState, CImap::kStateLoggedOff);
    EXPECT_FALSE(imap.lOpen);
    // A second call on a closed client succeeds without sending anything, so callers may
    // disconnect without checking the state first.
    EXPECT_TRUE(imap.Disconnect());
}

TEST(ImapCommandTest, PopListingsSentToAnImapServerGiveEmptyArrays) {
    // These calls send POP3 commands under IMAP tags. Each BAD answer has to be read to its end
    // and turned into an empty array, or the next call would find the wrong tag.
    ScriptedServer server(
        Script({ImapLogon(),
                {Expect("1003 LIST\r\n"), Send("1003 BAD unknown command\r\n"),
                 Expect("1004 UIDL\r\n"), Send("1004 BAD unknown command\r\n"),
                 Expect("1005 TOP 1 1\r\n"), Send("1005 BAD unknown command\r\n")}}));
    ServerClient imap(server);
    ASSERT_TRUE(imap.Logon());
    EXPECT_TRUE(imap.ListMail().empty());
    EXPECT_TRUE(imap.ListMailIds().empty());
    EXPECT_TRUE(imap.GetMailInfo(Value(1)).empty());
    EXPECT_TRUE(server.Finish());
}

// The using-declarations make the two parsers public, so the test can call them on reply texts
// without a connection.
class ImapExtractProbe : public CImap {
  public:
    using CImap::__FetchExtract;
    using CImap::__FetchToken;
};

TEST(ImapExtractTest, TakesTheLiteralOrTheTextBeforeTheClosingTag) {
    // The probe has sent no command, so its counter is still 1000; the tagged lines below carry
    // that number.
    const ImapExtractProbe probe;
    struct Case {
        std::string reply;
        std::string data;
    };
    // A size of 0 is a valid literal and gives empty data, not the text up to the parenthesis. An
    // untagged line about something else may come first and has to be passed over.
    const Case cases[] = {
        {"* 5 EXISTS\r\n* 1 FETCH (RFC822.TEXT {4}\r\nab\r\n)\r\n1000 OK\r\n", "ab\r\n"},
        {"* 1 FETCH (RFC822.TEXT {0}\r\n)\r\n1000 OK\r\n", ""},
        {"* 1 FETCH (RFC822.TEXT\r\nplain)\r\n1000 OK\r\n", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(probe.__FetchExtract(c.reply), c.data) << c.reply;
    // The opening mark is found whatever its case, and the blank after it stays in the result.
    // With no closing mark the rest of the text is taken; with no opening mark the result is
    // empty.
    EXPECT_EQ(probe.__FetchToken("(messages 12)", "(MESSAGES", ")"), " 12");
    EXPECT_EQ(probe.__FetchToken("(MESSAGES 12", "(MESSAGES", ")"), " 12");
    EXPECT_EQ(probe.__FetchToken("nothing", "(MESSAGES", ")"), "");
}

}  // namespace
}  // namespace tessel
