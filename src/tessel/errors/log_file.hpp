#pragma once
// LogFile: a program's own log. Its name comes from a given name or from the program file's
// name, optionally in the web server's log directory; construction starts the file fresh
// (keeping a backup of the old one) or appends to it. Error-record dumps and debug lines are
// appended; debug lines go to the debugger output channel when no file can be used.

#include <string>
#include <string_view>

#include "tessel/runtime/error.hpp"
#include "tessel/runtime/value.hpp"

namespace tessel {

// How OpenLogWithRetry opens a file: an existing file for reading and writing, every write
// going to its end; created (an existing one emptied); or created only when it does not exist.
enum class LogOpenMode { ReadWrite, Create, CreateNew };

// Opens the file, with up to 10 attempts while a failure is a sharing or lock violation (one
// that set the network-error flag), 1 millisecond apart. Such a failure goes to the error block
// as an open error (GenCode 21, OsCode 32 or 33, CanDefault) the way the run-time reports it.
// The descriptor, or the invalid handle (all bits set). The caller closes it.
int OpenLogWithRetry(const std::string& name, LogOpenMode mode);

// The text up to and including the last "/" or "\\"; the whole path when it has none.
std::string FileDirectory(std::string_view path);

// The web server's log directory: the settings store's "LogFileDirectory" in the section
// "SYSTEM\CurrentControlSet\Services\W3SVC\Parameters". "%SystemRoot%" (letter case ignored)
// and what precedes it are replaced by the environment variable SystemRoot, or the system root
// "/" when it is unset. An empty value gives the system's log directory: Linux has no
// "LogFiles" folder under a system directory, and its web servers keep their logs under it.
std::string WebServerLogDirectory();
inline constexpr std::string_view kWebServerParametersKey =
    "SYSTEM\\CurrentControlSet\\Services\\W3SVC\\Parameters";
inline constexpr std::string_view kWebServerLogDirectoryValue = "LogFileDirectory";
inline constexpr std::string_view kSystemLogDirectory = "/var/log";

class LogFile : public Object {
  public:
    // name: a string, optional (default the program file's name); server_placement: a logical,
    // optional (default false); append: a logical, optional (default true).
    explicit LogFile(const Value& name = {}, const Value& server_placement = {},
                     const Value& append = {});

    const std::string& FName() const { return fname_; }
    const std::string& FName(const Value& v);
    const std::string& BackupName() const { return backup_name_; }
    const std::string& BackupName(const Value& v);
    // FName before its last "/" or "\\"; the whole FName when it has none.
    std::string LogPath() const;
    const std::string& ServerPath() const { return server_path_; }
    bool Log2File() const { return log_to_file_; }
    bool Log2File(const Value& v);
    bool Append() const { return append_; }
    bool Append(const Value& v);

    // Appends the dump of an error record (banner, version, date and time, field dump) to the
    // file, whatever Log2File says; does nothing when the file cannot be opened.
    LogFile& DumpError(const Error& record);
    // Appends the text as one line to the file when Log2File is set (true when bytes were
    // written), else sends it to the debugger output channel (true when it is not empty).
    bool DebugMsg(std::string_view text);

  private:
    // Creates the file, or backs up and empties it, or checks that it can be opened; sets
    // Log2File from the outcome.
    void OpenAtConstruction();

    std::string fname_;
    std::string backup_name_;
    std::string server_path_;
    bool log_to_file_ = false;
    bool append_ = true;
};

}  // namespace tessel
