// Mapping of Windows locations, the executable's and a module's paths.
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <gnu/libc-version.h>
#include <stdio.h>

#include "VELKLog/tests/test_util.h"

namespace {

TEST(Paths, MapsWindowsLocationsUnderTheRoot) {
  testutil::TempDir dir;
  setenv("VELK_ROOT", (dir.path() + "/").c_str(), 1);
  const std::string R = dir.path();
  EXPECT_EQ(platform::paths::Root(), R);
  EXPECT_EQ(platform::paths::ProgramData(), R + "/ProgramData");
  const struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"C:\\", R + "/"},
      {"C:\\ProgramData\\velk_temp\\log\\", R + "/ProgramData/velk_temp/log/"},
      {"c:/ProgramData/Panelhost", R + "/ProgramData/Panelhost"},
      {"D:\\x\\.\\y.txt", R + "/x/y.txt"},
      {"\\\\?\\C:\\long\\path", R + "/long/path"},
      {"relative\\dir\\file.ini", "relative/dir/file.ini"},
      {"/already/linux", "/already/linux"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::paths::FromWindows(c.in), c.out) << c.in;

  // One folder, one spelling: an existing folder is reused whatever the case.
  testutil::MakeDirs(R + "/ProgramData/PANELHOST");
  EXPECT_EQ(platform::paths::FromWindows("C:\\ProgramData\\Panelhost\\bridge"),
            R + "/ProgramData/PANELHOST/bridge");
  EXPECT_EQ(platform::paths::FromWindows("C:\\programdata\\panelhost"), R + "/ProgramData/PANELHOST");
  unsetenv("VELK_ROOT");
}

TEST(Paths, JoinAndDirName) {
  EXPECT_EQ(platform::paths::Join("/a/b", "c"), "/a/b/c");
  EXPECT_EQ(platform::paths::Join("/a/b/", "/c"), "/a/b/c");
  EXPECT_EQ(platform::paths::Join("", "c"), "c");
  EXPECT_EQ(platform::paths::DirName("/a/b/c"), "/a/b");
  EXPECT_EQ(platform::paths::DirName("/c"), "/");
  EXPECT_EQ(platform::paths::DirName("c"), "");
}

TEST(Paths, ExecutableAndModule) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  buf[n] = 0;
  EXPECT_EQ(platform::paths::ExecutablePath(), buf);
  EXPECT_EQ(platform::paths::ExecutableDir(), platform::paths::DirName(buf));
  EXPECT_EQ(platform::paths::ThisModulePath(), buf);
  const std::string libc = platform::paths::ModulePathOf(reinterpret_cast<const void*>(&gnu_get_libc_version));
  EXPECT_NE(libc.find("libc.so"), std::string::npos) << libc;
}

}  // namespace
