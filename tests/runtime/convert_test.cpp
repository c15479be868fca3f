/*
 * Pins down how runtime values, numbers, dates and times turn into text, and how text is read
 * back. The ConvertTest cases depend on named settings shared with the conversion functions, so
 * each SetSetting call must precede the conversions it is meant to affect. The remaining cases use
 * no fixture, because number parsing, prefix comparison, attribute letters and line cutting are
 * checked without changing settings.
 */
#include "tessel/runtime/convert.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "settings_fixture.hpp"
#include "tessel/runtime/error.hpp"
#include "tessel/runtime/line_reader.hpp"

namespace tessel {
namespace {

using ConvertTest = SettingsTest;

// DECIMALS pads as well as rounds: with 3, 2.5 becomes 2,500 and -0.0626 becomes -0,063, while the
// integer -42 gets no decimals. A null object is kept distinct from NIL.
TEST_F(ConvertTest, ValueTextsOfEveryKind) {
    SetSetting("DECIMAL", ",");
    SetSetting("DECIMALS", 3);
    struct Case {
        Value value;
        std::string text;
    };
    const Case cases[] = {
        {Value(), "NIL"},
        {Value(true), ".T."},
        {Value(false), ".F."},
        {Value(-42), "-42"},
        {Value(2.5), "2,500"},
        {Value(-0.0626), "-0,063"},
        {Value("bytes\r\n"), "bytes\r\n"},
        {Value(Symbol("sendMail")), "SENDMAIL"},
        {Value(Date::FromYMD(2024, 3, 7)), "03/07/24"},
        {Value(Array{1, 2}), "{...}"},
        {Value(std::make_shared<Error>()), "ERROR"},
        {Value(ObjectPtr()), "NULL_OBJECT"},
        {Value::Pointer(reinterpret_cast<void*>(0xBEEF)), "0x0000BEEF"},
    };
    for (const Case& c : cases) EXPECT_EQ(ValueToText(c.value), c.text) << c.text;
}

// The last argument turns grouping on. At zero decimals 1234.5 gives 1234, so this tie does not
// round up.
TEST_F(ConvertTest, NumbersUseTheSeparators) {
    SetSetting("DECIMAL", ",");
    SetSetting("THOUSAND", ".");
    EXPECT_EQ(NumberToText(1234567.891, 2, true), "1.234.567,89");
    EXPECT_EQ(NumberToText(-1234.5, 1, true), "-1.234,5");
    EXPECT_EQ(NumberToText(999, 0, true), "999");
    EXPECT_EQ(NumberToText(1234.5, 0, false), "1234");
}

// CENTURY widens a YY picture to four digits, while YYYY has them even with it off. An empty date
// keeps the separators and blanks out the digits.
TEST_F(ConvertTest, DatesFollowThePictureAndCentury) {
    const Date date = Date::FromYMD(2009, 1, 31);
    SetSetting("EPOCH", 1950);
    struct Case {
        const char* picture;
        bool century;
        const char* text;
        const char* empty;
    };
    const Case cases[] = {
        {"MM/DD/YY", false, "01/31/09", "  /  /  "},
        {"MM/DD/YY", true, "01/31/2009", "  /  /    "},
        {"DD.MM.YYYY", false, "31.01.2009", "  .  .    "},
        {"yyyy-mm-dd", false, "2009-01-31", "    -  -  "},
    };
    for (const Case& c : cases) {
        SetSetting("DATEFORMAT", c.picture);
        SetSetting("CENTURY", c.century);
        EXPECT_EQ(DateToText(date), c.text) << c.picture;
        EXPECT_EQ(DateToText(Date::Empty()), c.empty) << c.picture;
        // Reading back works for the two-digit case too: with EPOCH 1950, 09 means 2009 because
        // 1909 lies before the window.
        EXPECT_EQ(TextToDate(c.text), date) << c.picture;
    }
}

// EPOCH 1910 makes the window 1910 to 2009, so 09 is its last year and 10 its first.
TEST_F(ConvertTest, TwoDigitYearsFallIntoTheEpochWindow) {
    SetSetting("DATEFORMAT", "DD.MM.YY");
    SetSetting("EPOCH", 1910);
    EXPECT_EQ(TextToDate("01.02.09"), Date::FromYMD(2009, 2, 1));
    EXPECT_EQ(TextToDate("01.02.10"), Date::FromYMD(1910, 2, 1));
    EXPECT_EQ(TextToDate("01.02.99"), Date::FromYMD(1999, 2, 1));
    // An impossible day, a blank date and a wrong separator each give the empty date.
    EXPECT_TRUE(TextToDate("31.02.99").IsEmpty());
    EXPECT_TRUE(TextToDate("  .  .  ").IsEmpty());
    EXPECT_TRUE(TextToDate("01/02/99").IsEmpty());
}

// In 12-hour mode both hour 0 and hour 12 show as 12, and only the suffix tells them apart. The
// suffix is appended as set, including its leading space.
TEST_F(ConvertTest, TimesIn24And12HourClock) {
    SetSetting("TIMESEP", ".");
    EXPECT_EQ(TimeToText(0, 5, 9), "00.05.09");
    EXPECT_EQ(TimeToText(13, 0, 0), "13.00.00");
    SetSetting("AMPM", true);
    SetSetting("AMEXT", " am");
    SetSetting("PMEXT", " pm");
    EXPECT_EQ(TimeToText(0, 5, 9), "12.05.09 am");
    EXPECT_EQ(TimeToText(12, 30, 0), "12.30.00 pm");
    EXPECT_EQ(TimeToText(23, 59, 59), "11.59.59 pm");
}

// Parsing stops at the first character that cannot continue the number, and no digits means 0. A
// blank after the sign ends it, and a leading zero does not mean octal.
TEST(TextValue, LeadingDigitsOnly) {
    struct Case {
        const char* text;
        double value;
    };
    const Case cases[] = {{"250 OK", 250}, {"  -12.5x", -12.5}, {"abc", 0}, {"", 0},   {".", 0},
                          {"+7", 7},       {"0644", 644},       {"3.", 3},  {"- 5", 0}};
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(TextValue(c.text), c.value) << c.text;
}

TEST(TextValue, WholeNumbersAreClampedToTheirType) {
    EXPECT_EQ(TextValueAs<int>("42.9 KB"), 42);
    EXPECT_EQ(TextValueAs<int>("-7"), -7);
    EXPECT_EQ(TextValueAs<int>("99999999999"), INT_MAX);
    EXPECT_EQ(TextValueAs<int>("-99999999999"), INT_MIN);
    EXPECT_EQ(TextValueAs<std::uint32_t>("-5"), 0u);
    // 400 nines exceed even the range of a double, and the result must still clamp.
    EXPECT_EQ(TextValueAs<std::int64_t>(std::string(400, '9')), INT64_MAX);
}

// The comparison is not symmetric: the right side must be a prefix of the left, so an empty right
// side matches "abc".
TEST(NonExactEquals, LeftBeginsWithRight) {
    EXPECT_TRUE(NonExactEquals("1", "1"));
    EXPECT_TRUE(NonExactEquals("10", "1"));
    EXPECT_TRUE(NonExactEquals("abc", ""));
    EXPECT_FALSE(NonExactEquals("", "1"));
    EXPECT_FALSE(NonExactEquals("1", "10"));
    EXPECT_FALSE(NonExactEquals("01", "1"));
}

// Letters come out from the lowest bit up: 0x21 is 0x01 plus 0x20, giving R then A. Bit 0x80 has
// no letter and is skipped.
TEST(AttributesToText, OneLetterPerSetBit) {
    EXPECT_EQ(AttributesToText(0x10), "D");
    EXPECT_EQ(AttributesToText(0x21), "RA");
    EXPECT_EQ(AttributesToText(0x3F), "RHSVDA");
    EXPECT_EQ(AttributesToText(0x80), "");
}

// Lines are cut at 250 characters, so 600 come back as 250, 250 and 100. A line of exactly 250
// must not leave an extra empty piece behind. Past the end Next returns an empty string, so AtEnd
// is what distinguishes that from a blank line.
TEST(LineReader, CutsLongLinesAndEndsWithAnEmptyLine) {
    const std::string long_line(600, 'x');
    const std::string exact(250, 'y');
    const std::string text = "first\r\n" + long_line + "\n" + exact + "\r\nlast";
    LineReader reader(text);
    EXPECT_EQ(reader.Next(), "first");
    EXPECT_EQ(reader.Next(), long_line.substr(0, 250));
    EXPECT_EQ(reader.Next(), long_line.substr(250, 250));
    EXPECT_EQ(reader.Next(), long_line.substr(500));
    EXPECT_EQ(reader.Next(), exact);
    EXPECT_EQ(reader.Next(), "last");
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_EQ(reader.Next(), "");
}

}  // namespace
}  // namespace tessel
