#pragma once
// Installs an error block that keeps every record it receives and answers `answer_` (or, with
// unwind_ set, unwinds to the innermost recovery point); restores the previous block.

#include <gtest/gtest.h>

#include <vector>

#include "tessel/runtime/error.hpp"
#include "tessel/runtime/recovery.hpp"
#include "tessel/runtime/registry.hpp"
#include "tessel/runtime/startup.hpp"

namespace tessel {

class ErrorBlockFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        Startup();
        previous_ = SetErrorBlock(Value(MakeCodeBlock([this](const Array& args) {
            const ErrorPtr record = Arg(args, 1).As<Error>();
            records_.push_back(record);
            if (unwind_) UnwindToRecoveryPoint(record);
            return answer_;
        })));
    }
    void TearDown() override { SetErrorBlock(previous_); }

    ErrorPtr LastRecord() const { return records_.empty() ? nullptr : records_.back(); }

    Value answer_ = Value("answered");
    bool unwind_ = false;
    std::vector<ErrorPtr> records_;

  private:
    Value previous_;
};

}  // namespace tessel
