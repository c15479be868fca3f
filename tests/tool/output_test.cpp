/*
 * Pins down the exact text and JSON printed for results, failures and status lines. The tests
 * write into string streams and compare whole strings, so a changed key, space or line end fails
 * at once. The bool passed to PrintResult picks the form: true gives JSON, false gives lines for a
 * person at a terminal. Failures go through ReportFailure, and status lines through a
 * StatusPrinter built from the forms of one secret.
 */
#include "output.hpp"

#include "text_conv.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tessel::tool {
namespace {

using nlohmann::json;

TEST(JsonOutput, KeysOfEveryResult) {
    EXPECT_EQ(ToJson(MailboxStatus{3, 3456}), json::parse(R"({"count":3,"total_bytes":3456})"));
    EXPECT_EQ(ToJson(std::vector<ListEntry>{{1, "2KB"}, {2, "0KB"}}),
              json::parse(R"([{"number":1,"size":"2KB"},{"number":2,"size":"0KB"}])"));
    EXPECT_EQ(ToJson(std::vector<IdEntry>{{1, "abc"}}),
              json::parse(R"([{"number":1,"uid":"abc"}])"));
    EXPECT_EQ(
        ToJson(MailInfo{"01 Jan 2024", "10:00", "bob", "hi"}),
        json::parse(R"({"date":"01 Jan 2024","time":"10:00","sender":"bob","subject":"hi"})"));
    // An empty listing has to be an empty array, not null, so that a script can loop over it
    // without a special case.
    EXPECT_EQ(ToJson(std::vector<ListEntry>{}), json::array());
}

TEST(JsonOutput, DecodedMessageIsValidUtf8WhateverItsBytes) {
    DecodedMessage message;
    message.from_address = "a@x.test";
    message.from_name = "Ren\xE9";  // ISO-8859-1
    message.to = {"b@x.test", "c@x.test"};
    message.subject = "\xE2\x82\xAC 5";  // already UTF-8
    message.text = "line\r\n";
    message.attachments = {{"r\xE9sum\xE9.pdf", 1234, "part1", 2, ""}};
    std::ostringstream out;
    PrintResult(out, true, message);
    const auto parsed = json::parse(out.str());  // throws on invalid UTF-8 or syntax
    EXPECT_EQ(parsed["from_name"], "Ren\xC3\xA9");
    // Conversion is decided field by field: the subject is valid UTF-8 and keeps its three bytes,
    // although the sender's name beside it had to be converted.
    EXPECT_EQ(parsed["subject"], "\xE2\x82\xAC 5");
    EXPECT_EQ(parsed["to"], json::parse(R"(["b@x.test","c@x.test"])"));
    EXPECT_EQ(parsed["cc"], json::array());
    EXPECT_EQ(parsed["text"], "line\r\n");
    // The encoding number 2 appears as the word "base64", and the empty last member of the
    // attachment gives no key at all.
    EXPECT_EQ(
        parsed["attachments"][0],
        json::parse("{\"name\":\"r\xC3\xA9sum\xC3\xA9.pdf\",\"size\":1234,\"content_id\":\"part1\","
                    "\"encoding\":\"base64\"}"));
    for (const char* key : {"from_address", "date", "html"})
        EXPECT_TRUE(parsed.contains(key)) << key;
}

TEST(HumanOutput, ShowsTheValues) {
    std::ostringstream out;
    PrintResult(out, false, MailboxStatus{2, 900});
    PrintResult(out, false, Deletion{4});
    PrintResult(out, false, SavedMessage{3, "m.eml", 120});
    EXPECT_EQ(out.str(),
              "2 messages, 900 bytes\nMessage 4 deleted.\nMessage 3 saved to m.eml (120 bytes).\n");
}

TEST(HumanOutput, MessageBodiesAsTerminalLines) {
    DecodedMessage message;
    message.from_address = "a@x.test";
    message.from_name = "a@x.test";  // what decoding gives for a sender without a name
    message.to = {"b@x.test"};
    message.subject = "Hi";
    // Three line ends close the text, yet the output below has one after "two": CR LF becomes LF,
    // and the blank lines at the end are dropped.
    message.text = "one\r\ntwo\r\n\r\n\r\n";
    message.html = "<p>x</p>\r\n";
    std::ostringstream out;
    PrintResult(out, false, message);
    // The empty date still gets its line, while the empty cc list gets none. A name equal to the
    // address is not printed twice.
    EXPECT_EQ(out.str(),
              "From:    a@x.test\nTo:      b@x.test\nSubject: Hi\nDate:    \n"
              "\n--- text ---\none\ntwo\n"
              "\n--- html ---\n<p>x</p>\n");
}

TEST(Failures, ServerReplyFirstThenErrorText) {
    std::ostringstream err;
    // Both a reply and an error text are given here; the reply is printed and "Incorrect password"
    // is left out, but the number still follows.
    ReportFailure(err, {"log on", "-ERR [AUTH] invalid password\r\n", 12014, "Incorrect password"});
    ReportFailure(err, {"connect", "", 10061, "Connection refused\r\n"});  // text with a line end
    // A reply of several lines is joined with " | " to keep the failure on one line, and error
    // number 0 adds no "(error ...)" part.
    ReportFailure(err, {"send", "550 no\r\n551 really\r\n", 0, ""});
    EXPECT_EQ(err.str(),
              "tessel: log on failed: -ERR [AUTH] invalid password (error 12014)\n"
              "tessel: connect failed: Connection refused (error 10061)\n"
              "tessel: send failed: 550 no | 551 really\n");
}

TEST(StatusOutput, MasksThePasswordInEveryFormItTravels) {
    std::ostringstream out;
    const StatusPrinter print(out, SecretForms("hunter2"));
    print(41, "RR: PASS hunter2\r\n");
    print(41, "1001 LOGIN demo hunter2\r\n");
    print(41, Base64OneLine("hunter2") + "\r\n");
    print(41, "+OK no secret here\r\n");
    EXPECT_EQ(out.str(),
              "  [41] RR: PASS ****\n  [41] 1001 LOGIN demo ****\n  [41] ****\n  [41] +OK no "
              "secret here\n");
    EXPECT_EQ(out.str().find("hunter2"), std::string::npos);
    // Each "a" is replaced by four asterisks whatever the length of the secret, so three matches
    // give twelve.
    EXPECT_EQ(MaskSecrets("aaa", {"a"}), "************");
    EXPECT_EQ(MaskSecrets("text", {""}), "text");
}

}  // namespace
}  // namespace tessel::tool
