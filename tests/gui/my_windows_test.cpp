/*
 * Checks how the program's windows close on Escape and which look they take on. In the two dialog
 * kinds an accelerator turns the key into a command, which ends the dialog with result 0; the data
 * window has no accelerator and closes only when the command is passed to Dispatch1. Messages that
 * reach the base handling are recorded in HandledEvents, and the tests read that list to tell a
 * handled message from a swallowed one. The look comes from the shared brush, so it must be
 * installed before a window is built.
 */
#include "tessel/gui/my_windows.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "gui_test_support.hpp"
#include "tessel/runtime/registry.hpp"

namespace tessel {
namespace {

using platform::Event;
namespace msg = platform::msg;

// Equals 65536 + 14465, so the high word is 1 and the low word 14465. A command message has 1 in
// its high word when an accelerator sent it.
constexpr std::uint64_t kEscapeCommand = 80001;

// Asks only whether the message is among those recorded, for cases where other events may have
// arrived as well.
bool Received(const platform::VisualObject& object, std::uint32_t message) {
    const auto& events = object.HandledEvents();
    return std::find(events.begin(), events.end(), message) != events.end();
}

class MyWindowsTest : public testing::GuiTest {};

TEST_F(MyWindowsTest, EscapeEndsADialogWindowWithZeroAndReachesTheBase) {
    auto dialog = std::make_shared<MyDialogWindow>();
    dialog->Show();
    ASSERT_TRUE(dialog->IsVisible());

    EXPECT_EQ(dialog->KeyPress(kEscapeKey), 0);

    EXPECT_TRUE(dialog->IsClosed());
    EXPECT_FALSE(dialog->IsVisible());
    EXPECT_TRUE(dialog->HasEnded());
    EXPECT_EQ(dialog->Result(), 0);
    // The list holds the command alone and no key-down: the accelerator consumed the key and sent
    // the command in its place.
    EXPECT_EQ(dialog->HandledEvents(), std::vector<std::uint32_t>{msg::kCommand});
}

TEST_F(MyWindowsTest, EscapeCancelsADataDialogAndDiscardsItsEdits) {
    // One row with one field. Wrapping the inner array in a Value keeps it a single element of the
    // outer one.
    auto server = std::make_shared<platform::DataServer>(Array{Value(Array{"Smith"})});
    auto dialog = std::make_shared<MyDataDialog>(Value(), Value(), server);
    // Leaves an edit pending before the dialog opens; cancelling must bring the field back from
    // "Jones" to "Smith".
    ASSERT_TRUE(server->FieldPut(1, "Jones"));
    dialog->Show();

    dialog->KeyPress(kEscapeKey);

    EXPECT_TRUE(dialog->IsClosed());
    EXPECT_EQ(dialog->Result(), 0);
    EXPECT_FALSE(server->HasPendingEdits());
    EXPECT_EQ(server->FieldGet(1), Value("Smith"));
    EXPECT_TRUE(Received(*dialog, msg::kCommand));
}

TEST_F(MyWindowsTest, OtherCommandsAndKeysLeaveTheDialogsOpen) {
    auto dialog = std::make_shared<MyDialogWindow>();
    auto data_dialog = std::make_shared<MyDataDialog>();
    // The close command with 0 in the high word, as a menu would send it. It must not end the
    // dialog.
    const Event other_command(msg::kCommand, platform::MakeLong(kWindowCloseCommand, 0));
    // Comes from an accelerator, but its number is one above the low word of the Escape command.
    const Event other_accelerator(msg::kCommand, platform::MakeLong(14466, 1));
    for (platform::Window* window : {static_cast<platform::Window*>(dialog.get()),
                                     static_cast<platform::Window*>(data_dialog.get())}) {
        window->Show();
        window->Dispatch(other_command);
        window->Dispatch(other_accelerator);
        window->KeyPress(13);
        EXPECT_FALSE(window->IsClosed());
        // Key 13 has no accelerator entry, so it arrives as a plain key-down after the two
        // commands.
        EXPECT_EQ(window->HandledEvents(),
                  (std::vector<std::uint32_t>{msg::kCommand, msg::kCommand, msg::kKeyDown}));
    }
}

TEST_F(MyWindowsTest, DataWindowClosesOnEscapeOnlyThroughDispatch1) {
    auto window = std::make_shared<MyDataWindow>();
    window->Show();

    // The window has no Escape accelerator, and its routed event handling is the base's.
    window->KeyPress(kEscapeKey);
    window->Dispatch(Event(msg::kCommand, kEscapeCommand));
    EXPECT_FALSE(window->IsClosed());

    // The same command that Dispatch just passed on without effect now closes the window, and the
    // list below shows that Dispatch1 also hands it to the base.
    EXPECT_EQ(window->Dispatch1(Event(msg::kCommand, kEscapeCommand)), 0);
    EXPECT_TRUE(window->IsClosed());
    EXPECT_EQ(window->HandledEvents(),
              (std::vector<std::uint32_t>{msg::kKeyDown, msg::kCommand, msg::kCommand}));
}

TEST_F(MyWindowsTest, WindowsTakeTheProgramLook) {
    auto dialog = std::make_shared<MyDialogWindow>();
    auto data_dialog = std::make_shared<MyDataDialog>();
    auto data_window = std::make_shared<MyDataWindow>();
    for (platform::Window* window : {static_cast<platform::Window*>(dialog.get()),
                                     static_cast<platform::Window*>(data_dialog.get()),
                                     static_cast<platform::Window*>(data_window.get())}) {
        EXPECT_EQ(window->Background(), brush_);
        ASSERT_TRUE(window->SmallIcon());
        EXPECT_TRUE(std::dynamic_pointer_cast<QuendixInfoIcon>(window->SmallIcon()));
        EXPECT_TRUE(window->SmallIcon()->IsLoaded());
        EXPECT_EQ(window->SmallIcon()->ResourceName(), "QUENDIXINFOICON");
    }
    for (platform::Window* window : {static_cast<platform::Window*>(dialog.get()),
                                     static_cast<platform::Window*>(data_dialog.get())}) {
        ASSERT_TRUE(window->Accelerator());
        ASSERT_EQ(window->Accelerator()->Entries().size(), 1u);
        // 27 is the virtual key code of Escape.
        EXPECT_EQ(window->Accelerator()->CommandOf(27), kWindowCloseCommand);
        EXPECT_EQ(window->BorderStyle(), 0);
    }
    EXPECT_FALSE(data_window->Accelerator());
    EXPECT_EQ(data_window->BorderStyle(), 2);
}

TEST_F(MyWindowsTest, WithoutASharedBrushWindowsKeepTheDefaultBackground) {
    // The brush is read while a window is being built, so clearing it first is enough to leave the
    // new dialog without one.
    SharedBackgroundBrush(Value());
    EXPECT_FALSE(std::make_shared<MyDialogWindow>()->Background());
}

TEST_F(MyWindowsTest, LateBoundCreationAndDispatchReachTheSameCode) {
    auto owner = std::make_shared<platform::Window>();
    const ObjectPtr dialog = CreateInstance(Symbol("MyDialogWindow"), {owner, 101});
    ASSERT_TRUE(IsInstanceOf(dialog, Symbol("DialogWindow")));
    EXPECT_EQ(IVarGet(dialog, Symbol("Owner")).AsObject(), owner);
    EXPECT_EQ(IVarGet(dialog, Symbol("Background")).AsObject(), brush_);

    // Late-bound arguments are runtime values, so the event has to be a shared object here and not
    // a local one.
    const auto escape = std::make_shared<Event>(msg::kCommand, kEscapeCommand);
    // Gives the same 0 as the direct key press and closes the dialog, so the by-name call reaches
    // the overriding Dispatch.
    EXPECT_EQ(Send(dialog, Symbol("Dispatch"), {escape}), Value(0));
    EXPECT_EQ(IVarGet(dialog, Symbol("IsClosed")), Value(true));

    const ObjectPtr data_window = CreateInstance(Symbol("MyDataWindow"), {owner});
    Send(data_window, Symbol("Dispatch1"), {escape});
    EXPECT_EQ(IVarGet(data_window, Symbol("IsClosed")), Value(true));
    EXPECT_TRUE(IsInstanceOf(CreateInstance(Symbol("MyDataDialog")), Symbol("DataWindow")));
    EXPECT_TRUE(IsInstanceOf(CreateInstance(Symbol("QuendixInfoIcon")), Symbol("Icon")));
}

}  // namespace
}  // namespace tessel
