#pragma once
// Recovery points. A scope runs a body; when an error handler unwinds to a recovery point, the
// innermost running scope of the thread receives the record and the body ends there.

#include <functional>

#include "tessel/runtime/error.hpp"

namespace tessel {

class RecoveryScope {
  public:
    RecoveryScope() = default;
    RecoveryScope(const RecoveryScope&) = delete;
    RecoveryScope& operator=(const RecoveryScope&) = delete;

    // Runs the body; true when it finished, false when an unwind ended it (Record() then holds
    // the record handed over).
    bool Run(const std::function<void()>& body);
    const ErrorPtr& Record() const { return record_; }

    // True while a scope of this thread is running its body.
    static bool Active();

  private:
    ErrorPtr record_;
};

// Unwinds to the innermost running recovery scope of the thread, handing it the record.
// Without one, the program ends with the record's GenCode as its exit code.
[[noreturn]] void UnwindToRecoveryPoint(ErrorPtr record);

}  // namespace tessel
