#pragma once
// The late-bound entry points of the pseudo-code evaluator: a method call, a field read and a
// field write by name, the conversion of a name to a symbol and object creation by class name.
// Each takes the arguments exactly as the caller passed them (their count included), checks
// them first and reports misuse as an argument error record (subsystem "PCEVal") handed to the
// error block; a failed call returns nothing. Failures of the called method, field or
// constructor themselves are not caught here.

#include <cstdint>
#include <string_view>

#include "tessel/runtime/value.hpp"

namespace tessel {

// object, method name, method arguments... -> the method's result.
Value __PCSend(const Array& args);
// object, field name -> the field's value.
Value __PCIVarGet(const Array& args);
// object, field name, value -> the value as the assignment returns it.
Value __PCIVarPut(const Array& args);
// name -> its symbol; the null symbol for an empty argument.
Value __PCSymbol(const Array& args);
// class name, constructor arguments... -> the new object.
Value __PCCreateInstance(const Array& args);

// Builds the argument error record of a misused entry point, hands it to the error block with
// Throw and returns nothing, whatever the block answered.
Value RaiseArgumentError(std::uint32_t arg_num, std::string_view description,
                         std::string_view operation, Array args, Symbol name);

// The descriptions of the argument errors.
inline constexpr std::string_view kTooFewArguments = "Arg error, To few arguments";
inline constexpr std::string_view kTooManyArguments = "Arg error, To many arguments";
inline constexpr std::string_view kInvalidObject = "Arg error, Invalid object";
inline constexpr std::string_view kInvalidSymbol = "Arg error, Invalid symbol";
inline constexpr std::string_view kInvalidClass = "Arg error, Invalid class";

// How the evaluator binds the entry points: by their names in the program's symbol table.
using PCodeEntryPoint = Value (*)(const Array& args);
// The entry point of that name (compared without regard to case); null for any other name.
PCodeEntryPoint FindPCodeEntryPoint(Symbol name);

}  // namespace tessel
