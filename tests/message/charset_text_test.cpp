/*
 * Tests the conversions between raw header or mailbox text and its encoded forms: charset
 * detection, modified UTF-7 for IMAP names, RFC 2047 encoded words and RFC 2231 parameters. Tables
 * of byte strings go through the functions and are compared byte for byte; the encoder test also
 * feeds its output to the decoder, so a change to either side can break it. The header functions
 * read bytes that are not valid UTF-8 as Latin-1, while the mailbox name function leaves such a
 * name alone.
 */
#include "tessel/message/charset_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel {
namespace {

// In these cases CharsetOf answers "utf-8" only for valid UTF-8 that holds something beyond ASCII.
// "plain" is valid too, yet it gets "iso-8859-1", the same answer as bytes that fail the check.
TEST(Charsets, ValidUtf8AndTheDeclaredCharset) {
    struct Case {
        std::string text;
        bool utf8;
        std::string_view charset;
    };
    const std::vector<Case> cases = {
        {"plain", true, "iso-8859-1"},
        {"caf\xC3\xA9", true, "utf-8"},
        {"\xE2\x82\xAC and \xF0\x9F\x98\x80", true, "utf-8"},
        {"caf\xE9", false, "iso-8859-1"},              // Latin-1
        {"\xC0\xAF", false, "iso-8859-1"},             // overlong "/"
        {"\xED\xA0\x80", false, "iso-8859-1"},         // a surrogate
        {"\xF4\x90\x80\x80", false, "iso-8859-1"},     // above U+10FFFF
        {"\xE2\x82", false, "iso-8859-1"},             // cut short
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsValidUtf8(c.text), c.utf8);
        EXPECT_EQ(CharsetOf(c.text), c.charset);
    }
}

// A run outside printable ASCII becomes UTF-16 in base64 between "&" and "-", with no "=" fill and
// "," in place of "/". For U+00FC the bytes 00 FC split into the six-bit values 0, 15 and 48,
// giving "APw". A pure ASCII name skips all this, or the "&" of an already encoded name would be
// escaped again.
TEST(ImapMailboxName, InternationalNamesInModifiedUtf7OthersUnchanged) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"Entw\xC3\xBCrfe", "Entw&APw-rfe"},
        {"~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
         "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},  // RFC 3501's example
        {"A&B \xC3\xBC", "A&-B &APw-"},      // "&" itself, then a shift at the end
        {"\xF0\x9F\x98\x80x", "&2D3eAA-x"},  // beyond U+FFFF: a surrogate pair
        {"Tab\there \xC3\xBC", "Tab&AAk-here &APw-"},
        {"Sent Items", "Sent Items"},          // plain ASCII as it is
        {"Entw&APw-rfe", "Entw&APw-rfe"},      // already in IMAP's form
        {"caf\xE9", "caf\xE9"},                // not UTF-8: as it is
    };
    for (const auto& c : cases) EXPECT_EQ(ImapMailboxName(c.in), c.out) << c.in;
}

TEST(EncodedWords, AsciiStaysAndOtherTextComesBackWhole) {
    EXPECT_EQ(EncodedHeaderWords("Plain subject\r\n folded"), "Plain subject\r\n folded");
    EXPECT_EQ(EncodedHeaderWords("caf\xC3\xA9"), "=?utf-8?B?Y2Fmw6k=?=");
    EXPECT_EQ(EncodedHeaderWords("caf\xE9"), "=?iso-8859-1?B?Y2Fm6Q==?=");

    // The samples hold 240 and 120 bytes, too many for one encoded word, so both must be split.
    std::string long_text;
    for (int i = 0; i < 40; ++i) long_text += "\xE2\x82\xAC x ";  // three-byte characters
    for (const std::string& text : {long_text, std::string(120, '\xE9')}) {
        const std::string words = EncodedHeaderWords(text);
        std::size_t at = 0;
        while (at < words.size()) {
            const std::size_t end = words.find("\r\n ", at);
            const std::string word = words.substr(at, end == std::string::npos ? end : end - at);
            // The 75 characters that RFC 2047 allows include the charset label and the delimiters.
            EXPECT_LE(word.size(), 75u) << word;
            // Each word holds whole characters.
            EXPECT_TRUE(IsValidUtf8(DecodeHeaderText(word)));
            // Steps over the CR LF and space that join two words.
            at = end == std::string::npos ? words.size() : end + 3;
        }
        // White space between neighbouring encoded words vanishes in decoding, so the folds leave
        // no trace. The decoder returns UTF-8, so the Latin-1 sample is converted before the
        // comparison.
        EXPECT_EQ(DecodeHeaderText(words), ToUtf8Text(text));
    }
}

// Only the display name is encoded. Its quotes go at the same time, because an encoded word inside
// a quoted string is not one under RFC 2047; an ASCII name keeps them.
TEST(EncodedWords, MailboxesGetTheirNamesEncoded) {
    EXPECT_EQ(EncodedMailbox("\"Ann\" <ann@x.org>"), "\"Ann\" <ann@x.org>");
    EXPECT_EQ(EncodedMailbox("\"J\xC3\xB6rg\" <j@x.org>"), "=?utf-8?B?SsO2cmc=?= <j@x.org>");
    EXPECT_EQ(EncodedMailbox(" J\xC3\xB6rg <j@x.org>"), " =?utf-8?B?SsO2cmc=?= <j@x.org>");
    // A bare address has no display name, so it passes unchanged even with bytes beyond ASCII.
    EXPECT_EQ(EncodedMailbox("j\xC3\xB6rg@x.org"), "j\xC3\xB6rg@x.org");
    EXPECT_EQ(EncodedMailboxList("a@x.org;\"J\xC3\xB6rg\" <j@x.org>"),
              "a@x.org;=?utf-8?B?SsO2cmc=?= <j@x.org>");
}

// A word that cannot be decoded, whether for its charset, its escapes or its bytes, stays in its
// raw form, so nothing of the header is lost.
TEST(DecodeHeaderText, EncodedWordsBecomeUtf8) {
    struct Case {
        const char* name;
        std::string raw;
        std::string utf8;
    };
    const std::vector<Case> cases = {
        {"plain ASCII", "Hello there", "Hello there"},
        {"Q word", "=?ISO-8859-1?Q?caf=E9_au_lait?=", "caf\xC3\xA9 au lait"},
        {"B word, lower-case encoding", "=?utf-8?b?4oKs?= rates", "\xE2\x82\xAC rates"},
        {"space between two words goes", "=?utf-8?Q?a?= \t =?utf-8?Q?b?=", "ab"},
        {"text between two words stays", "=?utf-8?Q?a?= and =?utf-8?Q?b?=", "a and b"},
        {"folded between words", "=?utf-8?Q?a?=\r\n =?utf-8?Q?b?=", "ab"},
        {"windows-1252 through iconv", "=?windows-1252?Q?=80?=", "\xE2\x82\xAC"},
        {"language suffix", "=?utf-8*de?Q?=C3=A4?=", "\xC3\xA4"},
        {"unknown charset kept", "=?x-unknown?Q?abc?=", "=?x-unknown?Q?abc?="},
        {"bad Q escape kept", "=?utf-8?Q?=ZZ?=", "=?utf-8?Q?=ZZ?="},
        {"invalid UTF-8 in a UTF-8 word kept", "=?utf-8?Q?=E9?=", "=?utf-8?Q?=E9?="},
        {"raw Latin-1 outside words", "caf\xE9", "caf\xC3\xA9"},
        {"raw UTF-8 outside words", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"an unfinished word", "=?utf-8?Q?abc", "=?utf-8?Q?abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecodeHeaderText(c.raw), c.utf8);
    }
}

// The extended form "filename*" wins over "filename", and "name" serves when neither is there.
// Continuations are joined by their number, not their position: part 0 gives the charset and the
// decoded start, part 1 is added literally.
TEST(HeaderParameter, Rfc2231AndEncodedWordsAndPlainValues) {
    struct Case {
        const char* name;
        std::string header;
        std::string file_name;
    };
    const std::vector<Case> cases = {
        {"plain quoted", "Content-Disposition: attachment; filename=\"a b.txt\"", "a b.txt"},
        {"plain token", "Content-Type: text/plain; name=notes.txt\r\n", "notes.txt"},
        {"escapes in a quoted value", "Content-Disposition: attachment; filename=\"a\\\"b\"",
         "a\"b"},
        {"encoded word in quotes", "Content-Type: x/y; name=\"=?utf-8?Q?caf=C3=A9.txt?=\"",
         "caf\xC3\xA9.txt"},
        {"RFC 2231 value", "Content-Disposition: attachment; filename*=UTF-8''%E2%82%AC%20rates.pdf",
         "\xE2\x82\xAC rates.pdf"},
        {"RFC 2231 Latin-1 with a language", "x: y; filename*=iso-8859-1'fr'caf%E9.txt",
         "caf\xC3\xA9.txt"},
        {"continuations in any order, folded",
         "Content-Disposition: attachment;\r\n filename*1=\"-two.txt\";\r\n"
         " filename*0*=utf-8''%C3%A9t%C3%A9",
         "\xC3\xA9t\xC3\xA9-two.txt"},
        {"RFC 2231 before the plain form", "x: y; filename=\"old.txt\"; filename*=utf-8''new.txt",
         "new.txt"},
        {"name inside another parameter's name does not count",
         "Content-Type: x/y; xname=\"no\"; name=\"yes.txt\"", "yes.txt"},
        {"the name parameter when there is no filename", "Content-Type: x/y; name=\"only.txt\"",
         "only.txt"},
        {"none", "Content-Type: text/plain", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AttachmentFileName(c.header), c.file_name);
    }
    // The quotes are removed but the value keeps its letter case.
    EXPECT_EQ(HeaderParameter("Content-Type: text/plain; charset=\"UTF-8\"", "charset"), "UTF-8");
}

}  // namespace
}  // namespace tessel
