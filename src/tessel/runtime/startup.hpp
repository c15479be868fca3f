#pragma once
// The system's start-up: one idempotent entry point that runs every component's
// initialisation step once, in rank order.

namespace tessel {

// Ranks of the start-up steps, in the order the system initialises itself.
enum class StartupRank : int {
    SocketLibrary = 100,    // socket library check, exit routine, process-wide lock
    StatusRegistry = 120,   // the Internet session's status registry
    ErrorBlock = 200,       // the error block that calls the default error handler
    RegionalFormats = 210,  // program formats from the user's regional settings
    ErrorConverter = 220,   // converter of run-time error structures
};

// Components register their step from a static initialiser next to the code it starts.
bool RegisterStartupStep(StartupRank rank, const char* name, void (*step)());

// Runs every registered step that has not run yet, in rank order. Safe to call repeatedly; a
// call from within a step returns at once. An error raised before any error block is installed
// starts the system this way (EvalErrorBlock), as does a late-bound failure before start-up.
void Startup();

}  // namespace tessel
