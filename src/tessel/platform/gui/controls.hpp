#pragma once
// The GUI model's controls: fixed texts, hyperlink labels, push buttons, radio buttons, check
// boxes, group boxes and combo boxes on an owner window.

#include <cstdint>
#include <string>
#include <vector>

#include "tessel/platform/gui/window.hpp"

namespace tessel::platform {

// A position or a size from a value: an array {x, y}; anything else gives 0, 0.
struct Point {
    std::int64_t x = 0;
    std::int64_t y = 0;
    static Point From(const Value& v);
};
struct Dimension {
    std::int64_t width = 0;
    std::int64_t height = 0;
    static Dimension From(const Value& v);
};

class Control : public VisualObject {
  public:
    // The id is a control number, or a symbol or text that names the control.
    Control(const Value& owner, const Value& id, const Value& point, const Value& dimension,
            const Value& text, const Value& style);

    std::int64_t ControlId() const { return control_id_; }
    Symbol NameSym() const { return name_; }
    Symbol NameSym(const Value& v);  // a symbol or a text
    Point Origin() const { return origin_; }
    Dimension Size() const { return size_; }
    std::int64_t Style() const { return style_; }

    // The font; null for the owner's font. Rescaling scales the control's size by the ratio of
    // the new font's point size to the old one.
    const FontPtr& Font() const { return font_; }
    const FontPtr& Font(const Value& v, bool rescale = true);
    // The text colour; null for the system's default.
    const ColorPtr& TextColor() const { return text_color_; }
    const ColorPtr& TextColor(const Value& v);
    bool Modified() const { return modified_; }
    bool Modified(const Value& v);
    bool HasFocus() const { return focus_; }

    // A click of the left mouse button over the control (button down, then up).
    void Click();
    // A window message sent to the control; answers the ones the control knows, 0 otherwise.
    virtual std::int64_t SendMessage(std::uint32_t message, std::uint64_t wparam = 0,
                                     std::int64_t lparam = 0);

    // Focus changes; a button release over the control is a click.
    std::int64_t Dispatch(const Event& event) override;

  protected:
    virtual void Clicked() {}

  private:
    std::int64_t control_id_ = 0;
    Symbol name_;
    Point origin_;
    Dimension size_;
    std::int64_t style_ = 0;
    FontPtr font_;
    ColorPtr text_color_;
    bool modified_ = false;
    bool focus_ = false;

    static const bool kRegistered;
};

class FixedText : public Control {
  public:
    FixedText(const Value& owner = {}, const Value& id = {}, const Value& point = {},
              const Value& dimension = {}, const Value& text = {}, const Value& style = {},
              const Value& extended_style = {});
    std::int64_t ExtendedStyle() const { return extended_style_; }

    // Draws the text through the system's text drawing (word wrap, alignment) when true, as
    // plain text otherwise.
    bool lUseDrawText = true;

  private:
    std::int64_t extended_style_ = 0;

    static const bool kRegistered;
};

// A fixed text that opens its link when clicked.
class HyperLabel : public FixedText {
  public:
    HyperLabel(const Value& owner = {}, const Value& id = {}, const Value& point = {},
               const Value& dimension = {}, const Value& link = {});
    const std::string& Link() const { return link_; }
    const std::string& Link(const Value& v);
    // Opens the link with the shell's open verb; returns the control.
    virtual ObjectPtr OpenLink();

  protected:
    void Clicked() override;

  private:
    std::string link_;

    static const bool kRegistered;
};

class PushButton : public Control {
  public:
    PushButton(const Value& owner = {}, const Value& id = {}, const Value& point = {},
               const Value& dimension = {}, const Value& text = {}, const Value& style = {});
    // The picture shown on the button; null for the plain button.
    const BitmapPtr& Image() const { return image_; }
    const BitmapPtr& Image(const Value& v);
    std::int64_t ClickCount() const { return clicks_; }

  protected:
    void Clicked() override { ++clicks_; }

  private:
    BitmapPtr image_;
    std::int64_t clicks_ = 0;

    static const bool kRegistered;
};

// A button with a checked state: a click of a check box toggles it, of a radio button sets it.
class CheckedButton : public Control {
  public:
    using Control::Control;
    bool Checked() const { return checked_; }
    bool Checked(const Value& v);

  protected:
    void SetChecked(bool checked) { checked_ = checked; }

  private:
    bool checked_ = false;

    static const bool kRegistered;
};

class RadioButton : public CheckedButton {
  public:
    RadioButton(const Value& owner = {}, const Value& id = {}, const Value& point = {},
                const Value& dimension = {}, const Value& text = {}, const Value& style = {})
        : CheckedButton(owner, id, point, dimension, text, style) {}

  protected:
    void Clicked() override { SetChecked(true); }

  private:
    static const bool kRegistered;
};

class CheckBox : public CheckedButton {
  public:
    CheckBox(const Value& owner = {}, const Value& id = {}, const Value& point = {},
             const Value& dimension = {}, const Value& text = {}, const Value& style = {})
        : CheckedButton(owner, id, point, dimension, text, style) {}

  protected:
    void Clicked() override { SetChecked(!Checked()); }

  private:
    static const bool kRegistered;
};

class GroupBox : public Control {
  public:
    GroupBox(const Value& owner = {}, const Value& id = {}, const Value& point = {},
             const Value& dimension = {}, const Value& text = {}, const Value& style = {})
        : Control(owner, id, point, dimension, text, style) {}

  private:
    static const bool kRegistered;
};

// A combo box with an edit field and a drop-down list. The mouse wheel moves the selection of
// a closed box and scrolls the list of an open one.
class ComboBox : public Control {
  public:
    ComboBox(const Value& owner = {}, const Value& id = {}, const Value& point = {},
             const Value& dimension = {}, const Value& text = {}, const Value& style = {});

    void AddItem(std::string_view item);
    std::int64_t ItemCount() const { return static_cast<std::int64_t>(items_.size()); }
    // The selected item, 1-based; 0 for none.
    std::int64_t CurrentItemNo() const { return selection_; }
    std::int64_t CurrentItemNo(const Value& v);
    // The first item the open list shows, 1-based.
    std::int64_t TopIndex() const { return top_index_; }
    const std::string& EditText() const { return edit_text_; }
    // Text typed into the edit field: it replaces the edit text and the control is told of
    // the change (WM_COMMAND with CBN_EDITCHANGE).
    void TypeText(std::string_view text);

    // CB_GETDROPPEDSTATE, CB_SHOWDROPDOWN, CB_GETCURSEL (0-based, -1 for none), CB_SETCURSEL.
    std::int64_t SendMessage(std::uint32_t message, std::uint64_t wparam = 0,
                             std::int64_t lparam = 0) override;
    // The mouse wheel and the edit-change notification.
    std::int64_t Dispatch(const Event& event) override;

  protected:
    // The library's edit-change hook: called when the edit text changed. Does nothing.
    // NOLINTNEXTLINE(bugprone-reserved-identifier)
    virtual void __EditChange() {}

  private:
    // Moves the selection (closed box) or the list's first line (open box) by whole notches.
    void Wheel(std::int16_t delta);

    std::vector<std::string> items_;
    std::int64_t selection_ = 0;
    std::int64_t top_index_ = 1;
    bool dropped_ = false;
    std::string edit_text_;

    static const bool kRegistered;
};

}  // namespace tessel::platform
