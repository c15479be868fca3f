#include "tessel/message/charset_text.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "tessel/message/codecs.hpp"
#include "tessel/runtime/encoders.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel {

namespace {

// The longest encoded word RFC 2047 allows.
constexpr std::size_t kEncodedWordChars = 75;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// CR LF followed by a space or tab (a fold) removed, the space or tab kept.
std::string Unfolded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The index steps onto the LF here and the loop's own increment steps past it, so the next
        // character copied is the blank. A CR LF at the very end, or before a character that is no
        // blank, stays in the text.
        if (text[i] == '\r' && i + 2 < text.size() && text[i + 1] == '\n' && IsBlank(text[i + 2])) {
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

// ISO-8859-1 byte values equal the Unicode code points, so a byte from 0x80 up needs exactly two
// UTF-8 bytes: the top two bits go into the lead byte, the low six into the next. 0xE9 becomes
// 0xC3 0xA9.
void AppendLatin1AsUtf8(std::string& out, std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
}

// Converts by way of iconv and appends to `out` only when the whole text converted; on an unknown
// charset, an invalid sequence or one cut off at the end it returns false and leaves `out` as it
// was.
bool ConvertWithIconv(std::string_view text, const std::string& charset, std::string& out) {
    iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string converted;
    // The buffer holds one piece of output, not necessarily all of it, as the loop empties it into
    // `converted` after each call. The extra 16 bytes give it room even when `text` is empty.
    std::vector<char> buffer(text.size() * 4 + 16);
    // iconv takes a pointer to non-const input although it does not write to it, hence the cast.
    char* in = const_cast<char*>(text.data());
    std::size_t in_left = text.size();
    bool ok = true;
    while (ok) {
        char* o = buffer.data();
        std::size_t out_left = buffer.size();
        const std::size_t result = ::iconv(cd, in_left > 0 ? &in : nullptr, &in_left, &o, &out_left);
        converted.append(buffer.data(), static_cast<std::size_t>(o - buffer.data()));
        // With E2BIG only the output buffer was full: iconv has moved `in` and `in_left` past what
        // it converted, so the next turn goes on from there. Other errors end the conversion.
        if (result != static_cast<std::size_t>(-1)) {
            if (in_left == 0) break;
        } else if (errno != E2BIG) {
            ok = false;
        }
    }
    ::iconv_close(cd);
    if (ok) out += converted;
    return ok;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "%XX" escapes of an RFC 2231 value made bytes.
std::string PercentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two more characters after the percent sign. One that is cut off or has a
        // non-hex digit is copied as it stands, so malformed values still give a text.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = HexDigit(text[i + 1]);
            const int low = HexDigit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high << 4 | low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The decoded bytes of an encoded word's text in encoding "B" or "Q"; nothing when it is
// neither.
bool DecodeWordText(char encoding, std::string_view text, std::string& bytes) {
    if (encoding == 'B' || encoding == 'b') {
        bytes = Base64Decode(text);
        return true;
    }
    // Q text is stricter than PercentDecoded: a bad hex pair rejects the word. `bytes` may then be
    // partly filled, so the caller must drop it on false. An "=" with fewer than two characters
    // after it is kept literally.
    if (encoding != 'Q' && encoding != 'q') return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_') {
            bytes += ' ';
        } else if (text[i] == '=' && i + 2 < text.size()) {
            const int high = HexDigit(text[i + 1]);
            const int low = HexDigit(text[i + 2]);
            if (high < 0 || low < 0) return false;
            bytes += static_cast<char>(high << 4 | low);
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    return true;
}

// One encoded word at the start of `text` ("=?charset?E?text?="): its length and its text as
// UTF-8; 0 when `text` does not start with one that can be read.
std::size_t ReadEncodedWord(std::string_view text, std::string& utf8) {
    if (!text.starts_with("=?")) return 0;
    const std::size_t charset_end = text.find('?', 2);
    // The encoding is exactly one character, so the second "?" must stand two places after the
    // first. An empty charset is refused too.
    if (charset_end == std::string_view::npos || charset_end == 2 || charset_end + 2 >= text.size() ||
        text[charset_end + 2] != '?')
        return 0;
    // The search starts behind the "?" that opens the text, as Q text may begin with "=". In
    // "=?utf-8?Q?=41?=" that "?" is at 9 and the search starts at 10, so the end is found at 13,
    // the text is "=41" and the length returned is 15.
    const std::size_t end = text.find("?=", charset_end + 3);
    if (end == std::string_view::npos) return 0;
    std::string_view charset = text.substr(2, charset_end - 2);
    const std::string_view encoded = text.substr(charset_end + 3, end - charset_end - 3);
    if (charset.find_first_of(" \t") != std::string_view::npos ||
        encoded.find_first_of(" \t") != std::string_view::npos)
        return 0;
    charset = charset.substr(0, charset.find('*'));  // RFC 2231 language suffix
    std::string bytes;
    if (!DecodeWordText(text[charset_end + 1], encoded, bytes)) return 0;
    std::string converted;
    if (!ConvertToUtf8(bytes, charset, converted)) return 0;
    utf8 = std::move(converted);
    return end + 2;
}

// Parameter `name` of a header, unfolded: the plain value, the RFC 2231 value and its
// continuations, each as found.
struct ParameterValues {
    // Unset means the form was not found, which differs from a form found with an empty value.
    std::optional<std::string> plain;
    std::optional<std::string> extended;
    // Ordered by section number, so that walking the map joins the pieces correctly whatever their
    // order in the header. The flag marks a section written with a trailing "*", whose value
    // carries percent escapes.
    std::map<int, std::pair<std::string, bool>> sections;  // number: value, extended
};

// The value after "=" at `at`: a quoted string (its escapes undone) or a token.
std::string ReadValue(std::string_view text, std::size_t at) {
    while (at < text.size() && IsBlank(text[at])) ++at;
    std::string value;
    // A quoted value may hold blanks and semicolons; without its closing quote it runs to the end
    // of the text. An unquoted one stops at the first blank, semicolon or line end.
    if (at < text.size() && text[at] == '"') {
        for (++at; at < text.size() && text[at] != '"'; ++at) {
            if (text[at] == '\\' && at + 1 < text.size()) ++at;
            value += text[at];
        }
        return value;
    }
    while (at < text.size() && text[at] != ';' && !IsBlank(text[at]) && text[at] != '\r' &&
           text[at] != '\n')
        value += text[at++];
    return value;
}

// Searches a lower-case copy for the name but takes values from the text itself, so their case is
// kept. Offsets are used in both strings, which therefore must stay equally long.
ParameterValues FindParameter(std::string_view header, std::string_view name) {
    const std::string text = Unfolded(header);
    const std::string lower = text::Lower(text);
    const std::string wanted = text::Lower(name);
    ParameterValues found;
    for (std::size_t at = lower.find(wanted); at != std::string::npos;
         at = lower.find(wanted, at + 1)) {
        // A whole parameter name: "name" inside "filename" does not count.
        if (at > 0 && lower[at - 1] != ';' && !IsBlank(lower[at - 1])) continue;
        std::size_t p = at + wanted.size();
        if (p >= lower.size()) break;
        if (lower[p] == '=') {
            // The first occurrence of a form wins; later duplicates are ignored, and emplace below
            // does the same for a repeated section number.
            if (!found.plain) found.plain = ReadValue(text, p + 1);
            continue;
        }
        if (lower[p] != '*') continue;
        ++p;
        if (p < lower.size() && lower[p] == '=') {
            if (!found.extended) found.extended = ReadValue(text, p + 1);
            continue;
        }
        // What is left to recognise is a numbered section. For "filename*1*=" the digits give 1,
        // the second "*" sets `extended`, and the value starts after "=".
        int number = 0;
        const std::size_t digits = p;
        while (p < lower.size() && lower[p] >= '0' && lower[p] <= '9')
            number = number * 10 + (lower[p++] - '0');
        if (p == digits || number > 999) continue;
        const bool extended = p < lower.size() && lower[p] == '*';
        if (extended) ++p;
        if (p >= lower.size() || lower[p] != '=') continue;
        found.sections.emplace(number, std::make_pair(ReadValue(text, p + 1), extended));
    }
    return found;
}

// charset'language'value of an RFC 2231 value: the value's bytes as UTF-8.
std::string ExtendedValueText(std::string_view charset, std::string_view bytes) {
    std::string out;
    // A missing or unknown charset, or bytes that do not fit it, must not lose the value, so it
    // then falls through to the guess made by ToUtf8Text.
    if (!charset.empty() && ConvertToUtf8(bytes, charset, out)) return out;
    return ToUtf8Text(bytes);
}

}  // namespace

bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

namespace {

struct CodePoint {
    std::uint32_t code = 0;
    std::size_t length = 0;
};

// The character whose UTF-8 sequence starts at text[at]; nothing when no well-formed one does.
std::optional<CodePoint> Utf8CodePointAt(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return CodePoint{lead, 1};
    std::size_t length = 0;
    std::uint32_t code = 0;
    std::uint32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code = lead & 0x1F;
        smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0F;
        smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code = lead & 0x07;
        smallest = 0x10000;
    } else {
        return std::nullopt;
    }
    if (at + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        code = code << 6 | (next & 0x3F);
    }
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return std::nullopt;
    return CodePoint{code, length};
}

// The shifted part of a modified UTF-7 name: "&", the UTF-16 units in base64 with "," for "/"
// and no padding, "-".
void AppendShifted(std::string& out, const std::u16string& units) {
    std::string bytes;
    for (const char16_t unit : units) {
        bytes += static_cast<char>(unit >> 8);
        bytes += static_cast<char>(unit & 0xFF);
    }
    std::string encoded;
    for (std::size_t at = 0; at < bytes.size(); at += 3)
        AppendBase64Group(encoded, std::string_view(bytes).substr(at, 3));
    while (encoded.ends_with('=')) encoded.pop_back();
    std::replace(encoded.begin(), encoded.end(), '/', ',');
    out += '&';
    out += encoded;
    out += '-';
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto point = Utf8CodePointAt(text, i);
        if (!point) return false;
        i += point->length;
    }
    return true;
}

std::string ImapMailboxName(std::string_view name) {
    if (IsAscii(name) || !IsValidUtf8(name)) return std::string(name);
    std::string out;
    std::u16string shifted;
    for (std::size_t i = 0; i < name.size();) {
        const CodePoint point = *Utf8CodePointAt(name, i);
        i += point.length;
        if (point.code >= 0x20 && point.code <= 0x7E) {
            if (!shifted.empty()) AppendShifted(out, shifted);
            shifted.clear();
            out += static_cast<char>(point.code);
            if (point.code == '&') out += '-';
        } else if (point.code >= 0x10000) {
            const std::uint32_t above = point.code - 0x10000;
            shifted += static_cast<char16_t>(0xD800 + (above >> 10));
            shifted += static_cast<char16_t>(0xDC00 + (above & 0x3FF));
        } else {
            shifted += static_cast<char16_t>(point.code);
        }
    }
    if (!shifted.empty()) AppendShifted(out, shifted);
    return out;
}

// Since any byte sequence can be read as ISO-8859-1, there is a charset to declare for any input;
// plain ASCII gets that name too.
std::string_view CharsetOf(std::string_view text) {
    return !IsAscii(text) && IsValidUtf8(text) ? "utf-8" : "iso-8859-1";
}

std::string EncodedHeaderWords(std::string_view value) {
    if (IsAscii(value)) return std::string(value);
    const std::string text = Unfolded(value);
    // The charset is chosen once for the whole value, before it is cut, so that all its words
    // declare the same one.
    const std::string_view charset = CharsetOf(text);
    const bool utf8 = charset == "utf-8";
    const std::string prefix = "=?" + std::string(charset) + "?B?";
    // Base64 makes four characters of three bytes, so whole groups are counted in the room left by
    // the prefix and the closing "?=". For UTF-8 the prefix has 10 characters: 63 / 4 * 3 gives 45
    // bytes, and a full word has 10 + 60 + 2 = 72 characters.
    const std::size_t chunk_bytes = (kEncodedWordChars - prefix.size() - 2) / 4 * 3;
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t cut = std::min(text.size(), at + chunk_bytes);
        // A character is not split between two words.
        while (utf8 && cut < text.size() && cut > at + 1 &&
               (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        if (!out.empty()) out += "\r\n ";
        out += prefix;
        out += Base64Encode(std::string_view(text).substr(at, cut - at));
        out += "?=";
        at = cut;
    }
    return out;
}

std::string EncodedMailbox(std::string_view entry) {
    if (IsAscii(entry)) return std::string(entry);
    // The last "<" starts the address, so an earlier one counts as part of the display name.
    const std::size_t open = entry.rfind('<');
    if (open == std::string_view::npos || entry.find('>', open) == std::string_view::npos)
        return std::string(entry);
    std::string_view name = text::Trim(entry.substr(0, open));
    const std::size_t lead = entry.size() - text::TrimLeft(entry).size();
    // The quotes are dropped because an encoded word is not recognised inside a quoted string.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
    // Here the non-ASCII characters are not in the name, and encoded words are not made for an
    // address.
    if (name.empty() || IsAscii(name)) return std::string(entry);
    return std::string(entry.substr(0, lead)) + EncodedHeaderWords(name) + " " +
           std::string(entry.substr(open));
}

std::string EncodedMailboxList(std::string_view list) {
    if (IsAscii(list)) return std::string(list);
    std::string out;
    for (std::size_t at = 0;;) {
        const std::size_t separator = list.find(';', at);
        // For the last entry `separator` is npos, and the oversized length is cut by substr to the
        // rest of the list.
        out += EncodedMailbox(list.substr(at, separator - at));
        if (separator == std::string_view::npos) return out;
        out += ';';
        at = separator + 1;
    }
}

std::string ParameterText(std::string_view param, std::string_view value, bool extended) {
    std::string out(param);
    if (IsAscii(value)) return out + "=\"" + std::string(value) + "\"";
    // Removing the CR LF leaves the space of each fold, so the words stand on one line with a
    // space between them.
    if (!extended) return out + "=\"" + text::ReplaceAll(EncodedHeaderWords(value), "\r\n", "") + "\"";
    constexpr std::string_view kHex = "0123456789ABCDEF";
    // Besides letters and digits these stand unescaped. The percent sign, the apostrophe and "*"
    // are not among them, as they have a meaning in the extended syntax.
    constexpr std::string_view kKept = "!#$&+-.^_`|~";
    out += "*=";
    out += CharsetOf(value);
    out += "''";
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= 'a' && byte <= 'z') || kKept.find(c) != std::string_view::npos) {
            out += c;
        } else {
            out += '%';
            // The unsigned byte keeps both indexes within 0 to 15; 0xE9 gives "%E9".
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

bool ConvertToUtf8(std::string_view text, std::string_view charset, std::string& out) {
    const std::string name = text::Lower(text::Trim(charset));
    if (name == "utf-8" || name == "utf8") {
        // Bytes declared as UTF-8 are still checked, so a wrong label makes the conversion fail
        // instead of passing malformed text on.
        if (!IsValidUtf8(text)) return false;
        out += text;
        return true;
    }
    // US-ASCII is read as ISO-8859-1, its superset, so bytes above 0x7F under that label still
    // convert.
    if (name == "iso-8859-1" || name == "iso8859-1" || name == "latin1" || name == "us-ascii" ||
        name == "ascii") {
        AppendLatin1AsUtf8(out, text);
        return true;
    }
    return !name.empty() && ConvertWithIconv(text, name, out);
}

std::string ToUtf8Text(std::string_view text) {
    if (IsValidUtf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() * 2);
    AppendLatin1AsUtf8(out, text);
    return out;
}

std::string DecodeHeaderText(std::string_view raw) {
    const std::string text = Unfolded(raw);
    std::string out;
    bool after_word = false;
    std::size_t plain_start = 0;
    const auto flush_plain = [&](std::size_t end) {
        const std::string_view plain = std::string_view(text).substr(plain_start, end - plain_start);
        // Blanks between two encoded words only separate them and are dropped; before the first
        // word, or next to other text, they are kept.
        if (after_word && std::all_of(plain.begin(), plain.end(), IsBlank)) return;
        out += ToUtf8Text(plain);
    };
    for (std::size_t at = text.find("=?"); at != std::string::npos; at = text.find("=?", at)) {
        std::string word;
        const std::size_t length = ReadEncodedWord(std::string_view(text).substr(at), word);
        if (length == 0) {
            // Only the search moves on; `plain_start` stays, so an unreadable word is later copied
            // out as part of the plain text.
            at += 2;
            continue;
        }
        flush_plain(at);
        out += word;
        after_word = true;
        at += length;
        plain_start = at;
    }
    const std::string_view rest = std::string_view(text).substr(plain_start);
    // Does not go through flush_plain, so blanks after the last word are kept.
    out += ToUtf8Text(rest);
    return out;
}

std::string HeaderParameter(std::string_view header, std::string_view name) {
    const ParameterValues found = FindParameter(header, name);
    if (!found.sections.empty()) {
        // The sections are joined as bytes and converted once at the end, because a multi-byte
        // character may be split between two of them.
        std::string bytes;
        std::string charset;
        bool first = true;
        for (const auto& [number, section] : found.sections) {
            std::string_view value = section.first;
            if (section.second) {
                // Only the first section can name the charset; in later ones an apostrophe is
                // ordinary text.
                if (first) {
                    // charset'language' before the first section's value.
                    const std::size_t quote = value.find('\'');
                    const std::size_t second = quote == std::string_view::npos
                                                   ? std::string_view::npos
                                                   : value.find('\'', quote + 1);
                    if (second != std::string_view::npos) {
                        charset = value.substr(0, quote);
                        value = value.substr(second + 1);
                    }
                }
                bytes += PercentDecoded(value);
            } else {
                bytes += value;
            }
            first = false;
        }
        return ExtendedValueText(charset, bytes);
    }
    if (found.extended) {
        const std::string_view value = *found.extended;
        const std::size_t quote = value.find('\'');
        const std::size_t second =
            quote == std::string_view::npos ? std::string_view::npos : value.find('\'', quote + 1);
        // Without both apostrophes there is no charset to read, so the whole value is
        // percent-decoded and its charset guessed.
        if (second == std::string_view::npos) return ToUtf8Text(PercentDecoded(value));
        return ExtendedValueText(value.substr(0, quote), PercentDecoded(value.substr(second + 1)));
    }
    if (found.plain) return DecodeHeaderText(*found.plain);
    return {};
}

std::string AttachmentFileName(std::string_view header) {
    std::string name = HeaderParameter(header, "filename");
    // An empty "filename" counts as absent here, so "name" is tried then as well.
    if (name.empty()) name = HeaderParameter(header, "name");
    return name;
}

}  // namespace tessel
