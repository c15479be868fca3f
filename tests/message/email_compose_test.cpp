/*
 * Checks how CEmail turns its properties into raw message text and how that text reads back. Most
 * fixture tests build a message with Message(), change a value, call EncodeEmail() and then look
 * at cRaw, Error() and ErrorMsg(). The layout test compares whole messages byte for byte, while
 * the charset test parses the text again, both with CEmail and with Python's email package. The
 * remaining tests call address, size, MIME and part-reading helpers directly, and the last one
 * drives the class by name through the registry.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "message_test_support.hpp"
#include "../support/hostile_values.hpp"
#include "tessel/message/charset_text.hpp"
#include "tessel/message/codecs.hpp"
#include "tessel/message/email.hpp"
#include "tessel/message/header_text.hpp"
#include "tessel/platform/system/mime_types.hpp"
#include "tessel/runtime/registry.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel {
namespace {

using testing::MessageTest;
using testing::WriteFile;

// The header EncodeEmail() writes for the values set in Message(), up to but not including
// Mime-Version. Reply-To is written even when it was not set. The date is fixed text, so a
// comparison with it holds only while the message takes its time from a clock standing at that
// moment.
constexpr std::string_view kHeader =
    "Date: Tue, 05 Mar 2024 09:07:03 +0100\r\n"
    "From: \"Ann\" <ann@x.org>\r\n"
    "To: bob@x.org\r\n"
    "Subject: Hi\r\n"
    "Reply-To: \r\n";
// Ends with the blank line that closes the part's header, so the text can be appended directly.
// Plain ASCII such as "Hello" is declared as iso-8859-1 with 7bit; the charset test covers texts
// that need quoted-printable.
constexpr std::string_view kPlainPart =
    "Content-Type: text/plain; charset=iso-8859-1;\r\n"
    "Content-Transfer-Encoding: 7bit\r\n"
    "\r\n";
constexpr std::string_view kAttachmentHead =
    "Content-Type: application/octet-stream; \r\n"
    "        name=\"note.zzq\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; \r\n"
    "        filename=\"note.zzq\"";

// Gives its tests one small, known message, so that each of them states just the value it changes.
class Composing : public MessageTest {
  protected:
    // The two flags select one of four layouts: single part, alternative, mixed, or alternative
    // inside mixed. With attach set, the file must exist before EncodeAttachment() reads it, so it
    // is written first.
    CEmail Message(bool html, bool attach) {
        CEmail e;
        e.FromName(Value("Ann"));
        e.FromAddress(Value("ann@x.org"));
        e.cDestList = "bob@x.org";
        e.Subject(Value("Hi"));
        e.cText = "Hello";
        if (html) e.cHTML = "<p>Hello</p>";
        if (attach) {
            WriteFile(dir_ / "note.zzq", "abc");
            // An empty string means success; a failure returns its message. EXPECT is needed here
            // because the ASSERT macros of GoogleTest return without a value and do not compile in
            // a function that returns one.
            EXPECT_EQ(e.EncodeAttachment(Dir() + "note.zzq"), "");
        }
        return e;
    }
};

// Pins the exact text of the four layouts. With both HTML and an attachment, the two text versions
// form an inner multipart/alternative with its own boundary, and that whole block is the first
// part of the outer multipart/mixed. The boundaries must differ, or a reader would end the outer
// multipart at the inner one's marker.
TEST_F(Composing, EncodeEmailLayouts) {
    const std::string s = "=Tessel_SUB_BOUNDARY=";
    const std::string b = "===Tessel_BOUNDARY===";
    // Inside a multipart the text is followed by two line ends before the next boundary; in the
    // single-part layout the message stops right after "Hello".
    const std::string plain = std::string(kPlainPart) + "Hello\r\n\r\n";
    const std::string html =
        "Content-Type: text/html; charset=iso-8859-1;\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
        "<p>Hello</p>\r\n\r\n";
    // "YWJj" is base64 for the three bytes "abc". The two hyphens after the last boundary close
    // the multipart, and no line end follows them.
    const std::string attachment =
        "--" + b + "\r\n" + std::string(kAttachmentHead) + "\r\n\r\nYWJj\r\n\r\n--" + b + "--";
    const std::string mixed_head =
        "Mime-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n"
        "     boundary=\"" +
        b +
        "\"\r\n\r\n"
        "This is a multi-part message in MIME format.\r\n\r\n";
    const std::string alternative_head =
        "Content-Type: multipart/alternative;\r\n"
        "     boundary=\"" +
        s + "\"\r\n\r\n";
    struct Case {
        bool html, attach;
        std::string body;
    };
    // In the last case the inner closing marker "--" is followed by a line end, so that the outer
    // boundary before the attachment starts on a line of its own.
    const Case cases[] = {
        {false, false, "Mime-Version: 1.0\r\n" + std::string(kPlainPart) + "Hello"},
        {true, false,
         "Mime-Version: 1.0\r\n" + alternative_head + "--" + s + "\r\n" + plain + "--" + s +
             "\r\n" + html + "--" + s + "--"},
        {false, true, mixed_head + "--" + b + "\r\n" + plain + attachment},
        {true, true,
         mixed_head + "--" + b + "\r\n" + alternative_head + "--" + s + "\r\n" + plain + "--" + s +
             "\r\n" + html + "--" + s + "--\r\n" + attachment},
    };
    for (const Case& c : cases) {
        CEmail e = Message(c.html, c.attach);
        // A boundary set beforehand does not last: EncodeEmail() uses its own and leaves that in
        // Boundary(), even for the single-part layout, which writes no boundary at all.
        e.Boundary(Value("changed"));
        e.EncodeEmail();
        // On failure the two flags are printed side by side, so "10" means HTML without an
        // attachment.
        EXPECT_EQ(e.cRaw, std::string(kHeader) + c.body) << c.html << c.attach;
        EXPECT_EQ(e.Boundary(), b);
    }
}

// Covers the order of the header lines and what becomes of each value: a missing name still gives
// empty quotes, a To list split at ";" is folded after a comma, a Cc string stays on one line, and
// Reply-To loses its outer spaces. Cargo lines come last.
TEST_F(Composing, HeaderLines) {
    CEmail e;
    e.FromAddress(Value("ann@x.org"));
    e.cDestList = "bob@x.org;cy@x.org";
    e.CCList(Value("dee@x.org, eve@x.org"));
    e.BCCList(Value(Array{Value("fay@x.org")}));
    e.ReplyTo(Value("  ann@y.org "));
    e.ReturnReceipt(Value("rr@x.org"));
    e.Cargo(Value("X-One: 1\r\nX-Two: 2"));
    EXPECT_EQ(e.EncodeHeader(),
              "Date: Tue, 05 Mar 2024 09:07:03 +0100\r\n"
              "From: \"\" <ann@x.org>\r\n"
              "To: bob@x.org,\r\n          cy@x.org\r\n"
              "Subject: \r\n"
              "Cc: dee@x.org, eve@x.org\r\n"
              "Bcc: fay@x.org\r\n"
              "Reply-To: ann@y.org\r\n"
              "Return-Receipt-To: rr@x.org\r\n"
              "X-One: 1\r\nX-Two: 2\r\n");
    // Caller lines that already end with a line end do not get a second one.
    e.Cargo(Value("X-One: 1\r\n"));
    EXPECT_TRUE(e.EncodeHeader().ends_with("rr@x.org\r\nX-One: 1\r\n"));
}

// The header values of a composed message, each with the field its refusal names.
struct ComposedField {
    const char* field;
    // Takes the message by reference, so the value lands in the very object the test encodes next.
    std::function<void(CEmail&, const std::string&)> set;
};

// From and To appear twice because each can be filled in two ways: From by name or address, To by
// the cDestList string or by an array given to DestList(). Both ways have to end in the same
// check.
const std::vector<ComposedField> kComposedFields = {
    {"Subject", [](CEmail& e, const std::string& v) { e.Subject(Value(v)); }},
    {"From", [](CEmail& e, const std::string& v) { e.FromName(Value(v)); }},
    {"From", [](CEmail& e, const std::string& v) { e.FromAddress(Value(v)); }},
    {"To", [](CEmail& e, const std::string& v) { e.cDestList = v; }},
    {"To",
     [](CEmail& e, const std::string& v) {
         e.cDestList.clear();
         e.DestList(Value(Array{Value(v)}));
     }},
    {"Cc", [](CEmail& e, const std::string& v) { e.cCCList = v; }},
    {"Bcc", [](CEmail& e, const std::string& v) { e.BCCList(Value(Array{Value(v)})); }},
    {"Reply-To", [](CEmail& e, const std::string& v) { e.ReplyTo(Value(v)); }},
    {"Return-Receipt-To", [](CEmail& e, const std::string& v) { e.ReturnReceipt(Value(v)); }},
};

// Runs each field against two sets of values. A hostile value must stop the whole message, not
// just drop its own line; a properly folded value must pass through unchanged.
TEST_F(Composing, HeaderValuesThatWouldBreakTheHeaderAreRefused) {
    for (const ComposedField& f : kComposedFields) {
        for (const test::HostileValue& hostile : test::kHostileHeaderValues) {
            SCOPED_TRACE(std::string(f.field) + ", " + hostile.name);
            CEmail e = Message(false, false);
            // Gives cRaw old content, so the check for an empty string shows that a refusal clears
            // it. Otherwise a caller could send the earlier text by mistake.
            e.cRaw = "an earlier text";
            f.set(e, hostile.value);
            e.EncodeEmail();
            EXPECT_EQ(e.cRaw, "");
            EXPECT_EQ(e.Error(), kErrorHeaderValue);
            EXPECT_TRUE(e.ErrorMsg().starts_with(std::string(f.field) + " refused")) << e.ErrorMsg();
            EXPECT_EQ(e.Refusal(), e.ErrorMsg());
            // The header alone is refused as well, so a caller who skips EncodeEmail() gets no
            // partial header either.
            EXPECT_EQ(e.EncodeHeader(), "");
        }
        for (const test::HostileValue& fold : test::kFoldedHeaderValues) {
            SCOPED_TRACE(std::string(f.field) + ", " + fold.name);
            CEmail e = Message(false, false);
            f.set(e, fold.value);
            e.EncodeEmail();
            // The fold must appear exactly as given, line end and indentation included.
            EXPECT_NE(e.cRaw.find(fold.value), std::string::npos) << e.cRaw;
            EXPECT_EQ(e.Error(), 0u);
            EXPECT_EQ(e.Refusal(), "");
        }
    }
    // A refusal lasts until the value is mended.
    CEmail e = Message(false, false);
    // Written as it stands, this subject would end its line and start a Bcc line. The first
    // encoding is there to leave an error behind, which the second one, with a plain subject, has
    // to clear.
    e.Subject(Value("hi\r\nBcc: x@y.test"));
    e.EncodeEmail();
    e.Subject(Value("hi"));
    e.EncodeEmail();
    EXPECT_EQ(e.Error(), 0u);
    EXPECT_EQ(e.Refusal(), "");
    EXPECT_NE(e.cRaw.find("\r\nSubject: hi\r\n"), std::string::npos);
}

TEST_F(Composing, CargoAndPartHeadersMustBeWholeHeaderLines) {
    // Each entry breaks one rule of a header block: lines end in CR LF, there is no blank line or
    // NUL, the first line is not a continuation, and a line has a non-empty name without spaces
    // before its colon. The NUL entry passes its length of 7, six characters and the NUL, because
    // a std::string built from the literal alone would stop before it.
    const std::vector<std::string> refused = {
        "X-A: 1\r\n\r\nbody",         // a blank line ends the header
        "X-A: 1\nX-B: 2",               // lone LF
        "X-A: 1\rX-B: 2",               // lone CR
        std::string("X-A: 1\0", 7),     // NUL
        "X-A: 1\r\n.\r\nQUIT",         // "." is no header line
        "no field name here",
        " X-A: folds onto the line before",
        ": no name",
        "X A: a space in the name",
    };
    for (const std::string& lines : refused) {
        SCOPED_TRACE(lines);
        CEmail cargo = Message(false, false);
        cargo.Cargo(Value(lines));
        cargo.EncodeEmail();
        EXPECT_EQ(cargo.cRaw, "");
        EXPECT_TRUE(cargo.ErrorMsg().starts_with("Cargo refused")) << cargo.ErrorMsg();

        // Message() has already added one attachment, so the part added here is the second, and
        // the error message counts from 1. Its body is valid; the header lines alone cause the
        // refusal.
        CEmail part = Message(false, true);
        part.AddToAttachments("YWJj\r\n", "base64");
        part.AddToAttachHeaders(lines);
        part.EncodeEmail();
        EXPECT_EQ(part.cRaw, "");
        EXPECT_TRUE(part.ErrorMsg().starts_with("Part header of attachment 2 refused"))
            << part.ErrorMsg();
    }
    CEmail e = Message(false, false);
    // The accepted form: a line starting with a tab continues the one before, and the final line
    // end is not doubled. The block lands between Reply-To and Mime-Version.
    e.Cargo(Value("X-A: 1\r\n\tfolded\r\nX-B: 2\r\n"));
    e.EncodeEmail();
    EXPECT_NE(e.cRaw.find("Reply-To: \r\nX-A: 1\r\n\tfolded\r\nX-B: 2\r\nMime-Version"),
              std::string::npos)
        << e.cRaw;
}

// What Python's email package reads from a message file: subject, sender's name, the names
// of To (joined by a tab), plain text, HTML and the attachments' file names (joined by a tab),
// all UTF-8. Empty when python3 cannot run.
std::vector<std::string> ReadWithPythonEmail(const std::string& path) {
    // Error output is joined to normal output so that a failing script's message can be shown in
    // the test report.
    const std::string command = "python3 " + std::string(TESSEL_TEST_DATA_DIR) +
                                "/read_with_python_email.py " + path + " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    // popen() starts a shell, so it can succeed even without python3; the missing program then
    // shows up here as a non-zero exit status. The empty result makes the caller's check for six
    // fields fail before it indexes them.
    if (::pclose(pipe) != 0) {
        ADD_FAILURE() << "python3 failed: " << output;
        return {};
    }
    std::vector<std::string> fields;
    // Each output line is one field, written as two hex digits per byte, so line ends and tabs
    // within a field cannot be taken for separators. For "4869" the inner loop reads 48 and 69 and
    // gives "Hi". An empty line gives an empty field, which keeps later fields at their index; a
    // last line without a line end is dropped.
    for (std::size_t at = 0; at < output.size();) {
        const std::size_t end = output.find('\n', at);
        if (end == std::string::npos) break;
        std::string field;
        for (std::size_t i = at; i + 1 < end; i += 2)
            field += static_cast<char>(std::stoi(output.substr(i, 2), nullptr, 16));
        fields.push_back(std::move(field));
        at = end + 1;
    }
    return fields;
}

// The text with its line ends as LF, without the ones at its end.
std::string Lines(std::string_view text) {
    // Levelling the line ends first lets the trimming look for LF alone. The trimming matters
    // because a text inside a multipart reads back with an extra line end.
    std::string out = text::ReplaceAll(text, "\r\n", "\n");
    while (out.ends_with('\n')) out.pop_back();
    return out;
}

// Writes each case, then reads it back in two independent ways. Input may be UTF-8 or Latin-1
// bytes; a lone \xE9 is not valid UTF-8, so such a text is declared iso-8859-1. Expected header
// values go through ToUtf8Text() because the decoded ones are UTF-8 in either case.
TEST_F(Composing, Utf8AndLatin1TextsAreDeclaredAndReadBackAsTheyWere) {
    struct Case {
        const char* name;
        std::string subject, from_name, to_name, text, html;
        std::string_view charset;  // of the text part
        std::string file_name;     // of an attachment; none when empty
    };
    std::string long_line;
    // Each round adds three characters in six bytes, so 30 rounds make 90 characters. In
    // quoted-printable a round takes 16 characters, 480 in total, which forces soft line breaks
    // that must vanish on reading.
    for (int i = 0; i < 30; ++i) long_line += "\xC3\xA4\xE2\x82\xAC ";  // past 76 characters
    // The texts hold things an encoder could confuse with its own syntax: a line with a single
    // dot, "=?not a word?=" and "=41", and a file name with ";" and "%". Literals are split as in
    // "\x9F" "e" because a hex escape would otherwise take in the following letter or digit.
    const std::vector<Case> cases = {
        {"UTF-8 with HTML", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x93 \xE2\x82\xAC" "100 \xE2\x9C\x93",
         "J\xC3\xB6rg M\xC3\xBCller", "Zo\xC3\xAB",
         "Gr\xC3\xBC\xC3\x9F" "e\r\n.\r\n=?not a word?=\r\n" + long_line + "\r\nsmile \xF0\x9F\x98\x80",
         "<p>Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC</p>", "utf-8",
         "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC; 50% off.txt"},
        {"Latin-1, plain only", "caf\xE9 cr\xE8me", "Ren\xE9", "Zo\xEB",
         "Caf\xE9\r\nna\xEFve =41 text", "", "iso-8859-1", ""},
        {"Latin-1 with an attachment", "caf\xE9", "Ren\xE9", "Zo\xEB", "Caf\xE9", "", "iso-8859-1",
         "r\xE9sum\xE9.txt"},
        {"ASCII in a UTF-8 message's header", "plain", "Ann", "Bob", "caf\xC3\xA9", "", "utf-8",
         "plain name.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CEmail e;
        e.FromName(Value(c.from_name));
        e.FromAddress(Value("from@x.org"));
        // The second recipient has no name on purpose: Python then reports an empty second name,
        // which is why the expected To field ends in a tab.
        e.cDestList = "\"" + c.to_name + "\" <to@x.org>;other@x.org";
        e.Subject(Value(c.subject));
        e.cText = c.text;
        e.cHTML = c.html;
        // Includes the file name's bytes, so a non-ASCII name also puts non-ASCII bytes into the
        // attachment's content.
        const std::string content = "the file " + c.file_name;
        if (!c.file_name.empty()) {
            WriteFile(dir_ / c.file_name, content);
            ASSERT_EQ(e.EncodeAttachment(Dir() + c.file_name), "");
        }
        e.EncodeEmail();
        ASSERT_EQ(e.Error(), 0u) << e.ErrorMsg();
        // Everything non-ASCII went into encoded words or quoted-printable.
        EXPECT_TRUE(IsAscii(e.cRaw)) << e.cRaw;
        EXPECT_NE(e.cRaw.find("Content-Type: text/plain; charset=" + std::string(c.charset) +
                              ";\r\nContent-Transfer-Encoding: quoted-printable\r\n"),
                  std::string::npos)
            << e.cRaw;

        CEmail back(e.cRaw);
        // A multipart text is written with two line ends after it. The one right before the
        // boundary belongs to the delimiter, so "Hello\r\n\r\n--" reads back as "Hello\r\n"; a
        // single-part message reads back without an addition.
        const std::string part_end = c.html.empty() && c.file_name.empty() ? "" : "\r\n";
        EXPECT_EQ(back.cText, c.text + part_end);
        EXPECT_EQ(back.cHTML, c.html.empty() ? "" : c.html + part_end);
        if (!c.file_name.empty()) {
            ASSERT_EQ(back.aAttachHeaders.size(), 1u);
            EXPECT_EQ(AttachmentFileName(back.aAttachHeaders[0].AsString()), ToUtf8Text(c.file_name));
            // Saved under the name it stands for, in UTF-8.
            std::filesystem::create_directories(dir_ / "saved");
            // Attachments are numbered from 1 here, while aAttachHeaders starts at 0: number 1 is
            // entry 0.
            ASSERT_TRUE(back.SaveAttachment(Dir() + "saved", "", 1));
            EXPECT_EQ(testing::ReadFile(dir_ / "saved" / ToUtf8Text(c.file_name)), content);
            // Removed so that a later case cannot pass on a file saved by this one.
            std::filesystem::remove_all(dir_ / "saved");
        }
        // The parsed subject still holds encoded words and has to be decoded before the
        // comparison.
        EXPECT_EQ(DecodeHeaderText(back.Subject()), ToUtf8Text(c.subject));
        // The record keeps the space before the address of a name without quotes.
        EXPECT_EQ(text::TrimRight(DecodeHeaderText(back.FromName())), ToUtf8Text(c.from_name));

        const std::string path = Dir() + "message.eml";
        WriteFile(path, e.cRaw);
        const std::vector<std::string> read = ReadWithPythonEmail(path);
        ASSERT_EQ(read.size(), 6u);
        EXPECT_EQ(read[0], ToUtf8Text(c.subject));
        EXPECT_EQ(read[1], ToUtf8Text(c.from_name));
        EXPECT_EQ(read[2], ToUtf8Text(c.to_name) + "\t");
        EXPECT_EQ(Lines(read[3]), Lines(ToUtf8Text(c.text)));
        EXPECT_EQ(Lines(read[4]), Lines(ToUtf8Text(c.html)));
        EXPECT_EQ(read[5], ToUtf8Text(c.file_name));
    }
}

// The five attachment arrays are parallel: one index describes one attachment in each of them.
// They must therefore grow together, and a failed call must leave them all as they were.
TEST_F(Composing, EncodeAttachmentRecordsEveryArray) {
    CEmail e = Message(false, true);
    ASSERT_EQ(e.aAttachments.size(), 1u);
    EXPECT_EQ(e.aAttachments[0].AsString(), "YWJj\r\n");
    EXPECT_EQ(e.aAttachHeaders[0].AsString(), kAttachmentHead);
    EXPECT_EQ(e.aAttachmentNames[0].AsString(), "note.zzq");
    // The size is that of the encoded body: "YWJj" and its line end make 6 bytes, though the file
    // has 3.
    EXPECT_EQ(e.aAttachSizeList[0].AsString(), "note.zzq (6 bytes)");
    EXPECT_EQ(e.aContentID[0].AsString(), "");

    WriteFile(dir_ / "empty.bin", "");
    EXPECT_EQ(e.EncodeAttachment(Dir() + "empty.bin"), "Nil length file: " + Dir() + "empty.bin");
    EXPECT_EQ(e.EncodeAttachment(Dir() + "missing"), "Could not open " + Dir() + "missing");
    EXPECT_EQ(e.EncodeAttachment(Dir()), "Could not open " + Dir());  // a directory
    EXPECT_EQ(e.aAttachments.size(), 1u);
    EXPECT_EQ(e.aAttachHeaders.size(), 1u);
    EXPECT_EQ(e.aAttachmentNames.size(), 1u);
    EXPECT_EQ(e.aAttachSizeList.size(), 1u);
    EXPECT_EQ(e.aContentID.size(), 1u);
}

// The extension may come with or without its dot and in upper case. An unknown extension or an
// unreadable table gives an empty string, not a default type.
TEST(MediaTypes, ReadFromTheTable) {
    const std::string table = std::string(TESSEL_TEST_DATA_DIR) + "/mime.types";
    EXPECT_EQ(platform::MimeTypeOfExtension(".JPG", table), "image/jpeg");
    EXPECT_EQ(platform::MimeTypeOfExtension("pdf", table), "application/pdf");
    EXPECT_EQ(platform::MimeTypeOfExtension(".test", table), "");  // a word of a comment
    EXPECT_EQ(platform::MimeTypeOfExtension(".txt", "/nonexistent/mime.types"), "");
    EXPECT_EQ(MimeTypeOfFile("/a.b/noextension.zzq"), "");
}

// Exposes the address formatting and replaces its hooks.
class CheckedEmail : public CEmail {
  public:
    using CEmail::__FormatAddressList;
    std::vector<std::string> appended;

  protected:
    // Any address with an "@" passes, so the test controls which entries are rejected.
    bool __ValidateAddress(std::string_view, std::string_view address) override {
        return address.find('@') != std::string_view::npos;
    }
    bool __AppendAddress(std::string_view name, std::string_view address) override {
        // Records the call as "name|address", so the tests can see both whether the hook ran and
        // what it received.
        appended.push_back(std::string(name) + "|" + std::string(address));
        return true;
    }
};

// Different spellings of a list come out in one form, "name" <address>, joined by "; ". An entry
// without a name uses its address as the name, a repeated address is kept once, and a double quote
// inside a name is dropped, so O"Neil becomes ONeil.
TEST(Addresses, FormatAddressList) {
    const std::pair<const char*, const char*> cases[] = {
        {"\"Ann\" <ann@x.org>, \"Bob\" <bob@x.org>", "\"Ann\" <ann@x.org>; \"Bob\" <bob@x.org>"},
        {"Ann <ann@x.org>;Bob <bob@x.org>", "\"Ann\" <ann@x.org>; \"Bob\" <bob@x.org>"},
        {"bob@x.org", "\"bob@x.org\" <bob@x.org>"},
        {"bob@x.org; bob@x.org", "\"bob@x.org\" <bob@x.org>"},
        {"a@x.org, b@x.org, a@x.org", "\"a@x.org\" <a@x.org>; \"b@x.org\" <b@x.org>"},
        {"\"Ann Smith\" ann@x.org", "\"Ann Smith\" <ann@x.org>"},
        {"'Ann' ann@x.org", "\"Ann\" <ann@x.org>"},
        {"'O\"Neil' <on@x.org>", "\"ONeil\" <on@x.org>"},
        {"", ""},
    };
    for (const auto& [list, formatted] : cases) {
        CheckedEmail e;
        EXPECT_EQ(e.__FormatAddressList(list, false), formatted) << list;
        EXPECT_TRUE(e.appended.empty());
    }
    CheckedEmail e;
    // With the flag set, accepted entries are also passed to __AppendAddress(). "nobody" has no
    // "@", fails the check above and is missing from both the result and the recorded calls.
    EXPECT_EQ(e.__FormatAddressList("nobody, Ann <ann@x.org>", true), "\"Ann\" <ann@x.org>");
    EXPECT_EQ(e.appended, std::vector<std::string>{"Ann|ann@x.org"});
}

// A separator right after ">" takes precedence over a bare one, since a comma elsewhere may be
// part of a name. Among bare ones a comma wins over a semicolon, as "a; b, c" shows.
TEST(Addresses, SeparatorAndJoin) {
    EXPECT_EQ(CEmail::AddressListSeparator("<a>, <b>; c"), ">,");
    EXPECT_EQ(CEmail::AddressListSeparator("<a>; <b>; c, d"), ">;");
    EXPECT_EQ(CEmail::AddressListSeparator("a; b, c"), ",");
    EXPECT_EQ(CEmail::AddressListSeparator("a; b"), ";");
    EXPECT_EQ(CEmail::AddressListSeparator("a"), "No Token");
    EXPECT_EQ(CEmail::JoinAddressList(Array{Value("a"), Value("b")}), "a, b");
    CEmail e;
    EXPECT_EQ(e.DestList(Value("a@x, b@x")).size(), 2u);
    // A number is neither a string nor an array, so the call leaves the list alone and returns the
    // two addresses set before.
    EXPECT_EQ(e.DestList(Value(3)).size(), 2u);
}

TEST(Composition, FormatByteSize) {
    // The limits are inclusive: 1024 is still bytes and 1048576 still KB. KB values are rounded to
    // whole numbers, so 1536 / 1024 = 1.5 gives 2; above that, MB keep one decimal, as 1153434 /
    // 1048576 gives 1.1.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {512, "512 bytes"},   {1024, "1024 bytes"}, {1025, "1 KB"},      {1536, "2 KB"},
        {1048576, "1024 KB"}, {1572864, "1.5 MB"},  {3145728, "3.0 MB"}, {1153434, "1.1 MB"},
    };
    for (const auto& [size, text] : cases) EXPECT_EQ(CEmail::FormatByteSize(size), text) << size;
}

TEST(Composition, MimeHeaderAndMimeEncode) {
    CEmail e;
    // Encoding 2 is base64 and 3 is quoted-printable; with 4 there is no encoding line, but the
    // type line then ends in a line end, which the other forms lack. An empty type becomes
    // text/plain.
    EXPECT_EQ(e.MimeHeader(2, ""), "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64");
    EXPECT_EQ(e.MimeHeader(3, "text/html"),
              "Content-Type: text/html\r\nContent-Transfer-Encoding: quoted-printable");
    EXPECT_EQ(e.MimeHeader(4, "image/png"), "Content-Type: image/png\r\n");
    // These properties stand in for the arguments when MimeHeader() and, further down,
    // MimeEncode() are called without any.
    e.TransferEncoding(Value(2));
    e.ContentType(Value("text/x"));
    EXPECT_EQ(e.MimeHeader(), "Content-Type: text/x\r\nContent-Transfer-Encoding: base64");

    // Holds what quoted-printable must escape to survive: a non-ASCII byte, an equals sign, and a
    // space and a tab right before a line end.
    const std::string body = "caf\xe9 = \r\nline two\t\r\n";
    EXPECT_EQ(Base64Decode(e.MimeEncode(body, 2)), body);
    EXPECT_EQ(QPDecodeText(e.MimeEncode(body, 3)), body);
    EXPECT_EQ(e.MimeEncode(body, 4), body);
    e.MailBody(Value("abc"));
    // Uses the body just set and the encoding 2 set earlier in this test, hence base64.
    EXPECT_EQ(e.MimeEncode(), "YWJj");
}

// Tags are found whatever their case. Types and encodings are returned in lower case, while names,
// descriptions and ids keep theirs; an id also loses its angle brackets.
TEST(PartReaders, ValuesAfterTags) {
    CEmail e;
    const std::string head =
        "Content-Type: Image/JPEG; name=\"a.jpg\"\r\nContent-Transfer-Encoding: BASE64\r\n"
        "Content-ID: <id1@x>\r\nContent-Description: A picture\r\nX-Set: charset=\"utf-8\"\r\n";
    EXPECT_EQ(e.GetContentType(head), "image/jpeg");
    // The value ends at its own line, although the next ";" stands further on in another header.
    EXPECT_EQ(e.GetContentType("content-type: text/plain\r\nX: a;b"), "text/plain");
    EXPECT_EQ(e.GetEncoding(head), "base64");
    EXPECT_EQ(e.GetContentID(head), "id1@x");
    EXPECT_EQ(e.GetCharSet(head), "utf-8");
    EXPECT_EQ(e.GetDescription(head), "A picture");
    EXPECT_EQ(e.GetAttachName(head), "a.jpg");
    EXPECT_EQ(e.GetString(head, "x-set: "), "charset=\"utf-8\"");
    // When both are present, the disposition's file name wins over the type's name.
    EXPECT_EQ(e.GetAttachName("Content-Disposition: attachment; filename=\"f.txt\"\r\n"
                              "Content-Type: text/plain; name=\"n.txt\""),
              "f.txt");
    EXPECT_EQ(e.GetAttachName("Content-Type: text/plain; name=bare.txt\r\nX: y"), "bare.txt");
    EXPECT_EQ(e.GetAttachName("Content-Type: text/plain"), "");
    EXPECT_EQ(e.GetContentID("Content-ID: <open"), "open");  // no end mark: to the end

    // The result is the delimiter as it appears in the body, with the line end and hyphens in
    // front. Without a boundary, or with a quote left open, it is a blank line instead.
    EXPECT_EQ(e.FindBoundary("type; boundary=\"Q1\"\r\n"), "\r\n--Q1");
    EXPECT_EQ(e.FindBoundary("type; boundary=bare\r\n"), "\r\n--bare");
    EXPECT_EQ(e.FindBoundary("type; boundary=\"open\r\n"), "\r\n\r\n");
    EXPECT_EQ(e.FindBoundary("type: text/plain\r\n"), "\r\n\r\n");

    EXPECT_TRUE(e.HasAttachment("Content-Disposition: ATTACHMENT"));
    EXPECT_TRUE(e.HasAttachment("Content-Type: application/pdf"));
    EXPECT_TRUE(e.HasAttachment("Content-Type: text/plain; NAME=\"x\""));
    EXPECT_FALSE(e.HasAttachment("Content-Type: text/plain; charset=us-ascii"));
}

// Uses the class as a caller without its C++ type would: values are set with IVarPut() and methods
// called with Send(). DestList is set by the same route as the plain field cText.
TEST_F(Composing, ReachableByName) {
    const ObjectPtr e = CreateInstance("CEmail");
    ASSERT_TRUE(e);
    EXPECT_TRUE(IsInstanceOf(e, "CMessage"));
    IVarPut(e, "cText", Value("Hello"));
    IVarPut(e, "DestList", Value("bob@x.org"));
    Send(e, "EncodeEmail");
    const std::string raw = IVarGet(e, "cRaw").AsString();
    EXPECT_NE(raw.find("\r\nTo: bob@x.org\r\n"), std::string::npos);
    EXPECT_TRUE(raw.ends_with("\r\n\r\nHello"));
    EXPECT_EQ(Send(e, "FormatByteSize", {Value(2048)}).AsString(), "2 KB");
    EXPECT_EQ(Send(e, "__FormatAddressList", {Value("Bob <bob@x.org>"), Value(false)}).AsString(),
              "\"Bob\" <bob@x.org>");
    // Without the overrides of CheckedEmail, both hooks accept this address.
    EXPECT_TRUE(Send(e, "__ValidateAddress", {Value("Bob"), Value("bob@x.org")}).AsBool());
    EXPECT_TRUE(Send(e, "__AppendAddress", {Value("Bob"), Value("bob@x.org")}).AsBool());
    Send(e, "AddToAttachments", {Value("YWJj"), Value("base64")});
    // A body that is not a string is stored as an empty one rather than skipped, so the entry
    // still takes its place in the array.
    Send(e, "AddToAttachments", {Value(7), Value("base64")});
    const Value attachments = IVarGet(e, "aAttachments");
    ASSERT_EQ(attachments.AsArray().size(), 2u);
    EXPECT_EQ(attachments.AsArray()[0], Value("YWJj"));
    EXPECT_EQ(attachments.AsArray()[1], Value(""));
}

}  // namespace
}  // namespace tessel
