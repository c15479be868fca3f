#pragma once
// A fixture for the error handler and the error log: a temporary working directory, a scripted
// user interface that records boxes and tones, the default error block installed, and the
// settings, the block and the network-error flag restored afterwards.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tessel/errors/default_handler.hpp"
#include "tessel/errors/error_report.hpp"
#include "tessel/platform/system/ui.hpp"
#include "tessel/runtime/settings.hpp"

namespace tessel {

class ScriptedUserInterface : public platform::UserInterface {
  public:
    platform::BoxAnswer ShowMessageBox(const platform::MessageBoxRequest& request) override {
        message_boxes.push_back(request);
        return platform::BoxAnswer::Ok;
    }
    bool PrintFile(const std::string&) override { return false; }
    bool OpenFile(const std::string&) override { return false; }
    void Tone(int frequency_hz, int duration_ms) override {
        tones.push_back({frequency_hz, duration_ms});
    }
    platform::ErrorChoice ShowErrorBox(const platform::ErrorBoxRequest& request) override {
        error_boxes.push_back(request);
        if (on_error_box) on_error_box();
        return choice;
    }

    std::vector<platform::MessageBoxRequest> message_boxes;
    std::vector<platform::ErrorBoxRequest> error_boxes;
    std::vector<std::pair<int, int>> tones;
    platform::ErrorChoice choice = platform::ErrorChoice::Default;
    std::function<void()> on_error_box;
};

// The working directories of the tests still in progress. A test that ends the program (the
// death tests' child processes) never reaches TearDown: the directories go at exit instead.
inline std::vector<std::filesystem::path>& DirectoriesToRemoveAtExit() {
    static std::vector<std::filesystem::path> directories;
    static const bool registered = [] {
        return std::atexit([] {
                   std::error_code ignored;
                   for (const auto& directory : DirectoriesToRemoveAtExit())
                       std::filesystem::remove_all(directory, ignored);
               }) == 0;
    }();
    (void)registered;
    return directories;
}

class ErrorHandlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_settings_ = Settings();
        old_directory_ = std::filesystem::current_path();
        std::string pattern = platform::TempDirectory() + "tessel-errors-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
        DirectoriesToRemoveAtExit().push_back(directory_);
        std::filesystem::current_path(directory_);
        ui_ = std::make_shared<ScriptedUserInterface>();
        previous_ui_ = platform::SetUserInterface(ui_);
        previous_block_ = SetErrorBlock(DefaultErrorBlock());
        SetNetworkErrorFlag(false);
    }
    void TearDown() override {
        SetErrorBlock(previous_block_);
        platform::SetUserInterface(previous_ui_);
        SetSettings(saved_settings_);
        SetNetworkErrorFlag(false);
        std::filesystem::current_path(old_directory_);
        std::filesystem::remove_all(directory_);
        std::erase(DirectoriesToRemoveAtExit(), directory_);
    }

    std::filesystem::path LogPath() const { return directory_ / std::string(kErrorLogName); }
    bool LogExists() const { return std::filesystem::exists(LogPath()); }
    std::string LogText() const {
        std::ifstream in(LogPath(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path directory_;
    std::shared_ptr<ScriptedUserInterface> ui_;

  private:
    ProgramSettings saved_settings_;
    std::filesystem::path old_directory_;
    std::shared_ptr<platform::UserInterface> previous_ui_;
    Value previous_block_;
};

// Runs `work` in `count` child processes that all start at the same moment (when a pipe they
// wait on closes); true when every child's work gave true.
inline bool RunInProcessesAtOnce(int count, const std::function<bool(int index)>& work) {
    int start[2];
    if (::pipe(start) != 0) return false;
    std::vector<pid_t> children;
    for (int index = 0; index < count; ++index) {
        const pid_t child = ::fork();
        if (child < 0) break;
        if (child == 0) {
            ::close(start[1]);
            char go;
            const bool released = ::read(start[0], &go, 1) == 0;
            ::_exit(released && work(index) ? 0 : 1);
        }
        children.push_back(child);
    }
    ::close(start[0]);
    ::close(start[1]);
    bool all_done = static_cast<int>(children.size()) == count;
    for (const pid_t child : children) {
        int status = 0;
        all_done = ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                   WEXITSTATUS(status) == 0 && all_done;
    }
    return all_done;
}

// Runs `work` on `count` threads that start together; true when every thread's work gave true.
inline bool RunInThreadsAtOnce(int count, const std::function<bool(int index)>& work) {
    std::atomic<int> waiting{count};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int index = 0; index < count; ++index)
        threads.emplace_back([&, index] {
            --waiting;
            while (waiting.load() > 0) std::this_thread::yield();
            if (work(index)) ++done;
        });
    for (std::thread& thread : threads) thread.join();
    return done.load() == count;
}

// Both ways of writing at once, for tests that run the same work either way.
struct AtOnce {
    const char* name;
    bool (*run)(int count, const std::function<bool(int index)>& work);
};
inline constexpr AtOnce kThreadsAndProcesses[] = {{"threads", &RunInThreadsAtOnce},
                                                  {"processes", &RunInProcessesAtOnce}};

// Runs `work` in a child process without the right to write where only the owner may: a child
// of root gives up root for the unprivileged user "nobody" first. True when the work gave true.
inline bool RunUnprivileged(const std::function<bool()>& work) {
    return RunInProcessesAtOnce(1, [&](int) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return false;
        return work();
    });
}

// A folder that exists but that the unprivileged user cannot write in (its parents open to all).
inline std::filesystem::path MakeReadOnlyFolder(const std::filesystem::path& parent) {
    namespace fs = std::filesystem;
    const fs::path folder = parent / "read-only";
    fs::create_directory(folder);
    fs::permissions(parent, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec |
                                fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    return folder;
}

// The lines of a CR LF text (the last line end ends the last line).
inline std::vector<std::string> CrLfLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace tessel
