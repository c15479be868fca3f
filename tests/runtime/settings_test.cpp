/*
 * Checks the program-wide settings as they are read and set by name, and the working directory
 * derived from them. SetSetting returns the former value, so a refused change shows as the
 * unchanged value coming back. The fixture saves and restores the settings around each test, which
 * lets the tests change them freely.
 */
#include "tessel/runtime/settings.hpp"

#include <gtest/gtest.h>

#include "settings_fixture.hpp"

namespace tessel {
namespace {

using ProgramSettingsTest = SettingsTest;

TEST_F(ProgramSettingsTest, ReadAndSetByNameIgnoringCase) {
    EXPECT_EQ(SetSetting("decimal", ","), Value("."));
    EXPECT_EQ(GetSetting("DECIMAL"), Value(","));
    EXPECT_EQ(Settings().decimal_separator, ",");
    EXPECT_EQ(SetSetting("Century", true), Value(false));
    EXPECT_TRUE(Settings().century);
    SetSetting("EPOCH", 1910);
    EXPECT_EQ(GetSetting("epoch"), Value(1910));
}

TEST_F(ProgramSettingsTest, WrongKindsAndUnknownNamesChangeNothing) {
    EXPECT_EQ(SetSetting("BEEP", "yes"), Value(true));
    EXPECT_EQ(GetSetting("BEEP"), Value(true));
    EXPECT_EQ(SetSetting("DECIMALS", "4"), Value(2));
    EXPECT_EQ(GetSetting("DECIMALS"), Value(2));
    EXPECT_EQ(SetSetting("DATEFORMAT", 3), Value("MM/DD/YY"));
    // An integer is the right kind, but 2 to the power of 40 is out of range and is refused rather
    // than cut down.
    EXPECT_EQ(SetSetting("DECIMALS", Value(std::int64_t{1} << 40)), Value(2));
    EXPECT_EQ(GetSetting("DECIMALS"), Value(2));
    // An unknown name gives nil for both calls and creates no setting.
    EXPECT_TRUE(SetSetting("NOSUCH", 1).IsNil());
    EXPECT_TRUE(GetSetting("NOSUCH").IsNil());
}

TEST_F(ProgramSettingsTest, WorkingDirectoryFromTheDefaults) {
    // The first entry of the list counts, with its blanks trimmed and a slash added. DEFAULTDIR
    // below goes before it.
    SetSetting("DEFAULTPATH", " /srv/data ; /other");
    EXPECT_EQ(WorkingDirectory(), "/srv/data/");
    SetSetting("DEFAULTDIR", "/var/app/");
    EXPECT_EQ(WorkingDirectory(), "/var/app/");
    SetSetting("DEFAULTDIR", "");
    SetSetting("DEFAULTPATH", "");
    const std::string current = WorkingDirectory();
    ASSERT_FALSE(current.empty());
    EXPECT_EQ(current.front(), '/');
    EXPECT_EQ(current.back(), '/');
}

}  // namespace
}  // namespace tessel
