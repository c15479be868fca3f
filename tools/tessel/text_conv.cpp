#include "text_conv.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "tessel/message/codecs.hpp"
#include "tessel/runtime/encoders.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel::tool {

std::size_t FindLoneLf(std::string_view text, std::size_t from) {
    const auto lone = [&](std::size_t i) {
        return text[i] == '\n' && (i == 0 || text[i - 1] != '\r');
    };
    std::size_t i = from;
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
        lone = FindLoneLf(in, copied);
    }
    out.append(in.substr(copied));
    return out;
}

bool IsValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t code = 0;
        char32_t smallest = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1Fu, smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0Fu, smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07u, smallest = 0x10000;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3Fu);
        }
        const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
        if (code < smallest || code > 0x10FFFF || surrogate) return false;
        i += length;
    }
    return true;
}

std::string ToUtf8(std::string_view text) {
    if (IsValidUtf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() * 2);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

std::string Base64OneLine(std::string_view bytes) {
    return text::ReplaceAll(Base64Encode(bytes), text::kCRLF, "");
}

std::optional<std::string> DecodeBase64OneLine(std::string_view text) {
    std::string bytes = Base64Decode(text);
    if (Base64OneLine(bytes) != text) return std::nullopt;
    return bytes;
}

}  // namespace tessel::tool
