// The module's own file handling over a long run: pruning of the backup
// folder at each rotation, logging that resumes after a full disk, and
// moves into a backup folder on another file system. The last two mount
// small tmpfs folders and run only in a private mount namespace
// (log_mount_ns.sh).
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VELKLog/log.h"
#include "VELKLog/log_files.h"
#include "VELKLog/tests/test_util.h"
#include "tests/support/gtest_support.h"

namespace {

using testutil::List;
using testutil::ReadFile;
using testutil::WriteFile;

// The module's folder (made at the first Root()), and the tmpfs folders
// mounted in it.
testutil::TempDir* root_dir = nullptr;
std::vector<std::string> mounted;

// The module is started once per process, in a folder of its own.
const std::string& Root() {
  static testutil::TempDir* dir = [] {
    auto* d = root_dir = new testutil::TempDir;
    setenv("VELK_ROOT", (d->path() + "/state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (d->path() + "/run").c_str(), 1);
    mkdir((d->path() + "/run").c_str(), 0700);  // a runtime folder counts only when it is ours alone
    VELK::sLog::LogFlags& f = VELK::sLog::Flags();
    f.encrypt = false;
    f.logtostderr = false;
    f.alsologtostderr = false;
    f.stderrthreshold = google::GLOG_FATAL;
    f.stop_logging_if_full_disk = true;
    f.log_backup_dir = " ";
    VELK::sLog::InitGoogleLogging("RotationTest");
    VELK::sLog::SetLogFilenameExtension(".log");
    return d;
  }();
  return dir->path();
}

// The module's folder goes with the run: its log file closed first, and a
// tmpfs that a case left mounted there (a failed one) unmounted.
class RemoveRoot : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!root_dir) return;
    VELK::sLog::CloseLogFile();
    for (const std::string& dir : mounted) umount2(dir.c_str(), MNT_DETACH);
    delete root_dir;
    root_dir = nullptr;
  }
};
const auto* const kRemoveRoot = ::testing::AddGlobalTestEnvironment(new RemoveRoot);

// Points the module's files at `logs` (new file at the next line) with the
// backup folder `backup` and a 1 MB size limit.
void UseFolders(const std::string& logs, const std::string& backup, uint32_t keep) {
  Root();
  testutil::MakeDirs(logs);
  VELK::sLog::CloseLogFile();
  VELK::sLog::SetLogDestination(google::GLOG_INFO, logs + "/RotationTest");
  VELK::sLog::Flags().log_backup_dir = backup;
  VELK::sLog::Flags().backup_keep = keep;
  VELK::sLog::Flags().max_log_size = 1;
}

void LogMegabytes(double mb) {
  const std::string line(1000, 'x');
  for (int i = 0; i < static_cast<int>(mb * 1049); ++i) LOG(INFO) << line;
}

bool InMountNamespace() { return getenv("VELK_LOG_MOUNT_TEST") != nullptr; }

// Mounts a tmpfs of `size` at `dir` (in this test's own mount namespace).
bool MountTmpfs(const std::string& dir, const char* size, std::string* why) {
  testutil::MakeDirs(dir);
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0) {
    *why = strerror(errno);
    return false;
  }
  mounted.push_back(dir);
  return true;
}

TEST(LogRotation, BackupFolderIsPrunedAtEveryRotation) {
  const std::string logs = Root() + "/prune/logs", backup = Root() + "/prune/backup/";
  testutil::MakeDirs(backup);
  WriteFile(backup + "Other_2020-01-01_00-00-00-000.log", "another program's file stays");
  UseFolders(logs, backup, 2);
  LogMegabytes(4.5);  // four full files
  std::vector<std::string> kept;
  for (const std::string& n : List(backup))
    if (n.rfind("RotationTest", 0) == 0) kept.push_back(n);
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_TRUE(testutil::Exists(backup + "Other_2020-01-01_00-00-00-000.log"));
  EXPECT_EQ(List(logs).size(), 1u) << "the current file";
}

TEST(LogRotation, FullDiskThenLoggingResumes) {
  if (!InMountNamespace()) GTEST_SKIP() << "needs its own mount namespace (log_mount_ns.sh)";
  const std::string small = Root() + "/small";
  std::string why;
  if (!MountTmpfs(small, "256k", &why)) VELK_SKIP_OR_FAIL("no tmpfs can be mounted here: " + why);
  UseFolders(small, " ", 0);
  LOG(INFO) << "before the disk filled";
  const std::string file = VELK::sLog::CurrentLogFile();
  ASSERT_FALSE(file.empty());
  // Fill the file system.
  {
    const std::string chunk(4096, 'f');
    FILE* filler = fopen((small + "/filler").c_str(), "w");
    ASSERT_NE(filler, nullptr);
    while (fwrite(chunk.data(), 1, chunk.size(), filler) == chunk.size() && fflush(filler) == 0) {
    }
    fclose(filler);
  }
  for (int i = 0; i < 50; ++i) LOG(INFO) << "while the disk is full " << std::string(200, 'z');
  unlink((small + "/filler").c_str());
  // Space is back: lines reach the file again (tried once a second).
  bool resumed = false;
  for (int i = 0; i < 1000 && !resumed; ++i) {
    LOG(INFO) << "after space came back";
    resumed = ReadFile(file).find("after space came back") != std::string::npos;
    if (!resumed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(resumed);
  const std::string text = ReadFile(file);
  const size_t at = text.find("after space came back");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.rfind('\n', at), text.rfind("[I] [", at) - 1) << "the resumed line starts a line";
  VELK::sLog::CloseLogFile();
  umount2(small.c_str(), MNT_DETACH);
}

TEST(LogRotation, BackupFolderOnAnotherFileSystem) {
  if (!InMountNamespace()) GTEST_SKIP() << "needs its own mount namespace (log_mount_ns.sh)";
  const std::string other = Root() + "/other";
  std::string why;
  if (!MountTmpfs(other, "16m", &why)) VELK_SKIP_OR_FAIL("no tmpfs can be mounted here: " + why);
  // The move itself: copied, never over an existing file, source removed.
  const std::string from = Root() + "/exdev_source.log";
  WriteFile(from, "moved across");
  WriteFile(other + "/taken.log", "kept");
  EXPECT_EQ(VELK::sLog::files::MoveIfClosed(from, other + "/taken.log"), EEXIST);
  EXPECT_EQ(ReadFile(other + "/taken.log"), "kept");
  EXPECT_EQ(VELK::sLog::files::MoveIfClosed(from, other + "/moved.log"), 0);
  EXPECT_EQ(ReadFile(other + "/moved.log"), "moved across");
  EXPECT_FALSE(testutil::Exists(from));

  // Full files of a long run go there too.
  const std::string logs = Root() + "/exdev/logs", backup = other + "/backup/";
  UseFolders(logs, backup, 0);
  LogMegabytes(2.5);  // two full files
  size_t moved = 0;
  for (const std::string& n : List(backup)) moved += n.rfind("RotationTest", 0) == 0;
  EXPECT_EQ(moved, 2u);
  EXPECT_EQ(List(logs).size(), 1u) << "only the current file stays";
  VELK::sLog::CloseLogFile();
  umount2(other.c_str(), MNT_DETACH);
}

}  // namespace
