#pragma once
// The error report (the readable text of an error record), the field dump of a record and the
// error log "TesselERROR.LOG" in the working directory, to which every reported error is
// appended.

#include <string>
#include <string_view>

#include "tessel/runtime/error.hpp"
#include "tessel/runtime/value.hpp"

namespace tessel {

inline constexpr std::string_view kErrorLogName = "TesselERROR.LOG";
// The first line of a log record and of an error dump.
inline constexpr std::string_view kErrorBanner =
    "***********************ERROR********************************";
// The line above and below the field dump.
inline constexpr std::string_view kDumpRule = "--------------------";
// A file handle: a descriptor; all bits set for none.
inline constexpr int kInvalidFileHandle = -1;

// The report text of a record: one line per field that is set, each ending in CR LF. A record
// naming a password (or a URL holding one) has that secret shown as "****".
std::string ErrorReportText(const Error& record);

// The field dump: one line per field, a 17-character label and the value, each line ending in
// CR LF; an exception record (SubCode 5333) shows its exception words in hexadecimal.
std::string ErrorFieldDump(const Error& record);

// Opens the error log for appending; a missing one is created. The invalid handle when neither
// works. A missing directory clears the setting that named it, raises an internal error and
// opens the log of the fallback directory instead.
int OpenErrorLog();
// Writes one log record (banner, version, date and time, application, report, field dump) at
// the end of the log. A log that holds records already gets an empty line first, in the same
// write and under a lock on the file, so that records are separated by one blank line even when
// processes write at once. A failed write is not reported.
void WriteErrorLog(int handle, std::string_view report, const Error& record);

// The 32-bit pattern of a number, pointer or symbol as 8 upper-case hexadecimal digits; a
// pointer beyond 32 bits gets 16 digits; other values give "00000000". A symbol's number is the
// 32-bit FNV-1a hash of its upper-case name, the same in every run.
std::string ValueToHex(const Value& value);

// The program file's full path, or without the directory only its name.
std::string ExecutableName(bool with_directory);

// The run-time's version text.
std::string RuntimeVersionText();
// The current date and time of day in the program's formats, separated by one space.
std::string CurrentDateTimeText();

}  // namespace tessel
