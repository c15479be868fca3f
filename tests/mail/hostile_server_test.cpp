// The mail clients against servers that cut, trickle, lie or never stop: every call ends within
// its budget with a false result, holds no more than its caps, and keeps nothing as if complete.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mailbox_test_support.hpp"
#include "support/hostile_server.hpp"
#include "tessel/mail/imap.hpp"
#include "tessel/mail/pop.hpp"
#include "tessel/mail/smtp.hpp"
#include "tessel/platform/socket/socket.hpp"

namespace tessel {
namespace {

using namespace test;
namespace wsa = platform::wsa;

// ---- SMTP -----------------------------------------------------------------------------------

std::shared_ptr<CSmtp> SmtpClient(const ScriptedServer& server) {
    // The addresses and the domain name here are the ones the scripted server expects word for
    // word in SmtpUpToData, so a change on one side needs the same change on the other.
    auto email = std::make_shared<CEmail>();
    email->FromAddress(Value("me@here.test"));
    email->cDestList = "you@there.test";
    email->cRaw = "Subject: hi\r\n\r\nbody\r\n";
    auto smtp = std::make_shared<CSmtp>(Value(email), Value("127.0.0.1"), Value(server.port()));
    smtp->DomainName(Value("client.test"));
    UseShortTimeouts(*smtp);
    return smtp;
}

// The server's half of a conversation up to the end of the message. The last step reads until the
// line with a single period, so the answer to the data can be chosen by each test.
std::vector<Step> SmtpUpToData() {
    return {Send("220 mx.test ESMTP\r\n"),         Expect("HELO client.test\r\n"),
            Send("250 mx.test\r\n"),               Expect("MAIL FROM:<me@here.test>\r\n"),
            Send("250 2.1.0 Ok\r\n"),              Expect("RCPT TO:<you@there.test>\r\n"),
            Send("250 2.1.5 Ok\r\n"),              Expect("DATA\r\n"),
            Send("354 End data with <CR><LF>.<CR><LF>\r\n"), ReadUntil("\r\n.\r\n")};
}

// Counted from zero: the greeting is 0, the 354 is 4, and the 250 that accepts the message is 5.
// The 221 after QUIT is therefore 6.
constexpr std::size_t kSmtpDataReply = 5;  // answers: greeting, HELO, MAIL, RCPT, DATA, data

std::vector<Step> SmtpConversation() {
    return Script({SmtpUpToData(),
                   {Send("250 2.0.0 Ok: queued\r\n"), Expect("QUIT\r\n"), Send("221 Bye\r\n")}});
}

TEST(SmtpHostileServer, ConversationCutAnywhereBeforeTheDataIsAcceptedIsNoSuccess) {
    // The 0 lets cuts start in the very first answer, as SendMail goes through the whole
    // conversation itself.
    ForEachCut(SmtpConversation(), 0, [](const ScriptedServer& server, const Cut& cut) {
        const auto smtp = SmtpClient(server);
        bool sent = false;
        EXPECT_LT(TimeOf([&] { sent = smtp->SendMail(); }), kCallBound);
        // Only a whole 2xx answer to the data makes the message sent; QUIT does not matter.
        EXPECT_EQ(sent, cut.answer > kSmtpDataReply);
        if (!sent) {
            EXPECT_NE(smtp->Error(), 0u);
        }
    });
}

// The greeting is good, so the step that fails is the answer to HELO. Silence and trickling end in
// a timeout, while a close by the server is reported as a shutdown. "250" without its line end is
// not a reply, even though the code can already be read.
TEST(SmtpHostileServer, ReplyThatNeverBecomesWholeFailsItsStep) {
    struct Case {
        const char* name;
        std::vector<Step> after_greeting;
        std::uint32_t error;
    };
    // In the trickling case bytes keep coming, so a time limit that began anew with each receive
    // would not run out. The budget has to cover the whole reply.
    const Case cases[] = {
        {"silent server", {Pause(5000)}, wsa::kTimedOut},
        {"250 without its line end, then silence", {Send("250"), Pause(5000)}, wsa::kTimedOut},
        {"250 without its line end, then a close", {Send("250"), Close()}, wsa::kShutDown},
        {"trickling reply", {SendTrickled(LongLine("250 mx.test", 150), kTrickleMs)},
         wsa::kTimedOut},
        {"multi-line reply that stops half way",
         {Send("250-mx.test\r\n250-PIPELINING\r\n"), Pause(5000)},
         wsa::kTimedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(
            Script({{Send("220 mx.test ESMTP\r\n"), Expect("HELO client.test\r\n")},
                    c.after_greeting}));
        const auto smtp = SmtpClient(server);
        // Starts with the opposite of the expected result, so the check below rests on what the
        // call returned.
        bool connected = true;
        EXPECT_LT(TimeOf([&] { connected = smtp->Connect(); }), kCallBound);
        EXPECT_FALSE(connected);
        EXPECT_EQ(smtp->Error(), c.error);
        smtp->Close();
        EXPECT_TRUE(server.Finish());
    }
}

// The server has read the whole message here, but without a complete answer the client cannot know
// that it was accepted, so the send counts as failed.
TEST(SmtpHostileServer, TricklingAnswerToTheDataFailsTheSendWithinTheBudget) {
    ScriptedServer server(
        Script({SmtpUpToData(), {SendTrickled(LongLine("250 2.0.0 Ok", 150), kTrickleMs)}}));
    const auto smtp = SmtpClient(server);
    bool sent = true;
    EXPECT_LT(TimeOf([&] { sent = smtp->SendMail(); }), kCallBound);
    EXPECT_FALSE(sent);
    EXPECT_EQ(smtp->Error(), wsa::kTimedOut);
    EXPECT_TRUE(server.Finish());
}

TEST(SmtpHostileServer, EndlessMultiLineReplyStopsAtTheLineCap) {
    // Each line has 31 bytes, far below the cap of 1024, so it is the sum that counts: 33 lines
    // make 1023 bytes and still fit, and the 34th goes past. The 250- form announces a further
    // line each time, so the reply has no end of its own.
    std::string endless;
    while (endless.size() < 8192) endless += "250-this reply goes on and on\r\n";
    ScriptedServer server({Send("220 mx.test ESMTP\r\n"), Expect("HELO client.test\r\n"),
                           Send(endless), Pause(5000)});
    const auto smtp = SmtpClient(server);
    // The setter returns the value now in force. It has to be set before Connect, which already
    // reads the long reply to HELO.
    EXPECT_EQ(smtp->MaxLineSize(Value(1024)), 1024u);
    EXPECT_FALSE(smtp->Connect());
    EXPECT_EQ(smtp->Error(), wsa::kMessageSize);
    EXPECT_EQ(smtp->ErrorMsg(), "Reply longer than 1024 bytes: not taken\r\n");
    smtp->Close();
    EXPECT_TRUE(server.Finish());
}

// ---- POP3 -----------------------------------------------------------------------------------

std::vector<Step> PopLogon() {
    return {Send("+OK POP3 ready\r\n"), Expect("USER joe\r\n"), Send("+OK\r\n"),
            Expect("PASS s3cret\r\n"), Send("+OK logged in\r\n")};
}
// The greeting and the answers to USER and PASS. ForEachCut gets this number so that cuts start
// behind them and Logon succeeds in every round.
constexpr std::size_t kPopLogonAnswers = 3;

// The message as it travels, with the period of ".dot" doubled and without the closing period
// line. It has 325 bytes on the wire.
const std::string kMessage = "Subject: cut\r\n\r\n" + std::string(300, 'm') + "\r\n..dot\r\n";

// The status line, the message and the closing period line are separate answers. Cuts can thus
// fall between them too, such as after a message that has all its text but lacks its end.
std::vector<Step> PopRetr() {
    return Script({PopLogon(),
                   {Expect("RETR 1\r\n"), Send("+OK message follows\r\n"), Send(kMessage),
                    Send(".\r\n")}});
}

std::unique_ptr<CPop> PopClient(const ScriptedServer& server) {
    auto pop = std::make_unique<CPop>(Value("127.0.0.1"), Value("joe"), Value("s3cret"),
                                      Value(server.port()));
    UseShortTimeouts(*pop);
    return pop;
}

// A fetch that failed keeps no message: nothing counted, the previous message in place.
void ExpectNoMessageKept(const CPop& pop, const std::shared_ptr<CEmail>& before) {
    EXPECT_EQ(pop.ReceiveBytes, 0u);
    // Compares pointers: the client must still hold the same object, not merely a message with
    // equal content.
    EXPECT_EQ(pop.Email(), before);
}

TEST(PopHostileServer, RetrCutAnywhereKeepsNoMessage) {
    ForEachCut(PopRetr(), kPopLogonAnswers, [](const ScriptedServer& server, const Cut&) {
        const auto pop = PopClient(server);
        ASSERT_TRUE(pop->Logon());
        // Taken after Logon and before the fetch, so a replaced message shows up as a different
        // pointer.
        const std::shared_ptr<CEmail> before = pop->Email();
        // GetMail returns true here even though the fetch was cut. For CPop the outcome has to be
        // read from ReceiveBytes and Email().
        EXPECT_LT(TimeOf([&] { EXPECT_TRUE(pop->GetMail(Value(1))); }), kCallBound);
        ExpectNoMessageKept(*pop, before);
    });
    // The whole conversation, for contrast: the message is taken.
    ScriptedServer server(PopRetr());
    const auto pop = PopClient(server);
    ASSERT_TRUE(pop->Logon());
    EXPECT_TRUE(pop->GetMail(Value(1)));
    // 325 bytes on the wire become 324, and the closing period line is not counted.
    EXPECT_EQ(pop->ReceiveBytes, kMessage.size() - 1);  // "..dot" unstuffed
    EXPECT_TRUE(server.Finish());
}

TEST(PopHostileServer, TricklingStatusOrDataEndsTheFetchWithinTheBudget) {
    // The two cases meet different rules. A status line has to be whole within the reply budget.
    // Data may run on past it as long as enough arrives, which 400 bytes in small pieces do not
    // achieve.
    const struct {
        const char* name;
        std::vector<Step> answer;
    } cases[] = {
        {"status line", {SendTrickled(LongLine("+OK", 150), kTrickleMs)}},
        // Data may take longer than a reply but must keep above 1 KB a budget.
        {"data", {Send("+OK\r\n"), SendTrickled(std::string(400, 'd'), kTrickleMs / 4, 1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(Script({PopLogon(), {Expect("RETR 1\r\n")}, c.answer}));
        const auto pop = PopClient(server);
        ASSERT_TRUE(pop->Logon());
        const std::shared_ptr<CEmail> before = pop->Email();
        EXPECT_LT(TimeOf([&] { pop->GetMail(Value(1)); }), kCallBound);
        ExpectNoMessageKept(*pop, before);
        EXPECT_EQ(pop->Error(), wsa::kTimedOut);
        EXPECT_TRUE(server.Finish());
    }
}

TEST(PopHostileServer, SlowButSteadyDataIsTakenPastTheReplyBudget) {
    // 12 KB in 800 ms against a budget of 300 ms: every window brings more than 1 KB.
    std::vector<std::string> parts(8, std::string(1498, 'm') + "\r\n");
    // The end mark travels with the last part, so the message is complete only after all eight
    // have come.
    parts.back() += ".\r\n";
    ScriptedServer server(
        Script({PopLogon(), {Expect("RETR 1\r\n"), Send("+OK\r\n"), SendSplit(parts, 100)}}));
    const auto pop = PopClient(server);
    ASSERT_TRUE(pop->Logon());
    EXPECT_TRUE(pop->GetMail(Value(1)));
    // Each part is 1498 characters and a line end, 1500 bytes, which makes 12000. The closing
    // period line is left out of the count.
    EXPECT_EQ(pop->ReceiveBytes, 8 * 1500u);
    EXPECT_EQ(pop->Error(), 0u);
    EXPECT_TRUE(server.Finish());
}

TEST(PopHostileServer, RepliesOverTheirCapEndTheStepAndTheConversation) {
    std::string listing = "+OK\r\n";
    // Builds a listing of at least 6000 bytes from very short lines, so it breaks the cap on the
    // whole reply and not the one on a line.
    for (int n = 1; listing.size() < 6000; ++n) listing += std::to_string(n) + " 1234\r\n";
    const struct {
        const char* name;
        std::vector<Step> answer;
        // The three calls report success in different ways, so each case turns its own into a
        // bool: a message taken, a list that is not empty, or a status that is a string.
        std::function<bool(CPop&)> call;  // true when the call reported success
    } cases[] = {
        {"message over MaxReplySize",
         {Expect("RETR 1\r\n"), Send("+OK\r\n" + std::string(6000, 'm') + "\r\n.\r\n")},
         [](CPop& pop) {
             // The return value of GetMail does not show the failure, so the case looks at what
             // the client kept.
             const auto before = pop.Email();
             pop.GetMail(Value(1));
             return pop.Email() != before || pop.ReceiveBytes != 0;
         }},
        {"listing over MaxReplySize",
         {Expect("LIST\r\n"), Send(listing + ".\r\n")},
         [](CPop& pop) { return !pop.ListMail().empty(); }},
        {"endless status line",
         {Expect("STAT\r\n"), Send("+OK " + std::string(6000, '9')), Pause(5000)},
         [](CPop& pop) { return pop.GetStatus().IsString(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(Script({PopLogon(), c.answer}));
        const auto pop = PopClient(server);
        // The two caps differ so that each case meets a known one. The message and the listing go
        // past 4096 bytes in all, while the status line has no line end and goes past 1024.
        pop->MaxReplySize(Value(4096));
        pop->MaxLineSize(Value(1024));
        ASSERT_TRUE(pop->Logon());
        EXPECT_FALSE(c.call(*pop));
        EXPECT_EQ(pop->Error(), wsa::kMessageSize);
        EXPECT_NE(pop->ErrorMsg().find("bytes: not taken"), std::string::npos) << pop->ErrorMsg();
        // The rest of the reply is still on its way: the conversation is over.
        EXPECT_FALSE(pop->DeleteMail(Value(1)));
        EXPECT_TRUE(server.Finish());
    }
}

// Needs no server, as the caps are only read and set. Called without an argument, each method
// returns the current value.
TEST(PopHostileServer, CapsTakeOnlyNumbersAboveZero) {
    CPop pop(Value("127.0.0.1"));
    EXPECT_EQ(pop.MaxReplySize(), CMailAbstract::kDefaultMaxReplySize);
    EXPECT_EQ(pop.MaxLineSize(), CMailAbstract::kDefaultMaxLineSize);
    // Zero and text that is no number are ignored without an error: the default stays in force and
    // is what the call returns.
    EXPECT_EQ(pop.MaxReplySize(Value(0)), CMailAbstract::kDefaultMaxReplySize);
    EXPECT_EQ(pop.MaxLineSize(Value("big")), CMailAbstract::kDefaultMaxLineSize);
    EXPECT_EQ(pop.MaxReplySize(Value(1 << 20)), 1u << 20);
}

// ---- IMAP -----------------------------------------------------------------------------------

std::vector<Step> ImapLogon() {
    // The client numbers its commands from 1001, one higher each time. Logging on uses two, so the
    // first command of a test carries 1003. A further command in Logon would shift the tags in
    // every IMAP script here.
    return {Send("* OK ready\r\n"), Expect("1001 LOGIN \"joe\" \"s3cret\"\r\n"),
            Send("1001 OK\r\n"),    Expect("1002 SELECT \"inbox\"\r\n"),
            Send("1002 OK\r\n")};
}
constexpr std::size_t kImapLogonAnswers = 3;

// Builds a complete answer with one literal. The number in braces is the exact count of the bytes
// that follow the line end: kHeader, with 17 bytes, is announced as {17}. The closing parenthesis
// and the tagged line come after those bytes and are not part of them.
std::string FetchAnswer(int tag, std::string_view item, std::string_view data) {
    return "* 1 FETCH (" + std::string(item) + " {" + std::to_string(data.size()) + "}\r\n" +
           std::string(data) + ")\r\n" + std::to_string(tag) + " OK FETCH done\r\n";
}

const std::string kHeader = "Subject: imap\r\n\r\n";
const std::string kBody = std::string(200, 'b') + "\r\n";

// One GetMail makes two fetches, first the header and then the text, each with its own tag. A cut
// can therefore also fall after a header that came whole.
std::vector<Step> ImapGetMail() {
    return Script({ImapLogon(),
                   {Expect("1003 fetch 1 RFC822.HEADER\r\n"),
                    Send(FetchAnswer(1003, "RFC822.HEADER", kHeader)),
                    Expect("1004 fetch 1 RFC822.TEXT\r\n"),
                    Send(FetchAnswer(1004, "RFC822.TEXT", kBody))}});
}

std::unique_ptr<CImap> ImapClient(const ScriptedServer& server) {
    auto imap = std::make_unique<CImap>(Value("127.0.0.1"), Value("joe"), Value("s3cret"));
    imap->RemotePort(Value(server.port()));
    UseShortTimeouts(*imap);
    return imap;
}

TEST(ImapHostileServer, FetchCutAnywhereKeepsNoMessage) {
    ForEachCut(ImapGetMail(), kImapLogonAnswers, [](const ScriptedServer& server, const Cut&) {
        const auto imap = ImapClient(server);
        ASSERT_TRUE(imap->Logon());
        const std::shared_ptr<CEmail> before = imap->Email();
        bool fetched = true;
        // Here, unlike with CPop, the return value itself tells that the fetch failed.
        EXPECT_LT(TimeOf([&] { fetched = imap->GetMail(Value(1)); }), kCallBound);
        EXPECT_FALSE(fetched);
        // Holds for cuts in the second answer as well: a header without its text must not replace
        // the message.
        EXPECT_EQ(imap->Email(), before);
    });
    ScriptedServer server(ImapGetMail());
    const auto imap = ImapClient(server);
    ASSERT_TRUE(imap->Logon());
    EXPECT_TRUE(imap->GetMail(Value(1)));
    EXPECT_EQ(imap->Email()->Subject(), "imap");
    EXPECT_TRUE(server.Finish());
}

TEST(ImapHostileServer, TricklingOrLyingFetchEndsWithinTheBudget) {
    // Announces 400 bytes. In the cases that use it they come too slowly, or only the 5 bytes of
    // "short" come, so the client is left waiting for the rest.
    const std::string literal = "* 1 FETCH (RFC822.HEADER {400}\r\n";
    const struct {
        const char* name;
        std::vector<Step> answer;
        std::uint32_t error;
    } cases[] = {
        {"trickling completion", {SendTrickled(LongLine("* 1 FETCH", 150), kTrickleMs)},
         wsa::kTimedOut},
        {"trickling literal", {Send(literal), SendTrickled(std::string(400, 'h'), kTrickleMs / 4)},
         wsa::kTimedOut},
        {"literal longer than it comes", {Send(literal + "short"), Pause(5000)}, wsa::kTimedOut},
        // Each literal is short and quick, but together they come far below the low-speed limit.
        {"one small literal after another",
         {SendSplit(std::vector<std::string>(60, "* 1 FETCH (RFC822.HEADER {1}\r\nh)\r\n"), 60)},
         wsa::kTimedOut},
        // Refused from the size it announces: the client does not wait for any of it.
        {"literal of a terabyte", {Send("* 1 FETCH (RFC822.HEADER {999999999999}\r\n"), Pause(5000)},
         wsa::kMessageSize},
    };
    // In the case with many literals each piece has 34 bytes and comes every 60 ms. That is about
    // 170 bytes in 300 ms, so progress has to be judged over the whole answer and not for each
    // literal alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(
            Script({ImapLogon(), {Expect("1003 fetch 1 RFC822.HEADER\r\n")}, c.answer}));
        const auto imap = ImapClient(server);
        ASSERT_TRUE(imap->Logon());
        bool fetched = true;
        EXPECT_LT(TimeOf([&] { fetched = imap->GetMail(Value(1)); }), kCallBound);
        EXPECT_FALSE(fetched);
        EXPECT_EQ(imap->Error(), c.error);
        EXPECT_TRUE(server.Finish());
    }
}

TEST(ImapHostileServer, LiteralOverTheCapIsRefusedBeforeItComes) {
    // The server announces the literal and then waits: a refusal from its size alone is at once.
    ScriptedServer server(Script({ImapLogon(),
                                  {Expect("1003 fetch 1 RFC822.HEADER\r\n"),
                                   Send("* 1 FETCH (RFC822.HEADER {5000}\r\n"), Pause(5000)}}));
    const auto imap = ImapClient(server);
    // Replaces the short timeout that ImapClient has set, so it must come after that call. The
    // bound of 1000 ms below lies under these 2000 ms, so a client that waited for the data would
    // miss it.
    imap->Timeout(Value(2000));  // a wait for the data would take seconds
    // The announced 5000 bytes are over this cap, and the number in the braces is all the client
    // needs to see that.
    imap->MaxReplySize(Value(4096));
    ASSERT_TRUE(imap->Logon());
    bool fetched = true;
    EXPECT_LT(TimeOf([&] { fetched = imap->GetMail(Value(1)); }), std::chrono::milliseconds(1000));
    EXPECT_FALSE(fetched);
    EXPECT_EQ(imap->Error(), wsa::kMessageSize);
    EXPECT_EQ(imap->ErrorMsg(), "Reply longer than 4096 bytes: not taken\r\n");
    EXPECT_TRUE(server.Finish());
}

TEST(ImapHostileServer, TaggedCompletionIsJudgedByItselfAndWhatFollowsWaitsForTheNextReply) {
    // Two more lines follow the tagged answer to LOGIN in the same send. The BYE among them must
    // not turn the finished log-on into a failure.
    ScriptedServer server({Send("* OK ready\r\n"), Expect("1001 LOGIN \"joe\" \"s3cret\"\r\n"),
                           Send("1001 OK LOGIN done\r\n* 2 EXISTS\r\n* BYE later\r\n"),
                           Expect("1002 SELECT \"inbox\"\r\n"), Send("1002 OK selected\r\n")});
    const auto imap = ImapClient(server);
    ASSERT_TRUE(imap->Logon());
    EXPECT_TRUE(server.Finish());
    // The two early lines were not lost: they stand in front of the answer to SELECT, in the order
    // they came.
    EXPECT_EQ(imap->ReplyString(), "* 2 EXISTS\r\n* BYE later\r\n1002 OK selected\r\n");
    // The reply now contains a BYE, yet it counts as good, because the line tagged 1002 decides.
    EXPECT_TRUE(imap->CheckReply());
}

TEST(ImapHostileServer, StatusStopsSummingAtTheFirstFailedFetch) {
    // One case loses the connection and the other keeps it but gets a refusal. Both must end the
    // loop over the messages.
    const struct {
        const char* name;
        std::vector<Step> first_fetch_answer;
    } cases[] = {
        {"connection gone", {Close()}},
        {"fetch refused", {Send("1004 NO no such message\r\n")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(Script(
            {ImapLogon(),
             {Expect("1003 STATUS \"inbox\" (MESSAGES)\r\n"),
              Send("* STATUS inbox (MESSAGES 4294967295)\r\n1003 OK\r\n"),
              Expect("1004 fetch 1 RFC822.SIZE\r\n")},
             c.first_fetch_answer}));
        const auto imap = ImapClient(server);
        // Logon has used the tags 1001 and 1002, so STATUS gets 1003 and the first size fetch
        // 1004. The count the server claims is the largest 32-bit number, so going on after a
        // failure would mean billions of fetches.
        ASSERT_TRUE(imap->Logon());
        EXPECT_LT(TimeOf([&] { imap->GetStatus(); }), kCallBound);
        // The claimed count is kept although the sizes could not be summed.
        EXPECT_EQ(imap->MailCount(), 4294967295u);
        EXPECT_EQ(imap->TotalBytes(), 0u);
        // A second fetch would have moved the tag on to 1005.
        EXPECT_EQ(imap->nTag, 1004);  // one fetch, no more
        EXPECT_TRUE(server.Finish());
    }
}

// The line cap judges a line, not the data that comes with it in the same receive.
TEST(MailboxHostileServer, DataArrivingWithItsStatusLineIsNoOverlongLine) {
    // Two lines of 3002 bytes, 6004 in all. Each is longer than the line cap of 1024 set below,
    // which must not matter because they are data.
    const std::string data = std::string(3000, 'd') + "\r\n" + std::string(3000, 'e') + "\r\n";
    {
        // The status line, the data, the end mark and one more line leave the server in a single
        // send. The client has to split them itself, taking only "+OK" as the status line.
        ScriptedServer server(Script(
            {PopLogon(), {Expect("RETR 1\r\n"), Send("+OK\r\n" + data + ".\r\n+OK bye\r\n")}}));
        const auto pop = PopClient(server);
        pop->MaxLineSize(Value(1024));
        ASSERT_TRUE(pop->Logon());
        EXPECT_TRUE(pop->GetMail(Value(1)));
        // Exactly the 6004 bytes of data: neither the end mark nor the line after it is counted.
        EXPECT_EQ(pop->ReceiveBytes, data.size());
        EXPECT_EQ(pop->Error(), 0u);
        EXPECT_TRUE(server.Finish());
    }
    {
        // The EXISTS line comes after the tagged end of the first fetch, so it stands before the
        // answer to the second. The client has to pass over it to find the literal with the text.
        ScriptedServer server(Script({ImapLogon(),
                                      {Expect("1003 fetch 1 RFC822.HEADER\r\n"),
                                       Send(FetchAnswer(1003, "RFC822.HEADER", kHeader) +
                                            "* 1 EXISTS\r\n"),
                                       Expect("1004 fetch 1 RFC822.TEXT\r\n"),
                                       Send(FetchAnswer(1004, "RFC822.TEXT", data))}}));
        const auto imap = ImapClient(server);
        imap->MaxLineSize(Value(1024));
        ASSERT_TRUE(imap->Logon());
        EXPECT_TRUE(imap->GetMail(Value(1)));
        EXPECT_EQ(imap->Error(), 0u);
        EXPECT_TRUE(server.Finish());
    }
}

// ---- log-on after the end of a conversation -------------------------------------------------

TEST(MailboxHostileServer, LogonAfterDisconnectWithoutOpenSaysWhy) {
    {
        // The script ends with the answer to QUIT, so the second Logon has to fail in the client
        // itself, without another word to the server.
        ScriptedServer server(
            Script({PopLogon(), {Expect("QUIT\r\n"), Send("+OK bye\r\n")}}));
        const auto pop = PopClient(server);
        ASSERT_TRUE(pop->Logon());
        ASSERT_TRUE(pop->Disconnect());
        EXPECT_FALSE(pop->Logon());
        // After Disconnect the POP3 client still has its used socket, so both Close and Open are
        // needed before the next log-on.
        EXPECT_EQ(pop->Error(), wsa::kAlreadyConnected);
        EXPECT_EQ(pop->ErrorMsg(),
                  "The socket has been used: Close and Open come before connecting again\r\n");
        EXPECT_TRUE(server.Finish());
    }
    {
        // The untagged BYE belongs to a normal LOGOUT. The line tagged 1003 completes it, and
        // Disconnect reports success.
        ScriptedServer server(Script(
            {ImapLogon(), {Expect("1003 LOGOUT\r\n"), Send("* BYE\r\n1003 OK LOGOUT\r\n")}}));
        const auto imap = ImapClient(server);
        ASSERT_TRUE(imap->Logon());
        ASSERT_TRUE(imap->Disconnect());
        EXPECT_FALSE(imap->Logon());
        // The IMAP client has no open socket left after Disconnect, so the error differs from the
        // POP3 one and the message asks only for Open.
        EXPECT_EQ(imap->Error(), wsa::kNotSocket);
        EXPECT_EQ(imap->ErrorMsg(), "No open socket: Open comes before connecting again\r\n");
        EXPECT_TRUE(server.Finish());
    }
}

}  // namespace
}  // namespace tessel
