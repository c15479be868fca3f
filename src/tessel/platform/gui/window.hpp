#pragma once
// The GUI model's windows: the common base of windows and controls, plain windows, dialog
// windows, data windows and data dialogs, and the application object. A window holds its
// state and runs its event handling; nothing is shown on a display.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tessel/platform/gui/data_server.hpp"
#include "tessel/platform/gui/events.hpp"
#include "tessel/platform/gui/graphics.hpp"
#include "tessel/runtime/registry.hpp"
#include "tessel/runtime/value.hpp"

namespace tessel::platform {

// Creates an object of class T from the first N arguments of a creation by class name.
template <class T, std::size_t N>
ObjectPtr CreateFromArgs(Array& args) {
    return [&]<std::size_t... I>(std::index_sequence<I...>)->ObjectPtr {
        return std::make_shared<T>(Arg(args, I + 1)...);
    }
    (std::make_index_sequence<N>{});
}

// What windows and controls share: the owner, the caption, the background and the event
// handling.
class VisualObject : public Object {
  public:
    // The owner (a window, or any object the program passed); null when it is gone.
    ObjectPtr Owner() const { return owner_.lock(); }

    const std::string& Caption() const { return caption_; }
    const std::string& Caption(const Value& v);

    // The background brush; null means the system's default background.
    const BrushPtr& Background() const { return background_; }
    const BrushPtr& Background(const Value& v);

    // The library's event handling. The base records the message and answers 0.
    virtual std::int64_t Dispatch(const Event& event);
    // The messages the base event handling received, in order.
    const std::vector<std::uint32_t>& HandledEvents() const { return handled_; }

  protected:
    explicit VisualObject(const Value& owner);

  private:
    std::weak_ptr<Object> owner_;
    std::string caption_;
    BrushPtr background_;
    std::vector<std::uint32_t> handled_;

    static const bool kRegistered;
};

class Window : public VisualObject {
  public:
    explicit Window(const Value& owner = {});

    const IconPtr& SmallIcon() const { return small_icon_; }
    const IconPtr& SmallIcon(const Value& v);
    // The accelerator table that turns key presses into commands; null for none.
    const AcceleratorTablePtr& Accelerator() const { return accelerator_; }
    const AcceleratorTablePtr& Accelerator(const Value& v);
    std::int32_t BorderStyle() const { return border_style_; }
    std::int32_t BorderStyle(const Value& v);

    void Show();
    bool IsVisible() const { return visible_; }
    bool IsClosed() const { return closed_; }
    // Closes the window.
    virtual void EndWindow();

    // A key pressed while the window is active: a key of the accelerator table arrives as a
    // command (WM_COMMAND, the command in the low word, 1 in the high word), any other key as
    // WM_KEYDOWN. Returns the event result.
    std::int64_t KeyPress(std::uint16_t virtual_key);
    // The user's request to close the window (WM_CLOSE).
    std::int64_t UserClose();

    // WM_CLOSE ends the window when QueryClose agrees.
    std::int64_t Dispatch(const Event& event) override;
    virtual bool QueryClose() { return true; }

  private:
    IconPtr small_icon_;
    AcceleratorTablePtr accelerator_;
    std::int32_t border_style_ = 0;
    bool visible_ = false;
    bool closed_ = false;

    static const bool kRegistered;
};

// How a dialog ends: with a result, closing its window.
class DialogResult {
  public:
    explicit DialogResult(Window& window) : window_(window) {}
    DialogResult(const DialogResult&) = delete;
    DialogResult& operator=(const DialogResult&) = delete;

    // Ends the dialog with a result and closes it.
    void EndDialog(std::int64_t result = 0) {
        result_ = result;
        ended_ = true;
        window_.EndWindow();
    }
    std::int64_t Result() const { return result_; }
    bool HasEnded() const { return ended_; }

  private:
    Window& window_;
    std::int64_t result_ = 0;
    bool ended_ = false;
};

class DialogWindow : public Window, public DialogResult {
  public:
    DialogWindow(const Value& owner = {}, const Value& resource_id = {}, const Value& modal = true,
                 const Value& style = {});
    const Value& ResourceId() const { return resource_id_; }
    bool IsModal() const { return modal_; }

  private:
    Value resource_id_;
    bool modal_;
    Value style_;

    static const bool kRegistered;
};

// A window that shows the records of a data server.
class DataWindow : public Window {
  public:
    DataWindow(const Value& owner = {}, const Value& resource_id = {}, const Value& server = {},
               const Value& dialog_style = {});
    const Value& ResourceId() const { return resource_id_; }
    const DataServerPtr& Server() const { return server_; }
    const Value& DialogStyle() const { return dialog_style_; }
    // Discards the edits not yet written to the server.
    virtual bool Cancel();

  private:
    Value resource_id_;
    DataServerPtr server_;
    Value dialog_style_;

    static const bool kRegistered;
};

// A data window shown as a dialog: Cancel also ends it with 0.
class DataDialog : public DataWindow, public DialogResult {
  public:
    DataDialog(const Value& owner = {}, const Value& resource_id = {}, const Value& server = {},
               const Value& dialog_style = {});
    bool Cancel() override;

  private:
    static const bool kRegistered;
};

// The program's application object.
class App : public Object {
  public:
    // The program's main loop; the result is the process exit code.
    virtual int Start() { return 0; }
};

// Runs the system's start-up, then starts the application object; its result is the process
// exit code.
int RunApp(App& app);

}  // namespace tessel::platform
