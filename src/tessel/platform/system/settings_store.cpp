#include "tessel/platform/system/settings_store.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tessel/platform/system/system.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel::platform {

namespace {

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// "[name]" gives the section name.
bool SectionHeader(std::string_view line, std::string_view& name) {
    const std::string_view trimmed = text::TrimWhite(line);
    if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') return false;
    name = text::TrimWhite(trimmed.substr(1, trimmed.size() - 2));
    return true;
}

bool ValueLine(std::string_view line, std::string_view& name, std::string_view& value) {
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    name = text::TrimWhite(line.substr(0, equals));
    value = text::TrimWhite(line.substr(equals + 1));
    return true;
}

std::vector<std::string_view> Lines(std::string_view content) {
    std::vector<std::string_view> lines;
    while (!content.empty()) {
        const std::size_t newline = content.find('\n');
        std::string_view line = content.substr(0, newline);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        content.remove_prefix(newline == std::string_view::npos ? content.size() : newline + 1);
    }
    return lines;
}

bool ValidName(std::string_view name) {
    return !text::TrimWhite(name).empty() && name.find_first_of("\r\n=]") == std::string_view::npos;
}

// Writes beside the file and renames, so that a reader never sees half a file.
bool ReplaceFile(const std::string& path, const std::string& content) {
    std::error_code ignored;
    const std::filesystem::path target(path);
    if (target.has_parent_path())
        std::filesystem::create_directories(target.parent_path(), ignored);
    const std::string temporary = path + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out.flush()) {
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

SettingsStore::SettingsStore(std::string path) : path_(std::move(path)) {}

SettingsStore SettingsStore::Default() {
    return SettingsStore(SettingsFilePath());
}

std::string SettingsStore::Read(std::string_view section, std::string_view name) const {
    const std::string content = ReadWholeFile(path_);
    bool in_section = false;
    for (const std::string_view line : Lines(content)) {
        std::string_view found_name, value;
        if (SectionHeader(line, found_name))
            in_section = text::EqualsNoCase(found_name, text::TrimWhite(section));
        else if (in_section && ValueLine(line, found_name, value) &&
                 text::EqualsNoCase(found_name, text::TrimWhite(name)))
            return std::string(value);
    }
    return {};
}

bool SettingsStore::Write(std::string_view section, std::string_view name,
                          std::string_view value) const {
    if (!ValidName(section) || !ValidName(name) ||
        value.find_first_of("\r\n") != std::string_view::npos)
        return false;
    const std::string content = ReadWholeFile(path_);
    const std::string assignment =
        std::string(text::TrimWhite(name)) + "=" + std::string(text::TrimWhite(value)) + "\n";
    std::string out;
    bool in_section = false, section_seen = false, written = false;
    for (const std::string_view line : Lines(content)) {
        std::string_view found_name, found_value;
        if (SectionHeader(line, found_name)) {
            if (in_section && !written) {
                out += assignment;
                written = true;
            }
            in_section = text::EqualsNoCase(found_name, text::TrimWhite(section));
            section_seen = section_seen || in_section;
        } else if (in_section && !written && ValueLine(line, found_name, found_value) &&
                   text::EqualsNoCase(found_name, text::TrimWhite(name))) {
            out += assignment;
            written = true;
            continue;
        }
        out += line;
        out += '\n';
    }
    if (!written) {
        if (!section_seen) {
            out += '[';
            out += text::TrimWhite(section);
            out += "]\n";
        }
        out += assignment;
    }
    return ReplaceFile(path_, out);
}

std::string SettingsFilePath() {
    std::string path = EnvironmentVariable("TESSEL_SETTINGS_FILE");
    if (!path.empty()) return path;
    const std::string config = EnvironmentVariable("XDG_CONFIG_HOME");
    if (!config.empty()) return config + "/tessel/settings.ini";
    return EnvironmentVariable("HOME") + "/.config/tessel/settings.ini";
}

std::string RegistrySetting(std::string_view section, std::string_view name) {
    return SettingsStore::Default().Read(section, name);
}

bool SetRegistrySetting(std::string_view section, std::string_view name, std::string_view value) {
    return SettingsStore::Default().Write(section, name, value);
}

}  // namespace tessel::platform
