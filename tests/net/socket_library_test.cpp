// The socket library's start-up check, the error numbers and their texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tessel/net/socket.hpp"
#include "tessel/platform/system/system_messages.hpp"
#include "tessel/platform/system/ui.hpp"
#include "tessel/runtime/startup.hpp"

namespace tessel {
namespace {

namespace wsa = platform::wsa;

// Answers every message box with Ok at once and keeps a copy of the request, so the tests can
// check the text without waiting for a user.
class RecordingUI : public platform::UserInterface {
  public:
    platform::BoxAnswer ShowMessageBox(const platform::MessageBoxRequest& request) override {
        boxes.push_back(request);
        return platform::BoxAnswer::Ok;
    }
    bool PrintFile(const std::string&) override { return false; }
    bool OpenFile(const std::string&) override { return false; }
    void Tone(int, int) override {}
    std::vector<platform::MessageBoxRequest> boxes;
};

class WinSockInitTest : public testing::Test {
  protected:
    void SetUp() override { previous_ = platform::SetUserInterface(ui_); }
    void TearDown() override {
        // The override and the user interface are process-wide, so both are put back; otherwise a
        // refusal set by one test would reach the tests that run after it.
        platform::OverrideSocketStartup(std::nullopt);
        platform::SetUserInterface(previous_);
    }
    std::shared_ptr<RecordingUI> ui_ = std::make_shared<RecordingUI>();
    std::shared_ptr<platform::UserInterface> previous_;
};

struct StartupCase {
    platform::SocketStartupAnswer answer;
    const char* message;  // nullptr: no box, WinSockInit succeeds
};

TEST_F(WinSockInitTest, EachRefusalShowsItsMessage) {
    // An answer holds the result code, then major version, minor version and socket count. The
    // version must be exactly 1.1: both 2.0 and 1.0 are refused. Ten sockets are the least
    // accepted, so 9 fails and 10 passes. A code without a message of its own, such as
    // kTooManySockets, gets the general one.
    const StartupCase cases[] = {
        {{wsa::kSystemNotReady, {}}, "System not ready."},
        {{wsa::kVersionNotSupported, {}}, "Version not supported."},
        {{wsa::kInvalidArgument, {}}, "Invalid version."},
        {{wsa::kTooManySockets, {}}, "Unreconized error."},
        {{0, {2, 0, 100}},
         "Unable to initialize winsock DLL. Wrong version, wanted 1.1, current 2.0"},
        {{0, {1, 0, 100}},
         "Unable to initialize winsock DLL. Wrong version, wanted 1.1, current 1.0"},
        {{0, {1, 1, 9}}, "Not enough available sockets. Wanted 10, only 9 available."},
        {{0, {1, 1, 10}}, nullptr},
    };
    for (const StartupCase& c : cases) {
        // The cases share one recorder, so the boxes of the case before must go or the count of
        // one below would be wrong.
        ui_->boxes.clear();
        platform::OverrideSocketStartup(c.answer);
        EXPECT_EQ(WinSockInit(), c.message == nullptr) << (c.message ? c.message : "accepted");
        if (c.message == nullptr) {
            EXPECT_TRUE(ui_->boxes.empty());
            continue;
        }
        ASSERT_EQ(ui_->boxes.size(), 1u);
        EXPECT_EQ(ui_->boxes[0].text, c.message);
        EXPECT_EQ(ui_->boxes[0].caption, "Socket ERROR");
    }
}

TEST_F(WinSockInitTest, TheStandInGrantsVersionOneOneAndTheOpenFileLimit) {
    // No override is set in this test, so the answer comes from the platform layer itself.
    platform::SocketLibraryInfo info;
    EXPECT_EQ(platform::SocketLibraryStartup(1, 1, info), 0u);
    EXPECT_EQ(info.major, 1);
    EXPECT_EQ(info.minor, 1);
    EXPECT_GE(info.max_sockets, 10);
    EXPECT_TRUE(WinSockInit());
    EXPECT_TRUE(ui_->boxes.empty());
    Startup();  // runs the socket library step once, quietly
    EXPECT_TRUE(ui_->boxes.empty());
    std::lock_guard guard(platform::ProcessLock());
    std::lock_guard again(platform::ProcessLock());  // recursive
}

// The left side uses the errno names because their values differ between systems, while the right
// side holds the fixed Winsock numbers.
TEST(SocketErrorNumbers, ErrnoMapsToTheLibraryNumbers) {
    const std::pair<int, std::uint32_t> table[] = {
        {ETIMEDOUT, 10060},  {ECONNREFUSED, 10061}, {ECONNRESET, 10054},  {EHOSTUNREACH, 10065},
        {EINVAL, 10022},     {EWOULDBLOCK, 10035},  {EINPROGRESS, 10036}, {ENOTSOCK, 10038},
        {EADDRINUSE, 10048}, {ENETUNREACH, 10051},  {ENOTCONN, 10057},    {EMSGSIZE, 10040},
        {ENOENT, 2},  // no socket meaning: the system number itself
    };
    for (const auto& [error_number, winsock] : table)
        EXPECT_EQ(platform::WinsockErrorFromErrno(error_number), winsock) << error_number;
}

TEST(SystemErrorText, SystemTextThenStringTableThenDefault) {
    // Number 0 means no error, so the caller's default is returned and no system text is looked up
    // for it.
    EXPECT_EQ(SystemErrorText(0, "Session Error 0"), "Session Error 0");
    for (const std::uint32_t number : {2u, 3u, 5u, 18u, 32u, 33u, 258u, 10022u, 10035u, 10054u,
                                       10060u, 10061u, 10065u, 11001u}) {
        const std::string text = SystemErrorText(number, "default");
        EXPECT_TRUE(text.size() > 2 && text.ends_with("\r\n")) << number;
        // Where the system has a text, it is returned unchanged with its CR LF, and neither the
        // string table nor the default is used.
        EXPECT_EQ(text, platform::SystemMessageText(number));
    }
    // The program's string table, without a line end.
    EXPECT_EQ(SystemErrorText(12014, "d"), "Incorrect password");
    EXPECT_EQ(SystemErrorText(12223, "d"), "Logon failed");
    EXPECT_EQ(SystemErrorText(12258, "d"), "Wait timout error");
    EXPECT_EQ(SystemErrorText(12411, "d"), "No such a news group");
    EXPECT_EQ(SystemErrorText(12430, "d"), "No such article found");
    // The system has no text for 12014, which is why the lookup above went on to the string table.
    EXPECT_EQ(platform::SystemMessageText(12014), "");
    // Neither source knows this number or the next, so the default comes back exactly as the
    // caller passed it.
    EXPECT_EQ(SystemErrorText(12035, "FTP Error 12035"), "FTP Error 12035");
    EXPECT_EQ(SystemErrorText(424242, "Socket Error 424242"), "Socket Error 424242");
}

}  // namespace
}  // namespace tessel
