#pragma once
// Content transfer codecs and the small text operations that every message class shares:
// header field lookup, marker extraction, file-name building, quoted-printable, base64 and
// uuencode decoding, the attachment savers and the decoding trace. All functions are stateless.
//
// Texts are byte strings with CR LF line ends; positions are 1-based, 0 means "none".
// The line layouts that writers of base64 and uuencoded attachments follow
// (AppendBase64Lines, AppendUULine, UUBeginLine, kUUTrailer) come from runtime/encoders.hpp,
// included here.

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "tessel/runtime/encoders.hpp"
#include "tessel/runtime/value.hpp"

namespace tessel {

// Encoding codes of a message or attachment.
inline constexpr int kEncodingUU = 1;
inline constexpr int kEncodingBase64 = 2;
inline constexpr int kEncodingQP = 3;
inline constexpr int kEncoding7Bit = 4;
inline constexpr int kEncodingOther = 5;

// The code of a content transfer encoding value: the value begins with "base64", "uuencode",
// "quoted-printable" or "7bit" (tested in that order, without regard to case); anything else,
// the empty value included, gives kEncodingOther.
int EncodingCode(std::string_view encoding);

// The value of the header field `name` (given with its colon, found anywhere in `header`
// without regard to case), up to its line end; a value whose line ends in ";" continues on the
// next line. With `unfold`, spaces and tabs are removed and line ends become one space.
// Trimmed of spaces; empty when the field or its line end is missing.
std::string MailHeaderField(std::string_view header, std::string_view name, bool unfold = false);

// The text between the first `start` (found without regard to case) and the next `end` after
// it. Empty when either is missing; with `fallback`, an empty result becomes the whole text.
std::string TextBetween(std::string_view text, std::string_view start, std::string_view end,
                        bool fallback = false);

// `name` with "/" and "\" turned into "-", "," into a space, "&" into " and ", "?" removed.
std::string SafeFileName(std::string_view name);

// `name` reduced to the text after its last "/" or "\", joined to `dir` with a "/" (added
// when `dir` has no trailing "/"). An empty `dir` gives `name` unchanged.
std::string JoinPath(std::string_view dir, std::string_view name);

// The items of a comma-separated list, each trimmed of spaces; empty items between commas are
// kept, an empty remainder after the last comma is not.
Array SplitCommaList(std::string_view text);

// Quoted-printable decoding: "=XX" gives the byte 0xXX, "=" CR LF (a soft line break) gives
// nothing, and "=" with two characters that are not hexadecimal is kept as it stands.
std::string QPDecodeText(std::string_view text);
// The same, written to `out`; returns the number of bytes written.
std::size_t QPDecodeToFile(std::string_view text, std::FILE* out);

// Base64 decoding (RFC 2045 alphabet, "=" as fill). Characters outside the alphabet, line ends
// included, are skipped.
std::string Base64Decode(std::string_view text);
// The same, written to `out`; returns the number of bytes written.
std::size_t Base64DecodeToFile(std::string_view text, std::FILE* out);
// The length of Base64Decode(text), counted without decoding.
std::size_t Base64DecodedSize(std::string_view text);

// Position of the uuencode begin line of `text`: the first "begin" (case-sensitive), which must
// start the text or a line and carry a three-digit mode above 599. 0 when it does not qualify.
std::size_t FindUUBegin(std::string_view text);

// Decodes the uuencoded lines of `text` (the lines after a begin line) into `out`, up to the
// empty line followed by "end" or the last complete line. Returns the number of bytes written.
std::size_t UUDecodeLines(std::string_view text, std::FILE* out);

// The attachment savers. Each creates a file in `dir`, or replaces the file or symbolic link
// standing under its name (a link is never followed), and returns the number of bytes
// written, 0 when the file cannot be created or written.
//
// The uuencoded attachment in `part` (which may hold header lines before its begin line);
// an empty `file` takes the name from the begin line. The name is made safe first.
std::size_t SaveUUDecoded(std::string_view dir, std::string_view file, std::string_view part);
// The base64 `content` up to its first blank line.
std::size_t SaveBase64Decoded(std::string_view dir, std::string_view file,
                              std::string_view content);
// The quoted-printable `content`; 0 at once for an empty content or file name.
std::size_t SaveQPDecoded(std::string_view dir, std::string_view file, std::string_view content);
// `content` unchanged, in `dir` under the last path component of `file` (`file` as given
// when `dir` is empty).
std::size_t SaveRawPart(std::string_view dir, std::string_view file, std::string_view content);

// Traces values to the debugger output channel as one line: their texts joined by ", ",
// cut to 240 characters plus "..." when longer. Nothing happens when the first value is nil.
void DebugTraceValues(std::span<const Value> values);

template <class... Args>
void DebugTrace(const Args&... args) {
    if constexpr (sizeof...(Args) > 0) {
        const Value values[] = {Value(args)...};
        DebugTraceValues(values);
    }
}

}  // namespace tessel
