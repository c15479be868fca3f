#pragma once
// The run-time's encoders: whole-text base64 and quoted-printable (RFC 2045), base64 and
// uuencode of a whole file, and the line layouts of base64 and uuencoded attachments that the
// message writers and streaming senders share.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessel {

// Base64 attachment layout: 72 characters (54 input bytes) per line, every line, the last one
// included, ended by CR LF.
inline constexpr std::size_t kBase64LineChars = 72;
inline constexpr std::size_t kBase64LineBytes = 54;
// Uuencoded attachment layout: 45 input bytes per line.
inline constexpr std::size_t kUULineBytes = 45;
// What follows the last uuencoded line: a line holding only "`", an empty line, and "end"
// (without a line end after it).
inline constexpr std::string_view kUUTrailer = "`\r\n\r\nend";

// Appends the four base64 characters of one group of 1 to 3 bytes ("=" fills a short group).
void AppendBase64Group(std::string& out, std::string_view bytes);
// Appends `bytes` in the attachment layout. Pieces of a stream give the same text as the whole
// when every piece but the last is a multiple of kBase64LineBytes long.
void AppendBase64Lines(std::string& out, std::string_view bytes);

// Appends the uuencoded line (without its line end) of at most kUULineBytes bytes: the length
// character, then four characters per three bytes; the value 0 is written as "`".
void AppendUULine(std::string& out, std::string_view bytes);
// "begin 666 " followed by `name`, without a line end.
std::string UUBeginLine(std::string_view name);

// Whole-text base64 (RFC 2045): lines of 76 characters separated by CR LF, no line end after
// the last one.
std::string Base64Encode(std::string_view bytes);
// Whole-text quoted-printable (RFC 2045): CR LF pairs are the text's line breaks and stay;
// "=", control bytes, bytes above 126 and a space or tab before a line break become "=XX";
// longer lines are broken with "=" CR LF so that no line exceeds 76 characters.
std::string QPEncode(std::string_view text);

// The file's bytes in the base64 attachment layout; empty when the file cannot be read.
std::string Base64EncodeFile(const std::string& path);
// The file uuencoded in the attachment layout: its begin line with the bare file name (the
// text after the last "/" or "\"), CR LF, the encoded lines each ended by CR LF, then
// kUUTrailer. Empty when the file cannot be read.
std::string UUEncodeFile(const std::string& path);

}  // namespace tessel
