/*
 * Holds the error handler blocks and carries error records to them. A record reaches its handler
 * through Error::Throw and EvalErrorBlock, which takes the calling thread's block if one is set
 * and otherwise the program's, starting the library when neither exists. InstallErrorMachinery
 * puts the recording block in place as the default and turns late-bound failures into records that
 * take the same path. The program's block and the last recorded error share one mutex; the network
 * flag and the exit code are separate atomics.
 */
#include "tessel/runtime/error.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "tessel/runtime/convert.hpp"
#include "tessel/runtime/debug_output.hpp"
#include "tessel/runtime/registry.hpp"
#include "tessel/runtime/startup.hpp"

namespace tessel {

namespace {

template <class T>
auto Get(T Error::*member) {
    return [member](const Error& e) { return Value(e.*member); };
}
auto SetSymbol(Symbol Error::*member) {
    return [member](Error& e, const Value& v) {
        if (v.IsSymbol()) e.*member = v.AsSymbol();
    };
}

// Registration is a side effect of initialising this constant. FuncSym, CallFuncSym and FuncPtr
// are properties with their own setters, so that a value of the wrong kind is ignored and the
// member keeps its old value.
const bool kErrorRegistered =
    ClassDef<Error>("Error")
        .Field("SubSystem", &Error::SubSystem)
        .Field("SubCode", &Error::SubCode)
        .Field("GenCode", &Error::GenCode)
        .Field("OsCode", &Error::OsCode)
        .Field("Severity", &Error::Severity)
        .Field("CanDefault", &Error::CanDefault)
        .Field("CanRetry", &Error::CanRetry)
        .Field("CanSubstitute", &Error::CanSubstitute)
        .Field("Operation", &Error::Operation)
        .Field("Description", &Error::Description)
        .Field("FileName", &Error::FileName)
        .Field("Args", &Error::Args)
        .Field("Tries", &Error::Tries)
        .Property("FuncSym", Get(&Error::FuncSym), SetSymbol(&Error::FuncSym))
        .Field("FileHandle", &Error::FileHandle)
        .Field("ArgNum", &Error::ArgNum)
        .Property(
            "FuncPtr", [](const Error& e) { return Value::Pointer(e.FuncPtr); },
            [](Error& e, const Value& v) {
                if (v.IsPointer()) e.FuncPtr = v.AsPointer();
            })
        .Field("SubCodeText", &Error::SubCodeText)
        .Field("Arg", &Error::Arg)
        .Field("ArgType", &Error::ArgType)
        .Field("ArgTypeReq", &Error::ArgTypeReq)
        .Field("MaxSize", &Error::MaxSize)
        .Field("SubstituteType", &Error::SubstituteType)
        .Field("Choice", &Error::Choice)
        .Property("CallFuncSym", Get(&Error::CallFuncSym), SetSymbol(&Error::CallFuncSym))
        .Field("Cargo", &Error::Cargo)
        .Field("MethodSelf", &Error::MethodSelf)
        .Method("Throw", [](Error& e, Array&) { return e.Throw(); })
        .Register();

// The lock guards both members; hold it only for a copy or a swap, never while a block runs.
struct BlockSlot {
    std::mutex lock;
    Value block;
    ErrorPtr last_recorded;
};

// Built on first use, so an error raised while other static objects are still being initialised
// finds a ready slot.
BlockSlot& TheBlockSlot() {
    static BlockSlot slot;
    return slot;
}

// The calling thread's own block; nil when the thread follows the program's block.
thread_local Value thread_block;

std::atomic<bool> network_error{false};
std::atomic<int> exit_code{0};

// An operation other than the two named here counts as a failed variable access.
std::uint32_t GenCodeOf(std::string_view operation) {
    if (operation == "Send") return gencode::kNoMethod;
    if (operation == "CreateInstance") return gencode::kCreate;
    return gencode::kNoExportedVariable;
}

}  // namespace

TypeCode TypeCodeOf(const Value& v) {
    switch (v.kind()) {
        case Kind::Logical:
            return TypeCode::Logical;
        case Kind::Integer:
            return TypeCode::Integer;
        case Kind::Float:
            return TypeCode::Float;
        case Kind::String:
            return TypeCode::String;
        case Kind::Array:
            return TypeCode::Array;
        case Kind::Object:
            return TypeCode::Object;
        case Kind::Symbol:
            return TypeCode::Symbol;
        case Kind::CodeBlock:
            return TypeCode::CodeBlock;
        case Kind::Pointer:
            return TypeCode::Pointer;
        case Kind::Nil:
        // A date has no code of its own here and reports the same as nil.
        case Kind::Date:
            break;
    }
    return TypeCode::Nothing;
}

std::string_view TypeCodeName(std::uint32_t code) {
    // The cast accepts any number; one without a case falls out of the switch to "UNKNOWN".
    switch (static_cast<TypeCode>(code)) {
        case TypeCode::Nothing:
            return "VOID";
        case TypeCode::Integer:
            return "LONGINT";
        case TypeCode::Float:
            return "FLOAT";
        case TypeCode::Array:
            return "ARRAY";
        case TypeCode::Object:
            return "OBJECT";
        case TypeCode::String:
            return "STRING";
        case TypeCode::Logical:
            return "LOGIC";
        case TypeCode::CodeBlock:
            return "CODEBLOCK";
        case TypeCode::Symbol:
            return "SYMBOL";
        case TypeCode::Unsigned:
            return "DWORD";
        case TypeCode::Pointer:
            return "PTR";
    }
    return "UNKNOWN";
}

std::string_view GenericCodeText(std::uint32_t code) {
    // A new row needs the count of 27 raised, or the initialiser no longer compiles. Numbers
    // between the rows, such as 9, give an empty text.
    static constexpr std::array<std::pair<std::uint32_t, std::string_view>, 27> kTexts{{
        {1, "Argument error"},        {2, "Bound error"},
        {3, "String overflow"},       {4, "Numeric overflow"},
        {5, "Zero divisor"},          {6, "Numeric error"},
        {7, "Syntax error"},          {8, "Operation too complex"},
        {11, "Memory low"},           {12, "Undefined function"},
        {13, "No exported method"},   {14, "Variable does not exist"},
        {15, "Alias does not exist"}, {16, "No exported variable"},
        {20, "Create error"},         {21, "Open error"},
        {22, "Close error"},          {23, "Read error"},
        {24, "Write error"},          {25, "Print error"},
        {28, "Not an error object"},  {30, "Operation not supported"},
        {31, "Limit exceeded"},       {32, "Corruption detected"},
        {33, "Data type error"},      {34, "Data width error"},
        {41, "Lock error"},
    }};
    for (const auto& [number, text] : kTexts)
        if (number == code) return text;
    return {};
}

// The record passes on a shared pointer to itself, so it must already be owned by one, as records
// from RuntimeErrorRecord are; on a plain local object shared_from_this throws.
Value Error::Throw() {
    return EvalErrorBlock(Value(std::static_pointer_cast<Error>(shared_from_this())));
}

ErrorPtr RuntimeErrorRecord(std::uint32_t gen_code, std::string_view operation,
                            std::string_view description) {
    auto record = std::make_shared<Error>();
    record->SubSystem = "BASE";
    record->GenCode = gen_code;
    record->Severity = 2;
    record->Operation = std::string(operation);
    record->Description = std::string(description);
    return record;
}

Value ErrorBlock() {
    // Needs no lock, since the variable belongs to this thread alone.
    if (!thread_block.IsNil()) return thread_block;
    BlockSlot& slot = TheBlockSlot();
    std::lock_guard guard(slot.lock);
    return slot.block;
}

Value SetErrorBlock(Value block) {
    BlockSlot& slot = TheBlockSlot();
    std::lock_guard guard(slot.lock);
    std::swap(slot.block, block);
    return block;
}

Value EvalErrorBlock(const Value& object) {
    Value block = ErrorBlock();
    if (block.IsNil()) {
        // An error before start-up: the library's first use starts it, so that the record
        // reaches the handler start-up installs.
        Startup();
        block = ErrorBlock();
    }
    // Runs with no slot lock held. The recording block locks the slot itself, and a handler may
    // call SetErrorBlock, so holding the mutex here would risk a deadlock.
    return Eval(block, {object});
}

// Installs the block for this thread and keeps the earlier one; a nil block makes the thread
// follow the program's block for this object's lifetime.
ThreadErrorBlock::ThreadErrorBlock(Value block)
    : previous_(std::exchange(thread_block, std::move(block))) {}

ThreadErrorBlock::~ThreadErrorBlock() {
    // Must run on the thread that created the object, and in reverse order of creation, or the
    // wrong block is restored.
    thread_block = std::move(previous_);
}

Value RecordingErrorBlock() {
    // Made once, so that IsRecordingErrorBlock has one fixed block to compare with.
    static const Value block(MakeCodeBlock([](const Array& args) {
        const ErrorPtr record = Arg(args, 1).As<Error>();
        if (record) {
            DebugOutput("Error " + std::to_string(record->GenCode) + " " + record->SubSystem + " " +
                        record->Operation + ": " + record->Description + " " +
                        record->FuncSym.Name());
        } else {
            DebugOutput("Error block received " + ValueToText(Arg(args, 1)));
        }
        BlockSlot& slot = TheBlockSlot();
        std::lock_guard guard(slot.lock);
        // An argument that is not an error stores null here, which clears the earlier record.
        slot.last_recorded = record;
        return Value(false);
    }));
    return block;
}

bool IsRecordingErrorBlock(const Value& block) {
    return block == RecordingErrorBlock();
}

ErrorPtr LastErrorRecord() {
    BlockSlot& slot = TheBlockSlot();
    std::lock_guard guard(slot.lock);
    return slot.last_recorded;
}

bool NetworkErrorFlag() {
    return network_error.load();
}
void SetNetworkErrorFlag(bool on) {
    network_error.store(on);
}

int ExitCode() {
    return exit_code.load();
}
void SetExitCode(int code) {
    exit_code.store(code);
}
[[noreturn]] void Terminate() {
    // std::exit runs static destructors and atexit handlers but does not unwind the stack, so
    // destructors of local objects are skipped.
    std::exit(ExitCode());
}

void InstallErrorMachinery() {
    {
        BlockSlot& slot = TheBlockSlot();
        std::lock_guard guard(slot.lock);
        // A block the program has already set is kept.
        if (slot.block.IsNil()) slot.block = RecordingErrorBlock();
    }
    SetLateBoundFailureHandler([](const LateBoundFailure& failure) {
        const ErrorPtr record =
            RuntimeErrorRecord(GenCodeOf(failure.operation), failure.operation, failure.description);
        record->CanSubstitute = true;
        record->Args = failure.args;
        record->FuncSym = failure.target;
        // The block's result goes back to whoever reported the failure; with the recording block
        // it is false.
        return record->Throw();
    });
}

}  // namespace tessel
