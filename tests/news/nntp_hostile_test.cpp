// The news client against servers that cut, trickle, refuse or never stop: every call ends
// within its budget with a false result or an empty list, and keeps nothing as if complete.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mail/mailbox_test_support.hpp"
#include "support/hostile_server.hpp"
#include "tessel/news/nntp.hpp"
#include "tessel/platform/socket/socket.hpp"

namespace tessel {
namespace {

using namespace test;
namespace wsa = platform::wsa;

// The client logs on even without a user name, sending the command with nothing after it. The 480
// that answers it does not make Connect fail.
std::vector<Step> Greeting() {
    return {Send("200 news.example.org ready\r\n"), Expect("AUTHINFO USER \r\n"),
            Send("480 authentication not needed\r\n")};
}
// Counts the two Send steps of Greeting. The cut tests need both answers whole, because
// ConnectedClient expects Connect to succeed before the call under test begins.
constexpr std::size_t kGreetingAnswers = 2;

// The port and the short timeouts must be set before Connect, which takes them from the client.
// EXPECT_TRUE is used since the ASSERT macros cannot stand in a function that returns a value.
std::unique_ptr<CNntp> ConnectedClient(const ScriptedServer& server) {
    auto nntp = std::make_unique<CNntp>(Value("127.0.0.1"));
    nntp->RemotePort(Value(server.port()));
    UseShortTimeouts(*nntp);
    EXPECT_TRUE(nntp->Connect());
    return nntp;
}

// Carries no terminator line. ArticleFetch sends ".\r\n" as a step of its own, so a connection can
// also be cut when the whole text has arrived and just the terminator is lacking.
const std::string kArticle =
    "Subject: cut\r\nNewsgroups: misc.test\r\n\r\n" + std::string(300, 'a') + "\r\n";

std::vector<Step> ArticleFetch() {
    return Script({Greeting(),
                   {Expect("ARTICLE 3\r\n"), Send("220 3 <a3@x> article\r\n"), Send(kArticle),
                    Send(".\r\n")}});
}

TEST(NntpHostileServer, ArticleCutAnywhereKeepsNoArticle) {
    ForEachCut(ArticleFetch(), kGreetingAnswers, [](const ScriptedServer& server, const Cut&) {
        const auto nntp = ConnectedClient(server);
        // Comparing the pointer, not the contents, shows that a failed fetch keeps the very same
        // article object and puts no partly filled one in its place.
        const std::shared_ptr<CNews> before = nntp->CurrentNews();
        // Starts as true so that the check below can pass only if the call itself reported
        // failure.
        bool fetched = true;
        EXPECT_LT(TimeOf([&] { fetched = nntp->GetArticle(Value(3)); }), kCallBound);
        EXPECT_FALSE(fetched);
        EXPECT_EQ(nntp->CurrentNews(), before);
        // The status line already named article 3, yet the number must not be taken over before
        // the article is complete.
        EXPECT_EQ(nntp->Message(), 0u);
    });
    // The same script without a cut has to succeed, which shows that the failures above come from
    // the cuts and not from the conversation.
    ScriptedServer server(ArticleFetch());
    const auto nntp = ConnectedClient(server);
    EXPECT_TRUE(nntp->GetArticle(Value(3)));
    EXPECT_EQ(nntp->CurrentNews()->Subject(), "cut");
    EXPECT_TRUE(server.Finish());
}

TEST(NntpHostileServer, TricklingFetchOrListingEndsWithinTheBudget) {
    // Data that keeps arriving must not stretch a call without limit, whether it is in the status
    // line, the article or a listing. The last case sends nothing more after its status line.
    // Listings return an array and no flag, so their lambdas count a non-empty one as success.
    const struct {
        const char* name;
        std::vector<Step> answer;
        std::function<bool(CNntp&)> call;  // true when the call reported success
    } cases[] = {
        {"status line of an article",
         {Expect("ARTICLE 3\r\n"), SendTrickled(LongLine("220 3 <a3@x>", 150), kTrickleMs)},
         [](CNntp& nntp) { return nntp.GetArticle(Value(3)); }},
        {"article text",
         {Expect("ARTICLE 3\r\n"), Send("220 3 <a3@x>\r\n"),
          SendTrickled(std::string(400, 'a'), kTrickleMs / 4)},
         [](CNntp& nntp) { return nntp.GetArticle(Value(3)); }},
        {"group listing",
         {Expect("LIST\r\n"), Send("215 list follows\r\n"),
          SendTrickled("misc.test 3 1 y\r\n" + std::string(400, 'g'), kTrickleMs / 4)},
         [](CNntp& nntp) { return !nntp.GetList().empty(); }},
        {"silence after the status line of a listing",
         {Expect("NEWNEWS misc.* 090305 000000\r\n"), Send("230 list follows\r\n"), Pause(5000)},
         [](CNntp& nntp) {
             // No time is given, so the command carries 000000 after the date 090305.
             return !nntp.GetNewNews(Value("misc.*"), Value(Date::FromYMD(2009, 3, 5))).empty();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(Script({Greeting(), c.answer}));
        const auto nntp = ConnectedClient(server);
        bool succeeded = true;
        EXPECT_LT(TimeOf([&] { succeeded = c.call(*nntp); }), kCallBound);
        EXPECT_FALSE(succeeded);
        // The time-out has to be reported as such, since the empty listing alone would look like a
        // server that has no groups.
        EXPECT_EQ(nntp->Error(), wsa::kTimedOut);
        EXPECT_TRUE(server.Finish());
    }
}

TEST(NntpHostileServer, RepliesOverTheirCapEndTheStep) {
    std::string groups = "215 list follows\r\n";
    while (groups.size() < 6000) groups += "misc.test.group 300 200 y\r\n";
    const struct {
        const char* name;
        std::vector<Step> answer;
        std::function<bool(CNntp&)> call;
    } cases[] = {
        {"article over MaxReplySize",
         {Expect("ARTICLE 3\r\n"),
          Send("220 3 <a3@x>\r\n" + std::string(6000, 'a') + "\r\n.\r\n")},
         [](CNntp& nntp) { return nntp.GetArticle(Value(3)); }},
        {"endless listing", {Expect("LIST\r\n"), Send(groups), Pause(5000)},
         [](CNntp& nntp) { return !nntp.GetList().empty(); }},
        {"endless status line", {Expect("LIST\r\n"), Send("215 " + std::string(6000, 'l'))},
         [](CNntp& nntp) { return !nntp.GetList().empty(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(Script({Greeting(), c.answer}));
        const auto nntp = ConnectedClient(server);
        // The caps are set after the log-on, so they apply to the call under test alone. The
        // article and the listing run into the 4096 of the whole reply, and the status line of
        // 6004 bytes without a line end into the 1024.
        nntp->MaxReplySize(Value(4096));
        nntp->MaxLineSize(Value(1024));
        const std::shared_ptr<CNews> before = nntp->CurrentNews();
        EXPECT_FALSE(c.call(*nntp));
        EXPECT_EQ(nntp->Error(), wsa::kMessageSize);
        EXPECT_NE(nntp->ErrorMsg().find("bytes: not taken"), std::string::npos);
        // An article that is too long is dropped whole, and the earlier object stays current.
        EXPECT_EQ(nntp->CurrentNews(), before);
        EXPECT_TRUE(server.Finish());
    }
}

// The line cap judges the status line, not the article that comes with it in one receive.
TEST(NntpHostileServer, ArticleArrivingWithItsStatusLineIsNoOverlongLine) {
    // Both text lines are far over the line cap of 1024, and everything goes out in one Send. The
    // status line itself has 12 characters, so the fetch must succeed.
    const std::string body = std::string(3000, 'a') + "\r\n" + std::string(3000, 'b') + "\r\n";
    ScriptedServer server(Script(
        {Greeting(),
         {Expect("ARTICLE 3\r\n"), Send("220 3 <a3@x>\r\nSubject: s\r\n\r\n" + body + ".\r\n")}}));
    const auto nntp = ConnectedClient(server);
    nntp->MaxLineSize(Value(1024));
    EXPECT_TRUE(nntp->GetArticle(Value(3)));
    EXPECT_EQ(nntp->CurrentNews()->Subject(), "s");
    EXPECT_TRUE(server.Finish());
}

TEST(NntpHostileServer, RefusedListingReturnsAtOnceWithTheServersReply) {
    // The reply is kept per case because both the error number and the message are derived from
    // it.
    const struct {
        const char* name;
        std::vector<Step> answer;
        std::function<bool(CNntp&)> call;
        std::string reply;
    } cases[] = {
        {"NEWNEWS needing a log-on",
         {Expect("NEWNEWS misc.* 090305 000000\r\n"), Send("480 authentication required\r\n")},
         [](CNntp& nntp) {
             return !nntp.GetNewNews(Value("misc.*"), Value(Date::FromYMD(2009, 3, 5))).empty();
         },
         "480 authentication required\r\n"},
        {"failed LIST",
         {Expect("LIST\r\n"), Send("503 program fault\r\n")},
         [](CNntp& nntp) { return !nntp.GetList().empty(); },
         "503 program fault\r\n"},
        {"NEWGROUPS not allowed",
         {Expect("NEWGROUPS 090305 000000\r\n"), Send("502 no permission\r\n")},
         [](CNntp& nntp) {
             return !nntp.GetNewGroups(Value(), Value(Date::FromYMD(2009, 3, 5))).empty();
         },
         "502 no permission\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server stays connected: nothing but the reply itself ends the read.
        ScriptedServer server(Script({Greeting(), c.answer, {Pause(5000)}}));
        const auto nntp = ConnectedClient(server);
        // Replaces the short timeouts of ConnectedClient with long ones. A client that waited for
        // a terminator line after a refusal would overrun the limit below, so finishing early
        // shows that the status line alone ended the read.
        nntp->Timeout(Value(1000));
        nntp->TimeoutRetries(Value(10));
        bool listed = true;
        EXPECT_LT(TimeOf([&] { listed = c.call(*nntp); }), std::chrono::milliseconds(1000));
        EXPECT_FALSE(listed);
        // Refusals are reported as 12000 plus the reply code, so "480 ..." gives 12480.
        EXPECT_EQ(nntp->Error(), 12000 + std::stoul(c.reply.substr(0, 3)));
        EXPECT_EQ(nntp->ErrorMsg(), c.reply);
        EXPECT_TRUE(server.Finish());
    }
}

TEST(NntpHostileServer, ReadModeIsFalseWhenRefused) {
    // The code in front decides: 200 and 201 both count as success, since reading is what was
    // asked for and posting is not needed. The reply text is kept in either outcome.
    const struct {
        std::string reply;
        bool result;
    } cases[] = {
        {"200 posting allowed\r\n", true},
        {"201 no posting\r\n", true},
        {"480 log on first\r\n", false},
        {"400 load at 40, try later\r\n", false},
        {"502 no reading for you\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        ScriptedServer server(Script({Greeting(), {Expect("MODE READER\r\n"), Send(c.reply)}}));
        const auto nntp = ConnectedClient(server);
        EXPECT_EQ(nntp->SetReadMode(), c.result);
        EXPECT_EQ(nntp->ReplyString(), c.reply);
        EXPECT_TRUE(server.Finish());
    }
}

}  // namespace
}  // namespace tessel
