/*
 * Cuts a text into lines without copying, each call returning a view into it and dropping what it
 * consumed from the front.
 */
#include "tessel/runtime/line_reader.hpp"

namespace tessel {

LineReader::LineReader(std::string_view text, std::size_t max_length)
    : rest_(text), max_length_(max_length == 0 ? kDefaultMaxLength : max_length) {}

std::string_view LineReader::Next() {
    const std::size_t newline = rest_.find('\n');
    std::size_t length = newline == std::string_view::npos ? rest_.size() : newline;
    std::size_t consumed = newline == std::string_view::npos ? rest_.size() : newline + 1;
    if (length > 0 && rest_[length - 1] == '\r' && newline != std::string_view::npos) --length;
    if (length > max_length_) {
        length = max_length_;
        // The rest of the line stays unread: with a limit of 250, 600 characters come as 250, 250
        // and 100.
        consumed = max_length_;
    }
    const std::string_view line = rest_.substr(0, length);
    rest_.remove_prefix(consumed);
    return line;
}

}  // namespace tessel
