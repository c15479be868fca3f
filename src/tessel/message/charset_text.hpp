#pragma once
// Character sets of message text on a system whose text is UTF-8: how composed text is
// declared and encoded, and how received header text is read back as UTF-8.
//
// Composing: text that is plain ASCII is written as it stands. Other text is declared as what
// it is: UTF-8 when it is valid UTF-8, else ISO-8859-1 (one byte per character).
// Reading: RFC 2047 encoded words and RFC 2231 parameters become UTF-8; header text outside
// encoded words is taken as UTF-8 when it is valid, else as ISO-8859-1.

#include <string>
#include <string_view>

namespace tessel {

bool IsAscii(std::string_view text);
// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);
// An IMAP mailbox name as the protocol writes it (RFC 3501 5.1.3, modified UTF-7) when it is
// valid UTF-8 that is not plain ASCII. Other names go unchanged: plain ASCII may already be in
// that form (and "&" in it is taken to begin a shift), and other bytes are sent as they are.
std::string ImapMailboxName(std::string_view name);
// The charset that declares `text`: "utf-8" for valid UTF-8 that is not plain ASCII, else
// "iso-8859-1".
std::string_view CharsetOf(std::string_view text);

// A header value as header text: plain ASCII unchanged; anything else as RFC 2047 encoded
// words (base64, at most 75 characters each, whole characters in each) in the charset of
// CharsetOf, separated by folds. Folds in the value are unfolded first.
std::string EncodedHeaderWords(std::string_view value);
// A mailbox ("Name" <address>, Name <address> or a bare address) whose display name is not
// plain ASCII: the name as encoded words followed by " <address>". Other entries unchanged.
std::string EncodedMailbox(std::string_view entry);
// A list of such entries separated by ";", each made as EncodedMailbox makes it.
std::string EncodedMailboxList(std::string_view list);

// A parameter of a part header: param="value" when the value is plain ASCII; else, when
// `extended`, the RFC 2231 form param*=charset''%XX... , and otherwise param="encoded words"
// (the form that readers without RFC 2231 understand).
std::string ParameterText(std::string_view param, std::string_view value, bool extended);

// The bytes of `text` in `charset` (any name iconv knows; ISO-8859-1, US-ASCII and UTF-8
// directly) as UTF-8; nothing when the charset is unknown or the bytes do not convert.
bool ConvertToUtf8(std::string_view text, std::string_view charset, std::string& out);
// Header text (a subject, a name, an address list) as UTF-8: encoded words decoded (white
// space between two of them dropped), folds unfolded, other bytes read as ToUtf8Text does.
// An encoded word in an unknown charset is kept as it stands.
std::string DecodeHeaderText(std::string_view raw);
// The text itself when it is valid UTF-8, else its bytes read as ISO-8859-1.
std::string ToUtf8Text(std::string_view text);
// The value of parameter `name` ("filename", "name" ...) in a part header, as UTF-8: the
// RFC 2231 forms (name*=charset'language'%XX, and continuations name*0, name*1* ...) first,
// else name="value" or name=value, whose text may hold encoded words. Empty when absent.
std::string HeaderParameter(std::string_view header, std::string_view name);
// The file name a part header gives its attachment, as UTF-8: "filename", else "name".
std::string AttachmentFileName(std::string_view header);

}  // namespace tessel
