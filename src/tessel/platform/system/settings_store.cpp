/*
 * Keeps named settings in an INI-style text file of "[section]" headers and "name=value" lines.
 * Nothing is cached: each Read or Write loads the file anew and walks it line by line. Write works
 * under a lock shared by threads and processes, rebuilds the whole text with one assignment
 * changed or added, and swaps the new file in by rename. Read takes no lock, since the swap shows
 * it either the old file or the new one. The free functions at the end apply this to the default
 * path, which comes from the environment.
 */
#include "tessel/platform/system/settings_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "tessel/platform/system/system.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel::platform {

namespace {

// A missing file gives empty text, so Read finds nothing and Write starts a new file.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// "[name]" gives the section name.
bool SectionHeader(std::string_view line, std::string_view& name) {
    const std::string_view trimmed = text::TrimWhite(line);
    // The size test comes first because front() and back() need a non-empty view. "[]" passes,
    // with an empty name.
    if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') return false;
    name = text::TrimWhite(trimmed.substr(1, trimmed.size() - 2));
    return true;
}

bool ValueLine(std::string_view line, std::string_view& name, std::string_view& value) {
    // Only the first equals sign splits the line: "url = a=b" gives the name "url" and the value
    // "a=b".
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    name = text::TrimWhite(line.substr(0, equals));
    value = text::TrimWhite(line.substr(equals + 1));
    return true;
}

// The views point into `content`, which must outlive them. "a\r\n\nb" gives "a", an empty line and
// "b"; a newline at the very end adds no extra line.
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

// Used for section and setting names alike. A line break would split the line, an equals sign
// would move the point where ValueLine cuts, and a closing bracket could be confused with the end
// of a header.
bool ValidName(std::string_view name) {
    return !text::TrimWhite(name).empty() && name.find_first_of("\r\n=]") == std::string_view::npos;
}

// Serializes the writers of a store file: a mutex within the process and an exclusive lock on
// "<file>.lock" beside it across processes (the file itself is replaced by each write, so a lock
// on it would not outlive the write).
class WriterLock {
  public:
    explicit WriterLock(const std::string& path) : in_process_(ProcessLock()) {
        const std::string lock_path = path + ".lock";
        do {
            // Close-on-exec matters here: a started program that inherited the descriptor would
            // keep the lock held after this process closed it. The lock file is left in place
            // afterwards, because removing it could let two writers lock different files of the
            // same name.
            fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) return;
        int locked;
        do {
            locked = ::flock(fd_, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            ::close(fd_);
            // Makes Held() false and keeps the destructor from closing the descriptor twice.
            fd_ = -1;
        }
    }
    ~WriterLock() {
        if (fd_ >= 0) ::close(fd_);  // closing lets go of the lock
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
    bool Held() const { return fd_ >= 0; }

  private:
    static std::mutex& ProcessLock() {
        // One mutex for all stores in the process, whatever their paths.
        static std::mutex lock;
        return lock;
    }
    // Declared before the descriptor so that it is locked first and released last, after the
    // destructor body has let go of the file lock.
    std::lock_guard<std::mutex> in_process_;
    int fd_ = -1;
};

// Writes a fresh file beside the target (a unique name, so that no other writer shares it),
// flushes it to the disk and renames it over the target: a reader never sees half a file, and a
// write reported as done is there. An existing file keeps its permissions.
bool ReplaceFile(const std::string& path, const std::string& content) {
    // mkostemp replaces the six X's in place, so the string then holds the real name. Staying in
    // the target's folder keeps both on one file system, which an atomic rename requires.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    struct stat existing {};
    // mkostemp creates the file readable by its owner only, so the mode has to be set explicitly.
    // fchmod ignores the umask: a new store gets exactly 0644.
    const mode_t mode = ::stat(path.c_str(), &existing) == 0 ? existing.st_mode & 07777 : 0644;
    const bool written = ::fchmod(fd, mode) == 0 && WriteAll(fd, content) && ::fsync(fd) == 0;
    // close comes first in the condition so that the descriptor is released whatever happened
    // before. The rename runs only if every earlier step succeeded; otherwise the target stays
    // untouched.
    if (::close(fd) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

SettingsStore::SettingsStore(std::string path) : path_(std::move(path)) {}

SettingsStore SettingsStore::Default() {
    return SettingsStore(SettingsFilePath());
}

// The first match wins, and sections repeated under the same name are searched as one. A missing
// setting and an empty value both give an empty string.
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
    // A folder that cannot be created needs no handling of its own: opening the lock file in it
    // then fails, and Write returns false.
    std::error_code ignored;
    const std::filesystem::path target(path_);
    if (target.has_parent_path())
        std::filesystem::create_directories(target.parent_path(), ignored);
    const WriterLock lock(path_);
    if (!lock.Held()) return false;
    // Read only once the lock is held; an earlier copy could miss another writer's change and undo
    // it.
    const std::string content = ReadWholeFile(path_);
    const std::string assignment =
        std::string(text::TrimWhite(name)) + "=" + std::string(text::TrimWhite(value)) + "\n";
    std::string out;
    bool in_section = false, section_seen = false, written = false;
    for (const std::string_view line : Lines(content)) {
        std::string_view found_name, found_value;
        if (SectionHeader(line, found_name)) {
            // The section ends without the setting, so it is added before the next header. With
            // "[A]", "x=1", "[B]", writing z=3 to A gives "[A]", "x=1", "z=3", "[B]". If A appears
            // again later, the first A still gets the line, which is the one Read finds first.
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
        // Other lines are kept as they are, comments and blank lines included, except that CRLF
        // endings become plain newlines.
        out += line;
        out += '\n';
    }
    // Either the section is the last in the file, so that appending lands inside it, or it does
    // not exist yet and needs its header first.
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

// The first variable that is not empty decides. With only HOME set to "/home/u" the result is
// "/home/u/.config/tessel/settings.ini".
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
