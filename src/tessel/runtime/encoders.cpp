#include "tessel/runtime/encoders.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tessel {

namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kHexDigits = "0123456789ABCDEF";
constexpr std::size_t kMimeLineChars = 76;
// 76 characters are 19 groups of four, hence 57 input bytes. A line length must be a multiple of
// 3, or padding would appear in the middle of the text.
constexpr std::size_t kMimeLineBytes = kMimeLineChars / 4 * 3;

// Goes through unsigned char because a negative char would sign-extend and spoil the neighbouring
// bytes when they are OR-ed together.
std::uint32_t Byte(std::string_view bytes, std::size_t i) {
    return static_cast<unsigned char>(bytes[i]);
}

// The base64 characters of every 12-bit value, two at a time.
constexpr auto kBase64Pairs = [] {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (std::size_t v = 0; v < pairs.size(); ++v)
        pairs[v] = {kBase64Alphabet[v >> 6], kBase64Alphabet[v & 63]};
    return pairs;
}();

// Writes the four characters of three bytes.
char* EncodeBase64Group(char* to, const unsigned char* from) {
    const std::uint32_t v = std::uint32_t{from[0]} << 16 | std::uint32_t{from[1]} << 8 | from[2];
    std::memcpy(to, kBase64Pairs[v >> 12].data(), 2);
    std::memcpy(to + 2, kBase64Pairs[v & 0xfff].data(), 2);
    return to + 4;
}

// Appends the base64 text of `bytes`, `line_bytes` input bytes to a line (a multiple of
// three); lines are separated by CR LF, and with `end_last_line` the last one gets CR LF as
// well. The text is written in place, in room made for all of it at once.
void AppendBase64(std::string& out, std::string_view bytes, std::size_t line_bytes,
                  bool end_last_line) {
    if (bytes.empty()) return;
    const std::size_t lines = (bytes.size() + line_bytes - 1) / line_bytes;
    const std::size_t breaks = end_last_line ? lines : lines - 1;
    const std::size_t start = out.size();
    out.resize(start + (bytes.size() + 2) / 3 * 4 + breaks * 2);
    char* to = out.data() + start;
    const auto* from = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* const end = from + bytes.size();
    for (std::size_t line = 0; line < lines; ++line) {
        const unsigned char* const line_end =
            static_cast<std::size_t>(end - from) > line_bytes ? from + line_bytes : end;
        for (; line_end - from >= 3; from += 3) to = EncodeBase64Group(to, from);
        if (from < line_end) {
            // The last one or two bytes, padded.
            const unsigned char tail[3] = {from[0], line_end - from > 1 ? from[1] : static_cast<unsigned char>(0),
                                           0};
            EncodeBase64Group(to, tail);
            if (line_end - from == 1) to[2] = '=';
            to[3] = '=';
            to += 4;
            from = line_end;
        }
        if (line + 1 < lines || end_last_line) {
            *to++ = '\r';
            *to++ = '\n';
        }
    }
}

char UUChar(std::uint32_t six_bits) {
    return six_bits == 0 ? '`' : static_cast<char>(six_bits + 32);
}

bool ReadWholeFile(const std::string& path, std::string& content) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                               &std::fclose);
    if (!file) return false;
    char buffer[1 << 16];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
        content.append(buffer, got);
    // A read error reports failure even though content may already hold part of the file, so
    // callers must discard it.
    return std::ferror(file.get()) == 0;
}

bool IsQPLiteral(unsigned char c) {
    return c >= 33 && c <= 126 && c != '=';
}

}  // namespace

void AppendBase64Group(std::string& out, std::string_view bytes) {
    if (bytes.empty()) return;
    const std::size_t n = bytes.size() < 3 ? bytes.size() : 3;
    std::uint32_t v = 0;
    // Missing bytes count as zero bits, and n bytes yield n + 1 real characters: "M" gives
    // 0x4D0000, then the indexes 19 and 16, and so "TQ==".
    for (std::size_t i = 0; i < 3; ++i) v = v << 8 | (i < n ? Byte(bytes, i) : 0);
    for (std::size_t i = 0; i < 4; ++i)
        out.push_back(i <= n ? kBase64Alphabet[(v >> (18 - 6 * i)) & 63] : '=');
}

void AppendBase64Lines(std::string& out, std::string_view bytes) {
    AppendBase64(out, bytes, kBase64LineBytes, true);
}

void AppendUULine(std::string& out, std::string_view bytes) {
    if (bytes.size() > kUULineBytes) bytes = bytes.substr(0, kUULineBytes);
    // Holds the true byte count, so a decoder can drop the zero bytes that fill the last group; 45
    // becomes 'M' (45 + 32 = 77).
    out.push_back(UUChar(static_cast<std::uint32_t>(bytes.size())));
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = 0;
        for (std::size_t k = i; k < i + 3; ++k)
            v = v << 8 | (k < bytes.size() ? Byte(bytes, k) : 0);
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(UUChar((v >> shift) & 63));
    }
}

std::string UUBeginLine(std::string_view name) {
    std::string line = "begin 666 ";
    line.append(name);
    return line;
}

std::string Base64Encode(std::string_view bytes) {
    std::string out;
    AppendBase64(out, bytes, kMimeLineBytes, false);
    return out;
}

std::string QPEncode(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    std::size_t line_chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::string_view rest = text.substr(i + 1);
        // Only the pair is a line break; a lone CR or LF falls through and is escaped as =0D or
        // =0A.
        if (c == '\r' && rest.starts_with('\n')) {
            out.append("\r\n");
            line_chars = 0;
            ++i;
            continue;
        }
        const bool blank = c == ' ' || c == '\t';
        const bool ends_line = rest.empty() || rest.starts_with("\r\n");
        const bool literal = IsQPLiteral(c) || (blank && !ends_line);
        // An escape is counted as three characters at once, so a soft break never splits it.
        const std::size_t width = literal ? 1 : 3;
        // Room for the "=" of a soft line break, unless this is the line's last character.
        const std::size_t limit = ends_line ? kMimeLineChars : kMimeLineChars - 1;
        // With 75 characters on the line, a literal that ends the line still fits as the 76th,
        // while one in mid-line moves to the next line because the "=" needs that place.
        if (line_chars + width > limit) {
            out.append("=\r\n");
            line_chars = 0;
        }
        if (literal) {
            out.push_back(static_cast<char>(c));
        } else {
            const char escape[3] = {'=', kHexDigits[c >> 4], kHexDigits[c & 15]};
            out.append(escape, 3);
        }
        line_chars += width;
    }
    return out;
}

std::string Base64EncodeFile(const std::string& path) {
    std::string content;
    if (!ReadWholeFile(path, content)) return {};
    std::string out;
    AppendBase64Lines(out, content);
    return out;
}

std::string UUEncodeFile(const std::string& path) {
    std::string content;
    // Only an unreadable file gives an empty result; an empty one still gets its begin line and
    // trailer.
    if (!ReadWholeFile(path, content)) return {};
    const std::size_t slash = path.find_last_of("/\\");
    std::string out = UUBeginLine(slash == std::string::npos ? path : path.substr(slash + 1));
    out.append("\r\n");
    const std::string_view bytes = content;
    for (std::size_t start = 0; start < bytes.size(); start += kUULineBytes) {
        AppendUULine(out, bytes.substr(start, kUULineBytes));
        out.append("\r\n");
    }
    out.append(kUUTrailer);
    return out;
}

}  // namespace tessel
