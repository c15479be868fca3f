#pragma once
// Header values that a writer must refuse, and folds it must keep, for the tests of every
// writer of header lines.

#include <string>
#include <vector>

namespace tessel::test {

struct HostileValue {
    const char* name;
    std::string value;
};

// Each would add a field, end the header or end the data if it were written as it stands.
inline const std::vector<HostileValue> kHostileHeaderValues = {
    {"CR LF and a field", "hi\r\nBcc: x@y.test"},
    {"lone LF", "hi\nX-Added: 1"},
    {"lone CR", "hi\rX-Added: 1"},
    {"NUL", std::string("hi\0there", 8)},
    {"end of data", "hi\r\n.\r\nQUIT"},
    {"blank line", "hi\r\n\r\nbody"},
    {"fold onto a blank line", "hi\r\n \r\nX-Added: 1"},
    {"CR LF at the end", "hi\r\n"},
};

// Folds: a line break followed by a space or tab and more text.
inline const std::vector<HostileValue> kFoldedHeaderValues = {
    {"fold with a space", "hi\r\n there"},
    {"fold with a tab", "hi\r\n\tthere"},
};

}  // namespace tessel::test
