/*
 * Builds the program's controls on top of the platform's, mostly by passing the constructor
 * arguments to the base class and then setting background, font or picture over its result. The
 * two link classes share one path for a click: `OpenLink` hands its own table to `OpenLinkTarget`,
 * which looks up the control's name and sends the method found there to a window up the owner
 * chain. The combo box instead changes how events are handled. The definitions at the end enter
 * each class in the run-time's registry during static initialization, before any of them can be
 * created by name.
 */
#include "tessel/gui/my_controls.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "tessel/gui/shared.hpp"
#include "tessel/platform/system/settings_store.hpp"
#include "tessel/runtime/convert.hpp"
#include "tessel/runtime/registry.hpp"

namespace tessel {

namespace {

constexpr std::int64_t kLinkTextColor = 1;
constexpr std::int64_t kHyperSLEBackground = 7;

// Whom a link calls: the owner window or the owner's owner.
enum class LinkReceiver { Owner, OwnersOwner };

// One row of a link table. A row that gives only two values keeps the default receiver, the
// control's direct owner.
struct LinkTarget {
    const char* control_name;
    const char* method;
    LinkReceiver receiver = LinkReceiver::Owner;
};

// Several names may share a method: HLNEWCUSTOMER and HLNEWSOLICITOR both send NewButton. The
// array size has to follow the rows, since a size that is too large still compiles and leaves
// entries with null names at the end.
constexpr std::array<LinkTarget, 9> kHyperLinkTargets{{
    {"PERSONAL", "PersonalPB"},
    {"HLLETTERS", "MergeDialog"},
    {"HLHISTORY", "History"},
    {"HLATTACHMENTS", "ShowLinks"},
    {"HLSCHEDULE", "Schedule"},
    {"HLREPORTS", "MyReports"},
    {"HLNEWCUSTOMER", "NewButton"},
    {"HLNEWSOLICITOR", "NewButton"},
    {"HLPROPERTIES", "PBPropertyList"},
}};

// CSOL_BUSNS is the one row here that goes past the owner: its Solicitors method is sent to the
// owner's owner, the others to the owner itself.
constexpr std::array<LinkTarget, 7> kHyperSLETargets{{
    {"PERSONAL", "PersonalPB"},
    {"CSOL_BUSNS", "Solicitors", LinkReceiver::OwnersOwner},
    {"CATEGORY", "CategoryPB"},
    {"FEATURES", "FeaturesPB"},
    {"ATTENTION", "PersonalPB"},
    {"CUS_MAILTO", "PersonalPB"},
    {"CSTATUS", "ChangeStatus"},
}};

// The cast yields null both for a null object and for one that is not a visual object, so either
// case gives a null owner instead of failing.
ObjectPtr OwnerOf(const ObjectPtr& object) {
    const auto visual = std::dynamic_pointer_cast<platform::VisualObject>(object);
    return visual ? visual->Owner() : nullptr;
}

// Calls the method the control's name stands for, late-bound, so that a form without it gets
// the run-time's error for a missing method.
ObjectPtr OpenLinkTarget(platform::HyperLabel& control, std::span<const LinkTarget> targets) {
    // Names are compared as symbols, not as text, and the first matching row wins.
    const Symbol name = control.NameSym();
    const auto target = std::find_if(targets.begin(), targets.end(), [&](const LinkTarget& t) {
        return Symbol(t.control_name) == name;
    });
    // A control without a name, or with one that is not in the table, skips the call and still
    // returns itself.
    if (!name.IsNull() && target != targets.end()) {
        ObjectPtr receiver = control.Owner();
        // Climbs one more level. For CSOL_BUSNS on a control owned by window A, which is owned by
        // window B, the receiver changes from A to B.
        if (target->receiver == LinkReceiver::OwnersOwner) receiver = OwnerOf(receiver);
        Send(receiver, Symbol(target->method));
    }
    return control.weak_from_this().lock();
}

std::string XPStyleSetting() {
    return platform::RegistrySetting("Quendix", "XP Style");
}

}  // namespace

MyHyperLink::MyHyperLink(const Value& owner, const Value& id, const Value& point,
                         const Value& dimension, const Value& link)
    : HyperLabel(owner, id, point, dimension, link) {
    Font(SharedLinkFont(), false);
    TextColor(platform::Color::Predefined(kLinkTextColor));
    lUseDrawText = false;
    Background(SharedBackgroundBrush());
}

ObjectPtr MyHyperLink::OpenLink() {
    return OpenLinkTarget(*this, kHyperLinkTargets);
}

// Unlike the other link class, this one makes a new brush for each control and leaves font and
// text colour as the base constructor set them.
MyHyperSLE::MyHyperSLE(const Value& owner, const Value& id, const Value& point,
                       const Value& dimension, const Value& link)
    : HyperLabel(owner, id, point, dimension, link) {
    Background(std::make_shared<platform::Brush>(platform::Color::Predefined(kHyperSLEBackground)));
}

ObjectPtr MyHyperSLE::OpenLink() {
    return OpenLinkTarget(*this, kHyperSLETargets);
}

// Reads the setting once per button, before the base class is constructed, and passes it to the
// private constructor. A button that already exists therefore does not follow a later change of
// the setting.
MyPushButton::MyPushButton(const Value& owner, const Value& id, const Value& point,
                           const Value& dimension, const Value& text, const Value& style)
    : MyPushButton(XPStyleSetting(), owner, id, point, dimension, text, style) {}

MyPushButton::MyPushButton(const std::string& xp_style, const Value& owner, const Value& id,
                           const Value& point, const Value& dimension, const Value& text,
                           const Value& style)
    : PushButton(owner, id, point, dimension, text, style) {
    // The test is negated, so the picture is the default: a setting of "0" gets it, and only a
    // value that compares equal to "1" leaves the button plain.
    if (!NonExactEquals(xp_style, "1"))
        Image(std::make_shared<platform::Bitmap>(ProgramModule(), "Bg1"));
}

MyFixedText::MyFixedText(const Value& owner, const Value& id, const Value& point,
                         const Value& dimension, const Value& text, const Value& style)
    : FixedText(owner, id, point, dimension, text, style) {
    Background(SharedBackgroundBrush());
}

// Differs from `MyFixedText` in two ways: it accepts an extended style as a seventh argument, and
// it turns `lUseDrawText` off.
IC2FixedText::IC2FixedText(const Value& owner, const Value& id, const Value& point,
                           const Value& dimension, const Value& text, const Value& style,
                           const Value& extended_style)
    : FixedText(owner, id, point, dimension, text, style, extended_style) {
    lUseDrawText = false;
    Background(SharedBackgroundBrush());
}

MyRadioButton::MyRadioButton(const Value& owner, const Value& id, const Value& point,
                             const Value& dimension, const Value& text, const Value& style)
    : RadioButton(owner, id, point, dimension, text, style) {
    Background(SharedBackgroundBrush());
}

MyCheckBox::MyCheckBox(const Value& owner, const Value& id, const Value& point,
                       const Value& dimension, const Value& text, const Value& style)
    : CheckBox(owner, id, point, dimension, text, style) {
    Background(SharedBackgroundBrush());
}

MyGroupBox::MyGroupBox(const Value& owner, const Value& id, const Value& point,
                       const Value& dimension, const Value& text, const Value& style)
    : GroupBox(owner, id, point, dimension, text, style) {
    Background(SharedBackgroundBrush());
}

// The order of the two tests matters: the box is asked for its dropped state only on a wheel
// message, not on every event. Returning 1 here keeps the message from the base class, because a
// closed Windows combo box would otherwise change its selection when the wheel turns. With the
// list open the state is not 0 and the wheel scrolls as usual.
std::int64_t MyComboBox::Dispatch(const platform::Event& event) {
    if (event.Message() == platform::msg::kMouseWheel &&
        SendMessage(platform::msg::kCbGetDroppedState) == 0)
        return 1;
    return ComboBox::Dispatch(event);
}

// Replaces the base class's handler without calling it.
void MyComboBox::__EditChange() {
    Modified(true);
}

// The number given to `CreateFromArgs` equals the count of constructor parameters, here 5, and
// must change with them. The same holds for the registrations below.
const bool MyHyperLink::kRegistered = ClassDef<MyHyperLink>("MyHyperLink", "HyperLabel")
                                          .Factory(platform::CreateFromArgs<MyHyperLink, 5>)
                                          .Register();

const bool MyHyperSLE::kRegistered = ClassDef<MyHyperSLE>("MyHyperSLE", "HyperLabel")
                                         .Factory(platform::CreateFromArgs<MyHyperSLE, 5>)
                                         .Register();

const bool MyPushButton::kRegistered = ClassDef<MyPushButton>("MyPushButton", "PushButton")
                                           .Factory(platform::CreateFromArgs<MyPushButton, 6>)
                                           .Register();

const bool MyFixedText::kRegistered = ClassDef<MyFixedText>("MyFixedText", "FixedText")
                                          .Factory(platform::CreateFromArgs<MyFixedText, 6>)
                                          .Register();

// Seven, one more than the other text control, for the extended style.
const bool IC2FixedText::kRegistered = ClassDef<IC2FixedText>("IC2FixedText", "FixedText")
                                           .Factory(platform::CreateFromArgs<IC2FixedText, 7>)
                                           .Register();

const bool MyRadioButton::kRegistered = ClassDef<MyRadioButton>("MyRadioButton", "RadioButton")
                                            .Factory(platform::CreateFromArgs<MyRadioButton, 6>)
                                            .Register();

const bool MyCheckBox::kRegistered = ClassDef<MyCheckBox>("MyCheckBox", "CheckBox")
                                         .Factory(platform::CreateFromArgs<MyCheckBox, 6>)
                                         .Register();

const bool MyGroupBox::kRegistered = ClassDef<MyGroupBox>("MyGroupBox", "GroupBox")
                                         .Factory(platform::CreateFromArgs<MyGroupBox, 6>)
                                         .Register();

// `__EditChange` is registered by name so that late-bound calls reach it too. It is protected, but
// the lambda may call it because the initializer of a static member has the class's access rights.
const bool MyComboBox::kRegistered = ClassDef<MyComboBox>("MyComboBox", "ComboBox")
                                         .Factory(platform::CreateFromArgs<MyComboBox, 6>)
                                         .Method("__EditChange",
                                                 [](MyComboBox& self, Array&) {
                                                     // The method returns nothing, so the wrapper
                                                     // supplies an empty value as the result.
                                                     self.__EditChange();
                                                     return Value();
                                                 })
                                         .Register();

}  // namespace tessel
