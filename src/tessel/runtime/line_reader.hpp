#pragma once
// The run-time's line reader: walks a text line by line, cutting long lines.

#include <cstddef>
#include <string_view>

namespace tessel {

class LineReader {
  public:
    static constexpr std::size_t kDefaultMaxLength = 250;

    // The text must outlive the reader.
    explicit LineReader(std::string_view text, std::size_t max_length = kDefaultMaxLength);

    // The next line without its line end (CR LF or LF). A longer line comes in pieces of at most
    // max_length characters; at the end of the text the line is empty.
    std::string_view Next();
    bool AtEnd() const { return rest_.empty(); }

  private:
    std::string_view rest_;
    std::size_t max_length_;
};

}  // namespace tessel
