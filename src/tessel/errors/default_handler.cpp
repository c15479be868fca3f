/*
 * Turns a raised error into an answer: a value to go on with, true for a retry, or the end of the
 * program. DefErrorGen copies a plain error structure into the one module-wide structure and
 * builds an Error record from it. DefError takes such a record, wraps any other object in one
 * first, shows the report in an error box, logs it if the settings ask for that, and acts on the
 * choice made. Two startup steps, registered during static initialisation, install DefError as the
 * error block and DefErrorGen as the structure converter.
 */
#include "tessel/errors/default_handler.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cfenv>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "tessel/errors/error_report.hpp"
#include "tessel/platform/system/ui.hpp"
#include "tessel/runtime/callstack.hpp"
#include "tessel/runtime/convert.hpp"
#include "tessel/runtime/recovery.hpp"
#include "tessel/runtime/registry.hpp"
#include "tessel/runtime/settings.hpp"
#include "tessel/runtime/startup.hpp"

namespace tessel {

namespace {

constexpr std::size_t kMostCallStackLevels = 5;
constexpr std::array<int, 3> kBeepTones{440, 494, 523};
constexpr int kToneDuration = 1;
constexpr std::uint32_t kQuitWord = 0x80000000u;
constexpr std::uint32_t kQuitToRecoveryPoint = 3;
constexpr std::string_view kConverterCaption = "FROM DefErrorGen";

// The offending argument DefError renders for an object that is not a record.
std::string& ModuleArgumentText() {
    // Static because the module structure keeps a pointer to this text after WrapInRecord has
    // returned; the next wrapped object overwrites it.
    static std::string text;
    return text;
}

std::string FromText(const char* text) {
    return text != nullptr ? text : "";
}

// The managed string wins when both forms are set; with neither, the text is empty.
std::string ArgumentText(const ErrorArgumentText& arg) {
    return arg.managed != nullptr ? *arg.managed : FromText(arg.text);
}

Array ArgumentsOf(const ErrorArgumentBlock* block) {
    if (block == nullptr || block->values == nullptr) return {};
    // The two counts may differ, and the larger one decides: counts of 2 and 3 copy three values,
    // so the block must hold that many.
    const std::size_t count = std::max(block->first_count, block->second_count);
    return Array(block->values, block->values + count);
}

void FillRecord(Error& record, const ErrorStructure& structure) {
    record.SubSystem = FromText(structure.SubSystem);
    record.SubCode = structure.SubCode;
    record.GenCode = structure.GenCode;
    record.OsCode = structure.OsCode;
    record.Severity = structure.Severity;
    record.CanDefault = structure.CanDefault != 0;
    record.CanRetry = structure.CanRetry != 0;
    record.CanSubstitute = structure.CanSubstitute != 0;
    record.Operation = FromText(structure.Operation);
    record.Description = FromText(structure.Description);
    record.FileName = FromText(structure.FileName);
    record.Args = ArgumentsOf(structure.Args);
    record.Tries = structure.Tries;
    record.FuncSym = structure.FuncSym;
    record.FileHandle = structure.FileHandle;
    record.ArgNum = structure.ArgNum;
    record.FuncPtr = structure.FuncPtr;
    record.SubCodeText = FromText(structure.SubCodeText);
    record.Arg = ArgumentText(structure.Arg);
    record.ArgType = structure.ArgType;
    record.ArgTypeReq = structure.ArgTypeReq;
    record.MaxSize = structure.MaxSize;
    record.SubstituteType = structure.SubstituteType;
    record.Choice = structure.Choice;
    record.CallFuncSym = structure.CallFuncSym;
}

// The record of generic code 28 for an object that is not an error record.
ErrorPtr WrapInRecord(const Value& object) {
    ModuleArgumentText() = ValueToText(object);
    ErrorStructure& structure = ModuleErrorStructure();
    // Start from a blank structure, or fields of the previous error would show up in this record.
    structure = ErrorStructure{};
    structure.GenCode = gencode::kNotAnErrorRecord;
    structure.Severity = 2;
    structure.FuncSym = Symbol("DefError");
    structure.Arg.managed = &ModuleArgumentText();
    structure.ArgNum = 1;
    structure.CanDefault = 1;
    // The address is that of the module structure itself, so DefErrorGen skips its copy and reads
    // the fields set here. The result is null when no record could be allocated.
    return DefErrorGen(Value::Pointer(&structure)).As<Error>();
}

// Only a failure that can default counts: the same sharing or lock violation without CanDefault
// goes on to the error box.
bool IsNetworkOpenFailure(const Error& record) {
    return record.CanDefault && record.GenCode == gencode::kOpen &&
           (record.OsCode == oscode::kSharingViolation || record.OsCode == oscode::kLockViolation);
}

// "CallStack: " and one line per named caller, levels 1 to 5; nothing without a caller.
std::string CallStackText() {
    std::string out;
    for (std::size_t level = 1; level <= kMostCallStackLevels; ++level) {
        const CallerInfo caller = CallerAt(level);
        // The first level without a name ends the list, so a gap hides whatever lies above it.
        if (caller.name.empty()) break;
        if (level == 1) out += "CallStack: \r\n";
        out += caller.name + " (Line: " + std::to_string(caller.line) + ")\r\n";
    }
    return out;
}

void Beep() {
    for (const int frequency : kBeepTones) platform::UI().Tone(frequency, kToneDuration);
}

void AppendToErrorLog(const std::string& report, const Error& record) {
    const int handle = OpenErrorLog();
    // A log that cannot be opened is skipped silently; the error itself is still handled.
    if (handle == kInvalidFileHandle) return;
    ::lseek(handle, 0, SEEK_END);
    WriteErrorLog(handle, report, record);
    ::close(handle);
}

// The empty value of the kind a type code names.
Value EmptyValueOf(std::uint32_t type_code) {
    switch (static_cast<TypeCode>(type_code)) {
        case TypeCode::String:
            return Value(std::string());
        case TypeCode::Integer:
        case TypeCode::Unsigned:
            return Value(0);
        case TypeCode::Float:
            return Value(0.0);
        case TypeCode::Logical:
            return Value(false);
        case TypeCode::Pointer:
            return Value::Pointer(nullptr);
        case TypeCode::Object:
            return Value(ObjectPtr());
        case TypeCode::Array:
            return Value(Array{});
        case TypeCode::Symbol:
            return Value(Symbol());
        case TypeCode::Nothing:
        case TypeCode::CodeBlock:
            break;
    }
    // Reached for Nothing, CodeBlock and any number that matches no case.
    return {};
}

[[noreturn]] void Quit(ErrorPtr record) {
    // Drop pending floating-point exceptions and go back to the default environment, so that code
    // run during the unwind or at exit does not inherit the state of the failed calculation.
    std::feclearexcept(FE_ALL_EXCEPT);
    std::fesetenv(FE_DFL_ENV);
    // A quit is never a success, even for a record without a generic code.
    const int exit_code = record->GenCode != 0 ? static_cast<int>(record->GenCode) : 1;
    // With an active recovery point the program goes on from there and the exit code is not set.
    if (RecoveryScope::Active()) UnwindToRecoveryPoint(std::move(record));
    SetExitCode(exit_code);
    Terminate();
}

// The initialiser does the work by registering the step; nothing reads the constant.
const bool kDefaultBlockStep = RegisterStartupStep(StartupRank::ErrorBlock, "default error handler",
                                                   &InstallDefaultErrorBlock);
const bool kConverterStep = RegisterStartupStep(
    StartupRank::ErrorConverter, "error structure converter", &RegisterErrorConverter);

}  // namespace

ErrorStructure& ModuleErrorStructure() {
    static ErrorStructure structure;
    return structure;
}

Value DefErrorGen(const Value& structure_address) {
    ErrorPtr record;
    try {
        record = std::make_shared<Error>();
    } catch (const std::bad_alloc&) {
        // Without memory for a record there is nothing to fill, so the caller gets an empty value
        // instead of an exception.
        platform::MessageBox("No error object created !", kConverterCaption);
        return {};
    }
    const auto* structure = static_cast<const ErrorStructure*>(structure_address.AsPointer());
    if (!structure_address.IsPointer() || structure == nullptr) {
        platform::MessageBox("Error structure has wrong tag", kConverterCaption);
        // A value that is no pointer, or a null one, still yields a record, with its fields at
        // their defaults.
        return Value(record);
    }
    ErrorStructure& module_structure = ModuleErrorStructure();
    // This copies pointers, not the texts and arguments behind them, so those must stay valid
    // until FillRecord has read them.
    if (structure != &module_structure) module_structure = *structure;
    FillRecord(*record, module_structure);
    return Value(record);
}

Value DefError(const Value& object) {
    ErrorPtr record = object.As<Error>();
    if (!record) record = WrapInRecord(object);
    if (!record) return Value(false);
    Error& error = *record;

    if (IsNetworkOpenFailure(error)) {
        // No box, log entry or beep here: the flag and the false result are all the caller gets.
        SetNetworkErrorFlag(true);
        return Value(false);
    }
    // Chosen before Severity may change below: a record of severity 1 with a pointer substitute
    // keeps the caption WARNING while its report is built with severity 3.
    const std::string caption = error.Severity == 1 ? "WARNING" : "ERROR";
    if (error.SubstituteType == static_cast<std::uint32_t>(TypeCode::Pointer)) error.Severity = 3;

    const std::string report = ErrorReportText(error) + CallStackText();
    if (Settings().beep_on_error) Beep();

    platform::ErrorBoxRequest box;
    box.text = report;
    box.caption = caption;
    box.default_flag = error.CanDefault || error.CanSubstitute ? 1 : 0;
    if (error.CanRetry) {
        // A missing variable is never offered for retry, and the record is changed too, after the
        // report text was built but before the log is written.
        if (error.GenCode == gencode::kNoVariable)
            error.CanRetry = false;
        else
            box.retry_flag = 2;
    }
    // Gives 0x80000003 inside a recovery scope and 0x80000000 outside, matching the two ways Quit
    // can end.
    box.quit_word = kQuitWord + (RecoveryScope::Active() ? kQuitToRecoveryPoint : 0);

    if (Settings().log_errors) AppendToErrorLog(report, error);

    switch (platform::ErrorBox(box)) {
        case platform::ErrorChoice::Default:
            // For example, a substitutable record with SubstituteType Integer returns 0; one that
            // can only default returns false.
            return error.CanSubstitute ? EmptyValueOf(error.SubstituteType) : Value(false);
        case platform::ErrorChoice::Retry:
            return Value(true);
        case platform::ErrorChoice::Quit:
            break;
    }
    Quit(std::move(record));
}

Value DefaultErrorBlock() {
    return Value(MakeCodeBlock([](const Array& args) { return DefError(Arg(args, 1)); }));
}

void InstallDefaultErrorBlock() {
    const Value installed = ErrorBlock();
    // Replace only a missing block or the recording one; a block the program has already set stays
    // in place.
    if (installed.IsNil() || IsRecordingErrorBlock(installed)) SetErrorBlock(DefaultErrorBlock());
}

void RegisterErrorConverter() {
    SetErrorStructureConverter(&DefErrorGen);
}

}  // namespace tessel
