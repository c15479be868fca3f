#pragma once
// Value-to-text conversions that follow the program-wide settings.

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "tessel/runtime/value.hpp"

namespace tessel {

// The text of a value as the run-time shows it: numbers and dates in the program-wide formats,
// logicals ".T."/".F.", nil "NIL", an object its class name, an array "{...}".
std::string ValueToText(const Value& v);

// A number with `decimals` digits after the decimal separator (none for 0), optionally with
// thousands separators, in the program-wide separators.
std::string NumberToText(double number, int decimals, bool group_thousands = false);

// A date in the program-wide date format; the empty date keeps the separators and shows spaces
// for the digits. Four-digit years when the picture asks for them or the century setting is on.
std::string DateToText(Date date);
// A date text read along the program-wide date format; two-digit years fall into the hundred
// years from the epoch. A text that does not hold a valid date gives the empty date.
Date TextToDate(std::string_view text);

// A time of day "HH:MM:SS" with the program-wide separator; with the 12-hour clock the hour runs
// 1-12 and the morning or afternoon suffix follows.
std::string TimeToText(int hours, int minutes, int seconds);
// The current local date and time of day as texts.
std::string TodayText();
std::string TimeOfDayText();

// The numeric value of a text: leading spaces, an optional sign, then the leading digits with an
// optional "." fraction; 0 when the text does not start with a number.
double TextValue(std::string_view text);
// The same as a whole number of type T: the fraction dropped, clamped to T's range.
template <std::integral T>
T TextValueAs(std::string_view text) {
    const double value = TextValue(text);
    if (value <= static_cast<double>(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    if (value >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

// The run-time's non-exact text comparison: true when `left` begins with `right` (so every text
// matches the empty text).
bool NonExactEquals(std::string_view left, std::string_view right);

// File attribute bits (read-only 0x01, hidden 0x02, system 0x04, volume 0x08, directory 0x10,
// archive 0x20) as letters "RHSVDA", one per set bit; "D" marks a directory.
std::string AttributesToText(std::uint32_t attributes);

}  // namespace tessel
