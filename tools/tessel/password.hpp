#pragma once
// Where the tool gets a password: never from the command line. `--password-env VAR` names an
// environment variable; without it the user is asked on the terminal, without echo.

#include <optional>
#include <string>
#include <string_view>

namespace tessel::tool {

struct PasswordResult {
    std::optional<std::string> password;
    std::string error;  // set when there is no password
};

PasswordResult PasswordFromEnvironment(const std::string& variable);

// Writes `prompt` to the terminal `tty_fd`, reads one line with echo switched off and restores
// the terminal's settings (also when the read is interrupted by a signal).
PasswordResult PromptWithoutEcho(int tty_fd, std::string_view prompt);

// The environment variable when one is named, else the prompt on /dev/tty.
PasswordResult ObtainPassword(const std::optional<std::string>& variable, std::string_view prompt);

}  // namespace tessel::tool
