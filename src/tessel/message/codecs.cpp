#include "tessel/message/codecs.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <memory>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "tessel/message/file_save.hpp"
#include "tessel/runtime/convert.hpp"
#include "tessel/runtime/debug_output.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel {

using text::At;
using text::AtFrom;
using text::AtNoCase;
using text::kCRLF;
using text::Left;
using text::ReplaceAll;
using text::Slice;
using text::SubStr;
using text::Trim;

namespace {

constexpr std::size_t kWriteBufferSize = std::size_t{1} << 16;

// Collects output in a buffer and writes it to a file in large pieces. After a failed write
// nothing more is written; Written() counts the bytes that reached the file.
class BufferedFileWriter {
  public:
    explicit BufferedFileWriter(std::FILE* file)
        : file_(file), buffer_(std::make_unique_for_overwrite<char[]>(kWriteBufferSize)) {}
    BufferedFileWriter(const BufferedFileWriter&) = delete;
    BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;

    void Append(std::string_view bytes) {
        if (used_ + bytes.size() > kWriteBufferSize) {
            Flush();
            if (bytes.size() >= kWriteBufferSize) {
                WriteOut(bytes);
                return;
            }
        }
        std::copy(bytes.begin(), bytes.end(), buffer_.get() + used_);
        used_ += bytes.size();
    }
    void Put(char c) {
        if (used_ == kWriteBufferSize) Flush();
        buffer_[used_++] = c;
    }
    // Room for up to `n` (at most kWriteBufferSize) bytes at the end of the buffer; Commit
    // then says how many of them were filled.
    char* Reserve(std::size_t n) {
        if (used_ + n > kWriteBufferSize) Flush();
        return buffer_.get() + used_;
    }
    void Commit(std::size_t filled) { used_ += filled; }

    bool Failed() const { return failed_; }
    // Writes what is buffered and returns the number of bytes written in all.
    std::size_t Finish() {
        Flush();
        return written_;
    }

  private:
    void Flush() {
        WriteOut({buffer_.get(), used_});
        used_ = 0;
    }
    void WriteOut(std::string_view bytes) {
        if (failed_ || bytes.empty()) return;
        const std::size_t n = std::fwrite(bytes.data(), 1, bytes.size(), file_);
        written_ += n;
        failed_ = n != bytes.size();
    }

    std::FILE* file_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    std::size_t written_ = 0;
    bool failed_ = false;
};

class StringWriter {
  public:
    explicit StringWriter(std::string& out) : out_(out) {}
    void Append(std::string_view bytes) { out_.append(bytes); }
    void Put(char c) { out_.push_back(c); }

  private:
    std::string& out_;
};

// Creates the file `name` without following a symbolic link (an existing file or link is
// replaced), lets `write` fill it and puts it in place. Returns what `write` returns, or 0 when
// the file cannot be created or any of its bytes cannot be written: a cut file is no saved
// file (a file it was to replace stays as it was).
template <class Write>
std::size_t SaveToFile(const std::string& name, Write write) {
    SavedFile file(name);
    if (file.File() == nullptr) return 0;
    const std::size_t written = write(file.File());
    return file.Commit() ? written : 0;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The decoding loop runs on every byte of a body, so it searches with memchr (through
// find of one character) and looks at the two characters after "=" directly.
template <class Writer>
void QPDecodeInto(std::string_view text, Writer& out) {
    std::size_t start = 0;
    for (std::size_t e; (e = text.find('=', start)) != std::string_view::npos; start = e + 3) {
        out.Append(text.substr(start, e - start));
        if (text.size() - e < 3) {
            out.Append(text.substr(e));
            return;
        }
        const char first = text[e + 1];
        const char second = text[e + 2];
        const int high = HexValue(first);
        const int low = HexValue(second);
        if (first == '\r' && second == '\n') {
            // soft line break
        } else if (high >= 0 && low >= 0) {
            out.Put(static_cast<char>(high << 4 | low));
        } else {
            out.Append(text.substr(e, 3));
        }
    }
    if (start < text.size()) out.Append(text.substr(start));
}

// Base64 decoding tables: for each of the four places in a group, every alphabet character's
// six bits already shifted into place; other characters carry the kBase64Invalid bit.
constexpr std::uint32_t kBase64Invalid = 1u << 24;
using Base64Table = std::array<std::uint32_t, 256>;

constexpr std::array<Base64Table, 4> MakeBase64Tables() {
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::array<Base64Table, 4> tables{};
    for (auto& table : tables) table.fill(kBase64Invalid);
    for (std::uint32_t v = 0; v < alphabet.size(); ++v) {
        const auto c = static_cast<unsigned char>(alphabet[v]);
        for (std::uint32_t k = 0; k < 4; ++k) tables[k][c] = v << (18 - 6 * k);
    }
    return tables;
}
constexpr std::array<Base64Table, 4> kBase64Tables = MakeBase64Tables();

// Base64 decoding that can be fed in pieces. The fast path decodes four alphabet characters
// at a time through the tables; any other character takes the slow path, which skips it or,
// for "=", ends the current group. With `stop_at_blank_line`, the input ends after its first
// blank line (CR LF CR LF); the rest is not read.
class Base64Decoder {
  public:
    explicit Base64Decoder(bool stop_at_blank_line = false)
        : stop_at_blank_line_(stop_at_blank_line) {}

    // Decodes `in` into `out`, which must have room for in.size() / 4 * 3 + 3 bytes; returns
    // the number of bytes stored.
    std::size_t Decode(std::string_view in, char* out) {
        const auto* p = reinterpret_cast<const unsigned char*>(in.data());
        const auto* const end = p + in.size();
        char* o = out;
        while (p < end && !stopped_) {
            if (pending_ == 0) {
                const auto* const run = p;
                while (end - p >= 4) {
                    const std::uint32_t v = kBase64Tables[0][p[0]] | kBase64Tables[1][p[1]] |
                                            kBase64Tables[2][p[2]] | kBase64Tables[3][p[3]];
                    if (v & kBase64Invalid) break;
                    o[0] = static_cast<char>(v >> 16);
                    o[1] = static_cast<char>(v >> 8);
                    o[2] = static_cast<char>(v);
                    o += 3;
                    p += 4;
                }
                if (p != run) blank_line_matched_ = 0;
                if (p == end) break;
            }
            const unsigned char c = *p++;
            const std::uint32_t bits = kBase64Tables[3][c];
            if (!(bits & kBase64Invalid)) {
                bits_ = bits_ << 6 | bits;
                if (++pending_ == 4) o = EndGroup(o);
            } else if (c == '=') {
                o = EndGroup(o);
            }
            if (stop_at_blank_line_) stopped_ = EndsBlankLine(c);
        }
        return static_cast<std::size_t>(o - out);
    }
    // Ends a group left open at the end of the input; returns the number of bytes stored.
    std::size_t Finish(char* out) { return static_cast<std::size_t>(EndGroup(out) - out); }
    // True once the blank line that ends the input has been read.
    bool Stopped() const { return stopped_; }

  private:
    // Follows the input character by character; true when `c` completes a blank line.
    bool EndsBlankLine(unsigned char c) {
        constexpr std::string_view kBlankLine = "\r\n\r\n";
        if (c == static_cast<unsigned char>(kBlankLine[blank_line_matched_]))
            ++blank_line_matched_;
        else
            blank_line_matched_ = c == '\r' ? 1 : 0;
        return blank_line_matched_ == kBlankLine.size();
    }

    // Stores the bytes of the characters gathered so far: four give three bytes, three give
    // two, two give one; a single character holds no whole byte.
    char* EndGroup(char* o) {
        const std::uint32_t v = bits_ << (6 * (4 - pending_));
        const int bytes = pending_ == 0 ? 0 : pending_ - 1;
        for (int i = 0; i < bytes; ++i) *o++ = static_cast<char>(v >> (16 - 8 * i));
        bits_ = 0;
        pending_ = 0;
        return o;
    }

    std::uint32_t bits_ = 0;
    int pending_ = 0;
    bool stop_at_blank_line_;
    bool stopped_ = false;
    std::size_t blank_line_matched_ = 0;
};

constexpr std::size_t Base64OutputBound(std::size_t input) {
    return input / 4 * 3 + 3;
}

// One uuencoded line without its line end: the length character, then groups of four
// characters of six bits each. Gives the bytes the characters hold, at most the count that
// the length character gives.
template <class Writer>
void DecodeUULine(std::string_view line, Writer& out) {
    if (line.empty()) return;
    const auto six_bits = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(line[i]) - 32) & 63;
    };
    std::size_t count = six_bits(0);
    char* o = out.Reserve(count);
    char* const first = o;
    for (std::size_t i = 1; i < line.size() && count > 0; i += 4) {
        const std::size_t chars = std::min<std::size_t>(4, line.size() - i);
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) v = v << 6 | (k < chars ? six_bits(i + k) : 0);
        const std::size_t held = std::min(chars - 1, count);
        for (std::size_t k = 0; k < held; ++k) *o++ = static_cast<char>(v >> (16 - 8 * k));
        count -= held;
    }
    out.Commit(static_cast<std::size_t>(o - first));
}

std::string_view BareName(std::string_view name) {
    const std::size_t slash = name.find_last_of("/\\");
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

constexpr std::size_t kTraceLimit = 240;

}  // namespace

int EncodingCode(std::string_view encoding) {
    static constexpr std::pair<std::string_view, int> kNames[] = {
        {"base64", kEncodingBase64},
        {"uuencode", kEncodingUU},
        {"quoted-printable", kEncodingQP},
        {"7bit", kEncoding7Bit},
    };
    for (const auto& [name, code] : kNames)
        if (text::StartsWithNoCase(encoding, name)) return code;
    return kEncodingOther;
}

std::string MailHeaderField(std::string_view header, std::string_view name, bool unfold) {
    const std::size_t p = AtNoCase(name, header);
    if (p == 0) return {};
    std::size_t e = AtFrom(kCRLF, header, p);
    if (e == 0) return {};
    const std::size_t first_end = e;
    while (header[e - 2] == ';') {
        e = AtFrom(kCRLF, header, e + 2);
        if (e == 0) {
            e = first_end;
            break;
        }
    }
    const std::string_view value = Slice(header, p + name.size(), e - 1);
    if (!unfold) return std::string(Trim(value));
    // Spaces and tabs go first, so that a CR and an LF they separated also make a line end.
    std::string kept;
    kept.reserve(value.size());
    std::copy_if(value.begin(), value.end(), std::back_inserter(kept),
                 [](char c) { return c != ' ' && c != '\t'; });
    return std::string(Trim(ReplaceAll(kept, kCRLF, " ")));
}

std::string TextBetween(std::string_view text, std::string_view start, std::string_view end,
                        bool fallback) {
    std::string_view between;
    if (const std::size_t p = AtNoCase(start, text)) {
        if (const std::size_t q = AtFrom(end, text, p))
            between = Slice(text, p + start.size(), q - 1);
    }
    return std::string(fallback && between.empty() ? text : between);
}

std::string SafeFileName(std::string_view name) {
    std::string safe = ReplaceAll(name, "/", "-");
    safe = ReplaceAll(safe, "\\", "-");
    safe = ReplaceAll(safe, ",", " ");
    safe = ReplaceAll(safe, "&", " and ");
    return ReplaceAll(safe, "?", "");
}

std::string JoinPath(std::string_view dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    std::string path(dir);
    if (path.back() != '/') path.push_back('/');
    path.append(BareName(name));
    return path;
}

Array SplitCommaList(std::string_view text) {
    Array items;
    std::size_t comma;
    while ((comma = At(",", text)) != 0) {
        items.emplace_back(Trim(Left(text, comma - 1)));
        text = SubStr(text, comma + 1);
    }
    if (!text.empty()) items.emplace_back(Trim(text));
    return items;
}

std::string QPDecodeText(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    StringWriter writer(decoded);
    QPDecodeInto(text, writer);
    return decoded;
}

std::size_t QPDecodeToFile(std::string_view text, std::FILE* out) {
    BufferedFileWriter writer(out);
    QPDecodeInto(text, writer);
    return writer.Finish();
}

std::string Base64Decode(std::string_view text) {
    std::string decoded(Base64OutputBound(text.size()), '\0');
    Base64Decoder decoder;
    std::size_t n = decoder.Decode(text, decoded.data());
    n += decoder.Finish(decoded.data() + n);
    decoded.resize(n);
    return decoded;
}

// The decoder turns every run of alphabet characters between two "=" (or the ends of the text)
// into three bytes per four characters, plus one byte fewer than the characters left over;
// all other characters are skipped. So the size needs only those counts.
std::size_t Base64DecodedSize(std::string_view text) {
    std::size_t total = 0;
    std::size_t run = 0;  // alphabet characters since the last "="
    const auto end_run = [&] {
        total += run / 4 * 3 + (run % 4 > 1 ? run % 4 - 1 : 0);
        run = 0;
    };
    const auto count_one = [&](unsigned char c) {
        if (!(kBase64Tables[3][c] & kBase64Invalid))
            ++run;
        else if (c == '=')
            end_run();
    };
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
#ifdef __SSE2__
    // Sixteen characters at a time: signed byte compares leave bytes above 127 outside every
    // range, as they are outside the alphabet.
    const auto in_range = [](__m128i v, char low, char high) {
        return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(low - 1))),
                             _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(high + 1))));
    };
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('='))) != 0) {
            for (int k = 0; k < 16; ++k) count_one(p[k]);
            continue;
        }
        const __m128i alphabet =
            _mm_or_si128(_mm_or_si128(in_range(v, 'A', 'Z'), in_range(v, 'a', 'z')),
                         _mm_or_si128(in_range(v, '0', '9'),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('+')),
                                                   _mm_cmpeq_epi8(v, _mm_set1_epi8('/')))));
        // Whole lines of base64 make most blocks all alphabet; the others are counted without
        // a population-count instruction, which the baseline x86-64 lacks.
        unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(alphabet));
        if (bits == 0xFFFF) {
            run += 16;
            continue;
        }
        bits = bits - ((bits >> 1) & 0x5555);
        bits = (bits & 0x3333) + ((bits >> 2) & 0x3333);
        bits = (bits + (bits >> 4)) & 0x0F0F;
        run += (bits + (bits >> 8)) & 0x1F;
    }
#endif
    for (; p < end; ++p) count_one(*p);
    end_run();
    return total;
}

namespace {

std::size_t WriteBase64Decoded(std::string_view text, std::FILE* out, Base64Decoder decoder) {
    // Input pieces whose decoded bytes fill one write buffer.
    constexpr std::size_t kPiece = kWriteBufferSize / 3 * 4 - 8;
    BufferedFileWriter writer(out);
    for (std::size_t at = 0; at < text.size() && !writer.Failed() && !decoder.Stopped();
         at += kPiece) {
        const std::string_view piece = text.substr(at, kPiece);
        char* buffer = writer.Reserve(Base64OutputBound(piece.size()));
        writer.Commit(decoder.Decode(piece, buffer));
    }
    char* tail = writer.Reserve(3);
    writer.Commit(decoder.Finish(tail));
    return writer.Finish();
}

}  // namespace

std::size_t Base64DecodeToFile(std::string_view text, std::FILE* out) {
    return WriteBase64Decoded(text, out, Base64Decoder());
}

std::size_t FindUUBegin(std::string_view text) {
    const std::size_t p = At("begin", text);
    if (p == 0) return 0;
    if (p != 1 && (p < 3 || Slice(text, p - 2, p - 1) != kCRLF)) return 0;
    const std::string_view mode = Trim(SubStr(text, p + 5, 5));
    if (mode.size() != 3 ||
        !std::all_of(mode.begin(), mode.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    const int value = (mode[0] - '0') * 100 + (mode[1] - '0') * 10 + (mode[2] - '0');
    return value > 599 ? p : 0;
}

std::size_t UUDecodeLines(std::string_view text, std::FILE* out) {
    BufferedFileWriter writer(out);
    std::size_t pos = 1;
    std::size_t e = AtFrom(kCRLF, text, pos);
    while (e > pos && !writer.Failed()) {
        const std::string_view line = Slice(text, pos, e + 1);
        pos = e + 2;
        if (line.starts_with("\r\nend")) break;
        DecodeUULine(line.substr(0, line.size() - kCRLF.size()), writer);
        e = AtFrom(kCRLF, text, pos);
    }
    return writer.Finish();
}

std::size_t SaveUUDecoded(std::string_view dir, std::string_view file, std::string_view part) {
    if (part.empty()) return 0;
    const std::size_t p = FindUUBegin(part);
    if (p == 0) return 0;
    const std::size_t name_at = p + 10;
    const std::size_t e = AtFrom(kCRLF, part, name_at);
    if (e == 0) return 0;
    if (file.empty()) file = Slice(part, name_at, e - 1);
    return SaveToFile(JoinPath(dir, SafeFileName(file)),
                      [&](std::FILE* out) { return UUDecodeLines(SubStr(part, e + 2), out); });
}

std::size_t SaveBase64Decoded(std::string_view dir, std::string_view file,
                              std::string_view content) {
    std::string_view data = content;
    while (data.starts_with(kCRLF)) data.remove_prefix(kCRLF.size());
    // The encoded lines end at the first blank line.
    return SaveToFile(JoinPath(dir, file), [&](std::FILE* out) {
        return WriteBase64Decoded(data, out, Base64Decoder(true));
    });
}

std::size_t SaveQPDecoded(std::string_view dir, std::string_view file, std::string_view content) {
    if (content.empty() || file.empty()) return 0;
    return SaveToFile(JoinPath(dir, file),
                      [&](std::FILE* out) { return QPDecodeToFile(content, out); });
}

std::size_t SaveRawPart(std::string_view dir, std::string_view file, std::string_view content) {
    // A name taken from a message must not lead out of `dir`: only its last component counts.
    std::string name(dir);
    name.append(dir.empty() ? file : BareName(file));
    return SaveToFile(name, [&](std::FILE* out) {
        BufferedFileWriter writer(out);
        writer.Append(content);
        const std::size_t written = writer.Finish();
        return written == content.size() ? written : 0;
    });
}

void DebugTraceValues(std::span<const Value> values) {
    if (values.empty() || values.front().IsNil()) return;
    std::string line = ValueToText(values.front());
    for (const Value& value : values.subspan(1)) {
        line.append(", ");
        line.append(ValueToText(value));
    }
    if (line.size() > kTraceLimit) {
        line.resize(kTraceLimit);
        line.append("...");
    }
    DebugOutput(line);
}

}  // namespace tessel
