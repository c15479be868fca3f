#include "tessel/mail/dot_stuffer.hpp"

namespace tessel {

void DotStuffer::Append(std::string& out, std::string_view piece) {
    out.reserve(out.size() + piece.size() + piece.size() / 64 + 2);
    std::size_t at = 0;
    while (at < piece.size()) {
        if (after_cr_) {
            after_cr_ = false;
            if (piece[at] == '\n') {
                ++at;
                continue;
            }
        }
        if (line_start_ && double_dots_ && piece[at] == '.') out += '.';
        line_start_ = false;
        const std::size_t end = piece.find_first_of("\r\n", at);
        if (end == std::string_view::npos) {
            out.append(piece.substr(at));
            return;
        }
        out.append(piece.substr(at, end - at));
        out.append("\r\n");
        line_start_ = true;
        at = end + 1;
        if (piece[end] == '\r') {
            if (at == piece.size())
                after_cr_ = true;
            else if (piece[at] == '\n')
                ++at;
        }
    }
}

}  // namespace tessel
