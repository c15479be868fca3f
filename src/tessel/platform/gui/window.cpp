/*
 * Models windows and dialogs as plain state driven by events. Key presses and close requests
 * become Event objects that go through the virtual Dispatch, where the base class records the
 * message and Window then acts on a close request. Closing is final: EndWindow sets a flag that
 * Show respects, so a closed window does not become visible again. Dialogs close through the same
 * EndWindow after storing a result, and a data dialog rolls back its server first. The end of the
 * file registers the classes, bases by name, for use by programs.
 */
#include "tessel/platform/gui/window.hpp"

#include "tessel/runtime/registry.hpp"
#include "tessel/runtime/startup.hpp"

namespace tessel::platform {

// The owner is held weakly, so a window does not keep its owner alive and the two can refer to
// each other without a cycle of ownership.
VisualObject::VisualObject(const Value& owner) : owner_(owner.AsObject()) {}

// A value that is not a string leaves the caption as it is; the caption in force is returned
// either way.
const std::string& VisualObject::Caption(const Value& v) {
    if (v.IsString()) caption_ = v.AsString();
    return caption_;
}

const BrushPtr& VisualObject::Background(const Value& v) {
    AssignObject(background_, v);
    return background_;
}

// Keeps just the message number, not the parameters. An override that does not call this leaves no
// trace in HandledEvents.
std::int64_t VisualObject::Dispatch(const Event& event) {
    handled_.push_back(event.Message());
    return 0;
}

Window::Window(const Value& owner) : VisualObject(owner) {}

const IconPtr& Window::SmallIcon(const Value& v) {
    AssignObject(small_icon_, v);
    return small_icon_;
}

const AcceleratorTablePtr& Window::Accelerator(const Value& v) {
    AssignObject(accelerator_, v);
    return accelerator_;
}

std::int32_t Window::BorderStyle(const Value& v) {
    if (v.IsNumber()) border_style_ = static_cast<std::int32_t>(v.AsInt());
    return border_style_;
}

// Has no effect once the window was ended.
void Window::Show() {
    if (!closed_) visible_ = true;
}

// Closes without asking QueryClose, which is consulted only for a close message. The object itself
// lives on, and a second call changes nothing.
void Window::EndWindow() {
    visible_ = false;
    closed_ = true;
}

// The accelerator table is asked first, and a key it does not know falls through to a key-down
// event. For command 5 the parameter is 5 in the low word and 1 in the high word, 0x00010005. Both
// paths use the virtual Dispatch, so a derived window sees them.
std::int64_t Window::KeyPress(std::uint16_t virtual_key) {
    if (accelerator_) {
        if (const auto command = accelerator_->CommandOf(virtual_key))
            return Dispatch(Event(msg::kCommand, MakeLong(*command, msg::kFromAccelerator)));
    }
    return Dispatch(Event(msg::kKeyDown, virtual_key));
}

// Goes by way of an event so that QueryClose can refuse; EndWindow is the direct way.
std::int64_t Window::UserClose() {
    return Dispatch(Event(msg::kClose));
}

// The message is recorded before the decision, so a refused close shows up in HandledEvents too.
// The result is that of the base handling whether or not the window closed; IsClosed tells which.
std::int64_t Window::Dispatch(const Event& event) {
    const std::int64_t result = VisualObject::Dispatch(event);
    // The closed_ test comes first so that QueryClose is not asked again about a window already
    // closed.
    if (event.Message() == msg::kClose && !closed_ && QueryClose()) EndWindow();
    return result;
}

// Window is built before DialogResult, which keeps a reference to this same object's Window part
// for EndDialog. Only a logical false makes the dialog modeless; an empty or other value counts as
// modal.
DialogWindow::DialogWindow(const Value& owner, const Value& resource_id, const Value& modal,
                           const Value& style)
    : Window(owner),
      DialogResult(static_cast<Window&>(*this)),
      resource_id_(resource_id),
      modal_(!modal.IsLogical() || modal.AsBool()),
      style_(style) {}

DataWindow::DataWindow(const Value& owner, const Value& resource_id, const Value& server,
                       const Value& dialog_style)
    : Window(owner),
      resource_id_(resource_id),
      server_(server.As<DataServer>()),
      dialog_style_(dialog_style) {}

// Without a server there is nothing to discard and the answer is true; otherwise it is the
// server's own answer to the rollback.
bool DataWindow::Cancel() {
    return !server_ || server_->Rollback();
}

DataDialog::DataDialog(const Value& owner, const Value& resource_id, const Value& server,
                       const Value& dialog_style)
    : DataWindow(owner, resource_id, server, dialog_style),
      DialogResult(static_cast<Window&>(*this)) {}

// The rollback comes before the closing. The dialog ends with 0 even if the rollback failed, so
// the return value is the caller's only sign of that here.
bool DataDialog::Cancel() {
    const bool discarded = DataWindow::Cancel();
    EndDialog(0);
    return discarded;
}

// Start-up must be complete before the application object runs.
int RunApp(App& app) {
    Startup();
    return app.Start();
}

namespace {

// The members a dialog of class T adds to its window's.
template <class T>
ClassDef<T>& WithDialogResult(ClassDef<T>& def) {
    // DialogResult is not a registered class of its own, so these members are added to each dialog
    // class separately.
    def.Property("Result", [](const T& self) { return Value(self.Result()); })
        .Method("EndDialog", [](T& self, Array& a) {
            self.EndDialog(Arg(a, 1).AsInt());
            return Value();
        });
    // The definition may be a temporary of the caller's, alive only to the end of its statement,
    // so Register has to be chained in that same statement.
    return def;
}

// An argument that is not an event answers 0, the same as the base handling does. The call is
// virtual: a close message sent by a program can end the window just as UserClose does.
Value EventResult(VisualObject& self, const Value& event) {
    const auto e = event.As<Event>();
    return e ? Value(self.Dispatch(*e)) : Value(0);
}

}  // namespace

// The casts make the first two arguments unsigned, so -1 as wParam becomes the value with all 64
// bits set; lParam keeps its sign.
const bool Event::kRegistered =
    ClassDef<Event>("Event")
        .Factory([](Array& a) -> ObjectPtr {
            return std::make_shared<Event>(static_cast<std::uint32_t>(Arg(a, 1).AsInt()),
                                           static_cast<std::uint64_t>(Arg(a, 2).AsInt()),
                                           Arg(a, 3).AsInt());
        })
        .Property("Message", [](const Event& self) { return Value(self.Message()); })
        .Property("wParam", [](const Event& self) { return Value(self.WParam()); })
        .Property("lParam", [](const Event& self) { return Value(self.LParam()); })
        .Register();

// Has no factory, so an object of this kind comes from a derived class.
const bool VisualObject::kRegistered =
    ClassDef<VisualObject>("VisualObject")
        .Property("Owner", [](const VisualObject& self) { return Value(self.Owner()); })
        .Property(
            "Caption", [](const VisualObject& self) { return Value(self.Caption()); },
            [](VisualObject& self, const Value& v) { self.Caption(v); })
        .Property(
            "Background", [](const VisualObject& self) { return Value(self.Background()); },
            [](VisualObject& self, const Value& v) { self.Background(v); })
        .Method("Dispatch",
                [](VisualObject& self, Array& a) { return EventResult(self, Arg(a, 1)); })
        .Register();

// Visibility and closedness can only be read as properties; Show and EndWindow change them, which
// keeps the rule that a closed window stays hidden.
const bool Window::kRegistered =
    ClassDef<Window>("Window", "VisualObject")
        .Factory(CreateFromArgs<Window, 1>)
        .Property(
            "SmallIcon", [](const Window& self) { return Value(self.SmallIcon()); },
            [](Window& self, const Value& v) { self.SmallIcon(v); })
        .Property(
            "Accelerator", [](const Window& self) { return Value(self.Accelerator()); },
            [](Window& self, const Value& v) { self.Accelerator(v); })
        .Property(
            "BorderStyle", [](const Window& self) { return Value(self.BorderStyle()); },
            [](Window& self, const Value& v) { self.BorderStyle(v); })
        .Property("IsVisible", [](const Window& self) { return Value(self.IsVisible()); })
        .Property("IsClosed", [](const Window& self) { return Value(self.IsClosed()); })
        .Method("Show",
                [](Window& self, Array&) {
                    self.Show();
                    return Value();
                })
        .Method("EndWindow",
                [](Window& self, Array&) {
                    self.EndWindow();
                    return Value();
                })
        .Register();

const bool DialogWindow::kRegistered =
    WithDialogResult(
        ClassDef<DialogWindow>("DialogWindow", "Window").Factory(CreateFromArgs<DialogWindow, 4>))
        .Register();

// Cancel is virtual, so calling it on a data dialog through this entry also ends the dialog.
const bool DataWindow::kRegistered =
    ClassDef<DataWindow>("DataWindow", "Window")
        .Factory(CreateFromArgs<DataWindow, 4>)
        .Property("Server", [](const DataWindow& self) { return Value(self.Server()); })
        .Method("Cancel", [](DataWindow& self, Array&) { return Value(self.Cancel()); })
        .Register();

const bool DataDialog::kRegistered =
    WithDialogResult(
        ClassDef<DataDialog>("DataDialog", "DataWindow").Factory(CreateFromArgs<DataDialog, 4>))
        .Register();

}  // namespace tessel::platform
