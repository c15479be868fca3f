#include "tessel/mail/dot_stuffer.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tessel {

namespace {

// The position of the next CR or LF at or after `from`, npos when there is none. Streamed
// attachments go through here line by line, so sixteen bytes are looked at in one step.
std::size_t FindLineBreak(std::string_view text, std::size_t from) {
#ifdef __SSE2__
    for (; from + 16 <= text.size(); from += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
        const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')),
                                                        _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
        if (hits != 0)
            return from + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    }
#endif
    for (; from < text.size(); ++from)
        if (text[from] == '\r' || text[from] == '\n') return from;
    return std::string_view::npos;
}

}  // namespace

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
        const std::size_t end = FindLineBreak(piece, at);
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
