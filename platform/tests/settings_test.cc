// Tunables from the environment keep their default unless set to a valid value.
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Default 500, range 0 to 65535 inclusive. Unset, empty, below range (-1), above range (65536),
// overflowing, and text with extra characters ("12ms", " 12") all give the default.
TEST(Settings, IntegerValues) {
  struct Case {
    const char* text;  // nullptr: unset
    long long expected;
  } cases[] = {
      {nullptr, 500}, {"", 500},    {"250", 250},   {"0", 0},        {"-1", 500},
      {"12ms", 500},  {" 12", 500}, {"65535", 65535}, {"65536", 500}, {"99999999999999999999", 500},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case's text, or "(unset)" for the null case.
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    if (c.text)
      setenv("VELK_TEST_SETTING", c.text, 1);
    else
      unsetenv("VELK_TEST_SETTING");
    EXPECT_EQ(velk::platform::SettingInt("VELK_TEST_SETTING", 500, 0, 65535), c.expected);
  }
}

TEST(Settings, TextValues) {
  unsetenv("VELK_TEST_NAME");
  EXPECT_EQ(velk::platform::SettingString("VELK_TEST_NAME", "default"), "default");
  setenv("VELK_TEST_NAME", "", 1);
  // An empty value counts as unset.
  EXPECT_EQ(velk::platform::SettingString("VELK_TEST_NAME", "default"), "default");
  setenv("VELK_TEST_NAME", "other", 1);
  EXPECT_EQ(velk::platform::SettingString("VELK_TEST_NAME", "default"), "other");
}

}  // namespace
