#pragma once
// The tool's two text rules: files read from disk get CR LF line ends before the library sees
// them, and every text the tool prints is UTF-8. Also the one-line base64 form that AUTH LOGIN
// uses on the wire.

#include <optional>
#include <string>
#include <string_view>

namespace tessel::tool {

// Every LF that does not follow a CR becomes CR LF; everything else is kept. A text that has
// no such LF is handed back as it is, without a copy.
std::string LfToCrLf(std::string text);
// The position (from 0) of the first LF at or after `from` that does not follow a CR; npos
// when there is none.
std::size_t FindLoneLf(std::string_view text, std::size_t from = 0);

bool IsValidUtf8(std::string_view text);
// The text itself when it is valid UTF-8, else its bytes read as ISO-8859-1.
std::string ToUtf8(std::string_view text);
// A text from outside (a server, a message) as it may be shown on a terminal: UTF-8 as ToUtf8
// makes it, CR LF as LF, and every other control character made visible (ESC as ^[, DEL as
// ^?, a lone CR as ^M, the C1 controls as <U+009B> and so on), so that no such text can send
// the terminal commands. Line ends and tabs stay.
std::string ForTerminal(std::string_view text);

// Base64 of `bytes` on one line, however long.
std::string Base64OneLine(std::string_view bytes);
// The bytes of a one-line base64 text; nullopt when the text is not exactly the encoding of
// what it decodes to (a character outside the alphabet, a bad length or misplaced padding).
std::optional<std::string> DecodeBase64OneLine(std::string_view text);

}  // namespace tessel::tool
