#include "tessel/dispatch/late_bound.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "error_block_fixture.hpp"
#include "tessel/runtime/convert.hpp"
#include "tessel/runtime/settings.hpp"

namespace tessel {
namespace {

class Probe : public Object {
  public:
    explicit Probe(std::int64_t start = 0) : nValue(start) {}
    std::int64_t nValue = 0;
};

const bool kProbeRegistered =
    ClassDef<Probe>("DispatchProbe")
        .Factory([](Array& a) -> ObjectPtr { return std::make_shared<Probe>(Arg(a, 1).AsInt()); })
        .Field("nValue", &Probe::nValue)
        .Method("Sum",
                [](Probe& self, Array& a) {
                    std::int64_t total = self.nValue;
                    for (const Value& v : a) total += v.AsInt();
                    return Value(total);
                })
        .Register();

// A registered subclass that answers Sum differently, and classes the program derived without
// registering them.
class LoudProbe : public Probe {
  public:
    using Probe::Probe;
};
const bool kLoudProbeRegistered =
    ClassDef<LoudProbe>("DispatchLoudProbe", "DispatchProbe")
        .Method("Sum", [](LoudProbe& self, Array&) { return Value(self.nValue * 10); })
        .Register();

class MyProbe : public Probe {
  public:
    using Probe::Probe;
};
class MyLoudProbe : public LoudProbe {
  public:
    using LoudProbe::LoudProbe;
};
class Stranger : public Object {};

using LateBoundTest = ErrorBlockFixture;

TEST_F(LateBoundTest, MisuseRaisesOneArgumentErrorAndGivesNothing) {
    ASSERT_TRUE(kProbeRegistered);
    const Value probe = Value(std::make_shared<Probe>());
    const Value null_object = Value(ObjectPtr());
    struct Case {
        PCodeEntryPoint entry_point;
        Array args;
        std::string_view description;
        const char* operation;
        std::uint32_t arg_num;
        Array record_args;
        Symbol name;
    };
    const Case cases[] = {
        {&__PCSend, {probe}, kTooFewArguments, "Send", 0, {}, {}},
        {&__PCSend, {}, kTooFewArguments, "Send", 0, {}, {}},
        {&__PCSend, {5, "Sum", 1, 2}, kInvalidObject, "Send", 1, {1, 2}, "SUM"},
        {&__PCSend,
         {null_object, Symbol("sum"), Value()},
         kInvalidObject,
         "Send",
         1,
         {Value()},
         "SUM"},
        // The count is checked before the object.
        {&__PCIVarGet, {5, "nValue", 3}, kTooManyArguments, "IVarGet", 0, {}, "NVALUE"},
        {&__PCIVarGet, {probe}, kTooFewArguments, "IVarGet", 0, {}, {}},
        {&__PCIVarGet, {"probe", "nValue"}, kInvalidObject, "IVarGet", 1, {}, "NVALUE"},
        {&__PCIVarPut, {probe, "nValue", 1, 2}, kTooManyArguments, "IVarPut", 0, {1}, "NVALUE"},
        {&__PCIVarPut, {probe, "nValue"}, kTooFewArguments, "IVarPut", 0, {Value()}, "NVALUE"},
        {&__PCIVarPut, {Value(), Symbol("nValue"), 7}, kInvalidObject, "IVarPut", 1, {7}, "NVALUE"},
        {&__PCSymbol, {"a", "b"}, kTooManyArguments, "Symbol", 0, {}, {}},
        {&__PCSymbol, {}, kTooFewArguments, "Symbol", 0, {}, {}},
        {&__PCSymbol, {5}, kInvalidSymbol, "Symbol", 1, {}, {}},
        {&__PCSymbol, {Value(Array{"x"})}, kInvalidSymbol, "Symbol", 1, {}, {}},
        {&__PCCreateInstance, {}, kTooFewArguments, "CreateInstance", 0, {Symbol()}, {}},
        {&__PCCreateInstance,
         {"NoSuchClass", 1},
         kInvalidClass,
         "CreateInstance",
         1,
         {Symbol("NOSUCHCLASS"), 1},
         "NOSUCHCLASS"},
        {&__PCCreateInstance, {42}, kInvalidClass, "CreateInstance", 1, {Symbol()}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + ValueToText(Value(c.args)));
        records_.clear();
        EXPECT_TRUE(c.entry_point(c.args).IsNil());
        ASSERT_EQ(records_.size(), 1u);
        const Error& record = *records_.front();
        EXPECT_EQ(record.Description, c.description);
        EXPECT_EQ(record.Operation, c.operation);
        EXPECT_EQ(record.ArgNum, c.arg_num);
        EXPECT_TRUE(record.Args == c.record_args) << ValueToText(Value(record.Args));
        EXPECT_EQ(record.FuncSym, c.name) << record.FuncSym.Name();

        EXPECT_EQ(record.SubSystem, "PCEVal");
        EXPECT_EQ(record.SubCodeText, "PCode");
        EXPECT_EQ(record.SubCode, 0u);
        EXPECT_EQ(record.GenCode, gencode::kArgument);
        EXPECT_EQ(record.OsCode, 0u);
        EXPECT_EQ(record.Severity, 2u);
        EXPECT_FALSE(record.CanDefault || record.CanRetry || record.CanSubstitute);
        EXPECT_TRUE(record.FileName.empty());
        EXPECT_EQ(record.Tries, 0u);
        EXPECT_EQ(record.FuncPtr, nullptr);
        EXPECT_TRUE(record.CallFuncSym.IsNull());
        EXPECT_TRUE(record.Cargo.IsNil());
        EXPECT_FALSE(record.MethodSelf);
    }
}

TEST_F(LateBoundTest, WellFormedCallsReachTheObject) {
    const auto probe = std::make_shared<Probe>(1);
    EXPECT_EQ(__PCSend({probe, "sum", 2, 3}), Value(6));
    EXPECT_EQ(__PCSend({probe, Symbol("SUM")}), Value(1));
    // What the assignment returns: the new value, or the old one for a value of the wrong kind.
    EXPECT_EQ(__PCIVarPut({probe, "nvalue", 10}), Value(10));
    EXPECT_EQ(__PCIVarPut({probe, Symbol("nValue"), "ten"}), Value(10));
    EXPECT_EQ(__PCIVarGet({probe, "NVALUE"}), Value(10));
    EXPECT_EQ(probe->nValue, 10);
    EXPECT_EQ(__PCSymbol({"myName"}), Value(Symbol("MYNAME")));
    EXPECT_EQ(__PCSymbol({Symbol("other")}), Value(Symbol("OTHER")));

    const auto created = __PCCreateInstance({"dispatchprobe", 4}).As<Probe>();
    ASSERT_TRUE(created);
    EXPECT_EQ(created->nValue, 4);
    EXPECT_TRUE(records_.empty());
}

TEST_F(LateBoundTest, AnEmptyNameIsTheNullSymbolWithoutError) {
    for (const Value& empty :
         {Value(""), Value(0), Value(0.0), Value(false), Value(), Value(Symbol())}) {
        SCOPED_TRACE(ValueToText(empty));
        const Value result = __PCSymbol({empty});
        ASSERT_TRUE(result.IsSymbol());
        EXPECT_TRUE(result.AsSymbol().IsNull());
    }
    EXPECT_TRUE(records_.empty());
}

TEST_F(LateBoundTest, FailuresOfTheCallItselfTakeTheOrdinaryWay) {
    const auto probe = std::make_shared<Probe>();
    answer_ = Value(99);
    // A missing method or field, or a method name that is no name, reaches the error block once,
    // as the run-time's own error, and its answer is the result.
    const Array calls[] = {{probe, "NoSuchMethod"}, {probe, 7}};
    for (const Array& call : calls) {
        records_.clear();
        EXPECT_EQ(__PCSend(call), Value(99));
        ASSERT_EQ(records_.size(), 1u);
        EXPECT_EQ(records_.front()->Operation, "Send");
        EXPECT_NE(records_.front()->SubSystem, "PCEVal");
    }
    records_.clear();
    EXPECT_EQ(__PCIVarGet({probe, "NoSuchField"}), Value(99));
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_.front()->Operation, "IVarGet");
    EXPECT_NE(records_.front()->SubSystem, "PCEVal");
}

// An object of a class the program derived without registering it answers as its nearest
// registered base through every entry point (before, each call was "no exported method" or
// "no exported variable").
TEST_F(LateBoundTest, AnUnregisteredSubclassAnswersAsItsNearestRegisteredBase) {
    ASSERT_TRUE(kLoudProbeRegistered);
    struct Case {
        ObjectPtr object;
        const char* answers_as;
        std::int64_t sum;  // Sum with nValue 2 and the argument 3
    };
    const Case cases[] = {
        {std::make_shared<MyProbe>(2), "DISPATCHPROBE", 5},
        {std::make_shared<MyLoudProbe>(2), "DISPATCHLOUDPROBE", 20},  // the nearer base's Sum
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers_as);
        EXPECT_EQ(c.object->ClassName(), Symbol(c.answers_as));
        EXPECT_EQ(__PCSend({c.object, "Sum", 3}), Value(c.sum));
        EXPECT_EQ(__PCIVarGet({c.object, "nValue"}), Value(2));
        EXPECT_EQ(__PCIVarPut({c.object, "nValue", 4}), Value(4));
        EXPECT_EQ(Send(c.object, "nValue"), Value(4));
        EXPECT_EQ(IVarPut(c.object, "nValue", 2), Value(2));
        EXPECT_EQ(IVarGet(c.object, "nValue"), Value(2));
        EXPECT_TRUE(IsInstanceOf(c.object, "DispatchProbe"));
        EXPECT_TRUE(IsMethod(c.object, "Sum"));
        EXPECT_FALSE(IsInstanceOf(c.object, "OleInterface"));
        EXPECT_NE(ValueToText(Value(c.object)).find(c.answers_as), std::string::npos);
    }
    EXPECT_FALSE(IsInstanceOf(std::make_shared<MyProbe>(), "DispatchLoudProbe"));
    EXPECT_TRUE(records_.empty());

    // A class that derives from no registered class still has nothing to answer with.
    const ObjectPtr stranger = std::make_shared<Stranger>();
    EXPECT_TRUE(stranger->ClassName().IsNull());
    EXPECT_FALSE(IsInstanceOf(stranger, "DispatchProbe"));
    EXPECT_EQ(__PCIVarGet({stranger, "nValue"}), answer_);
    EXPECT_EQ(records_.size(), 1u);
}

// Threads that meet unregistered subclasses for the first time at once all find the same base.
TEST_F(LateBoundTest, ThreadsFindTheNearestBaseAtOnce) {
    class ThreadProbe : public LoudProbe {
      public:
        using LoudProbe::LoudProbe;
    };
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            const ObjectPtr probe = std::make_shared<ThreadProbe>(i);
            if (Send(probe, "Sum") == Value(i * 10) && IsInstanceOf(probe, "DispatchProbe") &&
                probe->ClassName() == Symbol("DispatchLoudProbe"))
                ++right;
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(right.load(), 4);
    EXPECT_TRUE(records_.empty());
}

// Before start-up a misuse or a missing method is reported as after it: the first use starts
// the system, whose default handler shows the report (on standard error without a terminal).
// Each case runs in a child process of its own, where start-up has not run yet.
TEST(LateBoundBeforeStartupDeathTest, TheFirstUseStartsTheSystem) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SetSetting("ERRORLOG", false);  // no error log in the test's folder
    // A misuse allows only the quit choice: the program ends with the argument error's code.
    EXPECT_EXIT(__PCSend({Value(5), "Sum"}), ::testing::ExitedWithCode(1),
                "Subsystem: PCEVal.*Function: SUM.*Description: Arg error, Invalid object");
    // A missing method allows the default outcome, and the program goes on.
    EXPECT_EXIT(
        {
            Send(std::make_shared<Probe>(), "NoSuchMethod");
            std::exit(ErrorBlock().IsNil() ? 2 : 0);
        },
        ::testing::ExitedWithCode(0), "NO EXPORTED METHOD.*Function: NOSUCHMETHOD");
}

TEST(LateBoundEntryPoints, AreBoundByName) {
    EXPECT_EQ(FindPCodeEntryPoint("__pcsend"), &__PCSend);
    EXPECT_EQ(FindPCodeEntryPoint("__PCIVarGet"), &__PCIVarGet);
    EXPECT_EQ(FindPCodeEntryPoint("__PCIVARPUT"), &__PCIVarPut);
    EXPECT_EQ(FindPCodeEntryPoint("__PCSymbol"), &__PCSymbol);
    EXPECT_EQ(FindPCodeEntryPoint("__PCCreateInstance"), &__PCCreateInstance);
    EXPECT_EQ(FindPCodeEntryPoint("__PCEval"), nullptr);
    EXPECT_EQ(FindPCodeEntryPoint(Symbol()), nullptr);
}

}  // namespace
}  // namespace tessel
