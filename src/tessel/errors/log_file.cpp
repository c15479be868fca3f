/*
 * Keeps a program's own log file: works out its name, starts the file and appends error dumps and
 * debug lines. Construction derives the name, then creates, appends to or backs up and empties the
 * file, and closes it again. Later writes open the file anew by its current name and close it
 * afterwards, so no descriptor is held between calls and a changed name counts from the next write
 * on. Sharing and lock failures are raised inside the open itself; the network-error flag then
 * tells the retry loop whether another attempt makes sense.
 */
#include "tessel/errors/log_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "tessel/errors/error_report.hpp"
#include "tessel/platform/system/settings_store.hpp"
#include "tessel/platform/system/system.hpp"
#include "tessel/runtime/convert.hpp"
#include "tessel/runtime/debug_output.hpp"
#include "tessel/runtime/registry.hpp"
#include "tessel/runtime/text.hpp"

namespace tessel {

namespace {

constexpr int kOpenAttempts = 10;
constexpr std::string_view kSystemRootMarker = "%SystemRoot%";

// Position (1-based) of the last "/" or "\\", 0 when there is none.
std::size_t LastSeparator(std::string_view path) {
    // The 0-based find result becomes a 1-based position, so 0 is free to mean "none" and the
    // result doubles as the length of the directory part: "logs/app.log" gives 5.
    const std::size_t at = path.find_last_of("/\\");
    return at == std::string_view::npos ? 0 : at + 1;
}

// Position of the dot that starts the file name's extension: the last dot after the last
// separator, 0 when the file name has none (a dot in a directory name does not count).
std::size_t ExtensionDot(std::string_view path) {
    // For "a.b/c" the dot is at 2 and the separator at 4, so the answer is 0. Without dot and
    // separator both are 0, and the strict comparison still gives 0.
    const std::size_t dot = text::RAt(".", path);
    return dot > LastSeparator(path) ? dot : 0;
}

// The sharing and lock failures of an open, as the system numbers them.
std::optional<std::uint32_t> SharingFailure(int error_number) {
    // Only these errors are raised to the error block. Others, such as a missing file or EEXIST,
    // just come back in the attempt, which lets OpenAtConstruction treat an existing file as a
    // normal case.
    switch (error_number) {
        case EBUSY:
        case ETXTBSY:
            return oscode::kSharingViolation;
        case EAGAIN:
            return oscode::kLockViolation;
        default:
            return std::nullopt;
    }
}

void RaiseOpenError(const std::string& name, LogOpenMode mode, std::uint32_t os_code,
                    int error_number) {
    const ErrorPtr record =
        RuntimeErrorRecord(gencode::kOpen, mode == LogOpenMode::ReadWrite ? "FOPEN" : "FCREATE",
                           std::strerror(error_number));
    record->OsCode = os_code;
    record->CanDefault = true;
    record->FileName = name;
    // Each attempt reports its own failure, so the count is 1 even in the middle of a retry loop.
    record->Tries = 1;
    record->Throw();
}

struct OpenAttempt {
    int handle = kInvalidFileHandle;
    int error_number = 0;  // of a failed attempt
    bool flagged = false;  // the failure set the network-error flag
};

// CreateNew fails with EEXIST on an existing file, which OpenAtConstruction relies on. ReadWrite
// has no O_CREAT, so it never brings a missing file into being; its O_APPEND puts each write at
// the current end even when another process has written meanwhile. O_CLOEXEC keeps the descriptor
// from programs started by this one.
int OpenFlags(LogOpenMode mode) {
    switch (mode) {
        case LogOpenMode::Create:
            return O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
        case LogOpenMode::CreateNew:
            return O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC;
        case LogOpenMode::ReadWrite:
            break;
    }
    return O_RDWR | O_APPEND | O_CLOEXEC;
}

// One open. The network-error flag is cleared for the attempt so that only this failure can
// set it; a flag set before stays set.
OpenAttempt OpenOnce(const std::string& name, LogOpenMode mode) {
    const bool flag_before = NetworkErrorFlag();
    SetNetworkErrorFlag(false);
    OpenAttempt attempt;
    attempt.handle = ::open(name.c_str(), OpenFlags(mode), 0666);
    if (attempt.handle < 0) {
        // errno is saved at once, because later calls may overwrite it.
        const int error_number = errno;
        attempt.handle = kInvalidFileHandle;
        attempt.error_number = error_number;
        if (const auto os_code = SharingFailure(error_number))
            RaiseOpenError(name, mode, *os_code, error_number);
        // Read only after the raise, since reporting the failure is what may set the flag.
        attempt.flagged = NetworkErrorFlag();
    }
    // A flag that was set before survives a successful open, and a new failure adds to it; only
    // when both are false does it end up cleared.
    SetNetworkErrorFlag(flag_before || attempt.flagged);
    return attempt;
}

// Owns a descriptor and closes it.
class OpenFile {
  public:
    explicit OpenFile(int handle) : handle_(handle) {}
    // Copying is ruled out because two owners would close the same descriptor twice, and the
    // second close could hit an unrelated file that got the number in between.
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (handle_ != kInvalidFileHandle) ::close(handle_);
    }
    bool IsOpen() const { return handle_ != kInvalidFileHandle; }
    // Writes the whole text; false when the system did not take all of it.
    bool Write(std::string_view text) const { return platform::WriteAll(handle_, text); }

  private:
    int handle_;
};

std::string Line(std::string_view text) {
    return std::string(text) + std::string(text::kCRLF);
}

// Up to 10 attempts while the failures set the network-error flag; the last attempt's outcome.
OpenAttempt OpenWithRetry(const std::string& name, LogOpenMode mode) {
    OpenAttempt result;
    for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
        result = OpenOnce(name, mode);
        // A failure that left the flag clear ends the loop after one attempt, as waiting would not
        // help with, say, a missing directory.
        if (result.handle != kInvalidFileHandle || !result.flagged) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return result;
}

// Copies an existing log to its backup (named from the log when none is set) and empties it.
// Without a backup the old log is kept and appended to rather than lost.
OpenAttempt StartFresh(const std::string& name, std::string& backup_name) {
    // The caller's string is filled in, so the derived name can be read later as BackupName.
    // "app.log" gives "app.bak", and "app" without an extension gives "app.bak" too.
    if (backup_name.empty()) {
        const std::size_t dot = ExtensionDot(name);
        backup_name = dot > 0 ? std::string(text::Left(name, dot)) + "bak" : name + ".bak";
    }
    // The error_code form reports a failed copy without throwing. An older backup is overwritten,
    // so one generation is kept.
    std::error_code error;
    const bool backed_up = std::filesystem::copy_file(
        name, backup_name, std::filesystem::copy_options::overwrite_existing, error);
    // The truncating open comes only after a complete copy; the other order would lose the old
    // records.
    if (backed_up && !error) return OpenOnce(name, LogOpenMode::Create);
    return OpenWithRetry(name, LogOpenMode::ReadWrite);
}

}  // namespace

int OpenLogWithRetry(const std::string& name, LogOpenMode mode) {
    return OpenWithRetry(name, mode).handle;
}

std::string FileDirectory(std::string_view path) {
    const std::size_t separator = LastSeparator(path);
    return std::string(separator == 0 ? path : text::Left(path, separator));
}

std::string WebServerLogDirectory() {
    const std::string value =
        platform::RegistrySetting(kWebServerParametersKey, kWebServerLogDirectoryValue);
    if (value.empty()) return std::string(kSystemLogDirectory);
    const std::size_t marker = text::AtNoCase(kSystemRootMarker, value);
    if (marker == 0) return value;
    // Positions are 1-based: with the marker at 1 and 12 characters long, the rest is taken from
    // 13, the first character behind it.
    std::string root = platform::EnvironmentVariable("SystemRoot");
    if (root.empty()) root = "/";
    return root + std::string(text::SubStr(value, marker + kSystemRootMarker.size()));
}

LogFile::LogFile(const Value& name, const Value& server_placement, const Value& append) {
    server_path_ = FileDirectory(ExecutableName(true));

    std::string base;
    // A bare name is placed beside the program file, while a name with a separator is used as
    // given. An empty string counts as no name.
    if (name.IsString() && !name.AsString().empty())
        base =
            LastSeparator(name.AsString()) > 0 ? name.AsString() : server_path_ + name.AsString();
    else
        base = ExecutableName(true);

    const std::size_t dot = ExtensionDot(base);
    if (server_placement.IsLogical() && server_placement.AsBool()) {
        const std::size_t separator = LastSeparator(base);
        // The part starts at the separator itself, so "/opt/app/run.exe" (separator 9, dot 13)
        // gives "/run", and with "/var/log" the name becomes "/var/log/run.log". A "/" is added
        // only when the base has no separator.
        const std::string_view file_part =
            dot > 0 ? text::Slice(base, separator, dot - 1) : text::SubStr(base, separator);
        fname_ =
            WebServerLogDirectory() + (separator == 0 ? "/" : "") + std::string(file_part) + ".log";
    } else if (dot > 0) {
        // The dot is kept and the extension replaced, also one the caller gave: "trace.txt"
        // becomes "trace.log".
        fname_ = std::string(text::Left(base, dot)) + "log";
    } else {
        fname_ = base + ".log";
    }

    // Must be set before the file is opened, because OpenAtConstruction chooses between appending
    // and starting fresh by it.
    append_ = append.IsLogical() ? append.AsBool() : true;
    OpenAtConstruction();
}

void LogFile::OpenAtConstruction() {
    // A new file is created exclusively: of two processes creating the same log, the second
    // finds it existing and appends instead of emptying what the first wrote.
    OpenAttempt opened = OpenOnce(fname_, LogOpenMode::CreateNew);
    if (opened.handle == kInvalidFileHandle && opened.error_number == EEXIST) {
        if (append_)
            opened = OpenWithRetry(fname_, LogOpenMode::ReadWrite);
        else
            opened = StartFresh(fname_, backup_name_);
    }
    const OpenFile file(opened.handle);
    // A file that was merely busy still counts as usable, so later writes try it again instead of
    // going to the debugger channel. The descriptor itself is closed on return.
    log_to_file_ = file.IsOpen() || opened.flagged;
}

// Changes the name only; no file is opened or created, and later writes need a file of that name
// to exist.
const std::string& LogFile::FName(const Value& v) {
    if (v.IsString()) fname_ = v.AsString();
    return fname_;
}

const std::string& LogFile::BackupName(const Value& v) {
    if (v.IsString()) backup_name_ = v.AsString();
    return backup_name_;
}

std::string LogFile::LogPath() const {
    const std::size_t separator = LastSeparator(fname_);
    // Leaves out the separator: "/var/log/app.log" gives "/var/log".
    return separator == 0 ? fname_ : std::string(text::Left(fname_, separator - 1));
}

bool LogFile::Log2File(const Value& v) {
    if (v.IsLogical()) log_to_file_ = v.AsBool();
    return log_to_file_;
}

bool LogFile::Append(const Value& v) {
    if (v.IsLogical()) append_ = v.AsBool();
    return append_;
}

LogFile& LogFile::DumpError(const Error& record) {
    const OpenFile file(OpenLogWithRetry(fname_, LogOpenMode::ReadWrite));
    if (!file.IsOpen()) return *this;
    // The whole dump is joined first and handed over in one call, which gives other writers less
    // chance to get between its lines than writing line by line would.
    file.Write(Line(kErrorBanner) + Line(RuntimeVersionText()) + Line(CurrentDateTimeText()) +
               Line(" ") + Line("Error Object created:") + Line(kDumpRule) +
               ErrorFieldDump(record) + Line(kDumpRule));
    return *this;
}

// An empty text differs by target: in the file it becomes an empty line and counts as written, on
// the debugger channel it gives false.
bool LogFile::DebugMsg(std::string_view text) {
    if (!log_to_file_) {
        DebugOutput(text);
        return !text.empty();
    }
    const OpenFile file(OpenLogWithRetry(fname_, LogOpenMode::ReadWrite));
    return file.IsOpen() && file.Write(Line(text));
}

namespace {

// The constant exists for its initializer, which registers the class while the program's static
// objects are set up.
const bool kLogFileRegistered =
    ClassDef<LogFile>("LogFile")
        .Factory([](Array& a) -> ObjectPtr {
            return std::make_shared<LogFile>(Arg(a, 1), Arg(a, 2), Arg(a, 3));
        })
        .Property(
            "FName", [](const LogFile& self) { return Value(self.FName()); },
            [](LogFile& self, const Value& v) { self.FName(v); })
        .Property(
            "BackupName", [](const LogFile& self) { return Value(self.BackupName()); },
            [](LogFile& self, const Value& v) { self.BackupName(v); })
        .Property("LogPath", [](const LogFile& self) { return Value(self.LogPath()); })
        .Property("ServerPath", [](const LogFile& self) { return Value(self.ServerPath()); })
        .Property(
            "Log2File", [](const LogFile& self) { return Value(self.Log2File()); },
            [](LogFile& self, const Value& v) { self.Log2File(v); })
        .Property(
            "Append", [](const LogFile& self) { return Value(self.Append()); },
            [](LogFile& self, const Value& v) { self.Append(v); })
        .Method("DumpError",
                [](LogFile& self, Array& a) {
                    // An argument that is not an error record is ignored, and the object is
                    // returned either way so that calls can be chained. shared_from_this works
                    // because the factory creates the object with make_shared.
                    if (const ErrorPtr record = Arg(a, 1).As<Error>()) self.DumpError(*record);
                    return Value(std::static_pointer_cast<LogFile>(self.shared_from_this()));
                })
        .Method(
            "DebugMsg",
            [](LogFile& self, Array& a) {
                const Value& line = Arg(a, 1);
                return Value(self.DebugMsg(line.IsString() ? line.AsString() : ValueToText(line)));
            })
        .Register();

}  // namespace

}  // namespace tessel
