#pragma once
// The program-wide settings: switches of the error machinery, the default directory and path,
// and the number, date and time formats that every date, time and number text follows.
// Read and set by name (letter case ignored):
//   BEEP           logical  beep when an error is reported
//   ERRORLOG       logical  append reported errors to the error log
//   DEFAULTDIR     string   default directory
//   DEFAULTPATH    string   default path (directories separated by ";" or ",")
//   DECIMAL        string   decimal separator
//   THOUSAND       string   thousands separator
//   TIMESEP        string   time separator
//   AMPM           logical  12-hour clock
//   AMEXT, PMEXT   string   morning and afternoon suffixes of the 12-hour clock
//   DATEFORMAT     string   date picture of D, M and Y runs, e.g. "DD.MM.YYYY"
//   DECIMALS       number   number of decimals of a floating number's text
//   COLLATION      number   string collation setting
//   INTERNATIONAL  number   international mode: 1 Windows, 2 Binary, 0 Classic
//   CENTURY        logical  four-digit years in date texts
//   EPOCH          number   first year of the window into which two-digit years fall

#include <string>
#include <string_view>

#include "tessel/runtime/value.hpp"

namespace tessel {

struct ProgramSettings {
    bool beep_on_error = true;
    bool log_errors = true;
    std::string default_directory;
    std::string default_path;
    std::string decimal_separator = ".";
    std::string thousands_separator = ",";
    std::string time_separator = ":";
    bool twelve_hour_clock = false;
    std::string am_suffix;
    std::string pm_suffix;
    std::string date_format = "MM/DD/YY";
    int decimals = 2;
    int collation = 0;
    int international_mode = 0;
    bool century = false;
    int epoch = 1900;
};

// A copy of the settings in force.
ProgramSettings Settings();
// Replaces all settings at once.
void SetSettings(const ProgramSettings& settings);

// The setting of that name; nil for a name that is none of the settings.
Value GetSetting(std::string_view name);
// Sets a setting and returns the value it had before. A value of the wrong kind, or an unknown
// name, changes nothing (an unknown name gives nil).
Value SetSetting(std::string_view name, const Value& value);

// The working directory the settings give: the default directory when set, else the first
// entry of the default path, else the process's current directory; always with a trailing "/".
std::string WorkingDirectory();

}  // namespace tessel
