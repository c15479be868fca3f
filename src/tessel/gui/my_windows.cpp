/*
 * Gives three of the platform's window classes the program's look and, for the two dialog kinds,
 * closing by Escape. Each constructor builds the base window first and then calls ApplyWindowLook,
 * which for the dialogs also attaches the accelerator. When the close command reaches a dispatch
 * method, the method ends the window itself and still hands the event on to its base class. The
 * static flags at the end register the classes by name while the program starts.
 */
#include "tessel/gui/my_windows.hpp"

#include "tessel/gui/shared.hpp"
#include "tessel/runtime/registry.hpp"

namespace tessel {

namespace {

constexpr std::int32_t kDataWindowBorderStyle = 2;

}  // namespace

MyDataDialog::MyDataDialog(const Value& owner, const Value& resource_id, const Value& server,
                           const Value& dialog_style)
    : DataDialog(owner, resource_id, server, dialog_style) {
    ApplyWindowLook(*this, true);
}

std::int64_t MyDataDialog::Dispatch(const platform::Event& event) {
    if (IsWindowCloseCommand(event)) Cancel();
    return DataDialog::Dispatch(event);
}

MyDataWindow::MyDataWindow(const Value& owner, const Value& resource_id, const Value& server,
                           const Value& dialog_style)
    : DataWindow(owner, resource_id, server, dialog_style) {
    BorderStyle(kDataWindowBorderStyle);
    // False attaches no accelerator, so this constructor does not make Escape produce the close
    // command; Dispatch1 acts on that command when a caller passes it such an event.
    ApplyWindowLook(*this, false);
}

std::int64_t MyDataWindow::Dispatch1(const platform::Event& event) {
    if (IsWindowCloseCommand(event)) EndWindow();
    return DataWindow::Dispatch(event);
}

MyDialogWindow::MyDialogWindow(const Value& owner, const Value& resource_id, const Value& modal,
                               const Value& style)
    : DialogWindow(owner, resource_id, modal, style) {
    ApplyWindowLook(*this, true);
}

std::int64_t MyDialogWindow::Dispatch(const platform::Event& event) {
    if (IsWindowCloseCommand(event)) EndDialog(0);
    return DialogWindow::Dispatch(event);
}

const bool MyDataDialog::kRegistered = ClassDef<MyDataDialog>("MyDataDialog", "DataDialog")
                                           .Factory(platform::CreateFromArgs<MyDataDialog, 4>)
                                           .Register();

const bool MyDataWindow::kRegistered =
    ClassDef<MyDataWindow>("MyDataWindow", "DataWindow")
        .Factory(platform::CreateFromArgs<MyDataWindow, 4>)
        .Method("Dispatch1",
                [](MyDataWindow& self, Array& a) {
                    // An argument that is not an event yields null, and the call then answers 0
                    // without reaching the base class.
                    const auto event = Arg(a, 1).As<platform::Event>();
                    return event ? Value(self.Dispatch1(*event)) : Value(0);
                })
        .Register();

const bool MyDialogWindow::kRegistered = ClassDef<MyDialogWindow>("MyDialogWindow", "DialogWindow")
                                             .Factory(platform::CreateFromArgs<MyDialogWindow, 4>)
                                             .Register();

}  // namespace tessel
