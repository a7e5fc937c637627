// Named and unnamed events within one process and across processes.
#include "platform/named_event.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>
#include <vector>

#include "VELKLog/tests/test_util.h"

using platform::NamedEvent;

namespace {

class NamedEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    setenv("VELK_GLOBAL_RUNTIME_DIR", (dir_ / "global").c_str(), 1);
  }
  testutil::TempDir dir_;
};

// Children that open the event, wait on it and report on a pipe.
struct Waiters {
  Waiters(const std::string& name, int count) {
    if (pipe(fds) != 0) abort();
    int ready[2];
    if (pipe(ready) != 0) abort();
    for (int i = 0; i < count; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        NamedEvent ev;
        if (!ev.Open(name)) _exit(2);
        char r = 'r';
        if (write(ready[1], &r, 1) != 1) _exit(3);
        if (ev.Wait(NamedEvent::kInfinite) == NamedEvent::kWaitObject0) {
          char c = 'w';
          if (write(fds[1], &c, 1) != 1) _exit(3);
        }
        pause();
        _exit(0);
      }
      pids.push_back(pid);
    }
    close(ready[1]);
    for (int i = 0; i < count; ++i) {
      char r;
      if (read(ready[0], &r, 1) != 1) abort();
    }
    close(ready[0]);
  }
  ~Waiters() {
    for (pid_t p : pids) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    close(fds[0]);
    close(fds[1]);
  }
  void ReadOne() {
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
  }
  int fds[2];
  std::vector<pid_t> pids;
};

TEST_F(NamedEventTest, AutoAndManualResetInOneProcess) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    NamedEvent autoEv, manual;
    ASSERT_TRUE(autoEv.Create(named ? "auto" : "", NamedEvent::Kind::kAutoReset, false));
    ASSERT_TRUE(manual.Create(named ? "manual" : "", NamedEvent::Kind::kManualReset, true));
    EXPECT_EQ(autoEv.Wait(0), NamedEvent::kWaitTimeout);
    EXPECT_EQ(autoEv.Wait(30), 258u);
    EXPECT_TRUE(autoEv.Set());
    EXPECT_EQ(autoEv.Wait(0), 0u);
    EXPECT_EQ(autoEv.Wait(0), 258u);  // one wait got through
    EXPECT_EQ(manual.Wait(0), 0u);
    EXPECT_EQ(manual.Wait(0), 0u);  // stays signalled
    EXPECT_TRUE(manual.Reset());
    EXPECT_EQ(manual.Wait(0), 258u);
    // A Set from another thread releases a waiting thread.
    std::thread t([&] { autoEv.Set(); });
    EXPECT_EQ(autoEv.Wait(NamedEvent::kInfinite), 0u);
    t.join();
  }
}

TEST_F(NamedEventTest, OpenCreateAndSharedState) {
  NamedEvent none;
  EXPECT_FALSE(none.Open("missing"));
  EXPECT_FALSE(none.Set());
  EXPECT_FALSE(none.Reset());
  EXPECT_EQ(none.Wait(0), NamedEvent::kWaitFailed);
  EXPECT_FALSE(NamedEvent::Exists("missing"));
  // Probing names nobody created leaves nothing behind (a stream sender
  // picks the names of the events it asks us to open).
  for (int i = 0; i < 50; ++i) {
    const std::string name = "Global\\velk_udt_seq:0000beef-" + std::to_string(1000 + i);
    EXPECT_FALSE(none.Open(name));
    EXPECT_FALSE(NamedEvent::Exists(name));
  }
  EXPECT_TRUE(testutil::List(dir_ / "global").empty());

  NamedEvent a, b, c;
  ASSERT_TRUE(a.Create("Global\\velk_udt_seq:0000abcd-0001", NamedEvent::Kind::kAutoReset, false));
  EXPECT_FALSE(a.AlreadyExisted());
  // A second create opens the same event; its kind and state stay.
  ASSERT_TRUE(b.Create("Global\\velk_udt_seq:0000abcd-0001", NamedEvent::Kind::kManualReset, true));
  EXPECT_TRUE(b.AlreadyExisted());
  EXPECT_EQ(b.Wait(0), 258u);
  ASSERT_TRUE(c.Open("Global\\velk_udt_seq:0000abcd-0001"));
  EXPECT_TRUE(c.Set());
  EXPECT_EQ(a.Wait(0), 0u);
  EXPECT_EQ(b.Wait(0), 258u);
  EXPECT_TRUE(NamedEvent::Exists("Global\\velk_udt_seq:0000abcd-0001"));
  a.Close();
  b.Close();
  EXPECT_TRUE(NamedEvent::Exists("Global\\velk_udt_seq:0000abcd-0001"));
  c.Close();
  EXPECT_FALSE(NamedEvent::Exists("Global\\velk_udt_seq:0000abcd-0001"));

  // Rights: private objects for the owner, global ones for everybody.
  NamedEvent priv;
  ASSERT_TRUE(priv.Create("velk_vframe_event_2025_05_19", NamedEvent::Kind::kAutoReset, false));
  struct stat st;
  ASSERT_EQ(stat(platform::NamedObjectDir("x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((platform::NamedObjectDir("x") + "/velk_vframe_event_2025_05_19.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ / "global").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
}

TEST_F(NamedEventTest, AcrossProcesses) {
  NamedEvent autoEv, manual;
  ASSERT_TRUE(autoEv.Create("xp_auto", NamedEvent::Kind::kAutoReset, false));
  ASSERT_TRUE(manual.Create("xp_manual", NamedEvent::Kind::kManualReset, false));
  {
    // Each Set of an auto-reset event lets exactly one waiter through.
    Waiters w("xp_auto", 3);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(autoEv.Set());
      w.ReadOne();
      EXPECT_EQ(autoEv.Wait(0), 258u);
    }
  }
  {
    // A manual-reset event lets every waiter through.
    Waiters w("xp_manual", 3);
    ASSERT_TRUE(manual.Set());
    for (int i = 0; i < 3; ++i) w.ReadOne();
    EXPECT_EQ(manual.Wait(0), 0u);
  }
}

TEST_F(NamedEventTest, KilledHolderFreesTheName) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    NamedEvent ev;
    if (!ev.Create("single", NamedEvent::Kind::kAutoReset, false)) _exit(2);
    char r = 'r';
    if (write(ready[1], &r, 1) != 1) _exit(3);
    pause();
    _exit(0);
  }
  char r;
  ASSERT_EQ(read(ready[0], &r, 1), 1);
  EXPECT_TRUE(NamedEvent::Exists("single"));
  NamedEvent other;
  ASSERT_TRUE(other.Create("single", NamedEvent::Kind::kAutoReset, false));
  EXPECT_TRUE(other.AlreadyExisted());
  other.Close();
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_FALSE(NamedEvent::Exists("single"));
  NamedEvent again;
  EXPECT_FALSE(again.Open("single"));
  ASSERT_TRUE(again.Create("single", NamedEvent::Kind::kAutoReset, false));
  EXPECT_FALSE(again.AlreadyExisted());
  EXPECT_EQ(again.Wait(0), 258u);
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
