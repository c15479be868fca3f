/*
 * Answers two kinds of questions about the platform: which version a loaded module has, and which
 * regional formats the user's locale asks for. A module name is matched against the dynamic
 * loader's list, and the first match is asked for its version through several sources in turn;
 * WinDllVersion keeps the numbers. For the formats, the locale's strftime pictures are split into
 * tokens, turned into single answers by LocaleText and written to the run-time's settings by
 * SetInternational. A replaceable query stands between locale and settings, and a startup step
 * applies the regional mode once.
 */
#include "tessel/errors/platform_queries.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <gnu/libc-version.h>
#include <langinfo.h>
#include <link.h>
#include <locale.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

#include "tessel/errors/error_report.hpp"
#include "tessel/runtime/convert.hpp"
#include "tessel/runtime/error.hpp"
#include "tessel/runtime/recovery.hpp"
#include "tessel/runtime/registry.hpp"
#include "tessel/runtime/settings.hpp"
#include "tessel/runtime/startup.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel {

// ---------------------------------------------------------------------------------------------
// Module versions

namespace {

struct LoadedObject {
    std::string path;  // as the dynamic loader names it; the program file for the main program
    bool is_program = false;
};

// The loader calls back once per loaded object. The callback is a plain C function pointer and
// cannot capture, so the vector travels through the data pointer; returning 0 asks for the next
// object.
std::vector<LoadedObject> LoadedObjects() {
    std::vector<LoadedObject> objects;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto& out = *static_cast<std::vector<LoadedObject>*>(data);
            // The loader reports the main program with an empty name, so its path is taken from
            // ExecutableName. A later entry without a name is skipped, as it would otherwise pass
            // for the program.
            const bool is_program = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
            if (is_program && !out.empty()) return 0;  // the main program comes first only
            out.push_back(
                {is_program ? ExecutableName(true) : std::string(info->dlpi_name), is_program});
            return 0;
        },
        &objects);
    return objects;
}

// Resolves symbolic links so that two names of one file compare equal. A path that cannot be
// resolved comes back unchanged rather than raising an exception.
std::string RealPath(std::string_view path) {
    std::error_code error;
    std::filesystem::path real = std::filesystem::canonical(std::filesystem::path(path), error);
    return error ? std::string(path) : real.string();
}

std::string_view FileNameOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "libz", "libz.so", "libz.so.1" and "libz.so.1.2.13" all name libz.so.1.2.13.
bool FileNameMatches(std::string_view file_name, std::string_view name) {
    if (text::EqualsNoCase(file_name, name)) return true;
    // The character after the given name must be a dot, so "libz" matches "libz.so.1" but not
    // "libzstd.so.1".
    return file_name.size() > name.size() && file_name[name.size()] == '.' &&
           text::StartsWithNoCase(file_name, name);
}

bool NamesObject(std::string_view name, const LoadedObject& object) {
    const std::string real = RealPath(object.path);
    // A name with a slash must lead to the very same file. A bare name may match either the name
    // the loader used ("libz.so.1") or that of the file behind the link ("libz.so.1.2.13").
    if (name.find('/') != std::string_view::npos) return RealPath(name) == real;
    return FileNameMatches(FileNameOf(object.path), name) ||
           FileNameMatches(FileNameOf(real), name);
}

// The object's own "DllGetVersion" (not one of a library it depends on).
std::optional<DllVersionInfo> ExportedVersion(const LoadedObject& object) {
    // RTLD_NOLOAD yields a handle only for an object that is already loaded, so asking for a
    // version never loads anything. A successful dlopen adds a reference, which the dlclose below
    // gives back.
    void* handle = object.is_program ? ::dlopen(nullptr, RTLD_LAZY)
                                     : ::dlopen(object.path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return std::nullopt;
    std::optional<DllVersionInfo> answer;
    // dlsym also searches the libraries the object depends on, so dladdr is asked which file the
    // symbol lives in, and a symbol from another file is ignored.
    void* symbol = ::dlsym(handle, "DllGetVersion");
    Dl_info owner{};
    if (symbol != nullptr && ::dladdr(symbol, &owner) != 0 && owner.dli_fname != nullptr &&
        RealPath(owner.dli_fname) == RealPath(object.path)) {
        DllVersionInfo info;
        // Filled in before the call because the called function learns from it which layout of the
        // structure it gets. A return value of 0 means success.
        info.cbSize = sizeof(DllVersionInfo);
        if (reinterpret_cast<DllGetVersionFn>(symbol)(&info) == 0) answer = info;
    }
    ::dlclose(handle);
    return answer;
}

// The answers Linux gives carry no platform number: the module did not report one, and Linux
// is neither of the two Windows families.
DllVersionInfo LinuxAnswer(const std::array<std::uint32_t, 3>& numbers) {
    DllVersionInfo info;
    info.cbSize = sizeof(DllVersionInfo);
    info.dwMajorVersion = numbers[0];
    info.dwMinorVersion = numbers[1];
    info.dwBuildNumber = numbers[2];
    info.dwPlatformID = kPlatformNone;
    return info;
}

// Up to three dot-separated numbers at the start of the text ("2.36", "1.2.13.1"); how many.
std::size_t LeadingNumbers(std::string_view text, std::array<std::uint32_t, 3>& numbers) {
    numbers = {};
    std::size_t found = 0;
    while (found < numbers.size() && !text.empty() && text.front() >= '0' && text.front() <= '9') {
        // Without a further non-digit the search gives npos, and the minimum turns that into the
        // text's length.
        const std::size_t end = std::min(text.find_first_not_of("0123456789"), text.size());
        numbers[found++] = TextValueAs<std::uint32_t>(text.substr(0, end));
        // Anything but a dot ends the version: "2.36-9" stops after 36 with two numbers found.
        if (end >= text.size() || text[end] != '.') break;
        text.remove_prefix(end + 1);
    }
    return found;
}

// The C library answers with its own version ("2.36" gives 2, 36, 0); its file name only holds
// the number of its interface (libc.so.6).
std::optional<DllVersionInfo> CLibraryVersion(const LoadedObject& object) {
    // The C library is recognized by where one of its own functions lives, not by its file name.
    // Real paths are compared because the loader may know the file through a link.
    Dl_info owner{};
    if (::dladdr(reinterpret_cast<void*>(&::gnu_get_libc_version), &owner) == 0 ||
        owner.dli_fname == nullptr || RealPath(owner.dli_fname) != RealPath(object.path))
        return std::nullopt;
    std::array<std::uint32_t, 3> numbers{};
    if (LeadingNumbers(::gnu_get_libc_version(), numbers) == 0) return std::nullopt;
    return LinuxAnswer(numbers);
}

// The numbers after ".so." in the real file name: "libstdc++.so.6.0.30" gives 6, 0, 30. A single
// number is the interface number of the soname ("libm.so.6"), not a version: no answer.
std::optional<DllVersionInfo> FileNameVersion(const LoadedObject& object) {
    const std::string real = RealPath(object.path);
    const std::string_view file_name = FileNameOf(real);
    // The real file name is searched because the loaded name is often the short link: "libz.so.1"
    // would give one number, the file behind it "libz.so.1.2.13" gives three. Adding 4 skips
    // ".so." itself.
    const std::size_t marker = file_name.find(".so.");
    if (marker == std::string_view::npos) return std::nullopt;
    std::array<std::uint32_t, 3> numbers{};
    if (LeadingNumbers(file_name.substr(marker + 4), numbers) < 2) return std::nullopt;
    return LinuxAnswer(numbers);
}

// The highest numbered version the object defines for its symbols ("GLIBC_2.36",
// "GCC_12.0.0", "ZLIB_1.2.12"), read from the version definitions of its file; names without
// a number after their last "_" ("GLIBC_PRIVATE") and the object's own base entry do not count.
constexpr std::uint64_t kMostSymbolNameBytes = 16u << 20;

// Reads the object's file rather than its memory, since section headers need not be loaded. Any
// failed read or implausible offset ends the search without an answer.
std::optional<DllVersionInfo> SymbolVersion(const LoadedObject& object) {
    std::ifstream file(RealPath(object.path), std::ios::binary);
    const auto read_at = [&file](std::uint64_t offset, void* into, std::size_t size) {
        file.seekg(static_cast<std::streamoff>(offset));
        return static_cast<bool>(file.read(static_cast<char*>(into), static_cast<std::streamsize>(size)));
    };
    ElfW(Ehdr) header{};
    // The structures are read straight into this process's own types, so the file must have the
    // same word size and the same section header size.
    if (!read_at(0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
        header.e_shentsize != sizeof(ElfW(Shdr)))
        return std::nullopt;
    std::vector<ElfW(Shdr)> sections(header.e_shnum);
    if (sections.empty() ||
        !read_at(header.e_shoff, sections.data(), sections.size() * sizeof(ElfW(Shdr))))
        return std::nullopt;

    std::optional<std::array<std::uint32_t, 3>> highest;
    for (const ElfW(Shdr)& section : sections) {
        // sh_link is the index of the string table with the version names; it comes from the file
        // and is checked against the section count before use.
        if (section.sh_type != SHT_GNU_verdef || section.sh_link >= sections.size()) continue;
        const ElfW(Shdr)& names = sections[section.sh_link];
        // Checked before the allocation, so that a damaged size field cannot ask for more than 16
        // MiB (16 shifted left by 20 bits is 16,777,216 bytes).
        if (names.sh_size > kMostSymbolNameBytes) return std::nullopt;
        std::string strings(names.sh_size, '\0');
        if (!read_at(names.sh_offset, strings.data(), strings.size())) return std::nullopt;
        std::uint64_t at = section.sh_offset;
        // The definitions form a chain: vd_next and vd_aux are byte offsets from the current
        // definition, not from the section. sh_info holds the number of definitions and bounds the
        // walk even if the chain were to loop.
        for (std::uint64_t entry = 0; entry < section.sh_info; ++entry) {
            ElfW(Verdef) definition{};
            ElfW(Verdaux) name{};
            if (!read_at(at, &definition, sizeof definition) ||
                !read_at(at + definition.vd_aux, &name, sizeof name) ||
                name.vda_name >= strings.size())
                return std::nullopt;
            // The name ends at its zero byte, or at the terminator std::string keeps behind the
            // table, so a table without a final zero is not overrun.
            const std::string_view version(strings.c_str() + name.vda_name);
            const std::size_t underscore = version.rfind('_');
            std::array<std::uint32_t, 3> numbers{};
            // Arrays compare number by number from the left, so 2.36 ranks above 2.4, which a
            // comparison of texts would get wrong.
            if ((definition.vd_flags & VER_FLG_BASE) == 0 && underscore != std::string_view::npos &&
                LeadingNumbers(version.substr(underscore + 1), numbers) > 0 &&
                (!highest || numbers > *highest))
                highest = numbers;
            if (definition.vd_next == 0) break;
            at += definition.vd_next;
        }
    }
    if (!highest) return std::nullopt;
    return LinuxAnswer(*highest);
}

}  // namespace

std::optional<DllVersionInfo> LoadedModuleVersion(std::string_view module_name) {
    if (text::Trim(module_name).empty()) return std::nullopt;
    // The first object that matches decides. If none of its sources has an answer the result is
    // empty, and later objects are not tried.
    for (const LoadedObject& object : LoadedObjects()) {
        if (!NamesObject(module_name, object)) continue;
        // The sources run from the most direct to the least: the module's own function, the C
        // library's own answer, the numbers in the file name, and last the symbol versions, which
        // mean reading the file.
        if (auto exported = ExportedVersion(object)) return exported;
        if (auto c_library = CLibraryVersion(object)) return c_library;
        if (auto from_file_name = FileNameVersion(object)) return from_file_name;
        return SymbolVersion(object);
    }
    return std::nullopt;
}

WinDllVersion::WinDllVersion(const Value& module_name) {
    DLL(module_name);
}

// A value that is not a string changes nothing, which is also how construction without a name
// leaves the numbers at their initial values. When no version is found, the new name is kept and
// the numbers stay as they were.
const std::string& WinDllVersion::DLL(const Value& module_name) {
    if (!module_name.IsString()) return cDllName;
    cDllName = module_name.AsString();
    if (const auto version = LoadedModuleVersion(cDllName)) {
        major_version_ = version->dwMajorVersion;
        minor_version_ = version->dwMinorVersion;
        build_ = version->dwBuildNumber;
        platform_id_ = version->dwPlatformID;
    }
    return cDllName;
}

namespace {

// The field cDllName is bound to the member directly, so going through it does not run the version
// lookup that assigning DLL does.
const bool kWinDllVersionRegistered =
    ClassDef<WinDllVersion>("WinDllVersion")
        .Factory([](Array& a) -> ObjectPtr { return std::make_shared<WinDllVersion>(Arg(a, 1)); })
        .Field("cDllName", &WinDllVersion::cDllName)
        .Property(
            "DLL", [](const WinDllVersion& self) { return Value(self.DLL()); },
            [](WinDllVersion& self, const Value& v) { self.DLL(v); })
        .Property("IsWinNT", [](const WinDllVersion& self) { return Value(self.IsWinNT()); })
        .Property("MajorVersion",
                  [](const WinDllVersion& self) { return Value(self.MajorVersion()); })
        .Property("MinorVersion",
                  [](const WinDllVersion& self) { return Value(self.MinorVersion()); })
        .Property("Build", [](const WinDllVersion& self) { return Value(self.Build()); })
        .Property("PlatformID", [](const WinDllVersion& self) { return Value(self.PlatformID()); })
        .Register();

}  // namespace

// ---------------------------------------------------------------------------------------------
// The user's regional settings from the process locale

namespace {

// A strftime picture as a list of literal texts and conversions (composite conversions such as
// %D expanded, flags, widths and the E and O modifiers dropped).
struct PictureToken {
    // Either a conversion letter with an empty literal, or 0 with the text. Two literals never
    // stand side by side, because AppendLiteral merges them; SeparatorAfter depends on that.
    char conversion = 0;  // 0 for a literal
    std::string literal;
};

// An empty result means the conversion is not composite. The expansions hold no composites
// themselves, so ParsePicture goes only one level deep.
std::string_view CompositeExpansion(char conversion) {
    switch (conversion) {
        case 'D':
            return "%m/%d/%y";
        case 'F':
            return "%Y-%m-%d";
        case 'T':
            return "%H:%M:%S";
        case 'R':
            return "%H:%M";
        case 'r':
            return "%I:%M:%S %p";
        default:
            return {};
    }
}

void AppendLiteral(std::vector<PictureToken>& tokens, std::string_view literal) {
    // A new token is started only at the beginning or after a conversion; otherwise the text joins
    // the literal already there.
    if (tokens.empty() || tokens.back().conversion != 0) tokens.push_back({});
    tokens.back().literal += literal;
}

void ParsePicture(std::string_view picture, std::vector<PictureToken>& tokens) {
    std::size_t i = 0;
    while (i < picture.size()) {
        if (picture[i] != '%') {
            AppendLiteral(tokens, picture.substr(i++, 1));
            continue;
        }
        ++i;
        // Flags, widths and modifiers are skipped, so "%-d" counts as "%d" and "%Ey" as "%y".
        while (i < picture.size() &&
               std::string_view("-_0^#123456789EO").find(picture[i]) != std::string_view::npos)
            ++i;
        // A picture that ends inside a conversion loses that unfinished piece.
        if (i >= picture.size()) break;
        const char conversion = picture[i++];
        if (conversion == '%')
            AppendLiteral(tokens, "%");
        else if (const std::string_view expansion = CompositeExpansion(conversion);
                 !expansion.empty())
            ParsePicture(expansion, tokens);
        else
            tokens.push_back({conversion, {}});
    }
}

std::vector<PictureToken> Tokens(std::string_view picture) {
    std::vector<PictureToken> tokens;
    ParsePicture(picture, tokens);
    return tokens;
}

enum class DatePart { None, Day, Month, Year };

DatePart DatePartOf(char conversion) {
    switch (conversion) {
        case 'd':
        case 'e':
            return DatePart::Day;
        case 'm':
        case 'b':
        case 'h':
        case 'B':
            return DatePart::Month;
        case 'y':
        case 'Y':
            return DatePart::Year;
        default:
            return DatePart::None;
    }
}

bool IsHour(char conversion) {
    return conversion == 'H' || conversion == 'I' || conversion == 'k' || conversion == 'l';
}

// The literal between the first conversion that passes the test and the conversion after it.
template <class Test>
std::string SeparatorAfter(const std::vector<PictureToken>& tokens, Test is_field) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].conversion == 0 || !is_field(tokens[i].conversion)) continue;
        // The literal counts only between two conversions: "%d.%m.%Y" gives ".", while "%d%m"
        // gives nothing. Text after the last conversion is no separator.
        if (i + 2 < tokens.size() && tokens[i + 1].conversion == 0 && tokens[i + 2].conversion != 0)
            return tokens[i + 1].literal;
        // The first matching field settles the answer; later fields are not searched for a
        // separator.
        return {};
    }
    return {};
}

// The first day, month or year decides: "%d.%m.%Y" gives "1", "%Y-%m-%d" gives "2" and "%m/%d/%Y"
// gives "0". A weekday in front is passed over, and a picture without date parts gives an empty
// text.
std::string DateOrder(const std::vector<PictureToken>& tokens) {
    for (const PictureToken& token : tokens) {
        switch (DatePartOf(token.conversion)) {
            case DatePart::Day:
                return "1";
            case DatePart::Year:
                return "2";
            case DatePart::Month:
                return "0";
            case DatePart::None:
                break;
        }
    }
    return {};
}

// The picture in the notation of the regional settings: "%d.%m.%Y" gives "dd.MM.yyyy".
std::string DatePicture(const std::vector<PictureToken>& tokens) {
    std::string picture;
    for (const PictureToken& token : tokens) {
        switch (token.conversion) {
            case 0:
                picture += token.literal;
                break;
            case 'd':
                picture += "dd";
                break;
            case 'e':
                picture += "d";
                break;
            case 'm':
                picture += "MM";
                break;
            case 'b':
            case 'h':
                picture += "MMM";
                break;
            case 'B':
                picture += "MMMM";
                break;
            case 'y':
                picture += "yy";
                break;
            case 'Y':
                picture += "yyyy";
                break;
            case 'a':
                picture += "ddd";
                break;
            case 'A':
                picture += "dddd";
                break;
            // A conversion without a counterpart is left out, while the literals around it stay.
            default:
                break;
        }
    }
    return picture;
}

bool TwelveHourClock(const std::vector<PictureToken>& tokens) {
    // "%r" is recognized as well, because Tokens has already expanded it to "%I:%M:%S %p".
    for (const PictureToken& token : tokens)
        if (token.conversion == 'I' || token.conversion == 'l' || token.conversion == 'p' ||
            token.conversion == 'P')
            return true;
    return false;
}

// These wide and narrow spaces have no place in ISO-8859-1. Some locales group thousands with
// U+202F, and SingleByteText turns it into the no-break space 0xA0 instead of giving up the
// answer.
bool IsUnicodeSpace(std::uint32_t code_point) {
    return (code_point >= 0x2000 && code_point <= 0x200A) || code_point == 0x202F ||
           code_point == 0x205F || code_point == 0x3000;
}

// The text in ISO-8859-1; nothing for an empty text or a character without a single-byte form.
std::optional<std::string> SingleByteText(std::string_view text, bool utf8) {
    // Empty counts as no answer, so the callers use their fallback.
    if (text.empty()) return std::nullopt;
    if (!utf8) return std::string(text);
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // The lead byte tells the length of the sequence. 0 marks a continuation byte (0x80 to
        // 0xBF) in lead position; like a sequence cut off at the end, it makes the whole text
        // unanswered.
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (length == 0 || i + length > text.size()) return std::nullopt;
        // The mask keeps the payload bits of the lead byte: for length 2, 0x7F shifted right by 2
        // is 0x1F. The bytes C2 A0 give 2, then 2 * 64 + 0x20 = 0xA0.
        std::uint32_t code_point = lead & (0x7Fu >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            code_point = (code_point << 6) | (next & 0x3Fu);
        }
        i += length;
        // The lower bound also turns away overlong forms: C1 81 decodes to 0x41, which belongs in
        // one byte, and is refused.
        if (code_point >= 0x80 && code_point <= 0xFF)
            out += static_cast<char>(code_point);
        else if (IsUnicodeSpace(code_point))
            out += '\xA0';
        else
            return std::nullopt;
    }
    return out;
}

// A locale without a 12-hour clock answers its designators with an empty text.
std::optional<std::string> DesignatorText(std::string_view text, bool utf8) {
    // Unlike SingleByteText, an empty text is an answer here, so no English designator is put in
    // its place.
    return text.empty() ? std::optional<std::string>(std::string()) : SingleByteText(text, utf8);
}

}  // namespace

std::optional<LocaleFacts> ProcessLocaleFacts() {
    // The empty name selects the locale from the environment. A separate locale object is used so
    // that the process's global locale stays untouched. Creation fails when the environment names
    // a locale that is not installed.
    locale_t locale = ::newlocale(LC_CTYPE_MASK | LC_NUMERIC_MASK | LC_TIME_MASK, "", locale_t{});
    if (locale == locale_t{}) return std::nullopt;
    LocaleFacts facts;
    // The texts belong to the locale object, so they are fetched before it is freed.
    facts.decimal_point = ::nl_langinfo_l(RADIXCHAR, locale);
    facts.thousands_sep = ::nl_langinfo_l(THOUSEP, locale);
    facts.date_format = ::nl_langinfo_l(D_FMT, locale);
    facts.time_format = ::nl_langinfo_l(T_FMT, locale);
    facts.am = ::nl_langinfo_l(AM_STR, locale);
    facts.pm = ::nl_langinfo_l(PM_STR, locale);
    facts.utf8 = text::EqualsNoCase(::nl_langinfo_l(CODESET, locale), "UTF-8");
    ::freelocale(locale);
    return facts;
}

std::optional<std::string> LocaleText(const LocaleFacts& facts, LocaleItem item) {
    // The pictures are parsed inside the case that needs them, so asking for a separator alone
    // does not parse both.
    const auto date = [&] { return Tokens(facts.date_format); };
    const auto time = [&] { return Tokens(facts.time_format); };
    switch (item) {
        case LocaleItem::DecimalSeparator:
            return SingleByteText(facts.decimal_point, facts.utf8);
        case LocaleItem::ThousandsSeparator:
            return SingleByteText(facts.thousands_sep, facts.utf8);
        case LocaleItem::FractionalDigits:
            // No digit count is answered, so ApplyRegionalSettings settles on its 2 decimals.
            return std::nullopt;
        case LocaleItem::DateSeparator:
            return SingleByteText(
                SeparatorAfter(date(), [](char c) { return DatePartOf(c) != DatePart::None; }),
                facts.utf8);
        case LocaleItem::TimeSeparator:
            return SingleByteText(SeparatorAfter(time(), IsHour), facts.utf8);
        case LocaleItem::ShortDateFormat:
            return SingleByteText(DatePicture(date()), facts.utf8);
        case LocaleItem::ShortDateOrder:
            // The order is a plain ASCII digit and needs no decoding; the call serves to turn an
            // empty order into no answer.
            return SingleByteText(DateOrder(date()), false);
        case LocaleItem::TimeFormat:
            if (facts.time_format.empty()) return std::nullopt;
            // "0" stands for a 12-hour clock and "1" for a 24-hour clock; ApplyRegionalSettings
            // reads 0 as AMPM on.
            return TwelveHourClock(time()) ? "0" : "1";
        case LocaleItem::MorningDesignator:
            return DesignatorText(facts.am, facts.utf8);
        case LocaleItem::AfternoonDesignator:
            return DesignatorText(facts.pm, facts.utf8);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// SetInternational

namespace {

// The installed query; with a replacement, installs that and returns the one before.
LocaleQuery ExchangeLocaleQuery(LocaleQuery* replacement) {
    // Statics inside the function are created at its first call, so a query can be installed even
    // while other files' static objects are still being set up. The caller gets a copy and runs it
    // outside the lock.
    static std::mutex lock;
    static LocaleQuery installed;
    std::lock_guard guard(lock);
    LocaleQuery current = installed;
    if (replacement != nullptr) installed = std::move(*replacement);
    return current;
}

const Symbol kWindowsMode("Windows");
const Symbol kBinaryMode("Binary");
const Symbol kClassicMode("Classic");

// Reverses what the two apply functions store in INTERNATIONAL: 1 is regional, 2 is binary, and
// any other value counts as classic.
Symbol ModeSymbol(std::int64_t international_mode) {
    if (international_mode == 1) return kWindowsMode;
    if (international_mode == 2) return kBinaryMode;
    return kClassicMode;
}

// The first character of an answered item, else the fallback.
std::string FirstCharacter(const std::optional<std::string>& answer, std::string_view fallback) {
    // Settings such as DECIMAL take one character. Answers from LocaleText are single-byte, so the
    // first byte is a whole character.
    return answer && !answer->empty() ? answer->substr(0, 1) : std::string(fallback);
}

// An answered designator, even an empty one, gets a leading space.
std::string Designator(const std::optional<std::string>& answer, std::string_view fallback) {
    // "AM" becomes " AM" and an empty answer becomes a single space; the fallback already carries
    // its own space.
    return answer ? " " + *answer : std::string(fallback);
}

std::string RegionalDateFormat(int order, const std::string& separator,
                               const std::string& picture) {
    // The picture arrives in upper case, so "dd.MM.yyyy" is found as "YYYY". Only the year's width
    // is taken from it; day and month get two places even where the locale shows a month name.
    // With order 1 and "." the result is "DD.MM.YYYY".
    const std::string year = text::At("YYYY", picture) > 0 ? "YYYY" : "YY";
    if (order == 1) return "DD" + separator + "MM" + separator + year;
    if (order == 2) return year + separator + "MM" + separator + "DD";
    return "MM" + separator + "DD" + separator + year;
}

// Each item has its own fallback, so a locale that answers only some of them still gives a
// complete set. Without any answers the outcome is the month-first "MM/DD/YY", a 12-hour clock and
// 2 decimals.
void ApplyRegionalSettings(const LocaleQuery& query) {
    SetSetting("INTERNATIONAL", 1);
    SetSetting("DECIMAL", FirstCharacter(query(LocaleItem::DecimalSeparator), "."));
    SetSetting("THOUSAND", FirstCharacter(query(LocaleItem::ThousandsSeparator), ","));
    SetSetting("TIMESEP", FirstCharacter(query(LocaleItem::TimeSeparator), ":"));
    const auto time_format = query(LocaleItem::TimeFormat);
    // Without a time format the 12-hour clock is assumed, matching the " am" and " pm" fallbacks
    // below.
    SetSetting("AMPM", !time_format || TextValue(*time_format) == 0);
    SetSetting("AMEXT", Designator(query(LocaleItem::MorningDesignator), " am"));
    SetSetting("PMEXT", Designator(query(LocaleItem::AfternoonDesignator), " pm"));
    const auto order = query(LocaleItem::ShortDateOrder);
    const int date_order = order ? TextValueAs<int>(*order) : 0;
    const std::string date_separator = FirstCharacter(query(LocaleItem::DateSeparator), "/");
    const auto picture = query(LocaleItem::ShortDateFormat);
    const std::string date_picture =
        picture && !picture->empty() ? text::Upper(*picture) : "mm/dd/yy";
    const auto digits = query(LocaleItem::FractionalDigits);
    const int decimals = digits ? TextValueAs<int>(*digits) : 2;
    SetSetting("DATEFORMAT", RegionalDateFormat(date_order, date_separator, date_picture));
    SetSetting("DECIMALS", decimals);
    SetSetting("COLLATION", 1);
    SetSetting("CENTURY", true);
    SetSetting("EPOCH", 1910);
}

// The mode is 2 for binary or 0 for classic, and goes into both COLLATION and INTERNATIONAL, where
// ModeSymbol finds it again. EPOCH is not touched, so a value set by the regional mode stays.
void ApplyFixedDefaults(int mode) {
    SetSetting("DECIMAL", ".");
    SetSetting("THOUSAND", ",");
    SetSetting("TIMESEP", ":");
    SetSetting("AMPM", false);
    SetSetting("AMEXT", "");
    SetSetting("PMEXT", "");
    SetSetting("DATEFORMAT", "MM/DD/YY");
    SetSetting("DECIMALS", 2);
    SetSetting("COLLATION", mode);
    SetSetting("INTERNATIONAL", mode);
    SetSetting("CENTURY", false);
}

// The block does not return to the code that raised the error but jumps to the recovery point, so
// it may be installed only where a RecoveryScope runs the work.
Value UnwindingErrorBlock() {
    return Value(MakeCodeBlock(
        [](const Array& args) -> Value { UnwindToRecoveryPoint(Arg(args, 1).As<Error>()); }));
}

}  // namespace

LocaleQuery SetLocaleQuery(LocaleQuery query) {
    // The previous query is returned so that a caller can put it back. Installing an empty one
    // makes SetInternational read the process locale again.
    return ExchangeLocaleQuery(&query);
}

void RaiseInternationalError(const Value& mode) {
    auto record = std::make_shared<Error>();
    record->SubSystem = "International";
    record->GenCode = gencode::kUnsupported;
    record->CanDefault = true;
    record->Arg = ValueToText(mode);
    record->Throw();
}

Symbol SetInternational(const Value& mode) {
    // Read before anything is changed, because it is the result on every path. A nil mode only
    // asks for it.
    const Symbol previous = ModeSymbol(GetSetting("INTERNATIONAL").AsInt());
    if (mode.IsNil()) return previous;
    // Anything but a symbol becomes a default symbol, which matches none of the three modes and so
    // ends in the error below.
    const Symbol requested = mode.IsSymbol() ? mode.AsSymbol() : Symbol();
    if (requested != kWindowsMode && requested != kBinaryMode && requested != kClassicMode) {
        // Raised before the temporary block is installed, so the program's own error block sees
        // it. If that block returns, the settings are left as they were.
        RaiseInternationalError(mode);
        return previous;
    }

    LocaleQuery query = ExchangeLocaleQuery(nullptr);
    // Declared outside the condition because the query holds a reference to it and is run further
    // down.
    std::optional<LocaleFacts> facts;
    if (!query) {
        // Read once for the whole call, so the separators, pictures and designators come from the
        // same locale. Without a locale each item goes unanswered and the fallbacks apply.
        facts = ProcessLocaleFacts();
        query = [&facts](LocaleItem item) -> std::optional<std::string> {
            return facts ? LocaleText(*facts, item) : std::nullopt;
        };
    }

    // The temporary block serves this thread only: an error raised meanwhile on another thread
    // finds no recovery point of ours there.
    const ThreadErrorBlock local_block(UnwindingErrorBlock());
    RecoveryScope scope;
    // An error raised while a setting is written ends the run here: the remaining settings are
    // skipped, those already written stay, and the caller still gets the previous mode.
    scope.Run([&] {
        if (requested == kWindowsMode)
            ApplyRegionalSettings(query);
        else
            ApplyFixedDefaults(requested == kBinaryMode ? 2 : 0);
    });
    return previous;
}

namespace {

// Wraps the call because a startup step takes no argument, and drops the returned mode.
void SetRegionalFormats() {
    SetInternational(kWindowsMode);
}

// Only registers the step during static initialization; the settings are written later, when
// startup reaches this rank.
const bool kRegionalFormatsStep =
    RegisterStartupStep(StartupRank::RegionalFormats, "regional formats", &SetRegionalFormats);

}  // namespace

}  // namespace tessel
