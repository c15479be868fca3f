/*
 * Holds the state and behaviour of the GUI controls in memory and publishes their classes to the
 * runtime's class registry. Input arrives as events at the virtual Dispatch: the base class
 * handles an event first, then the control updates its own state and, on a button release, calls
 * the Clicked hook through which the control kinds differ. A combo box routes selection by wheel,
 * by message and by property through one range-checked setter, which keeps the selected number and
 * the edit text in step. The static initialisers at the end bind script names to these same
 * methods, so script and C++ callers share one path.
 */
#include "tessel/platform/gui/controls.hpp"

#include <algorithm>

#include "tessel/platform/system/ui.hpp"
#include "tessel/runtime/registry.hpp"

namespace tessel::platform {

namespace {

// Elements are read by 1-based position: {30, 12} gives 30 first and 12 second, which the callers
// take as x, y or width, height.
std::pair<std::int64_t, std::int64_t> PairFrom(const Value& v) {
    const Array& a = v.AsArray();
    return {Arg(a, 1).AsInt(), Arg(a, 2).AsInt()};
}

// A number or an empty text gives the empty symbol, so a control created with a numeric id has no
// name.
Symbol SymbolFrom(const Value& v) {
    if (v.IsSymbol()) return v.AsSymbol();
    if (v.IsString() && !v.AsString().empty()) return Symbol(v.AsString());
    return Symbol();
}

// Multiplies before dividing to keep the fraction: 100 from size 8 to 12 gives 1200 / 8 = 150,
// while 12 / 8 first would give 1 and leave 100. The division truncates, so scaling there and back
// can lose a unit (75 from 8 to 10 is 93, and back is 74). `from` must not be zero; Font checks
// this before it calls.
std::int64_t Scaled(std::int64_t length, std::int32_t to, std::int32_t from) {
    return length * to / from;
}

}  // namespace

Point Point::From(const Value& v) {
    const auto [x, y] = PairFrom(v);
    return {x, y};
}

Dimension Dimension::From(const Value& v) {
    const auto [width, height] = PairFrom(v);
    return {width, height};
}

Control::Control(const Value& owner, const Value& id, const Value& point, const Value& dimension,
                 const Value& text, const Value& style)
    : VisualObject(owner),
      control_id_(id.IsNumber() ? id.AsInt() : 0),
      name_(SymbolFrom(id)),
      origin_(Point::From(point)),
      size_(Dimension::From(dimension)),
      style_(style.IsNumber() ? style.AsInt() : 0) {
    Caption(text);
}

// An empty text clears the name; a value that is neither symbol nor text leaves it as it was.
Symbol Control::NameSym(const Value& v) {
    if (v.IsSymbol() || v.IsString()) name_ = SymbolFrom(v);
    return name_;
}

const FontPtr& Control::Font(const Value& v, bool rescale) {
    // The old font is held before the assignment replaces it, because its point size is the
    // divisor below.
    const FontPtr old = font_;
    AssignObject(font_, v);
    // The first font a control gets has no predecessor to compare with, so it leaves the size
    // alone. Going from 10 to 15 points turns a width of 80 into 120; the origin is not scaled.
    if (rescale && old && font_ && old->PointSize() > 0 && font_->PointSize() > 0) {
        size_.width = Scaled(size_.width, font_->PointSize(), old->PointSize());
        size_.height = Scaled(size_.height, font_->PointSize(), old->PointSize());
    }
    return font_;
}

const ColorPtr& Control::TextColor(const Value& v) {
    AssignObject(text_color_, v);
    return text_color_;
}

bool Control::Modified(const Value& v) {
    if (v.IsLogical()) modified_ = v.AsBool();
    return modified_;
}

// Goes through the virtual Dispatch, so a derived control sees the same two events as for real
// mouse input; the release is the one that triggers Clicked.
void Control::Click() {
    Dispatch(Event(msg::kLButtonDown));
    Dispatch(Event(msg::kLButtonUp));
}

std::int64_t Control::SendMessage(std::uint32_t, std::uint64_t, std::int64_t) {
    return 0;
}

std::int64_t Control::Dispatch(const Event& event) {
    // The base class's result is what the caller gets; the switch below changes state only.
    const std::int64_t result = VisualObject::Dispatch(event);
    switch (event.Message()) {
        case msg::kSetFocus:
            focus_ = true;
            break;
        case msg::kKillFocus:
            focus_ = false;
            break;
        case msg::kLButtonUp:
            Clicked();
            break;
        default:
            break;
    }
    return result;
}

FixedText::FixedText(const Value& owner, const Value& id, const Value& point,
                     const Value& dimension, const Value& text, const Value& style,
                     const Value& extended_style)
    : Control(owner, id, point, dimension, text, style),
      extended_style_(extended_style.IsNumber() ? extended_style.AsInt() : 0) {}

HyperLabel::HyperLabel(const Value& owner, const Value& id, const Value& point,
                       const Value& dimension, const Value& link)
    : FixedText(owner, id, point, dimension, link) {
    // The link also went to the base class as the caption. Only a string is stored here, and a
    // later change of the link does not touch the caption.
    Link(link);
}

const std::string& HyperLabel::Link(const Value& v) {
    if (v.IsString()) link_ = v.AsString();
    return link_;
}

ObjectPtr HyperLabel::OpenLink() {
    if (!link_.empty()) UI().OpenFile(link_);
    // Gives a null pointer, not an exception, when no shared pointer owns the label.
    return weak_from_this().lock();
}

// Calls the virtual OpenLink, so a class that overrides it also changes what a click does.
void HyperLabel::Clicked() {
    OpenLink();
}

PushButton::PushButton(const Value& owner, const Value& id, const Value& point,
                       const Value& dimension, const Value& text, const Value& style)
    : Control(owner, id, point, dimension, text, style) {}

const BitmapPtr& PushButton::Image(const Value& v) {
    AssignObject(image_, v);
    return image_;
}

// Sets the state directly without passing through Clicked; a value that is not logical is ignored.
bool CheckedButton::Checked(const Value& v) {
    if (v.IsLogical()) checked_ = v.AsBool();
    return checked_;
}

ComboBox::ComboBox(const Value& owner, const Value& id, const Value& point, const Value& dimension,
                   const Value& text, const Value& style)
    : Control(owner, id, point, dimension, text, style),
      edit_text_(text.IsString() ? text.AsString() : std::string()) {}

void ComboBox::AddItem(std::string_view item) {
    items_.emplace_back(item);
}

// Accepts 0 to ItemCount: 3 selects items_[2] and copies its text to the edit field, 0 clears
// both. Anything else changes nothing, so callers compare the returned number with the one they
// asked for. The edit-change hook is not called.
std::int64_t ComboBox::CurrentItemNo(const Value& v) {
    if (v.IsNumber() && v.AsInt() >= 0 && v.AsInt() <= ItemCount()) {
        selection_ = v.AsInt();
        edit_text_ = selection_ ? items_[static_cast<std::size_t>(selection_ - 1)] : "";
    }
    return selection_;
}

void ComboBox::TypeText(std::string_view text) {
    // Stored before the event is sent, so __EditChange already reads the new text. The selection
    // stays as it was, even when the text differs from the selected item.
    edit_text_ = text;
    Dispatch(Event(msg::kCommand,
                   MakeLong(static_cast<std::uint16_t>(ControlId()), msg::kCbnEditChange)));
}

std::int64_t ComboBox::SendMessage(std::uint32_t message, std::uint64_t wparam, std::int64_t) {
    switch (message) {
        case msg::kCbGetDroppedState:
            return dropped_ ? 1 : 0;
        case msg::kCbShowDropDown:
            dropped_ = wparam != 0;
            return 1;
        case msg::kCbGetCurSel:
            return selection_ - 1;
        case msg::kCbSetCurSel: {
            // A 0-based index; -1 clears the selection, an index past the list is refused.
            const auto index = static_cast<std::int64_t>(wparam);
            // Tested before 1 is added, so a huge index cannot overflow. With three items, index 2
            // selects item 3 and answers 2; index 3 answers -1 and keeps the selection.
            if (index >= ItemCount()) return -1;
            return CurrentItemNo(index + 1) == index + 1 ? index : -1;
        }
        default:
            return 0;
    }
}

void ComboBox::Wheel(std::int16_t delta) {
    // A turn away from the user (positive) moves up the list.
    const std::int64_t steps = -(delta / msg::kWheelDelta);
    // Integer division drops part of a notch, and nothing is carried over to the next event. The
    // empty list must leave here, since std::clamp is undefined when its upper bound (0) is below
    // its lower bound (1).
    if (steps == 0 || items_.empty()) return;
    if (dropped_) {
        top_index_ = std::clamp<std::int64_t>(top_index_ + steps, 1, ItemCount());
    } else {
        // Two notches up from item 5 select item 3. With nothing selected, a turn either way ends
        // on an item, never on 0, because the lower bound is 1.
        CurrentItemNo(std::clamp<std::int64_t>(selection_ + steps, 1, ItemCount()));
    }
}

std::int64_t ComboBox::Dispatch(const Event& event) {
    const std::int64_t result = Control::Dispatch(event);
    if (event.Message() == msg::kMouseWheel) {
        // The high word is taken as a signed 16-bit number: 0xFF88 becomes -120, a turn towards
        // the user.
        Wheel(static_cast<std::int16_t>(HighWord(event.WParam())));
    } else if (event.Message() == msg::kCommand &&
               HighWord(event.WParam()) == msg::kCbnEditChange) {
        __EditChange();
    }
    return result;
}

// Initialisers in one source file run in order of definition, so each parent class here registers
// before the classes derived from it. The number given to CreateFromArgs equals the constructor's
// parameter count.
const bool Control::kRegistered =
    ClassDef<Control>("Control", "VisualObject")
        .Factory(CreateFromArgs<Control, 6>)
        .Property("ControlID", [](const Control& self) { return Value(self.ControlId()); })
        .Property(
            "NameSym", [](const Control& self) { return Value(self.NameSym()); },
            [](Control& self, const Value& v) { self.NameSym(v); })
        .Property(
            "Font", [](const Control& self) { return Value(self.Font()); },
            [](Control& self, const Value& v) { self.Font(v); })
        .Property(
            "TextColor", [](const Control& self) { return Value(self.TextColor()); },
            [](Control& self, const Value& v) { self.TextColor(v); })
        .Property(
            "Modified", [](const Control& self) { return Value(self.Modified()); },
            [](Control& self, const Value& v) { self.Modified(v); })
        .Property("HasFocus", [](const Control& self) { return Value(self.HasFocus()); })
        .Method("Click",
                [](Control& self, Array&) {
                    self.Click();
                    return Value();
                })
        .Method("SendMessage",
                [](Control& self, Array& a) {
                    // The call is virtual, so a combo box answers with its own version. A script's
                    // -1 as second argument becomes all one bits here and is turned back into -1
                    // by the combo box's selection message.
                    return Value(self.SendMessage(static_cast<std::uint32_t>(Arg(a, 1).AsInt()),
                                                  static_cast<std::uint64_t>(Arg(a, 2).AsInt()),
                                                  Arg(a, 3).AsInt()));
                })
        .Register();

const bool FixedText::kRegistered = ClassDef<FixedText>("FixedText", "Control")
                                        .Factory(CreateFromArgs<FixedText, 7>)
                                        .Field("lUseDrawText", &FixedText::lUseDrawText)
                                        .Register();

const bool HyperLabel::kRegistered =
    ClassDef<HyperLabel>("HyperLabel", "FixedText")
        .Factory(CreateFromArgs<HyperLabel, 5>)
        .Property(
            "Link", [](const HyperLabel& self) { return Value(self.Link()); },
            [](HyperLabel& self, const Value& v) { self.Link(v); })
        .Method("OpenLink", [](HyperLabel& self, Array&) { return Value(self.OpenLink()); })
        .Register();

const bool PushButton::kRegistered =
    ClassDef<PushButton>("PushButton", "Control")
        .Factory(CreateFromArgs<PushButton, 6>)
        .Property(
            "Image", [](const PushButton& self) { return Value(self.Image()); },
            [](PushButton& self, const Value& v) { self.Image(v); })
        .Register();

// Registered without a factory, unlike the radio button and check box that inherit its Checked
// property.
const bool CheckedButton::kRegistered =
    ClassDef<CheckedButton>("CheckedButton", "Control")
        .Property(
            "Checked", [](const CheckedButton& self) { return Value(self.Checked()); },
            [](CheckedButton& self, const Value& v) { self.Checked(v); })
        .Register();

const bool RadioButton::kRegistered = ClassDef<RadioButton>("RadioButton", "CheckedButton")
                                          .Factory(CreateFromArgs<RadioButton, 6>)
                                          .Register();

const bool CheckBox::kRegistered =
    ClassDef<CheckBox>("CheckBox", "CheckedButton").Factory(CreateFromArgs<CheckBox, 6>).Register();

const bool GroupBox::kRegistered =
    ClassDef<GroupBox>("GroupBox", "Control").Factory(CreateFromArgs<GroupBox, 6>).Register();

const bool ComboBox::kRegistered =
    ClassDef<ComboBox>("ComboBox", "Control")
        .Factory(CreateFromArgs<ComboBox, 6>)
        .Property(
            "CurrentItemNo", [](const ComboBox& self) { return Value(self.CurrentItemNo()); },
            [](ComboBox& self, const Value& v) { self.CurrentItemNo(v); })
        .Property("ItemCount", [](const ComboBox& self) { return Value(self.ItemCount()); })
        .Property("TopIndex", [](const ComboBox& self) { return Value(self.TopIndex()); })
        .Property("EditText", [](const ComboBox& self) { return Value(self.EditText()); })
        .Method("AddItem",
                [](ComboBox& self, Array& a) {
                    self.AddItem(Arg(a, 1).AsString());
                    // The new count is also the 1-based number of the item just added.
                    return Value(self.ItemCount());
                })
        .Register();

}  // namespace tessel::platform
