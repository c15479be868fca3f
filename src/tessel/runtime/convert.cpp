/*
 * Turns values into text, and text back into numbers and dates. Number, date and time formatting
 * copies the program settings on entry and uses that copy throughout. ForEachRun is the shared
 * core for dates: DateToText writes along the picture runs it delivers and TextToDate reads along
 * them, with FieldWidth giving both the same field sizes. ValueToText picks a form by kind and
 * hands floats and dates to those formatters, while TextValue does not consult the settings.
 */
#include "tessel/runtime/convert.hpp"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "tessel/runtime/settings.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel {

namespace {

std::string TwoDigits(int n) {
    std::array<char, 16> buffer{};
    // The remainder drops the century as well, so 2024 gives "24" and 7 gives "07".
    std::snprintf(buffer.data(), buffer.size(), "%02d", n % 100);
    return buffer.data();
}

std::string ZeroPadded(std::int64_t n, int width) {
    std::array<char, 32> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%0*lld", width, static_cast<long long>(n));
    return buffer.data();
}

// One run of equal picture letters: 'D', 'M', 'Y' or a literal character.
struct PictureRun {
    char letter;
    std::size_t length;
};

// Groups only D, M and Y, in either case; another character is a run of one, so each separator is
// handled on its own. "dd/mm/yyyy" makes five visits: dd, /, mm, /, yyyy, with the letter in upper
// case and the text as written.
template <class Visit>
void ForEachRun(std::string_view picture, Visit visit) {
    std::size_t i = 0;
    while (i < picture.size()) {
        const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(picture[i])));
        std::size_t length = 1;
        if (letter == 'D' || letter == 'M' || letter == 'Y')
            while (i + length < picture.size() &&
                   std::toupper(static_cast<unsigned char>(picture[i + length])) == letter)
                ++length;
        visit(PictureRun{letter, length}, picture.substr(i, length));
        i += length;
    }
}

int YearWidth(const PictureRun& run, bool century) {
    return century || run.length >= 4 ? 4 : 2;
}

int FieldWidth(const PictureRun& run, bool century) {
    return run.letter == 'Y' ? YearWidth(run, century) : 2;
}

std::string DecimalText(double number, int decimals) {
    std::array<char, 400> buffer{};
    constexpr int kMostDecimals = 60;  // with 309 whole digits, still inside the buffer
    const int shown = decimals < 0 ? 0 : decimals > kMostDecimals ? kMostDecimals : decimals;
    std::snprintf(buffer.data(), buffer.size(), "%.*f", shown, number);
    return buffer.data();
}

std::string GroupThousands(std::string_view digits, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // Counts from the right: in "1234567" a separator goes in where 6 and 3 digits remain,
        // giving 1,234,567 with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += separator;
        out += digits[i];
    }
    return out;
}

std::tm LocalNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

}  // namespace

std::string NumberToText(double number, int decimals, bool group_thousands) {
    if (!std::isfinite(number)) return std::isnan(number) ? "NaN" : number < 0 ? "-Inf" : "Inf";
    const ProgramSettings settings = Settings();
    const std::string plain = DecimalText(number, decimals);
    // The sign comes off before grouping, which would otherwise count it as a digit and turn
    // "-123" into "-,123".
    const std::string_view body = plain[0] == '-' ? std::string_view(plain).substr(1) : plain;
    const std::string_view whole = text::Before(body, ".");
    const std::size_t point = body.find('.');
    std::string out = plain[0] == '-' ? "-" : "";
    out +=
        group_thousands ? GroupThousands(whole, settings.thousands_separator) : std::string(whole);
    if (point != std::string_view::npos)
        out += settings.decimal_separator + std::string(body.substr(point + 1));
    return out;
}

std::string DateToText(Date date) {
    const ProgramSettings settings = Settings();
    std::string out;
    ForEachRun(settings.date_format, [&](const PictureRun& run, std::string_view literal) {
        const int width = FieldWidth(run, settings.century);
        if (run.letter != 'D' && run.letter != 'M' && run.letter != 'Y') {
            out += literal;
        } else if (date.IsEmpty()) {
            // Fills the width a real date would take, so "DD/MM/YYYY" gets 2, 2 and 4 spaces.
            out.append(static_cast<std::size_t>(width), ' ');
        } else if (run.letter == 'D') {
            out += TwoDigits(date.Day());
        } else if (run.letter == 'M') {
            out += TwoDigits(date.Month());
        } else {
            out += width == 4 ? ZeroPadded(date.Year(), 4) : TwoDigits(date.Year());
        }
    });
    return out;
}

Date TextToDate(std::string_view text) {
    const ProgramSettings settings = Settings();
    // The -1 marks a year not yet read, so a picture without a Y run ends in the empty date.
    int day = 0, month = 0, year = -1;
    bool two_digit_year = false;
    std::size_t pos = 0;
    bool ok = true;
    ForEachRun(settings.date_format, [&](const PictureRun& run, std::string_view literal) {
        // The visitor cannot stop the walk, so later runs are skipped here. After a failed literal
        // pos may lie past the end of the text, where substr would throw.
        if (!ok) return;
        if (run.letter != 'D' && run.letter != 'M' && run.letter != 'Y') {
            if (text.substr(pos, literal.size()) != literal) ok = false;
            pos += literal.size();
            return;
        }
        // The width is an upper limit: "1/2/2024" can be read under DD/MM/YYYY, and "01022024"
        // under DDMMYYYY splits into 01, 02 and 2024.
        const std::size_t width = static_cast<std::size_t>(FieldWidth(run, settings.century));
        while (pos < text.size() && text[pos] == ' ') ++pos;
        std::size_t digits = 0;
        int number = 0;
        while (digits < width && pos < text.size() &&
               std::isdigit(static_cast<unsigned char>(text[pos]))) {
            number = number * 10 + (text[pos++] - '0');
            ++digits;
        }
        if (digits == 0) ok = false;
        if (run.letter == 'D') day = number;
        if (run.letter == 'M') month = number;
        if (run.letter == 'Y') {
            year = number;
            // Judged by the digits found, not by the picture, so "24" under YYYY still goes
            // through the epoch step.
            two_digit_year = digits <= 2;
        }
    });
    if (!ok || year < 0) return Date();
    if (two_digit_year) {
        // Starts in the epoch's century and moves on by 100 when the year falls before the epoch:
        // with 1930, 45 becomes 1945, while 24 becomes 1924 and then 2024.
        year += settings.epoch / 100 * 100;
        if (year < settings.epoch) year += 100;
    }
    return Date::FromYMD(year, month, day);
}

std::string TimeToText(int hours, int minutes, int seconds) {
    const ProgramSettings settings = Settings();
    const std::string& sep = settings.time_separator;
    int shown_hours = hours;
    if (settings.twelve_hour_clock) {
        // Hours 0 and 12 both leave remainder 0 and show as 12; the suffix is chosen from the
        // original hour, which tells them apart.
        shown_hours = hours % 12;
        if (shown_hours == 0) shown_hours = 12;
    }
    std::string out = TwoDigits(shown_hours) + sep + TwoDigits(minutes) + sep + TwoDigits(seconds);
    if (settings.twelve_hour_clock) out += hours < 12 ? settings.am_suffix : settings.pm_suffix;
    return out;
}

std::string TodayText() {
    return DateToText(Date::Today());
}

std::string TimeOfDayText() {
    const std::tm now = LocalNow();
    return TimeToText(now.tm_hour, now.tm_min, now.tm_sec);
}

std::string ValueToText(const Value& v) {
    switch (v.kind()) {
        case Kind::Nil:
            return "NIL";
        case Kind::Logical:
            return v.AsBool() ? ".T." : ".F.";
        case Kind::Integer:
            return std::to_string(v.AsInt());
        case Kind::Float:
            return NumberToText(v.AsDouble(), Settings().decimals);
        case Kind::String:
            return v.AsString();
        case Kind::Date:
            return DateToText(v.AsDate());
        case Kind::Array:
            // Elements are not visited, so an array that contains itself cannot cause endless
            // recursion.
            return "{...}";
        case Kind::Object: {
            const ObjectPtr object = v.AsObject();
            if (!object) return "NULL_OBJECT";
            const Symbol name = object->ClassName();
            return name.IsNull() ? "OBJECT" : name.Name();
        }
        case Kind::Symbol:
            return v.AsSymbol().Name();
        case Kind::CodeBlock:
            return "{||}";
        case Kind::Pointer: {
            std::array<char, 32> buffer{};
            std::snprintf(
                buffer.data(), buffer.size(), "0x%08llX",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(v.AsPointer())));
            return buffer.data();
        }
    }
    return {};
}

// Finds the end of the number itself and gives strtod only that part, since strtod alone would
// also take exponents, hexadecimal and "inf". So "1e5" gives 1 and " -12.5kg" gives -12.5.
double TextValue(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t start = i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    const std::size_t digits_start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    }
    // No digit was found: nothing at all, a bare sign or a lone point. Both ".5" and "5." pass.
    if (i == digits_start || (i == digits_start + 1 && text[digits_start] == '.')) return 0.0;
    return std::strtod(std::string(text.substr(start, i - start)).c_str(), nullptr);
}

// Not symmetric: "SMITH" matches "SM" on the right, but "SM" does not match "SMITH".
bool NonExactEquals(std::string_view left, std::string_view right) {
    return left.substr(0, right.size()) == right;
}

std::string AttributesToText(std::uint32_t attributes) {
    static constexpr std::array<std::pair<std::uint32_t, char>, 6> kLetters{
        {{0x01, 'R'}, {0x02, 'H'}, {0x04, 'S'}, {0x08, 'V'}, {0x10, 'D'}, {0x20, 'A'}}};
    std::string out;
    for (const auto& [bit, letter] : kLetters)
        if ((attributes & bit) != 0) out += letter;
    return out;
}

}  // namespace tessel
