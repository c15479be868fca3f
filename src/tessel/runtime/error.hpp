#pragma once
// The run-time error record, the error block that receives every record, recovery points and
// the end of the program.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tessel/runtime/value.hpp"

namespace tessel {

// Type codes carried in ArgType, ArgTypeReq and SubstituteType.
enum class TypeCode : std::uint32_t {
    Nothing = 0,
    Integer = 1,
    Float = 3,
    Array = 5,
    Object = 6,
    String = 7,
    Logical = 8,
    CodeBlock = 9,
    Symbol = 10,
    Unsigned = 14,
    Pointer = 18,
};
// The type code of a value's kind (a date counts as nothing).
TypeCode TypeCodeOf(const Value& v);
// The run-time's name of a type code ("STRING", "LOGIC" ...); "UNKNOWN" for other numbers.
std::string_view TypeCodeName(std::uint32_t code);
// The standard text of a generic error code; empty for a code without one.
std::string_view GenericCodeText(std::uint32_t code);

// Generic error codes the run-time itself raises.
namespace gencode {
inline constexpr std::uint32_t kArgument = 1;
inline constexpr std::uint32_t kNoFunction = 12;
inline constexpr std::uint32_t kNoMethod = 13;
inline constexpr std::uint32_t kNoVariable = 14;
inline constexpr std::uint32_t kNoExportedVariable = 16;
inline constexpr std::uint32_t kCreate = 20;
inline constexpr std::uint32_t kOpen = 21;
inline constexpr std::uint32_t kNotAnErrorRecord = 28;
inline constexpr std::uint32_t kUnsupported = 30;
}  // namespace gencode

// Operating-system codes of a failed file open that the handler treats as a busy network file.
namespace oscode {
inline constexpr std::uint32_t kPathNotFound = 3;
inline constexpr std::uint32_t kSharingViolation = 32;
inline constexpr std::uint32_t kLockViolation = 33;
}  // namespace oscode

// The error record. Every field starts empty; the fields keep the declaration order of the
// record layout. Records live in std::shared_ptr like every object.
class Error : public Object {
  public:
    std::string SubSystem;
    std::uint32_t SubCode = 0;
    std::uint32_t GenCode = 0;
    std::uint32_t OsCode = 0;
    std::uint32_t Severity = 0;  // 1 warning, 2 error, 3 raised severity
    bool CanDefault = false;
    bool CanRetry = false;
    bool CanSubstitute = false;
    std::string Operation;
    std::string Description;
    std::string FileName;
    Array Args;
    std::uint32_t Tries = 0;
    Symbol FuncSym;
    std::uint32_t FileHandle = 0;
    std::uint32_t ArgNum = 0;
    void* FuncPtr = nullptr;
    std::string SubCodeText;
    std::string Arg;
    std::uint32_t ArgType = 0;
    std::uint32_t ArgTypeReq = 0;
    std::uint32_t MaxSize = 0;
    std::uint32_t SubstituteType = 0;
    std::uint32_t Choice = 0;
    Symbol CallFuncSym;
    Value Cargo;
    ObjectPtr MethodSelf;

    // Evaluates the installed error block with this record and returns the block's result.
    Value Throw();
};
using ErrorPtr = std::shared_ptr<Error>;

// A new record of the run-time's own subsystem ("BASE", severity 2) for a failed operation;
// the raiser adds what else it knows before it throws the record.
ErrorPtr RuntimeErrorRecord(std::uint32_t gen_code, std::string_view operation,
                            std::string_view description);

// The error block: the program-wide code block that receives every error record (as its one
// argument) and whose result goes back to the raiser. At most one is installed.
// The block in force on the calling thread: its own (ThreadErrorBlock) or the program's.
Value ErrorBlock();
// Installs the program's block (nil removes it); returns the previous one.
Value SetErrorBlock(Value block);
// Evaluates the block in force on the calling thread with the object; nil when none is
// installed. The system starts itself (Startup) first when it has not yet.
Value EvalErrorBlock(const Value& object);

// An error block for the calling thread only, while the object lives: the thread's errors go to
// it, other threads keep the program's block. Nested objects stack; each puts back the one
// before it.
class ThreadErrorBlock {
  public:
    explicit ThreadErrorBlock(Value block);
    ~ThreadErrorBlock();
    ThreadErrorBlock(const ThreadErrorBlock&) = delete;
    ThreadErrorBlock& operator=(const ThreadErrorBlock&) = delete;

  private:
    Value previous_;
};

// Until the default handler is installed, start-up installs a block that only records the
// error (see LastErrorRecord), writes it to the debugger output channel and returns false.
Value RecordingErrorBlock();
// True for the recording block (the stand-in until the default handler is installed).
bool IsRecordingErrorBlock(const Value& block);
// The last record the recording block received; null before any.
ErrorPtr LastErrorRecord();

// The network-error flag: set by the handler when a file open failed with a sharing or lock
// violation on a network drive.
bool NetworkErrorFlag();
void SetNetworkErrorFlag(bool on);

// The program's exit code, and its end: std::exit with that code (exit handlers run).
int ExitCode();
void SetExitCode(int code);
[[noreturn]] void Terminate();

// The start-up step of the error machinery (rank ErrorBlock): installs the recording block when
// no block is installed, and turns late-bound failures into records handed to the error block.
void InstallErrorMachinery();

}  // namespace tessel
