#pragma once
// A fixture for the error handler and the error log: a temporary working directory, a scripted
// user interface that records boxes and tones, the default error block installed, and the
// settings, the block and the network-error flag restored afterwards.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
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
