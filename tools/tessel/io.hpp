#pragma once
// Whole-file reading and writing for the tool, byte for byte.

#include <optional>
#include <string>

namespace tessel::tool {

// The file's bytes; nullopt with `error` set when it cannot be read.
std::optional<std::string> ReadFileBytes(const std::string& path, std::string& error);
// Writes `bytes` to `path` (created or replaced); false with `error` set on failure.
bool WriteFileBytes(const std::string& path, const std::string& bytes, std::string& error);

}  // namespace tessel::tool
