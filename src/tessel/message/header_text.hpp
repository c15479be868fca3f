#pragma once
// Header field values as the writers put them into a header, and as readers want to see them.
//
// A value may be folded (a CR LF followed by a space or tab and more text); any other CR, LF
// or NUL would end the field early, add a field or end the header, so writers refuse it.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tessel {

// Error number of a refused header value (the value is an invalid argument).
inline constexpr std::uint32_t kErrorHeaderValue = 10022;

// True when every CR LF of `value` is a fold (followed by a space or tab and a line that is
// not blank), and it holds no other CR, LF and no NUL.
bool IsHeaderValue(std::string_view value);
// True when `lines` are whole header lines: each one a field name (printable characters
// without ":") followed by ":", or the fold of the line before; one CR LF may end the text.
// An empty text is no header line, and neither is a blank line.
bool AreHeaderLines(std::string_view lines);
// The text that explains the refusal of the value of `field` ("Subject", "Cargo" ...).
std::string HeaderValueRefusal(std::string_view field);

// One value to check: the field's name (as the error names it) and the value.
struct HeaderValueCheck {
    std::string_view field;
    std::string_view value;
    bool lines = false;  // whole header lines (Cargo, part headers) rather than one value
};
// The refusal text for the first entry that does not pass; nothing when all pass.
std::optional<std::string> RefusedHeaderValue(std::initializer_list<HeaderValueCheck> checks);

}  // namespace tessel
