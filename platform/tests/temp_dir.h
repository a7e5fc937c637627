// Test helper: a fresh folder under $TMPDIR (or /tmp) for each test, removed
// afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace velk_test {

// A fixture whose dir_ is a private folder (mode 0755 so that processes of
// other users may run programs from it).
class TempDirTest : public ::testing::Test {
 protected:
  explicit TempDirTest(const char* prefix = "velk_test") : prefix_(prefix) {}
  void SetUp() override {
    dir_ = MakeTempDir(prefix_);
    ASSERT_FALSE(dir_.empty());
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string prefix_;
  std::string dir_;
};

}  // namespace velk_test
