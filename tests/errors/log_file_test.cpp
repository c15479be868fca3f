/*
 * Exercises the LogFile class and OpenLogWithRetry against real files: how a log's name and place
 * are derived, when a log is created, appended to or started fresh, and where lines go when the
 * file cannot be opened. The fixture gives a test its own directory and settings file and collects
 * debugger output, so a test can tell a line that reached the file from one that went to the
 * debugger. Error blocks, the network error flag, the debug sink and environment variables are
 * program-wide state, so they are set before the call under test and, where a later test could
 * notice, put back afterwards.
 */
#include "tessel/errors/log_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "default_handler_fixture.hpp"
#include "tessel/errors/error_report.hpp"
#include "tessel/platform/system/settings_store.hpp"
#include "tessel/runtime/debug_output.hpp"
#include "tessel/runtime/registry.hpp"

namespace tessel {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one test.
class ScopedEnvironment {
  public:
    // The old value is copied into a string before Set runs, because setenv may invalidate the
    // pointer that getenv returned. No old value leaves old_ empty, and the destructor then
    // removes the variable again.
    ScopedEnvironment(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        Set(value);
    }
    // A copy would restore the variable a second time, possibly over a newer value.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() { Set(old_); }

  private:
    // No value and an empty string are different here: the first removes the variable, the second
    // sets it to empty text.
    void Set(const std::optional<std::string>& value) const {
        if (value)
            ::setenv(name_, value->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // Only the pointer is kept, so the name must outlive the object; the callers pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// Binary mode keeps CR LF pairs visible to the comparisons. A missing file gives an empty string,
// just as an empty file does.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Replaces earlier content. The stream is a temporary, so it is flushed and closed at the end of
// the statement and the next line can already read the file.
void WriteFile(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
}

// A temporary working directory (from the handler fixture) with its own settings store and
// debugger output captured.
class LogFileTest : public ErrorHandlerTest {
  protected:
    // The base class goes first because directory_ comes from it, and the variable is set before a
    // test stores its first setting.
    void SetUp() override {
        ErrorHandlerTest::SetUp();
        settings_file_.emplace("TESSEL_SETTINGS_FILE", (directory_ / "settings.ini").string());
        // The sink captures this fixture, so TearDown has to take it out before the fixture is
        // destroyed. The lines are copied because the sink only gets a view.
        previous_sink_ =
            SetDebugSink([this](std::string_view line) { debug_lines_.emplace_back(line); });
    }
    // Undoes SetUp in reverse order, with the base class last.
    void TearDown() override {
        SetDebugSink(previous_sink_);
        settings_file_.reset();
        ErrorHandlerTest::TearDown();
    }

    // An empty name gives the directory with a trailing separator, so plain text can be appended
    // to the result.
    std::string InDirectory(std::string_view name) const { return (directory_ / name).string(); }

    std::vector<std::string> debug_lines_;

  private:
    // Optional, so that it can be built in SetUp once the directory is known and ended in TearDown
    // ahead of the base class.
    std::optional<ScopedEnvironment> settings_file_;
    DebugSink previous_sink_;
};

const std::string kProgram = ExecutableName(true);
// Must stay below kProgram: globals of one source file are initialised in order of definition, and
// this one reads the other.
const std::string kProgramDirectory = FileDirectory(kProgram);

// Only the last extension of the final path part is replaced, so archive.tar.gz becomes
// archive.tar.log, and a name without an extension gains .log.
TEST_F(LogFileTest, TheNameGivesTheLogFileName) {
    struct Case {
        std::string name, expected;
    };
    const std::string dir = InDirectory("");
    const std::vector<Case> cases = {
        {dir + "run", dir + "run.log"},
        {dir + "run.txt", dir + "run.log"},
        {dir + "archive.tar.gz", dir + "archive.tar.log"},
        {dir + "conf.d/run", dir + "conf.d/run.log"},  // a dot in a directory is no extension
        {"sub\\run.txt", "sub\\run.log"},              // a backslash counts as a separator
    };
    for (const Case& c : cases) EXPECT_EQ(LogFile(Value(c.name)).FName(), c.expected) << c.name;
}

TEST_F(LogFileTest, ANameWithoutDirectoryOrNoNameLiesBesideTheProgram) {
    // Constructing the log creates the file beside the test program, outside the temporary
    // directory, so the test has to remove it itself.
    const LogFile named{Value("errors-log-test-app.txt")};
    EXPECT_EQ(named.FName(), kProgramDirectory + "errors-log-test-app.log");
    EXPECT_EQ(named.ServerPath(), kProgramDirectory);
    fs::remove(named.FName());

    // Nil, an empty string and a number all count as no name, and the log is then named after the
    // program.
    for (const Value& no_name : {Value(), Value(""), Value(5)}) {
        const LogFile unnamed(no_name);
        EXPECT_EQ(unnamed.FName(), kProgram + ".log");  // the test program has no extension
        EXPECT_TRUE(unnamed.Log2File());
        fs::remove(unnamed.FName());
    }
}

TEST_F(LogFileTest, ServerPlacementPutsTheFileInTheWebServerLogDirectory) {
    platform::SetRegistrySetting(kWebServerParametersKey, kWebServerLogDirectoryValue,
                                 InDirectory("weblogs"));
    // The log file does not create missing directories, so the target must exist before the first
    // log is constructed.
    fs::create_directory(directory_ / "weblogs");
    struct Case {
        std::string name, expected;
    };
    // Server placement keeps the file name and drops the directory given with it: conf.d/run ends
    // up as weblogs/run.log. The last two cases therefore share one file, which the second of them
    // finds already there.
    const std::vector<Case> cases = {
        {"app.txt", "app.log"},
        {InDirectory("conf.d/run"), "run.log"},
        {InDirectory("run"), "run.log"},
    };
    for (const Case& c : cases) {
        const LogFile log(Value(c.name), Value(true));
        EXPECT_EQ(log.FName(), InDirectory("weblogs/" + c.expected)) << c.name;
        EXPECT_TRUE(fs::exists(log.FName())) << c.name;
    }
}

// The placeholder matches in either letter case and text before it is dropped, so
// D:%SystemRoot%\logs becomes /srv/windows\logs. With the variable unset a single slash stands in
// for it, which gives //LogFiles. A value without the placeholder is used as it is, and an empty
// one falls back to /var/log.
TEST_F(LogFileTest, WebServerLogDirectoryExpandsTheSystemRoot) {
    struct Case {
        std::string value;
        std::optional<std::string> system_root;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"%SYSTEMROOT%/System32/LogFiles", "/srv/windows", "/srv/windows/System32/LogFiles"},
        {"D:%SystemRoot%\\logs", "/srv/windows", "/srv/windows\\logs"},  // the prefix goes
        {"%SystemRoot%/LogFiles", std::nullopt, "//LogFiles"},
        {"/var/log/www", "/srv/windows", "/var/log/www"},
        {"", "/srv/windows", "/var/log"},
    };
    for (const Case& c : cases) {
        // Lives for one pass of the loop, so the variable is restored before the next case sets
        // it.
        const ScopedEnvironment root("SystemRoot", c.system_root);
        platform::SetRegistrySetting(kWebServerParametersKey, kWebServerLogDirectoryValue, c.value);
        EXPECT_EQ(WebServerLogDirectory(), c.expected) << c.value;
    }
    // Without a value the directory is one that exists.
    platform::SetRegistrySetting(kWebServerParametersKey, kWebServerLogDirectoryValue, "");
    EXPECT_TRUE(fs::is_directory(WebServerLogDirectory()));
}

// Follows one file through the three ways to open it: absent, existing with append, and existing
// without append.
TEST_F(LogFileTest, ConstructionCreatesAppendsOrStartsFresh) {
    const std::string name = InDirectory("x.log");
    const LogFile created{Value(name)};
    EXPECT_TRUE(created.Log2File());
    EXPECT_TRUE(created.Append());
    EXPECT_EQ(ReadFile(name), "");

    WriteFile(name, "old\r\n");
    // The second argument is server placement, the third is append. With append the old text
    // stays, no backup is named, and DebugMsg ends its line with CR LF.
    LogFile appended(Value(name), Value(false), Value(true));
    EXPECT_TRUE(appended.DebugMsg("new"));
    EXPECT_EQ(ReadFile(name), "old\r\nnew\r\n");
    EXPECT_TRUE(appended.BackupName().empty());

    // Without append the old content is first copied to x.bak and then x.log is emptied, so both
    // files are checked.
    const LogFile fresh(Value(name), Value(false), Value(false));
    EXPECT_FALSE(fresh.Append());
    EXPECT_TRUE(fresh.Log2File());
    EXPECT_EQ(fresh.BackupName(), InDirectory("x.bak"));
    EXPECT_EQ(ReadFile(InDirectory("x.bak")), "old\r\nnew\r\n");
    EXPECT_EQ(ReadFile(name), "");
}

// When the backup cannot be made the log is not emptied: the new line lands after the old one, as
// if append had been asked for.
TEST_F(LogFileTest, AFailedBackupKeepsTheOldLog) {
    const std::string name = InDirectory("x.log");
    WriteFile(name, "old\r\n");
    fs::create_directory(directory_ / "x.bak");  // the copy cannot replace a directory
    LogFile log(Value(name), Value(false), Value(false));
    EXPECT_TRUE(log.Log2File());
    EXPECT_TRUE(log.DebugMsg("more"));
    EXPECT_EQ(ReadFile(name), "old\r\nmore\r\n");
}

TEST_F(LogFileTest, WithoutAFileDebugLinesGoToTheDebuggerOutput) {
    // The directory missing does not exist, so the open fails, Log2File turns false and lines go
    // to the debug sink instead.
    LogFile log{Value(InDirectory("missing/run"))};
    EXPECT_FALSE(log.Log2File());
    EXPECT_TRUE(log.DebugMsg("to the debugger"));
    // An empty line is still passed to the sink, though the call returns false; hence the second,
    // empty entry expected below.
    EXPECT_FALSE(log.DebugMsg(""));
    EXPECT_EQ(debug_lines_, (std::vector<std::string>{"to the debugger", ""}));
    EXPECT_TRUE(ui_->error_boxes.empty());

    // Switching file output back on also switches the debugger fallback off, so the line is lost,
    // the call returns false and the sink still holds two lines.
    log.Log2File(true);  // the file still cannot be opened
    EXPECT_FALSE(log.DebugMsg("lost"));
    EXPECT_EQ(debug_lines_.size(), 2u);
}

// Threads or processes that create the same new log at once: each one's first line stays
// (before, a second creator emptied the file after the first had written to it).
TEST_F(LogFileTest, CreatorsOfTheSameNewLogKeepEachOthersLines) {
    constexpr int kCreators = 6;
    for (const AtOnce& at_once : kThreadsAndProcesses) {
        for (int round = 0; round < 10; ++round) {
            // The kind of run and the round are both part of the name, so each round starts with a
            // log that does not exist yet.
            const std::string name = InDirectory(at_once.name + std::to_string(round));
            // The outcome travels back as a return value, because a failed expectation inside a
            // child process would not be counted in this one.
            ASSERT_TRUE(at_once.run(kCreators, [&](int index) {
                LogFile log{Value(name)};
                return log.Log2File() && log.DebugMsg("creator " + std::to_string(index));
            }));
            const std::string content = ReadFile(name + ".log");
            // Only the presence of the lines is checked, since the order in which the creators
            // write is not fixed.
            for (int index = 0; index < kCreators; ++index)
                EXPECT_NE(content.find("creator " + std::to_string(index) + "\r\n"),
                          std::string::npos)
                    << at_once.name << ", round " << round << ": " << content;
        }
    }
}

// /dev/full can be opened, but writing to it fails with a disk-full error. The link carries the
// name that "full" is turned into, so the log opens it as its own file.
TEST_F(LogFileTest, AFullDiskMakesWritesFail) {
    fs::create_symlink("/dev/full", directory_ / "full.log");
    LogFile log{Value(InDirectory("full"))};
    EXPECT_TRUE(log.Log2File());  // it exists and opens
    // A failed write is not sent to the debugger instead: that fallback depends on Log2File, which
    // is still true.
    EXPECT_FALSE(log.DebugMsg("lost"));
    Error record;
    log.DumpError(record);  // fails quietly
    EXPECT_TRUE(debug_lines_.empty());
    EXPECT_TRUE(ui_->error_boxes.empty());
}

// Root is not held back by folder permissions, so the check has to run without privileges. It
// yields one bool for the outer expectation.
TEST_F(LogFileTest, AnUnwritableFolderSendsDebugLinesToTheDebuggerOutput) {
    const fs::path folder = MakeReadOnlyFolder(directory_);
    const std::string name = (folder / "run").string();
    EXPECT_TRUE(RunUnprivileged([&] {
        LogFile log{Value(name)};
        return !log.Log2File() && log.DebugMsg("to the debugger") && debug_lines_.size() == 1 &&
               ui_->error_boxes.empty();
    }));
    EXPECT_FALSE(fs::exists(folder / "run.log"));
}

// A program's own log class, not registered: late-bound use reaches LogFile's members.
class MyLog : public LogFile {
  public:
    using LogFile::LogFile;
};

// The class name answered is that of the registered base, and fields and methods are found through
// it by name.
TEST_F(LogFileTest, AnUnregisteredSubclassAnswersAsLogFile) {
    const std::string name = InDirectory("mine");
    const ObjectPtr log = std::make_shared<MyLog>(Value(name));
    EXPECT_TRUE(IsInstanceOf(log, "LogFile"));
    EXPECT_EQ(log->ClassName(), Symbol("LogFile"));
    EXPECT_EQ(IVarGet(log, "FName"), Value(name + ".log"));
    EXPECT_EQ(IVarPut(log, "Append", false), Value(false));
    EXPECT_TRUE(IsMethod(log, "DebugMsg"));
    EXPECT_EQ(Send(log, "DebugMsg", {"late-bound"}), Value(true));
    EXPECT_EQ(ReadFile(name + ".log"), "late-bound\r\n");
    EXPECT_TRUE(ui_->error_boxes.empty());
}

// Before start-up, a late-bound failure and a record thrown still reach the default handler:
// the first use starts the system (in a child process, where start-up has not run).
TEST_F(LogFileTest, BeforeStartupFailuresReachTheHandler) {
    // This style starts the test binary again for the child rather than forking the current
    // process, whose system may already be running. The child reports through its exit code: 0
    // when both boxes appeared with the expected text, 2 otherwise.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SetErrorBlock(Value());
            const ObjectPtr log = std::make_shared<MyLog>(Value(InDirectory("early")));
            IVarGet(log, "NoSuchField");
            auto record = std::make_shared<Error>();
            record->GenCode = 5;
            record->CanDefault = true;
            record->Throw();
            const bool handled =
                ui_->error_boxes.size() == 2 &&
                ui_->error_boxes[0].text.find("NOSUCHFIELD") != std::string::npos &&
                ui_->error_boxes[1].text.find("ZERO DIVISOR") != std::string::npos;
            std::exit(handled ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

// A record is six heading lines, the field dump and a closing rule. With a dump of 20 lines that
// makes 27, so the second record would start at index 27 and the file would hold 54 lines.
TEST_F(LogFileTest, DumpErrorAppendsTheFieldDump) {
    const std::string name = InDirectory("dump.log");
    LogFile log{Value(name)};
    log.Log2File(false);  // the dump does not depend on it
    Error record;
    record.SubSystem = "BASE";
    record.GenCode = 21;
    record.OsCode = 2;
    record.FileName = "/data/customers.dbf";
    // DumpError returns the log, so calls can be chained. With Log2File off the chained line goes
    // to the debugger, and the line count below shows that it stayed out of the file.
    log.DumpError(record).DebugMsg("not in the file");
    log.DumpError(record);

    const std::vector<std::string> lines = CrLfLines(ReadFile(name));
    const std::vector<std::string> dump = CrLfLines(ErrorFieldDump(record));
    const std::size_t record_lines = 6 + dump.size() + 1;
    ASSERT_EQ(lines.size(), 2 * record_lines);
    for (const std::size_t start : {std::size_t{0}, record_lines}) {
        EXPECT_EQ(lines[start], kErrorBanner);
        EXPECT_EQ(lines[start + 1], RuntimeVersionText());
        // Only the length is compared, because the clock may have moved on since the record was
        // written.
        EXPECT_EQ(lines[start + 2].size(), CurrentDateTimeText().size());
        EXPECT_EQ(lines[start + 3], " ");
        EXPECT_EQ(lines[start + 4], "Error Object created:");
        EXPECT_EQ(lines[start + 5], kDumpRule);
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(start) + 6,
                                           lines.begin() + static_cast<long>(start) + 6 +
                                               static_cast<long>(dump.size())),
                  dump);
        EXPECT_EQ(lines[start + record_lines - 1], kDumpRule);
    }
    EXPECT_EQ(ReadFile(name).find("Application: "), std::string::npos);
}

// A setter given a value of the wrong kind changes nothing and returns the current value: the
// number 0 does not switch Log2File off, but false does.
TEST_F(LogFileTest, SettersTakeOnlyTheirKind) {
    LogFile log{Value(InDirectory("run"))};
    EXPECT_TRUE(log.Log2File(Value(0)));
    EXPECT_FALSE(log.Log2File(Value(false)));
    EXPECT_TRUE(log.Append(Value("no")));
    EXPECT_FALSE(log.Append(Value(false)));
    EXPECT_EQ(log.FName(Value(7)), InDirectory("run.log"));
    EXPECT_EQ(log.BackupName(Value(InDirectory("keep.old"))), InDirectory("keep.old"));
    EXPECT_EQ(log.BackupName(Value(true)), InDirectory("keep.old"));

    struct Case {
        std::string fname, log_path;
    };
    // LogPath is the text before the last separator, slash or backslash; a name without a
    // separator comes back whole.
    for (const Case& c : {Case{"/prog/app.log", "/prog"}, Case{"app.log", "app.log"},
                          Case{"C:\\prog\\app.log", "C:\\prog"}}) {
        log.FName(Value(c.fname));
        EXPECT_EQ(log.LogPath(), c.log_path);
    }
}

// A file held by the system (the running test program cannot be opened for writing) fails
// with a sharing violation, which goes to the error block as an open error.
TEST_F(LogFileTest, SharingViolationsAreRetriedWhileTheyFlagTheNetwork) {
    struct Case {
        bool handler_sets_flag;
        std::size_t attempts;
    };
    // The block returns false in both cases, so the flag alone decides between ten attempts and
    // one.
    for (const Case& c : {Case{true, 10}, Case{false, 1}}) {
        std::vector<ErrorPtr> records;
        const Value previous = SetErrorBlock(Value(MakeCodeBlock([&](const Array& args) {
            records.push_back(Arg(args, 1).As<Error>());
            if (c.handler_sets_flag) SetNetworkErrorFlag(true);
            return Value(false);
        })));
        // The flag is program-wide; clearing it makes sure that only the handler can have set it.
        SetNetworkErrorFlag(false);
        EXPECT_EQ(OpenLogWithRetry(kProgram, LogOpenMode::ReadWrite), kInvalidFileHandle);
        // Restored before the assertion, which leaves the test at once when it fails and would
        // leave this block installed.
        SetErrorBlock(previous);
        ASSERT_EQ(records.size(), c.attempts);
        EXPECT_EQ(records[0]->GenCode, 21u);
        EXPECT_EQ(records[0]->OsCode, 32u);
        EXPECT_TRUE(records[0]->CanDefault);
        EXPECT_EQ(records[0]->FileName, kProgram);
        EXPECT_EQ(NetworkErrorFlag(), c.handler_sets_flag);
    }
}

TEST_F(LogFileTest, TheDefaultHandlerTakesSharingViolationsQuietly) {
    SetNetworkErrorFlag(false);
    LogFile log{Value(InDirectory("run"))};
    // The log was built on a file that opens, so Log2File is true and DebugMsg tries the file.
    // Renaming it to the running program then makes that open fail.
    log.FName(Value(kProgram));
    EXPECT_FALSE(log.DebugMsg("line"));
    EXPECT_TRUE(NetworkErrorFlag());
    EXPECT_TRUE(ui_->error_boxes.empty());
    EXPECT_FALSE(LogExists());  // no record in the error log either
}

// A retry depends on the flag being raised during the attempt: one that was already set causes no
// second call of the block.
TEST_F(LogFileTest, AnEarlierNetworkFlagDoesNotCauseRetries) {
    SetNetworkErrorFlag(true);
    int attempts = 0;
    const Value previous = SetErrorBlock(Value(MakeCodeBlock([&](const Array&) {
        ++attempts;
        return Value(false);
    })));
    EXPECT_EQ(OpenLogWithRetry(kProgram, LogOpenMode::ReadWrite), kInvalidFileHandle);
    SetErrorBlock(previous);
    EXPECT_EQ(attempts, 1);
    EXPECT_TRUE(NetworkErrorFlag());  // and it stays set
}

// Runs creation, field reads and method calls purely by name, as late-bound code would.
TEST_F(LogFileTest, IsReachableByName) {
    const ObjectPtr log =
        CreateInstance(Symbol("LogFile"), {Value(InDirectory("late.txt")), Value(false)});
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(IVarGet(log, Symbol("FName")).AsString(), InDirectory("late.log"));
    EXPECT_EQ(IVarGet(log, Symbol("LogPath")).AsString(), directory_.string());
    // A number is accepted as a message and written as its text, here 12.
    EXPECT_TRUE(Send(log, Symbol("DebugMsg"), {Value(12)}).AsBool());
    auto record = std::make_shared<Error>();
    record->SubSystem = "LATE";
    // The late-bound call returns the same object, not a copy.
    EXPECT_EQ(Send(log, Symbol("DumpError"), {Value(record)}).AsObject(), log);
    const std::string content = ReadFile(InDirectory("late.log"));
    // A search from the end limited to position 0 succeeds only if the text starts with the line,
    // which shows it was written ahead of the dump.
    EXPECT_EQ(content.rfind("12\r\n", 0), 0u);
    EXPECT_NE(content.find("SubSystem       :LATE\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tessel
