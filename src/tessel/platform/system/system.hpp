#pragma once
// What the library needs from the operating system beyond files: environment, starting
// programs without a shell.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::platform {

// The value of an environment variable, empty when it is unset.
std::string EnvironmentVariable(const char* name);

// Starts a program found on PATH with the given arguments (argv[0] is the program) and does not
// wait for it. No shell takes part, so an argument is never read as a command. False when the
// program could not be started.
bool StartProgram(const std::vector<std::string>& argv);

// Writes all the bytes to the descriptor, going on after interrupted and partial writes; false
// when the system took less than all of them (a full disk, a closed pipe ...).
bool WriteAll(int fd, std::string_view bytes);

// Runs a program found on PATH and waits for it; its exit status, or nothing when it could not be
// started or did not exit normally.
std::optional<int> RunProgram(const std::vector<std::string>& argv);

}  // namespace tessel::platform
