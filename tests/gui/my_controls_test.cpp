/*
 * Exercises the program's controls: links that turn their own name into a method call on a form,
 * labels and buttons that share one background, a push button whose picture depends on a setting,
 * and a combo box with its own wheel handling. The fixtures build on each other: the base installs
 * the brush and font, the next adds a form owned by an outer form, and two more add a settings
 * file or a filled combo box. Link calls arrive late bound, so the recording form has to be
 * registered with the runtime first. Several cases put the library's plain control beside the
 * program's to show where they differ.
 */
#include "tessel/gui/my_controls.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "gui_test_support.hpp"
#include "tessel/platform/system/settings_store.hpp"
#include "tessel/runtime/registry.hpp"

namespace tessel {
namespace {

using platform::Event;
namespace msg = platform::msg;
using testing::LinkForm;

constexpr const char* kFormMethods[] = {"PersonalPB", "MergeDialog", "History",    "ShowLinks",
                                        "Schedule",   "MyReports",   "NewButton",  "PBPropertyList",
                                        "Solicitors", "CategoryPB",  "FeaturesPB", "ChangeStatus"};

// Runs during static initialisation, before gtest starts a test, and keeps the result so that
// SetUp can assert it.
const bool kLinkFormRegistered = [] {
    ClassDef<LinkForm> def("LinkForm", "Window");
    for (const char* method : kFormMethods) {
        // The lambda copies only the pointer. That is enough because the names are string
        // literals, which live as long as the program.
        def.Method(method, [method](LinkForm& self, Array&) {
            self.calls.emplace_back(method);
            return Value();
        });
    }
    return def.Register();
}();

class MyControlsTest : public testing::GuiTest {
  protected:
    void SetUp() override {
        GuiTest::SetUp();
        // A fatal failure in SetUp makes gtest skip the test body, so no link runs against an
        // unregistered form.
        ASSERT_TRUE(kLinkFormRegistered);
    }
    // Must stay above form_: members are initialised in declaration order, and form_ takes outer_
    // as its owner.
    std::shared_ptr<LinkForm> outer_ = std::make_shared<LinkForm>();
    std::shared_ptr<LinkForm> form_ = std::make_shared<LinkForm>(outer_);
};

struct LinkCase {
    const char* control_name;
    const char* method;  // nullptr: nothing is called
    // True when the call must land on the form's owner instead of the form itself.
    bool on_owners_owner = false;
};

// Opens one link of the given name and compares both forms' records. The expected form must hold
// exactly the one method, or nothing for a null method, and the other form must stay empty, so a
// call sent to the wrong level fails too.
template <class Link>
void ExpectLinkCalls(const std::shared_ptr<LinkForm>& form, const std::shared_ptr<LinkForm>& outer,
                     const LinkCase& c) {
    SCOPED_TRACE(c.control_name);
    // The two forms are shared by the cases of a test, so calls from the previous case have to go
    // first.
    form->calls.clear();
    outer->calls.clear();
    auto link = std::make_shared<Link>(form, Symbol(c.control_name));
    EXPECT_EQ(link->OpenLink(), link);
    const std::vector<std::string> expected =
        c.method ? std::vector<std::string>{c.method} : std::vector<std::string>{};
    EXPECT_EQ(c.on_owners_owner ? outer->calls : form->calls, expected);
    EXPECT_TRUE((c.on_owners_owner ? form->calls : outer->calls).empty());
}

TEST_F(MyControlsTest, HyperLinkCallsTheOwnerMethodItsNameStandsFor) {
    // Two names may share a method, as both HLNEW names do, and "hlHistory" shows that letter case
    // does not matter. CSTATUS and CSOL_BUSNS have a meaning only for the edit-like link tested
    // next, so here they call nothing.
    const LinkCase cases[] = {
        {"PERSONAL", "PersonalPB"},
        {"HLLETTERS", "MergeDialog"},
        {"HLHISTORY", "History"},
        {"HLATTACHMENTS", "ShowLinks"},
        {"HLSCHEDULE", "Schedule"},
        {"HLREPORTS", "MyReports"},
        {"HLNEWCUSTOMER", "NewButton"},
        {"HLNEWSOLICITOR", "NewButton"},
        {"HLPROPERTIES", "PBPropertyList"},
        {"hlHistory", "History"},
        {"CSTATUS", nullptr},
        {"CSOL_BUSNS", nullptr},
        {"HLUNKNOWN", nullptr},
    };
    for (const LinkCase& c : cases) ExpectLinkCalls<MyHyperLink>(form_, outer_, c);
}

TEST_F(MyControlsTest, HyperSLECallsTheOwnerOrTheOwnersOwner) {
    // CSOL_BUSNS is the one name that skips the form and calls the outer form. PERSONAL, ATTENTION
    // and CUS_MAILTO lead to the same method, and the HL names that work for the hyperlink do
    // nothing here.
    const LinkCase cases[] = {
        {"PERSONAL", "PersonalPB"},  {"CSOL_BUSNS", "Solicitors", true},
        {"CATEGORY", "CategoryPB"},  {"FEATURES", "FeaturesPB"},
        {"ATTENTION", "PersonalPB"}, {"CUS_MAILTO", "PersonalPB"},
        {"CSTATUS", "ChangeStatus"}, {"HLHISTORY", nullptr},
        {"HLNEWCUSTOMER", nullptr},
    };
    for (const LinkCase& c : cases) ExpectLinkCalls<MyHyperSLE>(form_, outer_, c);
}

TEST_F(MyControlsTest, ClickingALinkCallsTheFormInsteadOfTheShell) {
    auto link = std::make_shared<MyHyperLink>(form_, 7, Value(), Value(), "https://example.org/");
    link->Click();  // unnamed: nothing happens
    EXPECT_TRUE(form_->calls.empty());

    // Naming the link after construction is enough, so the method is looked up at the click and
    // not fixed when the link is built.
    link->NameSym("HLSchedule");
    link->Click();
    EXPECT_EQ(form_->calls, std::vector<std::string>{"Schedule"});
    EXPECT_TRUE(ui_->opened.empty());

    // The library's own link label opens its target with the shell's open verb.
    auto plain = std::make_shared<platform::HyperLabel>(form_, Symbol("PERSONAL"), Value(), Value(),
                                                        "https://example.org/");
    // This label carries the name PERSONAL, which would call PersonalPB on the program's link. The
    // form's record staying at one entry shows that the plain label ignores its name.
    plain->Click();
    EXPECT_EQ(ui_->opened, std::vector<std::string>{"https://example.org/"});
    EXPECT_EQ(form_->calls.size(), 1u);
}

TEST_F(MyControlsTest, AFormWithoutTheMethodGetsTheRunTimeError) {
    std::optional<LateBoundFailure> failure;
    // The handler replaces the program-wide one and returns an empty value, so the failing call
    // comes back normally and OpenLink can still return the link.
    const auto previous = SetLateBoundFailureHandler([&](const LateBoundFailure& f) {
        failure = f;
        return Value();
    });
    auto plain_owner = std::make_shared<platform::Window>();
    auto link = std::make_shared<MyHyperLink>(plain_owner, Symbol("HLREPORTS"));
    EXPECT_EQ(Send(link, Symbol("OpenLink")).AsObject(), link);
    // The handler refers to the local variable failure, so the previous one must be back before
    // this test returns.
    SetLateBoundFailureHandler(previous);

    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->operation, "Send");
    // The target names the inner call from the link to its owner. The outer OpenLink call was
    // found and did not fail.
    EXPECT_EQ(failure->target, Symbol("MyReports"));
}

// The program's own form, derived from a registered form class without registering itself:
// the link reaches the method its registered base offers.
class CustomerForm : public LinkForm {
  public:
    using LinkForm::LinkForm;
};

TEST_F(MyControlsTest, AFormOfAnUnregisteredSubclassAnswersAsItsRegisteredBase) {
    auto form = std::make_shared<CustomerForm>();
    auto link = std::make_shared<MyHyperLink>(form, Symbol("HLHISTORY"));
    // Two lookups happen here: OpenLink on the link, then History on a form whose own class the
    // registry does not know.
    EXPECT_EQ(Send(link, Symbol("OpenLink")).AsObject(), link);
    EXPECT_EQ(form->calls, std::vector<std::string>{"History"});
}

TEST_F(MyControlsTest, HyperLinkTakesTheLinkLookWithoutRescaling) {
    auto link = std::make_shared<MyHyperLink>(form_, 1, Array{5, 6}, Array{120, 16}, "x");
    EXPECT_EQ(link->Font(), font_);
    // The array {120, 16} arrives as width and height, and taking the shared font during
    // construction must leave both as given.
    EXPECT_EQ(link->Size().width, 120);
    EXPECT_EQ(link->Size().height, 16);
    ASSERT_TRUE(link->TextColor());
    EXPECT_EQ(*link->TextColor(), *platform::Color::Predefined(1));
    EXPECT_FALSE(link->lUseDrawText);
    EXPECT_EQ(link->Background(), brush_);

    // The library's font setter rescales unless told not to.
    link->Font(std::make_shared<platform::Font>("Arial", 8));
    EXPECT_EQ(link->Size().height, 8);
}

TEST_F(MyControlsTest, LabelsAndButtonsTakeTheSharedBackground) {
    const std::vector<std::shared_ptr<platform::Control>> controls{
        std::make_shared<MyFixedText>(form_), std::make_shared<IC2FixedText>(form_),
        std::make_shared<MyRadioButton>(form_), std::make_shared<MyCheckBox>(form_),
        std::make_shared<MyGroupBox>(form_)};
    // Compares pointers: each control must hold the shared brush itself, not an equal copy.
    for (const auto& control : controls) EXPECT_EQ(control->Background(), brush_);

    EXPECT_TRUE(std::make_shared<MyFixedText>(form_)->lUseDrawText);
    EXPECT_FALSE(std::make_shared<IC2FixedText>(form_)->lUseDrawText);

    auto sle = std::make_shared<MyHyperSLE>(form_);
    ASSERT_TRUE(sle->Background());
    // The edit-like link is the exception and gets a white background, here compared by colour
    // value.
    EXPECT_EQ(*sle->Background()->Colour(), platform::Color(255, 255, 255));
}

// Points the settings store at a file of this test's own.
class XPStyleTest : public MyControlsTest {
  protected:
    void SetUp() override {
        MyControlsTest::SetUp();
        // The process id in the name keeps test programs running at the same time from sharing a
        // settings file.
        path_ = platform::TempDirectory() + "tessel-gui-" + std::to_string(::getpid()) + ".ini";
        // Copies the old value into a string, because the pointer from getenv may no longer be
        // valid after setenv.
        if (const char* old = std::getenv("TESSEL_SETTINGS_FILE")) saved_ = old;
        ::setenv("TESSEL_SETTINGS_FILE", path_.c_str(), 1);
    }
    void TearDown() override {
        std::remove(path_.c_str());
        std::remove((path_ + ".lock").c_str());  // the store's lock beside the file
        // An empty optional means the variable was not set before, which differs from set but
        // empty, so it is removed and not set to "".
        saved_ ? ::setenv("TESSEL_SETTINGS_FILE", saved_->c_str(), 1)
               : ::unsetenv("TESSEL_SETTINGS_FILE");
        MyControlsTest::TearDown();
    }
    std::string path_;
    std::optional<std::string> saved_;
};

TEST_F(XPStyleTest, ButtonShowsThePictureUnlessXPStyleIsOne) {
    struct Case {
        std::optional<std::string> setting;  // nothing: the value is absent
        bool picture;
    };
    // The first character decides: "1", "10" and "1 yes" drop the picture, while "01", "0", an
    // empty text and an absent value keep it.
    const Case cases[] = {{std::nullopt, true}, {"", true},    {"0", true},     {"01", true},
                          {"1", false},         {"10", false}, {"1 yes", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting.value_or("(absent)"));
        // Clears what the previous case stored; without this the absent case would depend on its
        // place in the list.
        std::remove(path_.c_str());
        if (c.setting) {
            ASSERT_TRUE(platform::SetRegistrySetting("Quendix", "XP Style", *c.setting));
        }
        auto button = std::make_shared<MyPushButton>(form_, 1, Value(), Value(), "OK");
        // Fatal on purpose, since the checks below dereference the image.
        ASSERT_EQ(button->Image() != nullptr, c.picture);
        if (c.picture) {
            EXPECT_EQ(button->Image()->ResourceName(), "Bg1");
            EXPECT_FALSE(button->Image()->IsLoaded());  // the module has no such bitmap
        }
    }
}

TEST_F(XPStyleTest, LateBoundCreationReadsTheSettingToo) {
    // Written in lower case, yet the button still finds it, so section and value names match
    // regardless of case.
    ASSERT_TRUE(platform::SetRegistrySetting("quendix", "xp style", "1"));
    const ObjectPtr button = CreateInstance(Symbol("MyPushButton"), {form_, 3});
    ASSERT_TRUE(IsInstanceOf(button, Symbol("PushButton")));
    EXPECT_TRUE(IVarGet(button, Symbol("Image")).AsObject() == nullptr);
}

class MyComboBoxTest : public MyControlsTest {
  protected:
    void SetUp() override {
        MyControlsTest::SetUp();
        for (const char* item : {"Mr", "Mrs", "Ms", "Dr"}) box_->AddItem(item);
        // Starts on the second of four items, so a wheel step in either direction would have
        // somewhere to go and would show.
        box_->CurrentItemNo(2);
    }
    // Packs the wheel distance into the high word, as the mouse wheel message carries it. The cast
    // keeps the bits of a negative distance: -120 becomes 65416.
    static Event Wheel(std::int16_t delta) {
        return Event(msg::kMouseWheel, platform::MakeLong(0, static_cast<std::uint16_t>(delta)));
    }
    std::shared_ptr<MyComboBox> box_ = std::make_shared<MyComboBox>(form_, 9);
};

TEST_F(MyComboBoxTest, WheelOverAClosedBoxChangesNothing) {
    // A result of 1 together with the empty event list below means the box swallowed the message
    // before the base handling saw it.
    EXPECT_EQ(box_->Dispatch(Wheel(-msg::kWheelDelta)), 1);
    EXPECT_EQ(box_->Dispatch(Wheel(msg::kWheelDelta)), 1);
    EXPECT_EQ(box_->CurrentItemNo(), 2);
    EXPECT_TRUE(box_->HandledEvents().empty());

    // The library's box moves the selection.
    auto plain = std::make_shared<platform::ComboBox>(form_, 9);
    plain->AddItem("a");
    plain->AddItem("b");
    plain->Dispatch(Wheel(-msg::kWheelDelta));
    EXPECT_EQ(plain->CurrentItemNo(), 1);
}

TEST_F(MyComboBoxTest, WheelOverAnOpenListScrollsIt) {
    box_->SendMessage(msg::kCbShowDropDown, 1);
    ASSERT_EQ(box_->SendMessage(msg::kCbGetDroppedState), 1);
    // Two notches towards the end bring item 3 to the top of the list while the selection stays on
    // item 2. The result is now 0 and the message is recorded, so an open list takes the base's
    // path.
    EXPECT_EQ(box_->Dispatch(Wheel(-2 * msg::kWheelDelta)), 0);
    EXPECT_EQ(box_->TopIndex(), 3);
    EXPECT_EQ(box_->CurrentItemNo(), 2);
    EXPECT_EQ(box_->HandledEvents(), std::vector<std::uint32_t>{msg::kMouseWheel});
}

TEST_F(MyComboBoxTest, TypingMarksTheBoxModified) {
    auto plain = std::make_shared<platform::ComboBox>(form_, 9);
    plain->TypeText("Prof");
    EXPECT_FALSE(plain->Modified());

    // Filling the box and choosing an item in SetUp do not count as a modification, nor does the
    // click below; typed text does.
    EXPECT_FALSE(box_->Modified());
    box_->Click();
    EXPECT_FALSE(box_->Modified());
    box_->TypeText("Prof");
    EXPECT_EQ(box_->EditText(), "Prof");
    EXPECT_TRUE(box_->Modified());
    EXPECT_TRUE(IVarGet(box_, Symbol("Modified")).AsBool());
}

}  // namespace
}  // namespace tessel
