// Line, header and file-name text, and the scrambling rule.
#include "VELKLog/log_format.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace VELK::sLog::format;

namespace {

// Builds a std::tm from calendar values, storing the year as years since 1900 and the month from
// zero as struct tm counts them; weekday, day of year and daylight-saving flag stay zero, so only
// formatting that reads these six fields is exercised here.
std::tm Tm(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return t;
}

// Each case expects the return type, parameter list, trailing qualifiers, "virtual", a "[with
// ...]" suffix and a lambda suffix to be cut away, while template arguments inside the qualified
// name and the parentheses of operator() stay; text without any parenthesis comes back unchanged.
TEST(LogFormat, FunctionNameFromPrettyFunction) {
  const struct {
    const char* pretty;
    const char* name;
  } cases[] = {
      {"int main()", "main"},
      {"void Foo::bar(int) const", "Foo::bar"},
      {"std::wstring VELK::sFileManager::sFileHelper::File::GetFileVerInfo(const std::wstring&, "
       "const std::wstring&)",
       "VELK::sFileManager::sFileHelper::File::GetFileVerInfo"},
      {"Foo::Foo()", "Foo::Foo"},
      {"virtual Foo::~Foo()", "Foo::~Foo"},
      {"std::map<int, int> ns::C<T>::get(int) [with T = int]", "ns::C<T>::get"},
      {"const char* ns::f(std::vector<std::pair<int, int> >)", "ns::f"},
      {"ns::run()::<lambda(int)>", "ns::run"},
      {"void ns::Obj::operator()(int)", "ns::Obj::operator()"},
      {"plain", "plain"},
  };
  // Streaming the input after the check names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(FunctionName(c.pretty), c.name) << c.pretty;
}

// Severity 0 to 3 maps to I, W, E and F; microseconds are zero-padded to six digits (7 gives
// 000007); the thread id is right-aligned to width five (42 gives "   42"), and a six-digit id
// such as 123456 widens the field instead of being cut.
TEST(LogFormat, PrefixFieldsAndThreadIdWidth) {
  const std::tm t = Tm(2025, 3, 5, 17, 4, 9);
  const struct {
    int severity;
    long usec, tid;
    const char* expect;
  } cases[] = {
      {0, 123456, 4321, "[I] [03-05 17:04:09.123456] [ 4321] [wlogI:44]"},
      {1, 7, 42, "[W] [03-05 17:04:09.000007] [   42] [wlogI:44]"},
      {2, 0, 123456, "[E] [03-05 17:04:09.000000] [123456] [wlogI:44]"},
      {3, 999999, 1, "[F] [03-05 17:04:09.999999] [    1] [wlogI:44]"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The prefix is appended to an empty string, so the result holds the prefix alone, ending
    // right after the function-and-line field with no message or line feed.
    AppendPrefix(&out, c.severity, t, c.usec, c.tid, "wlogI", 44);
    EXPECT_EQ(out, c.expect);
  }
}

// Milliseconds are zero-padded to three digits (7 gives 007); the header prints the bias as
// passed, in minutes, and the second tm as the uptime date, followed by a space before the line
// feed.
TEST(LogFormat, FileTimestampAndHeader) {
  EXPECT_EQ(FileTimestamp(Tm(2025, 3, 5, 17, 4, 9), 123), "_2025-03-05_17-04-09-123");
  EXPECT_EQ(FileTimestamp(Tm(2025, 12, 31, 0, 0, 0), 7), "_2025-12-31_00-00-00-007");
  EXPECT_EQ(Header(Tm(2025, 3, 5, 17, 4, 9), -60, "host1", 4242, Tm(2025, 3, 1, 8, 0, 5)),
            "Log file created at: 2025/03/05 17:04:09:Time Bias:-60\n"
            "Running on machine: host1 PID:4242 UpTime:2025-03-01 08:00:05 \n"
            "Log line format: [IWEF] [mm-dd hh:mm:ss.uuuuuu] [thread_id] [class::function] msg\n");
}

TEST(LogFormat, Scrambling) {
  const struct {
    std::string in, out;
  } cases[] = {
      // Every byte but the line feed is complemented.
      {"[I] [x\n", std::string("\xA4\xB6\xA2\xDF\xA4\x87\n")},
      {"a\nb\n", std::string("\x9E\n\x9D\n")},
      // The text stops at a zero byte; the line keeps its line feed.
      {std::string("[I] ab\0cd\n", 10), std::string("\xA4\xB6\xA2\xDF\x9E\x9D\n")},
      // Only lines starting with 0x01-0x7F (not a line feed) are scrambled.
      {"\xE4\xB8\xAD\n", "\xE4\xB8\xAD\n"},
      {"\nabc\n", "\nabc\n"},
      {std::string("\0abc\n", 5), std::string("\0abc\n", 5)},
  };
  // Each case scrambles a copy in place, so the input table stays untouched for the failure
  // message.
  for (const auto& c : cases) {
    std::string s = c.in;
    Scramble(&s);
    EXPECT_EQ(s, c.out);
  }
  // A typical prefixed line must survive Scramble followed by Unscramble byte for byte.
  std::string round = "[W] [12-01 10:00:00.000001] [   42] [f:1]hello\n";
  std::string copy = round;
  Scramble(&copy);
  Unscramble(&copy);
  EXPECT_EQ(copy, round);
}

// An empty value reads true even with fallback false, and the fallback is used only when the
// variable is unset.
TEST(LogFormat, BooleanEnvironmentValues) {
  const struct {
    const char* value;  // nullptr: unset
    bool fallback, expect;
  } cases[] = {
      {nullptr, true, true}, {nullptr, false, false}, {"", false, true},  {"0", true, false},
      {"yes", false, true},  {"Y", false, true},      {"true", false, true}, {"T", false, true},
      {"1", false, true},    {"no", true, false},     {"false", true, false},
  };
  for (const auto& c : cases) {
    // The variable stays set in this test process after the loop, holding the last case's value.
    if (c.value)
      setenv("VELK_TEST_BOOL", c.value, 1);
    else
      unsetenv("VELK_TEST_BOOL");
    EXPECT_EQ(EnvBool("VELK_TEST_BOOL", c.fallback), c.expect) << (c.value ? c.value : "unset");
  }
}

}  // namespace
