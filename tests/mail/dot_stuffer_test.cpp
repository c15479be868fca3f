#include "tessel/mail/dot_stuffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel {
namespace {

struct StuffCase {
    const char* name;
    std::string text;
    std::string wire;
};

// Lines of 0 to 40 characters, some period-led, with every kind of line end: line breaks
// fall at every place of the blocks the search goes through.
StuffCase LongText() {
    const char* const ends[] = {"\r\n", "\n", "\r"};
    StuffCase c{"long text, all line ends", {}, {}};
    for (std::size_t n = 0; n < 60; ++n) {
        std::string line((n * 7) % 41, static_cast<char>('a' + n % 26));
        if (n % 5 == 0) line.insert(0, ".");
        c.text += line + ends[n % 3];
        c.wire += (n % 5 == 0 ? "." : "") + line + "\r\n";
    }
    return c;
}

const std::vector<StuffCase> kStuffCases = {
    LongText(),
    {"plain lines stay", "one\r\ntwo", "one\r\ntwo"},
    {"a period that starts the text", ".x", "..x"},
    {"the period-only line", "a\r\n.\r\nb", "a\r\n..\r\nb"},
    {"periods inside a line stay", "a.b\r\n x.\r\n", "a.b\r\n x.\r\n"},
    {"bare LF, then a period: the smuggled end of data", "a\n.\r\nMAIL FROM:<x@y>\r\n",
     "a\r\n..\r\nMAIL FROM:<x@y>\r\n"},
    {"bare CR, then a period", "a\r.\rRSET\r", "a\r\n..\r\nRSET\r\n"},
    {"LF CR is two line ends", "a\n\rb", "a\r\n\r\nb"},
    {"CR CR LF is two line ends", "a\r\r\nb", "a\r\n\r\nb"},
    {"an empty text", "", ""},
    {"line ends only", "\n\r\n\r", "\r\n\r\n\r\n"},
    {"every period-led line, already doubled ones included", "..\r\n...\n.", "...\r\n....\r\n.."},
};

TEST(DotStuffer, BareLineEndsBecomeCrLfAndLeadingPeriodsAreDoubled) {
    for (const StuffCase& c : kStuffCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DotStuffer().Stuffed(c.text), c.wire);
    }
}

TEST(DotStuffer, PiecesGiveWhatTheWholeTextGives) {
    for (const StuffCase& c : kStuffCases) {
        SCOPED_TRACE(c.name);
        // Cut in two at every place, and fed byte by byte.
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
            DotStuffer stuffer;
            std::string wire;
            stuffer.Append(wire, std::string_view(c.text).substr(0, cut));
            stuffer.Append(wire, std::string_view(c.text).substr(cut));
            EXPECT_EQ(wire, c.wire) << "cut at " << cut;
        }
        DotStuffer stuffer;
        std::string wire;
        for (const char byte : c.text) stuffer.Append(wire, std::string_view(&byte, 1));
        EXPECT_EQ(wire, c.wire);
    }
}

TEST(DotStuffer, RestartMakesTheNextPieceStartALine) {
    DotStuffer stuffer;
    EXPECT_EQ(stuffer.Stuffed("a\r"), "a\r\n");
    stuffer.Restart();
    // The LF is no longer part of the earlier CR, and the period starts a line.
    EXPECT_EQ(stuffer.Stuffed("\n.b"), "\r\n..b");
    EXPECT_EQ(stuffer.Stuffed(".c"), ".c");
    stuffer.Restart();
    EXPECT_EQ(stuffer.Stuffed(".c"), "..c");
}

TEST(DotStuffer, WithoutDoublingOnlyTheLineEndsChange) {
    DotStuffer line_ends(false);
    EXPECT_EQ(line_ends.Stuffed(".a\n.\rb\r\n.."), ".a\r\n.\r\nb\r\n..");
}

}  // namespace
}  // namespace tessel
