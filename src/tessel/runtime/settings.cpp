/*
 * Keeps one program-wide ProgramSettings behind a mutex and gives access to it as a whole or by
 * name. A table maps each name to a member pointer, whose type decides how a setting is turned
 * into a Value and which kind of Value it accepts.
 */
#include "tessel/runtime/settings.hpp"

#include <unistd.h>

#include <array>
#include <climits>
#include <mutex>
#include <variant>

#include "tessel/runtime/text.hpp"

namespace tessel {

namespace {

using Member =
    std::variant<bool ProgramSettings::*, int ProgramSettings::*, std::string ProgramSettings::*>;

struct NamedSetting {
    std::string_view name;
    Member member;
};

// The size must match the number of entries: a slot left over would hold an empty name and a null
// member pointer.
constexpr std::array<NamedSetting, 16> kNamedSettings{{
    {"BEEP", &ProgramSettings::beep_on_error},
    {"ERRORLOG", &ProgramSettings::log_errors},
    {"DEFAULTDIR", &ProgramSettings::default_directory},
    {"DEFAULTPATH", &ProgramSettings::default_path},
    {"DECIMAL", &ProgramSettings::decimal_separator},
    {"THOUSAND", &ProgramSettings::thousands_separator},
    {"TIMESEP", &ProgramSettings::time_separator},
    {"AMPM", &ProgramSettings::twelve_hour_clock},
    {"AMEXT", &ProgramSettings::am_suffix},
    {"PMEXT", &ProgramSettings::pm_suffix},
    {"DATEFORMAT", &ProgramSettings::date_format},
    {"DECIMALS", &ProgramSettings::decimals},
    {"COLLATION", &ProgramSettings::collation},
    {"INTERNATIONAL", &ProgramSettings::international_mode},
    {"CENTURY", &ProgramSettings::century},
    {"EPOCH", &ProgramSettings::epoch},
}};

const NamedSetting* FindSetting(std::string_view name) {
    for (const NamedSetting& setting : kNamedSettings)
        if (text::EqualsNoCase(setting.name, name)) return &setting;
    return nullptr;
}

struct Store {
    std::mutex lock;
    ProgramSettings settings;
};

Store& TheStore() {
    static Store store;
    return store;
}

Value Read(const ProgramSettings& settings, const Member& member) {
    return std::visit([&](auto field) { return Value(settings.*field); }, member);
}

void Write(ProgramSettings& settings, const Member& member, const Value& value) {
    if (auto* flag = std::get_if<bool ProgramSettings::*>(&member)) {
        // The variant yields a pointer to the stored member pointer, hence the double dereference.
        // Here and below, a value of another kind is silently dropped.
        if (value.IsLogical()) settings.** flag = value.AsBool();
    } else if (auto* number = std::get_if<int ProgramSettings::*>(&member)) {
        // The range is checked before narrowing, so 3000000000 leaves a 32-bit setting unchanged
        // instead of wrapping.
        if (value.IsNumber() && value.AsInt() >= INT_MIN && value.AsInt() <= INT_MAX)
            settings.** number = static_cast<int>(value.AsInt());
    } else if (auto* text = std::get_if<std::string ProgramSettings::*>(&member)) {
        if (value.IsString()) settings.** text = value.AsString();
    }
}

}  // namespace

ProgramSettings Settings() {
    Store& store = TheStore();
    std::lock_guard guard(store.lock);
    return store.settings;
}

void SetSettings(const ProgramSettings& settings) {
    Store& store = TheStore();
    std::lock_guard guard(store.lock);
    // This also overwrites whatever changed since the caller took its copy; SetSetting touches a
    // single member.
    store.settings = settings;
}

Value GetSetting(std::string_view name) {
    const NamedSetting* setting = FindSetting(name);
    if (setting == nullptr) return {};
    Store& store = TheStore();
    std::lock_guard guard(store.lock);
    return Read(store.settings, setting->member);
}

Value SetSetting(std::string_view name, const Value& value) {
    const NamedSetting* setting = FindSetting(name);
    if (setting == nullptr) return {};
    Store& store = TheStore();
    std::lock_guard guard(store.lock);
    // Read and written under one lock, so the value returned is exactly the one in force before,
    // even when the new value is then rejected.
    Value previous = Read(store.settings, setting->member);
    Write(store.settings, setting->member, value);
    return previous;
}

std::string WorkingDirectory() {
    const ProgramSettings settings = Settings();
    std::string dir = settings.default_directory;
    if (dir.empty()) {
        const std::string_view path = text::Trim(settings.default_path);
        // Without a separator the whole path is the first entry. "/data ; /work" gives "/data",
        // while ";/work" has an empty first entry and falls through to the process's directory.
        dir = std::string(text::Trim(path.substr(0, path.find_first_of(";,"))));
    }
    if (dir.empty()) {
        std::array<char, PATH_MAX> buffer{};
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) dir = buffer.data();
    }
    // A closing backslash also counts as a separator and gets no slash added. If getcwd failed,
    // the empty text becomes "/".
    if (dir.empty() || (dir.back() != '/' && dir.back() != '\\')) dir += '/';
    return dir;
}

}  // namespace tessel
