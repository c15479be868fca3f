#pragma once
// Facts read from the system: the version numbers of a loaded module (WinDllVersion) and the
// program's number, date and time formatting taken from the user's regional settings or from
// fixed defaults (SetInternational).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tessel/runtime/value.hpp"

namespace tessel {

// The version record exchanged with a module's "DllGetVersion": five 32-bit fields, the first
// set to the record's size (20) by the caller. The function returns 0 on success.
struct DllVersionInfo {
    std::uint32_t cbSize = 0;
    std::uint32_t dwMajorVersion = 0;
    std::uint32_t dwMinorVersion = 0;
    std::uint32_t dwBuildNumber = 0;
    std::uint32_t dwPlatformID = 0;
};
static_assert(sizeof(DllVersionInfo) == 20);
using DllGetVersionFn = std::int32_t (*)(DllVersionInfo* info);

inline constexpr std::uint32_t kPlatformNone = 0;     // no platform reported
inline constexpr std::uint32_t kPlatformWindows = 1;  // the Windows 9x family
inline constexpr std::uint32_t kPlatformNT = 2;       // the NT family

// The version a module already loaded in the process reports; the module is never loaded for
// the query. A module name matches a loaded shared object by its path, by its file name or by
// the start of its file name up to a dot ("libz", "libz.so" and "libz.so.1" all name
// libz.so.1.2.13), letter case ignored. The answer, in this order:
// - the module's own exported "DllGetVersion", with the platform it reports;
// - for the C library, its version as it reports it (gnu_get_libc_version: "2.36");
// - the version in the object's real file name when it holds more than the soname's interface
//   number ("libz.so.1.2.13" gives 1, 2, 13; "libm.so.6" alone is no version);
// - the highest numbered version of its symbols ("GLIBC_2.36", "GCC_12.0.0").
// Linux answers have the platform number 0: Linux is neither of the Windows families, so
// IsWinNT is false for them. Nothing when the module is not loaded or none of these answers.
std::optional<DllVersionInfo> LoadedModuleVersion(std::string_view module_name);

// The version numbers and platform of a loaded module. All numbers stay 0 until a query
// succeeds; a failed query keeps the previous ones.
class WinDllVersion : public Object {
  public:
    WinDllVersion() = default;
    // Queries the module at once (sets DLL).
    explicit WinDllVersion(const Value& module_name);

    std::string cDllName;

    // The module name; setting it (a string) stores it and queries the module.
    const std::string& DLL() const { return cDllName; }
    const std::string& DLL(const Value& module_name);

    bool IsWinNT() const { return platform_id_ == kPlatformNT; }
    std::uint32_t MajorVersion() const { return major_version_; }
    std::uint32_t MinorVersion() const { return minor_version_; }
    std::uint32_t Build() const { return build_; }
    std::uint32_t PlatformID() const { return platform_id_; }

  private:
    std::uint32_t major_version_ = 0;
    std::uint32_t minor_version_ = 0;
    std::uint32_t build_ = 0;
    std::uint32_t platform_id_ = 0;
};

// Items of the user's regional settings, with their Windows identifiers.
enum class LocaleItem : std::uint32_t {
    DecimalSeparator = 14,
    ThousandsSeparator = 15,
    FractionalDigits = 17,
    DateSeparator = 29,
    TimeSeparator = 30,
    ShortDateFormat = 31,
    ShortDateOrder = 33,  // "0" month-day-year, "1" day-month-year, "2" year-month-day
    TimeFormat = 35,      // "0" 12-hour clock, "1" 24-hour clock
    MorningDesignator = 40,
    AfternoonDesignator = 41,
};

// The locale facts the regional settings are derived from, as the C library gives them.
struct LocaleFacts {
    std::string decimal_point;  // RADIXCHAR
    std::string thousands_sep;  // THOUSEP
    std::string date_format;    // D_FMT, a strftime picture such as "%d.%m.%Y"
    std::string time_format;    // T_FMT, such as "%H:%M:%S" or "%r"
    std::string am;             // AM_STR
    std::string pm;             // PM_STR
    bool utf8 = false;          // the texts are UTF-8 (else single-byte)
};

// The facts of the process locale as the environment names it (LC_ALL, LC_NUMERIC, LC_TIME,
// LANG); nothing when that locale is not available.
std::optional<LocaleFacts> ProcessLocaleFacts();

// A regional setting as the user's locale answers it, in the program's single-byte character
// set (ISO-8859-1; a Unicode space that has no single-byte form becomes the no-break space);
// nothing when the locale does not answer the item: an empty text, a character without a
// single-byte form, or an item the C library does not know (the number of fractional digits).
// An empty morning or afternoon designator is an answer (a locale without a 12-hour clock).
std::optional<std::string> LocaleText(const LocaleFacts& facts, LocaleItem item);

// The query SetInternational asks; by default the process locale (ProcessLocaleFacts read once
// per call of SetInternational). Tests install their own. An empty query restores the default;
// the previous one is returned.
using LocaleQuery = std::function<std::optional<std::string>(LocaleItem item)>;
LocaleQuery SetLocaleQuery(LocaleQuery query);

// Sets the program's number, date and time formats for the mode `Windows` (the user's regional
// settings), `Binary` or `Classic` (fixed defaults) and returns the mode in force before the
// call; without a mode (nil) only returns it. Another value raises the international error and
// changes nothing. An error while the settings are applied ends the remaining steps quietly.
Symbol SetInternational(const Value& mode = {});

// Hands an error record for a bad SetInternational mode to the error block (SubSystem
// "International", GenCode 30, CanDefault, the mode as text in Arg) and ignores its answer.
void RaiseInternationalError(const Value& mode);

}  // namespace tessel
