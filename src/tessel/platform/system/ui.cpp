/*
 * Shows message and error boxes as text on a console, and keeps the one user-interface object that
 * the whole process shares. A box is written out first, then a prompt is built from the buttons or
 * choices on offer, and the first letter of the reply picks the answer. When there is no usable
 * reply, the safe answers decide instead. The shared object is created on first use and swapped
 * under a mutex, but calls into it run outside that lock on a counted reference.
 */
#include "tessel/platform/system/ui.hpp"

#include <unistd.h>

#include <cctype>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "tessel/platform/system/system.hpp"

namespace tessel::platform {

namespace {

// First letters must differ within one button set, as the first match wins when a reply is read.
struct Button {
    BoxAnswer answer;
    std::string_view label;  // its first letter is what the user types
};

// The arrays are static, so the returned spans stay valid after the call. No set is empty, and
// their order counts: it is the order of the prompt and the one default_button indexes. An
// unlisted value gets the plain OK set.
std::span<const Button> ButtonsOf(BoxButtons buttons) {
    static constexpr Button kOk[] = {{BoxAnswer::Ok, "OK"}};
    static constexpr Button kOkCancel[] = {{BoxAnswer::Ok, "OK"}, {BoxAnswer::Cancel, "Cancel"}};
    static constexpr Button kAbortRetryIgnore[] = {
        {BoxAnswer::Abort, "Abort"}, {BoxAnswer::Retry, "Retry"}, {BoxAnswer::Ignore, "Ignore"}};
    static constexpr Button kYesNoCancel[] = {
        {BoxAnswer::Yes, "Yes"}, {BoxAnswer::No, "No"}, {BoxAnswer::Cancel, "Cancel"}};
    static constexpr Button kYesNo[] = {{BoxAnswer::Yes, "Yes"}, {BoxAnswer::No, "No"}};
    static constexpr Button kRetryCancel[] = {{BoxAnswer::Retry, "Retry"},
                                              {BoxAnswer::Cancel, "Cancel"}};
    switch (buttons) {
        case BoxButtons::OkCancel:
            return kOkCancel;
        case BoxButtons::AbortRetryIgnore:
            return kAbortRetryIgnore;
        case BoxButtons::YesNoCancel:
            return kYesNoCancel;
        case BoxButtons::YesNo:
            return kYesNo;
        case BoxButtons::RetryCancel:
            return kRetryCancel;
        case BoxButtons::Ok:
            break;
    }
    return kOk;
}

std::optional<BoxAnswer> Offered(std::span<const Button> buttons, BoxAnswer answer) {
    for (const Button& button : buttons)
        if (button.answer == answer) return answer;
    return std::nullopt;
}

BoxAnswer DefaultButton(const MessageBoxRequest& request) {
    const std::span<const Button> buttons = ButtonsOf(request.buttons);
    const auto index = static_cast<std::size_t>(request.default_button);
    // For YesNo, 2 picks No, while 0 or 3 falls back to Yes. A negative index becomes a huge
    // unsigned value and fails the upper bound, so it gives the first button too.
    return index >= 1 && index <= buttons.size() ? buttons[index - 1].answer
                                                 : buttons.front().answer;
}

std::string_view IconLabel(BoxIcon icon) {
    switch (icon) {
        case BoxIcon::Error:
            return "error";
        case BoxIcon::Question:
            return "question";
        case BoxIcon::Warning:
            return "warning";
        case BoxIcon::Information:
            return "information";
        case BoxIcon::None:
            break;
    }
    return "";
}

char FirstLetter(std::string_view text) {
    // toupper accepts only unsigned char values or EOF, hence the cast. Empty text counts as a
    // space, which matches no button.
    return static_cast<char>(
        std::toupper(static_cast<unsigned char>(text.empty() ? ' ' : text[0])));
}

void Write(std::FILE* out, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out);
}

// With caption "Save" and kind "warning" the first line is "[Save (warning)]"; an empty kind drops
// the parentheses.
void WriteBox(std::FILE* out, std::string_view caption, std::string_view kind,
              std::string_view text) {
    Write(out, "[");
    Write(out, caption);
    if (!kind.empty()) {
        Write(out, " (");
        Write(out, kind);
        Write(out, ")");
    }
    Write(out, "]\n");
    Write(out, text);
    // Text that already ends its line, as system messages do, gets no blank line after it.
    if (text.empty() || text.back() != '\n') Write(out, "\n");
    std::fflush(out);
}

// A file name that begins with "-" is passed as "./-..." so that no program reads it as an option.
std::string NotAnOption(const std::string& path) {
    return !path.empty() && path[0] == '-' ? "./" + path : path;
}

struct Installed {
    std::mutex lock;
    std::shared_ptr<UserInterface> ui;
};

Installed& TheInstalled() {
    static Installed installed;
    return installed;
}

// Both standard input and standard error must be terminals for it to ask, since the prompt goes to
// one and the reply comes from the other.
std::shared_ptr<UserInterface> MakeDefault() {
    return std::make_shared<ConsoleUserInterface>(stdin, stderr,
                                                  ::isatty(0) == 1 && ::isatty(2) == 1);
}

}  // namespace

BoxAnswer SafeAnswer(const MessageBoxRequest& request) {
    const std::span<const Button> buttons = ButtonsOf(request.buttons);
    // Cancel goes before No, so YesNoCancel gives Cancel. Sets with neither, such as
    // AbortRetryIgnore, use the request's default button.
    if (auto cancel = Offered(buttons, BoxAnswer::Cancel)) return *cancel;
    if (auto no = Offered(buttons, BoxAnswer::No)) return *no;
    return DefaultButton(request);
}

ErrorChoice SafeChoice(const ErrorBoxRequest& request) {
    return request.default_flag != 0 ? ErrorChoice::Default : ErrorChoice::Quit;
}

ErrorChoice UserInterface::ShowErrorBox(const ErrorBoxRequest& request) {
    WriteBox(stderr, request.caption, "", request.text);
    return SafeChoice(request);
}

// The streams are borrowed and not closed here, so they must stay open while this object is in
// use.
ConsoleUserInterface::ConsoleUserInterface(std::FILE* in, std::FILE* out, bool interactive)
    : in_(in), out_(out), interactive_(interactive) {}

std::optional<std::string> ConsoleUserInterface::Ask(std::string_view prompt) {
    if (!interactive_ || in_ == nullptr) return std::nullopt;
    Write(out_, prompt);
    std::fflush(out_);
    std::string line;
    for (int c = std::fgetc(in_); c != EOF && c != '\n'; c = std::fgetc(in_))
        line += static_cast<char>(c);
    // An empty line is a real reply and differs from end of input. Text cut off by end of input
    // without a line end still counts as a reply.
    if (line.empty() && std::feof(in_)) return std::nullopt;
    return line;
}

BoxAnswer ConsoleUserInterface::ShowMessageBox(const MessageBoxRequest& request) {
    WriteBox(out_, request.caption, IconLabel(request.icon), request.text);
    const std::span<const Button> buttons = ButtonsOf(request.buttons);
    std::string prompt;
    for (const Button& button : buttons) {
        prompt += prompt.empty() ? "" : "/";
        prompt += button.label;
    }
    prompt += "? ";
    const std::optional<std::string> reply = Ask(prompt);
    if (!reply) return SafeAnswer(request);
    // Just pressing Enter takes the default button, whereas an unknown letter below takes the safe
    // answer: in a YesNo box with default 1, that is Yes against No.
    if (reply->empty()) return DefaultButton(request);
    for (const Button& button : buttons)
        if (FirstLetter(button.label) == FirstLetter(*reply)) return button.answer;
    return SafeAnswer(request);
}

ErrorChoice ConsoleUserInterface::ShowErrorBox(const ErrorBoxRequest& request) {
    WriteBox(out_, request.caption, "", request.text);
    std::string prompt;
    if (request.default_flag != 0) prompt += "Default/";
    if (request.retry_flag != 0) prompt += "Retry/";
    prompt += "Quit? ";
    const std::optional<std::string> reply = Ask(prompt);
    if (!reply) return SafeChoice(request);
    const char letter = FirstLetter(*reply);
    // A letter counts only when its choice was offered. "D" without the default flag falls through
    // to SafeChoice, which then quits; an empty reply goes there as well.
    if (letter == 'D' && request.default_flag != 0) return ErrorChoice::Default;
    if (letter == 'R' && request.retry_flag != 0) return ErrorChoice::Retry;
    if (letter == 'Q') return ErrorChoice::Quit;
    return SafeChoice(request);
}

bool ConsoleUserInterface::PrintFile(const std::string& path) {
    // True means that "lp" was started, not that the file was printed.
    return StartProgram({"lp", NotAnOption(path)});
}

bool ConsoleUserInterface::OpenFile(const std::string& path) {
    return StartProgram({"xdg-open", NotAnOption(path)});
}

void ConsoleUserInterface::Tone(int /*frequency_hz*/, int /*duration_ms*/) {
    if (interactive_) {
        Write(out_, "\a");
        std::fflush(out_);
    }
}

HeldUserInterface UI() {
    Installed& installed = TheInstalled();
    // The lock covers only creating and copying the pointer, so a box waiting for its user does
    // not hold up other threads.
    std::lock_guard guard(installed.lock);
    if (!installed.ui) installed.ui = MakeDefault();
    return HeldUserInterface(installed.ui);
}

std::shared_ptr<UserInterface> SetUserInterface(std::shared_ptr<UserInterface> ui) {
    Installed& installed = TheInstalled();
    std::lock_guard guard(installed.lock);
    // This is null if no object had been made yet. Handing that null back later installs a fresh
    // default, so saving and restoring works in either case.
    std::shared_ptr<UserInterface> previous = std::move(installed.ui);
    installed.ui = ui ? std::move(ui) : MakeDefault();
    return previous;
}

BoxAnswer MessageBox(std::string_view text, std::string_view caption, BoxButtons buttons,
                     BoxIcon icon, int default_button) {
    // The temporary handle lives until the call returns and keeps the object alive meanwhile.
    return UI().ShowMessageBox(
        MessageBoxRequest{std::string(text), std::string(caption), buttons, icon, default_button});
}

ErrorChoice ErrorBox(const ErrorBoxRequest& request) {
    return UI().ShowErrorBox(request);
}

}  // namespace tessel::platform
