// CAutoEvent and CMenualEvent shared between processes: which waiters a Set
// releases, the time-out code, and a name freed by the death of its holder.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ROVAREV/src/subsystem/event/AutoEvent.h"
#include "VELKLog/log.h"
#include "platform/named_event.h"
#include "platform/process.h"
#include "platform/tests/temp_dir.h"
#include "tests/support/gtest_support.h"

using VELK::sSubSystem::CAutoEvent;
using VELK::sSubSystem::CMenualEvent;
using namespace std::chrono_literals;

namespace {

std::string g_self;

// Child modes:
//   --wait NAME MS   opens the event, signals NAME.ready, waits; exits with
//                    the wait's result (0 or 258 → 0 or 2), 3 when it cannot open.
//   --hold NAME      creates a manual-reset event and sleeps until killed.
int ChildMain(int argc, char** argv) {
  std::string mode = argv[1];
  if (mode == "--wait" && argc == 4) {
    CAutoEvent event(argv[2], FALSE, false);
    if (!event.IsValid()) return 3;
    CMenualEvent ready(std::string(argv[2]) + ".ready", FALSE, true);
    ready.Set();
    DWORD r = event.Wait(static_cast<DWORD>(std::atoi(argv[3])));
    return r == WAIT_OBJECT_0 ? 0 : r == WAIT_TIMEOUT ? 2 : 4;
  }
  if (mode == "--hold" && argc == 3) {
    CMenualEvent event(argv[2], FALSE, true);
    if (!event.IsValid()) return 3;
    CMenualEvent ready(std::string(argv[2]) + ".ready", FALSE, true);
    ready.Set();
    for (;;) pause();
  }
  return 5;
}

pid_t StartChild(const std::vector<std::string>& args) {
  velk::platform::SpawnOptions o;
  o.argv = {g_self};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return velk::platform::SpawnProcess(o);
}

std::string UniqueName(const char* base) {
  return std::string(base) + "_" + std::to_string(getpid());
}

class Events : public velk_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The runtime folder must be this user's alone to be used.
    run_ = dir_ + "/run";
    ASSERT_EQ(mkdir(run_.c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", run_.c_str(), 1);
    setenv("VELK_GLOBAL_RUNTIME_DIR", (dir_ + "/global").c_str(), 1);
  }
  // Starts `n` waiting children and returns once all of them are waiting
  // (or about to: each sets its ready flag right before it waits).
  std::vector<pid_t> StartWaiters(const std::string& name, int n, int wait_ms) {
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
      CMenualEvent ready(name + ".ready", FALSE, true);
      pid_t pid = StartChild({"--wait", name, std::to_string(wait_ms)});
      EXPECT_NE(pid, 0);
      EXPECT_EQ(ready.Wait(60000), WAIT_OBJECT_0);
      ready.Reset();
      pids.push_back(pid);
    }
    return pids;
  }
  static int Reap(pid_t pid) {
    int code = -1;
    EXPECT_EQ(velk::platform::WaitChild(pid, 120000, &code), velk::platform::ChildWait::kExited);
    return code;
  }
  std::string run_;
};

TEST_F(Events, AutoResetReleasesExactlyOneOfTwoProcesses) {
  const std::string name = UniqueName("velk_auto");
  CAutoEvent event(name, FALSE, true);
  ASSERT_TRUE(event.IsValid());
  // The waiters time out after a while; one Set must release exactly one.
  auto pids = StartWaiters(name, 2, 3000);
  ASSERT_TRUE(event.Set());
  int released = 0, timed_out = 0;
  for (pid_t pid : pids) {
    int code = Reap(pid);
    if (code == 0) ++released;
    if (code == 2) ++timed_out;
  }
  EXPECT_EQ(released, 1);
  EXPECT_EQ(timed_out, 1);
}

TEST_F(Events, ManualResetReleasesAllUntilReset) {
  const std::string name = UniqueName("velk_manual");
  CMenualEvent event(name, FALSE, true);
  ASSERT_TRUE(event.IsValid());
  auto pids = StartWaiters(name, 2, 60000);
  ASSERT_TRUE(event.Set());
  for (pid_t pid : pids) EXPECT_EQ(Reap(pid), 0);
  // Still set: a later wait passes at once, until Reset.
  EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0);
  ASSERT_TRUE(event.Reset());
  EXPECT_EQ(event.Wait(50), WAIT_TIMEOUT);
}

TEST_F(Events, SameNameSharedTimeoutAndOpenOnly) {
  const std::string name = UniqueName("velk_shared");
  CAutoEvent missing(name, FALSE, false);
  EXPECT_FALSE(missing.IsValid());
  EXPECT_FALSE(missing.Set());
  EXPECT_FALSE(missing.Reset());
  EXPECT_EQ(missing.Wait(0), WAIT_FAILED);

  CAutoEvent a(name, FALSE, true), b(name, FALSE, true);
  ASSERT_TRUE(a.IsValid() && b.IsValid());
  EXPECT_EQ(b.Wait(100), WAIT_TIMEOUT);
  ASSERT_TRUE(a.Set());
  EXPECT_EQ(b.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(b.Wait(0), WAIT_TIMEOUT);  // auto-reset: consumed

  // Unnamed events are private to their object.
  CMenualEvent stop;
  ASSERT_TRUE(stop.IsValid());
  EXPECT_EQ(stop.Wait(0), WAIT_TIMEOUT);
  stop.Set();
  EXPECT_EQ(stop.Wait(INFINITE), WAIT_OBJECT_0);
}

// Every file of the object's directory and the directory itself.
std::vector<std::pair<std::string, mode_t>> Modes(const std::string& dir) {
  std::vector<std::pair<std::string, mode_t>> out;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) out.emplace_back(dir, st.st_mode & 07777);
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      if (stat((dir + "/" + n).c_str(), &st) == 0) out.emplace_back(n, st.st_mode & 07777);
    }
    closedir(d);
  }
  return out;
}

TEST_F(Events, PrivateToTheUserUnlessGlobal) {
  const std::string name = UniqueName("velk_private");
  CAutoEvent priv(name, FALSE, true);
  ASSERT_TRUE(priv.IsValid());
  auto modes = Modes(platform::NamedObjectDir(name));
  ASSERT_GE(modes.size(), 2u);
  EXPECT_EQ(modes[0].second, 0700u);
  for (size_t i = 1; i < modes.size(); ++i) EXPECT_EQ(modes[i].second, 0600u) << modes[i].first;

  const std::string global = "Global\\" + UniqueName("velk_global");
  CAutoEvent shared(global, FALSE, true);
  ASSERT_TRUE(shared.IsValid());
  modes = Modes(platform::NamedObjectDir(global));
  ASSERT_GE(modes.size(), 2u);
  EXPECT_EQ(modes[0].second, 01777u);
  for (size_t i = 1; i < modes.size(); ++i) EXPECT_EQ(modes[i].second, 0666u) << modes[i].first;
}

// A folder of named objects that others may enter is refused: no event,
// and a line that names the folder and why, held to a few lines however many
// attempts a peer's datagrams cause.
TEST_F(Events, RefusedFolderIsLogged) {
  const std::string folder = run_ + "/velk-objects";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  const std::string name = UniqueName("velk_refused");
  VELK::sLog::Flags().encrypt = false;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 50; ++i) {
    CAutoEvent event(name, FALSE, i % 2 == 0);
    EXPECT_FALSE(event.IsValid());
  }
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "event " + name + " not available: named objects folder " + folder +
                           " refused: mode 0755 lets group or others in";
  size_t lines = 0;
  for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 5u) << err;
  EXPECT_TRUE(std::filesystem::is_empty(folder)) << "nothing made in the refused folder";
}

TEST_F(Events, KilledHolderFreesTheName) {
  const std::string name = UniqueName("velk_holder");
  CMenualEvent ready(name + ".ready", FALSE, true);
  pid_t holder = StartChild({"--hold", name});
  ASSERT_NE(holder, 0);
  ASSERT_EQ(ready.Wait(60000), WAIT_OBJECT_0);
  {
    CAutoEvent opened(name, FALSE, false);
    EXPECT_TRUE(opened.IsValid());
  }
  ASSERT_EQ(kill(holder, SIGKILL), 0);
  EXPECT_EQ(Reap(holder), 128 + SIGKILL);
  CAutoEvent after(name, FALSE, false);
  EXPECT_FALSE(after.IsValid());
  // A new holder starts fresh with its own kind and state.
  CAutoEvent fresh(name, FALSE, true);
  ASSERT_TRUE(fresh.IsValid());
  EXPECT_EQ(fresh.Wait(0), WAIT_TIMEOUT);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strncmp(argv[1], "--", 2) == 0 && std::strcmp(argv[1], "--gtest") != 0 &&
      std::strncmp(argv[1], "--gtest_", 8) != 0)
    return ChildMain(argc, argv);
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  g_self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : argv[0];
  ::testing::InitGoogleTest(&argc, argv);
  return velk_test::RunAllTests();
}
