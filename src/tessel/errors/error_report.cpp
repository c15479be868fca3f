#include "tessel/errors/error_report.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>

#include "tessel/platform/system/system.hpp"
#include "tessel/runtime/convert.hpp"
#include "tessel/runtime/settings.hpp"
#include "tessel/runtime/text.hpp"

#ifndef TESSEL_VERSION_TEXT
#define TESSEL_VERSION_TEXT "0.0.0"
#endif

namespace tessel {

namespace {

using text::kCRLF;

constexpr std::uint32_t kExceptionSubCode = 5333;
constexpr std::size_t kReportedFileNameLength = 40;
constexpr std::string_view kOldRuntimeModule = "TesselRT20.DLL";
constexpr std::string_view kSecretMask = "****";

// True when a function, field or operation name says that its argument is a secret.
bool NamesASecret(std::string_view name) {
    static constexpr std::array<std::string_view, 5> kSecretWords{
        "PASSWORD", "PASSWD", "PASSPHRASE", "SECRET", "CREDENTIAL"};
    for (std::string_view word : kSecretWords)
        if (text::AtNoCase(word, name) != 0) return true;
    return false;
}

bool ArgumentIsSecret(const Error& record) {
    return NamesASecret(record.FuncSym.Name()) || NamesASecret(record.CallFuncSym.Name()) ||
           NamesASecret(record.Operation);
}

// The text with the password of every URL ("scheme://user:password@host") shown as "****".
std::string MaskUrlPasswords(std::string_view text) {
    std::string out;
    std::size_t skip = 0;
    while (const std::size_t scheme_end = text::AtFrom("://", text, skip)) {
        const std::size_t authority_start = scheme_end + 3;  // 1-based
        std::size_t authority_end = authority_start;
        while (authority_end <= text.size() &&
               std::string_view("/?# \t\r\n").find(text[authority_end - 1]) ==
                   std::string_view::npos)
            ++authority_end;
        const std::string_view authority = text::Slice(text, authority_start, authority_end - 1);
        const std::size_t at = text::RAt("@", authority);
        const std::size_t colon = at == 0 ? 0 : text::At(":", text::Left(authority, at - 1));
        out += text::Slice(text, skip + 1, authority_start - 1);
        if (colon != 0) {
            out += text::Left(authority, colon);
            out += kSecretMask;
            out += text::SubStr(authority, at);
        } else {
            out += authority;
        }
        skip = authority_end - 1;
    }
    out += text::SubStr(text, skip + 1);
    return out;
}

std::string ShownArgument(const Error& record) {
    if (!record.Arg.empty() && ArgumentIsSecret(record)) return std::string(kSecretMask);
    return MaskUrlPasswords(record.Arg);
}

void AddLine(std::string& out, std::string_view line) {
    out += line;
    out += kCRLF;
}

template <class... Parts>
void AddLine(std::string& out, std::string_view first, const Parts&... rest) {
    out += first;
    (out += ... += rest);
    out += kCRLF;
}

// True when a mapped file of the process has that name (letter case ignored).
bool ModuleLoaded(std::string_view name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const std::size_t slash = text::RAt("/", line);
        if (slash != 0 && text::EqualsNoCase(text::SubStr(line, slash + 1), name)) return true;
    }
    return false;
}

std::string FieldText(const Value& value) {
    return ValueToText(value);
}

std::string TypeName(std::uint32_t code) {
    return std::string(TypeCodeName(code));
}

// The internal error of a missing log directory: clears the setting that named the directory,
// so that the next attempt falls back, and hands the record to the error block. False when no
// setting named it (the process's own directory is gone): nothing is raised then, as a retry
// would fail the same way again.
bool RaiseMissingDirectory(const std::string& file_name) {
    const ProgramSettings settings = Settings();
    std::string message;
    if (!settings.default_directory.empty()) {
        message = "SetDefaultDir: " + settings.default_directory;
        SetSetting("DEFAULTDIR", std::string());
    } else if (!settings.default_path.empty()) {
        message = "SetDefault: " + settings.default_path;
        SetSetting("DEFAULTPATH", std::string());
    } else {
        return false;
    }
    const ErrorPtr record = RuntimeErrorRecord(gencode::kOpen, "OpenErrorLog", message);
    record->OsCode = oscode::kPathNotFound;
    record->CanDefault = true;
    record->FileName = file_name;
    record->Throw();
    return true;
}

// Opens the log for appending, creating it when it is missing (never emptying it).
int OpenLogIn(const std::string& name, int& error_number) {
    int handle = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (handle == kInvalidFileHandle)
        handle = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    error_number = handle == kInvalidFileHandle ? errno : 0;
    return handle;
}

// Holds an exclusive lock on an open file while it lives; writers of the error log take it, so
// that the check for earlier records and the write of the next one are one step.
class FileWriteLock {
  public:
    explicit FileWriteLock(int handle) : handle_(handle) {
        while (::flock(handle_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileWriteLock() { ::flock(handle_, LOCK_UN); }
    FileWriteLock(const FileWriteLock&) = delete;
    FileWriteLock& operator=(const FileWriteLock&) = delete;

  private:
    int handle_;
};

// A symbol's number: the 32-bit FNV-1a hash of its name, so that the same name gives the same
// digits in every run (its interned address would change with each one); 0 for the null symbol.
std::uint32_t SymbolNumber(Symbol symbol) {
    if (symbol.IsNull()) return 0;
    std::uint32_t hash = 2166136261u;
    for (const char c : symbol.Name()) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

}  // namespace

std::string ErrorReportText(const Error& record) {
    std::string out;
    const std::string_view lead = record.Severity == 1 ? "WARNING : " : "Error Code: ";
    if (record.GenCode == 0) {
        AddLine(out, lead, " ", MaskUrlPasswords(record.Description));
    } else {
        AddLine(out, lead, " ", std::to_string(record.GenCode), " [ ",
                text::Upper(GenericCodeText(record.GenCode)), " ]");
    }
    if (!record.SubSystem.empty()) AddLine(out, "Subsystem: ", record.SubSystem);
    if (record.SubCode != 0) {
        std::string line = "Error Subcode: " + std::to_string(record.SubCode);
        if (!record.SubCodeText.empty()) line += " (" + record.SubCodeText + ")";
        AddLine(out, line);
    }
    if (!record.Operation.empty()) AddLine(out, "Operation: ", record.Operation);
    if (!record.FuncSym.IsNull()) AddLine(out, "Function: ", record.FuncSym.Name());
    if (!record.FileName.empty())
        AddLine(out, "Filename: ",
                MaskUrlPasswords(text::Left(record.FileName, kReportedFileNameLength)));
    if (!record.Arg.empty()) {
        AddLine(out, "Argument: ", ShownArgument(record));
        if (record.ArgType != 0) AddLine(out, "Type: ", TypeCodeName(record.ArgType));
    }
    if (record.ArgNum != 0) AddLine(out, "Argument Number: ", std::to_string(record.ArgNum));
    if (record.ArgTypeReq != 0 && record.ArgTypeReq != record.ArgType)
        AddLine(out, "Requested type: ", TypeCodeName(record.ArgTypeReq));
    if (!record.Description.empty())
        AddLine(out, "Description: ", MaskUrlPasswords(record.Description));
    if (ModuleLoaded(kOldRuntimeModule)) {
        out += kCRLF;
        AddLine(out, "PLEASE NOTE:");
        AddLine(out, "The old runtime ", kOldRuntimeModule, " was found in \tmemory");
        AddLine(out, "This may be the cause of the current runtime error !!");
        out += kCRLF;
    }
    return out;
}

std::string ErrorFieldDump(const Error& record) {
    std::string out;
    AddLine(out, "SubSystem       :", record.SubSystem);
    AddLine(out, "SubCode         :", FieldText(record.SubCode));
    AddLine(out, "GenCode         :", GenericCodeText(record.GenCode));
    if (record.SubCode == kExceptionSubCode) {
        AddLine(out, "ExceptionCode   :", ValueToHex(record.OsCode));
        AddLine(out, "ExceptionFlags  :", ValueToHex(record.ArgType));
        AddLine(out, "ExceptionAddress:", ValueToHex(Value::Pointer(record.FuncPtr)));
        AddLine(out, "ParamNumber     :", FieldText(record.ArgNum));
        AddLine(out, "ExceptionInfo   :", ValueToHex(record.FuncSym));
    } else {
        AddLine(out, "OsCode          :", FieldText(record.OsCode));
        AddLine(out, "ArgType         :", TypeName(record.ArgType));
        AddLine(out, "FuncPtr         :", FieldText(Value::Pointer(record.FuncPtr)));
        AddLine(out, "ArgNum          :", FieldText(record.ArgNum));
        AddLine(out, "FuncSym         :", FieldText(record.FuncSym));
    }
    AddLine(out, "Severity        :", FieldText(record.Severity));
    AddLine(out, "CanDefault      :", FieldText(record.CanDefault));
    AddLine(out, "CanRetry        :", FieldText(record.CanRetry));
    AddLine(out, "CanSubstitute   :", FieldText(record.CanSubstitute));
    AddLine(out, "Operation       :", record.Operation);
    AddLine(out, "Description     :", MaskUrlPasswords(record.Description));
    AddLine(out, "FileName        :", MaskUrlPasswords(record.FileName));
    AddLine(out, "Tries           :", FieldText(record.Tries));
    AddLine(out, "FileHandle      :", FieldText(record.FileHandle));
    AddLine(out, "SubCodeText     :", record.SubCodeText);
    AddLine(out, "Arg             :", ShownArgument(record));
    AddLine(out, "ArgTypeReq      :", TypeName(record.ArgTypeReq));
    AddLine(out, "MaxSize         :", FieldText(record.MaxSize));
    AddLine(out, "SubstituteType  :", TypeName(record.SubstituteType));
    AddLine(out, "CallFuncSym     :", FieldText(record.CallFuncSym));
    return out;
}

int OpenErrorLog() {
    std::string name = WorkingDirectory() + std::string(kErrorLogName);
    int error_number = 0;
    int handle = OpenLogIn(name, error_number);
    if (handle == kInvalidFileHandle && (error_number == ENOENT || error_number == ENOTDIR) &&
        RaiseMissingDirectory(name)) {
        // The setting is cleared: the log of the fallback directory takes the record instead.
        name = WorkingDirectory() + std::string(kErrorLogName);
        handle = OpenLogIn(name, error_number);
    }
    return handle;
}

void WriteErrorLog(int handle, std::string_view report, const Error& record) {
    std::string out;
    AddLine(out, kErrorBanner);
    AddLine(out, RuntimeVersionText());
    AddLine(out, CurrentDateTimeText());
    AddLine(out, "Application: ", ExecutableName(true));
    AddLine(out, " ");
    AddLine(out, "Error message:");
    AddLine(out, "--------------");
    AddLine(out, report);
    AddLine(out, "Error Object created:");
    AddLine(out, kDumpRule);
    out += ErrorFieldDump(record);
    AddLine(out, kDumpRule);
    // The record and its separator go in one write, under the lock, so that records of
    // processes writing at the same time never come apart: a log that holds records already
    // gets the blank line first.
    const FileWriteLock lock(handle);
    struct stat file {};
    if (::fstat(handle, &file) == 0 && file.st_size > 0) out.insert(0, kCRLF);
    platform::WriteAll(handle, out);
}

std::string ValueToHex(const Value& value) {
    std::uint64_t bits = 0;
    int digits = 8;
    switch (value.kind()) {
        case Kind::Integer:
            bits = static_cast<std::uint32_t>(value.AsInt());
            break;
        case Kind::Float: {
            const double number = value.AsDouble();
            bits = number >= 0 && number <= 4294967295.0 && std::floor(number) == number
                       ? static_cast<std::uint32_t>(number)
                       : static_cast<std::uint32_t>(value.AsInt());
            break;
        }
        case Kind::Pointer:
            bits = reinterpret_cast<std::uintptr_t>(value.AsPointer());
            if (bits > UINT32_MAX) digits = 16;
            break;
        case Kind::Symbol:
            bits = SymbolNumber(value.AsSymbol());
            break;
        default:
            break;
    }
    std::array<char, 24> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%0*llX", digits,
                  static_cast<unsigned long long>(bits));
    return buffer.data();
}

std::string ExecutableName(bool with_directory) {
    std::array<char, PATH_MAX> buffer{};
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    const std::string path =
        length > 0 ? std::string(buffer.data(), static_cast<std::size_t>(length)) : std::string();
    if (with_directory) return path;
    const std::size_t last = std::max(text::RAt("/", path), text::RAt("\\", path));
    return std::string(text::SubStr(path, last + 1));
}

std::string RuntimeVersionText() {
    return "Tessel Runtime " TESSEL_VERSION_TEXT;
}

// One reading of the clock, so that a record written at midnight has a matching date and time.
std::string CurrentDateTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return DateToText(Date::FromYMD(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday)) + " " +
           TimeToText(local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace tessel
