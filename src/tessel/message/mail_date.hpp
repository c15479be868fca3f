#pragma once
// Date texts of message headers, and the replaceable clock messages are stamped from.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/runtime/value.hpp"

namespace tessel {

// The time-zone information of the platform: the bias counts minutes west of UTC.
struct ZoneInfo {
    enum class Mode { Unknown, Standard, Daylight };
    Mode mode = Mode::Unknown;
    int bias_minutes = 0;
    int daylight_bias_minutes = 0;  // added to the bias while daylight time is in force
};

// A local date and time of day with the zone in force then.
struct LocalTime {
    Date date;
    int hour = 0;
    int minute = 0;
    int second = 0;
    ZoneInfo zone;
};

using LocalClock = std::function<LocalTime()>;

// The current local time, from the installed clock (the system's until one is installed).
LocalTime LocalNow();
// Installs a clock (an empty function restores the system's); returns the previous one.
LocalClock SetLocalClock(LocalClock clock);
// The system's clock: local time and zone from the C library.
LocalTime SystemLocalTime();

// "HH:MM:SS" on the 24-hour clock.
std::string TimeOfDay(const LocalTime& t);

// " +HHMM" or " -HHMM" in whole hours: a zone west of UTC gives a minus sign.
std::string TimeZoneSuffix(const ZoneInfo& zone);
// "Ddd, DD Mon YYYY HH:MM:SS" with English names, followed by the zone suffix.
std::string MailDateString(const LocalTime& t);

// A Date field value read as written (no zone conversion).
struct MailDate {
    Date date;
    std::string time;  // "HH:MM:SS"
};
// Nothing when the value does not hold a day, an English month abbreviation, a year, an
// eight-character time and something after it.
std::optional<MailDate> ParseMailDate(std::string_view text);

}  // namespace tessel
