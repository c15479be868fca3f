#pragma once
// The settings store: a small INI file of sections and named text values, standing in for the
// registry's settings area. Its path is $TESSEL_SETTINGS_FILE, else
// $XDG_CONFIG_HOME/tessel/settings.ini, else ~/.config/tessel/settings.ini.

#include <string>
#include <string_view>

namespace tessel::platform {

class SettingsStore {
  public:
    explicit SettingsStore(std::string path);
    // The store at the path the environment gives.
    static SettingsStore Default();

    const std::string& Path() const { return path_; }
    // The stored text; empty when the file, the section or the value is absent. Section and
    // value names compare without regard to case.
    std::string Read(std::string_view section, std::string_view name) const;
    // Stores the text, replacing the file as a whole. Writers are serialized, within the process
    // and across processes (a lock on "<file>.lock" beside it), so that no write is lost; true
    // only when the new file is on disk. False when a name is empty or holds a line end, "=" or
    // "]", when the text holds a line end, or when the file cannot be written.
    bool Write(std::string_view section, std::string_view name, std::string_view value) const;

  private:
    std::string path_;
};

// The path of the program's settings file.
std::string SettingsFilePath();

// The registry settings area of the program: the stored text, empty when absent.
std::string RegistrySetting(std::string_view section, std::string_view name);
bool SetRegistrySetting(std::string_view section, std::string_view name, std::string_view value);

}  // namespace tessel::platform
