#include "text_conv.hpp"

#include <gtest/gtest.h>

namespace tessel::tool {
namespace {

// The last case passes its lengths explicitly, 4 bytes in and 5 out, because it holds a NUL byte
// at which a plain literal would end.
TEST(LfToCrLf, OnlyLoneLineFeedsChange) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"a\nb\n", "a\r\nb\r\n"},
        {"\n\n", "\r\n\r\n"},
        {"a\r\nb", "a\r\nb"},        // already CR LF
        {"a\rb\r", "a\rb\r"},        // a lone CR stays
        {"a\r\n\nb", "a\r\n\r\nb"},  // mixed
        {"\r\r\n", "\r\r\n"},
        {std::string("x\0\ny", 4), std::string("x\0\r\ny", 5)},
    };
    for (const auto& c : cases) EXPECT_EQ(LfToCrLf(c.in), c.out) << c.in;
}

TEST(LfToCrLf, LoneLineFeedsAreFoundAtEveryOffsetOfALongText) {
    // CR LF lines of different lengths; dropping any one CR leaves one lone LF to restore.
    std::string lines;
    // The lines run from 2 to 8 bytes in turn, which moves the line ends across many offsets;
    // seven lines take 35 bytes, and the loop stops at 202.
    for (int n = 0; lines.size() < 200; ++n)
        lines += std::string(static_cast<std::size_t>(n % 7), 'x') + "\r\n";
    EXPECT_EQ(FindLoneLf(lines), std::string::npos);
    EXPECT_EQ(LfToCrLf(lines), lines);
    for (std::size_t cr = lines.find('\r'); cr != std::string::npos;
         cr = lines.find('\r', cr + 1)) {
        std::string cut = lines;
        cut.erase(cr, 1);
        // Erasing the CR at index cr moves its LF down to that same index, so cr is where the lone
        // LF must be found.
        EXPECT_EQ(FindLoneLf(cut), cr) << cr;
        EXPECT_EQ(LfToCrLf(cut), lines) << cr;
    }
    // Only LF line ends: every one of them changes.
    std::string bare;
    for (char c : lines)
        if (c != '\r') bare += c;
    EXPECT_EQ(LfToCrLf(bare), lines);
}

// Text read as Latin-1 turns each byte from 0x80 up into two: E9 becomes C3 (C0 plus its top two
// bits) and A9 (80 plus its low six). Valid UTF-8 must not go through this, or its characters
// would be encoded twice.
TEST(ToUtf8, ValidUtf8StaysOtherTextIsReadAsLatin1) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"caf\xE9", "caf\xC3\xA9"},
        {"\xFF\xFE", "\xC3\xBF\xC3\xBE"},
        {"\xC3", "\xC3\x83"},                                      // truncated sequence
        {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                          // overlong form
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},              // surrogate
        {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},  // above U+10FFFF
        {"a\xC3\xA9"
         "b\xE9",
         "a\xC3\x83\xC2\xA9"
         "b\xC3\xA9"},  // one bad byte: all Latin-1
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToUtf8(c.in), c.out) << c.in;
        EXPECT_TRUE(IsValidUtf8(ToUtf8(c.in)));
    }
}

// Texts from servers and messages cannot send the terminal commands: every control character
// but line end and tab is shown, in UTF-8 and in text read as Latin-1 alike.
TEST(ForTerminal, ControlCharactersAreShownNotSent) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"Subject: plain\ttext\r\nnext line\n", "Subject: plain\ttext\nnext line\n"},
        {"\x1b]52;c;aGk=\x07title", "^[]52;c;aGk=^Gtitle"},  // clipboard write, bell
        {"\x1b[2J\x1b[H", "^[[2J^[[H"},                      // clear the screen
        {std::string("nul\0del\x7f", 8), "nul^@del^?"},
        {"over\rwritten", "over^Mwritten"},       // a lone CR would go back over the line
        {"csi \xC2\x9B" "31m", "csi <U+009B>31m"},  // C1 control in UTF-8
        {"csi \x9B" "31m caf\xE9", "csi <U+009B>31m caf\xC3\xA9"},  // and in Latin-1
        {"caf\xC3\xA9 \xC2\xA0", "caf\xC3\xA9 \xC2\xA0"},     // no-break space stays
    };
    for (const auto& c : cases) EXPECT_EQ(ForTerminal(c.in), c.out) << c.in;
}

TEST(Base64OneLine, RoundTripsOnOneLineAndRejectsWhatIsNotItsOwnEncoding) {
    const std::string long_secret(100, 'x');
    // Lengths 1, 2 and 3 cover two, one and no padding characters. The 100 bytes give 136
    // characters, well past the 76 at which MIME encoders break lines.
    for (const std::string& bytes :
         {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
          std::string("foob"), std::string("\0\xFF\x80", 3), long_secret}) {
        EXPECT_EQ(DecodeBase64OneLine(Base64OneLine(bytes)), bytes);
    }
    EXPECT_EQ(Base64OneLine("demo"), "ZGVtbw==");
    EXPECT_EQ(Base64OneLine(long_secret).find('\n'), std::string::npos);
    for (const char* bad : {"ZGV", "ZG=v", "Z===", "ZGVt!w==", "ZQ==ZQ==", "ZGVt\r\nbw=="}) {
        EXPECT_FALSE(DecodeBase64OneLine(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace tessel::tool
