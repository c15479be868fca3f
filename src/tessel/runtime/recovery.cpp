#include "tessel/runtime/recovery.hpp"

#include <utility>

namespace tessel {

namespace {

// The unwind itself. It derives from nothing, so that handlers of std::exception let it pass.
struct RecoveryUnwind {
    std::size_t depth;  // the scope it is meant for
    ErrorPtr record;
};

thread_local std::size_t running_scopes = 0;
// Scopes at this depth and below are out of reach (a FinaliserScope stands between).
thread_local std::size_t reachable_floor = 0;

}  // namespace

bool RecoveryScope::Active() {
    return running_scopes > reachable_floor;
}

FinaliserScope::FinaliserScope() : previous_floor_(std::exchange(reachable_floor, running_scopes)) {}

FinaliserScope::~FinaliserScope() {
    reachable_floor = previous_floor_;
}

bool RecoveryScope::Run(const std::function<void()>& body) {
    record_.reset();
    const std::size_t depth = ++running_scopes;
    try {
        body();
    } catch (RecoveryUnwind& unwind) {
        running_scopes = depth - 1;
        if (unwind.depth != depth) throw;
        record_ = std::move(unwind.record);
        return false;
    } catch (...) {
        running_scopes = depth - 1;
        throw;
    }
    running_scopes = depth - 1;
    return true;
}

[[noreturn]] void UnwindToRecoveryPoint(ErrorPtr record) {
    if (!RecoveryScope::Active()) {
        SetExitCode(record ? static_cast<int>(record->GenCode) : 1);
        Terminate();
    }
    throw RecoveryUnwind{running_scopes, std::move(record)};
}

}  // namespace tessel
