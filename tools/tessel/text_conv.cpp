/*
 * Converts line ends, character sets and base64 for the rest of the tool. LfToCrLf is driven by
 * FindLoneLf, while the other functions are thin layers over the library's codecs.
 */
#include "text_conv.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "tessel/message/charset_text.hpp"
#include "tessel/message/codecs.hpp"
#include "tessel/runtime/encoders.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel::tool {

std::size_t FindLoneLf(std::string_view text, std::size_t from) {
    const auto lone = [&](std::size_t i) {
        return text[i] == '\n' && (i == 0 || text[i - 1] != '\r');
    };
    std::size_t i = from;
    // The first character has no predecessor, so it is tested alone; the vector loop below reads
    // from i - 1 and needs i to be at least 1.
    if (i == 0 && !text.empty()) {
        if (lone(0)) return 0;
        i = 1;
    }
#ifdef __SSE2__
    // Sixteen characters at a time, each against the one before it.
    for (; i + 16 <= text.size(); i += 16) {
        const auto* at = reinterpret_cast<const __m128i*>(text.data() + i);
        const auto* before = reinterpret_cast<const __m128i*>(text.data() + i - 1);
        const int lf = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(at), _mm_set1_epi8('\n')));
        const int cr =
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(before), _mm_set1_epi8('\r')));
        // A bit is set where there is an LF without a CR before it; the lowest set bit is the
        // first such place.
        if (const int hits = lf & ~cr; hits != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    }
#endif
    for (; i < text.size(); ++i)
        if (lone(i)) return i;
    return std::string_view::npos;
}

std::string LfToCrLf(std::string text) {
    std::size_t lone = FindLoneLf(text);
    if (lone == std::string_view::npos) return text;
    const std::string_view in = text;
    std::string out;
    text::ReserveForFill(out, in.size() + in.size() / 32);
    std::size_t copied = 0;
    while (lone != std::string_view::npos) {
        out.append(in.substr(copied, lone - copied));
        out.append("\r\n");
        copied = lone + 1;
        // The character before the new start is the LF just handled, so in "a\n\nb" the second LF
        // is found too, giving "a\r\n\r\nb".
        lone = FindLoneLf(in, copied);
    }
    out.append(in.substr(copied));
    return out;
}

bool IsValidUtf8(std::string_view text) {
    // The qualified name calls the library's function; unqualified, this would call itself.
    return tessel::IsValidUtf8(text);
}

std::string ToUtf8(std::string_view text) {
    return ToUtf8Text(text);
}

std::string Base64OneLine(std::string_view bytes) {
    return text::ReplaceAll(Base64Encode(bytes), text::kCRLF, "");
}

std::optional<std::string> DecodeBase64OneLine(std::string_view text) {
    std::string bytes = Base64Decode(text);
    // Encoding the bytes again and comparing exposes input that the decoder tolerated.
    if (Base64OneLine(bytes) != text) return std::nullopt;
    return bytes;
}

}  // namespace tessel::tool
