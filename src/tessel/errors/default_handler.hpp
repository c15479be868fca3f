#pragma once
// The default error handler: every run-time error record ends in DefError, which reports it
// (error box, error log, tones) and answers the raiser with a default outcome, a retry, a
// substitute value, or ends the program.

#include "tessel/runtime/error.hpp"
#include "tessel/runtime/error_structure.hpp"
#include "tessel/runtime/value.hpp"

namespace tessel {

// Handles the object given to the error block (normally an error record; anything else is
// wrapped in a record of generic code 28). The result is what the raiser acts on: true asks for
// a retry, false for the default outcome, any other value is a substitute result. Does not
// return when the user quits: it unwinds to the innermost recovery point, or ends the program
// with the record's GenCode as exit code (1 for a record without one).
Value DefError(const Value& object);

// The converter of error structures: a new record filled from the structure the pointer value
// designates, which is first copied into the module error structure. Not a pointer (or a null
// one): a message box and an empty record. Nil when no record could be created.
Value DefErrorGen(const Value& structure_address);

// The module error structure: one process-wide buffer holding the last structure converted or
// built; run-time routines may fill it before they raise an error. Unguarded: DefErrorGen and
// DefError must not run on two threads at once.
ErrorStructure& ModuleErrorStructure();

// The error block that calls DefError with the record it is given.
Value DefaultErrorBlock();

// Start-up steps of the error system: install the default error block unless the program
// already installed one of its own (the run-time's recording stand-in does not count), and
// register DefErrorGen as the converter of error structures.
void InstallDefaultErrorBlock();
void RegisterErrorConverter();

}  // namespace tessel
