/*
 * Tests the services that touch the system: message boxes, started programs, the temporary
 * directory, the tick count and the settings file. Boxes are checked first for the answer chosen
 * without a user, then over a console with scripted input, then through a replaced interface
 * object. Programs are run for real and judged by the files they leave. The settings store is
 * tried alone and then with writers in several threads and processes at once. The interface object
 * and the environment are shared by the whole process, so tests put back what they change.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tessel/platform/system/settings_store.hpp"
#include "tessel/platform/system/system.hpp"
#include "tessel/platform/system/ui.hpp"

namespace tessel::platform {
namespace {

// Sets an environment variable for the scope and restores it afterwards.
class ScopedEnvironment {
  public:
    // A null value removes the variable. The name is kept as a pointer, so it must outlive this
    // object, as a literal does.
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        // The old text is copied at once, because the setenv below may overwrite or free what
        // getenv points to.
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // The optional keeps "was not set" apart from "was set to an empty text", so each is restored
    // as it was.
    ~ScopedEnvironment() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// The rewind is needed before reading, both to start at the top and because a stream must be
// repositioned between writing and reading.
std::string ReadFile(std::FILE* file) {
    std::rewind(file);
    std::string content;
    // The character is held as int so that a byte of 0xFF is not taken for EOF.
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) content += static_cast<char>(c);
    return content;
}

std::filesystem::path ScratchDirectory(const char* name) {
    // The process id keeps test programs that run side by side out of each other's directories.
    const auto dir =
        std::filesystem::path(TempDirectory()) / (std::string(name) + std::to_string(::getpid()));
    // Leftovers from an earlier process with the same id would spoil tests that expect files to be
    // absent.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Waits for a file that a started program writes.
std::string AwaitFile(const std::filesystem::path& path) {
    // Polls every 10 ms for at most 500 rounds, about 5 seconds. The file exists before its
    // content does, hence the further 20 ms. If it does not appear, the result is an empty string
    // and the caller's comparison fails.
    for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i) ::usleep(10000);
    ::usleep(20000);
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The safe answer is Cancel if the box has it, else No, else the default button.
// Abort/Retry/Ignore has neither, so default 3 gives Ignore, while 9 is beyond its three buttons
// and falls back to the first, Abort.
TEST(SafeAnswer, CancelThenNoThenTheDefaultButton) {
    struct Case {
        BoxButtons buttons;
        int default_button;
        BoxAnswer answer;
    };
    const Case cases[] = {
        {BoxButtons::Ok, 1, BoxAnswer::Ok},
        {BoxButtons::OkCancel, 1, BoxAnswer::Cancel},
        {BoxButtons::YesNoCancel, 1, BoxAnswer::Cancel},
        {BoxButtons::YesNo, 1, BoxAnswer::No},
        {BoxButtons::RetryCancel, 1, BoxAnswer::Cancel},
        {BoxButtons::AbortRetryIgnore, 3, BoxAnswer::Ignore},
        {BoxButtons::AbortRetryIgnore, 9, BoxAnswer::Abort},
    };
    for (const Case& c : cases) {
        MessageBoxRequest request{"text", "caption", c.buttons, BoxIcon::None, c.default_button};
        EXPECT_EQ(SafeAnswer(request), c.answer) << static_cast<int>(c.buttons);
    }
    // For the error boxes tried here, a 1 in the third field goes with Default as the safe choice
    // and a 0 with Quit.
    EXPECT_EQ(SafeChoice(ErrorBoxRequest{"r", "ERROR", 1, 2, 0x80000003u}), ErrorChoice::Default);
    EXPECT_EQ(SafeChoice(ErrorBoxRequest{"r", "ERROR", 0, 2, 0x80000000u}), ErrorChoice::Quit);
}

TEST(ConsoleUserInterface, WithoutATerminalWritesAndAnswersSafely) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // The input may be null because the box is not interactive and answers without reading.
    ConsoleUserInterface ui(nullptr, out, false);
    EXPECT_EQ(ui.ShowMessageBox({"Delete it?", "Mail", BoxButtons::YesNo, BoxIcon::Question, 1}),
              BoxAnswer::No);
    EXPECT_EQ(ui.ShowErrorBox({"Error Code:  21", "ERROR", 0, 2, 0x80000000u}), ErrorChoice::Quit);
    const std::string shown = ReadFile(out);
    // The icon's name follows the caption in brackets. An error box shows its caption alone.
    EXPECT_NE(shown.find("[Mail (question)]\nDelete it?\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("[ERROR]\nError Code:  21\n"), std::string::npos) << shown;
    std::fclose(out);
}

TEST(ConsoleUserInterface, InteractiveReadsTheAnswer) {
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    ASSERT_TRUE(in && out);
    // Four lines serve five boxes: "y", an empty line, "r", "z", and then the end of the input.
    std::fputs("y\n\nr\nz\n", in);
    // Without this the reads would start behind the text just written and find nothing.
    std::rewind(in);
    ConsoleUserInterface ui(in, out, true);
    const MessageBoxRequest yes_no{"Send?", "Mail", BoxButtons::YesNo, BoxIcon::None, 1};
    EXPECT_EQ(ui.ShowMessageBox(yes_no), BoxAnswer::Yes);
    // Default button 1 of a Yes/No box is Yes. End of input further down is not an empty answer
    // and gives the safe No instead.
    EXPECT_EQ(ui.ShowMessageBox(yes_no), BoxAnswer::Yes) << "an empty answer takes the default";
    EXPECT_EQ(ui.ShowErrorBox({"report", "ERROR", 1, 2, 0x80000000u}), ErrorChoice::Retry);
    EXPECT_EQ(ui.ShowErrorBox({"report", "ERROR", 1, 0, 0x80000000u}), ErrorChoice::Default)
        << "an unknown answer is the safe one";
    EXPECT_EQ(ui.ShowMessageBox(yes_no), BoxAnswer::No) << "end of input";
    EXPECT_NE(ReadFile(out).find("Yes/No? "), std::string::npos);
    std::fclose(in);
    std::fclose(out);
}

// Notes what it is asked and gives a fixed Retry, so a test can tell that its call arrived here.
class ScriptedUserInterface : public UserInterface {
  public:
    BoxAnswer ShowMessageBox(const MessageBoxRequest& request) override {
        last_text = request.text;
        return BoxAnswer::Retry;
    }
    bool PrintFile(const std::string&) override { return false; }
    bool OpenFile(const std::string&) override { return false; }
    void Tone(int frequency_hz, int) override { tones += std::to_string(frequency_hz) + " "; }
    std::string last_text;
    std::string tones;
};

TEST(UserInterface, ReplaceableAndRestored) {
    auto scripted = std::make_shared<ScriptedUserInterface>();
    // The setter hands back the object it replaces, which the test needs both to restore it and,
    // below, to prove that the scripted one was in place.
    const auto previous = SetUserInterface(scripted);
    EXPECT_EQ(MessageBox("No error object created !", "FROM DefErrorGen"), BoxAnswer::Retry);
    EXPECT_EQ(scripted->last_text, "No error object created !");
    UI().Tone(440, 1);
    EXPECT_EQ(scripted->tones, "440 ");
    EXPECT_EQ(SetUserInterface(previous), scripted);
    EXPECT_NE(UI().get(), scripted);
}

// A box that stays open until the test lets it close, and notes whether it was destroyed while
// a call was still running in it.
class HeldOpenUserInterface : public UserInterface {
  public:
    // The flag belongs to the test and is held by reference, because it has to be readable after
    // this object is destroyed.
    explicit HeldOpenUserInterface(std::atomic<bool>& destroyed_in_call)
        : destroyed_in_call_(destroyed_in_call) {}
    ~HeldOpenUserInterface() override {
        if (in_call_) destroyed_in_call_ = true;
    }
    BoxAnswer ShowMessageBox(const MessageBoxRequest&) override {
        // Set before the test is told that the box is showing, so that destruction from then on is
        // noticed.
        in_call_ = true;
        // A promise can be fulfilled only once, so one object can show one box. A second call
        // would throw here.
        showing.set_value();
        close.get_future().wait();
        in_call_ = false;
        return BoxAnswer::Yes;
    }
    bool PrintFile(const std::string&) override { return false; }
    bool OpenFile(const std::string&) override { return false; }
    void Tone(int, int) override {}

    std::promise<void> showing;
    std::promise<void> close;

  private:
    std::atomic<bool> in_call_{false};
    std::atomic<bool>& destroyed_in_call_;
};

TEST(UserInterface, ReplacingItLeavesARunningBoxItsObject) {
    std::atomic<bool> destroyed_in_call{false};
    auto held_open = std::make_shared<HeldOpenUserInterface>(destroyed_in_call);
    // The future and the reference to close are taken now, because the test's own pointer is given
    // away a few lines later.
    std::future<void> showing = held_open->showing.get_future();
    std::promise<void>& close = held_open->close;
    // A weak pointer watches the object without keeping it alive, which an ordinary copy would do
    // and so spoil the test.
    const std::weak_ptr<UserInterface> watch = held_open;
    const auto previous = SetUserInterface(std::move(held_open));

    // The box blocks its caller until it is closed, so it needs a thread of its own.
    std::thread shower([] { EXPECT_EQ(MessageBox("Save?", "Quit", BoxButtons::YesNo), BoxAnswer::Yes); });
    // Replacing the object before the call is inside it would test nothing, since the box could
    // then open on the new object.
    showing.wait();
    auto scripted = std::make_shared<ScriptedUserInterface>();
    SetUserInterface(scripted);  // the replaced object's last owner outside the box lets go
    EXPECT_FALSE(destroyed_in_call);
    // The reference is still valid only because the running call holds an owner of the replaced
    // object.
    close.set_value();
    // The call has returned and dropped its owner once the thread is joined, so the checks below
    // do not race with it.
    shower.join();

    EXPECT_FALSE(destroyed_in_call);
    EXPECT_TRUE(watch.expired());  // gone once the box returned
    EXPECT_EQ(MessageBox("Next", "Box"), BoxAnswer::Retry);
    SetUserInterface(previous);
}

TEST(Programs, ArgumentsNeverReachAShell) {
    const auto dir = ScratchDirectory("tessel_spawn_");
    // A shell would split this name at the semicolon, touch a file "a" and then run a second
    // command that creates "injected". Passed as one argument, it is simply an odd file name.
    const std::string tricky = (dir / "a; touch injected").string();
    EXPECT_EQ(RunProgram({"touch", tricky}), 0);
    EXPECT_TRUE(std::filesystem::exists(tricky));
    // A split command could have created the file in the scratch directory or in the current one,
    // so both are checked.
    EXPECT_FALSE(std::filesystem::exists(dir / "injected"));
    EXPECT_FALSE(std::filesystem::exists("injected"));
    EXPECT_EQ(RunProgram({"sh", "-c", "exit 3"}), 3);
    // No value means that nothing was run, which keeps a failed start apart from a program's own
    // exit status, such as the 3 above.
    EXPECT_EQ(RunProgram({"tessel-no-such-program"}), std::nullopt);
    EXPECT_EQ(RunProgram({}), std::nullopt);
    EXPECT_FALSE(StartProgram({"tessel-no-such-program"}));
    const std::string marker = (dir / "started").string();
    // The argument after the script becomes $0 in sh, so the path reaches the shell as data and
    // not as part of the script. StartProgram does not wait, so the result is awaited below.
    ASSERT_TRUE(StartProgram({"sh", "-c", "echo started > \"$0\"", marker}));
    EXPECT_EQ(AwaitFile(marker), "started\n");
    std::filesystem::remove_all(dir);
}

TEST(ConsoleUserInterface, PrintAndOpenPassTheNameAsOneArgument) {
    const auto dir = ScratchDirectory("tessel_verbs_");
    // Small scripts take the place of the real commands and write each argument they get in
    // brackets on its own line, so a split name would show as several lines.
    for (const char* verb : {"lp", "xdg-open"}) {
        const auto script = dir / verb;
        // The temporary stream closes at the end of this statement, so the script is complete
        // before it can be run.
        std::ofstream(script)
            << "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > \"$0.args\"\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    // The scratch directory becomes the whole search path, so the real commands cannot be found.
    // The scripts still work because they name their shell by full path and use only its built-in
    // commands.
    ScopedEnvironment path("PATH", dir.c_str());
    ConsoleUserInterface ui(nullptr, stderr, false);
    ASSERT_TRUE(ui.PrintFile("my mail; rm -rf x.txt"));
    EXPECT_EQ(AwaitFile(dir / "lp.args"), "[my mail; rm -rf x.txt]\n");
    // A leading dash would make the name look like an option, so it has to arrive with "./" in
    // front.
    ASSERT_TRUE(ui.OpenFile("-n.html"));
    EXPECT_EQ(AwaitFile(dir / "xdg-open.args"), "[./-n.html]\n");
    std::filesystem::remove_all(dir);
}

TEST(TempDirectory, EndsWithASlash) {
    {
        // The inner blocks end each variable's scope, so the next case starts from the original
        // environment.
        ScopedEnvironment env("TMPDIR", "/var/tmp");
        EXPECT_EQ(TempDirectory(), "/var/tmp/");
    }
    {
        ScopedEnvironment env("TMPDIR", "/scratch/");
        EXPECT_EQ(TempDirectory(), "/scratch/");
    }
    // Null removes the variable, which leaves the fallback "/tmp/".
    ScopedEnvironment env("TMPDIR", nullptr);
    EXPECT_EQ(TempDirectory(), "/tmp/");
}

TEST(TickCount, CountsMillisecondsSinceBoot) {
    double uptime_seconds = 0;
    std::FILE* uptime = std::fopen("/proc/uptime", "r");
    ASSERT_NE(uptime, nullptr);
    ASSERT_EQ(std::fscanf(uptime, "%lf", &uptime_seconds), 1);
    std::fclose(uptime);
    // The count starts over at 4294967296 milliseconds, after about 49.7 days. An uptime of
    // 4294968 seconds is 4294968000 ms and leaves 704. The margin of 2000 ms allows for the time
    // between the two readings.
    const double expected = std::fmod(uptime_seconds * 1000.0, 4294967296.0);
    EXPECT_NEAR(static_cast<double>(TickCount()), expected, 2000.0);
}

class SettingsStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = ScratchDirectory("tessel_settings_");
        // The directory "sub" is not created here, so the first successful write has to make it.
        path_ = (dir_ / "sub" / "settings.ini").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(SettingsStoreTest, AbsentIsEmptyAndWritesAreReadBack) {
    const SettingsStore store(path_);
    EXPECT_EQ(store.Read("Quendix", "XP Style"), "");
    ASSERT_TRUE(store.Write("Quendix", "XP Style", "1"));
    ASSERT_TRUE(store.Write("Other", "Name", "value = with equals"));
    // Section names ignore case, so this joins the section "Quendix" instead of starting a third
    // one.
    ASSERT_TRUE(store.Write("quendix", "Colour", "blue"));
    // Replaces the value written as "XP Style". The file then shows the section in its first
    // spelling but the name in its latest, as the text compared below proves.
    ASSERT_TRUE(store.Write("QUENDIX", "xp style", "0"));
    EXPECT_EQ(store.Read("QUENDIX", "xp STYLE"), "0");
    EXPECT_EQ(store.Read("Quendix", "Colour"), "blue");
    // The first equals sign ends the name, so later ones stay part of the value.
    EXPECT_EQ(store.Read("Other", "Name"), "value = with equals");
    EXPECT_EQ(store.Read("Other", "Colour"), "");
    std::ifstream in(path_);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(),
              "[Quendix]\nxp style=0\nColour=blue\n[Other]\nName=value = with equals\n");
}

TEST_F(SettingsStoreTest, RejectsWhatTheFileCannotHold) {
    const SettingsStore store(path_);
    // A closing bracket would end the section header early, an equals sign would end the name, and
    // a line break would cut the value in two. Each write is refused before a file is created.
    EXPECT_FALSE(store.Write("Sec]tion", "Name", "v"));
    EXPECT_FALSE(store.Write("Section", "Na=me", "v"));
    EXPECT_FALSE(store.Write("Section", "", "v"));
    EXPECT_FALSE(store.Write("Section", "Name", "two\nlines"));
    EXPECT_FALSE(std::filesystem::exists(path_));
    // Directories cannot be made under /proc, so this shows that a failure of the file system is
    // reported as false.
    EXPECT_FALSE(SettingsStore("/proc/tessel/settings.ini").Write("S", "N", "v"));
}

// Writers that all report success: every value they wrote must be in the file afterwards.
// Values go to two sections so that writers also add and extend sections at the same time.
constexpr int kWritersAtOnce = 4;
// With four writers this makes 120 values, 15 from each writer in either section.
constexpr int kWritesPerWriter = 30;

bool WriteValuesOf(const SettingsStore& store, int writer) {
    bool all_done = true;
    // Write stands to the left of the &&, so the remaining values are still written after one has
    // failed. Writer 2 at step 7, for example, stores "w2v7" with the value 2007 in "Odd".
    for (int i = 0; i < kWritesPerWriter; ++i)
        all_done = store.Write(i % 2 == 0 ? "Even" : "Odd",
                               "w" + std::to_string(writer) + "v" + std::to_string(i),
                               std::to_string(writer * 1000 + i)) &&
                   all_done;
    return all_done;
}

// Builds the same names and values as WriteValuesOf, so the two must change together. Returning
// the names makes a failure list what was lost.
std::vector<std::string> MissingValues(const SettingsStore& store) {
    std::vector<std::string> missing;
    for (int writer = 0; writer < kWritersAtOnce; ++writer)
        for (int i = 0; i < kWritesPerWriter; ++i) {
            const std::string name = "w" + std::to_string(writer) + "v" + std::to_string(i);
            if (store.Read(i % 2 == 0 ? "Even" : "Odd", name) !=
                std::to_string(writer * 1000 + i))
                missing.push_back(name);
        }
    return missing;
}

TEST_F(SettingsStoreTest, WritesFromThreadsAtOnceAreAllKept) {
    const SettingsStore store(path_);
    std::vector<std::thread> writers;
    std::atomic<int> succeeded{0};
    // The writer number is captured by value, because the loop goes on changing it while the
    // threads run.
    for (int writer = 0; writer < kWritersAtOnce; ++writer)
        writers.emplace_back([&, writer] {
            if (WriteValuesOf(store, writer)) ++succeeded;
        });
    for (std::thread& writer : writers) writer.join();
    // Success is checked before the content, so that a missing value means a lost update and not a
    // write that was refused.
    EXPECT_EQ(succeeded.load(), kWritersAtOnce);
    EXPECT_EQ(MissingValues(store), std::vector<std::string>{});
    // No temporary file is left beside the store.
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "sub"))
        EXPECT_TRUE(entry.path().filename() == "settings.ini" ||
                    entry.path().filename() == "settings.ini.lock")
            << entry.path();
}

TEST_F(SettingsStoreTest, WritesFromProcessesAtOnceAreAllKept) {
    const SettingsStore store(path_);
    // The pipe serves as a starting gate: nothing is written to it, and a read returns 0 once all
    // its write ends are closed.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int writer = 0; writer < kWritersAtOnce; ++writer) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child closes its own write end, or its read would wait for itself. It leaves with
        // _exit so that it does not go on into the fixture's clean-up and delete the directory the
        // others are using. Its exit status is the only result the parent sees.
        if (child == 0) {
            ::close(start[1]);
            char go;
            const bool released = ::read(start[0], &go, 1) == 0;  // all start when the pipe closes
            ::_exit(released && WriteValuesOf(store, writer) ? 0 : 1);
        }
        children.push_back(child);
    }
    ::close(start[0]);
    ::close(start[1]);
    for (const pid_t child : children) {
        // Each child is waited for before the file is read, since a writer still at work would
        // look like a lost value.
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << child;
    }
    EXPECT_EQ(MissingValues(store), std::vector<std::string>{});
}

TEST_F(SettingsStoreTest, RegistryAreaUsesTheFileTheEnvironmentNames) {
    ScopedEnvironment env("TESSEL_SETTINGS_FILE", path_.c_str());
    EXPECT_EQ(SettingsFilePath(), path_);
    EXPECT_EQ(RegistrySetting("Quendix", "XP Style"), "");
    ASSERT_TRUE(SetRegistrySetting("Quendix", "XP Style", "1"));
    // A separate store on the same path reads the value, which shows that it went to that file and
    // not just into memory.
    EXPECT_EQ(SettingsStore(path_).Read("Quendix", "XP Style"), "1");
    EXPECT_EQ(RegistrySetting("Quendix", "XP Style"), "1");
}

}  // namespace
}  // namespace tessel::platform
