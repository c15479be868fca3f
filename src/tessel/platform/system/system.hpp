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

// How a download or a save may be put at a name.
enum class SaveTarget {
    // Under the name, by renaming a finished file there: nothing is there yet, or a regular
    // file, a directory (the rename fails) or a link, which is replaced, never followed.
    kRename,
    // Written straight into what is there, which has no name to replace: a character device
    // or a pipe (/dev/null, /dev/stdout, a FIFO), also behind a link.
    kWriteThrough,
    // Not at all: a block device (a disk) is never a download's target.
    kRefuse,
};
SaveTarget SaveTargetOf(const std::string& path);

// Runs a program found on PATH and waits for it; its exit status, or nothing when it could not be
// started or did not exit normally.
std::optional<int> RunProgram(const std::vector<std::string>& argv);

}  // namespace tessel::platform
