/*
 * Turns a low-level failure into an error record through one program-wide converter and hands that
 * record to the error block. The converter sits in a slot guarded by a mutex; raising copies it
 * out first, so it runs with the lock released.
 */
#include "tessel/runtime/error_structure.hpp"

#include <mutex>
#include <utility>

#include "tessel/runtime/debug_output.hpp"
#include "tessel/runtime/error.hpp"

namespace tessel {

namespace {

struct ConverterSlot {
    std::mutex lock;
    ErrorStructureConverter converter;
};

ConverterSlot& TheConverterSlot() {
    static ConverterSlot slot;
    return slot;
}

ErrorStructureConverter InstalledConverter() {
    ConverterSlot& slot = TheConverterSlot();
    std::lock_guard guard(slot.lock);
    return slot.converter;
}

}  // namespace

ErrorStructureConverter SetErrorStructureConverter(ErrorStructureConverter converter) {
    ConverterSlot& slot = TheConverterSlot();
    std::lock_guard guard(slot.lock);
    // After the swap the parameter holds the previous converter, which goes back to the caller.
    std::swap(slot.converter, converter);
    return converter;
}

Value RaiseErrorStructure(const ErrorStructure& structure) {
    const ErrorStructureConverter converter = InstalledConverter();
    const Value record =
        converter ? converter(Value::Pointer(const_cast<ErrorStructure*>(&structure))) : Value();
    if (!record.As<Error>()) {
        DebugOutput("Error structure without a converter, generic code " +
                    std::to_string(structure.GenCode));
        return Value(false);
    }
    return EvalErrorBlock(record);
}

}  // namespace tessel
