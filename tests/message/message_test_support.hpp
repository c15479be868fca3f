#pragma once
// Shared fixtures of the message tests: message files, a scratch directory that is also the
// temporary directory, a fixed clock and a scripted user interface.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tessel/message/mail_date.hpp"
#include "tessel/platform/system/ui.hpp"

namespace tessel::testing {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A message file of tests/message/data with every lone LF turned into CR LF.
inline std::string LoadMessage(const std::string& name) {
    const std::string text = ReadFile(fs::path(TESSEL_TEST_DATA_DIR) / name);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

// Answers message boxes from a script and records what was shown and printed.
class ScriptedUserInterface : public platform::UserInterface {
  public:
    platform::BoxAnswer answer = platform::BoxAnswer::No;
    bool print_succeeds = true;
    std::vector<platform::MessageBoxRequest> boxes;
    std::vector<std::string> printed;

    platform::BoxAnswer ShowMessageBox(const platform::MessageBoxRequest& request) override {
        boxes.push_back(request);
        return answer;
    }
    bool PrintFile(const std::string& path) override {
        printed.push_back(path);
        return print_succeeds;
    }
    bool OpenFile(const std::string&) override { return false; }
    void Tone(int, int) override {}
};

// A scratch directory (also $TMPDIR), a scripted user interface and a fixed clock for each
// test; everything is restored afterwards.
class MessageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "message-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        const char* old_tmp = std::getenv("TMPDIR");
        if (old_tmp) old_tmpdir_ = old_tmp;
        had_tmpdir_ = old_tmp != nullptr;
        setenv("TMPDIR", dir_.c_str(), 1);
        ui_ = std::make_shared<ScriptedUserInterface>();
        old_ui_ = platform::SetUserInterface(ui_);
        old_clock_ = SetLocalClock([] { return FixedTime(); });
    }
    void TearDown() override {
        SetLocalClock(old_clock_);
        platform::SetUserInterface(old_ui_);
        if (had_tmpdir_)
            setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        else
            unsetenv("TMPDIR");
        fs::remove_all(dir_);
    }

    // Tuesday 5 March 2024, 09:07:03, one hour east of UTC in standard time.
    static LocalTime FixedTime() {
        LocalTime t;
        t.date = Date::FromYMD(2024, 3, 5);
        t.hour = 9;
        t.minute = 7;
        t.second = 3;
        t.zone = {ZoneInfo::Mode::Standard, -60, 0};
        return t;
    }

    // The scratch directory with a trailing "/".
    std::string Dir() const { return dir_.string() + "/"; }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(dir_))
            names.push_back(fs::relative(entry.path(), dir_).string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
    std::shared_ptr<ScriptedUserInterface> ui_;

  private:
    std::shared_ptr<platform::UserInterface> old_ui_;
    LocalClock old_clock_;
    std::string old_tmpdir_;
    bool had_tmpdir_ = false;
};

}  // namespace tessel::testing
