// The main of the GoogleTest programs (velk_add_test ... GTEST): exit code
// 77 when tests were skipped and none failed.
#include "tests/support/gtest_support.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return velk_test::RunAllTests();
}
