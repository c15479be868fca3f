#pragma once
// The error structure: how the run-time describes a low-level failure before it asks the
// registered converter for an error record. The fields keep the order of the structure's
// 100-byte layout; text fields are zero-terminated texts (null for none) and the structure
// holds no memory of its own, so copying it copies the whole description.

#include <cstdint>
#include <functional>
#include <string>

#include "tessel/runtime/value.hpp"

namespace tessel {

// The argument block: two counts, then that many values (the larger count is the length).
struct ErrorArgumentBlock {
    std::uint16_t first_count = 0;
    std::uint16_t second_count = 0;
    const Value* values = nullptr;
};

// The offending argument: either a managed string or zero-terminated text.
struct ErrorArgumentText {
    const std::string* managed = nullptr;
    const char* text = nullptr;
};

struct ErrorStructure {
    const char* SubSystem = nullptr;
    std::uint32_t SubCode = 0;
    std::uint32_t GenCode = 0;
    std::uint32_t OsCode = 0;
    std::uint32_t Severity = 0;
    std::uint32_t CanDefault = 0;  // nonzero: true
    std::uint32_t CanRetry = 0;
    std::uint32_t CanSubstitute = 0;
    const char* Operation = nullptr;
    const char* Description = nullptr;
    const char* FileName = nullptr;
    const ErrorArgumentBlock* Args = nullptr;
    std::uint32_t Tries = 0;
    Symbol FuncSym;
    std::uint32_t FileHandle = 0;
    std::uint32_t ArgNum = 0;
    void* FuncPtr = nullptr;
    const char* SubCodeText = nullptr;
    ErrorArgumentText Arg;
    std::uint32_t ArgType = 0;
    std::uint32_t ArgTypeReq = 0;
    std::uint32_t MaxSize = 0;
    std::uint32_t SubstituteType = 0;
    std::uint32_t Choice = 0;
    Symbol CallFuncSym;
};

// The converter from an error structure (given as a pointer value) to an error record.
using ErrorStructureConverter = std::function<Value(const Value& structure_address)>;
// Registers the converter (an empty function removes it); returns the previous one.
ErrorStructureConverter SetErrorStructureConverter(ErrorStructureConverter converter);

// Raises a low-level failure: converts the structure through the registered converter and
// evaluates the error block with the record; the block's result goes back to the caller.
// Without a converter, or when it gives no record, the result is false (the default outcome).
Value RaiseErrorStructure(const ErrorStructure& structure);

}  // namespace tessel
