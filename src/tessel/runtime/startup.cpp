/*
 * Keeps a process-wide list of start-up steps, filled by static initialisers and run in rank order
 * on request, each step at most once.
 */
#include "tessel/runtime/startup.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "tessel/runtime/error.hpp"

namespace tessel {

namespace {

struct Step {
    StartupRank rank;
    const char* name;
    void (*run)();
    bool done = false;
};

// A function-local static, like the list below, so that a registration from another file's static
// initialiser finds it constructed.
std::mutex& StepsLock() {
    static std::mutex lock;
    return lock;
}

std::vector<Step>& Steps() {
    static std::vector<Step> steps;
    return steps;
}

}  // namespace

namespace {
const bool kErrorMachineryStep =
    RegisterStartupStep(StartupRank::ErrorBlock, "error block", &InstallErrorMachinery);
}  // namespace

bool RegisterStartupStep(StartupRank rank, const char* name, void (*step)()) {
    std::lock_guard guard(StepsLock());
    Steps().push_back(Step{rank, name, step});
    return true;
}

void Startup() {
    // A step that raises an error reaches Startup again through the error block: the steps
    // already run on this thread.
    thread_local bool running = false;
    if (running) return;
    // Held while the steps run, so other threads wait until start-up is complete; a step must
    // therefore not register another step.
    std::lock_guard guard(StepsLock());
    running = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{running};
    auto& steps = Steps();
    // Sorted on each call because steps may be added between calls; equal ranks keep their
    // registration order.
    std::stable_sort(steps.begin(), steps.end(),
                     [](const Step& a, const Step& b) { return a.rank < b.rank; });
    for (Step& step : steps) {
        if (step.done) continue;
        // Marked before the call, so a step left by an exception is not run again.
        step.done = true;
        step.run();
    }
}

}  // namespace tessel
