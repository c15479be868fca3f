#pragma once
// The user-interface object: message boxes, the error box, the shell's print and open verbs and
// tones. Replaceable; the default for a process without a terminal never blocks: it writes what
// it would show to standard error and gives the safe answer.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessel::platform {

// Buttons and icons of a message box, and the answers, with the Windows values.
enum class BoxButtons {
    Ok = 0,
    OkCancel = 1,
    AbortRetryIgnore = 2,
    YesNoCancel = 3,
    YesNo = 4,
    RetryCancel = 5
};
enum class BoxIcon { None = 0, Error = 0x10, Question = 0x20, Warning = 0x30, Information = 0x40 };
enum class BoxAnswer { Ok = 1, Cancel = 2, Abort = 3, Retry = 4, Ignore = 5, Yes = 6, No = 7 };

struct MessageBoxRequest {
    std::string text;
    std::string caption;
    BoxButtons buttons = BoxButtons::Ok;
    BoxIcon icon = BoxIcon::None;
    int default_button = 1;  // 1-based index of the default button
};

// The error box: the report, its caption and the choices the handler offers. The default flag is
// 1 when a default outcome may be chosen, the retry flag 2 when a retry may be; the quit word has
// its high bit set, plus 3 when a recovery point is active.
struct ErrorBoxRequest {
    std::string text;
    std::string caption;
    int default_flag = 0;
    int retry_flag = 0;
    std::uint32_t quit_word = 0x80000000u;
};
// What the error box gives back: 1 default, 2 retry, anything else quit.
enum class ErrorChoice { Default = 1, Retry = 2, Quit = 3 };

// The answer a box gives when nobody can answer it: Cancel or No when the box has them, else the
// default button.
BoxAnswer SafeAnswer(const MessageBoxRequest& request);
// The error box's answer when nobody can answer it: the default outcome when offered, else quit.
ErrorChoice SafeChoice(const ErrorBoxRequest& request);

class UserInterface {
  public:
    virtual ~UserInterface() = default;
    virtual BoxAnswer ShowMessageBox(const MessageBoxRequest& request) = 0;
    // The shell's print verb on a file; false when it could not be started.
    virtual bool PrintFile(const std::string& path) = 0;
    // The shell's open verb on a file or URL; false when it could not be started.
    virtual bool OpenFile(const std::string& path) = 0;
    virtual void Tone(int frequency_hz, int duration_ms) = 0;
    // The error box; by default the safe choice, after the report went to standard error.
    virtual ErrorChoice ShowErrorBox(const ErrorBoxRequest& request);
};

// The default object: shows boxes on a console stream. When `interactive` it asks on `out` and
// reads the answer from `in`; otherwise it only writes what it would show and gives the safe
// answer, so that it never blocks. Print and open run the system's "lp" and "xdg-open".
class ConsoleUserInterface : public UserInterface {
  public:
    ConsoleUserInterface(std::FILE* in, std::FILE* out, bool interactive);
    BoxAnswer ShowMessageBox(const MessageBoxRequest& request) override;
    bool PrintFile(const std::string& path) override;
    bool OpenFile(const std::string& path) override;
    void Tone(int frequency_hz, int duration_ms) override;
    ErrorChoice ShowErrorBox(const ErrorBoxRequest& request) override;

  private:
    // Reads one answer line; nothing at end of input or when not interactive.
    std::optional<std::string> Ask(std::string_view prompt);
    std::FILE* in_;
    std::FILE* out_;
    bool interactive_;
};

// The installed object, kept alive for as long as the handle lives: replacing the object on
// another thread does not destroy it under a call that is running into it.
class HeldUserInterface {
  public:
    explicit HeldUserInterface(std::shared_ptr<UserInterface> ui) : ui_(std::move(ui)) {}
    BoxAnswer ShowMessageBox(const MessageBoxRequest& request) const {
        return ui_->ShowMessageBox(request);
    }
    bool PrintFile(const std::string& path) const { return ui_->PrintFile(path); }
    bool OpenFile(const std::string& path) const { return ui_->OpenFile(path); }
    void Tone(int frequency_hz, int duration_ms) const { ui_->Tone(frequency_hz, duration_ms); }
    ErrorChoice ShowErrorBox(const ErrorBoxRequest& request) const {
        return ui_->ShowErrorBox(request);
    }
    const std::shared_ptr<UserInterface>& get() const { return ui_; }

  private:
    std::shared_ptr<UserInterface> ui_;
};

// The installed object (the default one until replaced).
HeldUserInterface UI();
// Installs an object (nullptr restores the default); returns the previous one.
std::shared_ptr<UserInterface> SetUserInterface(std::shared_ptr<UserInterface> ui);

// Shorthands for UI().ShowMessageBox and UI().ShowErrorBox.
BoxAnswer MessageBox(std::string_view text, std::string_view caption,
                     BoxButtons buttons = BoxButtons::Ok, BoxIcon icon = BoxIcon::None,
                     int default_button = 1);
ErrorChoice ErrorBox(const ErrorBoxRequest& request);

// The temporary directory: $TMPDIR or "/tmp/", always with a trailing "/".
std::string TempDirectory();
// Milliseconds since boot (the system's tick counter).
std::uint32_t TickCount();

}  // namespace tessel::platform
