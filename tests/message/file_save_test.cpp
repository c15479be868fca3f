#include "tessel/message/file_save.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/pipe_reader.hpp"
#include "support/scratch_folder.hpp"

namespace tessel {
namespace {

namespace fs = std::filesystem;

class FileSaveTest : public ::testing::Test {
  protected:

    static bool Write(StagedFile& file, std::string_view text) {
        return file.File() != nullptr &&
               std::fwrite(text.data(), 1, text.size(), file.File()) == text.size() &&
               file.Commit();
    }
    static std::string ReadAll(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    test::ScratchFolder scratch_{"staged"};
    const fs::path& dir_ = scratch_.path();
};

// What has no name to replace (a pipe, a character device, also behind a link) is written
// straight through and stays what it was; a file or a link there is replaced.
TEST_F(FileSaveTest, PipesAndDevicesAreWrittenThroughFilesAndLinksReplaced) {
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path to_fifo = dir_ / "to-fifo";
    fs::create_symlink(fifo, to_fifo);
    for (const fs::path& target : {fifo, to_fifo}) {
        SCOPED_TRACE(target.string());
        auto read = test::ReadPipe(fifo);
        StagedFile file(target.string());
        EXPECT_TRUE(Write(file, "through the pipe"));
        EXPECT_EQ(read.get(), "through the pipe");
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(to_fifo)));
    }

    // A null device of the test's own (a fault here must not replace the system's).
    const fs::path null_device = dir_ / "null";
    if (::mknod(null_device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) {
        StagedFile file(null_device.string());
        EXPECT_TRUE(Write(file, "gone"));
        EXPECT_TRUE(fs::is_character_file(fs::symlink_status(null_device)));
    } else {
        fs::create_symlink("/dev/zero", null_device);  // keeps the count below; not written
    }

    const fs::path kept = dir_ / "kept.txt";
    std::ofstream(kept) << "elsewhere";
    const fs::path link = dir_ / "link.txt";
    fs::create_symlink(kept, link);
    StagedFile over_link(link.string());
    EXPECT_TRUE(Write(over_link, "new"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
    EXPECT_EQ(ReadAll(link), "new");
    EXPECT_EQ(ReadAll(kept), "elsewhere");
    // Only the files made here are left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 5);
}

TEST_F(FileSaveTest, ABlockDeviceIsNoTarget) {
    const fs::path disk = dir_ / "disk";
    if (::mknod(disk.c_str(), S_IFBLK | 0600, ::makedev(7, 200)) != 0)
        GTEST_SKIP() << "no block device can be made here";
    StagedFile staged(disk.string());
    EXPECT_EQ(staged.File(), nullptr);
    EXPECT_FALSE(staged.Commit());
    SavedFile saved(disk.string());
    EXPECT_EQ(saved.File(), nullptr);
    EXPECT_FALSE(saved.Commit());
    EXPECT_TRUE(fs::is_block_file(fs::symlink_status(disk)));
}

}  // namespace
}  // namespace tessel
