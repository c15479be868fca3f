/*
 * Checks CSmtp from the spoken conversation down to the bytes of streamed attachments.
 * Conversations run against a server that plays a script: Greeting, Envelope and Steps build its
 * parts, Script joins them, and Commands turns the same exchanges into the text the server must
 * have received. SendMail goes through connecting, envelope, data and QUIT in one call, while
 * other tests call these stages one at a time, in that order and after Connect. Where the division
 * into sends or a failing send matters, a BatchSocket takes the place of the connection and keeps
 * what it is given.
 */
#include "tessel/mail/smtp.hpp"
#include "tessel/runtime/encoders.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mailbox_test_support.hpp"
#include "support/hostile_values.hpp"
#include "support/scripted_server.hpp"
#include "tessel/message/codecs.hpp"
#include "tessel/message/email.hpp"
#include "tessel/message/header_text.hpp"
#include "tessel/platform/socket/socket.hpp"
#include "tessel/runtime/registry.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel {
namespace {

using test::Expect;
using test::ReadUntil;
using test::Script;
using test::ScriptedServer;
using test::Send;
using test::SendSplit;
using test::Step;

// The end-of-data mark brings its own leading CR LF, so it also ends a last line that has none:
// "end" goes out as "end\r\n.\r\n". It is added whole to a text that already ends in CR LF, which
// gives an empty line before the period.
constexpr std::string_view kMark = "\r\n.\r\n";

// Opens the streaming and closing steps to the tests.
class TestSmtp : public CSmtp {
  public:
    using CSmtp::__SendBase64;
    using CSmtp::__SendUUencode;
    using CSmtp::__StartData;
    using CSmtp::__StopSending;
    using CSmtp::CSmtp;
};

// Without a message the client gets an empty value in its place. The domain name is fixed here
// because Greeting expects exactly "HELO client.test"; a test that needs another one must set it
// after this call.
std::shared_ptr<TestSmtp> ClientOf(const ScriptedServer& server,
                                   std::shared_ptr<CEmail> email = nullptr) {
    auto smtp = std::make_shared<TestSmtp>(email ? Value(email) : Value(), Value("127.0.0.1"),
                                           Value(server.port()));
    smtp->DomainName(Value("client.test"));
    return smtp;
}

// Fills the recipient texts and cRaw directly, so the message is ready to send without being
// composed. The sender ends in two blanks on purpose: Envelope expects the address without them,
// so each conversation also checks the trimming.
std::shared_ptr<CEmail> Message(std::string to, std::string cc = {}, std::string bcc = {}) {
    auto email = std::make_shared<CEmail>();
    email->FromAddress(Value("me@here.test  "));
    email->cDestList = std::move(to);
    email->cCCList = std::move(cc);
    email->cBCCList = std::move(bcc);
    email->cRaw = "Subject: hi\r\n\r\nbody";
    return email;
}

// One command the client sends and the reply the server gives.
struct Exchange {
    std::string command;
    std::string reply;
};

// Keeps the order strict: a reply is given only after its command has arrived, as the client waits
// for each answer before it goes on.
std::vector<Step> Steps(const std::vector<Exchange>& exchanges) {
    std::vector<Step> steps;
    for (const Exchange& e : exchanges) {
        steps.push_back(Expect(e.command));
        steps.push_back(Send(e.reply));
    }
    return steps;
}

std::vector<Step> Greeting() {
    return {Send("220 mx.test ESMTP\r\n"), Expect("HELO client.test\r\n"), Send("250 mx.test\r\n")};
}

// Lists the recipients in the order the client must name them and puts each between the brackets
// unchanged, so a blank in front of an address would be expected on the wire too.
std::vector<Exchange> Envelope(const std::vector<std::string>& recipients) {
    std::vector<Exchange> exchanges{{"MAIL FROM:<me@here.test>\r\n", "250 2.1.0 ok\r\n"}};
    for (const std::string& r : recipients)
        exchanges.push_back({"RCPT TO:<" + r + ">\r\n", "250 ok\r\n"});
    return exchanges;
}

// What a server answers to the end-of-data mark sent outside the data phase.
const std::vector<Step> kStrayMarkRefused = {Expect(std::string(kMark)),
                                             Send("500 5.5.2 Error: bad syntax\r\n")};

// The client's half of the exchanges as one text, for comparison with everything the server
// received.
std::string Commands(const std::vector<Exchange>& exchanges) {
    std::string out;
    for (const Exchange& e : exchanges) out += e.command;
    return out;
}

// One message shows the stages together: a recipient named in two lists, a folded Bcc header, a
// body line that looks like one, and lines that start with a period.
TEST(SmtpSend, WholeConversationIsByteExact) {
    const std::string header =
        "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
        "From: \"Me\" <me@here.test>\r\n"
        "To: Ann <ann@x.test>,\r\n          bob@x.test\r\n"
        "Subject: hi\r\n"
        "Cc: ann@x.test\r\n";
    const std::string bcc = "Bcc: carl@x.test,\r\n          dora@x.test\r\n";
    const std::string rest =
        "Reply-To: \r\n"
        "Mime-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=iso-8859-1;\r\n"
        "Content-Transfer-Encoding: 7bit\r\n"
        "\r\n"
        "Bcc: this line is body text\r\n";
    // Ann is in both the To and the Cc text but gets one RCPT, so four commands follow from five
    // entries. The Bcc recipients are in the envelope, although their header line is taken out of
    // the data.
    auto email = Message("Ann <ann@x.test>;bob@x.test", "ann@x.test", "carl@x.test;dora@x.test");
    email->cRaw = header + bcc + rest + ".\r\n.hidden\r\nend";
    // Expected data: the folded Bcc field is gone with its continuation line, the "Bcc:" behind
    // the blank line stays because the header has ended, and "." and ".hidden" have each gained a
    // period.
    const std::string data = header + rest + "..\r\n..hidden\r\nend" + std::string(kMark);

    const auto envelope = Envelope({"ann@x.test", "bob@x.test", "carl@x.test", "dora@x.test"});
    ScriptedServer server(Script({Greeting(), Steps(envelope),
                                  Steps({{"DATA\r\n", "354 go ahead\r\n"},
                                         {data, "250 2.0.0 queued\r\n"},
                                         {"QUIT\r\n", "221 bye\r\n"}})}));
    auto smtp = ClientOf(server, email);

    EXPECT_TRUE(smtp->SendMail());
    EXPECT_EQ(smtp->Error(), 0u);
    EXPECT_EQ(smtp->ReplyString(), "221 bye\r\n");
    EXPECT_EQ(smtp->nProtocolState, CSmtp::kStateDone);
    EXPECT_FALSE(smtp->lOpen);
    EXPECT_TRUE(server.Finish());
    // The expectations in the script cover one command at a time; this comparison also rules out
    // bytes between or behind them.
    EXPECT_EQ(server.Received(),
              "HELO client.test\r\n" + Commands(envelope) + "DATA\r\n" + data + "QUIT\r\n");
}

// Three changes are made to the text: a period at the start of a line is doubled, Bcc fields in
// the header are removed, and a lone CR or LF becomes CR LF. The last one matters for the first,
// since a server may take a bare LF as a line end and see an end of data there.
TEST(SmtpSend, DataPhaseTransformsOnlyWhatItMust) {
    struct Case {
        const char* name;
        std::string raw;
        std::string sent;
    };
    // The case "bare CRs" in steps: the CR after "a" ends a line, the period behind it starts one
    // and is doubled, the next CR ends that line, the CR LF after it is an empty line, and ".x"
    // starts a line again. The result is "a", "..", "", "..x".
    const std::vector<Case> cases = {
        {"dots at line starts, the first line included", ".first\r\n.\r\n..two\r\nthree.",
         "..first\r\n..\r\n...two\r\nthree."},
        {"Bcc as the very first line", "Bcc: x@y.test\r\nSubject: s\r\n\r\nbody",
         "Subject: s\r\n\r\nbody"},
        {"Bcc in any case, twice",
         "Subject: s\r\nBCC: x@y.test\r\nbcc: z@y.test\r\n\tw@y.test\r\n\r\nb",
         "Subject: s\r\n\r\nb"},
        {"Bcc only in the body", "Subject: s\r\n\r\nBcc: keep\r\n Bcc: keep too",
         "Subject: s\r\n\r\nBcc: keep\r\n Bcc: keep too"},
        {"a text that starts with a blank line has no header", "\r\nBcc: keep\r\n\r\nb",
         "\r\nBcc: keep\r\n\r\nb"},
        {"bare LF before the period line: no early end of data",
         "Subject: s\r\n\r\na\n.\r\nMAIL FROM:<x@y.test>\r\nRCPT TO:<z@y.test>",
         "Subject: s\r\n\r\na\r\n..\r\nMAIL FROM:<x@y.test>\r\nRCPT TO:<z@y.test>"},
        {"bare LF after the period line", "b\r\n.\nQUIT\n", "b\r\n..\r\nQUIT\r\n"},
        {"bare CRs", "a\r.\r\r\n.x", "a\r\n..\r\n\r\n..x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto email = Message("a@x.test");
        email->cRaw = c.raw;
        ScriptedServer server(Script({Greeting(), Steps(Envelope({"a@x.test"})),
                                      Steps({{"DATA\r\n", "354 go\r\n"},
                                             {c.sent + std::string(kMark), "250 ok\r\n"},
                                             {"QUIT\r\n", "221 bye\r\n"}})}));
        EXPECT_TRUE(ClientOf(server, email)->SendMail());
        EXPECT_TRUE(server.Finish());
    }
}

// Here the header comes from EncodeEmail and not from the test, so the expected data is cut out of
// the composed text itself.
TEST(SmtpSend, ComposedMessageLosesExactlyItsBccLine) {
    auto email = Message("to1@x.test;to2@x.test", "cc@x.test", "b1@x.test;b2@x.test");
    email->Subject(Value("composed"));
    email->cText = "Bcc: stays in the text\r\nbye";
    email->EncodeEmail();
    const std::string& raw = email->cRaw;
    // The text from the first "Bcc: " up to the "Reply-To:" line after it goes.
    const std::size_t bcc = raw.find("Bcc: ");
    // The search starts at the Bcc field. Had that not been found, bcc would be npos and this
    // search would give npos as well, so the one assertion below covers both.
    const std::size_t reply_to = raw.find("Reply-To:", bcc);
    ASSERT_NE(reply_to, std::string::npos);
    const std::string sent = raw.substr(0, bcc) + raw.substr(reply_to);
    // Makes sure the body line that looks like a Bcc field is still in the expected text;
    // otherwise the comparison would not show that it is left alone.
    ASSERT_NE(sent.find("Bcc: stays in the text"), std::string::npos);

    const auto envelope =
        Envelope({"to1@x.test", "to2@x.test", "cc@x.test", "b1@x.test", "b2@x.test"});
    ScriptedServer server(Script({Greeting(), Steps(envelope),
                                  Steps({{"DATA\r\n", "354 go\r\n"},
                                         {sent + std::string(kMark), "250 ok\r\n"},
                                         {"QUIT\r\n", "221 bye\r\n"}})}));
    EXPECT_TRUE(ClientOf(server, email)->SendMail());
    EXPECT_TRUE(server.Finish());
}

// The To, Cc and Bcc texts are read in this order and split at semicolons. Empty entries are
// skipped, and an address already named is not repeated, so the first mention decides the order.
// An entry with brackets gives what is between them, one without is used as it stands, leading
// blank included.
TEST(SmtpEnvelope, RecipientsComeFromTheThreeListsOnce) {
    struct Case {
        const char* name;
        std::string to, cc, bcc;
        std::vector<std::string> recipients;
    };
    const std::vector<Case> cases = {
        {"duplicates across lists",
         "a@x.test;b@x.test",
         "b@x.test;a@x.test",
         "a@x.test",
         {"a@x.test", "b@x.test"}},
        {"display names",
         "Ann Lee <a@x.test>;\"Bob\" <b@x.test>",
         "",
         "",
         {"a@x.test", "b@x.test"}},
        {"an entry without brackets is used whole",
         "a@x.test; b@x.test",
         "",
         "",
         {"a@x.test", " b@x.test"}},
        {"Bcc only, trailing separator", "", "", "c@x.test;", {"c@x.test"}},
        {"empty entries", "a@x.test;;b@x.test", "", "", {"a@x.test", "b@x.test"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(Script({Greeting(), Steps(Envelope(c.recipients))}));
        auto smtp = ClientOf(server, Message(c.to, c.cc, c.bcc));
        ASSERT_TRUE(smtp->Connect());
        // Sends the envelope alone, MAIL FROM and the RCPT lines, without DATA; the script ends
        // there too.
        EXPECT_TRUE(smtp->SendHeaderInfo());
        smtp->Close();
        EXPECT_TRUE(server.Finish());
    }
}

// The recipients are collected before MAIL FROM goes out, so an empty list stops the conversation
// right after HELO. The closing then still sends the end-of-data mark, and its refusal means that
// no QUIT follows.
TEST(SmtpEnvelope, NoRecipientTextMeansNoMailFrom) {
    auto email = Message("");
    email->DestList(Value("only@array.test"));  // the arrays are not read
    ScriptedServer server(Script({Greeting(), kStrayMarkRefused}));
    auto smtp = ClientOf(server, email);
    EXPECT_FALSE(smtp->SendMail());
    EXPECT_TRUE(server.Finish());
    EXPECT_EQ(server.Received(), "HELO client.test\r\n" + std::string(kMark));

    // A client without a message has to answer false from both calls instead of reaching for one.
    TestSmtp without_message;
    EXPECT_FALSE(without_message.SendHeaderInfo());
    EXPECT_FALSE(without_message.SendMail());
}

// Each step of the conversation rejected in turn: the step's error number, the rejection kept
// in ReplyString, and what the client still sends.
TEST(SmtpSend, EachRejectionHasItsErrorNumber) {
    const std::string data = "Subject: hi\r\n\r\nbody" + std::string(kMark);
    // The complete conversation in order. Round number "step" plays the entries before it as
    // written and replaces the reply of entry "step" with the rejection.
    const std::vector<Exchange> conversation = {
        {"HELO client.test\r\n", "250 mx.test\r\n"},
        {"MAIL FROM:<me@here.test>\r\n", "250 ok\r\n"},
        {"RCPT TO:<a@x.test>\r\n", "250 ok\r\n"},
        {"RCPT TO:<b@x.test>\r\n", "250 ok\r\n"},
        {"DATA\r\n", "354 go\r\n"},
        {data, "250 queued\r\n"},
        {"QUIT\r\n", "221 bye\r\n"},
    };
    // One error number per entry of the conversation, matched by position: both RCPT commands
    // share 212. The two tables must keep the same length and order.
    const std::uint32_t errors[] = {213, 211, 212, 212, 214, 215, 216};
    const std::string rejection = "550 5.7.1 refused\r\n";

    for (std::size_t step = 0; step < conversation.size(); ++step) {
        SCOPED_TRACE("rejected step " + std::to_string(step));
        // For step 3 this takes HELO, MAIL FROM and the first RCPT as accepted, then adds the
        // second RCPT with the rejection. The client must end with error 212 and, beyond these
        // four commands, send just the mark.
        std::vector<Exchange> done(conversation.begin(), conversation.begin() + step);
        done.push_back({conversation[step].command, rejection});
        std::vector<Step> script = Script({{Send("220 mx.test\r\n")}, Steps(done)});
        std::string sent = Commands(done);
        // After a failure between HELO and the data, the closing sends the end-of-data mark,
        // whose refusal skips QUIT.
        const bool stray_mark = step >= 1 && step <= 4;
        // A refused HELO and refused data are outside this range: before the greeting is accepted
        // there is no mail to close, and after the data the mark has already gone out.
        if (stray_mark) {
            script.insert(script.end(), kStrayMarkRefused.begin(), kStrayMarkRefused.end());
            sent += kMark;
        }
        ScriptedServer server(script);
        auto smtp = ClientOf(server, Message("a@x.test", "b@x.test"));

        // Only a refused QUIT leaves the message sent.
        EXPECT_EQ(smtp->SendMail(), step == 6);
        EXPECT_EQ(smtp->Error(), errors[step]);
        // The reply to the stray mark, "500 ...", arrives after the rejection but must not replace
        // it, since the first refusal is what tells the caller why the send failed.
        EXPECT_EQ(smtp->ReplyString(), rejection);
        EXPECT_EQ(smtp->ErrorMsg(), rejection);
        EXPECT_FALSE(smtp->lOpen);
        EXPECT_TRUE(server.Finish());
        EXPECT_EQ(server.Received(), sent);
    }
}

// Silence, or an answer without a code, after the end-of-data mark leaves the delivery
// unknown: the send is not reported as done, and QUIT is not sent. Silence is the socket's
// time-out.
TEST(SmtpSend, NoAnswerToTheEndOfDataMarkIsAFailure) {
    const std::string data = "Subject: hi\r\n\r\nbody" + std::string(kMark);
    // The two ways to get no verdict differ in their error: silence leaves the socket's time-out
    // code, while a line without a code counts as refused data and gives 215.
    const struct {
        const char* name;
        Step answer;
        std::uint32_t error;
    } answers[] = {
        {"silence", test::Pause(300), platform::wsa::kTimedOut},
        {"an answer without a code", Send("queued\r\n"), 215u},
    };
    for (const auto& [name, answer, error] : answers) {
        SCOPED_TRACE(name);
        ScriptedServer server(Script({Greeting(),
                                      Steps({{"MAIL FROM:<me@here.test>\r\n", "250 ok\r\n"},
                                             {"RCPT TO:<a@x.test>\r\n", "250 ok\r\n"},
                                             {"DATA\r\n", "354 go\r\n"}}),
                                      {Expect(data), answer}}));
        auto smtp = ClientOf(server, Message("a@x.test"));
        // A time-out of 50 with two retries makes the client give up well within the server's
        // pause of 300, so the silent case ends by itself.
        smtp->Timeout(Value(50));
        smtp->TimeoutRetries(Value(2));
        EXPECT_FALSE(smtp->SendMail());
        EXPECT_EQ(smtp->Error(), error);
        EXPECT_TRUE(server.Finish());
        // The server's record is searched, not the script, so a QUIT sent after the last step
        // would be found too.
        EXPECT_EQ(text::Occurs("QUIT", server.Received()), 0u);
    }
}

// A line break in the domain name or an address would let its text pass as further commands, and a
// NUL is refused for the same places. The check is made as each command is built, so what came
// before it in the conversation has already been sent.
TEST(SmtpSend, LineBreaksAndNulInCommandArgumentsAreRefused) {
    struct Case {
        const char* name;
        std::function<void(CSmtp&, CEmail&)> spoil;
        std::vector<Step> script;
        std::string sent;
        std::uint32_t error;
    };
    // The expected text shows how far each case gets. A bad domain name stops before HELO and
    // nothing is sent, a bad sender leaves HELO and the mark, and a bad Cc entry comes after the
    // RCPT of the good To address. The texts with a NUL carry their length, for instance 13 for
    // "client.test", NUL and "x".
    const std::vector<Case> cases = {
        {"domain name",
         [](CSmtp& s, CEmail&) { s.DomainName(Value("client.test\r\nRSET")); },
         {Send("220 mx.test\r\n")},
         "",
         CSmtp::kErrorGreeting},
        {"sender", [](CSmtp&, CEmail& m) { m.FromAddress(Value("me@here.test>\r\nRCPT TO:<x@y")); },
         Script({Greeting(), kStrayMarkRefused}), "HELO client.test\r\n" + std::string(kMark),
         CSmtp::kErrorMailFrom},
        {"recipient", [](CSmtp&, CEmail& m) { m.cCCList = "b@x.test>\nDATA"; },
         Script({Greeting(), Steps(Envelope({"a@x.test"})), kStrayMarkRefused}),
         "HELO client.test\r\n" + Commands(Envelope({"a@x.test"})) + std::string(kMark),
         CSmtp::kErrorRcptTo},
        {"NUL in the domain name",
         [](CSmtp& s, CEmail&) { s.DomainName(Value(std::string("client.test\0x", 13))); },
         {Send("220 mx.test\r\n")},
         "",
         CSmtp::kErrorGreeting},
        {"NUL in the sender",
         [](CSmtp&, CEmail& m) { m.FromAddress(Value(std::string("me@here.test\0", 13))); },
         Script({Greeting(), kStrayMarkRefused}), "HELO client.test\r\n" + std::string(kMark),
         CSmtp::kErrorMailFrom},
        {"NUL in a recipient", [](CSmtp&, CEmail& m) { m.cCCList = std::string("b@x\0.test", 9); },
         Script({Greeting(), Steps(Envelope({"a@x.test"})), kStrayMarkRefused}),
         "HELO client.test\r\n" + Commands(Envelope({"a@x.test"})) + std::string(kMark),
         CSmtp::kErrorRcptTo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        auto email = Message("a@x.test");
        auto smtp = ClientOf(server, email);
        // Has to come after ClientOf, which sets the domain name itself and would overwrite a
        // spoiled one.
        c.spoil(*smtp, *email);
        EXPECT_FALSE(smtp->SendMail());
        EXPECT_EQ(smtp->Error(), c.error);
        // The same wording is used for the NUL cases, so the text is checked for "line break"
        // throughout.
        EXPECT_NE(smtp->ErrorMsg().find("line break"), std::string::npos) << smtp->ErrorMsg();
        EXPECT_TRUE(server.Finish());
        EXPECT_EQ(server.Received(), c.sent);
    }
}

// A reply is complete at the first line whose code is not followed by a hyphen, however the
// receives cut it. What arrives behind that line belongs to the next reply and must be kept for
// the next RecvRemote.
TEST(SmtpReply, WholeReplyOverAsManyReceivesAsItTakes) {
    struct Case {
        const char* name;
        std::vector<std::string> parts;  // each arrives in a receive of its own
        std::vector<std::string> replies;
        std::int32_t code;
        bool result;
    };
    // In "split inside a line" the pieces "25", "0-a\r\n2" and "50 b\r\n" join to "250-a" and "250
    // b": neither code is whole in one receive. The "(est)" case shows that letter case and
    // surrounding blanks do not matter.
    const std::vector<Case> cases = {
        {"multi-line reply split between lines",
         {"250-mx\r\n250-SIZE 10\r\n", "250 HELP\r\n"},
         {"250-mx\r\n250-SIZE 10\r\n250 HELP\r\n"},
         250,
         true},
        {"split inside a line", {"25", "0-a\r\n2", "50 b\r\n"}, {"250-a\r\n250 b\r\n"}, 250, true},
        {"two replies in one receive",
         {"250 one\r\n251 two\r\n"},
         {"250 one\r\n", "251 two\r\n"},
         251,
         true},
        {"(EST) counts as 250", {" (est) \r\n"}, {" (est) \r\n"}, 250, true},
        {"no code", {"hello\r\n"}, {"hello\r\n"}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(Script({Greeting(), {Expect("NOOP\r\n"), SendSplit(c.parts)}}));
        auto smtp = ClientOf(server);
        ASSERT_TRUE(smtp->Connect());
        ASSERT_TRUE(smtp->SendRemote(Value("NOOP\r\n")));
        // One command is sent, but the loop receives once per expected reply, so result and
        // ReplyCode at the end belong to the last of them.
        bool result = true;
        for (const std::string& reply : c.replies) {
            result = smtp->RecvRemote();
            EXPECT_EQ(smtp->ReplyString(), reply);
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(smtp->ReplyCode(), c.code);
        smtp->Close();
        EXPECT_TRUE(server.Finish());
    }
}

// CheckReply judges the reply already stored and receives nothing itself. A code in the rejecting
// range becomes the error number, an accepted code clears the error, and a reply without a number
// passes and leaves the error alone.
TEST(SmtpReply, CheckReplyFailsOnlyExplicitRejections) {
    struct Case {
        std::string reply;
        bool result;
        std::uint32_t error;
    };
    const std::vector<Case> cases = {
        {"354 go\r\n", true, 0}, {"452 full\r\n", false, 452}, {"554 no\r\n", false, 554},
        {"", true, 77},          {"(EST)\r\n", true, 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        // An empty reply followed by the close leaves the client with no reply text at all, which
        // is the case with "".
        ScriptedServer server(
            Script({Greeting(), {Expect("NOOP\r\n"), Send(c.reply), test::Close()}}));
        auto smtp = ClientOf(server);
        ASSERT_TRUE(smtp->Connect());
        ASSERT_TRUE(smtp->SendRemote(Value("NOOP\r\n")));
        smtp->RecvRemote();
        // Sets a number no reply here would produce, so a 77 afterwards proves that CheckReply did
        // not touch the error, and a 0 that it cleared it.
        smtp->Error(Value(77));
        EXPECT_EQ(smtp->CheckReply(), c.result);
        EXPECT_EQ(smtp->Error(), c.error);
        smtp->Close();
        EXPECT_TRUE(server.Finish());
    }
}

// With SecureSMTP on, the client greets with EHLO and sends the user name along with the AUTH
// command. The server may take that, ask for the name once more, or accept or refuse at once, and
// the client has to follow whatever the replies ask for.
TEST(SmtpLogon, FollowsTheServerThroughAuthLogin) {
    // A user name long enough that a wrapping encoder would break its line.
    const std::string user = "a-very-long-user-name-for-the-submission-service@mail.example.test";
    // The 66 bytes of the name give 88 characters on a single line. The attachment encoder would
    // break after 72, and a CR LF in the middle would end the command early.
    const std::string user64 =
        "YS12ZXJ5LWxvbmctdXNlci1uYW1lLWZvci10aGUtc3VibWlzc2lvbi1zZXJ2aWNlQG1haWwuZXhhbXBsZS50ZXN0"
        "\r\n";
    const std::string pass64 = "czNjcmV0\r\n";  // "s3cret"
    const std::string ask_user = "334 VXNlcm5hbWU6\r\n";
    const std::string ask_password = "334 UGFzc3dvcmQ6\r\n";
    struct Case {
        const char* name;
        std::vector<Exchange> after_auth;  // the first command is empty: the AUTH line itself
        bool result;
        std::uint32_t error;
    };
    const std::vector<Case> cases = {
        {"initial response taken", {{"", ask_password}, {pass64, "235 2.7.0 ok\r\n"}}, true, 0},
        {"user name asked again",
         {{"", ask_user}, {user64, ask_password}, {pass64, "235 ok\r\n"}},
         true,
         0},
        {"accepted without password", {{"", "235 ok\r\n"}}, true, 0},
        {"password refused", {{"", ask_password}, {pass64, "535 5.7.8 bad\r\n"}}, false, 213},
        {"mechanism refused", {{"", "504 5.5.4 no\r\n"}}, false, 213},
        {"temporary failure", {{"", "454 4.7.0 later\r\n"}}, false, 213},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The break falls inside the word LOGIN, so the offered mechanisms may be looked up only
        // in the joined reply.
        std::vector<Step> script = {
            Send("220 mx.test\r\n"), Expect("EHLO client.test\r\n"),
            SendSplit({"250-mx.test\r\n250-AUTH LOG", "IN PLAIN\r\n250 SIZE 1000\r\n"}),
            Expect("AUTH LOGIN " + user64)};
        for (const Exchange& e : c.after_auth) {
            // An empty command adds no expectation, because the AUTH line is already the last step
            // of the script and the first reply answers it.
            if (!e.command.empty()) script.push_back(Expect(e.command));
            script.push_back(Send(e.reply));
        }
        ScriptedServer server(script);
        auto smtp = ClientOf(server);
        smtp->SecureSMTP(Value(true));
        smtp->UserName(Value(user));
        smtp->Password(Value("s3cret"));
        auto socket = test::RecordSends(*smtp);

        // The logon is part of Connect, so a refusal there makes Connect fail, with the same error
        // number 213 that a refused HELO gives.
        EXPECT_EQ(smtp->Connect(), c.result);
        EXPECT_EQ(smtp->Error(), c.error);
        EXPECT_EQ(smtp->ReplyString(), c.after_auth.back().reply);
        // Neither credential may show up in the announcements, even in its encoded form, which
        // anyone could turn back. The first 20 characters of the name are enough to find a line
        // that shows just part of it.
        for (const std::string& line : socket->announced) {
            EXPECT_EQ(line.find(user64.substr(0, 20)), std::string::npos) << line;
            EXPECT_EQ(line.find("czNjcmV0"), std::string::npos) << line;
        }
        // Shows that the AUTH line was announced in masked form; without this the loop above would
        // also pass if nothing had been announced.
        EXPECT_NE(
            std::find(socket->announced.begin(), socket->announced.end(), "S: AUTH LOGIN ****\r\n"),
            socket->announced.end());
        smtp->Close();
        EXPECT_TRUE(server.Finish());
    }
}

// A setter called with a value returns what is in force afterwards, so a refused value can be seen
// from the old one coming back.
TEST(SmtpProperties, ConstructionAndSetters) {
    auto email = std::make_shared<CEmail>();
    // Braces are needed: with round brackets the line would declare a function with a parameter
    // named email.
    CSmtp smtp{Value(email)};
    EXPECT_EQ(smtp.RemotePort(), 25);
    EXPECT_EQ(smtp.cMailerText, "SMTP Mailer V1.6 - Powered by Tessel 2.7");
    EXPECT_EQ(smtp.EmailFormat(), 2u);
    // The format and the message's transfer encoding are tied together: format 2 goes with
    // encoding 3, and a change to format 1 sets the encoding to 0.
    EXPECT_EQ(email->TransferEncoding(), 3u);
    EXPECT_FALSE(smtp.SecureSMTP());
    EXPECT_TRUE(smtp.SecureSMTP(Value(true)));
    EXPECT_TRUE(smtp.SecureSMTP(Value(0)));  // not a logical: ignored
    // An empty value counts as no argument, so the call is a plain read.
    EXPECT_TRUE(smtp.SecureSMTP(Value()));
    EXPECT_FALSE(smtp.SecureSMTP(Value(false)));

    // 3 is no known format; both the format and the encoding that depends on it stay as they were.
    EXPECT_EQ(smtp.EmailFormat(Value(3)), 2u);
    EXPECT_EQ(email->TransferEncoding(), 3u);
    EXPECT_EQ(smtp.EmailFormat(Value(1)), 1u);
    EXPECT_EQ(email->TransferEncoding(), 0u);
    EXPECT_EQ(smtp.TextEncoding(Value(2)), 2u);

    auto other = std::make_shared<CMessage>();
    // A CMessage that is no CEmail, or a value that is no object, does not replace the message
    // held so far.
    EXPECT_EQ(smtp.Email(Value(other)), email);
    EXPECT_EQ(smtp.Email(Value("text")), email);

    CSmtp without(Value(), Value(), Value(2525));
    EXPECT_EQ(without.RemotePort(), 2525);
    // The text encoding lives in the message. Without one it reads as 0, and setting it has no
    // effect.
    EXPECT_EQ(without.TextEncoding(), 0u);
    EXPECT_EQ(without.TextEncoding(Value(2)), 0u);
}

// Repeats a few of these checks through class and property names, with the port passed as the
// third argument. Setting EmailFormat by name must have the same side effect on the encoding as
// the direct call.
TEST(SmtpProperties, ReachableByName) {
    auto email = std::make_shared<CEmail>();
    ObjectPtr smtp =
        CreateInstance(Symbol("CSmtp"), {Value(email), Value("127.0.0.1"), Value(587)});
    ASSERT_NE(smtp, nullptr);
    EXPECT_EQ(IVarGet(smtp, Symbol("RemotePort")).AsInt(), 587);
    EXPECT_EQ(IVarGet(smtp, Symbol("cMailerText")).AsString(), CSmtp::kMailerText);
    EXPECT_EQ(IVarGet(smtp, Symbol("Email")).As<CEmail>(), email);
    IVarPut(smtp, Symbol("EmailFormat"), Value(1));
    EXPECT_EQ(IVarGet(smtp, Symbol("TextEncoding")).AsInt(), 0);
    IVarPut(smtp, Symbol("SecureSMTP"), Value(true));
    EXPECT_TRUE(IVarGet(smtp, Symbol("SecureSMTP")).AsBool());
    // A file that cannot be read is not streamed.
    EXPECT_FALSE(Send(smtp, Symbol("__SendBase64"), {Value("/no/such/file")}).AsBool());
}

// --- streaming ---

class SmtpStreaming : public ::testing::Test {
  protected:
    // The process id and the test name in the directory keep tests that run side by side from
    // sharing files.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("smtp_streaming_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A file of `size` bytes (byte i holds i * step modulo 256) in the test's directory.
    std::string File(std::size_t size, int step = 1) const {
        // The name is the same for each call, so a new file replaces the one before, and the
        // expected part headers can contain it as fixed text. The stream is closed when the
        // function returns, so the caller finds the file complete.
        const std::string path = (dir_ / "smtp_attach.bin").string();
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * step) % 256));
        return path;
    }

    std::filesystem::path dir_;
};

// The header of a MIME part up to its blank line: the boundary with two hyphens in front, and the
// bare file name twice, without the directory.
const std::string kPartHeader =
    "--===Tessel_BOUNDARY===\r\n"
    "Content-Type: application/octet-stream; name=\"smtp_attach.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; filename=\"smtp_attach.bin\"\r\n"
    "\r\n";
// 54 bytes fill one line of 72 characters, the most the streamer puts on a line.
const std::string kBase64Of54 =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1\r\n";
// 90 bytes (i * 7): two full uuencoded lines, then the line of the final empty read.
const std::string kUULinesOf90 =
    "M``<.%1PC*C$X/T9-5%MB:7!W?H6,DYJAJ*^VO<3+TMG@Y^[U_`,*$1@?)BTT\r\n"
    "M.T))4%=>96QS>H&(CY:=I*NRN<#'SM7<X^KQ^/\\&#10;(BDP-SY%3%-:86AO\r\n"
    "`\r\n";
// Goes out in one piece behind the data lines, so a file whose size is a multiple of 45 has two
// lines with a lone backquote: one from the final empty read and this one.
const std::string kUUTrailerLines = "`\r\n\r\nend\r\n";

// The base64 lines of the bytes File(size, step) writes, every line ended by CR LF.
std::string Base64LinesOf(std::size_t size, int step) {
    // Builds the bytes with the formula used by File, which must stay the same in both places. The
    // large cases thus compare the streamer with the encoder applied to the whole content, while
    // the small ones use fixed text.
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>((i * step) % 256);
    std::string lines;
    AppendBase64Lines(lines, bytes);
    return lines;
}

TEST_F(SmtpStreaming, AttachmentLayoutsOnTheWire) {
    struct Case {
        const char* name;
        std::uint32_t format;
        std::function<bool(TestSmtp&, const std::string&)> send;
        std::size_t size;
        int step;
        std::string expected;
    };
    const auto base64 = [](TestSmtp& s, const std::string& p) { return s.__SendBase64(p); };
    const auto uuencode = [](TestSmtp& s, const std::string& p) { return s.__SendUUencode(p); };
    const auto attach = [](TestSmtp& s, const std::string& p) { return s.SendAttachedFile(p); };
    // Sizes are chosen around line ends. 54 bytes fill one base64 line; the 55th has the value 54
    // and gives "Ng==" on a line of its own. 54000 is 1000 full lines, 162001 is 3000 and one
    // byte, and 110646 is exactly 2049. For uuencode 90 bytes are two full lines of 45.
    const std::vector<Case> cases = {
        {"base64, 54 bytes: one full line", 2, base64, 54, 1, kPartHeader + kBase64Of54},
        {"base64, 55 bytes: a short last line", 2, base64, 55, 1,
         kPartHeader + kBase64Of54 + "Ng==\r\n"},
        {"uuencode, 45 x 2 bytes, the name without its directory", 2, uuencode, 90, 7,
         "begin 666 smtp_attach.bin\r\n" + kUULinesOf90 + kUUTrailerLines},
        {"attached file, MIME", 2, attach, 55, 1, kPartHeader + kBase64Of54 + "Ng==\r\n"},
        // Files longer than the pieces the streamer reads, ending on a whole or a short line.
        {"base64, 1000 lines", 2, base64, 54000, 3, kPartHeader + Base64LinesOf(54000, 3)},
        {"base64, 3000 lines and a short one", 2, base64, 162001, 5,
         kPartHeader + Base64LinesOf(162001, 5)},
        {"attached file, MIME, 2049 lines", 2, attach, 110646, 7,
         kPartHeader + Base64LinesOf(110646, 7)},
        {"attached file, uuencode", 1, attach, 90, 7,
         "begin 666 smtp_attach.bin\r\n" + kUULinesOf90 + kUUTrailerLines},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = File(c.size, c.step);
        ScriptedServer server(Script({Greeting(), {Expect(c.expected)}}));
        auto smtp = ClientOf(server, std::make_shared<CEmail>());
        // The format matters to SendAttachedFile, which picks base64 for 2 and uuencode for 1. The
        // other two functions are called directly and fix the encoding themselves.
        smtp->EmailFormat(Value(c.format));
        ASSERT_TRUE(smtp->Connect());
        EXPECT_TRUE(c.send(*smtp, path));
        smtp->Close();
        EXPECT_TRUE(server.Finish());
    }
}

// Format 1 leaves out the Mime-Version and transfer encoding lines, and a multipart header in that
// format has no Content-Type either. Optional lines such as Cc or Reply-To appear when the message
// has a value for them.
TEST_F(SmtpStreaming, HeaderBlock) {
    struct Case {
        const char* name;
        bool multipart;
        std::uint32_t format;
        std::function<void(CEmail&)> fill;
        std::string after_date;
    };
    const std::string common_end = "Mailer: SMTP Mailer V1.6 - Powered by Tessel 2.7\r\n";
    const std::vector<Case> cases = {
        {"single part, MIME, bare sender", false, 2, [](CEmail&) {},
         "From: <me@here.test>\r\nTo: a@x.test;b@x.test\r\nSubject: \r\n" + common_end +
             "Mime-Version: 1.0\r\nContent-Type: text/plain\r\n"
             "Content-Transfer-Encoding: quoted-printable\r\n\r\n"},
        {"single part, uuencode format", false, 1, [](CEmail&) {},
         "From: <me@here.test>\r\nTo: a@x.test;b@x.test\r\nSubject: \r\n" + common_end +
             "Content-Type: text/plain\r\n\r\n"},
        {"multipart, MIME, every optional line", true, 2,
         [](CEmail& m) {
             m.FromName(Value("Me Myself"));
             m.Subject(Value("s"));
             m.cCCList = "c@x.test";
             m.ReplyTo(Value("r@x.test"));
             m.ReturnReceipt(Value("rr@x.test"));
             // The extra lines end in CR LF here, while the last case gives one without; both must
             // come out with a single line end, as a doubled one would end the header early.
             m.Cargo(Value("X-One: 1\r\nX-Two: 2\r\n"));
         },
         "From: \"Me Myself\" <me@here.test>\r\nTo: a@x.test;b@x.test\r\nSubject: s\r\n"
         "Cc: c@x.test\r\nReply-To: r@x.test\r\nReturn-Receipt-To: rr@x.test\r\n"
         "X-One: 1\r\nX-Two: 2\r\n" +
             common_end +
             "Mime-Version: 1.0\r\n"
             "Content-Type: multipart/mixed;boundary=\"===Tessel_BOUNDARY===\"\r\n\r\n"},
        {"multipart, uuencode format", true, 1, [](CEmail& m) { m.Cargo(Value("X-One: 1")); },
         "From: <me@here.test>\r\nTo: a@x.test;b@x.test\r\nSubject: \r\nX-One: 1\r\n" + common_end +
             "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto email = Message("a@x.test;b@x.test");
        email->FromAddress(Value("me@here.test"));
        c.fill(*email);
        // The server reads up to the blank line instead of expecting fixed text, because the date
        // is not known when the script is written.
        ScriptedServer server(Script({Greeting(), {ReadUntil("\r\n\r\n")}}));
        auto smtp = ClientOf(server, email);
        smtp->EmailFormat(Value(c.format));
        ASSERT_TRUE(smtp->Connect());
        EXPECT_TRUE(smtp->SendHeader(c.multipart));
        EXPECT_EQ(smtp->nProtocolState, CSmtp::kStateHeader);
        smtp->Close();
        EXPECT_TRUE(server.Finish());
        // The date sent is the message's own time stamp. It is read back after the send and put
        // into the expected text, so the clock plays no part in the result.
        ASSERT_FALSE(email->TimeStamp().empty());
        EXPECT_EQ(server.Received(),
                  "HELO client.test\r\nDate: " + email->TimeStamp() + "\r\n" + c.after_date);
    }
}

// A line break inside a value could add a header line or end the header. The values are checked
// before the first line goes out, so a refusal leaves no half-sent header behind.
TEST_F(SmtpStreaming, HeaderValuesThatWouldBreakTheHeaderAreRefusedBeforeAnythingIsSent) {
    struct Field {
        const char* name;
        std::function<void(CSmtp&, CEmail&, const std::string&)> set;
    };
    // Each entry names the header line that the error text must start with, and sets that one
    // value. "From" is there twice, since the name and the address both end up in that line.
    const std::vector<Field> fields = {
        {"Subject", [](CSmtp&, CEmail& m, const std::string& v) { m.Subject(Value(v)); }},
        {"From", [](CSmtp&, CEmail& m, const std::string& v) { m.FromName(Value(v)); }},
        {"From", [](CSmtp&, CEmail& m, const std::string& v) { m.FromAddress(Value(v)); }},
        {"To", [](CSmtp&, CEmail& m, const std::string& v) { m.cDestList = v; }},
        {"Cc", [](CSmtp&, CEmail& m, const std::string& v) { m.cCCList = v; }},
        {"Reply-To", [](CSmtp&, CEmail& m, const std::string& v) { m.ReplyTo(Value(v)); }},
        {"Return-Receipt-To",
         [](CSmtp&, CEmail& m, const std::string& v) { m.ReturnReceipt(Value(v)); }},
        {"Mailer", [](CSmtp& s, CEmail&, const std::string& v) { s.cMailerText = v; }},
        {"Content-Type", [](CSmtp&, CEmail& m, const std::string& v) { m.ContentType(Value(v)); }},
        {"Boundary", [](CSmtp&, CEmail& m, const std::string& v) { m.Boundary(Value(v)); }},
    };
    // Each field meets each hostile value with a server and a message of its own, so one refusal
    // cannot hide the next.
    for (const Field& f : fields) {
        for (const test::HostileValue& hostile : test::kHostileHeaderValues) {
            SCOPED_TRACE(std::string(f.name) + ", " + hostile.name);
            auto email = Message("a@x.test");
            ScriptedServer server(Greeting());
            auto smtp = ClientOf(server, email);
            f.set(*smtp, *email, hostile.value);
            ASSERT_TRUE(smtp->Connect());
            // Asks for the multipart form, whose header is the one that carries the boundary.
            EXPECT_FALSE(smtp->SendHeader(true));
            EXPECT_EQ(smtp->Error(), kErrorHeaderValue);
            EXPECT_TRUE(smtp->ErrorMsg().starts_with(std::string(f.name) + " refused"))
                << smtp->ErrorMsg();
            smtp->Close();
            EXPECT_TRUE(server.Finish());
            // Nothing follows the greeting, not even the Date line, and closing the connection
            // adds nothing either.
            EXPECT_EQ(server.Received(), "HELO client.test\r\n");
        }
    }
    // Cargo lines are whole header lines: one that is none is refused.
    auto email = Message("a@x.test");
    // The blank line would end the header, and "body" would become the first line of the text.
    email->Cargo(Value("X-One: 1\r\n\r\nbody"));
    ScriptedServer server(Greeting());
    auto smtp = ClientOf(server, email);
    ASSERT_TRUE(smtp->Connect());
    EXPECT_FALSE(smtp->SendHeader(false));
    EXPECT_TRUE(smtp->ErrorMsg().starts_with("Cargo refused")) << smtp->ErrorMsg();
    smtp->Close();
    EXPECT_TRUE(server.Finish());
    EXPECT_EQ(server.Received(), "HELO client.test\r\n");
}

// A line break followed by a blank or tab is a fold and stays inside the same header field, so
// such values are allowed and go out unchanged. The check above must not be so strict that it
// refuses these.
TEST_F(SmtpStreaming, FoldedHeaderValuesAreKept) {
    for (const test::HostileValue& fold : test::kFoldedHeaderValues) {
        SCOPED_TRACE(fold.name);
        auto email = Message("a@x.test");
        email->Subject(Value(fold.value));
        ScriptedServer server(Script({Greeting(), {ReadUntil("\r\n\r\n")}}));
        auto smtp = ClientOf(server, email);
        ASSERT_TRUE(smtp->Connect());
        EXPECT_TRUE(smtp->SendHeader(false));
        smtp->Close();
        EXPECT_TRUE(server.Finish());
        // The CR LF on both sides ties the match to a whole field, with nothing added before or
        // after the value.
        EXPECT_NE(server.Received().find("\r\nSubject: " + fold.value + "\r\n"), std::string::npos)
            << server.Received();
    }
}

// A socket that keeps what it is asked to send, without a connection, and fails the send of
// raw batch number `fail_batch` (1-based; 0: none). Unconnected, it has no send size, so the
// streamers batch at 70 bytes.
class BatchSocket : public CSocket {
  public:
    std::vector<std::string> lines;    // SendLine calls
    std::vector<std::string> batches;  // SendRaw calls that succeeded
    std::vector<char> order;           // 'L' or 'B' per successful call
    int fail_batch = 0;

    // Lines are recorded with the line end the client put on them. This call does not fail;
    // failures are set up for batches alone.
    std::int32_t SendLine(std::string_view text, std::optional<std::string_view>) override {
        lines.emplace_back(text);
        order.push_back('L');
        return static_cast<std::int32_t>(text.size() + 4);
    }
    bool SendRaw(std::string_view bytes) override {
        // The count includes the failed call, so exactly one batch fails and a later one would
        // succeed again. A client that carried on after the failure would therefore leave more
        // entries in batches.
        if (++raw_calls_ == fail_batch) {
            // The error is left in the socket, from where the client must take it over as its own.
            error_ = 10054;
            return false;
        }
        batches.emplace_back(bytes);
        order.push_back('B');
        return true;
    }

  private:
    int raw_calls_ = 0;
};

// The number of complete lines in each batch, which shows how the streamer grouped them without
// comparing their content.
std::vector<std::size_t> LineCounts(const std::vector<std::string>& batches) {
    std::vector<std::size_t> counts;
    for (const std::string& b : batches) counts.push_back(text::Occurs("\r\n", b));
    return counts;
}

TEST_F(SmtpStreaming, BatchesFollowTheSendSize) {
    auto socket = std::make_shared<BatchSocket>();
    TestSmtp smtp(Value(std::make_shared<CEmail>()));
    smtp.oSocket = socket;
    // 200 bytes: four uuencoded lines of 61 characters and one short one; a batch goes out
    // once it holds more than 70 characters.
    ASSERT_TRUE(smtp.__SendUUencode(File(200)));
    // Two lines make 122 characters, the first total above 70, so the four full lines go in pairs
    // and the short one is left for a batch of its own. 200 bytes are four times 45 and 20 more.
    EXPECT_EQ(LineCounts(socket->batches), (std::vector<std::size_t>{2, 2, 1}));
    // The "begin" line and the closing lines go through SendLine, around the three batches.
    EXPECT_EQ(socket->order, (std::vector<char>{'L', 'B', 'B', 'B', 'L'}));

    // Base64 lines count 74 each, so every full line goes alone; the short last line last.
    auto socket64 = std::make_shared<BatchSocket>();
    smtp.oSocket = socket64;
    ASSERT_TRUE(smtp.__SendBase64(File(200)));
    // 200 bytes are three times 54 and 38 more. A full line of 72 characters and CR LF is already
    // over the limit of 70.
    EXPECT_EQ(LineCounts(socket64->batches), (std::vector<std::size_t>{1, 1, 1}));
    // The two lines are the part header and the short last line. Its 38 bytes make 13 groups of
    // four characters, which is 52, and CR LF.
    ASSERT_EQ(socket64->lines.size(), 2u);
    EXPECT_EQ(socket64->lines.back().size(), 52u + 2u);
}

TEST_F(SmtpStreaming, FailedBatchFailsTheAttachment) {
    auto socket = std::make_shared<BatchSocket>();
    socket->fail_batch = 2;
    TestSmtp smtp(Value(std::make_shared<CEmail>()));
    smtp.oSocket = socket;
    // uuencode stops reading but still sends the closing lines.
    EXPECT_FALSE(smtp.__SendUUencode(File(400)));
    EXPECT_EQ(smtp.Error(), 10054u);
    ASSERT_FALSE(socket->lines.empty());
    EXPECT_EQ(socket->lines.back(), kUUTrailerLines);
    // 400 bytes would make five batches, eight full lines in pairs and one short line. Had the
    // client merely passed over the failed one, four would be recorded, so fewer than four shows
    // that it stopped.
    EXPECT_LT(socket->batches.size(), 4u);

    // base64 stops at the failed batch.
    auto socket64 = std::make_shared<BatchSocket>();
    socket64->fail_batch = 2;
    smtp.oSocket = socket64;
    EXPECT_FALSE(smtp.__SendBase64(File(400)));
    // The part header and the first batch are all that succeeded; no short last line follows.
    EXPECT_EQ(socket64->order, (std::vector<char>{'L', 'B'}));
}

// The file name is written into the part header and the "begin" line, where its line break would
// start a line of its own. SendAttachedFile and both direct senders have to refuse it.
TEST_F(SmtpStreaming, AttachmentNamesWithLineBreaksAreRefused) {
    const std::string name = "evil\r\nX-Added: 1.bin";
    std::ofstream(dir_ / name, std::ios::binary) << "abc";
    const std::string path = (dir_ / name).string();
    for (const std::uint32_t format : {CSmtp::kFormatMime, CSmtp::kFormatUUencode}) {
        auto socket = std::make_shared<BatchSocket>();
        TestSmtp smtp(Value(std::make_shared<CEmail>()));
        smtp.oSocket = socket;
        smtp.EmailFormat(Value(format));
        EXPECT_FALSE(smtp.SendAttachedFile(path));
        EXPECT_EQ(smtp.Error(), kErrorHeaderValue);
        EXPECT_FALSE(smtp.__SendBase64(path));
        EXPECT_FALSE(smtp.__SendUUencode(path));
        EXPECT_TRUE(smtp.ErrorMsg().starts_with("Attachment name refused")) << smtp.ErrorMsg();
        // Nothing was sent in either form, so the name is checked before the part header and the
        // "begin" line.
        EXPECT_TRUE(socket->order.empty());
    }
}

// The file has to be opened before its header goes out, because a part header already sent cannot
// be taken back. This holds for a missing file, an empty path and a directory.
TEST_F(SmtpStreaming, NothingIsSentForAFileThatCannotBeRead) {
    auto socket = std::make_shared<BatchSocket>();
    TestSmtp smtp(Value(std::make_shared<CEmail>()));
    smtp.oSocket = socket;
    const std::string missing = (dir_ / "missing.bin").string();
    EXPECT_FALSE(smtp.__SendUUencode(missing));
    EXPECT_FALSE(smtp.__SendBase64(missing));
    EXPECT_FALSE(smtp.SendAttachedFile(missing));
    EXPECT_FALSE(smtp.__SendBase64(""));
    // A directory opens on this system but is no file to attach.
    const std::string directory = dir_.string();
    EXPECT_FALSE(smtp.__SendUUencode(directory));
    EXPECT_FALSE(smtp.__SendBase64(directory));
    EXPECT_FALSE(smtp.SendAttachedFile(directory));
    EXPECT_TRUE(socket->order.empty());
}

// What the client put on the wire, lines and batches in the order they went.
std::string Wire(const BatchSocket& socket) {
    std::string wire;
    std::size_t line = 0;
    std::size_t batch = 0;
    // The order list has one entry per recorded line or batch, so it says which of the two lists
    // supplies the next piece, and each list is read with its own index. A failed batch is in none
    // of them.
    for (const char kind : socket.order) wire += kind == 'L' ? socket.lines[line++] : socket.batches[batch++];
    return wire;
}

// The data as the server keeps it after its unstuffing; fails on a bare CR or LF and on a
// line "." (an end of data before the client's own).
::testing::AssertionResult Unstuffed(std::string_view wire, std::string& data) {
    // Takes the text line by line at CR LF. A CR or LF left inside a line is a bare one, a line
    // "." would end the data, and from a line that starts with a period one period is removed:
    // "..x" becomes ".x". A tail without CR LF is copied as it is. The collected data counts only
    // when the result is a success.
    data.clear();
    for (std::size_t at = 0; at < wire.size();) {
        const std::size_t end = wire.find("\r\n", at);
        if (end == std::string_view::npos) {
            data += wire.substr(at);
            break;
        }
        std::string_view line = wire.substr(at, end - at);
        if (line.find_first_of("\r\n") != std::string_view::npos)
            return ::testing::AssertionFailure() << "bare line end in \"" << line << "\"";
        if (line == ".") return ::testing::AssertionFailure() << "end of data at offset " << at;
        if (line.starts_with(".")) line.remove_prefix(1);
        data.append(line).append("\r\n");
        at = end + 2;
    }
    return ::testing::AssertionSuccess();
}

TEST_F(SmtpStreaming, EveryFileSizeSurvivesTheServersUnstuffing) {
    // Uuencoded lines of 14 bytes start with the length character ".", which must be doubled.
    for (std::size_t size = 0; size <= 300; ++size) {
        SCOPED_TRACE(size);
        std::string bytes;
        // The factor 37 is odd, so 256 bytes in a row take each value once. Adding the size makes
        // the content differ between neighbouring sizes, so a file left from the round before
        // would not pass.
        for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>((i * 37 + size) & 0xFF);
        const std::filesystem::path path = dir_ / "every.bin";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        for (const bool uuencode : {true, false}) {
            auto socket = std::make_shared<BatchSocket>();
            TestSmtp smtp(Value(std::make_shared<CEmail>()));
            smtp.oSocket = socket;
            // At 59 bytes, for example, the second uuencoded line holds 14. If its leading period
            // were sent undoubled, Unstuffed would remove it, the line would lose its length, and
            // decoding would fail below.
            ASSERT_TRUE(uuencode ? smtp.__SendUUencode(path.string())
                                 : smtp.__SendBase64(path.string()));
            std::string data;
            ASSERT_TRUE(Unstuffed(Wire(*socket), data));
            if (uuencode) {
                const std::filesystem::path out = dir_ / "out";
                // The output directory is emptied each time, so a decoder that writes nothing
                // cannot pass with the previous file.
                std::filesystem::remove_all(out);
                std::filesystem::create_directories(out);
                // The decoder is given no name, so every.bin has to come from the "begin" line.
                // The count it returns must be the file size, which for size 0 means an empty
                // block.
                EXPECT_EQ(SaveUUDecoded(out.string(), "", data), size);
                std::ifstream in(out / "every.bin", std::ios::binary);
                EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
            } else {
                // The first blank line ends the part header; 4 characters further on the base64
                // text begins.
                const std::size_t blank = data.find("\r\n\r\n");
                ASSERT_NE(blank, std::string::npos);
                EXPECT_EQ(Base64Decode(std::string_view(data).substr(blank + 4)), bytes);
            }
        }
    }
}

// EncodeEmail refuses the subject, because its line breaks would put a period line into the
// header, and it keeps the reason in Refusal. SendMail reports that text as its own error and does
// not open a connection.
TEST(SmtpSend, AMessageWhoseCompositionWasRefusedIsNotSent) {
    ScriptedServer server(std::vector<Step>{});
    auto email = Message("a@x.test");
    email->Subject(Value("hi\r\n.\r\nRSET"));
    email->EncodeEmail();
    auto smtp = ClientOf(server, email);
    EXPECT_FALSE(smtp->SendMail());
    EXPECT_EQ(smtp->Error(), kErrorHeaderValue);
    EXPECT_EQ(smtp->ErrorMsg(), email->Refusal());
    EXPECT_TRUE(smtp->ErrorMsg().starts_with("Subject refused")) << smtp->ErrorMsg();
    // Not even a connection was made.
    EXPECT_FALSE(server.Finish());
    EXPECT_EQ(server.Received(), "");
}

// The client has to remember across calls whether the next byte starts a line. SendData ends its
// piece with a line end and SendRaw does not: "\n.b" through SendData becomes LF, "..b" and CR LF,
// so the ".c" of the next piece starts a line and is doubled as well.
TEST(SmtpSend, DataSentInPiecesIsStuffedAcrossTheirEdges) {
    const std::string data = "a\r\n..b\r\n..c\r\n..\r\nd\r\n";
    ScriptedServer server(Script({Greeting(), Steps(Envelope({"a@x.test"})),
                                  Steps({{"DATA\r\n", "354 go\r\n"}}),
                                  {Expect(data + std::string(kMark)), Send("250 ok\r\n")},
                                  Steps({{"QUIT\r\n", "221 bye\r\n"}})}));
    auto smtp = ClientOf(server, Message("a@x.test"));
    ASSERT_TRUE(smtp->Connect());
    ASSERT_TRUE(smtp->SendHeaderInfo());
    // Sends DATA and waits for the 354; from here on what is sent counts as message text.
    ASSERT_TRUE(smtp->__StartData());
    // A CR at the end of one piece and the LF at the start of the next are one line end; a
    // period after either starts a line.
    EXPECT_TRUE(smtp->SendRaw("a\r"));
    EXPECT_TRUE(smtp->SendData(Value("\n.b")));
    EXPECT_TRUE(smtp->SendRaw(".c\n"));
    EXPECT_TRUE(smtp->SendData(Value(".")));
    EXPECT_TRUE(smtp->SendRaw("d\r\n"));
    // The piece with a NUL is refused as a whole: the expected data goes from "d" straight to the
    // mark.
    EXPECT_FALSE(smtp->SendData(Value(std::string("nul\0", 4))));
    EXPECT_EQ(smtp->Error(), 10022u);
    // Ends the open data phase with the mark and, once that is accepted, sends QUIT.
    EXPECT_TRUE(smtp->Disconnect());
    EXPECT_TRUE(server.Finish());
}

}  // namespace
}  // namespace tessel
