/*
 * Tests the skeleton interface objects and the wrappers that hold an interface pointer. The
 * skeleton tests call straight through the function table and expect fixed answers, with no
 * reference counting. The wrapper tests use a fixture that collects raised errors in records_ and,
 * when unwind_ is set, has an error unwind to the innermost recovery point. They follow one
 * wrapper life cycle, AddRef on construction and one release by Destroy or the finaliser, with
 * live, null, foreign and vanished interfaces, and finally through late-bound calls by name.
 */
#include "tessel/dispatch/com.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "error_block_fixture.hpp"
#include "tessel/dispatch/ole_interface.hpp"

namespace tessel {
namespace {

constexpr com::Guid kSomeInterface{0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(Skeleton, QueryInterfaceFindsNothing) {
    const std::shared_ptr<CIUnknown> skeletons[] = {std::make_shared<CIUnknown>(),
                                                    std::make_shared<CIDispatch>()};
    for (const auto& skeleton : skeletons) {
        com::Interface* const object = skeleton->AsInterface();
        for (const com::Guid& iid : {com::kIidIUnknown, com::kIidIDispatch, kSomeInterface}) {
            // Starts out non-null, pointing at itself, so that the null check below proves the
            // call cleared it.
            void* result = &result;
            EXPECT_EQ(object->table->QueryInterface(object, iid, &result), com::kNoInterface);
            EXPECT_EQ(result, nullptr);
        }
        // A null result pointer must be tolerated: the call may not write through it.
        EXPECT_EQ(object->table->QueryInterface(object, com::kIidIUnknown, nullptr),
                  com::kNoInterface);
    }
}

TEST(Skeleton, AddRefAndReleaseCountNothing) {
    auto skeleton = std::make_shared<CIDispatch>();
    com::Interface* const object = skeleton->AsInterface();
    // Each round releases twice for one AddRef. An object that counted would run below zero or
    // destroy itself; here the answer stays 0.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(object->table->AddRef(object), 0u);
        EXPECT_EQ(object->table->Release(object), 0u);
        EXPECT_EQ(object->table->Release(object), 0u);
    }
    // The program alone keeps the object.
    EXPECT_EQ(skeleton.use_count(), 1);
    EXPECT_TRUE(CIUnknown::IsLiveInterface(object));
    skeleton.reset();
    // The pointer is stale by now, so it may be asked about but no longer called through.
    EXPECT_FALSE(CIUnknown::IsLiveInterface(object));
}

TEST(Skeleton, DispatchSlotsAreNotImplemented) {
    CIDispatch skeleton;
    com::Interface* const object = skeleton.AsInterface();
    const com::DispatchTable& table = *com::DispatchTableOf(*object);
    // The dispatch table begins with the same basic slots that the plain interface table shows.
    EXPECT_EQ(table.unknown.QueryInterface, object->table->QueryInterface);

    std::uint32_t count = 7;
    EXPECT_EQ(table.GetTypeInfoCount(object, &count), com::kNotImplemented);
    // Non-null beforehand, so the check after the call shows that a refused request still clears
    // its output.
    void* type_info = &count;
    EXPECT_EQ(table.GetTypeInfo(object, 0, 0x0409, &type_info), com::kNotImplemented);
    EXPECT_EQ(type_info, nullptr);
    char16_t name[] = u"Name";
    char16_t* names[] = {name};
    com::DispatchId id = 0;
    EXPECT_EQ(table.GetIDsOfNames(object, kSomeInterface, names, 1, 0x0409, &id),
              com::kNotImplemented);
    std::uint32_t arg_error = 0;
    EXPECT_EQ(
        table.Invoke(object, 1, kSomeInterface, 0x0409, 1, nullptr, nullptr, nullptr, &arg_error),
        com::kNotImplemented);
}

using WrapperTest = ErrorBlockFixture;

// The normal case: while the skeleton lives, neither the constructor's AddRef nor the explicit
// calls raise an error. Destroy returns the wrapper itself and leaves it without an interface.
TEST_F(WrapperTest, AHeldSkeletonPassesTheCheck) {
    auto skeleton = std::make_shared<CIUnknown>();
    IDispatch wrapper(skeleton->AsInterface());
    EXPECT_EQ(wrapper.pInterface, skeleton->AsInterface());
    EXPECT_EQ(wrapper.AddRef(), 0u);
    EXPECT_EQ(wrapper.Release(), 0u);
    EXPECT_EQ(&wrapper.Destroy(), &wrapper);
    EXPECT_EQ(wrapper.pInterface, nullptr);
    EXPECT_TRUE(records_.empty());
}

TEST_F(WrapperTest, ANullInterfaceIsNeverChecked) {
    {
        IUnknown wrapper(nullptr);
        EXPECT_EQ(wrapper.AddRef(), 0u);
        EXPECT_EQ(wrapper.Release(), 0u);
        // The inner block ends right after this, so the finaliser has also run before the records
        // are checked.
        wrapper.Destroy();
    }
    EXPECT_TRUE(records_.empty());
}

// With unwind_ left unset, an error is recorded and the failing call carries on, which lets the
// test count errors step by step. The address of a plain int serves as an interface that belongs
// to no skeleton.
TEST_F(WrapperTest, AnInterfaceOfAnotherKindIsARunTimeError) {
    int foreign = 0;
    {
        IUnknown wrapper(&foreign);  // AddRef
        ASSERT_EQ(records_.size(), 1u);
        const Error& record = *records_.front();
        EXPECT_EQ(record.GenCode, 33u);
        EXPECT_EQ(record.Operation, "AddRef");
        EXPECT_EQ(record.FuncSym, Symbol("ADDREF"));
        // Pointer values compare by address, so this shows that the record carries the very
        // pointer that was refused.
        EXPECT_TRUE(record.Args == Array{Value::Pointer(&foreign)});
        EXPECT_EQ(record.Severity, 2u);

        EXPECT_EQ(wrapper.Release(), 0u);
        wrapper.Destroy();  // Release once
        // Adds no record, because the first Destroy already let the interface go. The three
        // records are the constructor's AddRef, the explicit Release and that first Destroy.
        wrapper.Destroy();
        ASSERT_EQ(records_.size(), 3u);
        EXPECT_EQ(records_[1]->Operation, "Release");
        EXPECT_EQ(records_[2]->Operation, "Release");
    }
    EXPECT_EQ(records_.size(), 3u);  // Destroy made the finaliser a no-op

    records_.clear();
    { IDispatch wrapper(&foreign); }  // AddRef, then Release in the finaliser
    ASSERT_EQ(records_.size(), 2u);
    EXPECT_EQ(records_[1]->Operation, "Release");

    // The interface of a skeleton that is gone is no longer a skeleton's.
    records_.clear();
    auto skeleton = std::make_shared<CIDispatch>();
    // Made while the skeleton still lives, so construction adds no record and the single one
    // expected below comes from the AddRef after the reset.
    IUnknown wrapper(skeleton->AsInterface());
    skeleton.reset();
    wrapper.AddRef();
    ASSERT_EQ(records_.size(), 1u);
    // Lets the interface go here, after the count was checked, so that the finaliser has nothing
    // left to release.
    wrapper.Destroy();
}

// With unwind_ set, a failed check leaves the call altogether and Run returns false. The test
// takes this path from the constructor, from Destroy and from the finaliser in turn.
TEST_F(WrapperTest, AnUnwindFromTheCheckLeavesTheWrapperSound) {
    unwind_ = true;
    int foreign = 0;
    RecoveryScope scope;
    // From the constructor: the wrapper is never made.
    EXPECT_FALSE(scope.Run([&] { std::make_shared<IUnknown>(&foreign); }));
    ASSERT_EQ(records_.size(), 1u);
    // The recovery point hands out the same record object that the fixture collected, not a copy.
    EXPECT_EQ(scope.Record(), records_.front());

    auto skeleton = std::make_shared<CIUnknown>();
    auto wrapper = std::make_shared<IUnknown>(skeleton->AsInterface());
    // A second wrapper is needed because the Destroy test uses up the first. Both are built while
    // the skeleton lives, so only their later release fails.
    auto finalised = std::make_shared<IUnknown>(skeleton->AsInterface());
    skeleton.reset();

    // From Destroy: the interface is let go all the same.
    EXPECT_FALSE(scope.Run([&] { wrapper->Destroy(); }));
    EXPECT_EQ(wrapper->pInterface, nullptr);
    EXPECT_EQ(records_.size(), 2u);

    // From the finaliser no unwind can leave: the unwind ends the program with the record's
    // generic code, as outside a recovery point, and the code after the release never runs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process. The pattern "^$" demands empty error output, so
    // either message below would fail the test, as would an exit code other than 33. The parent's
    // finalised still holds its wrapper afterwards.
    EXPECT_EXIT(
        {
            scope.Run([&] {
                finalised.reset();
                std::fputs("ran on after the finaliser\n", stderr);
            });
            std::fputs("ran on after the recovery point\n", stderr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(33), "^$");
    // Must come before the reset, since an unwind out of the finaliser would end the test program
    // itself.
    unwind_ = false;  // here the finaliser's error is only recorded
    finalised.reset();
    EXPECT_EQ(records_.back()->Operation, "Release");
}

// A recovery point opened inside the finaliser still takes an unwind from inside it.
TEST_F(WrapperTest, AFinaliserCanUseARecoveryPointOfItsOwn) {
    unwind_ = true;
    int foreign = 0;
    RecoveryScope outer;
    bool inner_unwound = false;
    // Run returns true because the error is caught inside the finaliser and never reaches the
    // outer recovery point.
    EXPECT_TRUE(outer.Run([&] {
        struct Finalised {
            int* foreign;
            // A destructor cannot return a result, so the outcome is handed out through this
            // reference.
            bool& unwound;
            ~Finalised() {
                const FinaliserScope finaliser;
                // The outer recovery point is still running, yet FinaliserScope hides it, so
                // nothing in the finaliser can unwind to it.
                EXPECT_FALSE(RecoveryScope::Active());
                RecoveryScope inner;
                // The wrapper's constructor raises the error. Run returning false means that the
                // inner recovery point took the unwind.
                unwound = !inner.Run([&] { IUnknown wrapper(foreign); });
            }
        } finalised{&foreign, inner_unwound};
    }));
    EXPECT_TRUE(inner_unwound);
    EXPECT_FALSE(RecoveryScope::Active());
}

// Repeats the wrapper's life cycle with classes, methods and variables looked up by name, as
// late-bound code uses them.
TEST_F(WrapperTest, LateBoundUse) {
    auto skeleton = std::make_shared<CIDispatch>();
    const ObjectPtr skeleton_object = CreateInstance("CIDispatch");
    EXPECT_TRUE(IsInstanceOf(skeleton_object, "CIUnknown"));

    // A skeleton object or its interface pointer gives the wrapper the same interface.
    const ObjectPtr wrappers[] = {
        CreateInstance("IDispatch", {skeleton}),
        CreateInstance("IUnknown", {Value::Pointer(skeleton->AsInterface())})};
    for (const ObjectPtr& wrapper : wrappers) {
        ASSERT_TRUE(IsInstanceOf(wrapper, "OleInterface"));
        EXPECT_EQ(IVarGet(wrapper, "pInterface"), Value::Pointer(skeleton->AsInterface()));
        // Equality needs the same kind, so the answer must be an integer 0; nil or false would not
        // pass.
        EXPECT_EQ(Send(wrapper, "AddRef"), Value(0));
        EXPECT_EQ(Send(wrapper, "Release"), Value(0));
        EXPECT_EQ(Send(wrapper, "Destroy").AsObject(), wrapper);
        // The variable still holds a value of the pointer kind, now null; it does not become nil.
        EXPECT_EQ(IVarGet(wrapper, "pInterface"), Value::Pointer(nullptr));
    }
    // The inheritance runs one way: an IDispatch wrapper is also an IUnknown, but not the reverse.
    EXPECT_TRUE(IsInstanceOf(wrappers[0], "IUnknown"));
    EXPECT_FALSE(IsInstanceOf(wrappers[1], "IDispatch"));
    EXPECT_TRUE(records_.empty());

    // Anything else stands for no interface.
    const ObjectPtr empty = CreateInstance("IUnknown", {"not an interface"});
    EXPECT_EQ(IVarGet(empty, "pInterface"), Value::Pointer(nullptr));
}

}  // namespace
}  // namespace tessel
