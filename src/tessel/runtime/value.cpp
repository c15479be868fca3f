/*
 * Implements the dynamic value and the types it carries. Symbols are interned in a process-wide
 * table, dates are converted between day numbers and calendar fields, and the readers of Value
 * return the stored alternative or a neutral value instead of failing. A slice reads through its
 * source until its text is first asked for as a string; from then on the copies of that value
 * share one stored copy. Object asks the class registry for its name.
 */
#include "tessel/runtime/value.hpp"

#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "tessel/runtime/registry.hpp"

namespace tessel {

namespace {

const std::string& EmptyText() {
    static const std::string empty;
    return empty;
}

std::string UpperAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// Equal upper-cased names share one table entry, so comparing addresses compares names: "Send" and
// "SEND" give the same pointer. Entries are never removed, which keeps the pointers valid. A
// symbol made from an empty text has an entry too and is therefore not the null symbol.
Symbol::Symbol(std::string_view name) {
    static std::mutex lock;
    static std::unordered_set<std::string> table;  // node addresses are stable
    std::lock_guard guard(lock);
    name_ = &*table.insert(UpperAscii(name)).first;
}

const std::string& Symbol::Name() const {
    return name_ ? *name_ : EmptyText();
}

// Civil-from-days and days-from-civil on the proleptic Gregorian calendar; the day number is
// the Julian day number, so that day 0 lies far before any date in use and marks "empty".
namespace {
constexpr std::int64_t kJulianDayOfUnixEpoch = 2440588;

// Counts days from 1 January 1970. Years are taken to start in March, which puts the leap day
// last, and are grouped in eras of 400 years with 146097 days. For 1 March 2000, era is 5 and doe
// 0, so the result is 730485 - 719468 = 11017.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Division truncates towards zero, so negative years are shifted first to round down.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // (153 * m + 2) / 5, with March as 0, gives the days before a month: 31 for April, 61 for May.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// The inverse of DaysFromCivil, with the same March-based years and eras.
Civil CivilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Leap days are taken out before dividing by 365. Day 1460 is the leap day that ends the
    // fourth year: 1460 - 1 = 1459 still gives year 3, where 1460 / 365 would give 4.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}
}  // namespace

Date Date::FromDayNumber(std::int64_t day_number) {
    Date d;
    d.day_number_ = day_number;
    return d;
}

Date Date::FromYMD(int year, int month, int day) {
    if (month < 1 || month > 12 || day < 1 || day > 31) return Date();
    const std::int64_t days =
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // The range test lets 31 April through, but it converts back as 1 May; the mismatch reveals a
    // day the month does not have.
    const Civil back = CivilFromDays(days);
    if (back.day != static_cast<unsigned>(day) || back.month != static_cast<unsigned>(month))
        return Date();
    return FromDayNumber(days + kJulianDayOfUnixEpoch);
}

Date Date::Today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return FromYMD(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

int Date::Year() const {
    return IsEmpty() ? 0
                     : static_cast<int>(CivilFromDays(day_number_ - kJulianDayOfUnixEpoch).year);
}
int Date::Month() const {
    return IsEmpty() ? 0
                     : static_cast<int>(CivilFromDays(day_number_ - kJulianDayOfUnixEpoch).month);
}
int Date::Day() const {
    return IsEmpty() ? 0 : static_cast<int>(CivilFromDays(day_number_ - kJulianDayOfUnixEpoch).day);
}
int Date::DayOfWeek() const {
    // The inner sum keeps the remainder from being negative for day numbers below -1. Day 2440588,
    // 1 January 1970, leaves 4 and gives 5, Thursday.
    if (IsEmpty()) return 0;
    // Julian day 0 was a Monday.
    return static_cast<int>(((day_number_ + 1) % 7 + 7) % 7) + 1;
}

// The empty date stays empty whatever is added, rather than counting from day 0.
Date Date::operator+(std::int64_t days) const {
    return IsEmpty() ? Date() : FromDayNumber(day_number_ + days);
}

CodeBlockPtr MakeCodeBlock(std::function<Value(const Array& args)> body) {
    return std::make_shared<const CodeBlock>(CodeBlock{std::move(body)});
}

bool Value::AsBool() const {
    if (const bool* b = std::get_if<bool>(&data_)) return *b;
    return false;
}

std::int64_t Value::AsInt() const {
    if (const auto* n = std::get_if<std::int64_t>(&data_)) return *n;
    if (const auto* d = std::get_if<double>(&data_)) {
        // A number beyond the integer range gives the nearest limit, a NaN 0.
        constexpr double kLimit = 0x1p63;
        // NaN fails both comparisons below and would reach the cast, which is undefined for it.
        if (std::isnan(*d)) return 0;
        // The limit 2^63 is exact as a double, while the largest integer is not, so >= also
        // catches 2^63 itself. Values in between lose their fraction: -2.9 gives -2.
        if (*d >= kLimit) return std::numeric_limits<std::int64_t>::max();
        if (*d <= -kLimit) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(*d);
    }
    return 0;
}

double Value::AsDouble() const {
    if (const auto* n = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*n);
    if (const auto* d = std::get_if<double>(&data_)) return *d;
    return 0.0;
}

std::string TextSource::CopyOf(std::size_t offset, std::size_t length) const {
    const std::string_view text = Text();
    // The offset is checked because substr throws beyond the end, which can happen once the text
    // has shrunk; an excessive length is simply cut.
    return offset < text.size() ? std::string(text.substr(offset, length)) : std::string();
}

std::string_view Value::SliceState::Text() const {
    // Pairs with the release store in Copy: a thread that sees true also sees the finished string.
    // From then on, changes to the source no longer show in this slice.
    if (copied.load(std::memory_order_acquire)) return copy;
    const std::string_view text = source ? source->Text() : std::string_view();
    if (offset >= text.size()) return {};
    return text.substr(offset, length);
}

const std::string& Value::SliceState::Copy() {
    // Concurrent callers wait for the one that copies. If CopyOf throws, the flag stays open and
    // the next call tries again.
    std::call_once(copying, [this] {
        if (source) copy = source->CopyOf(offset, length);
        // Set last, since Text reads the copy without waiting as soon as this is true.
        copied.store(true, std::memory_order_release);
    });
    return copy;
}

const std::string& Value::AsString() const {
    if (const auto* slice = std::get_if<TextSlice>(&data_)) return slice->state->Copy();
    if (const auto* s = std::get_if<std::string>(&data_)) return *s;
    return EmptyText();
}

std::string_view Value::AsStringView() const {
    if (const auto* slice = std::get_if<TextSlice>(&data_)) return slice->state->Text();
    if (const auto* s = std::get_if<std::string>(&data_)) return *s;
    return {};
}

Date Value::AsDate() const {
    if (const auto* d = std::get_if<Date>(&data_)) return *d;
    return Date();
}

const Array& Value::AsArray() const {
    static const Array empty;
    if (const auto* a = std::get_if<std::shared_ptr<Array>>(&data_)) return **a;
    return empty;
}

Array& Value::MutableArray() {
    // Copies of an array value hold the same pointer, so an element added through one appears in
    // the others.
    if (!IsArray()) data_ = std::make_shared<Array>();
    return *std::get<std::shared_ptr<Array>>(data_);
}

ObjectPtr Value::AsObject() const {
    if (const auto* o = std::get_if<ObjectPtr>(&data_)) return *o;
    return nullptr;
}

Symbol Value::AsSymbol() const {
    if (const auto* s = std::get_if<Symbol>(&data_)) return *s;
    return Symbol();
}

CodeBlockPtr Value::AsCodeBlock() const {
    if (const auto* b = std::get_if<CodeBlockPtr>(&data_)) return *b;
    return nullptr;
}

void* Value::AsPointer() const {
    if (const auto* p = std::get_if<PointerBox>(&data_)) return p->p;
    return nullptr;
}

bool operator==(const Value& a, const Value& b) {
    // A slice and a plain string are different alternatives and would compare unequal below, so
    // strings are compared by text. Numbers get no such treatment: integer 1 and floating 1.0
    // differ.
    if (a.IsString() && b.IsString()) return a.AsStringView() == b.AsStringView();
    return a.data_ == b.data_;
}

Value Eval(const Value& block, const Array& args) {
    // The local pointer keeps the block alive while it runs, even if its body replaces the value
    // that held it.
    const CodeBlockPtr b = block.AsCodeBlock();
    if (!b || !b->body) return Value();
    return b->body(args);
}

Symbol Object::ClassName() const {
    const ClassInfo* info = ClassRegistry::Instance().ClassOf(*this);
    // Without a class the null symbol is returned, whose Name() is empty.
    return info ? info->name : Symbol();
}

}  // namespace tessel
