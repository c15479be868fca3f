/*
 * Feeds mail texts to CEmail and checks what comes back: the decoded bodies, header properties,
 * attachment arrays, trace lines, saved files, generated HTML and printed output. A test loads a
 * sample message or writes one inline, decodes it through the constructor or Decode, and then
 * reads the public members or calls the methods that work on them. Files are written below dir_,
 * while ui_ records dialogs and print jobs and supplies the answer to a dialog, so a test can
 * count the questions asked. The attachment arrays run in parallel: entry n of the names,
 * contents, content IDs and encodings belongs to one part, whereas SaveAttachment counts parts
 * from 1. The last test composes a message from files and decodes it again, which ties both
 * directions together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "message_test_support.hpp"
#include "tessel/message/email.hpp"
#include "tessel/runtime/debug_output.hpp"

namespace tessel {
namespace {

using testing::LoadMessage;
using testing::MessageTest;
using testing::ReadFile;
using testing::WriteFile;
namespace fs = std::filesystem;

// Keeps the order of the array, so comparing the result with a vector checks count, order and text
// in one step.
std::vector<std::string> Texts(const Array& values) {
    std::vector<std::string> out;
    for (const Value& v : values) out.push_back(v.AsString());
    return out;
}

std::vector<std::int64_t> Numbers(const Array& values) {
    std::vector<std::int64_t> out;
    for (const Value& v : values) out.push_back(v.AsInt());
    return out;
}

// The encoding codes of a message's attachments (a protected array).
struct AttachEncodings : CEmail {
    // Naming the member through the derived struct satisfies the protected access rule, and the
    // resulting pointer still has the type of a CEmail member. It can therefore be applied to a
    // plain CEmail, where writing e.aAttachEncodings directly would not compile.
    static std::vector<std::int64_t> Of(const CEmail& e) {
        return Numbers(e.*(&AttachEncodings::aAttachEncodings));
    }
};

using Decoding = MessageTest;

// The length is given because the fifth byte is zero: without it the string would end after four
// bytes. It is six escaped bytes plus the four letters JFIF, 10 in all, which is what the 16
// base64 characters of the sample image decode to.
const std::string kJpegStart("\xff\xd8\xff\xe0\x00\x10JFIF", 10);

TEST_F(Decoding, SinglePartMessages) {
    struct Case {
        const char* file;
        std::string text;
        std::string html;
    };
    // Each row gives the file and the exact plain and HTML bodies, line ends included. An empty
    // string means that body must stay empty, so text put into the wrong member fails the row as
    // well.
    const Case cases[] = {
        {"plain.eml", "Hello Bob,\r\nsee you at noon.\r\n", ""},
        {"qp_text.eml", "Caf\xe9 costs = 3 euro, a long line that is soft broken.\r\n", ""},
        {"html_only.eml", "", "<p>Caf\xe9</p>\r\n"},
        {"no_content_type.eml", "Line one=1\r\nLine two\r\n", ""},
        {"alternative.eml", "Plain caf\xe9", "<b>Bold</b>"},
    };
    for (const Case& c : cases) {
        const std::string raw = LoadMessage(c.file);
        CEmail e(raw);
        EXPECT_EQ(e.cText, c.text) << c.file;
        EXPECT_EQ(e.cHTML, c.html) << c.file;
        EXPECT_TRUE(e.aAttachments.empty()) << c.file;
        EXPECT_EQ(e.cRaw, raw);
        EXPECT_EQ(e.nBytes, raw.size());
        EXPECT_EQ(e.FromAddress(), "ann@example.org") << c.file;
        // An address that comes without a display name is listed with the address itself as the
        // quoted name.
        EXPECT_EQ(e.cDestList, "\"bob@example.org\" <bob@example.org>") << c.file;
    }
    // An empty text is refused with false rather than decoded as a message without content.
    EXPECT_FALSE(CEmail().Decode(""));
}

TEST_F(Decoding, MailBodyIsTheMultipartTextWhicheverWayTheTextCameIn) {
    const std::string mixed = LoadMessage("mixed_inline.eml");
    // The expected body starts at the line break in front of the first delimiter line, so that
    // CRLF counts as part of the body and not of the preamble.
    const std::string body = mixed.substr(mixed.find("\r\n--"));
    CEmail taken;
    std::string moved = mixed;
    // The text is handed over as an rvalue from a second string, which leaves mixed intact for the
    // comparisons that follow.
    ASSERT_TRUE(taken.Decode(std::move(moved)));
    EXPECT_EQ(taken.cRaw, mixed);
    // Copied before the next Decode, so this object must deliver the multipart body by itself
    // after the source has moved on to another text.
    const CEmail copy = taken;
    // A single-part message decoded next leaves MailBody as it was, also after the text it
    // came from has been replaced.
    ASSERT_TRUE(taken.Decode(LoadMessage("plain.eml")));
    EXPECT_EQ(taken.cText, "Hello Bob,\r\nsee you at noon.\r\n");
    // The cast gives both pointers the same type, which the braced list needs in order to be
    // deduced.
    for (const CEmail* e : {static_cast<const CEmail*>(&taken), &copy})
        EXPECT_EQ(e->MailBody(), body);
    // A body set by the caller replaces the one read from the text.
    CEmail set(mixed);
    set.MailBody(Value("mine"));
    EXPECT_EQ(set.MailBody(), "mine");
    EXPECT_EQ(CEmail(mixed).Body(), body);
}

TEST_F(Decoding, HeaderProperties) {
    CEmail e(LoadMessage("plain.eml"));
    EXPECT_EQ(e.Subject(), "Lunch");
    EXPECT_EQ(e.FromName(), "Ann Smith");
    EXPECT_EQ(e.ReplyTo(), "ann.reply@example.org");
    EXPECT_EQ(e.MessageID(), "<id42@example.org>");
    EXPECT_EQ(e.Priority(), 2);
    EXPECT_EQ(e.FullFromAddress(), "\"Ann Smith\" <ann@example.org>");
    EXPECT_EQ(e.DateTimeStamp(), "Tue, 5 Mar 2024 09:07:03 +0100");
    // Only the calendar day is compared; the time and the +0100 offset of the header show up in
    // DateTimeStamp alone.
    EXPECT_EQ(e.MailDate(), Date::FromYMD(2024, 3, 5));
    ASSERT_EQ(e.DestList().size(), 1u);
    EXPECT_EQ(e.DestList()[0].AsString(), e.cDestList);
    // The header text keeps the line end of its last field but not the blank line that follows it.
    EXPECT_TRUE(e.MailHeader().ends_with("Content-Transfer-Encoding: 7bit\r\n"));
}

TEST_F(Decoding, PriorityBeyondTheNumberRangeIsHeldAtItsLimit) {
    CEmail e("Subject: s\r\nX-Priority: 99999999999\r\n\r\nbody\r\n");
    // 99999999999 does not fit in 32 bits, where the largest value is 2147483647. The result must
    // stop at that limit and not wrap round to a small or negative priority.
    EXPECT_EQ(e.Priority(), INT32_MAX);
}

// The last field before the blank line is read like every other, whatever the body's type.
TEST_F(Decoding, LastHeaderFieldOfASinglePartMessageIsRead) {
    const char* const type_lines[] = {
        "",
        "Content-Type: text/plain\r\n",
        "Content-Type: text/html\r\n",
        "Content-Type: application/pdf; name=\"a.pdf\"\r\n",
    };
    for (const char* type_line : type_lines) {
        // The type line goes before Subject, so Subject stays the field next to the blank line in
        // each of the four variants.
        CEmail e(std::string("From: ann@example.org\r\n") + type_line +
                 "Subject: Last one\r\n\r\nbody\r\n");
        EXPECT_EQ(e.Subject(), "Last one") << type_line;
        EXPECT_EQ(e.FromAddress(), "ann@example.org") << type_line;
    }
}

TEST_F(Decoding, MixedMessageWithInlineImageAndAttachments) {
    CEmail e(LoadMessage("mixed_inline.eml"));
    EXPECT_EQ(e.cText, "See the picture.");
    EXPECT_EQ(e.cHTML, "<p>See <img src=\"cid:pic1@x\"> and <img src=\"cid:unknown@x\"></p>");
    // Names are kept just as the message gives them, path parts included. They are reduced to a
    // plain file name only when SaveAttachment builds the target path.
    EXPECT_EQ(Texts(e.aAttachmentNames),
              (std::vector<std::string>{"photo.jpg", "../../etc/report.pdf", "notes.txt"}));
    EXPECT_EQ(AttachEncodings::Of(e), (std::vector<std::int64_t>{2, 2, 3}));
    // Parts without a content ID still get an empty entry, which keeps the index in step with the
    // names and contents.
    EXPECT_EQ(Texts(e.aContentID), (std::vector<std::string>{"pic1@x", "", ""}));
    // The content stays in its transfer encoding until it is saved. The size in the next check
    // counts these 16 encoded characters, not the 10 bytes they decode to.
    EXPECT_EQ(e.aAttachments[0].AsString(), "/9j/4AAQSkZJRg==");
    EXPECT_EQ(e.aAttachSizeList[0].AsString(), "photo.jpg (16 bytes)");
    EXPECT_EQ(
        e.aAttachHeaders[0].AsString(),
        "Content-Type: image/jpeg; name=\"photo.jpg\"\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-ID: <pic1@x>");
    // The stored boundary already includes the line break and the two dashes, so it can be
    // searched for in the text as it is.
    EXPECT_EQ(e.Boundary(), "\r\n--MIX-1");
    // For a multipart message the header text runs on through the preamble, up to the first
    // delimiter.
    EXPECT_TRUE(e.MailHeader().ends_with("This is a multi-part message in MIME format.\r\n"));
    EXPECT_EQ(e.cDestList, "\"Bob\" <bob@example.org>; \"Cy\" <cy@example.org>");
    EXPECT_EQ(e.cCCList, "\"dee@example.org\" <dee@example.org>");
}

TEST_F(Decoding, RelatedAndForwardedMessages) {
    CEmail related(LoadMessage("related.eml"));
    EXPECT_EQ(related.cHTML, "<img src=\"cid:logo\">");
    // An attachment without a name is listed with an empty one instead of being left out; saving
    // it later yields a name such as part1.
    EXPECT_EQ(Texts(related.aAttachmentNames), std::vector<std::string>{""});
    EXPECT_EQ(Texts(related.aContentID), std::vector<std::string>{"logo"});

    CEmail forward(LoadMessage("rfc822.eml"));
    EXPECT_EQ(forward.cText, "Forwarded below.");
    EXPECT_EQ(Texts(forward.aAttachmentNames),
              (std::vector<std::string>{"AttachedEmail.eml", "Re: a-b  and  c.eml"}));
    // An embedded message is kept whole, with its own header, blank line and body, and is not
    // taken apart into the outer message's fields.
    EXPECT_EQ(forward.aAttachments[0].AsString(),
              "From: old@example.org\r\nSubject: Old\r\n\r\nOld body");
}

TEST_F(Decoding, MalformedNestingAndClosingDelimiter) {
    CEmail e(LoadMessage("malformed.eml"));
    // A nested section that cannot be decoded leaves a note in the plain text behind the part that
    // was read. It does not become an attachment and does not stop the decoding.
    EXPECT_EQ(
        e.cText,
        "Inner plain\r\n\r\nWas not able to decode a section encoded as multipart/related\r\n");
    EXPECT_TRUE(e.aAttachments.empty());
    EXPECT_EQ(e.SubBoundary(), "\r\n--INNER");
}

TEST_F(Decoding, TracesEveryDecision) {
    std::vector<std::string> lines;
    // The sink holds a reference to lines, so the previous sink must be put back before lines goes
    // out of scope. It is restored right after decoding, which also keeps later output from being
    // counted.
    const DebugSink old =
        SetDebugSink([&lines](std::string_view line) { lines.emplace_back(line); });
    CEmail e(LoadMessage("mixed_inline.eml"));
    SetDebugSink(old);
    // Counts lines by how they begin, so the checks don't depend on the details traced after the
    // prefix.
    const auto traced = [&lines](std::string_view prefix) {
        return std::count_if(lines.begin(), lines.end(),
                             [prefix](const std::string& l) { return l.starts_with(prefix); });
    };
    EXPECT_EQ(traced("Master mail type: , multipart/mixed, "), 5);
    EXPECT_EQ(traced("Found Boundary: , \r\n--MIX-1, "), 1);
    EXPECT_EQ(traced("..............treating as text of main email"), 2);
    EXPECT_EQ(traced("..............treating as attachment"), 1);
    EXPECT_EQ(traced("    ............encoding found, base64"), 2);
    EXPECT_EQ(traced("..............decoded to"), 0);
    EXPECT_EQ(traced("Finished looking for section parts"), 1);
}

// Only a text part of a mixed message that becomes a body traces its decoded text.
TEST_F(Decoding, DecodedTextIsTracedForTheBodyPartsOfAMixedMessage) {
    std::vector<std::string> lines;
    const DebugSink old =
        SetDebugSink([&lines](std::string_view line) { lines.emplace_back(line); });
    // Both parts are quoted-printable, =E9 being the byte E9 and =F6 the byte F6. The second part
    // takes the place of the first in cText, yet only the text/plain part is expected to trace its
    // decoded text.
    CEmail mixed(
        "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
        "--B\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n"
        "\r\ncaf=E9\r\n"
        "--B\r\nContent-Type: text/x-note\r\nContent-Transfer-Encoding: quoted-printable\r\n"
        "\r\nn=F6te\r\n--B--\r\n");
    // The same text type as a whole message: it is decoded into cText too, but must add no line to
    // the trace.
    CEmail single(
        "Content-Type: text/x-note\r\nContent-Transfer-Encoding: quoted-printable\r\n"
        "\r\nn=F6te");
    SetDebugSink(old);
    EXPECT_EQ(mixed.cText, "n\xf6te");
    EXPECT_EQ(single.cText, "n\xf6te");
    std::vector<std::string> decoded;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(decoded),
                 [](const std::string& l) { return l.starts_with("..............decoded to"); });
    EXPECT_EQ(decoded, std::vector<std::string>{"..............decoded to, caf\xe9"});
}

TEST_F(Decoding, AddressListsStartAtALineAndRunToTheHeaderEnd) {
    CEmail e;
    struct Case {
        const char* header;
        const char* list;
    };
    // The rows cover a Reply-To line that merely contains "To:", a field that ends the header
    // without a line break, and a lower-case name with a folded second line. In the last row "To:"
    // has no line break before it, and the expected list is empty.
    const Case cases[] = {
        {"Reply-To: r@x.org\r\nFrom: f@x.org\r\nTo: t@x.org\r\nSubject: s",
         "\"t@x.org\" <t@x.org>"},
        {"From: f@x.org\r\nTo: Bob <bob@x.org>", "\"Bob\" <bob@x.org>"},
        {"From: f@x.org\r\nto: a@x.org,\r\n\tb@x.org\r\nSubject: s",
         "\"a@x.org\" <a@x.org>; \"b@x.org\" <b@x.org>"},
        {"To: first@x.org\r\nSubject: s", ""},
    };
    for (const Case& c : cases) {
        // One object serves all the rows, so the list must be read from the header just set and
        // not from an earlier one.
        e.MailHeader(Value(c.header));
        EXPECT_EQ(e.GetAddressList("To:", false), c.list) << c.header;
    }
}

// Replaces the addressee hook with one that records the addresses in the order they arrive and
// accepts each of them.
class CollectingEmail : public CEmail {
  public:
    std::vector<std::string> appended;

  protected:
    bool __AppendAddress(std::string_view, std::string_view address) override {
        appended.emplace_back(address);
        return true;
    }
};

TEST_F(Decoding, AddresseesGoToTheHookWhenAsked) {
    CollectingEmail e;
    e.lAddCCAddressees = true;
    // Decode is called on the finished object. Decoding inside the CEmail constructor would not
    // reach this override, because virtual calls made there resolve to the base class.
    e.Decode(LoadMessage("mixed_inline.eml"));
    EXPECT_EQ(e.appended, std::vector<std::string>{"dee@example.org"});
    e.lAddToAddressees = true;
    // Decode does not empty this list, so it is cleared by hand. The CC flag is still set from the
    // first round, which is why dee comes again after the two To addresses.
    e.appended.clear();
    e.Decode(LoadMessage("mixed_inline.eml"));
    EXPECT_EQ(e.appended,
              (std::vector<std::string>{"bob@example.org", "cy@example.org", "dee@example.org"}));
}

// Decoded attachments are parts of cRaw, not copies; they keep their text whatever becomes of
// the message they came from.
TEST_F(Decoding, AttachmentsAreSlicesOfTheRawTextThatOutliveIt) {
    const std::string raw = LoadMessage("mixed_inline.eml");
    const std::string first = "/9j/4AAQSkZJRg==";
    {
        // The inner block ends the message's life before the tests below, and the view taken from
        // it must not be used after that.
        CEmail e(raw);
        const std::string_view content = e.aAttachments[0].AsStringView();
        EXPECT_EQ(content, first);
        // Start and end both have to lie within the buffer of cRaw, which proves that the view
        // points into the message text and not at a copy.
        EXPECT_GE(content.data(), e.cRaw.data());
        EXPECT_LE(content.data() + content.size(), e.cRaw.data() + e.cRaw.size());
    }
    struct Fate {
        const char* what;
        // The owner is passed by reference so that an entry can destroy the message itself. What
        // it returns must remain readable after that.
        std::function<Array(std::unique_ptr<CEmail>&)> apply;
    };
    const Fate fates[] = {
        {"message destroyed",
         [](std::unique_ptr<CEmail>& e) {
             Array kept = e->aAttachments;
             e.reset();
             return kept;
         }},
        {"another text decoded",
         [](std::unique_ptr<CEmail>& e) {
             Array kept = e->aAttachments;
             e->Decode(std::string("Subject: other\r\n\r\nplain"));
             // Decoding a text without attachments empties the message's own array, while the copy
             // taken a line earlier keeps its three entries.
             EXPECT_TRUE(e->aAttachments.empty());
             return kept;
         }},
        {"message composed",
         [](std::unique_ptr<CEmail>& e) {
             Array kept = e->aAttachments;
             e->EncodeEmail();
             return kept;
         }},
        {"copied, original destroyed",
         [](std::unique_ptr<CEmail>& e) {
             // The returned array is copied out before the local message is destroyed, so by the
             // time it is checked both the original and its copy are gone.
             auto copy = std::make_unique<CEmail>(*e);
             e.reset();
             return copy->aAttachments;
         }},
        {"moved, original destroyed",
         [](std::unique_ptr<CEmail>& e) {
             // Moving must carry the text along with the attachments that refer to it. The array
             // is then read after the source and the target have both been destroyed.
             auto moved = std::make_unique<CEmail>(std::move(*e));
             e.reset();
             Array kept = moved->aAttachments;
             moved.reset();
             return kept;
         }},
        {"assigned over",
         [](std::unique_ptr<CEmail>& e) {
             Array kept = e->aAttachments;
             CEmail other(std::string("Subject: x\r\n\r\ny"));
             *e = other;
             return kept;
         }},
    };
    for (const Fate& fate : fates) {
        auto e = std::make_unique<CEmail>(raw);
        const Array kept = fate.apply(e);
        ASSERT_EQ(kept.size(), 3u) << fate.what;
        EXPECT_EQ(kept[0].AsStringView(), first) << fate.what;
    }

    // A copy of a message saves its attachments after the original is gone.
    auto original = std::make_unique<CEmail>(raw);
    CEmail copy(*original);
    original.reset();
    // Part 1 is aAttachments[0], and the final true allows an existing file to be replaced without
    // a question.
    ASSERT_TRUE(copy.SaveAttachment(std::string_view(dir_.string()), "photo.jpg", 1, true));
    EXPECT_EQ(ReadFile(dir_ / "photo.jpg"), kJpegStart);
}

// Reading is const: several threads may read one message's body and attachments at once, and
// copies of the attachments while the message changes or goes.
TEST_F(Decoding, BodyAndAttachmentsReadFromSeveralThreads) {
    const std::string raw = LoadMessage("mixed_inline.eml");
    const std::string first = "/9j/4AAQSkZJRg==";
    const std::string body = CEmail(raw).MailBody();
    // Without this check, two empty bodies would compare equal below and the test would prove
    // nothing.
    ASSERT_FALSE(body.empty());
    // Starts four readers, runs meanwhile on the calling thread while they may still be reading,
    // and joins them all before it returns. The results are compared afterwards on the calling
    // thread only.
    const auto read_in_threads = [](
                                     const std::function<std::string()>& read,
                                     const std::function<void()>& meanwhile = [] {}) {
        // Sized before any thread starts, so the vector never reallocates, and each thread writes
        // only to its own string.
        std::vector<std::string> seen(4);
        std::vector<std::thread> readers;
        for (std::string& text : seen) readers.emplace_back([&] { text = read(); });
        meanwhile();
        for (auto& reader : readers) reader.join();
        return seen;
    };

    const CEmail shared(raw);
    for (const std::string& text : read_in_threads([&] { return shared.MailBody(); }))
        EXPECT_EQ(text, body);
    for (const std::string& text :
         read_in_threads([&] { return shared.aAttachments[0].AsString(); }))
        EXPECT_EQ(text, first);

    const std::pair<const char*, std::function<void(std::unique_ptr<CEmail>&)>> changes[] = {
        {"destroyed", [](std::unique_ptr<CEmail>& e) { e.reset(); }},
        {"another text decoded",
         [](std::unique_ptr<CEmail>& e) { e->Decode(std::string("Subject: x\r\n\r\ny")); }},
        {"composed", [](std::unique_ptr<CEmail>& e) { e->EncodeEmail(); }},
        {"assigned over",
         [](std::unique_ptr<CEmail>& e) { *e = CEmail(std::string("Subject: x\r\n\r\ny")); }},
    };
    for (const auto& [what, change] : changes) {
        auto e = std::make_unique<CEmail>(raw);
        // Copied before the readers start. They touch only this array, never e, so the change to e
        // races with nothing but the text the two share.
        const Array kept = e->aAttachments;
        // change is a structured binding, and not every compiler lets a lambda capture one
        // directly; the init-capture gives it an ordinary reference.
        const auto seen = read_in_threads([&] { return kept[0].AsString(); },
                                          [&, &change = change] { change(e); });
        for (const std::string& text : seen) EXPECT_EQ(text, first) << what;
    }
}

// cRaw is public: a caller who changes it under the attachments gets no attachment rather than
// part of another text, and decoding the new text gives its own attachments.
TEST_F(Decoding, AttachmentsOfATextChangedByTheCallerAreEmptyNotForeign) {
    const std::string raw = LoadMessage("mixed_inline.eml");
    for (const bool cleared : {false, true}) {
        SCOPED_TRACE(cleared ? "cleared" : "replaced");
        CEmail e(raw);
        if (cleared)
            e.cRaw.clear();
        else
            e.cRaw = "X-Forwarded: yes\r\n" + raw;
        EXPECT_EQ(e.aAttachments[0].AsStringView(), "");
        EXPECT_FALSE(e.SaveAttachment(std::string_view(dir_.string()), "photo.jpg", 1, true));
        if (cleared) continue;
        // The changed text is handed back to the object that holds it, and decoding it finds all
        // three attachments at their new positions.
        e.Decode(std::move(e.cRaw));
        ASSERT_EQ(e.aAttachments.size(), 3u);
        EXPECT_EQ(e.aAttachments[0].AsStringView(), "/9j/4AAQSkZJRg==");
    }
}

// A class that replaces AddToAttachments is still handed every decoded attachment.
TEST_F(Decoding, AttachmentsGoThroughAReplacedAddToAttachments) {
    struct Recording : CEmail {
        std::vector<std::string> seen;
        void AddToAttachments(Value content, std::string_view encoding) override {
            // Recorded before the content is moved on to the base class, since it must not be read
            // after the move. Without the base call aAttachments would stay empty.
            seen.push_back(std::string(encoding) + ":" + std::string(content.AsStringView()));
            CEmail::AddToAttachments(std::move(content), encoding);
        }
    };
    // Created empty and decoded afterwards, because the override takes part only once the
    // Recording object has been built.
    Recording e;
    e.Decode(LoadMessage("mixed_inline.eml"));
    ASSERT_EQ(e.seen.size(), 3u);
    EXPECT_EQ(e.seen[0], "base64:/9j/4AAQSkZJRg==");
    EXPECT_EQ(e.aAttachments.size(), 3u);
}

TEST_F(Decoding, SaveAttachmentDecodesInsideTheDirectory) {
    CEmail e(LoadMessage("mixed_inline.eml"));
    // An empty name selects the attachment's own. "../../etc/report.pdf" loses its directories and
    // ends up as report.pdf inside the given one.
    EXPECT_TRUE(e.SaveAttachment(Dir(), "", 2));
    // Spaces at the end of the directory are ignored.
    EXPECT_TRUE(e.SaveAttachment(Dir() + "   ", "", 3));
    EXPECT_EQ(ReadFile(dir_ / "report.pdf"), "%PDF-1.4\n");
    EXPECT_EQ(ReadFile(dir_ / "notes.txt"), "caf\xe9 notes");
    EXPECT_TRUE(e.SaveAttachment(Dir(), "chosen.jpg", 1));
    EXPECT_EQ(ReadFile(dir_ / "chosen.jpg"), kJpegStart);
    // Valid numbers are 1 to 3 here, so 0 and 4 are the nearest values outside; both return false
    // and write nothing.
    EXPECT_FALSE(e.SaveAttachment(Dir(), "", 0));
    EXPECT_FALSE(e.SaveAttachment(Dir(), "", 4));
    EXPECT_EQ(Files(), (std::vector<std::string>{"chosen.jpg", "notes.txt", "report.pdf"}));
    EXPECT_TRUE(ui_->boxes.empty());
    EXPECT_EQ(e.Error(), 0u);

    // Names that are no file name become "part" and the number; unknown encodings are
    // written unchanged and reported.
    CEmail forward(LoadMessage("rfc822.eml"));
    // ".." would name a directory, so the fallback name is used in its place.
    forward.aAttachmentNames[0] = Value("..");
    EXPECT_TRUE(forward.SaveAttachment(Dir(), "", 1));
    EXPECT_EQ(ReadFile(dir_ / "part1"), "From: old@example.org\r\nSubject: Old\r\n\r\nOld body");
    // An unknown encoding does not make the save fail: it returns true with the bytes written as
    // they are, and only Error tells the caller.
    EXPECT_EQ(forward.Error(), kErrorUnknownEncoding);
}

TEST_F(Decoding, SaveAttachmentReplacesALinkNamedLikeTheAttachment) {
    // A dangling link does not count as an existing file (nobody is asked), and a link to a
    // file is one (the user says yes): either way the link goes and its target stays as it was.
    fs::create_directories(dir_ / "save");
    fs::create_directories(dir_ / "elsewhere");
    WriteFile(dir_ / "elsewhere" / "kept", "keep me");
    fs::create_symlink(dir_ / "elsewhere" / "created", dir_ / "save" / "notes.txt");
    fs::create_symlink(dir_ / "elsewhere" / "kept", dir_ / "save" / "report.pdf");
    // Yes would be given to either save, so the single recorded box shows that the dangling link
    // raised no question.
    ui_->answer = platform::BoxAnswer::Yes;
    CEmail e(LoadMessage("mixed_inline.eml"));
    EXPECT_TRUE(e.SaveAttachment(Dir() + "save", "", 3));
    EXPECT_TRUE(e.SaveAttachment(Dir() + "save", "", 2));
    EXPECT_EQ(ui_->boxes.size(), 1u);
    EXPECT_EQ(ReadFile(dir_ / "save" / "notes.txt"), "caf\xe9 notes");
    EXPECT_EQ(ReadFile(dir_ / "save" / "report.pdf"), "%PDF-1.4\n");
    EXPECT_FALSE(fs::is_symlink(dir_ / "save" / "notes.txt"));
    EXPECT_FALSE(fs::is_symlink(dir_ / "save" / "report.pdf"));
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "created"));
    EXPECT_EQ(ReadFile(dir_ / "elsewhere" / "kept"), "keep me");
}

TEST_F(Decoding, SaveAttachmentAsksBeforeOverwriting) {
    CEmail e(LoadMessage("mixed_inline.eml"));
    WriteFile(dir_ / "notes.txt", "old");
    // A refused overwrite returns false and leaves the old file untouched.
    EXPECT_FALSE(e.SaveAttachment(Dir(), "", 3));
    EXPECT_EQ(ReadFile(dir_ / "notes.txt"), "old");
    ASSERT_EQ(ui_->boxes.size(), 1u);
    EXPECT_EQ(ui_->boxes[0].text, "File already exists - Overwrite this file ?");
    EXPECT_EQ(ui_->boxes[0].caption, "File Warning");
    EXPECT_EQ(ui_->boxes[0].buttons, platform::BoxButtons::YesNo);
    EXPECT_EQ(ui_->boxes[0].icon, platform::BoxIcon::Information);

    ui_->answer = platform::BoxAnswer::Yes;
    EXPECT_TRUE(e.SaveAttachment(Dir(), "", 3));
    EXPECT_EQ(ReadFile(dir_ / "notes.txt"), "caf\xe9 notes");
    // The answer is now No, so success with still only two boxes shows that the overwrite flag
    // skips the question altogether.
    ui_->answer = platform::BoxAnswer::No;
    EXPECT_TRUE(e.SaveAttachment(Dir(), "", 3, true));
    EXPECT_EQ(ui_->boxes.size(), 2u);
}

// Compared byte for byte with the start of the generated page, including the space after the
// charset and the line break inside the META tag.
constexpr std::string_view kHtmlPrologue =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">"
    "<HTML><HEAD><META content=\"text/html; charset=iso-8859-1 \" \r\n"
    "http-equiv=Content-Type><META content=\"MSHTML 5.00.3103.1000\" name=GENERATOR>"
    "<STYLE></STYLE></HEAD>\r\n<BODY bgColor=#ffffff>\r\n";

TEST_F(Decoding, HtmTextFromPlainTextIsEscaped) {
    CEmail e;
    // Three lines, the middle one empty and the last without a line end. Each gets its own DIV,
    // and the empty one is filled with a non-breaking space.
    e.cText = "a<script>&x\r\n\r\nxy";
    EXPECT_EQ(e.HTMText(), std::string(kHtmlPrologue) +
                               "<DIV>a&lt;script&gt;&amp;x</DIV>\r\n<DIV>&nbsp;</DIV>\r\n"
                               "<DIV>xy</DIV>\r\n</BODY></HTML>\r\n");
    // The page is only returned; cHTML is not filled with it.
    EXPECT_EQ(e.cHTML, "");
}

// The folders HTMText made for messages in the temporary directory, each with a trailing "/";
// every one must be closed to all but its owner.
std::vector<std::string> InlineImageFolders(const fs::path& temp) {
    std::vector<std::string> folders;
    for (const auto& entry : fs::directory_iterator(temp)) {
        if (!entry.is_directory() ||
            !entry.path().filename().string().starts_with("tessel-inline-"))
            continue;
        EXPECT_EQ(entry.status().permissions(), fs::perms::owner_all) << entry.path();
        folders.push_back(entry.path().string() + "/");
    }
    // Directory iteration has no fixed order, so sorting makes the results of two calls
    // comparable.
    std::sort(folders.begin(), folders.end());
    return folders;
}

TEST_F(Decoding, HtmTextSavesInlineImages) {
    CEmail e(LoadMessage("mixed_inline.eml"));
    const std::string html = e.HTMText();
    const std::vector<std::string> folders = InlineImageFolders(dir_);
    ASSERT_EQ(folders.size(), 1u);
    // Only the reference with a matching content ID is replaced; the unknown one stays as it was
    // written.
    const std::string expected =
        "<p>See <img src=\"" + folders[0] + "photo.jpg\"> and <img src=\"cid:unknown@x\"></p>";
    EXPECT_EQ(html, expected);
    EXPECT_EQ(ReadFile(folders[0] + "photo.jpg"), kJpegStart);
    // The stored HTML keeps its cid references, so a second call can resolve them again.
    EXPECT_TRUE(e.cHTML.find("cid:pic1@x") != std::string::npos);
    // The image is there now: the user is asked, and the reference still points at it.
    EXPECT_EQ(e.HTMText(), expected);
    EXPECT_EQ(ui_->boxes.size(), 1u);
    // The second call must reuse the message's folder and not create another.
    EXPECT_EQ(InlineImageFolders(dir_), folders);

    // Another message gets a folder of its own.
    CEmail related(LoadMessage("related.eml"));
    const std::string related_html = related.HTMText();
    const std::vector<std::string> both = InlineImageFolders(dir_);
    ASSERT_EQ(both.size(), 2u);
    // Sorting does not tell which folder belongs to which message, so the new one is found by
    // ruling out the one already known.
    const std::string& other = both[0] == folders[0] ? both[1] : both[0];
    EXPECT_EQ(related_html, "<img src=\"" + other + "part1\">");
    EXPECT_EQ(ReadFile(other + "part1"), "BM");
}

TEST_F(Decoding, HtmTextAndPrintWriteNothingThroughLinksInTheTemporaryDirectory) {
    // Links planted under the names a message chooses, and under the print file's name.
    fs::create_directory(dir_ / "victims");
    WriteFile(dir_ / "victims" / "kept.txt", "keep me");
    fs::create_symlink(dir_ / "victims" / "kept.txt", dir_ / "photo.jpg");
    fs::create_symlink(dir_ / "victims" / "created.txt", dir_ / "Email.txt");

    CEmail e(LoadMessage("mixed_inline.eml"));
    const std::string html = e.HTMText();
    ASSERT_EQ(InlineImageFolders(dir_).size(), 1u);
    // The image goes into the message's own folder, so the link with the same name directly in the
    // temporary directory is never opened.
    EXPECT_EQ(ReadFile(InlineImageFolders(dir_)[0] + "photo.jpg"), kJpegStart);
    EXPECT_EQ(html.find("src=\"" + Dir() + "photo.jpg\""), std::string::npos) << html;
    EXPECT_TRUE(ui_->boxes.empty());

    e.Print();
    EXPECT_EQ(ui_->printed, std::vector<std::string>{Dir() + "Email.txt"});
    // Print must put a regular file in place of the link instead of writing through it.
    EXPECT_FALSE(fs::is_symlink(dir_ / "Email.txt"));
    EXPECT_TRUE(ReadFile(dir_ / "Email.txt").starts_with(e.MailHeader().substr(0, 10)));

    EXPECT_EQ(ReadFile(dir_ / "victims" / "kept.txt"), "keep me");
    EXPECT_FALSE(fs::exists(dir_ / "victims" / "created.txt"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "photo.jpg"));
}

TEST_F(Decoding, HtmTextRewritesEveryReference) {
    CEmail e;
    // The three calls fill entry 0 of the parallel arrays by hand. The content is base64 for the
    // two letters BM.
    e.AddToAttachments("Qk0=", "base64");
    e.AddToAttachmentNameList("a.bmp");
    e.AddToContentIDList("a-very-long-content-identifier-for-the-image@example.org");
    // The same ID appears twice, and its length differs from that of the path replacing it, so the
    // search must go on from the right place after the first replacement.
    e.cHTML =
        "<img src=\"cid:a-very-long-content-identifier-for-the-image@example.org\">"
        "<img src=\"cid:a-very-long-content-identifier-for-the-image@example.org\">";
    ui_->answer = platform::BoxAnswer::Yes;
    const std::string html = e.HTMText();
    ASSERT_EQ(InlineImageFolders(dir_).size(), 1u);
    const std::string image = "<img src=\"" + InlineImageFolders(dir_)[0] + "a.bmp\">";
    EXPECT_EQ(html, image + image);
}

TEST_F(Decoding, ConvertToReplyQuotesEveryLineOnce) {
    CEmail e(LoadMessage("plain.eml"));
    // The last line has no line end, so it shows that quoting does not depend on a closing CRLF
    // and adds none.
    e.cText = "one\r\ntwo\r\nthree";
    e.ConvertToReply();
    EXPECT_EQ(e.cText,
              "\r\n\r\n---------- Original Message ----------\r\n\r\n"
              "Message From: ann@example.org\r\n"
              "Message To: \"bob@example.org\" <bob@example.org>\r\n"
              "Message Date: Tue, 5 Mar 2024 09:07:03 +0100\r\n\r\n"
              "> one\r\n> two\r\n> three");
    // Only the body is turned into a reply; the subject gets no prefix.
    EXPECT_EQ(e.Subject(), "Lunch");
}

TEST_F(Decoding, PrintWritesWrappedTextAndHandsItToThePrinter) {
    CEmail e;
    e.MailHeader(Value("Subject: a\tb\r\nFrom: x"));
    std::string words;
    // Gives 30 words of four letters with single spaces between them, 4 + 29 * 5 = 149 characters.
    for (int i = 0; i < 30; ++i) words += i ? " abcd" : "abcd";
    e.cText = words + "\r\nend";
    e.Print();
    ASSERT_EQ(ui_->printed, std::vector<std::string>{Dir() + "Email.txt"});
    // The tab becomes eight spaces wherever it stands. The long line breaks at the space at index
    // 119: 24 words fill the first 119 characters, that space is dropped, and the remaining six
    // words start at index 120.
    EXPECT_EQ(ReadFile(dir_ / "Email.txt"), "Subject: a        b\r\nFrom: x\r\n\r\n" +
                                                words.substr(0, 119) + "\r\n" + words.substr(120) +
                                                "\r\nend\r\n");
    EXPECT_TRUE(ui_->boxes.empty());

    ui_->print_succeeds = false;
    e.Print();
    ASSERT_EQ(ui_->boxes.size(), 1u);
    EXPECT_EQ(ui_->boxes[0].caption, "ERROR PRINTING");

    // Print looks up the temporary directory on each call, so this takes effect at once. It comes
    // last because the file can no longer be opened from here on.
    setenv("TMPDIR", (Dir() + "missing").c_str(), 1);
    e.Print();
    ASSERT_EQ(ui_->boxes.size(), 2u);
    EXPECT_EQ(ui_->boxes[1].caption, "ERROR OPENING FILE");
    EXPECT_EQ(ui_->boxes[1].icon, platform::BoxIcon::Error);
    // The two jobs are the good one and the one the printer refused; when the file cannot be
    // opened, nothing reaches the printer.
    EXPECT_EQ(ui_->printed.size(), 2u);
}

// The sequence of mt19937 is fixed by the standard for a given seed, so a failure can be repeated
// with the same bytes. Any byte value may occur, zero and line ends included.
std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() & 0xFF);
    return bytes;
}

TEST_F(Decoding, ComposedMessageDecodesBackToTheSameContent) {
    // The files aim at different risks: arbitrary bytes, blank lines and a lone dot that must
    // survive at the start, middle and end, and 3 MiB of data for size.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"binary.bin", RandomBytes(10000, 1)},
        {"blank-lines.txt", "\r\n\r\nfirst\r\n\r\n\r\n.\r\n\r\nlast\r\n\r\n"},
        {"large.dat", RandomBytes(3 * 1024 * 1024, 2)},
    };
    // Separate folders keep the saved files from meeting their sources, which have the same names
    // and would raise the overwrite question.
    fs::create_directory(dir_ / "in");
    fs::create_directory(dir_ / "out");
    CEmail sent;
    sent.FromName(Value("Ann"));
    sent.FromAddress(Value("ann@x.org"));
    sent.cDestList = "bob@x.org;cy@x.org";
    sent.Subject(Value("Files"));
    sent.cText = "Hello,\r\n\r\nthree files.";
    sent.cHTML = "<p>Hello,</p>\r\n<p>three files.</p>";
    for (const auto& [name, bytes] : files) {
        WriteFile(dir_ / "in" / name, bytes);
        // An empty result means the file was attached. This has to happen before EncodeEmail,
        // which builds cRaw from what the message holds at that moment.
        ASSERT_EQ(sent.EncodeAttachment((dir_ / "in" / name).string()), "");
    }
    sent.EncodeEmail();

    CEmail received(sent.cRaw);
    // The line end before each delimiter line belongs to the part text.
    EXPECT_EQ(received.cText, sent.cText + "\r\n");
    EXPECT_EQ(received.cHTML, sent.cHTML + "\r\n");
    EXPECT_EQ(received.Subject(), "Files");
    EXPECT_EQ(received.FromName(), "Ann");
    // The plain list separated by semicolons comes back in decoded form, each address repeated as
    // its display name.
    EXPECT_EQ(received.cDestList, "\"bob@x.org\" <bob@x.org>; \"cy@x.org\" <cy@x.org>");
    EXPECT_EQ(Texts(received.aAttachmentNames), Texts(sent.aAttachmentNames));
    EXPECT_EQ(Texts(received.aAttachSizeList), Texts(sent.aAttachSizeList));
    ASSERT_EQ(received.aAttachments.size(), files.size());
    for (std::size_t n = 0; n < files.size(); ++n) {
        EXPECT_TRUE(
            received.SaveAttachment((dir_ / "out").string(), "", static_cast<std::int64_t>(n) + 1));
        EXPECT_EQ(ReadFile(dir_ / "out" / files[n].first), files[n].second) << files[n].first;
    }
}

}  // namespace
}  // namespace tessel
