#pragma once
// The program's controls: link controls that call the owner's functions by the control's name,
// buttons that follow the "XP Style" setting, labels and buttons on the program's background,
// and combo boxes that ignore the mouse wheel while closed.

#include "tessel/platform/gui/controls.hpp"

namespace tessel {

// A link in the program's link font and colour; a click calls the owner's function the
// control's name stands for.
class MyHyperLink : public platform::HyperLabel {
  public:
    MyHyperLink(const Value& owner = {}, const Value& id = {}, const Value& point = {},
                const Value& dimension = {}, const Value& link = {});
    // Calls the owner's method for the control's name; a name without one does nothing.
    // Returns the control.
    ObjectPtr OpenLink() override;

  private:
    static const bool kRegistered;
};

// A link on a white background; a click calls the owner's (or its owner's) function the
// control's name stands for.
class MyHyperSLE : public platform::HyperLabel {
  public:
    MyHyperSLE(const Value& owner = {}, const Value& id = {}, const Value& point = {},
               const Value& dimension = {}, const Value& link = {});
    ObjectPtr OpenLink() override;

  private:
    static const bool kRegistered;
};

// A push button that shows the picture "Bg1" unless the setting "XP Style" of section
// "Quendix" is "1".
class MyPushButton : public platform::PushButton {
  public:
    MyPushButton(const Value& owner = {}, const Value& id = {}, const Value& point = {},
                 const Value& dimension = {}, const Value& text = {}, const Value& style = {});

  private:
    MyPushButton(const std::string& xp_style, const Value& owner, const Value& id,
                 const Value& point, const Value& dimension, const Value& text, const Value& style);
    static const bool kRegistered;
};

class MyFixedText : public platform::FixedText {
  public:
    MyFixedText(const Value& owner = {}, const Value& id = {}, const Value& point = {},
                const Value& dimension = {}, const Value& text = {}, const Value& style = {});

  private:
    static const bool kRegistered;
};

class IC2FixedText : public platform::FixedText {
  public:
    IC2FixedText(const Value& owner = {}, const Value& id = {}, const Value& point = {},
                 const Value& dimension = {}, const Value& text = {}, const Value& style = {},
                 const Value& extended_style = {});

  private:
    static const bool kRegistered;
};

class MyRadioButton : public platform::RadioButton {
  public:
    MyRadioButton(const Value& owner = {}, const Value& id = {}, const Value& point = {},
                  const Value& dimension = {}, const Value& text = {}, const Value& style = {});

  private:
    static const bool kRegistered;
};

class MyCheckBox : public platform::CheckBox {
  public:
    MyCheckBox(const Value& owner = {}, const Value& id = {}, const Value& point = {},
               const Value& dimension = {}, const Value& text = {}, const Value& style = {});

  private:
    static const bool kRegistered;
};

class MyGroupBox : public platform::GroupBox {
  public:
    MyGroupBox(const Value& owner = {}, const Value& id = {}, const Value& point = {},
               const Value& dimension = {}, const Value& text = {}, const Value& style = {});

  private:
    static const bool kRegistered;
};

class MyComboBox : public platform::ComboBox {
  public:
    using ComboBox::ComboBox;
    // The mouse wheel over a closed box is swallowed (result 1); every other event goes to the
    // base class.
    std::int64_t Dispatch(const platform::Event& event) override;

  protected:
    // An edit change marks the control modified.
    // NOLINTNEXTLINE(bugprone-reserved-identifier)
    void __EditChange() override;

  private:
    static const bool kRegistered;
};

}  // namespace tessel
