/*
 * Exercises the path of a failure: a late-bound call or Throw makes or passes an error record, the
 * installed error block evaluates it, and the block's answer becomes the result of the call. It
 * also covers the other way out, where an unwind jumps to the innermost recovery scope or, without
 * one, ends the process with the record's code. The error block and the debug sink are
 * program-wide state, so the tests that replace them restore the old ones.
 */
#include "tessel/runtime/error.hpp"

#include <gtest/gtest.h>

#include "tessel/runtime/callstack.hpp"
#include "tessel/runtime/debug_output.hpp"
#include "tessel/runtime/recovery.hpp"
#include "tessel/runtime/registry.hpp"
#include "tessel/runtime/startup.hpp"

namespace tessel {
namespace {

// Installs a block that keeps what it receives and answers `answer`; restores the old block.
class ErrorBlockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Startup();
        // The block captures this fixture, so it must be taken out again in TearDown before the
        // fixture is destroyed.
        previous_ = SetErrorBlock(Value(MakeCodeBlock([this](const Array& args) {
            // Arg counts from 1, so this is the first argument passed to the block.
            received_.push_back(Arg(args, 1));
            return answer_;
        })));
    }
    void TearDown() override { SetErrorBlock(previous_); }

    ErrorPtr LastReceived() const {
        // An empty list gives null instead of calling back() on it, which would be undefined.
        return received_.empty() ? nullptr : received_.back().As<Error>();
    }

    // A test sets this before the call, since the block reads it at the time it is evaluated.
    Value answer_ = Value(false);
    Array received_;

  private:
    Value previous_;
};

TEST(ErrorRecord, StartsEmptyAndIsReachedByName) {
    const ObjectPtr object = CreateInstance("error");
    const auto record = std::dynamic_pointer_cast<Error>(object);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->ClassName(), Symbol("ERROR"));
    EXPECT_TRUE(record->SubSystem.empty());
    EXPECT_EQ(record->GenCode, 0u);
    EXPECT_FALSE(record->CanDefault);
    EXPECT_TRUE(record->FuncSym.IsNull());
    EXPECT_EQ(record->FuncPtr, nullptr);
    EXPECT_TRUE(record->Cargo.IsNil());
    EXPECT_FALSE(record->MethodSelf);

    // IVarPut answers with what the field holds afterwards, so a refused value shows up as the old
    // 21 on the following line.
    EXPECT_EQ(IVarPut(object, "GenCode", 21), Value(21));
    EXPECT_EQ(IVarPut(object, "GenCode", "x"), Value(21));  // wrong kind: unchanged
    IVarPut(object, "FuncSym", Symbol("Connect"));
    // FuncPtr is a plain address and keeps nothing alive, whereas MethodSelf below is an owning
    // pointer.
    IVarPut(object, "FuncPtr", Value::Pointer(record.get()));
    IVarPut(object, "CanRetry", true);
    IVarPut(object, "Args", Array{1, "two"});
    IVarPut(object, "MethodSelf", object);
    EXPECT_EQ(record->GenCode, 21u);
    // Symbols ignore case, so "Connect" as written by name equals "CONNECT" here and "connect"
    // further down.
    EXPECT_EQ(record->FuncSym, Symbol("CONNECT"));
    EXPECT_EQ(record->FuncPtr, record.get());
    EXPECT_TRUE(record->CanRetry);
    EXPECT_EQ(record->Args.size(), 2u);
    EXPECT_EQ(IVarGet(object, "FuncSym"), Value(Symbol("connect")));
    EXPECT_EQ(IVarGet(object, "MethodSelf").AsObject(), object);
    record->MethodSelf.reset();  // break the cycle
}

TEST(ErrorRecord, TypeCodesAndTexts) {
    EXPECT_EQ(TypeCodeOf(Value("x")), TypeCode::String);
    EXPECT_EQ(TypeCodeOf(Value(1)), TypeCode::Integer);
    EXPECT_EQ(TypeCodeOf(Value::Pointer(nullptr)), TypeCode::Pointer);
    EXPECT_EQ(TypeCodeOf(Value()), TypeCode::Nothing);
    // Names are looked up by number, and a number without a name gives "UNKNOWN", while an unknown
    // generic code gives an empty text.
    EXPECT_EQ(TypeCodeName(7), "STRING");
    EXPECT_EQ(TypeCodeName(99), "UNKNOWN");
    EXPECT_EQ(GenericCodeText(gencode::kArgument), "Argument error");
    EXPECT_EQ(GenericCodeText(gencode::kOpen), "Open error");
    EXPECT_TRUE(GenericCodeText(9999).empty());
}

TEST_F(ErrorBlockTest, ThrowEvaluatesTheInstalledBlock) {
    auto record = std::make_shared<Error>();
    record->GenCode = 5;
    answer_ = Value("substitute");
    EXPECT_EQ(record->Throw(), Value("substitute"));
    ASSERT_EQ(received_.size(), 1u);
    // The block gets the same shared record, not a copy, so changes made by a block would be seen
    // by the thrower.
    EXPECT_EQ(LastReceived(), record);
    // The late-bound Throw reaches the same code.
    EXPECT_EQ(Send(record, "throw"), Value("substitute"));
    EXPECT_EQ(received_.size(), 2u);
}

TEST_F(ErrorBlockTest, ReplacingTheBlockGivesThePreviousOne) {
    const Value mine = ErrorBlock();
    const Value other = MakeCodeBlock([](const Array&) { return Value(true); });
    EXPECT_EQ(SetErrorBlock(other), mine);
    EXPECT_EQ(EvalErrorBlock(Value(1)), Value(true));
    // An empty value removes the block. Evaluating then gives nil rather than failing.
    EXPECT_EQ(SetErrorBlock(Value()), other);
    EXPECT_TRUE(EvalErrorBlock(Value(1)).IsNil());
    // The fixture's own block goes back first; TearDown then restores the one that was there
    // before the fixture.
    SetErrorBlock(mine);
}

class Widget : public Object {};
// Registration runs during static initialisation, before the tests start, and the flag lets the
// test stop early if it failed.
const bool kWidgetRegistered = ClassDef<Widget>("TestWidget").Register();

TEST_F(ErrorBlockTest, LateBoundFailuresBecomeRecords) {
    ASSERT_TRUE(kWidgetRegistered);
    const ObjectPtr widget = CreateInstance("TestWidget");
    answer_ = Value(7);
    // One row per kind of late-bound failure: the call, then the operation name, code and
    // upper-case target expected in the record.
    struct Case {
        std::function<Value()> call;
        const char* operation;
        std::uint32_t gencode;
        const char* target;
    };
    const Case cases[] = {
        {[&] {
             return Send(widget, "Frobnicate", {1, 2});
         },
         "Send", gencode::kNoMethod, "FROBNICATE"},
        {[&] { return Send(nullptr, "Close"); }, "Send", gencode::kNoMethod, "CLOSE"},
        {[&] { return IVarGet(widget, "Colour"); }, "IVarGet", gencode::kNoExportedVariable,
         "COLOUR"},
        {[&] { return IVarPut(widget, "Colour", 3); }, "IVarPut", gencode::kNoExportedVariable,
         "COLOUR"},
        {[&] { return Value(CreateInstance("NoSuchClass")); }, "CreateInstance", gencode::kCreate,
         "NOSUCHCLASS"},
    };
    for (const Case& c : cases) {
        // The record must be read right after the call, because the next row adds another one to
        // the end of the list.
        const Value result = c.call();
        const ErrorPtr record = LastReceived();
        ASSERT_TRUE(record) << c.operation;
        EXPECT_EQ(record->Operation, c.operation);
        EXPECT_EQ(record->GenCode, c.gencode) << c.operation;
        EXPECT_EQ(record->FuncSym.Name(), c.target);
        EXPECT_EQ(record->Severity, 2u);
        EXPECT_FALSE(record->Description.empty());
        // CreateInstance returns an object pointer, so the block's integer 7 cannot come back
        // through it and the result is not compared.
        if (std::string_view(c.operation) != "CreateInstance") {
            EXPECT_EQ(result, Value(7)) << "the block's answer is the call's result";
        }
    }
    // The last row passes no arguments and the first passes 1 and 2, which shows that the record
    // carries the arguments of the failed call.
    EXPECT_EQ(LastReceived()->Args.size(), 0u);
    EXPECT_EQ(received_.front().As<Error>()->Args.size(), 2u);
}

TEST(RecordingErrorBlock, RecordsReportsAndAnswersFalse) {
    std::vector<std::string> lines;
    // The sink captures the local list by reference, so the old sink must be back before the list
    // goes away.
    const DebugSink old_sink =
        SetDebugSink([&](std::string_view line) { lines.emplace_back(line); });
    const Value previous = SetErrorBlock(RecordingErrorBlock());
    auto record = std::make_shared<Error>();
    record->GenCode = 21;
    record->SubSystem = "FILE";
    EXPECT_EQ(record->Throw(), Value(false));
    EXPECT_EQ(LastErrorRecord(), record);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("21"), std::string::npos);
    EXPECT_NE(lines[0].find("FILE"), std::string::npos);
    // A value that is not a record is still reported, as a second line, and still answered with
    // false.
    EXPECT_EQ(EvalErrorBlock(Value("not a record")), Value(false));
    EXPECT_EQ(lines.size(), 2u);
    SetErrorBlock(previous);
    SetDebugSink(old_sink);
}

TEST(Startup, InstallsABlockOnlyWhenNoneIsInstalled) {
    Startup();
    EXPECT_TRUE(ErrorBlock().IsCodeBlock());
    const Value mine = MakeCodeBlock([](const Array&) { return Value(1); });
    const Value previous = SetErrorBlock(mine);
    // A block is already installed here, so the call must leave it alone. After it is cleared
    // below, the same call has to supply one.
    InstallErrorMachinery();
    EXPECT_EQ(ErrorBlock(), mine);
    SetErrorBlock(Value());
    InstallErrorMachinery();
    EXPECT_TRUE(ErrorBlock().IsCodeBlock());
    EXPECT_NE(ErrorBlock(), mine);
    SetErrorBlock(previous);
}

TEST(RecoveryScope, UnwindHandsTheRecordToTheInnermostScope) {
    auto record = std::make_shared<Error>();
    record->GenCode = 3;
    // The scopes are declared outside the Run calls so that their records can still be read after
    // the unwind.
    RecoveryScope outer, inner;
    // Both flags start with the value opposite to the expected one or the one a wrong path would
    // change, so a skipped assignment is noticed.
    bool after_unwind = false, inner_finished = true;
    EXPECT_FALSE(RecoveryScope::Active());
    const bool outer_finished = outer.Run([&] {
        EXPECT_TRUE(RecoveryScope::Active());
        inner_finished = inner.Run([&] {
            // Control leaves the inner Run here, which keeps the record and returns false. The
            // outer Run then carries on normally and returns true without a record.
            UnwindToRecoveryPoint(record);
            after_unwind = true;
        });
        EXPECT_TRUE(RecoveryScope::Active());
    });
    EXPECT_TRUE(outer_finished);
    EXPECT_FALSE(inner_finished);
    EXPECT_FALSE(after_unwind);
    EXPECT_EQ(inner.Record(), record);
    EXPECT_FALSE(outer.Record());
    EXPECT_FALSE(RecoveryScope::Active());
}

TEST(RecoveryScope, OtherExceptionsPassAndLeaveNoScopeActive) {
    RecoveryScope scope;
    // Run catches only its own unwind, yet it must still drop the active mark when another
    // exception passes through, or a later unwind would look for a scope that is gone.
    EXPECT_THROW(scope.Run([] { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_FALSE(RecoveryScope::Active());
    // An unwind is not a std::exception: a handler of those does not stop it.
    const bool finished = scope.Run([] {
        try {
            UnwindToRecoveryPoint(std::make_shared<Error>());
        } catch (const std::exception&) {
            ADD_FAILURE() << "caught by a std::exception handler";
        }
    });
    EXPECT_FALSE(finished);
    EXPECT_TRUE(scope.Record());
}

TEST(TerminationDeathTest, UnwindWithoutScopeEndsWithTheGenericCode) {
    auto record = std::make_shared<Error>();
    record->GenCode = 21;
    // EXPECT_EXIT runs the statement in a child process, so the test program survives. With no
    // scope to go to, the record's GenCode of 21 becomes the exit status.
    EXPECT_EXIT(UnwindToRecoveryPoint(record), ::testing::ExitedWithCode(21), "");
    EXPECT_EXIT(
        {
            SetExitCode(4);
            Terminate();
        },
        ::testing::ExitedWithCode(4), "");
}

TEST(CallStack, LevelsCountFromTheInnermostFrame) {
    EXPECT_TRUE(CallerAt(1).name.empty());
    // A frame counts as long as the object lives, so leaving the inner block below makes "Main"
    // level 1 again.
    CallFrame outer("Main", 10);
    {
        CallFrame inner("SendMail", 42);
        // With SendMail called inside Main, level 1 is SendMail and level 2 is Main. Level 3 is
        // past the outermost frame and level 0 is below the range, and both give an empty name.
        EXPECT_EQ(CallerAt(1).name, "SendMail");
        EXPECT_EQ(CallerAt(1).line, 42);
        EXPECT_EQ(CallerAt(2).name, "Main");
        EXPECT_TRUE(CallerAt(3).name.empty());
        EXPECT_TRUE(CallerAt(0).name.empty());
    }
    EXPECT_EQ(CallerAt(1).name, "Main");
}

}  // namespace
}  // namespace tessel
