#pragma once
// The program's windows: data dialogs and dialog windows that Escape closes, and data windows,
// all with the program's background and information icon.

#include "tessel/platform/gui/window.hpp"

namespace tessel {

class MyDataDialog : public platform::DataDialog {
  public:
    MyDataDialog(const Value& owner = {}, const Value& resource_id = {}, const Value& server = {},
                 const Value& dialog_style = {});
    // Escape (the "WindowClose" command) calls Cancel first; every event then goes to the
    // base class.
    std::int64_t Dispatch(const platform::Event& event) override;

  private:
    static const bool kRegistered;
};

class MyDataWindow : public platform::DataWindow {
  public:
    MyDataWindow(const Value& owner = {}, const Value& resource_id = {}, const Value& server = {},
                 const Value& dialog_style = {});
    // Escape ends the window, then the event goes to the base class. The library's event
    // routing calls Dispatch, not this: it serves callers that route events themselves.
    std::int64_t Dispatch1(const platform::Event& event);

  private:
    static const bool kRegistered;
};

class MyDialogWindow : public platform::DialogWindow {
  public:
    MyDialogWindow(const Value& owner = {}, const Value& resource_id = {},
                   const Value& modal = true, const Value& style = {});
    // Escape ends the dialog with 0; every event then goes to the base class.
    std::int64_t Dispatch(const platform::Event& event) override;

  private:
    static const bool kRegistered;
};

}  // namespace tessel
