/*
 * Decodes, edits and saves mail through CMessage and checks the fields, attachment names, dates
 * and files that come out. Several tests start from one shared multipart text: Decode fills the
 * attachment list, and SaveAs then picks entries from it by an index that starts at 1, so Decode
 * has to run first. Others set MailHeader directly and call GetHeaderInfo, which reads the fields
 * from that stored header. An accessor called with a Value sets the field and returns what is then
 * stored; without one it just reads. The fixture supplies the scratch directory and the fixed
 * clock behind the expected files and time stamps.
 */
#include "tessel/message/message.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <climits>
#include <functional>

#include "message_test_support.hpp"
#include "tessel/runtime/registry.hpp"

namespace tessel {
namespace {

using testing::MessageTest;
using testing::ReadFile;
namespace fs = std::filesystem;

// Lone LF to CR LF, so that messages can be written readably here.
std::string Crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        // A CR is added without a look at the character before, so the input must hold bare LF:
        // "a\r\n" would become "a\r\r\n".
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The first part becomes the body and the other two become attachment entries. The second part is
// named, and its base64 text stands for the bytes 00 01 02 FF. The third has neither a name nor an
// encoding field, which the tests use for the made-up name and the unknown encoding.
const std::string kMultipart = Crlf(
    "From: \"Ann\" <ann@x.org>\n"
    "Date: Tue, 5 Mar 2024 09:07:03 +0100\n"
    "Subject: Parts\n"
    "Content-Type: multipart/mixed; boundary=\"XY\"\n"
    "\n"
    "preamble\n"
    "--XY\n"
    "Content-Type: text/plain\n"
    "Content-Transfer-Encoding: 7bit\n"
    "\n"
    "first part\n"
    "--XY\n"
    "Content-Type: application/octet-stream; name=\"data.bin\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "AAEC/w==\n"
    "--XY\n"
    "Content-Type: text/plain\n"
    "\n"
    "unnamed\n"
    "--XY--\n");

using MessageRecord = MessageTest;

TEST_F(MessageRecord, DecodeSplitsHeaderFirstPartAndAttachmentEntries) {
    CMessage m;
    EXPECT_TRUE(m.Decode(kMultipart));
    // The stored boundary includes the line end and the two dashes before the bare value. That
    // line end therefore belongs to the delimiter, and the body below is "first part" without CR
    // LF.
    EXPECT_EQ(m.Boundary(), "\r\n--XY");
    EXPECT_TRUE(m.MailHeader().ends_with("boundary=\"XY\"\r\n\r\npreamble\r\n"));
    EXPECT_EQ(m.MailBody(), "first part");
    EXPECT_EQ(m.TransferEncoding(), 4u);
    EXPECT_EQ(m.ContentType(), "text/plain");
    EXPECT_EQ(m.Subject(), "Parts");
    EXPECT_EQ(m.FromName(), "Ann");
    EXPECT_EQ(m.MailDate(), Date::FromYMD(2024, 3, 5));
    EXPECT_EQ(m.MailTime(), "09:07:03");
    EXPECT_EQ(m.TimeStamp(), "Tue, 5 Mar 2024 09:07:03 +0100");
    ASSERT_EQ(m.AttachmentFileList().size(), 2u);
    EXPECT_EQ(m.AttachmentFileList()[0].AsString(), "data.bin");
    // An entry without a name is called "part" plus its position in the list, here 2.
    EXPECT_EQ(m.AttachmentFileList()[1].AsString(), "part2");
    EXPECT_EQ(m.FakeAttachmentList(), "\r\n<<data.bin>>\r\n<<part2>>\r\n");
}

TEST_F(MessageRecord, TextWithoutDelimiterIsAllHeader) {
    CMessage m;
    // Decode reports false without a delimiter but still stores the text as header. A line of one
    // or two dots goes together with the line ends on both sides, so "x", "more" and "end" join
    // up.
    EXPECT_FALSE(m.Decode(Crlf("Subject: x\n..\nmore\n.\nend")));
    EXPECT_EQ(m.MailHeader(), Crlf("Subject: xmoreend"));
    EXPECT_EQ(m.MailBody(), "");
    EXPECT_TRUE(m.AttachmentFileList().empty());
}

TEST_F(MessageRecord, SaveAsDecodesByEncodingAndRejectsBadIndexes) {
    CMessage m;
    m.Decode(kMultipart);
    EXPECT_TRUE(m.SaveAs(Dir(), "", 1));
    // The length is given because the data starts with a NUL byte; without it the expected string
    // would be empty.
    EXPECT_EQ(ReadFile(dir_ / "data.bin"), std::string("\x00\x01\x02\xff", 4));
    EXPECT_EQ(m.Error(), 0u);

    // No encoding field: code 5, written unchanged and reported.
    EXPECT_TRUE(m.SaveAs(Dir(), "raw.txt", 2));
    EXPECT_EQ(ReadFile(dir_ / "raw.txt"), "unnamed");
    // SaveAs returned true here although an error is set, so a caller has to look at Error() as
    // well as at the result.
    EXPECT_EQ(m.Error(), kErrorUnknownEncoding);
    EXPECT_NE(m.ErrorMsg().find("Unknown encoding type"), std::string::npos);

    const auto before = Files();
    // Valid indexes are 1 and 2 for the two entries. Both neighbours, 0 and 3, must fail without
    // creating a file.
    EXPECT_FALSE(m.SaveAs(Dir(), "", 0));
    EXPECT_FALSE(m.SaveAs(Dir(), "", 3));
    EXPECT_EQ(Files(), before);
}

TEST_F(MessageRecord, SaveAsKeepsMessageNamesInsideTheDirectory) {
    CMessage m;
    m.Decode(kMultipart);
    // These names replace the decoded ones. Of "../../escape.bin" just the last component is kept,
    // and "..", which leaves no usable file name, falls back to "part2".
    m.AttachmentFileList(Value(Array{Value("../../escape.bin"), Value("..")}));
    fs::create_directory(dir_ / "inner");
    const std::string inner = Dir() + "inner";  // no trailing "/": one is added
    EXPECT_TRUE(m.SaveAs(inner, "", 1));
    EXPECT_TRUE(m.SaveAs(inner, "", 2));
    EXPECT_EQ(Files(), (std::vector<std::string>{"inner", "inner/escape.bin", "inner/part2"}));
}

TEST_F(MessageRecord, SaveAsAndDecodeAndSaveAsReplaceDanglingLinks) {
    CMessage m;
    m.Decode(kMultipart);
    fs::create_directory(dir_ / "out");
    // The links point to files that do not exist. Opening them for writing would follow them and
    // create the targets, which the file list at the end would then show.
    fs::create_symlink(dir_ / "target.bin", dir_ / "out" / "data.bin");
    fs::create_symlink(dir_ / "target.txt", dir_ / "out" / "raw.txt");
    EXPECT_TRUE(m.SaveAs(Dir() + "out", "", 1));
    EXPECT_EQ(m.DecodeAndSaveAs(Dir() + "out/", "raw.txt", "header\r\n\r\nraw"), 3u);
    EXPECT_EQ(ReadFile(dir_ / "out" / "data.bin"), std::string("\x00\x01\x02\xff", 4));
    EXPECT_EQ(ReadFile(dir_ / "out" / "raw.txt"), "raw");
    EXPECT_EQ(Files(), (std::vector<std::string>{"out", "out/data.bin", "out/raw.txt"}));
}

TEST_F(MessageRecord, FromFieldForms) {
    struct Case {
        const char* from;
        const char* address;
        const char* name;
    };
    // An unquoted name keeps the blank before "<", while quotes and parentheses are stripped. An
    // address alone serves as the name too.
    const Case cases[] = {
        {"Ann Smith <ann@x.org>", "ann@x.org", "Ann Smith "},
        {"\"Ann Smith\" <ann@x.org>", "ann@x.org", "Ann Smith"},
        {"'Ann' <ann@x.org>", "ann@x.org", "Ann"},
        {"ann@x.org (Ann Smith)", "ann@x.org", "Ann Smith"},
        {"ann@x.org", "ann@x.org", "ann@x.org"},
    };
    for (const Case& c : cases) {
        CMessage m;
        m.MailHeader(Value(std::string("From: ") + c.from + "\r\nSubject: s\r\n"));
        EXPECT_TRUE(m.GetHeaderInfo());
        EXPECT_EQ(m.FromAddress(), c.address) << c.from;
        EXPECT_EQ(m.FromName(), c.name) << c.from;
    }
    // Without a From field the old values stay.
    CMessage m;
    m.FromAddress(Value("kept@x.org"));
    m.MailHeader(Value("Subject: s\r\n"));
    m.GetHeaderInfo();
    EXPECT_EQ(m.FromAddress(), "kept@x.org");
}

TEST(MailDates, ParseMailDate) {
    struct Case {
        const char* text;
        bool ok;
        int year, month, day;
        const char* time;
    };
    // The weekday is optional, but the month is case-sensitive and something must follow the time.
    // The zone is not applied: 09:07:03 +0100 stays 09:07:03.
    const Case cases[] = {
        {"Tue, 5 Mar 2024 09:07:03 +0100", true, 2024, 3, 5, "09:07:03"},
        {"17 Dec 2023 23:59:59 GMT", true, 2023, 12, 17, "23:59:59"},
        {"Tue, 5 Mar 2024 09:07:03", false, 0, 0, 0, ""},  // nothing after the time
        {"Tue, 5 mar 2024 09:07:03 +0100", false, 0, 0, 0, ""},
        {"Tue, 5 Mar 2024 9:07:03 +0100", false, 0, 0, 0, ""},  // time not 8 characters
        {"", false, 0, 0, 0, ""},
        // A year beyond any calendar is held at the largest one, not overflowed.
        {"Mon, 1 Jan 99999999999 10:00:00 +0000", true, INT_MAX, 1, 1, "10:00:00"},
    };
    for (const Case& c : cases) {
        const auto parsed = ParseMailDate(c.text);
        ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(parsed->date, Date::FromYMD(c.year, c.month, c.day)) << c.text;
        EXPECT_EQ(parsed->time, c.time);
    }
}

TEST_F(MessageRecord, UnparsableDateKeepsStampAndFirstDateLikeFieldWins) {
    CMessage m;
    m.SetMailTime();
    // The search also matches "Date:" inside "Resent-Date:", so the field that comes first in the
    // header wins, whichever of the two it is.
    m.MailHeader(
        Value("Resent-Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
              "Date: Tue, 5 Mar 2024 09:07:03 +0100\r\n"));
    m.GetHeaderInfo();
    EXPECT_EQ(m.MailDate(), Date::FromYMD(2024, 1, 1));
    m.MailHeader(Value("Date: someday\r\n"));
    m.GetHeaderInfo();
    EXPECT_EQ(m.MailDate(), Date::FromYMD(2024, 1, 1));
    EXPECT_EQ(m.TimeStamp(), "Mon, 1 Jan 2024 10:00:00 +0000");
}

TEST(MailDates, TimeZoneSuffixInWholeHours) {
    using Mode = ZoneInfo::Mode;
    // The bias counts minutes west of UTC, so the sign is turned round: 300 gives -0500. Daylight
    // time adds its own bias, 300 - 60 = 240, which gives -0400. A part hour is cut off, so -330
    // gives +0500, and an unknown mode gives +0000 whatever the bias.
    EXPECT_EQ(TimeZoneSuffix({Mode::Standard, 300, 0}), " -0500");
    EXPECT_EQ(TimeZoneSuffix({Mode::Daylight, 300, -60}), " -0400");
    EXPECT_EQ(TimeZoneSuffix({Mode::Standard, 0, 0}), " +0000");
    EXPECT_EQ(TimeZoneSuffix({Mode::Standard, -330, 0}), " +0500");
    EXPECT_EQ(TimeZoneSuffix({Mode::Daylight, -60, -60}), " +0200");
    EXPECT_EQ(TimeZoneSuffix({Mode::Unknown, 300, 0}), " +0000");
}

TEST(MailDates, SystemClockReportsTheZoneInForce) {
    const LocalTime now = SystemLocalTime();
    EXPECT_FALSE(now.date.IsEmpty());
    std::tm tm{};
    const std::time_t t = std::time(nullptr);
    localtime_r(&t, &tm);
    if (tm.tm_isdst >= 0) {
        // tm_gmtoff counts seconds east of UTC and the bias minutes west, hence the minus sign and
        // the division by 60.
        EXPECT_EQ(now.zone.bias_minutes + now.zone.daylight_bias_minutes, -tm.tm_gmtoff / 60);
    }
}

TEST_F(MessageRecord, SetMailTimeStampsFromTheClock) {
    CMessage m;
    EXPECT_TRUE(m.SetMailTime());
    // A generated stamp pads the day to two digits, unlike the decoded "5 Mar", which is kept as
    // it was received.
    EXPECT_EQ(m.TimeStamp(), "Tue, 05 Mar 2024 09:07:03 +0100");
    EXPECT_EQ(m.MailTime(), "09:07:03");
    EXPECT_EQ(m.MailDate(), Date::FromYMD(2024, 3, 5));
    EXPECT_EQ(CMessage::MailDateString(), m.TimeStamp());
    EXPECT_EQ(CMessage::TimeZoneSuffix(), " +0100");
}

TEST_F(MessageRecord, GetAttachInfoWithFakeListsNamesInBody) {
    CMessage m;
    m.Boundary(Value("--B"));
    m.MailBody(Value("body"));
    // The text is cut at "--B" into two parts and "tail". The parts become entries and are listed
    // in the body; what follows the last delimiter is appended as plain text.
    m.GetAttachInfo("name=\"a.txt\"\r\nA--Bfilename=\"b.txt\"\r\nB--Btail", true);
    ASSERT_EQ(m.AttachmentFileList().size(), 2u);
    EXPECT_EQ(m.MailBody(), "body\r\n<<a.txt>>\r\n<<b.txt>>\r\ntail");
}

TEST_F(MessageRecord, BodyExtractTakesTheFirstAlternative) {
    CMessage m;
    const std::string part = Crlf(
        "Content-Type: multipart/alternative;\n"
        "\tboundary=\"AB\"\n"
        "Content-Transfer-Encoding: 7bit\n"
        "\n"
        "--AB\n"
        "Content-Type: text/plain\n"
        "Content-Transfer-Encoding: quoted-printable\n"
        "\n"
        "caf=E9\n"
        "--AB\n"
        "Content-Type: text/html\n\n<p>x</p>\n--AB--\n");
    // The alternative runs between the first two occurrences of the bare boundary value.
    EXPECT_EQ(m.BodyExtract(part), "caf=E9\r\n--");
    EXPECT_EQ(m.TransferEncoding(), 3u);
    EXPECT_EQ(m.ContentType(), "text/plain");
    // A part without encoding field is returned as it is, and changes nothing.
    EXPECT_EQ(m.BodyExtract("no fields\r\n\r\nbody"), "no fields\r\n\r\nbody");
    EXPECT_EQ(m.TransferEncoding(), 3u);
    // An alternative without delimiters ends instead of examining itself again.
    const std::string loop =
        "Content-Transfer-Encoding: 7bit\r\n"
        "Content-Type: multipart/alternative; boundary=\"\"\r\n";
    EXPECT_EQ(m.BodyExtract(loop), loop);
}

// Runs `fn` on a thread whose stack holds `bytes`.
void RunOnStackOf(std::size_t bytes, std::function<void()> fn) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t thread;
    const auto run = [](void* f) -> void* {
        (*static_cast<std::function<void()>*>(f))();
        return nullptr;
    };
    // The thread gets the address of the local fn, which is valid because the join below ends the
    // thread before this function returns.
    ASSERT_EQ(pthread_create(&thread, &attr, run, &fn), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Each level wraps the one before, so Q2000Z is outermost. The closing "Z" keeps the marker of
// level 1 from matching inside that of level 10. A stack of 256 KiB leaves about 131 bytes for
// each of the 2000 levels, too little for one nested call per level.
TEST_F(MessageRecord, BodyExtractOfDeeplyNestedAlternativesNeedsLittleStack) {
    std::string part = "innermost";
    for (int level = 1; level <= 2000; ++level) {
        const std::string marker = "Q" + std::to_string(level) + "Z";
        part =
            "Content-Transfer-Encoding: 7bit\r\n"
            "Content-Type: multipart/alternative; boundary=\"" +
            marker + "\"\r\n\r\n" + marker + part + marker;
    }
    CMessage m;
    std::string body;
    RunOnStackOf(256 * 1024, [&] { body = m.BodyExtract(part); });
    EXPECT_EQ(body, "innermost");
}

TEST_F(MessageRecord, SettersIgnoreWrongKindsAndBodyIsDotStuffed) {
    CMessage m;
    m.MailHeader(Value("H"));
    EXPECT_EQ(m.MailHeader(Value(5)), "H");
    EXPECT_EQ(m.Header(), "H");
    EXPECT_EQ(m.Priority(Value(3)), 3);
    EXPECT_EQ(m.Priority(Value("9")), 3);
    EXPECT_EQ(m.Error(Value("1")), 0u);
    // A line holding a single dot is doubled, since such a line ends a message in SMTP.
    EXPECT_EQ(m.Body(Value("a\r\n.\r\nb")), "a\r\n..\r\nb");
    EXPECT_EQ(m.AttachmentFileList(Value(" a.txt , b.txt")).size(), 2u);
    EXPECT_EQ(m.AttachmentFileList(Value(7)).size(), 2u);
    EXPECT_EQ(m.AttachmentFileList()[1].AsString(), "b.txt");
    EXPECT_EQ(m.ErrorMsg(), "Message Error 0");
}

TEST_F(MessageRecord, ReachableByName) {
    const ObjectPtr m = CreateInstance("CMessage");
    ASSERT_TRUE(m);
    EXPECT_TRUE(Send(m, "Decode", {Value(kMultipart)}).AsBool());
    // Fields are found by name without regard to case.
    EXPECT_EQ(IVarGet(m, "SUBJECT").AsString(), "Parts");
    EXPECT_EQ(IVarGet(m, "AttachmentFileList").AsArray().size(), 2u);

    IVarPut(m, "MailHeader", Value("From: Cy <cy@x.org>\r\n"));
    EXPECT_TRUE(Send(m, "__GetMailFrom").AsBool());
    EXPECT_EQ(IVarGet(m, "FromAddress").AsString(), "cy@x.org");
    EXPECT_TRUE(Send(m, "__GetMailTime", {Value("Mon, 1 Jan 2024 10:00:00 +0000")}).AsBool());
    EXPECT_EQ(IVarGet(m, "MailTime").AsString(), "10:00:00");
    // The number passed in, not the length of the list, forms the made-up name: the new third
    // entry is "part7".
    EXPECT_TRUE(Send(m, "__CheckAttachment", {Value("Content-Type: x\r\n"), Value(7)}).AsBool());
    EXPECT_EQ(IVarGet(m, "AttachmentFileList").AsArray()[2].AsString(), "part7");
}

}  // namespace
}  // namespace tessel
