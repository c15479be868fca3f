#include "tessel/message/header_text.hpp"

#include <algorithm>

namespace tessel {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// A line that a fold continues: starts with a space or tab and holds more than blanks.
bool IsFoldLine(std::string_view line) {
    return !line.empty() && IsBlank(line.front()) && !std::all_of(line.begin(), line.end(), IsBlank);
}

bool IsFieldLine(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    return std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                       [](char c) { return c > ' ' && c < 127; });
}

// Calls `visit` with each line of `text` (split at CR LF); false as soon as a line holds a
// CR, LF or NUL of its own or `visit` says no.
template <class Visit>
bool EachLine(std::string_view text, Visit visit) {
    for (bool first = true;; first = false) {
        const std::size_t end = text.find("\r\n");
        const std::string_view line = text.substr(0, end);
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
            return false;
        if (!visit(line, first)) return false;
        if (end == std::string_view::npos) return true;
        text.remove_prefix(end + 2);
    }
}

}  // namespace

bool IsHeaderValue(std::string_view value) {
    return EachLine(value, [](std::string_view line, bool first) {
        return first || IsFoldLine(line);
    });
}

bool AreHeaderLines(std::string_view lines) {
    if (lines.ends_with("\r\n")) lines.remove_suffix(2);
    if (lines.empty()) return false;
    return EachLine(lines, [](std::string_view line, bool first) {
        return IsFieldLine(line) || (!first && IsFoldLine(line));
    });
}

std::string HeaderValueRefusal(std::string_view field) {
    return std::string(field) + " refused: it holds a CR, LF or NUL that is not part of a fold\r\n";
}

std::optional<std::string> RefusedHeaderValue(std::initializer_list<HeaderValueCheck> checks) {
    for (const HeaderValueCheck& check : checks) {
        if (check.value.empty()) continue;
        if (!(check.lines ? AreHeaderLines(check.value) : IsHeaderValue(check.value)))
            return HeaderValueRefusal(check.field);
    }
    return std::nullopt;
}

}  // namespace tessel
