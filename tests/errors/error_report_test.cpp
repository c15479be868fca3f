#include "tessel/errors/error_report.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "default_handler_fixture.hpp"
#include "tessel/runtime/convert.hpp"
#include "tessel/runtime/registry.hpp"
#include "tessel/runtime/settings.hpp"

namespace tessel {
namespace {

std::string Repeat(char c, std::size_t n) {
    return std::string(n, c);
}

TEST(ErrorReportText, ShowsTheFieldsThatAreSet) {
    struct Case {
        const char* name;
        std::function<void(Error&)> fill;
        std::string expected;
    };
    const std::string fifty = "/data/" + Repeat('f', 40) + ".dbf";
    ASSERT_EQ(fifty.size(), 50u);
    const Case cases[] = {
        {"warning without generic code",
         [](Error& e) {
             e.Severity = 1;
             e.Description = "x";
         },
         "WARNING :  x\r\nDescription: x\r\n"},
        {"generic code", [](Error& e) { e.GenCode = 5; }, "Error Code:  5 [ ZERO DIVISOR ]\r\n"},
        {"every line",
         [&](Error& e) {
             e.Severity = 2;
             e.GenCode = 21;
             e.SubSystem = "BASE";
             e.SubCode = 1001;
             e.SubCodeText = "no file";
             e.Operation = "FOPEN";
             e.FuncSym = Symbol("FOpen");
             e.FileName = fifty;
             e.Arg = "a.dbf";
             e.ArgType = 7;
             e.ArgNum = 2;
             e.ArgTypeReq = 1;
             e.Description = "Open error";
         },
         "Error Code:  21 [ OPEN ERROR ]\r\n"
         "Subsystem: BASE\r\n"
         "Error Subcode: 1001 (no file)\r\n"
         "Operation: FOPEN\r\n"
         "Function: FOPEN\r\n"
         "Filename: " +
             fifty.substr(0, 40) +
             "\r\n"
             "Argument: a.dbf\r\n"
             "Type: STRING\r\n"
             "Argument Number: 2\r\n"
             "Requested type: LONGINT\r\n"
             "Description: Open error\r\n"},
        {"subcode without text, argument without type, same requested type",
         [](Error& e) {
             e.GenCode = 1;
             e.SubCode = 3;
             e.Arg = "7";
             e.ArgTypeReq = 0;
         },
         "Error Code:  1 [ ARGUMENT ERROR ]\r\nError Subcode: 3\r\nArgument: 7\r\n"},
        {"empty argument hides its type; equal types hide the requested one",
         [](Error& e) {
             e.GenCode = 1;
             e.ArgType = 7;
             e.ArgTypeReq = 7;
         },
         "Error Code:  1 [ ARGUMENT ERROR ]\r\n"},
    };
    for (const Case& c : cases) {
        Error record;
        c.fill(record);
        EXPECT_EQ(ErrorReportText(record), c.expected) << c.name;
    }
}

TEST(ErrorReportText, KeepsSecretsOutOfTheReportAndTheDump) {
    Error record;
    record.GenCode = 1;
    record.FuncSym = Symbol("Password");
    record.Arg = "hunter2";
    record.FileName = "ftp://bob:s3cret@ftp.example.org/pub/file.txt";
    record.Description = "cannot fetch http://alice:pw@host:8080/x and ftp://anon@host/";
    const std::string report = ErrorReportText(record);
    const std::string dump = ErrorFieldDump(record);
    for (const std::string& text : {report, dump}) {
        EXPECT_EQ(text.find("hunter2"), std::string::npos);
        EXPECT_EQ(text.find("s3cret"), std::string::npos);
        EXPECT_EQ(text.find(":pw@"), std::string::npos);
    }
    EXPECT_NE(report.find("Argument: ****\r\n"), std::string::npos);
    EXPECT_NE(dump.find("FileName        :ftp://bob:****@ftp.example.org/pub/file.txt\r\n"),
              std::string::npos);
    EXPECT_NE(dump.find("Description     :cannot fetch http://alice:****@host:8080/x and "
                        "ftp://anon@host/\r\n"),
              std::string::npos);

    record.FuncSym = Symbol("Connect");  // an ordinary argument is shown
    EXPECT_NE(ErrorReportText(record).find("Argument: hunter2\r\n"), std::string::npos);
}

TEST(ErrorReportText, NotesAnOldRunTimeInMemory) {
    const std::filesystem::path module =
        std::filesystem::path(platform::TempDirectory()) / "TesselRT20.DLL";
    const int fd = ::open(module.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "MZ", 2), 2);
    void* mapped = ::mmap(nullptr, 2, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    ASSERT_NE(mapped, MAP_FAILED);

    Error record;
    record.GenCode = 5;
    const std::string with_note = ErrorReportText(record);
    ::munmap(mapped, 2);
    std::filesystem::remove(module);
    EXPECT_EQ(with_note,
              "Error Code:  5 [ ZERO DIVISOR ]\r\n"
              "\r\n"
              "PLEASE NOTE:\r\n"
              "The old runtime TesselRT20.DLL was found in \tmemory\r\n"
              "This may be the cause of the current runtime error !!\r\n"
              "\r\n");
    EXPECT_EQ(ErrorReportText(record), "Error Code:  5 [ ZERO DIVISOR ]\r\n");
}

TEST(ErrorFieldDump, OneLabelledLinePerField) {
    Error record;
    record.SubSystem = "BASE";
    record.SubCode = 1001;
    record.GenCode = 21;
    record.OsCode = 2;
    record.Severity = 2;
    record.CanDefault = true;
    record.Operation = "FOPEN";
    record.FileName = "/data/" + Repeat('f', 44);
    record.Tries = 1;
    record.FuncSym = Symbol("FOpen");
    record.ArgNum = 1;
    record.Arg = "a.dbf";
    record.ArgType = 7;
    record.ArgTypeReq = 7;
    record.SubstituteType = 8;
    record.Args = {1, 2};
    record.Cargo = "not dumped";
    EXPECT_EQ(ErrorFieldDump(record),
              "SubSystem       :BASE\r\n"
              "SubCode         :1001\r\n"
              "GenCode         :Open error\r\n"
              "OsCode          :2\r\n"
              "ArgType         :STRING\r\n"
              "FuncPtr         :" +
                  ValueToText(Value::Pointer(nullptr)) +
                  "\r\n"
                  "ArgNum          :1\r\n"
                  "FuncSym         :FOPEN\r\n"
                  "Severity        :2\r\n"
                  "CanDefault      :.T.\r\n"
                  "CanRetry        :.F.\r\n"
                  "CanSubstitute   :.F.\r\n"
                  "Operation       :FOPEN\r\n"
                  "Description     :\r\n"
                  "FileName        :" +
                  record.FileName +
                  "\r\n"
                  "Tries           :1\r\n"
                  "FileHandle      :0\r\n"
                  "SubCodeText     :\r\n"
                  "Arg             :a.dbf\r\n"
                  "ArgTypeReq      :STRING\r\n"
                  "MaxSize         :0\r\n"
                  "SubstituteType  :LOGIC\r\n"
                  "CallFuncSym     :\r\n");
}

TEST(ErrorFieldDump, ExceptionRecordsShowTheirWordsInHexadecimal) {
    Error record;
    record.SubCode = 5333;
    record.OsCode = 0xC0000005u;
    record.ArgType = 0x10;
    record.ArgNum = 2;
    record.FuncPtr = reinterpret_cast<void*>(std::uintptr_t{0x401A2C});
    const std::string dump = ErrorFieldDump(record);
    const auto lines = CrLfLines(dump);
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[3], "ExceptionCode   :C0000005");
    EXPECT_EQ(lines[4], "ExceptionFlags  :00000010");
    EXPECT_EQ(lines[5], "ExceptionAddress:00401A2C");
    EXPECT_EQ(lines[6], "ParamNumber     :2");
    EXPECT_EQ(lines[7], "ExceptionInfo   :00000000");
    EXPECT_EQ(lines[8], "Severity        :0");
    EXPECT_EQ(dump.find("OsCode          :"), std::string::npos);
    EXPECT_EQ(lines.size(), CrLfLines(ErrorFieldDump(Error{})).size());
}

TEST(ValueToHex, EightDigitsOfTheThirtyTwoBitPattern) {
    struct Case {
        Value value;
        const char* hex;
    };
    const Case cases[] = {
        {Value(0), "00000000"},
        {Value(255), "000000FF"},
        {Value(-1), "FFFFFFFF"},
        {Value(std::int64_t{0x1234567890}), "34567890"},
        {Value(3221225477.0), "C0000005"},  // an unsigned field above the signed range
        {Value(16.75), "00000010"},
        {Value::Pointer(reinterpret_cast<void*>(std::uintptr_t{0xBEEF})), "0000BEEF"},
        {Value::Pointer(reinterpret_cast<void*>(std::uintptr_t{0x7F0012345678})),
         "00007F0012345678"},
        {Value(Symbol()), "00000000"},
        // A symbol gives the FNV-1a hash of its upper-case name ("A"), the same in every run.
        {Value(Symbol("a")), "C40BF6CC"},
        {Value("12"), "00000000"},
    };
    for (const Case& c : cases) EXPECT_EQ(ValueToHex(c.value), c.hex) << ValueToText(c.value);

    const std::string symbol = ValueToHex(Value(Symbol("FOpen")));
    EXPECT_EQ(symbol.size(), 8u);
    EXPECT_EQ(symbol, ValueToHex(Value(Symbol("FOPEN"))));
    EXPECT_NE(symbol, ValueToHex(Value(Symbol("FClose"))));
}

TEST(ExecutableName, FullPathOrBareName) {
    const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
    EXPECT_EQ(ExecutableName(true), self.string());
    EXPECT_EQ(ExecutableName(false), self.filename().string());
}

class ErrorLogTest : public ErrorHandlerTest {
  protected:
    // Appends one record the way the handler does.
    void Append(const std::string& report, const Error& record) {
        const int handle = OpenErrorLog();
        ASSERT_NE(handle, kInvalidFileHandle);
        WriteErrorLog(handle, report, record);
        ::close(handle);
    }
};

TEST_F(ErrorLogTest, RecordLayoutAndOneBlankLineBetweenRecords) {
    SetSetting("DATEFORMAT", "YYYY-MM-DD");
    Error first;
    first.GenCode = 5;
    Error second;
    second.Severity = 1;
    second.Description = "low disk";
    const std::string before = CurrentDateTimeText();
    Append(ErrorReportText(first), first);
    Append(ErrorReportText(second), second);
    const std::string after = CurrentDateTimeText();

    const std::string log = LogText();
    const auto lines = CrLfLines(log);
    const std::size_t dump_lines = CrLfLines(ErrorFieldDump(first)).size();
    // The first report has one line, the second two; each is followed by an empty line.
    const std::size_t record_lines = 11 + 1 + dump_lines;
    ASSERT_EQ(lines.size(), record_lines + 1 + record_lines + 1);
    EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
    EXPECT_EQ(lines[0], kErrorBanner);
    EXPECT_EQ(lines[0].size(), 60u);
    EXPECT_EQ(lines[1], RuntimeVersionText());
    EXPECT_TRUE(lines[2] == before || lines[2] == after) << lines[2];
    EXPECT_EQ(lines[2].substr(0, 10), TodayText());
    EXPECT_EQ(lines[3], "Application: " + ExecutableName(true));
    EXPECT_EQ(lines[4], " ");
    EXPECT_EQ(lines[5], "Error message:");
    EXPECT_EQ(lines[6], "--------------");
    EXPECT_EQ(lines[7], "Error Code:  5 [ ZERO DIVISOR ]");
    EXPECT_EQ(lines[8], "");
    EXPECT_EQ(lines[9], "Error Object created:");
    EXPECT_EQ(lines[10], kDumpRule);
    EXPECT_EQ(lines[11], "SubSystem       :");
    EXPECT_EQ(lines[record_lines - 1], kDumpRule);
    EXPECT_EQ(lines[record_lines], "");  // the one blank line before the second record
    EXPECT_EQ(lines[record_lines + 1], kErrorBanner);
    EXPECT_EQ(lines[record_lines + 8], "WARNING :  low disk");
    EXPECT_EQ(lines[record_lines + 9], "Description: low disk");
}

TEST_F(ErrorLogTest, AnExistingLogIsNeverTruncated) {
    {
        std::ofstream out(LogPath(), std::ios::binary);
        out << "older records\r\n";
    }
    Error record;
    Append(ErrorReportText(record), record);
    const std::string log = LogText();
    EXPECT_EQ(log.substr(0, 17), "older records\r\n\r\n");
    EXPECT_EQ(log.substr(17, kErrorBanner.size()), kErrorBanner);
}

TEST_F(ErrorLogTest, AMissingDirectoryClearsItsSettingAndRaisesAnError) {
    struct Case {
        const char* setting;
        const char* message_prefix;
    };
    for (const Case& c :
         {Case{"DEFAULTDIR", "SetDefaultDir: "}, Case{"DEFAULTPATH", "SetDefault: "}}) {
        const std::string missing = (directory_ / "missing").string();
        SetSetting(c.setting, missing);
        ErrorPtr raised;
        SetErrorBlock(Value(MakeCodeBlock([&](const Array& args) {
            raised = Arg(args, 1).As<Error>();
            return Value(false);
        })));
        // The log of the fallback directory (the process's own) takes the record instead.
        const int handle = OpenErrorLog();
        EXPECT_NE(handle, kInvalidFileHandle) << c.setting;
        ::close(handle);
        EXPECT_TRUE(LogExists()) << c.setting;
        ASSERT_TRUE(raised) << c.setting;
        EXPECT_EQ(raised->Description, c.message_prefix + missing);
        EXPECT_TRUE(raised->CanDefault);
        EXPECT_EQ(GetSetting(c.setting), Value(std::string())) << c.setting;
    }

    // With nothing left to reset nothing is raised: the handler would open the log again and
    // fail the same way without end. (A log that links into a missing directory.)
    std::filesystem::remove(LogPath());
    std::filesystem::create_symlink(directory_ / "missing" / "x.log", LogPath());
    bool raised_again = false;
    SetErrorBlock(Value(MakeCodeBlock([&](const Array&) {
        raised_again = true;
        return Value(false);
    })));
    EXPECT_EQ(OpenErrorLog(), kInvalidFileHandle);
    EXPECT_FALSE(raised_again);
}

TEST_F(ErrorLogTest, TheHandlerLogsTheMissingDirectoryErrorInTheFallback) {
    SetSetting("DEFAULTDIR", (directory_ / "missing").string());
    auto record = std::make_shared<Error>();
    record->GenCode = 5;
    record->CanDefault = true;
    DefError(Value(record));
    ASSERT_EQ(ui_->error_boxes.size(), 2u);  // the missing directory first, then the error
    EXPECT_NE(ui_->error_boxes[0].text.find("Description: SetDefaultDir: "), std::string::npos);
    // Both records are in the fallback's log: the missing directory's, then the one hit.
    const std::string log = LogText();
    const std::size_t nested =
        log.find("Description     :SetDefaultDir: " + (directory_ / "missing").string());
    const std::size_t hit = log.find("Error Code:  5 [ ZERO DIVISOR ]");
    EXPECT_NE(nested, std::string::npos);
    EXPECT_NE(hit, std::string::npos);
    EXPECT_LT(nested, hit);
    EXPECT_EQ(GetSetting("DEFAULTDIR"), Value(std::string()));
}

// Every banner but the first follows the closing rule of the record before and one blank line.
std::vector<std::string> LayoutFaults(const std::string& log, std::size_t& records) {
    std::vector<std::string> faults;
    records = 0;
    const std::string separator = std::string(kDumpRule) + "\r\n\r\n";
    for (std::size_t at = log.find(kErrorBanner); at != std::string::npos;
         at = log.find(kErrorBanner, at + 1), ++records) {
        if (at == 0) continue;
        if (at < separator.size() || log.compare(at - separator.size(), separator.size(),
                                                 separator) != 0)
            faults.push_back("record " + std::to_string(records + 1) + " at byte " +
                             std::to_string(at));
    }
    if (log.find(kErrorBanner) != 0) faults.push_back("the log does not start with a record");
    if (log.size() < kDumpRule.size() + 2 ||
        log.compare(log.size() - kDumpRule.size() - 2, std::string::npos,
                    std::string(kDumpRule) + "\r\n") != 0)
        faults.push_back("the log does not end with a record");
    return faults;
}

TEST_F(ErrorLogTest, RecordsWrittenAtOnceKeepTheirLayout) {
    constexpr int kWriters = 4;
    constexpr int kRecordsEach = 25;
    for (const AtOnce& at_once : kThreadsAndProcesses) {
        SCOPED_TRACE(at_once.name);
        std::filesystem::remove(LogPath());
        ASSERT_TRUE(at_once.run(kWriters, [&](int index) {
            Error record;
            record.GenCode = 5;
            record.Description = "writer " + std::to_string(index);
            for (int i = 0; i < kRecordsEach; ++i) {
                const int handle = OpenErrorLog();
                if (handle == kInvalidFileHandle) return false;
                WriteErrorLog(handle, ErrorReportText(record), record);
                ::close(handle);
            }
            return true;
        }));
        std::size_t records = 0;
        EXPECT_EQ(LayoutFaults(LogText(), records), std::vector<std::string>{});
        EXPECT_EQ(records, std::size_t{kWriters * kRecordsEach});
    }
}

TEST_F(ErrorLogTest, AFullDiskLosesTheRecordButNotTheBox) {
    std::filesystem::create_symlink("/dev/full", LogPath());
    auto record = std::make_shared<Error>();
    record->GenCode = 24;
    record->CanDefault = true;
    EXPECT_EQ(DefError(Value(record)), Value(false));
    ASSERT_EQ(ui_->error_boxes.size(), 1u);  // no error about the log itself
    EXPECT_NE(ui_->error_boxes[0].text.find("WRITE ERROR"), std::string::npos);
}

TEST_F(ErrorLogTest, AnUnwritableFolderLosesTheRecordButNotTheBox) {
    const std::filesystem::path folder = MakeReadOnlyFolder(directory_);
    SetSetting("DEFAULTDIR", folder.string());
    EXPECT_TRUE(RunUnprivileged([&] {
        auto record = std::make_shared<Error>();
        record->GenCode = 24;
        record->CanDefault = true;
        return OpenErrorLog() == kInvalidFileHandle && DefError(Value(record)) == Value(false) &&
               ui_->error_boxes.size() == 1 &&  // nothing raised about the folder
               GetSetting("DEFAULTDIR") == Value(folder.string());
    }));
    EXPECT_FALSE(std::filesystem::exists(folder / std::string(kErrorLogName)));
}

}  // namespace
}  // namespace tessel
