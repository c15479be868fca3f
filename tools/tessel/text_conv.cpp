#include "text_conv.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TESSEL_AVX2_SCAN 1
#endif

#include "tessel/message/charset_text.hpp"
#include "tessel/message/codecs.hpp"
#include "tessel/runtime/encoders.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel::tool {

namespace {

#ifdef TESSEL_AVX2_SCAN
// From `i` (at least 1), 128 characters a step on processors with AVX2: where the first step
// that holds a lone LF begins, or where fewer than 128 characters are left.
__attribute__((target("avx2"))) std::size_t SkipCrLfText(std::string_view text, std::size_t i) {
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i cr = _mm256_set1_epi8('\r');
    for (; i + 128 <= text.size(); i += 128) {
        __m256i any = _mm256_setzero_si256();
        for (std::size_t at = i; at < i + 128; at += 32) {
            const __m256i here =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + at));
            const __m256i before =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + at - 1));
            any = _mm256_or_si256(any, _mm256_andnot_si256(_mm256_cmpeq_epi8(before, cr),
                                                           _mm256_cmpeq_epi8(here, lf)));
        }
        if (_mm256_movemask_epi8(any) != 0) break;
    }
    return i;
}
#endif

}  // namespace

std::size_t FindLoneLf(std::string_view text, std::size_t from) {
    const auto lone = [&](std::size_t i) {
        return text[i] == '\n' && (i == 0 || text[i - 1] != '\r');
    };
    std::size_t i = from;
    if (i == 0 && !text.empty()) {
        if (lone(0)) return 0;
        i = 1;
    }
#ifdef TESSEL_AVX2_SCAN
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) i = SkipCrLfText(text, i);
#endif
#ifdef __SSE2__
    const auto lone_lfs = [&](std::size_t at) {
        const auto* here = reinterpret_cast<const __m128i*>(text.data() + at);
        const auto* before = reinterpret_cast<const __m128i*>(text.data() + at - 1);
        return _mm_andnot_si128(_mm_cmpeq_epi8(_mm_loadu_si128(before), _mm_set1_epi8('\r')),
                                _mm_cmpeq_epi8(_mm_loadu_si128(here), _mm_set1_epi8('\n')));
    };
    // Sixty-four characters a step while none is a lone LF; the step with one is searched
    // sixteen at a time below.
    for (; i + 64 <= text.size(); i += 64) {
        const __m128i any = _mm_or_si128(_mm_or_si128(lone_lfs(i), lone_lfs(i + 16)),
                                         _mm_or_si128(lone_lfs(i + 32), lone_lfs(i + 48)));
        if (_mm_movemask_epi8(any) != 0) break;
    }
    // Sixteen characters at a time, each against the one before it.
    for (; i + 16 <= text.size(); i += 16) {
        if (const int hits = _mm_movemask_epi8(lone_lfs(i)); hits != 0)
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

std::string ForTerminal(std::string_view text) {
    const std::string utf8 = ToUtf8(text);
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') continue;
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
            out += '^';
            out += static_cast<char>(c ^ 0x40);
        } else if (c == 0xc2 && i + 1 < utf8.size() &&
                   static_cast<unsigned char>(utf8[i + 1]) < 0xa0) {
            // U+0080 to U+009F: the second byte of a valid sequence is at least 0x80.
            static constexpr char kHex[] = "0123456789ABCDEF";
            const auto code = static_cast<unsigned char>(utf8[++i]);
            out += "<U+00";
            out += kHex[code >> 4];
            out += kHex[code & 15];
            out += '>';
        } else {
            out += utf8[i];
        }
    }
    return out;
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
