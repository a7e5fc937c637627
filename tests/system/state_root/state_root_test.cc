// Switchyard, Upkeeper and Panelhost started with a VELK_ROOT that another
// user can change (it lies in a folder of that user's, or in root's folder
// open to all or to its group), where that user has planted links on the
// log paths: each stops at once with exit code 1 and the line that says
// why, and the folders the links name keep their modes and their files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/gtest_support.h"
#include "tests/support/other_user.h"
#include "tests/support/spawn_output.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

void Folder(const std::string& path, mode_t mode, uid_t uid = 0) {
  ASSERT_TRUE(velk_test::MakeFolderOf(path, mode, uid)) << path << ": " << strerror(errno);
}

using velk_test::ModeOf;

// Runs `exe` with `env` added, its output in one file; exit code and output.
std::pair<int, std::string> RunProgram(const std::string& exe, const std::map<std::string, std::string>& env,
                                       const std::string& dir) {
  std::vector<std::string> argv = {"env"};
  for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
  argv.push_back(exe);
  const std::string out_path = dir + "/out";
  const pid_t pid = velk_test::SpawnWithOutput(argv, dir, out_path);
  int code = -1;
  if (pid > 0 && velk::platform::WaitChild(pid, 120000, &code) != velk::platform::ChildWait::kExited) {
    velk::platform::KillOwnProcess(pid);
    velk::platform::WaitChild(pid, 60000, &code);
    ADD_FAILURE() << exe << " did not stop at its start";
  }
  return {code, velk_test::ReadFile(out_path)};
}

struct Program {
  const char* name;
  const char* exe;
};
const Program kPrograms[] = {{"Switchyard", SWITCHYARD_EXE}, {"Upkeeper", UPKEEPER_EXE}, {"Panelhost", PANELHOST_EXE}};

// The environment of a program started with `root` as its state root and a
// home of its own in `home`.
std::map<std::string, std::string> ProgramEnv(const std::string& root, const std::string& home) {
  return {{"VELK_ROOT", root},
          {"HOME", home},
          {"XDG_RUNTIME_DIR", home + "/run"},
          {"QT_QPA_PLATFORM", "offscreen"},
          {"GLOG_encrypt", "0"}};
}

TEST(StateRoot, RootThatOthersCanChangeStopsEveryProgram) {
  if (geteuid() != 0) VELK_SKIP_OR_FAIL("needs root: another user (nobody) owns and plants the folders");
  const struct {
    const char* name;
    mode_t mode;  // of the folder that holds the root
    uid_t owner;
    const char* why;  // after "<folder> "
  } parents[] = {
      {"nobody's folder", 0755, 65534, "is owned by uid 65534, not by uid 0"},
      {"root's folder open to all", 0777, 0, "has mode 0777, which lets group or others write"},
      {"root's folder open to its group", 0775, 0, "has mode 0775, which lets group or others write"},
  };
  for (const auto& parent : parents) {
    for (const auto& program : kPrograms) {
      SCOPED_TRACE(std::string(program.name) + " with its root in " + parent.name);
      velk_test::TempDir dir("velk_state_root");
      ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
      const std::string d = dir.path();
      // Root's folder with root's files, and a folder of nobody's with a
      // file of nobody's: what the planted links name.
      const std::string victim = d + "/victim", theirs = d + "/theirs";
      Folder(victim, 0755);
      for (int i = 0; i < 10; ++i) velk_test::WriteFile(victim + "/old" + std::to_string(i) + ".log", "root's");
      Folder(theirs, 0777, 65534);
      velk_test::WriteFile(theirs + "/Switchyard_planted.log", "nobody's");
      ASSERT_EQ(chown((theirs + "/Switchyard_planted.log").c_str(), 65534, 65534), 0);
      // The root, with the links in the middle of the log paths.
      const std::string holder = d + "/holder", root = holder + "/root";
      Folder(holder, parent.mode, parent.owner);
      Folder(root, 0755);
      Folder(root + "/ProgramData", 0755);
      ASSERT_EQ(symlink(victim.c_str(), (root + "/ProgramData/velk_temp").c_str()), 0);
      ASSERT_EQ(symlink(theirs.c_str(), (root + "/ProgramData/Panelhost").c_str()), 0);
      for (const char* link : {"/ProgramData/velk_temp", "/ProgramData/Panelhost"})
        ASSERT_EQ(lchown((root + link).c_str(), 65534, 65534), 0);
      const std::string home = d + "/home";
      Folder(home, 0700);
      Folder(home + "/run", 0700);
      const auto [code, out] = RunProgram(program.exe, ProgramEnv(root, home), home);
      EXPECT_EQ(code, 1) << out;
      EXPECT_NE(out.find("VELK_ROOT " + root + " not used: " + holder + " " + parent.why + "\n"), std::string::npos)
          << out;
      EXPECT_EQ(ModeOf(victim), 0755u);
      EXPECT_EQ(velk_test::SortedNames(victim).size(), 10u);
      EXPECT_EQ(ModeOf(theirs), 0777u);
      EXPECT_EQ(velk_test::SortedNames(theirs), std::vector<std::string>{"Switchyard_planted.log"});
      EXPECT_EQ(velk_test::SortedNames(root + "/ProgramData"), (std::vector<std::string>{"Panelhost", "velk_temp"}));
      EXPECT_EQ(velk_test::SortedNames(root), std::vector<std::string>{"ProgramData"});
    }
  }
}

// A root whose path passes through a link to a folder that is not there
// yet (in a sticky folder, where another user could make it later) stops
// every program at its start, and nothing is made where the link points.
TEST(StateRoot, RootThroughALinkToAFolderNotMadeYetStopsEveryProgram) {
  if (geteuid() != 0) VELK_SKIP_OR_FAIL("needs root: the folders are root's");
  for (const auto& program : kPrograms) {
    SCOPED_TRACE(program.name);
    velk_test::TempDir dir("velk_state_root");
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string d = dir.path(), tmp = d + "/tmp", later = tmp + "/later", link = d + "/dang";
    Folder(tmp, 01777);
    ASSERT_EQ(symlink(later.c_str(), link.c_str()), 0);
    const std::string home = d + "/home";
    Folder(home, 0700);
    Folder(home + "/run", 0700);
    const auto [code, out] = RunProgram(program.exe, ProgramEnv(link + "/velk", home), home);
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find("VELK_ROOT " + link + "/velk not used: " + link + " is a link to " + later +
                       ", which does not exist\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(velk_test::SortedNames(tmp), std::vector<std::string>{});
  }
}

}  // namespace
