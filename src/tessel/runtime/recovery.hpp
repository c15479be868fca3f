#pragma once
// Recovery points. A scope runs a body; when an error handler unwinds to a recovery point, the
// innermost running scope of the thread receives the record and the body ends there.

#include <cstddef>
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

    // True while a scope of this thread is running its body and can be reached from here (no
    // FinaliserScope stands between).
    static bool Active();

  private:
    ErrorPtr record_;
};

// Marks code that no unwind may leave, such as a destructor (C++ ends the program when an
// exception leaves one). While it lives, the recovery scopes the thread opened before are out of
// reach: an unwind ends the program as it does without any scope. Scopes opened inside it work
// as usual.
class FinaliserScope {
  public:
    FinaliserScope();
    ~FinaliserScope();
    FinaliserScope(const FinaliserScope&) = delete;
    FinaliserScope& operator=(const FinaliserScope&) = delete;

  private:
    std::size_t previous_floor_;
};

// Unwinds to the innermost reachable recovery scope of the thread, handing it the record.
// Without one, the program ends with the record's GenCode as its exit code.
[[noreturn]] void UnwindToRecoveryPoint(ErrorPtr record);

}  // namespace tessel
