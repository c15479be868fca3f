/*
 * Checks how the tool picks a name for a saved file, reads standard input and words its progress
 * line. The file name tests share a fixture that gives each test an empty scratch folder, fills it
 * with small files and compares the name FreeFileName returns with the expected one. The standard
 * input test puts a pipe in place of descriptor 0 and restores it afterwards. The progress test
 * passes in byte counts and seconds, so it depends on no clock.
 */
#include "io.hpp"
#include "transfer_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tessel::tool {
namespace {

namespace fs = std::filesystem;

class SaveNames : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time out of each other's folder.
        // An interrupted run may have left files under the same id, so the folder is deleted
        // before it is made.
        dir_ = fs::temp_directory_path() / ("tessel-save-names-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void Touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
    std::string Free(std::string_view name, bool overwrite = false) const {
        return FreeFileName(dir_.string(), name, overwrite);
    }
    fs::path dir_;
};

TEST_F(SaveNames, TakenNamesGetTheNextFreeNumber) {
    struct Case {
        std::vector<std::string> present;
        std::string name;
        std::string chosen;
    };
    const Case cases[] = {
        {{}, "msg.txt", "msg.txt"},
        {{"msg.txt"}, "msg.txt", "msg (2).txt"},
        {{"msg.txt", "msg (2).txt"}, "msg.txt", "msg (3).txt"},
        {{"msg.txt", "msg (3).txt"}, "msg.txt", "msg (2).txt"},
        {{"README"}, "README", "README (2)"},
        {{"archive.tar.gz"}, "archive.tar.gz", "archive (2).tar.gz"},
        {{".profile"}, ".profile", ".profile (2)"},
        {{"msg.txt"}, "MSG.txt", "MSG.txt"},  // names differ in case on Linux
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder; a file left by the case before would shift the
        // expected number.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (const auto& name : c.present) Touch(name);
        EXPECT_EQ(Free(c.name), c.chosen);
    }
}

TEST_F(SaveNames, OverwriteKeepsTheName) {
    Touch("msg.txt");
    EXPECT_EQ(Free("msg.txt", true), "msg.txt");
}

TEST_F(SaveNames, ALinkCountsAsTaken) {
    // A check that follows links would find no file here and hand out the name, so the link itself
    // has to count.
    fs::create_symlink("/nonexistent/target", dir_ / "link.txt");  // dangling
    EXPECT_EQ(Free("link.txt"), "link (2).txt");
}

TEST_F(SaveNames, OnlyTheLastPathPartOfANameIsUsed) {
    // Both slash and backslash end a path part. When nothing usable is left after the last one, as
    // with "dir/" or "..", the name becomes "attachment".
    const std::pair<std::string, std::string> cases[] = {
        {"../../etc/passwd", "passwd"},
        {"/tmp/x.bin", "x.bin"},
        {"C:\\Users\\a\\report.doc", "report.doc"},
        {"..", "attachment"},
        {"", "attachment"},
        {"dir/", "attachment"},
    };
    for (const auto& [name, chosen] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Free(name), chosen);
    }
}

TEST(ReadInput, DashReadsStandardInput) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    // The 11 bytes fit in the pipe's buffer, so this write does not wait for a reader. The write
    // end must be closed before the read, or the reader would never see the end of input.
    ASSERT_EQ(::write(pipe_ends[1], "from stdin\n", 11), 11);
    ::close(pipe_ends[1]);
    ::dup2(pipe_ends[0], STDIN_FILENO);
    ::close(pipe_ends[0]);
    std::string error;
    // Standard input is restored before the assertions, since a failing ASSERT_TRUE leaves the
    // test at once.
    const auto bytes = ReadInputBytes("-", error);
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ASSERT_TRUE(bytes.has_value()) << error;
    EXPECT_EQ(*bytes, "from stdin\n");
}

TEST(ProgressLineText, BytesRateAndTimeLeft) {
    // A total of 0 means the size is unknown, so only bytes and rate are shown. Otherwise the time
    // left is the remaining bytes over the mean rate: 121 MiB less 1 MiB at 1 MiB/s is 120 s,
    // shown as 2:00.
    const struct {
        std::uint64_t done, total;
        double seconds;
        const char* text;
    } cases[] = {
        {500, 0, 1.0, "500 B, 500 B/s"},
        {1536, 0, 2.0, "1.5 KiB, 768 B/s"},
        {1048576, 4194304, 1.0, "1.0 MiB of 4.0 MiB, 1.0 MiB/s, 0:03 left"},
        {1048576, 1048576 * 121, 1.0, "1.0 MiB of 121.0 MiB, 1.0 MiB/s, 2:00 left"},
        {0, 100, 0.0, "0 B of 100 B, 0 B/s"},  // no rate yet: no time left
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ProgressLine::Format(c.done, c.total, c.seconds), c.text);
    }
}

}  // namespace
}  // namespace tessel::tool
