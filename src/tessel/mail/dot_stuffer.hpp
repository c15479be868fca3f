#pragma once
// The text of SMTP DATA and NNTP POST as it goes on the wire: every bare CR and every bare LF
// becomes CR LF, and every line that begins with "." gets another "." in front, so that no
// byte sequence of the text can end the data early (the server removes the added periods).
// The text may be given in pieces: a CR LF pair or a line start split between two pieces is
// seen as it would be in one piece.

#include <string>
#include <string_view>

namespace tessel {

class DotStuffer {
  public:
    // With `double_dots` false only the line ends are made CR LF.
    explicit DotStuffer(bool double_dots = true) : double_dots_(double_dots) {}

    // Appends the wire form of the next piece of the text to `out`.
    void Append(std::string& out, std::string_view piece);
    // The wire form of the next piece.
    std::string Stuffed(std::string_view piece) {
        std::string out;
        Append(out, piece);
        return out;
    }
    // The next piece starts the text (and so a line).
    void Restart() {
        line_start_ = true;
        after_cr_ = false;
    }

  private:
    bool double_dots_;
    bool line_start_ = true;
    // The last piece ended with a CR, which has gone out as CR LF: an LF that starts the next
    // piece belongs to it.
    bool after_cr_ = false;
};

}  // namespace tessel
