/*
 * Checks that a debug line goes to the installed sink, that a missing or throwing sink does not
 * trouble the caller, and that a file sink appends each line with a newline. The sink is
 * program-wide, so the first test keeps the one it replaces and puts it back.
 */
#include "tessel/runtime/debug_output.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "tessel/platform/system/ui.hpp"

namespace tessel {
namespace {

TEST(DebugOutput, GoesToTheInstalledSinkOnly) {
    std::vector<std::string> lines;
    const DebugSink previous =
        SetDebugSink([&](std::string_view line) { lines.emplace_back(line); });
    DebugOutput("one");
    DebugOutput("");
    EXPECT_EQ(lines, (std::vector<std::string>{"one", ""}));

    SetDebugSink({});
    DebugOutput("nobody listens");
    // The exception has to be swallowed inside DebugOutput, because its callers do not expect to
    // handle a failed log line.
    SetDebugSink([](std::string_view) { throw std::runtime_error("broken sink"); });
    EXPECT_NO_THROW(DebugOutput("still fine"));
    SetDebugSink(previous);
    EXPECT_EQ(lines.size(), 2u);
}

TEST(DebugOutput, FileSinkAppendsLines) {
    const std::string path =
        platform::TempDirectory() + "tessel_debug_" + std::to_string(::getpid()) + ".txt";
    // The sink appends, so a file left under the same process id would add lines to the expected
    // text.
    std::remove(path.c_str());
    const DebugSink sink = DebugSinkFor(path);
    ASSERT_TRUE(sink);
    sink("first");
    sink("second");
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "first\nsecond\n");
    std::remove(path.c_str());
    EXPECT_FALSE(DebugSinkFor(""));
    // A file that cannot be opened is silently skipped.
    EXPECT_NO_THROW(DebugSinkFor("/nonexistent-dir/x/y.txt")("lost"));
}

}  // namespace
}  // namespace tessel
