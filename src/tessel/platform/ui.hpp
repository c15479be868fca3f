#pragma once
// The user-interface object: message boxes, the error box, the shell's print and open verbs and
// tones. Replaceable; the default for a process without a terminal never blocks: it writes what
// it would show to standard error and gives the safe answer.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tessel::platform {

// Buttons and icons of a message box, and the answers, with the Windows values.
enum class BoxButtons { Ok = 0, OkCancel = 1, AbortRetryIgnore = 2, YesNoCancel = 3, YesNo = 4,
                        RetryCancel = 5 };
enum class BoxIcon { None = 0, Error = 0x10, Question = 0x20, Warning = 0x30, Information = 0x40 };
enum class BoxAnswer { Ok = 1, Cancel = 2, Abort = 3, Retry = 4, Ignore = 5, Yes = 6, No = 7 };

struct MessageBoxRequest {
    std::string text;
    std::string caption;
    BoxButtons buttons = BoxButtons::Ok;
    BoxIcon icon = BoxIcon::None;
    int default_button = 1;  // 1-based index of the default button
};

class UserInterface {
public:
    virtual ~UserInterface() = default;
    virtual BoxAnswer ShowMessageBox(const MessageBoxRequest& request) = 0;
    // The shell's print verb on a file; false when it could not be started.
    virtual bool PrintFile(const std::string& path) = 0;
    // The shell's open verb on a file or URL; false when it could not be started.
    virtual bool OpenFile(const std::string& path) = 0;
    virtual void Tone(int frequency_hz, int duration_ms) = 0;
};

// The installed object (the default one until replaced).
UserInterface& UI();
// Installs an object (nullptr restores the default); returns the previous one.
std::shared_ptr<UserInterface> SetUserInterface(std::shared_ptr<UserInterface> ui);

// Shorthand for UI().ShowMessageBox.
BoxAnswer MessageBox(std::string_view text, std::string_view caption,
                     BoxButtons buttons = BoxButtons::Ok, BoxIcon icon = BoxIcon::None,
                     int default_button = 1);

// The temporary directory: $TMPDIR or "/tmp/", always with a trailing "/".
std::string TempDirectory();
// Milliseconds since boot (the system's tick counter).
std::uint32_t TickCount();

}  // namespace tessel::platform
