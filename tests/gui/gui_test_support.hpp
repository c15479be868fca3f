#pragma once
// Fixtures of the GUI tests: a user-interface object that records what the shell was asked to
// open, the shared brush and font set for one test, and a form whose link methods record
// their calls.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tessel/gui/shared.hpp"
#include "tessel/platform/gui/window.hpp"
#include "tessel/platform/system/ui.hpp"

namespace tessel::testing {

class RecordingUserInterface : public platform::UserInterface {
  public:
    platform::BoxAnswer ShowMessageBox(const platform::MessageBoxRequest&) override {
        return platform::BoxAnswer::Ok;
    }
    bool PrintFile(const std::string&) override { return false; }
    bool OpenFile(const std::string& path) override {
        opened.push_back(path);
        return true;
    }
    void Tone(int, int) override {}

    std::vector<std::string> opened;
};

// Installs the recording user interface and program-wide brush and font for one test.
class GuiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ui_ = platform::SetUserInterface(ui_);
        SharedBackgroundBrush(brush_);
        SharedLinkFont(font_);
    }
    void TearDown() override {
        SharedBackgroundBrush(Value());
        SharedLinkFont(Value());
        platform::SetUserInterface(previous_ui_);
    }

    std::shared_ptr<RecordingUserInterface> ui_ = std::make_shared<RecordingUserInterface>();
    platform::BrushPtr brush_ =
        std::make_shared<platform::Brush>(std::make_shared<platform::Color>(10, 20, 30));
    platform::FontPtr font_ = std::make_shared<platform::Font>("Arial", 16, false, true);

  private:
    std::shared_ptr<platform::UserInterface> previous_ui_;
};

// A program form: every method a link control may call records its name.
class LinkForm : public platform::Window {
  public:
    using Window::Window;
    std::vector<std::string> calls;
};

}  // namespace tessel::testing
