// File and path helpers of the SDK.
#include "ROVAREV/src/file/FileHelper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "VELKLog/tests/test_util.h"
#include "platform/paths.h"
#include "platform/wide_text.h"

using VELK::sFileManager::sFileHelper;

namespace {

// Both separators split the path, and only the last extension is dropped ("tool.x64.exe" gives
// "tool.x64"). A trailing separator leaves both name and stem empty.
TEST(FileHelper, FileNames) {
  const struct {
    const wchar_t* path;
    const wchar_t* name;
    const wchar_t* stem;
  } cases[] = {
      {L"C:/a/b/tool.x64.exe", L"tool.x64.exe", L"tool.x64"},
      {L"C:\\a\\b\\Upkeeper.exe", L"Upkeeper.exe", L"Upkeeper"},
      {L"/usr/bin/Switchyard", L"Switchyard", L"Switchyard"},
      {L"bare", L"bare", L"bare"},
      {L"dir/", L"", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sFileHelper::GetFileName(c.path), c.name);
    EXPECT_EQ(sFileHelper::GetFileNameNoExt(c.path), c.stem);
  }
}

TEST(FileHelper, CreateDirs) {
  testutil::TempDir dir;
  // VELK_ROOT points the state root at the temp folder, so the C:\ProgramData path below is made
  // inside it.
  setenv("VELK_ROOT", dir.path().c_str(), 1);
  const std::string nested = dir / "a/b/c";
  std::string longPath = dir.path();
  // Twenty 50-character components make a path over 1000 characters long.
  for (int i = 0; i < 20; ++i) longPath += "/" + std::string(50, 'x');
  const struct {
    const char* path;
    int result;
  } cases[] = {
      {nullptr, 0},
      {"", 0},
      {"/", 1},
      {nested.c_str(), 1},
      {nested.c_str(), 1},  // exists already
      {"C:\\ProgramData\\velk_temp\\log\\", 1},
      {"no_such_relative_folder_here", 0},
      {longPath.c_str(), 1},
  };
  // Null, empty and relative paths give 0; a folder that already exists still gives 1.
  for (const auto& c : cases) EXPECT_EQ(sFileHelper::CreateDirs(c.path), c.result) << (c.path ? c.path : "null");
  EXPECT_TRUE(testutil::Exists(nested));
  EXPECT_TRUE(testutil::Exists(dir / "ProgramData/velk_temp/log"));
  EXPECT_TRUE(testutil::Exists(longPath));
  // Below the state root no link is followed: nothing is made through one.
  const std::string elsewhere = dir / "elsewhere";
  testutil::MakeDirs(elsewhere);
  // This link under ProgramData points outside the root. Both path forms that pass through it must
  // fail and leave the target empty.
  ASSERT_EQ(symlink(elsewhere.c_str(), (dir / "ProgramData/linked").c_str()), 0);
  EXPECT_EQ(sFileHelper::CreateDirs("C:\\ProgramData\\linked\\log\\"), 0);
  EXPECT_EQ(sFileHelper::CreateDirs((dir / "ProgramData/linked/log").c_str()), 0);
  EXPECT_TRUE(testutil::List(elsewhere).empty());
  // Unset so that later tests see no state root.
  unsetenv("VELK_ROOT");
}

TEST(FileHelper, ModulePathsAndVersionFields) {
  const std::wstring exe = sFileHelper::GetExePath();
  // GetExePath is the platform's executable path converted to wide text.
  EXPECT_EQ(velk::platform::WideToUtf8(exe), platform::paths::ExecutablePath());
  // The SDK module path equals the executable's path in this binary.
  EXPECT_EQ(sFileHelper::GetSdkModulePath(), exe);

  using File = sFileHelper::File;
  const struct {
    const wchar_t* field;
    const wchar_t* value;
  } cases[] = {
      {L"CompanyName", L"Velk Test"},
      {L"ProductName", L"Panelhost"},
      {L"OriginalFilename", L"velk_sdk_file_helper_test"},
      {L"ProductVersion", L"1.2.0.0"},
      {L"FileDescription", L"file helper test"},
      {L"FileVersion", L"1.2.3.4"},
      {L"InternalName", L"velk_sdk_file_helper_test"},
      {L"NoSuchField", L""},
  };
  // The fields come from this test binary's version resource; an unknown field reads as empty.
  for (const auto& c : cases) EXPECT_EQ(File::GetFileVerInfo(exe, c.field), c.value);
  // No version resource, or nothing to ask for: empty.
  EXPECT_EQ(File::GetFileVerInfo(L"/bin/sh", L"CompanyName"), L"");
  EXPECT_EQ(File::GetFileVerInfo(L"", L"CompanyName"), L"");
  EXPECT_EQ(File::GetFileVerInfo(exe, L""), L"");
}

}  // namespace
