/*
 * Supplies the local time with its zone, formats it for message headers and reads header dates
 * back. LocalNow asks the installed clock or, without one, SystemLocalTime; MailDateString joins
 * the date, TimeOfDay and TimeZoneSuffix into one text. ParseMailDate goes the other way word by
 * word and drops the zone. The installed clock is the state that changes here, and clock_mutex
 * guards it.
 */
#include "tessel/message/mail_date.hpp"

#include <array>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "tessel/runtime/convert.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel {

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};

std::mutex clock_mutex;
LocalClock installed_clock;

// Takes the text up to the next space from `rest`; nothing when no space follows.
std::optional<std::string_view> TakeWord(std::string_view& rest) {
    // At counts from 1 and gives 0 for no match: in "Jan 2024" the space is at 4, so the word is 3
    // characters and 4 are removed.
    const std::size_t space = text::At(" ", rest);
    if (space == 0) return std::nullopt;
    const std::string_view word = rest.substr(0, space - 1);
    rest.remove_prefix(space);
    return word;
}

int MonthNumber(std::string_view name) {
    for (std::size_t i = 0; i < kMonths.size(); ++i)
        if (kMonths[i] == name) return static_cast<int>(i) + 1;
    return 0;
}

}  // namespace

LocalTime SystemLocalTime() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    LocalTime t;
    t.date = Date::FromYMD(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    // The C library gives the offset in force (east of UTC) and, after tzset, the standard
    // offset west of UTC; the daylight bias is their difference.
    const int west_in_force = static_cast<int>(-tm.tm_gmtoff / 60);
    // In a zone 5 hours west with daylight time on, tm_gmtoff is -14400, so 240 minutes are in
    // force; the standard 300 leaves a daylight bias of -60. A negative tm_isdst leaves the mode
    // Unknown.
    if (tm.tm_isdst == 0) {
        t.zone = {ZoneInfo::Mode::Standard, west_in_force, 0};
    } else if (tm.tm_isdst > 0) {
        const int standard_west = static_cast<int>(timezone / 60);
        t.zone = {ZoneInfo::Mode::Daylight, standard_west, west_in_force - standard_west};
    }
    return t;
}

LocalTime LocalNow() {
    LocalClock clock;
    {
        std::lock_guard lock(clock_mutex);
        // Copied under the lock but called outside it, so that a clock may itself call
        // SetLocalClock without deadlock.
        clock = installed_clock;
    }
    return clock ? clock() : SystemLocalTime();
}

LocalClock SetLocalClock(LocalClock clock) {
    std::lock_guard lock(clock_mutex);
    std::swap(installed_clock, clock);
    return clock;
}

std::string TimeOfDay(const LocalTime& t) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour % 100, t.minute % 100, t.second % 100);
    return buf;
}

std::string TimeZoneSuffix(const ZoneInfo& zone) {
    // An Unknown mode stays at 0 and gives " +0000". A bias of 300 with a daylight bias of -60
    // gives 5 - 1 = 4, hence " -0400".
    int hours = 0;
    if (zone.mode == ZoneInfo::Mode::Standard) hours = zone.bias_minutes / 60;
    if (zone.mode == ZoneInfo::Mode::Daylight)
        hours = zone.bias_minutes / 60 + zone.daylight_bias_minutes / 60;
    char buf[16];
    if (hours > 0)
        std::snprintf(buf, sizeof buf, " -%04d", (hours * 100) % 10000);
    else
        std::snprintf(buf, sizeof buf, " +%04d", (-hours * 100) % 10000);
    return buf;
}

std::string MailDateString(const LocalTime& t) {
    const int weekday = t.date.DayOfWeek();
    const int month = t.date.Month();
    std::string out;
    out += weekday >= 1 ? kWeekdays[static_cast<std::size_t>(weekday - 1)] : "";
    char day[8];
    std::snprintf(day, sizeof day, "%02d", t.date.Day() % 100);
    out += ", ";
    out += day;
    out += ' ';
    out += month >= 1 ? kMonths[static_cast<std::size_t>(month - 1)] : "";
    out += ' ';
    out += std::to_string(t.date.Year());
    out += ' ';
    out += TimeOfDay(t);
    out += TimeZoneSuffix(t.zone);
    return out;
}

std::optional<MailDate> ParseMailDate(std::string_view value) {
    if (value.empty()) return std::nullopt;
    std::string_view rest = value;
    // For "Mon, 05 Feb" the comma is at 4; removing 4 characters leaves a space, which Trim takes
    // off.
    if (const std::size_t comma = text::At(", ", rest); comma > 0) rest.remove_prefix(comma);
    rest = text::Trim(rest);

    const auto day = TakeWord(rest);
    if (!day) return std::nullopt;
    const auto month_word = TakeWord(rest);
    if (!month_word) return std::nullopt;
    const int month = MonthNumber(*month_word);
    if (month == 0) return std::nullopt;
    const auto year = TakeWord(rest);
    if (!year) return std::nullopt;
    // TakeWord needs a space after the time, so a value that ends with it is refused.
    const auto time = TakeWord(rest);
    if (!time || time->size() != 8) return std::nullopt;

    return MailDate{Date::FromYMD(TextValueAs<int>(*year), month, TextValueAs<int>(*day)),
                    std::string(*time)};
}

}  // namespace tessel
