// The crash report: its file name, and the runtime's fatal conditions that
// write it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <new>
#include <regex>

#include "Switchyard/src/crash_handler.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

// What the compiler calls through a pure virtual slot.
extern "C" void __cxa_pure_virtual();

// Runs `fatal` in a child that installed the handler with a prefix in
// `dir`; returns the report files the child left there.
std::vector<std::string> CrashChild(const std::string& dir, void (*fatal)()) {
  pid_t pid = fork();
  if (pid == 0) {
    switchyard::InstallCrashHandler([&] { return dir + "/Switchyard"; });
    fatal();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename());
  return files;
}

}  // namespace

TEST(CrashHandler, FileNameTemplate) {
  EXPECT_EQ(switchyard::DumpFileTemplate([] { return std::string("/v/log/Switchyard"); }),
            "/v/log/Switchyard" + switchyard::GetVersion() + "-%D-%T-%P-%I.dmp.log");
  EXPECT_EQ(switchyard::DumpFileTemplate({}).rfind("switchyard_crash_handler_test0.0.0.0-", 0), 0u);
}

TEST(CrashHandler, FatalConditionsWriteTheReport) {
  struct Case {
    const char* what;
    void (*fatal)();
  } cases[] = {
      {"terminate", [] { std::terminate(); }},
      {"failed allocation", [] {
         std::set_new_handler(std::get_new_handler());
         volatile size_t huge = static_cast<size_t>(1) << 62;
         void* p = ::operator new(huge);
         ::operator delete(p);
       }},
      {"pure virtual call", [] { __cxa_pure_virtual(); }},
      {"segmentation fault", [] { raise(SIGSEGV); }},
  };
  const std::regex name("Switchyard[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+-[0-9]{8}-[0-9]{6}-[0-9]+-[0-9]+\\.dmp\\.log");
  for (const auto& c : cases) {
    velk_test::TempDir dir("switchyard_crash");
    std::vector<std::string> files = CrashChild(dir.path(), c.fatal);
    ASSERT_EQ(files.size(), 1u) << c.what;
    EXPECT_TRUE(std::regex_match(files[0], name)) << c.what << ": " << files[0];
    EXPECT_NE(velk_test::ReadFile(dir / files[0]).find("*** Aborted at"), std::string::npos) << c.what;
  }
}

// Whatever the umask: the report's folder (the log backup folder) is made
// 0700 and the report is 0600.
TEST(CrashHandler, ReportAndItsFolderAreTheUsersAlone) {
  velk_test::TempDir dir("switchyard_crash");
  const std::string folder = dir / "velk_temp/log";
  const mode_t old = umask(0);
  const std::vector<std::string> files = CrashChild(folder, [] { raise(SIGSEGV); });
  umask(old);
  ASSERT_EQ(files.size(), 1u);
  const auto mode = [](const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
  };
  EXPECT_EQ(mode(dir / "velk_temp"), 0755u);
  EXPECT_EQ(mode(folder), 0700u);
  EXPECT_EQ(mode(folder + "/" + files[0]), 0600u);
}
