/*
 * Checks the two sources of a password: a named environment variable, and a prompt on a terminal
 * with echo switched off. For the prompt, PromptWithoutEcho blocks on the terminal end of a pseudo
 * terminal in a second thread, while the test reads the screen and types on the master end. The
 * order matters: wait for the prompt, type, then collect the future before checking that echo is
 * back.
 */
#include "password.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>

namespace tessel::tool {
namespace {

TEST(PasswordFromEnvironment, ReadsTheNamedVariableOnly) {
    ::setenv("TESSEL_TEST_PASSWORD", "from env", 1);
    EXPECT_EQ(ObtainPassword(std::string("TESSEL_TEST_PASSWORD"), "unused").password, "from env");
    ::unsetenv("TESSEL_TEST_PASSWORD_MISSING");
    const auto missing = PasswordFromEnvironment("TESSEL_TEST_PASSWORD_MISSING");
    EXPECT_FALSE(missing.password.has_value());
    EXPECT_NE(missing.error.find("TESSEL_TEST_PASSWORD_MISSING"), std::string::npos);
}

// A pseudo terminal: the test plays the user on the master side.
class PseudoTerminal : public ::testing::Test {
  protected:
    void SetUp() override {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        // The terminal end can be opened only after grantpt and unlockpt have both succeeded on
        // the master.
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        terminal_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        ASSERT_GE(terminal_, 0);
    }
    void TearDown() override {
        ::close(terminal_);
        ::close(master_);
    }
    // What the terminal has shown so far (waits up to five seconds for the first bytes).
    std::string Screen() {
        std::string shown;
        pollfd fd{master_, POLLIN, 0};
        // The first wait is long because the other thread may not have written yet. Once something
        // has arrived, 100 ms of silence counts as the end, so a screen that stays empty costs the
        // full five seconds.
        while (::poll(&fd, 1, shown.empty() ? 5000 : 100) > 0) {
            char buffer[256];
            const auto n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            shown.append(buffer, static_cast<std::size_t>(n));
        }
        return shown;
    }
    bool EchoOn() const {
        termios settings{};
        ::tcgetattr(terminal_, &settings);
        return (settings.c_lflag & ECHO) != 0;
    }
    int master_ = -1;
    int terminal_ = -1;
};

TEST_F(PseudoTerminal, PromptReadsALineWithoutEchoAndRestoresTheTerminal) {
    ASSERT_TRUE(EchoOn());
    auto answer = std::async(std::launch::async,
                             [this] { return PromptWithoutEcho(terminal_, "Password: "); });
    EXPECT_EQ(Screen(), "Password: ");
    // This holds only if echo is switched off before the prompt is written; the other way round,
    // quickly typed characters could still show.
    EXPECT_FALSE(EchoOn());
    // Ten bytes are nine characters and the line feed that completes the line; the line feed must
    // not end up in the password.
    ASSERT_EQ(::write(master_, "pass word\n", 10), 10);
    const auto result = answer.get();
    EXPECT_EQ(result.password, "pass word");
    EXPECT_TRUE(EchoOn());
    EXPECT_EQ(Screen().find("pass word"), std::string::npos);
}

TEST_F(PseudoTerminal, EndOfInputWithoutALineGivesNoPassword) {
    auto answer = std::async(std::launch::async,
                             [this] { return PromptWithoutEcho(terminal_, "Password: "); });
    // The text itself is not needed; the call waits until the prompt is up, so that the byte below
    // is typed into a waiting read.
    Screen();
    const char end_of_file = 4;  // ^D on an empty line
    ASSERT_EQ(::write(master_, &end_of_file, 1), 1);
    const auto result = answer.get();
    EXPECT_FALSE(result.password.has_value());
    EXPECT_TRUE(EchoOn());
}

TEST(PasswordPrompt, RefusesWhatIsNotATerminal) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const auto result = PromptWithoutEcho(pipe_ends[0], "Password: ");
    EXPECT_FALSE(result.password.has_value());
    // The message has to name the option that works without a terminal.
    EXPECT_NE(result.error.find("--password-env"), std::string::npos);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

}  // namespace
}  // namespace tessel::tool
