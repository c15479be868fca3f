/*
 * Gets a password from an environment variable or from the terminal with echo off. The prompt
 * saves the terminal settings in globals, since a signal handler receives just the signal number,
 * then installs its handlers, reads a line and undoes both steps. Because of those globals, two
 * prompts must not run at the same time.
 */
#include "password.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace tessel::tool {
namespace {

// The terminal state to put back if a signal ends the prompt.
int g_prompt_fd = -1;
termios g_saved_settings{};

// Puts the echo back, then raises the signal again under its default action, so the process still
// ends by that signal. Only async-signal-safe calls may be used here.
extern "C" void RestoreTerminalAndReraise(int signal_number) {
    if (g_prompt_fd >= 0) ::tcsetattr(g_prompt_fd, TCSANOW, &g_saved_settings);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

// Repeats after a partial write or an interruption and gives up silently on other errors.
void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const auto n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

PasswordResult PasswordFromEnvironment(const std::string& variable) {
    const char* value = std::getenv(variable.c_str());
    // A variable that is set but empty counts as an empty password, not as an error.
    if (value == nullptr) return {std::nullopt, "environment variable " + variable + " is not set"};
    return {std::string(value), {}};
}

PasswordResult PromptWithoutEcho(int tty_fd, std::string_view prompt) {
    termios settings{};
    if (::tcgetattr(tty_fd, &settings) != 0) {
        return {std::nullopt,
                "cannot ask for the password: not a terminal; use --password-env VAR"};
    }
    // Must be filled in before the handlers are installed, as they may run at once.
    g_saved_settings = settings;
    g_prompt_fd = tty_fd;
    struct sigaction previous[std::size(kPromptSignals)]{};
    struct sigaction restore {};
    restore.sa_handler = RestoreTerminalAndReraise;
    sigemptyset(&restore.sa_mask);
    for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) {
        ::sigaction(kPromptSignals[i], &restore, &previous[i]);
    }
    termios quiet = settings;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the Enter key, so later output starts on a new line.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(tty_fd, TCSAFLUSH, &quiet);
    WriteAll(tty_fd, prompt);

    std::string line;
    bool complete = false;
    char c = 0;
    for (;;) {
        const auto n = ::read(tty_fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (c == '\n') {
            complete = true;
            break;
        }
        line += c;
    }
    ::tcsetattr(tty_fd, TCSAFLUSH, &settings);
    for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) {
        ::sigaction(kPromptSignals[i], &previous[i], nullptr);
    }
    g_prompt_fd = -1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Enter alone gives an empty password; end of input is an error only when nothing was typed.
    if (!complete && line.empty()) return {std::nullopt, "no password given"};
    return {std::move(line), {}};
}

PasswordResult ObtainPassword(const std::optional<std::string>& variable, std::string_view prompt) {
    if (variable) return PasswordFromEnvironment(*variable);
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        return {std::nullopt, "no terminal to ask for the password on; use --password-env VAR"};
    }
    auto result = PromptWithoutEcho(tty, prompt);
    ::close(tty);
    return result;
}

}  // namespace tessel::tool
