/*
 * Checks the text helpers by short examples: one-based searches with 0 for not found, slices that
 * clamp to the text, and case changes that leave other bytes alone.
 */
#include "tessel/runtime/text.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tessel::text
