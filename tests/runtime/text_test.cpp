#include "tessel/runtime/text.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace tessel::text {
namespace {

TEST(TextSearch, PositionsAreOneBasedAndSkipCounts) {
    EXPECT_EQ(At("b", "abcb"), 2u);
    EXPECT_EQ(At("x", "abc"), 0u);
    EXPECT_EQ(AtFrom("b", "abcb", 2), 4u);  // skipping two characters finds the second "b"
    EXPECT_EQ(AtFrom("b", "abcb", 1), 2u);
    EXPECT_EQ(AtFrom("b", "abcb", 4), 0u);
    // "x", carriage return and line feed take positions 1 to 3, so the match starts at 4.
    EXPECT_EQ(AtNoCase("CONTENT-type:", "x\r\ncontent-TYPE: a"), 4u);
    EXPECT_EQ(AtNoCaseFrom("ab", "abAB", 1), 3u);
    EXPECT_EQ(RAt("\\", "a\\b\\c"), 4u);
}

TEST(TextSlices, ClampToTheText) {
    EXPECT_EQ(SubStr("hello", 2, 3), "ell");
    EXPECT_EQ(SubStr("hello", 9), "");
    // Slice takes a first and a last position, while SubStr takes a start and a length.
    EXPECT_EQ(Slice("hello", 2, 4), "ell");
    EXPECT_EQ(Slice("hello", 4, 2), "");
    EXPECT_EQ(Right("hello", 9), "hello");
    EXPECT_EQ(Before("a=b=c", "="), "a");
    EXPECT_EQ(Before("abc", "="), "abc");
    EXPECT_EQ(After("a=b=c", "="), "b=c");
    EXPECT_EQ(After("abc", "="), "");
}

TEST(TextCaseAndTrim, AsciiOnly) {
    EXPECT_EQ(Upper("abc\xe9"), "ABC\xe9");
    EXPECT_TRUE(EqualsNoCase("Base64", "BASE64"));
    EXPECT_FALSE(EqualsNoCase("Base64", "BASE6"));
    // Trim stops at the tab; TrimWhite removes it too.
    EXPECT_EQ(Trim("  a b \t "), "a b \t");
    EXPECT_EQ(TrimWhite(" \r\n a \t"), "a");
    EXPECT_EQ(ReplaceAll("a&b&", "&", " and "), "a and b and ");
    // Matches do not overlap: five dots hold two pairs.
    EXPECT_EQ(Occurs("..", "....."), 2u);
}

// Pages wholly within [from, to) of the text's room that are present in memory.
std::size_t PresentPages(const std::string& text, std::size_t from, std::size_t to) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(text.data());
    const std::uintptr_t first = (start + from + page - 1) / page * page;
    const std::uintptr_t end = (start + to) / page * page;
    if (end <= first) return 0;
    std::vector<unsigned char> present((end - first) / page);
    if (::mincore(reinterpret_cast<void*>(first), end - first, present.data()) != 0) return 0;
    std::size_t count = 0;
    for (const unsigned char p : present) count += p & 1u;
    return count;
}

// A peer that announces far more than it sends commits no memory for the rest: the room is
// reserved whole, so the text is never moved, but its pages come a step ahead of the data.
TEST(ReceiveRoom, CommitsMemoryOnlyAStepAheadOfWhatArrived) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    constexpr std::size_t kAnnounced = 256 * kMiB;
    constexpr std::size_t kStep = ReceiveRoom::kStep;
    std::string text;
    ReceiveRoom room(text, kAnnounced);
    ASSERT_GE(text.capacity(), kAnnounced);
    const char* const at = text.data();
    EXPECT_EQ(PresentPages(text, kStep, kAnnounced), 0u);

    for (int i = 0; i < 12; ++i) {
        text.append(kMiB, 'x');
        room.Grew();
    }
    EXPECT_EQ(text.data(), at);
    EXPECT_EQ(PresentPages(text, text.size() + kStep, kAnnounced), 0u);
}

}  // namespace
}  // namespace tessel::text
