// Links that another user (nobody) plants on the bridge's log paths inside
// its state root, in a folder given to that user: none is followed. The
// folders they name keep their modes and files, no file of that user's is
// moved in, and no log of ours is written into that user's folder. A root
// that another user can change stops Bridge_Init before anything is made.
// Every test runs in a process of its own (fresh process-wide state).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Ferrylink/tests/bridge_library.h"
#include "Ferrylink/tests/test_support.h"
#include "tests/support/gtest_support.h"
#include "tests/support/other_user.h"

namespace ferrylink_test {
namespace {

void Folder(const std::string& path, mode_t mode, uid_t uid = 0) {
  ASSERT_TRUE(velk_test::MakeFolderOf(path, mode, uid)) << path << ": " << strerror(errno);
}

using velk_test::ModeOf;

// Standard error of `action`.
template <typename F>
std::string CaptureStderr(const std::string& file, F action) {
  fflush(stderr);
  const int saved = dup(2);
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(fd, 2);
  close(fd);
  action();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return velk_test::ReadFile(file);
}

class BridgeLogLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FirstBridgeUseInProcess()) GTEST_SKIP() << kNeedsOwnProcess;
    if (geteuid() != 0) VELK_SKIP_OR_FAIL("needs root: another user (nobody) plants the links");
    setenv("VELK_FERRYLINK_UDP_PORT", std::to_string(FreePort(SOCK_DGRAM)).c_str(), 1);
    setenv("VELK_FERRYLINK_LOCAL_PORT", "0", 1);
    ASSERT_TRUE(lib_.Load()) << lib_.error;
    // Root's folder of old logs, named by the links (ten bridge logs that a
    // pruning to eight would thin), and a folder of nobody's with a log.
    victim_ = root_.path() + "/victim";
    theirs_ = root_.path() + "/theirs";
    Folder(victim_, 0755);
    Folder(victim_ + "/log", 0755);
    for (int i = 0; i < 10; ++i) {
      const std::string file = victim_ + "/log/bridge_2020-01-0" + std::to_string(i) + ".log";
      velk_test::WriteFile(file, "root's");
      chmod(file.c_str(), 0644);
    }
    Folder(theirs_, 0777, 65534);
    velk_test::WriteFile(theirs_ + "/bridge_theirs.log", "nobody's");
    ASSERT_EQ(chown((theirs_ + "/bridge_theirs.log").c_str(), 65534, 65534), 0);
  }

  void StartBridge() {
    ASSERT_TRUE(peer_.Start());
    root_.WriteConfig("127.0.0.1", peer_.port());
    EXPECT_EQ(lib_.Init(), 0);
    ASSERT_TRUE(peer_.WaitKind("ACCEPT")) << peer_.History();
  }

  void ExpectVictimsUnchanged() {
    EXPECT_EQ(ModeOf(victim_), 0755u);
    EXPECT_EQ(ModeOf(victim_ + "/log"), 0755u);
    const std::vector<std::string> logs = velk_test::SortedNames(victim_ + "/log");
    EXPECT_EQ(logs.size(), 10u) << ::testing::PrintToString(logs);
    for (const std::string& name : logs) EXPECT_EQ(ModeOf(victim_ + "/log/" + name), 0644u) << name;
    EXPECT_EQ(ModeOf(theirs_), 0777u);
    EXPECT_EQ(velk_test::SortedNames(theirs_), std::vector<std::string>{"bridge_theirs.log"});
  }

  TestRoot root_;
  BridgePeer peer_;
  BridgeLibrary lib_;
  std::string victim_, theirs_;
};

// ProgramData is nobody's, who links velk_temp to root's folder and the
// current-log folder to a folder of its own.
TEST_F(BridgeLogLinksTest, LinksInTheMiddleOfTheLogPathsAreNotFollowed) {
  const std::string program_data = root_.path() + "/ProgramData";
  Folder(program_data, 0755, 65534);
  const std::string victim = victim_, theirs = theirs_;
  velk_test::OtherUser nobody(program_data, [&](int fd) {
    return symlinkat(victim.c_str(), fd, "velk_temp") == 0 && symlinkat(theirs.c_str(), fd, "PANELHOST") == 0;
  });
  ASSERT_TRUE(nobody.ok());
  StartBridge();
  EXPECT_EQ(lib_.UnInit(), 0);
  ExpectVictimsUnchanged();
}

// velk_temp is nobody's, who links the backup folder to root's folder.
TEST_F(BridgeLogLinksTest, LinkAtTheBackupFolderIsNotFollowed) {
  const std::string program_data = root_.path() + "/ProgramData";
  Folder(program_data, 0755, 65534);
  const std::string victim_log = victim_ + "/log";
  velk_test::OtherUser nobody(program_data, [&](int fd) {
    return mkdirat(fd, "velk_temp", 0777) == 0 && fchmodat(fd, "velk_temp", 0777, 0) == 0 &&
           symlinkat(victim_log.c_str(), fd, "velk_temp/log") == 0;
  });
  ASSERT_TRUE(nobody.ok());
  // A log of an earlier run that would be moved to the backup folder.
  Folder(program_data + "/PANELHOST", 0700);
  velk_test::WriteFile(program_data + "/PANELHOST/bridge_2021-01-01.log", "earlier");
  StartBridge();
  EXPECT_EQ(lib_.UnInit(), 0);
  ExpectVictimsUnchanged();
  EXPECT_TRUE(std::filesystem::exists(program_data + "/PANELHOST/bridge_2021-01-01.log"));
}

// The root lies in a folder that others can change: Bridge_Init fails with
// one line and makes nothing, whatever links were planted below.
TEST_F(BridgeLogLinksTest, RootThatOthersCanChangeFailsTheStart) {
  const struct {
    const char* name;
    mode_t mode;
    uid_t owner;
    const char* why;
  } parents[] = {
      {"nobody's folder", 0755, 65534, "is owned by uid 65534, not by uid 0"},
      {"root's folder open to all", 0777, 0, "has mode 0777, which lets group or others write"},
      {"root's folder open to its group", 0775, 0, "has mode 0775, which lets group or others write"},
  };
  for (size_t i = 0; i < std::size(parents); ++i) {
    SCOPED_TRACE(parents[i].name);
    const std::string holder = root_.path() + "/holder" + std::to_string(i), state = holder + "/state";
    Folder(holder, parents[i].mode, parents[i].owner);
    Folder(state, 0755);
    Folder(state + "/ProgramData", 0755);
    ASSERT_EQ(symlink(victim_.c_str(), (state + "/ProgramData/velk_temp").c_str()), 0);
    ASSERT_EQ(symlink(theirs_.c_str(), (state + "/ProgramData/PANELHOST").c_str()), 0);
    setenv("VELK_ROOT", state.c_str(), 1);
    int rc = 0;
    const std::string err = CaptureStderr(root_.path() + "/err", [&] { rc = lib_.Init(); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, "VELK_ROOT " + state + " not used: " + holder + " " + parents[i].why + "\n");
    ExpectVictimsUnchanged();
    EXPECT_EQ(velk_test::SortedNames(state + "/ProgramData"), (std::vector<std::string>{"PANELHOST", "velk_temp"}));
  }
  setenv("VELK_ROOT", root_.path().c_str(), 1);
}

// The root's path passes through a link to a folder that is not there yet:
// Bridge_Init fails with one line, and when nobody makes that folder later
// (open to all), nothing of ours is made or written in it.
TEST_F(BridgeLogLinksTest, RootThroughALinkToAFolderNotMadeYetFailsTheStart) {
  const std::string tmp = root_.path() + "/tmp", later = tmp + "/later", link = root_.path() + "/dang";
  Folder(tmp, 01777);
  ASSERT_EQ(symlink(later.c_str(), link.c_str()), 0);
  const std::string state = link + "/velk";
  setenv("VELK_ROOT", state.c_str(), 1);
  const std::string line = "VELK_ROOT " + state + " not used: " + link + " is a link to " + later +
                           ", which does not exist\n";
  int rc = 0;
  EXPECT_EQ(CaptureStderr(root_.path() + "/err", [&] { rc = lib_.Init(); }), line);
  EXPECT_EQ(rc, -1);
  velk_test::OtherUser nobody(tmp, [](int fd) { return mkdirat(fd, "later", 0777) == 0 && fchmodat(fd, "later", 0777, 0) == 0; });
  ASSERT_TRUE(nobody.ok());
  EXPECT_EQ(CaptureStderr(root_.path() + "/err", [&] { rc = lib_.Init(); }), line);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(velk_test::SortedNames(later), std::vector<std::string>{});
  EXPECT_EQ(ModeOf(later), 0777u);
  ExpectVictimsUnchanged();
  setenv("VELK_ROOT", root_.path().c_str(), 1);
}

}  // namespace
}  // namespace ferrylink_test
