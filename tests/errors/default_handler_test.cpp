/*
 * Checks how a raised error travels through the default handler: a raw structure is turned into a
 * record, the record is logged and shown in a box, and the choice made there becomes the raiser's
 * answer, an unwind or the end of the program. Most tests set the scripted interface's choice,
 * hand a record to DefError, then inspect the last box, the log and the record itself, which the
 * handler may change. The fixture installs the handler's block and restores the block, the
 * settings and the network-error flag. The structure converter is also process-wide but not
 * covered by the fixture, so a test that replaces it must put it back.
 */
#include "tessel/errors/default_handler.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "default_handler_fixture.hpp"
#include "tessel/runtime/callstack.hpp"
#include "tessel/runtime/recovery.hpp"
#include "tessel/runtime/startup.hpp"

namespace tessel {
namespace {

using platform::ErrorChoice;

// Builds a failed open as the raiser would describe it. The system code and the default permission
// are the parameters because the quiet path depends on both.
ErrorPtr OpenFailure(std::uint32_t os_code, bool can_default) {
    auto record = std::make_shared<Error>();
    record->SubSystem = "BASE";
    record->GenCode = gencode::kOpen;
    record->OsCode = os_code;
    record->Severity = 2;
    record->CanDefault = can_default;
    record->FileName = "/share/data.dbf";
    return record;
}

// Codes 32 and 33 are the Windows sharing and lock violations. With the default outcome allowed,
// DefError answers false and sets the network-error flag without a box, a tone or a log entry.
TEST_F(ErrorHandlerTest, SharingOrLockViolationOnOpenGivesUpQuietly) {
    for (const std::uint32_t os_code : {32u, 33u}) {
        // Cleared on each pass, so that the flag set for 32 cannot make the check for 33 succeed.
        SetNetworkErrorFlag(false);
        EXPECT_EQ(DefError(Value(OpenFailure(os_code, true))), Value(false)) << os_code;
        EXPECT_TRUE(NetworkErrorFlag()) << os_code;
    }
    EXPECT_TRUE(ui_->error_boxes.empty());
    EXPECT_TRUE(ui_->tones.empty());
    EXPECT_FALSE(LogExists());

    // Without the default outcome, or for another system error, the error is reported.
    SetNetworkErrorFlag(false);
    // Each call breaks one of the two conditions: first the right code without the default
    // permission, then the permission with code 5. Both must reach the box and leave the flag
    // clear.
    DefError(Value(OpenFailure(32, false)));
    DefError(Value(OpenFailure(5, true)));
    EXPECT_EQ(ui_->error_boxes.size(), 2u);
    EXPECT_FALSE(NetworkErrorFlag());
}

// The caption is settled from the severity the record came with, while substitute type 18 raises
// the record's own severity to 3. For {1, 18} the box therefore says WARNING although the record
// holds 3 afterwards. Severity 0 is captioned ERROR and stays 0.
TEST_F(ErrorHandlerTest, CaptionFollowsSeverityAndAPointerSubstituteRaisesIt) {
    struct Case {
        std::uint32_t severity;
        std::uint32_t substitute_type;
        const char* caption;
        std::uint32_t severity_after;
    };
    for (const Case& c :
         {Case{1, 0, "WARNING", 1}, Case{2, 0, "ERROR", 2}, Case{1, 18, "WARNING", 3},
          Case{2, 18, "ERROR", 3}, Case{0, 7, "ERROR", 0}}) {
        auto record = std::make_shared<Error>();
        record->Severity = c.severity;
        record->SubstituteType = c.substitute_type;
        record->CanDefault = true;
        DefError(Value(record));
        ASSERT_FALSE(ui_->error_boxes.empty());
        EXPECT_EQ(ui_->error_boxes.back().caption, c.caption)
            << c.severity << "/" << c.substitute_type;
        EXPECT_EQ(record->Severity, c.severity_after) << c.severity << "/" << c.substitute_type;
    }
}

// The box's flags come from the record: default_flag is 1 when either a default or a substitute is
// allowed, and retry_flag is 2 when a retry is. Generic code 14 is the exception: the retry is
// withheld and CanRetry is cleared in the record itself, so {true, true, false, 14} gives flags 1
// and 0.
TEST_F(ErrorHandlerTest, OffersTheChoicesTheRecordAllows) {
    struct Case {
        bool can_default, can_retry, can_substitute;
        std::uint32_t gen_code;
        int default_flag, retry_flag;
        bool can_retry_after;
    };
    for (const Case& c :
         {Case{false, false, false, 21, 0, 0, false}, Case{true, false, false, 21, 1, 0, false},
          Case{false, false, true, 21, 1, 0, false}, Case{false, true, false, 21, 0, 2, true},
          Case{true, true, false, 14, 1, 0, false}}) {
        auto record = std::make_shared<Error>();
        record->GenCode = c.gen_code;
        record->CanDefault = c.can_default;
        record->CanRetry = c.can_retry;
        record->CanSubstitute = c.can_substitute;
        ui_->choice = ErrorChoice::Retry;
        DefError(Value(record));
        const platform::ErrorBoxRequest& box = ui_->error_boxes.back();
        EXPECT_EQ(box.default_flag, c.default_flag) << c.gen_code;
        EXPECT_EQ(box.retry_flag, c.retry_flag) << c.gen_code;
        // No recovery point is active in the loop, so the quit word has the high bit alone. Inside
        // RecoveryScope::Run below, the two lowest bits are added, giving 0x80000003.
        EXPECT_EQ(box.quit_word, 0x80000000u);
        EXPECT_EQ(record->CanRetry, c.can_retry_after) << c.gen_code;
    }

    RecoveryScope scope;
    // Run gives true because the scripted choice is still Retry, which returns to the raiser
    // instead of unwinding.
    ASSERT_TRUE(scope.Run([] { DefError(Value(std::make_shared<Error>())); }));
    EXPECT_EQ(ui_->error_boxes.back().quit_word, 0x80000003u);
}

// With Default, a record that allows a substitute is answered by an empty value of its
// SubstituteType, even though CanDefault is set too: type 7 gives an empty string and type 0 gives
// NIL. Without that permission the same type 7 gives false. Retry answers true whatever the
// substitute fields say.
TEST_F(ErrorHandlerTest, DefaultAndRetryChoicesAnswerTheRaiser) {
    struct Case {
        ErrorChoice choice;
        bool can_substitute;
        std::uint32_t substitute_type;
        Value expected;
    };
    const Case cases[] = {
        {ErrorChoice::Default, true, 7, Value(std::string())},
        {ErrorChoice::Default, true, 1, Value(0)},
        {ErrorChoice::Default, true, 3, Value(0.0)},
        {ErrorChoice::Default, true, 8, Value(false)},
        {ErrorChoice::Default, true, 18, Value::Pointer(nullptr)},
        {ErrorChoice::Default, true, 0, Value()},
        {ErrorChoice::Default, false, 7, Value(false)},
        {ErrorChoice::Retry, true, 7, Value(true)},
        {ErrorChoice::Retry, false, 0, Value(true)},
    };
    for (const Case& c : cases) {
        auto record = std::make_shared<Error>();
        record->CanDefault = true;
        record->CanRetry = true;
        record->CanSubstitute = c.can_substitute;
        record->SubstituteType = c.substitute_type;
        ui_->choice = c.choice;
        const Value result = DefError(Value(record));
        // The kind is compared separately, so that the test does not depend on how == treats
        // values of different kinds, such as 0 and 0.0.
        EXPECT_EQ(result.kind(), c.expected.kind()) << c.substitute_type;
        EXPECT_EQ(result, c.expected) << c.substitute_type;
    }
}

// Without frames the report has no CallStack section at all. With seven frames it lists the
// innermost five, newest first, so App:Run and Start drop out.
TEST_F(ErrorHandlerTest, CallStackListsAtMostFiveNamedCallers) {
    auto record = std::make_shared<Error>();
    record->Description = "x";
    DefError(Value(record));
    EXPECT_EQ(ui_->error_boxes.back().text.find("CallStack"), std::string::npos);

    // Declaration order matters: each CallFrame stands for a call made inside the one before it,
    // so the last declared is the innermost and comes first in the report.
    CallFrame outer7("Start", 7), f6("App:Run", 6), f5("Window:Dispatch", 5), f4("Form:Click", 40),
        f3("Client:Send", 3), f2("Socket:Write", 2), inner1("Inner", 1);
    DefError(Value(record));
    const std::string& text = ui_->error_boxes.back().text;
    EXPECT_EQ(text.substr(text.find("CallStack: ")),
              "CallStack: \r\n"
              "Inner (Line: 1)\r\n"
              "Socket:Write (Line: 2)\r\n"
              "Client:Send (Line: 3)\r\n"
              "Form:Click (Line: 40)\r\n"
              "Window:Dispatch (Line: 5)\r\n");
    EXPECT_NE(LogText().find(text), std::string::npos);  // the log has the same report
}

// A value that is no record does not get lost: the handler makes a record with generic code 28
// that names DEFERROR as the function and carries the value's text as argument 1. That record
// allows the default, so the Default choice answers false.
TEST_F(ErrorHandlerTest, AnObjectThatIsNoRecordIsWrappedInOne) {
    ui_->choice = ErrorChoice::Default;
    // Goes through the installed block instead of calling DefError directly, so the fixture's
    // block is tested as well.
    EXPECT_EQ(EvalErrorBlock(Value("not a record")), Value(false));
    ASSERT_EQ(ui_->error_boxes.size(), 1u);
    const platform::ErrorBoxRequest& box = ui_->error_boxes.back();
    EXPECT_EQ(box.default_flag, 1);
    EXPECT_EQ(box.caption, "ERROR");
    // Only the part before any call stack is compared; if there is none, find gives npos and
    // substr keeps the whole text.
    EXPECT_EQ(box.text.substr(0, box.text.find("CallStack")),
              "Error Code:  28 [ NOT AN ERROR OBJECT ]\r\n"
              "Function: DEFERROR\r\n"
              "Argument: not a record\r\n"
              "Argument Number: 1\r\n");
    const std::string log = LogText();
    for (const char* line : {"GenCode         :Not an error object\r\n", "Severity        :2\r\n",
                             "CanDefault      :.T.\r\n", "ArgNum          :1\r\n",
                             "FuncSym         :DEFERROR\r\n", "Arg             :not a record\r\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // The wrapping also leaves its code in the module's error structure, not only in the box and
    // the log.
    EXPECT_EQ(ModuleErrorStructure().GenCode, 28u);

    EvalErrorBlock(Value(12));
    EXPECT_NE(ui_->error_boxes.back().text.find("Argument: 12\r\n"), std::string::npos);
}

TEST_F(ErrorHandlerTest, LogsBeforeTheBoxAndBeepsWhenSwitchedOn) {
    auto record = std::make_shared<Error>();
    record->GenCode = 5;
    record->Operation = "Divide";
    std::string log_at_box;
    // Reads the log file while the box is being shown. This proves the order: the entry must
    // already be readable on disk before the user is asked, since a quit may end the program.
    ui_->on_error_box = [&] { log_at_box = LogText(); };
    SetSetting("BEEP", true);
    SetSetting("ERRORLOG", true);
    DefError(Value(record));
    EXPECT_NE(log_at_box.find(ui_->error_boxes.back().text), std::string::npos);
    EXPECT_NE(log_at_box.find("Operation       :Divide\r\n"), std::string::npos);
    EXPECT_EQ(ui_->tones, (std::vector<std::pair<int, int>>{{440, 1}, {494, 1}, {523, 1}}));

    // The earlier log must go first, or LogExists would still find it. With both settings off, the
    // box still appears, which makes two in all.
    std::filesystem::remove(LogPath());
    ui_->tones.clear();
    SetSetting("BEEP", false);
    SetSetting("ERRORLOG", false);
    DefError(Value(record));
    EXPECT_FALSE(LogExists());
    EXPECT_TRUE(ui_->tones.empty());
    EXPECT_EQ(ui_->error_boxes.size(), 2u);
}

// Quit inside a recovery scope abandons the rest of the work: Run gives false, and the scope holds
// the very same record object, not a copy. The log entry is written all the same.
TEST_F(ErrorHandlerTest, QuitUnwindsToTheRecoveryPoint) {
    auto record = std::make_shared<Error>();
    record->GenCode = 21;
    ui_->choice = ErrorChoice::Quit;
    RecoveryScope scope;
    bool after_error = false;
    EXPECT_FALSE(scope.Run([&] {
        DefError(Value(record));
        after_error = true;
    }));
    EXPECT_FALSE(after_error);
    EXPECT_EQ(scope.Record(), record);
    EXPECT_TRUE(LogExists());
}

using ErrorHandlerDeathTest = ErrorHandlerTest;

TEST_F(ErrorHandlerDeathTest, QuitOutsideARecoveryPointEndsWithTheGenericCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ui_->choice = ErrorChoice::Quit;
    auto record = std::make_shared<Error>();
    record->GenCode = 21;
    // With no recovery point to unwind to, the generic code becomes the exit code, here 21. Code 0
    // would look like success, so it becomes 1.
    EXPECT_EXIT(DefError(Value(record)), ::testing::ExitedWithCode(21), "");
    record->GenCode = 0;  // no generic code: still a failure
    EXPECT_EXIT(DefError(Value(record)), ::testing::ExitedWithCode(1), "");
}

// Quit for an error raised in a finaliser: no unwind can leave it, so the box offers no
// recovery point and the program ends, even inside one (before, the code after ran on).
TEST_F(ErrorHandlerDeathTest, QuitInAFinaliserEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ui_->choice = ErrorChoice::Quit;
    struct RaisesWhenFinalised {
        ScriptedUserInterface& ui;
        ~RaisesWhenFinalised() {
            // Must be alive while DefError runs, since it tells the run-time that no unwind may
            // leave this destructor. Destructors are noexcept by default, so an exception that
            // escaped one would terminate the program.
            const FinaliserScope finaliser;
            auto record = std::make_shared<Error>();
            record->GenCode = 24;
            DefError(Value(record));
            std::fputs("ran on in the finaliser\n", stderr);
        }
    };
    EXPECT_EXIT(
        {
            RecoveryScope scope;
            scope.Run([&] {
                { const RaisesWhenFinalised finalised{*ui_}; }
                // Neither this line nor the one in the destructor may run: the pattern "^$"
                // demands an empty standard error, and the exit code must be the record's 24, not
                // the 0 or 2 below.
                std::fputs("ran on after the finaliser\n", stderr);
            });
            std::exit(ui_->error_boxes.size() == 1 ? 0 : 2);
        },
        ::testing::ExitedWithCode(24), "^$");

    // The box of such an error offers no recovery point: its quit word has only the high bit.
    ui_->choice = ErrorChoice::Default;
    // This part runs in the test's own process. The boxes shown in the death test's child are not
    // counted here, hence exactly one.
    RecoveryScope scope;
    scope.Run([&] { const RaisesWhenFinalised finalised{*ui_}; });
    ASSERT_EQ(ui_->error_boxes.size(), 1u);
    EXPECT_EQ(ui_->error_boxes[0].quit_word, 0x80000000u);
}

// Nearly every field gets a distinct value, so that a swapped or forgotten one shows up. Flags are
// numbers in the structure and become booleans: CanRetry 7 reads as true, and the unset
// CanSubstitute as false. Symbols compare in upper case, so FOpen equals FOPEN.
TEST_F(ErrorHandlerTest, ConvertsAnErrorStructureIntoARecord) {
    const Value arguments[] = {Value("a.txt"), Value(3), Value(true)};
    // The block holds two differing counts, 2 and 3; the converter takes the larger, so all three
    // arguments arrive. The structure only points to this block, to managed_arg and to anchor, so
    // they must outlive the conversion.
    const ErrorArgumentBlock block{2, 3, arguments};
    const std::string managed_arg = "managed";
    int anchor = 0;
    ErrorStructure structure;
    structure.SubSystem = "BASE";
    structure.SubCode = 1001;
    structure.GenCode = 21;
    structure.OsCode = 2;
    structure.Severity = 2;
    structure.CanDefault = 1;
    structure.CanRetry = 7;
    structure.Operation = "FOPEN";
    structure.Description = "Open error";
    structure.FileName = "a.txt";
    structure.Args = &block;
    structure.Tries = 4;
    structure.FuncSym = Symbol("FOpen");
    structure.FileHandle = 9;
    structure.ArgNum = 1;
    structure.FuncPtr = &anchor;
    structure.SubCodeText = "no file";
    structure.Arg.managed = &managed_arg;
    structure.ArgType = 7;
    structure.ArgTypeReq = 7;
    structure.MaxSize = 260;
    structure.SubstituteType = 14;
    structure.Choice = 6;
    structure.CallFuncSym = Symbol("Main");

    const ErrorPtr record = DefErrorGen(Value::Pointer(&structure)).As<Error>();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->SubSystem, "BASE");
    EXPECT_EQ(record->SubCode, 1001u);
    EXPECT_EQ(record->GenCode, 21u);
    EXPECT_EQ(record->OsCode, 2u);
    EXPECT_EQ(record->Severity, 2u);
    EXPECT_TRUE(record->CanDefault);
    EXPECT_TRUE(record->CanRetry);
    EXPECT_FALSE(record->CanSubstitute);
    EXPECT_EQ(record->Operation, "FOPEN");
    EXPECT_EQ(record->Description, "Open error");
    EXPECT_EQ(record->FileName, "a.txt");
    EXPECT_EQ(record->Args, (Array{"a.txt", 3, true}));  // the larger count
    EXPECT_EQ(record->Tries, 4u);
    EXPECT_EQ(record->FuncSym, Symbol("FOPEN"));
    EXPECT_EQ(record->FileHandle, 9u);
    EXPECT_EQ(record->ArgNum, 1u);
    EXPECT_EQ(record->FuncPtr, &anchor);
    EXPECT_EQ(record->SubCodeText, "no file");
    EXPECT_EQ(record->Arg, "managed");
    EXPECT_EQ(record->ArgType, 7u);
    EXPECT_EQ(record->ArgTypeReq, 7u);
    EXPECT_EQ(record->MaxSize, 260u);
    EXPECT_EQ(record->SubstituteType, 14u);
    EXPECT_EQ(record->Choice, 6u);
    EXPECT_EQ(record->CallFuncSym, Symbol("MAIN"));
    EXPECT_TRUE(record->Cargo.IsNil());
    EXPECT_FALSE(record->MethodSelf);
    // Converting also stores the structure as the module's current one.
    EXPECT_EQ(ModuleErrorStructure().FileName, structure.FileName);
    EXPECT_EQ(ModuleErrorStructure().MaxSize, 260u);

    // Zero-terminated argument text, no argument block, no texts.
    ErrorStructure bare;
    // The argument text can come in either of two forms: a string object through managed, as
    // above, or zero-terminated text through this member.
    bare.Arg.text = "plain";
    const ErrorPtr plain = DefErrorGen(Value::Pointer(&bare)).As<Error>();
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->Arg, "plain");
    EXPECT_TRUE(plain->Args.empty());
    EXPECT_TRUE(plain->SubSystem.empty());
    EXPECT_TRUE(ui_->message_boxes.empty());
}

// A number, a text and a null pointer are each refused with a message box, yet the caller still
// gets an empty record instead of null, so it can use the result without a check.
TEST_F(ErrorHandlerTest, ConverterRejectsWhatIsNoStructure) {
    for (const Value& wrong : {Value(42), Value("structure"), Value::Pointer(nullptr)}) {
        const ErrorPtr record = DefErrorGen(wrong).As<Error>();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->GenCode, 0u);
        EXPECT_TRUE(record->SubSystem.empty());
    }
    ASSERT_EQ(ui_->message_boxes.size(), 3u);
    EXPECT_EQ(ui_->message_boxes[0].text, "Error structure has wrong tag");
    EXPECT_EQ(ui_->message_boxes[0].caption, "FROM DefErrorGen");
    EXPECT_EQ(ui_->message_boxes[0].buttons, platform::BoxButtons::Ok);
}

// Allows a substitute of type 7 but not the plain default, so a handled Default choice answers an
// empty string. That sets it apart from the false given when no converter is installed.
ErrorStructure ReadFailure() {
    ErrorStructure structure;
    structure.SubSystem = "BASE";
    structure.GenCode = 23;
    structure.Severity = 2;
    structure.CanSubstitute = 1;
    structure.SubstituteType = 7;
    structure.FileName = "data.txt";
    return structure;
}

// The order of the steps matters: the handler's block is put in place first, then the raise is
// tried without a converter, and only then with one.
TEST_F(ErrorHandlerTest, RaisedStructuresAndRecordsReachTheHandler) {
    const Value own_block(MakeCodeBlock([](const Array&) { return Value(true); }));
    SetErrorBlock(own_block);
    InstallDefaultErrorBlock();
    EXPECT_EQ(ErrorBlock(), own_block);  // the program's own block stays
    SetErrorBlock(RecordingErrorBlock());
    InstallDefaultErrorBlock();  // the run-time's recording stand-in gives way
    // An empty converter leaves RaiseErrorStructure no way to make a record, so it answers false
    // and the handler's box never appears.
    const ErrorStructureConverter previous = SetErrorStructureConverter({});
    EXPECT_EQ(RaiseErrorStructure(ReadFailure()), Value(false));  // no converter: default
    EXPECT_TRUE(ui_->error_boxes.empty());
    RegisterErrorConverter();

    ui_->choice = ErrorChoice::Default;
    EXPECT_EQ(RaiseErrorStructure(ReadFailure()), Value(std::string()));
    ASSERT_EQ(ui_->error_boxes.size(), 1u);
    EXPECT_EQ(ui_->error_boxes[0].text.substr(0, 47),
              "Error Code:  23 [ READ ERROR ]\r\nSubsystem: BASE");
    EXPECT_NE(LogText().find("FileName        :data.txt\r\n"), std::string::npos);

    auto record = std::make_shared<Error>();
    record->CanDefault = true;
    // A record needs no converter: Throw takes it to the error block directly, and Default answers
    // false because no substitute is allowed.
    EXPECT_EQ(record->Throw(), Value(false));
    EXPECT_EQ(ui_->error_boxes.size(), 2u);
    // The fixture does not restore the converter, so later tests depend on this line.
    SetErrorStructureConverter(previous);
}

TEST_F(ErrorHandlerDeathTest, StartupInstallsTheHandlerAndTheConverter) {
    // In a child process of its own, so that start-up has not run yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The fixture has already installed a block, so the child clears both the block and the
    // converter first; otherwise the check could succeed without Startup. Exit code 0 needs the
    // substitute answer, exactly one box and a log file together.
    EXPECT_EXIT(
        {
            SetErrorBlock(Value());
            SetErrorStructureConverter({});
            Startup();
            const bool handled = RaiseErrorStructure(ReadFailure()) == Value(std::string()) &&
                                 ui_->error_boxes.size() == 1 && LogExists();
            std::exit(handled ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tessel
