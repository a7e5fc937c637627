// Moves and deletions that never overwrite and never touch a live file.
#include "VELKLog/log_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "VELKLog/tests/test_util.h"

namespace files = VELK::sLog::files;
using testutil::ReadFile;
using testutil::WriteFile;

namespace {

TEST(LogFiles, MovesNeverOverwriteAndSkipLiveFiles) {
  testutil::TempDir dir;
  WriteFile(dir / "a.log", "a");
  WriteFile(dir / "b.log", "b");
  WriteFile(dir / "live.log", "live");
  // A writer holds its file the way the log layer does.
  int fd = open((dir / "live.log").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_SH), 0);

  const struct {
    std::string from, to;
    int rc;
  } cases[] = {
      {dir / "a.log", dir / "b.log", EEXIST},
      {dir / "live.log", dir / "moved.log", EBUSY},
      {dir / "missing.log", dir / "x.log", ENOENT},
      {dir / "a.log", dir / "c.log", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(files::MoveIfClosed(c.from, c.to), c.rc) << c.from;
  EXPECT_EQ(ReadFile(dir / "b.log"), "b");
  EXPECT_EQ(ReadFile(dir / "c.log"), "a");
  EXPECT_EQ(ReadFile(dir / "live.log"), "live");
  EXPECT_TRUE(files::IsLive(dir / "live.log"));
  EXPECT_FALSE(files::IsLive(dir / "b.log"));
  EXPECT_EQ(files::RemoveIfClosed(dir / "live.log"), EBUSY);
  close(fd);
  EXPECT_FALSE(files::IsLive(dir / "live.log"));
  EXPECT_EQ(files::RemoveIfClosed(dir / "live.log"), 0);
  EXPECT_FALSE(testutil::Exists(dir / "live.log"));
}

// Crash reports lie among the backups and end in ".log" too, but the
// pruning neither counts nor deletes them: they keep their own bound.
TEST(LogFiles, PruningKeepsTheNewestLogsAndLeavesCrashReports) {
  testutil::TempDir dir;
  const std::vector<std::string> logs = {"Switchyard_2025-01-01_00-00-00-000.log", "Switchyard_2025-01-02_00-00-00-000.log",
                                         "Switchyard_2025-01-03_00-00-00-000.log", "Switchyard_2025-01-04_00-00-00-000.log"};
  const std::vector<std::string> reports = {"Switchyard1.0.0.1-20240101-000000-7-7.dmp.log",
                                            "Switchyard1.0.0.1-20260101-000000-8-8.DMP.LOG"};
  for (const auto& n : logs) WriteFile(dir / n, "log");
  for (const auto& n : reports) WriteFile(dir / n, "report");
  EXPECT_TRUE(files::PruneOldest(dir.path(), "Switchyard*.log", 2).empty());
  for (size_t i = 0; i < logs.size(); ++i) EXPECT_EQ(testutil::Exists(dir / logs[i]), i >= 2) << logs[i];
  for (const auto& n : reports) EXPECT_TRUE(testutil::Exists(dir / n)) << n;
  EXPECT_TRUE(files::IsCrashReport("Switchyard1.2.3.4-20250101-101010-1-2.dmp.log"));
  EXPECT_FALSE(files::IsCrashReport("Switchyard_2025-01-01_00-00-00-000.log"));
  EXPECT_FALSE(files::IsCrashReport(".dmp.log"));
}

TEST(LogFiles, ListingAndNames) {
  testutil::TempDir dir;
  for (const char* n : {"Prog_1.log", "Prog2_1.log", "PROG_3.LOG", ".Prog_hidden.log", "Other_1.log",
                        "Prog_1.txt"})
    WriteFile(dir / n, "x");
  testutil::MakeDirs(dir / "Prog_dir.log");
  // A link is not a log, whatever it names.
  WriteFile(dir / "elsewhere.txt", "x");
  ASSERT_EQ(symlink((dir / "elsewhere.txt").c_str(), (dir / "Prog_link.log").c_str()), 0);
  ASSERT_EQ(symlink("missing", (dir / "Prog_dangling.log").c_str()), 0);
  auto names = files::ListMatching(dir.path(), "Prog*.log");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"PROG_3.LOG", "Prog2_1.log", "Prog_1.log"}));

  const struct {
    const char* name;
    const char* stem;
  } stems[] = {{"a.log", "a"}, {"a.b.log", "a.b"}, {".log", ".log"}, {"plain", "plain"}};
  for (const auto& s : stems) EXPECT_EQ(files::Stem(s.name), s.stem);

  EXPECT_TRUE(files::CreatePrivateFolder(dir / "x/y//z/"));
  EXPECT_TRUE(testutil::Exists(dir / "x/y/z"));
  EXPECT_FALSE(files::CreatePrivateFolder(""));
}

// A link among the logs is neither listed, nor moved, nor counted among the
// logs kept, nor deleted; the file it names stays as it was.
TEST(LogFiles, ALinkAmongTheLogsIsLeftAlone) {
  testutil::TempDir dir;
  const std::string logs = dir / "logs", backup = dir / "backup", target = dir / "target.log";
  testutil::MakeDirs(logs);
  testutil::MakeDirs(backup);
  WriteFile(target, "not a log of ours");
  ASSERT_EQ(chmod(target.c_str(), 0644), 0);
  WriteFile(logs + "/P_2025-01-01_00-00-00-000.log", "old");
  ASSERT_EQ(symlink(target.c_str(), (logs + "/P_link.log").c_str()), 0);
  for (const char* n : {"P_2025-01-02_00-00-00-000.log", "P_2025-01-03_00-00-00-000.log"})
    WriteFile(backup + "/" + n, "backup");
  ASSERT_EQ(symlink(target.c_str(), (backup + "/P_0000.log").c_str()), 0);

  for (const std::string& name : files::ListMatching(logs, "P*.log"))
    EXPECT_EQ(files::MoveIfClosed(logs + "/" + name, backup + "/" + name), 0) << name;
  EXPECT_EQ(testutil::List(logs), std::vector<std::string>{"P_link.log"});
  EXPECT_TRUE(files::PruneOldest(backup, "P*.log", 2).empty());
  EXPECT_EQ(testutil::List(backup), (std::vector<std::string>{"P_0000.log", "P_2025-01-02_00-00-00-000.log",
                                                              "P_2025-01-03_00-00-00-000.log"}));
  EXPECT_EQ(ReadFile(target), "not a log of ours");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A link at the folder's place is left alone, and so is what it names, also
// when the folder is named with trailing slashes.
TEST(LogFiles, LinkAtAPrivateFolderIsNotFollowed) {
  testutil::TempDir dir;
  const std::string target = dir / "target";
  testutil::MakeDirs(target);
  ASSERT_EQ(chmod(target.c_str(), 0755), 0);
  ASSERT_EQ(symlink(target.c_str(), (dir / "link").c_str()), 0);
  for (const char* name : {"link", "link/", "link//"}) {
    SCOPED_TRACE(name);
    files::CreatePrivateFolder(dir / name);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
}

// Below the state root a link anywhere on a path is not followed: the
// folder it names keeps its mode, its files and their count, nothing is
// moved into it or out of it, and no file is made in it.
TEST(LogFiles, LinksBelowTheStateRootAreNotFollowed) {
  testutil::TempDir dir;
  const std::string root = dir / "root", victim = dir / "victim";
  testutil::MakeDirs(root + "/ProgramData/PANELHOST");
  testutil::MakeDirs(victim + "/log");
  ASSERT_EQ(chmod(victim.c_str(), 0755), 0);
  ASSERT_EQ(chmod((victim + "/log").c_str(), 0755), 0);
  for (int i = 0; i < 10; ++i) WriteFile(victim + "/log/P_" + std::to_string(i) + ".log", "old");
  WriteFile(root + "/ProgramData/PANELHOST/P_new.log", "new");
  ASSERT_EQ(symlink(victim.c_str(), (root + "/ProgramData/velk_temp").c_str()), 0);
  setenv("VELK_ROOT", root.c_str(), 1);
  const std::string backup = root + "/ProgramData/velk_temp/log";
  EXPECT_FALSE(files::CreatePrivateFolder(backup));
  EXPECT_FALSE(files::CreatePrivateFolder(backup + "/deeper"));
  EXPECT_TRUE(files::ListMatching(backup, "*.log").empty());
  EXPECT_NE(files::MoveIfClosed(root + "/ProgramData/PANELHOST/P_new.log", backup + "/P_new.log"), 0);
  EXPECT_NE(files::MoveIfClosed(backup + "/P_0.log", root + "/ProgramData/PANELHOST/P_0.log"), 0);
  EXPECT_NE(files::RemoveIfClosed(backup + "/P_1.log"), 0);
  EXPECT_EQ(files::PruneOldest(backup, "P_*.log", 3).size(), 0u);
  EXPECT_LT(files::OpenLogFile(backup + "/P_made.log", O_WRONLY | O_CREAT | O_EXCL, 0600), 0);
  unsetenv("VELK_ROOT");
  struct stat st;
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((victim + "/log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(testutil::List(victim + "/log").size(), 10u);
  EXPECT_TRUE(testutil::Exists(root + "/ProgramData/PANELHOST/P_new.log"));
}

}  // namespace
