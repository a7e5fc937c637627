// GoogleTest side of the shared test helpers: skips that fail on CI, and a
// run whose exit code tells CTest that a test was skipped.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "tests/support/test_support.h"

namespace velk_test {

// The exit code velk_add_test registers as CTest's SKIP_RETURN_CODE.
constexpr int kSkipExitCode = 77;

// RUN_ALL_TESTS, but kSkipExitCode when nothing failed and a test was
// skipped, so that CTest shows the program as skipped instead of passed.
inline int RunAllTests() {
  const int rc = RUN_ALL_TESTS();
  if (rc == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0) return kSkipExitCode;
  return rc;
}

// The stream plug-in makes its frame block, a file in /dev/shm, when it is
// built: a block name of this run's own for the plug-ins a test builds and
// the programs it starts (they inherit the environment), and the block
// removed at the end. Registered with ::testing::AddGlobalTestEnvironment.
// The name is not predictable (random bits after the pid): /dev/shm is
// shared with every user.
class OwnFrameBlockName : public ::testing::Environment {
 public:
  explicit OwnFrameBlockName(const std::string& prefix)
      : name_(prefix + "_" + std::to_string(getpid()) + "_" + Random()) {}
  void SetUp() override {
    setenv("VELK_VFRAME_SHM_NAME", name_.c_str(), 1);
    setenv("VELK_VFRAME_EVENT_NAME", (name_ + "_ev").c_str(), 1);
  }
  void TearDown() override { shm_unlink(("/" + name_).c_str()); }

 private:
  static std::string Random() {
    std::random_device device;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%08x%08x", device(), device());
    return hex;
  }
  std::string name_;
};

}  // namespace velk_test

// Skips the current test because its environment lacks something (`why`),
// or fails it on CI, which has everything (see velk_test::OnCi).
#define VELK_SKIP_OR_FAIL(why)                                                              \
  do {                                                                                      \
    const std::string velk_why_ = (why);                                                    \
    if (::velk_test::OnCi()) GTEST_FAIL() << velk_why_ << " (CI runs as root and has this)"; \
    GTEST_SKIP() << velk_why_;                                                              \
  } while (0)
