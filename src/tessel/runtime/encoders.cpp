/*
 * Encodes bytes as base64, uuencoded lines or quoted-printable text. Both base64 layouts run
 * through AppendBase64 and differ only in the bytes per line and in whether the last line is
 * ended; AppendBase64Group adds a short group at the end. The file encoders read the whole file
 * into memory first and then build their text from the line functions. QPEncode stands apart: it
 * makes one pass and tracks the length of the current output line.
 */
#include "tessel/runtime/encoders.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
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

// Appends the base64 text of `bytes`, `line_bytes` input bytes to a line; lines are separated
// by CR LF, and with `end_last_line` the last one gets CR LF as well.
void AppendBase64(std::string& out, std::string_view bytes, std::size_t line_bytes,
                  bool end_last_line) {
    const std::size_t lines = (bytes.size() + line_bytes - 1) / line_bytes;
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4 + lines * 2);
    for (std::size_t start = 0; start < bytes.size(); start += line_bytes) {
        const std::string_view line = bytes.substr(start, line_bytes);
        std::size_t i = 0;
        for (; i + 3 <= line.size(); i += 3) {
            const std::uint32_t v =
                Byte(line, i) << 16 | Byte(line, i + 1) << 8 | Byte(line, i + 2);
            const char group[4] = {kBase64Alphabet[v >> 18], kBase64Alphabet[(v >> 12) & 63],
                                   kBase64Alphabet[(v >> 6) & 63], kBase64Alphabet[v & 63]};
            out.append(group, 4);
        }
        if (i < line.size()) AppendBase64Group(out, line.substr(i));
        if (end_last_line || start + line_bytes < bytes.size()) out.append("\r\n");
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
