#pragma once
// Restores the program-wide settings after each test.

#include <gtest/gtest.h>

#include "tessel/runtime/settings.hpp"

namespace tessel {

class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = Settings(); }
    void TearDown() override { SetSettings(saved_); }

  private:
    ProgramSettings saved_;
};

}  // namespace tessel
