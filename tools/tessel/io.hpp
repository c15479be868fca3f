#pragma once
// Whole-file reading and writing for the tool, byte for byte.

#include <optional>
#include <string>
#include <string_view>

namespace tessel::tool {

// The file's bytes; nullopt with `error` set when it cannot be read.
std::optional<std::string> ReadFileBytes(const std::string& path, std::string& error);
// Writes `bytes` to `path` (created or replaced); false with `error` set on failure.
bool WriteFileBytes(const std::string& path, const std::string& bytes, std::string& error);

// As ReadFileBytes; "-" reads standard input to its end.
std::optional<std::string> ReadInputBytes(const std::string& path, std::string& error);

// The name under which a file called `name` is saved in `dir`: its last path part only (a
// name made of dots or empty becomes "attachment"), and unless `overwrite`, the first of
// "name.ext", "name (2).ext", "name (3).ext" ... that is not taken in `dir`.
std::string FreeFileName(const std::string& dir, std::string_view name, bool overwrite);

}  // namespace tessel::tool
