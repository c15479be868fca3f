#pragma once
// Reading a named pipe that the code under test is to write into.

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

namespace tessel::test {

// Reads `fifo` on another thread until its writer closes it, or for at most `patience`: a test
// whose code never opens the pipe ends with what came (nothing) instead of waiting for ever.
std::future<std::string> ReadPipe(const std::filesystem::path& fifo,
                                  std::chrono::milliseconds patience = std::chrono::seconds(10));

}  // namespace tessel::test
