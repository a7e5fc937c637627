// Command-line splitting and narrow/wide conversion.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ROVAREV/src/helper/cmd_line_args.h"
#include "ROVAREV/src/helper/string_convert.h"

namespace {

using VELK::sHelper::AnsiToWide;
using VELK::sHelper::FormatString;
using VELK::sHelper::WideToAnsi;

std::vector<std::wstring> Split(const wchar_t* line) {
  nbase::CmdLineArgs args(line);
  // The arguments are copied into a vector so that a whole split can be compared against a case's
  // list.
  return std::vector<std::wstring>(args.begin(), args.end());
}

TEST(CmdLineArgsTest, SplittingTable) {
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> args;
  } cases[] = {
      {LR"(Upkeeper update "C:\Program Files\Velk\Panelhost.exe")",
       {L"Upkeeper", L"update", LR"(C:\Program Files\Velk\Panelhost.exe)"}},
      {LR"(first "" second)", {L"first", L"second"}},
      {LR"("ab"cd ef" gh)", {LR"(ab"cd ef)", L"gh"}},
      {LR"("ab"cd ef)", {LR"(ab"cd ef)"}},  // no closing mark: runs to the end
      {LR"(x"y z)", {LR"(x"y)", L"z"}},
      {LR"("a")", {L"a"}},
      {L"  \t one\ttwo  \n", {L"one", L"two"}},
      {L" \t \n ", {}},
      {L"", {}},
      {L"\u00e9t\u00e9 \"\u65e5 \u672c\"", {L"\u00e9t\u00e9", L"\u65e5 \u672c"}},
  };
  // When a case fails, the narrow form of its line is printed so the failing input can be seen.
  for (const auto& c : cases) EXPECT_EQ(Split(c.line), c.args) << WideToAnsi(c.line);
}

TEST(CmdLineArgsTest, NullMeansThisProcesssOwnCommandLine) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // /proc/self/cmdline separates arguments with zero bytes, so the text up to the first zero is
  // argv[0].
  const std::string argv0 = raw.substr(0, raw.find('\0'));
  nbase::CmdLineArgs args(nullptr);
  ASSERT_FALSE(args.empty());
  // A null line means this process's own command line, whose first argument must match argv[0].
  EXPECT_EQ(WideToAnsi(args[0]), argv0);
}

TEST(StringConvertTest, RoundTripsAndByteCounts) {
  struct Case {
    std::wstring wide;
    size_t narrow_bytes;
  } cases[] = {
      {L"", 0},
      {L"plain ascii", 11},
      {L"Gr\u00fc\u00dfe", 7},
      {L"\u65e5\u672c\u8a9e", 9},
      {L"\U0001F600", 4},
      {std::wstring(L"a\0b", 3), 3},  // embedded zero converted too
      {L"C:\\ProgramData\\velk_temp\\log\\", 29},
  };
  for (const auto& c : cases) {
    const std::string narrow = WideToAnsi(c.wide);
    // The byte counts follow UTF-8: in "Grüße", ü and ß take 2 bytes each, 3 + 2 + 2 = 7; each CJK
    // character takes 3, and U+1F600 takes 4.
    EXPECT_EQ(narrow.size(), c.narrow_bytes);
    EXPECT_EQ(AnsiToWide(narrow), c.wide);
  }
}

TEST(StringConvertTest, UnrepresentableCharacters) {
  // Each bad byte becomes one U+FFFD, so the cut 3-byte sequence and the overlong form each give
  // two of them.
  EXPECT_EQ(AnsiToWide("a\xff" "b"), L"a\ufffd" L"b");
  EXPECT_EQ(AnsiToWide("\xe6\x97"), L"\ufffd\ufffd");  // cut sequence
  EXPECT_EQ(AnsiToWide("\xc0\xaf"), L"\ufffd\ufffd");  // overlong form
  // A lone surrogate and a value above U+10FFFF both come out as EF BF BD, the UTF-8 form of
  // U+FFFD.
  EXPECT_EQ(WideToAnsi(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xef\xbf\xbd");
  EXPECT_EQ(WideToAnsi(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xef\xbf\xbd");
}

TEST(StringConvertTest, FormatString) {
  EXPECT_EQ(FormatString("%s-%d-%04x", "id", 42, 0xbeef), "id-42-beef");
  EXPECT_EQ(FormatString("%s", ""), "");
  const std::string longer(5000, 'x');
  // The 5002-character result must come back whole and not be cut short.
  EXPECT_EQ(FormatString("[%s]", longer.c_str()), "[" + longer + "]");
}

}  // namespace
