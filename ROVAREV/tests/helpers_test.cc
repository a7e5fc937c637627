// IniFile on real files, CRegHelper on the registry store, HRTTimer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "ROVAREV/src/file/IniFile.h"
#include "ROVAREV/src/file/reghelper.h"
#include "ROVAREV/src/subsystem/timer/HRTTimer.h"
#include "platform/registry.h"
#include "platform/tests/temp_dir.h"

using VELK::sFileManager::CRegHelper;
using VELK::sFileManager::IniFile;

namespace {

class TempDir : public velk_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    setenv("VELK_ROOT", dir_.c_str(), 1);
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

using Ini = TempDir;

TEST_F(Ini, ParsesTheFileFormat) {
  const std::string text = std::string(
      "top=level\r\n"
      "[VELK]\r\n"
      "version = 1.1.2\r\n"
      "quoted=\"a b\"\r\n"
      "empty=\"\"\r\n"
      "inner=say \"hi\" now\r\n"
      "dup=first\r\n"
      "dup=second\r\n"
      "a b = c\r\n"
      "x==y\r\n"
      ";comment line\r\n"
      "# hash=kept\r\n"
      "no equals sign\r\n"
      "[ Panelhost ] after=bracket\r\n"
      "[unterminated\r\n"
      "still=panelhost\r\n"
      "[VELK_CHECK]\n"
      "reinstall=1\n"
      "last=no newline");
  IniFile ini(Write("version.ini", text));
  struct Case {
    const char* section;
    const char* key;
    const char* value;  // "<default>": not there
  } cases[] = {
      {"", "top", "level"},
      {"VELK", "version", "1.1.2"},
      {"VELK", "quoted", "a b"},
      {"VELK", "empty", "<default>"},
      {"VELK", "inner", "say \"hi\" now"},
      {"VELK", "dup", "second"},
      {"VELK", "a b", "c"},
      {"VELK", "x", "=y"},
      {"VELK", "# hash", "kept"},
      {"VELK", ";comment line", "<default>"},
      {"velk", "version", "<default>"},  // names are case-sensitive
      {"Panelhost", "after", "bracket"},
      {"Panelhost", "still", "panelhost"},
      {"VELK_CHECK", "reinstall", "1"},
      {"VELK_CHECK", "last", "no newline"},
      {"Missing", "key", "<default>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ini.GetString(c.section, c.key, "<default>"), c.value)
        << "[" << c.section << "] " << c.key;
}

TEST_F(Ini, ZeroByteEndsTheTextAndMissingFilesGiveDefaults) {
  IniFile zero(Write("zero.ini", std::string("[s]\na=1\0b=2\n", 12)));
  EXPECT_EQ(zero.GetString("s", "a", "d"), "1");
  EXPECT_EQ(zero.GetString("s", "b", "d"), "d");
  IniFile missing(dir_ + "/nope.ini");
  EXPECT_EQ(missing.GetString("s", "a", "d"), "d");
  EXPECT_EQ(missing.path(), dir_ + "/nope.ini");
  IniFile empty(Write("empty.ini", ""));
  EXPECT_EQ(empty.GetString("", "", "d"), "d");
}

using RegHelper = TempDir;

TEST_F(RegHelper, ValuesRoundTripThroughTheStore) {
  const wchar_t* key = L"SYSTEM\\CurrentControlSet\\Control\\Panelhost";
  // Key path and sub key are both created.
  ASSERT_EQ(CRegHelper::ModifyRegDWORD(L"SYSTEM\\CurrentControlSet", L"Control\\Panelhost",
                                       L"oobe_status", 1, HKEY_CURRENT_USER),
            1);
  DWORD v = 0;
  EXPECT_EQ(CRegHelper::QueryRegDWORD(L"system\\currentcontrolset\\control\\panelhost",
                                      L"OOBE_STATUS", &v, HKEY_CURRENT_USER),
            1);
  EXPECT_EQ(v, 1u);
  ASSERT_EQ(CRegHelper::ModifyRegDWORD(key, L"", L"oobe_status", 0, HKEY_CURRENT_USER), 1);
  EXPECT_EQ(CRegHelper::QueryRegDWORD(key, L"oobe_status", &v, HKEY_CURRENT_USER), 1);
  EXPECT_EQ(v, 0u);

  // Strings: longer than 511 characters, non-ASCII, no terminator stored.
  std::wstring long_text(700, L'x');
  long_text += L"\u00e9\u4e2d";
  ASSERT_EQ(CRegHelper::SetRegString(L"Software\\New\\Key", L"text", long_text, HKEY_CURRENT_USER),
            1);
  EXPECT_EQ(CRegHelper::GetRegString(L"software\\new\\key", L"TEXT", HKEY_CURRENT_USER),
            long_text);
  velk::platform::RegValue raw;
  ASSERT_EQ(velk::platform::RegistryReadValue(velk::platform::RegHive::kCurrentUser,
                                              "Software\\New\\Key", "text", &raw),
            velk::platform::RegStatus::kOk);
  EXPECT_EQ(raw.data.size(), 700u + 2 + 3);  // the UTF-8 bytes, whole, no terminator

  // Missing keys and values, and values of another type.
  EXPECT_EQ(CRegHelper::GetRegString(L"No\\Such", L"x", HKEY_CURRENT_USER), L"");
  EXPECT_EQ(CRegHelper::GetRegString(key, L"missing", HKEY_CURRENT_USER), L"");
  v = 42;
  EXPECT_EQ(CRegHelper::QueryRegDWORD(L"No\\Such", L"x", &v, HKEY_CURRENT_USER), 0);
  const uint8_t qword[8] = {5, 0, 0, 0, 0, 0, 0, 0};
  velk::platform::RegistryWriteValue(velk::platform::RegHive::kCurrentUser,
                                     "SYSTEM\\CurrentControlSet\\Control\\Panelhost", "q",
                                     velk::platform::kRegQword, qword, 8);
  EXPECT_EQ(CRegHelper::QueryRegDWORD(key, L"q", &v, HKEY_CURRENT_USER), 0);
  EXPECT_EQ(CRegHelper::QueryRegDWORD(key, L"text", &v, HKEY_CURRENT_USER), 0);
  EXPECT_EQ(v, 42u);

  // The current user's hive is also reachable as HKEY_USERS\<own id>.
  HKEY hive = HKEY_CURRENT_USER;
  std::wstring adjusted = CRegHelper::AdjustHive(&hive, key);
  DWORD again = 9;
  EXPECT_EQ(CRegHelper::QueryRegDWORD(adjusted.c_str(), L"oobe_status", &again, hive), 1);
  EXPECT_EQ(again, 0u);
}

TEST(HRTTimer, RaisesPrecisionWhileItLives) {
  int before = VELK::sSubSystem::HRTTimer::ActiveRequests();
  {
    VELK::sSubSystem::HRTTimer a;
    VELK::sSubSystem::HRTTimer b;
    EXPECT_EQ(a.period(), 1u);
    EXPECT_EQ(VELK::sSubSystem::HRTTimer::ActiveRequests(), before + 2);
    a.KillTimer(12345);  // not one of its timers: nothing happens
    a.SetTimerProxy(nullptr);
  }
  EXPECT_EQ(VELK::sSubSystem::HRTTimer::ActiveRequests(), before);
}

}  // namespace
