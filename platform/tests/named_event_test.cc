// Named and unnamed events within one process and across processes.
#include "platform/named_event.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "VELKLog/tests/test_util.h"
#include "platform/crash_report.h"
#include "tests/support/gtest_support.h"
#include "tests/support/other_user.h"

using platform::NamedEvent;
using velk_test::MakeFileAt;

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

// What the objects' folders hold, for the refusal cases: per path its type,
// mode, owner and content (a folder: its entries).
std::string Describe(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) {
    struct stat st;
    out += p + ": ";
    if (lstat(p.c_str(), &st) != 0) {
      out += "missing\n";
      continue;
    }
    out += std::to_string(st.st_mode) + " uid " + std::to_string(st.st_uid);
    if (S_ISREG(st.st_mode)) out += " \"" + testutil::ReadFile(p) + "\"";
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = readlink(p.c_str(), target, sizeof target);
      out += " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (S_ISDIR(st.st_mode))
      for (const std::string& e : testutil::List(p)) out += " [" + e + "]";
    out += "\n";
  }
  return out;
}

// One refusal case: `prepare` lays out the runtime folder `run` (its
// private objects folder is run/velk-objects, the shared one run/global) and
// returns the paths that must stay as they are.
struct RefusalCase {
  const char* what;
  const char* name;
  const char* refused;  // words of the refusal line
  std::function<std::vector<std::string>(const std::string& run)> prepare;
};

class NamedEventRefusalTest : public NamedEventTest {
 protected:
  void Run(const RefusalCase& c, int index) {
    SCOPED_TRACE(c.what);
    const std::string run = dir_ / ("case" + std::to_string(index));
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("VELK_GLOBAL_RUNTIME_DIR", (run + "/global").c_str(), 1);
    const std::vector<std::string> watched = c.prepare(run);
    if (HasFatalFailure()) return;
    const std::string before = Describe(watched);

    NamedEvent ev;
    EXPECT_FALSE(ev.Create(c.name, NamedEvent::Kind::kManualReset, false));
    EXPECT_FALSE(ev.IsOpen());
    EXPECT_THAT(ev.refused(), ::testing::HasSubstr(c.refused));
    EXPECT_THAT(ev.refused(), ::testing::HasSubstr(run));
    EXPECT_FALSE(ev.Set());
    NamedEvent opened;
    EXPECT_FALSE(opened.Open(c.name));
    EXPECT_FALSE(NamedEvent::Exists(c.name));
    EXPECT_EQ(Describe(watched), before);
  }
};

// A target outside the objects' folders that a link points at.
std::string Victim(const std::string& run) {
  const std::string victim = run + "/victim";
  testutil::WriteFile(victim, "keep me");
  chmod(victim.c_str(), 0644);
  return victim;
}

std::function<std::vector<std::string>(const std::string&)> LinkInPlaceOf(const char* folder,
                                                                          std::vector<const char*> files) {
  return [folder, files](const std::string& run) {
    const std::string dir = run + "/" + folder;
    mkdir(dir.c_str(), 0700);
    const std::string victim = Victim(run);
    std::vector<std::string> watched{victim};
    for (const char* f : files) {
      const std::string link = dir + "/ev" + f;
      EXPECT_EQ(symlink(victim.c_str(), link.c_str()), 0) << link;
      watched.push_back(link);
    }
    return watched;
  };
}

TEST_F(NamedEventRefusalTest, LinksAndOpenFoldersAreRefused) {
  const std::vector<RefusalCase> cases = {
      {"objects folder open to group and others", "ev", "mode 0755 lets group or others in",
       [](const std::string& run) {
         const std::string dir = run + "/velk-objects";
         EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
         chmod(dir.c_str(), 0755);
         return std::vector<std::string>{dir};
       }},
      {"objects folder is a link to a folder of ours", "ev", "a link, not a folder",
       [](const std::string& run) {
         const std::string real = run + "/real";
         EXPECT_EQ(mkdir(real.c_str(), 0700), 0);
         EXPECT_EQ(symlink(real.c_str(), (run + "/velk-objects").c_str()), 0);
         return std::vector<std::string>{real, run + "/velk-objects"};
       }},
      {"lock file is a link", "ev", "ev.lock refused: a link", LinkInPlaceOf("velk-objects", {".lock"})},
      {"state file is a link", "ev", "ev.state refused: a link", LinkInPlaceOf("velk-objects", {".state"})},
      {"guard file is a link", "ev", "ev.guard refused: a link", LinkInPlaceOf("velk-objects", {".guard"})},
      {"all three files link to one file", "ev", "refused: a link",
       LinkInPlaceOf("velk-objects", {".lock", ".state", ".guard"})},
      {"shared folder: lock file is a link", "Global\\ev", "ev.lock refused: a link",
       LinkInPlaceOf("global", {".lock"})},
      {"shared folder: state file is a link", "Global\\ev", "ev.state refused: a link",
       LinkInPlaceOf("global", {".state"})},
      {"shared folder: guard file is a link", "Global\\ev", "ev.guard refused: a link",
       LinkInPlaceOf("global", {".guard"})},
      {"a folder in place of the state file", "ev", "ev.state refused: not a regular file",
       [](const std::string& run) {
         const std::string dir = run + "/velk-objects";
         EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
         EXPECT_EQ(mkdir((dir + "/ev.state").c_str(), 0700), 0);
         return std::vector<std::string>{dir + "/ev.state"};
       }},
  };
  for (size_t i = 0; i < cases.size(); ++i) Run(cases[i], static_cast<int>(i));
}

// Runs `fn` in a child process as nobody (uid and gid 65534) with `dir` open
// as the descriptor it gets; true when it returned true.
bool AsNobody(const std::string& dir, const std::function<bool(int dir_fd)>& fn) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(fn(fd) ? 0 : 1);
  }
  close(fd);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The private folder is ours, but nobody left a file in it (while it was
// open to others).
std::function<std::vector<std::string>(const std::string&)> FileOfAnotherUser(const char* file) {
  return [file](const std::string& run) {
    const std::string dir = run + "/velk-objects";
    EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
    chmod(dir.c_str(), 0777);
    EXPECT_TRUE(AsNobody(dir, [file](int fd) {
      const int f = openat(fd, file, O_RDWR | O_CREAT | O_EXCL, 0666);
      return f >= 0 && write(f, "theirs", 6) == 6 && close(f) == 0;
    }));
    chmod(dir.c_str(), 0700);
    return std::vector<std::string>{dir + "/" + file};
  };
}

TEST_F(NamedEventRefusalTest, AnotherUsersFolderOrFileIsRefused) {
  if (geteuid() != 0) VELK_SKIP_OR_FAIL("needs root to act as another user (nobody)");
  const std::vector<RefusalCase> cases = {
      {"objects folder made by another user", "ev", "owned by uid 65534, not by uid 0",
       [](const std::string& run) {
         chmod(run.c_str(), 0777);
         EXPECT_TRUE(AsNobody(run, [](int fd) { return mkdirat(fd, "velk-objects", 0700) == 0; }));
         chmod(run.c_str(), 0700);
         return std::vector<std::string>{run + "/velk-objects"};
       }},
      {"state file made by another user", "ev", "ev.state refused: owned by uid 65534",
       FileOfAnotherUser("ev.state")},
      {"lock file made by another user", "ev", "ev.lock refused: owned by uid 65534", FileOfAnotherUser("ev.lock")},
  };
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  for (size_t i = 0; i < cases.size(); ++i) Run(cases[i], static_cast<int>(i));

  // The shared folder keeps every user's files: an event another user made
  // there is taken, as before.
  const std::string run = dir_ / "shared";
  ASSERT_EQ(mkdir(run.c_str(), 0777), 0);
  chmod(run.c_str(), 0777);
  setenv("VELK_GLOBAL_RUNTIME_DIR", (run + "/global").c_str(), 1);
  ASSERT_TRUE(AsNobody(run, [](int fd) {
    if (fchdir(fd) != 0) return false;
    setenv("VELK_GLOBAL_RUNTIME_DIR", "global", 1);
    NamedEvent theirs;
    return theirs.Create("Global\\shared", NamedEvent::Kind::kAutoReset, false);
  }));
  struct stat st;
  ASSERT_EQ(stat((run + "/global/shared.state").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  NamedEvent ours;
  EXPECT_TRUE(ours.Create("Global\\shared", NamedEvent::Kind::kAutoReset, false));
  EXPECT_TRUE(ours.refused().empty());
  EXPECT_TRUE(ours.Set());
  EXPECT_EQ(ours.Wait(0), NamedEvent::kWaitObject0);
}

// A private objects folder of another user, which we may not even enter, is
// refused for whose it is.
TEST_F(NamedEventRefusalTest, AnotherUsersFolderWeMayNotEnterIsRefusedAsTheirs) {
  if (geteuid() != 0) VELK_SKIP_OR_FAIL("needs root to act as another user (nobody)");
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  const std::string run = dir_ / "nobodys-run";
  ASSERT_TRUE(velk_test::MakeFolderOf(run, 0700, 65534));
  ASSERT_TRUE(velk_test::MakeFolderOf(run + "/velk-objects", 0700, 0));
  const std::string line =
      "named objects folder " + run + "/velk-objects refused: owned by uid 0, not by uid 65534";
  const std::string got = run + "/refused";
  EXPECT_TRUE(AsNobody(run, [&](int fd) {
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    NamedEvent ev;
    if (ev.Create("ev", NamedEvent::Kind::kManualReset, false)) return false;
    const int out = openat(fd, "refused", O_WRONLY | O_CREAT | O_EXCL, 0600);
    const bool written = out >= 0 && write(out, ev.refused().data(), ev.refused().size()) ==
                                         static_cast<ssize_t>(ev.refused().size());
    return close(out) == 0 && written;
  }));
  EXPECT_EQ(testutil::ReadFile(got), line);
  EXPECT_EQ(velk_test::SortedNames(run + "/velk-objects"), std::vector<std::string>{});
}

// One case of the shared folder: what another user laid out for the name
// "Global\ev", and what this process then gets.
struct SharedCase {
  const char* what;
  velk_test::OtherUser::Step setup;
  const char* refused;  // words of the refusal line; null: the event is had
};

class SharedFolderTest : public NamedEventTest {
 protected:
  void SetUp() override {
    NamedEventTest::SetUp();
    // nobody passes through the test's folder into the shared one.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  }
  // A fresh shared folder (mode 1777) for one case.
  std::string SharedFolder(int index) {
    const std::string dir = dir_ / ("shared" + std::to_string(index));
    EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
    chmod(dir.c_str(), 01777);
    setenv("VELK_GLOBAL_RUNTIME_DIR", dir.c_str(), 1);
    return dir;
  }
};

#define VELK_NEEDS_ROOT() \
  if (geteuid() != 0) VELK_SKIP_OR_FAIL("needs root to act as another user (nobody)")

// A name's files in the shared folder are used only as this code makes
// them: every refusal comes back at once, and the folder still serves other
// names.
TEST_F(SharedFolderTest, HostileFilesOfAnotherUser) {
  VELK_NEEDS_ROOT();
  const std::vector<SharedCase> cases = {
      {"empty state, the name held (shared lock on the lock file)",
       [](int d) {
         return MakeFileAt(d, "ev.lock", 0, LOCK_SH) && MakeFileAt(d, "ev.guard", 0) && MakeFileAt(d, "ev.state", 0);
       },
       "ev.state refused: size 0 bytes, not 8"},
      {"short state, the name held",
       [](int d) { return MakeFileAt(d, "ev.lock", 0, LOCK_SH) && MakeFileAt(d, "ev.state", 4); },
       "ev.state refused: size 4 bytes, not 8"},
      {"long state, the name held",
       [](int d) { return MakeFileAt(d, "ev.lock", 0, LOCK_SH) && MakeFileAt(d, "ev.state", 4096); },
       "ev.state refused: size 4096 bytes, not 8"},
      {"short state, the name not held",
       [](int d) { return MakeFileAt(d, "ev.lock", 0) && MakeFileAt(d, "ev.state", 4); },
       "ev.state refused: size 4 bytes, not 8"},
      {"guard held for ever",
       [](int d) { return MakeFileAt(d, "ev.lock", 0) && MakeFileAt(d, "ev.guard", 0, LOCK_EX); },
       "ev.guard refused: locked by another process for more than 50 ms"},
      {"lock held exclusively for ever",
       [](int d) { return MakeFileAt(d, "ev.lock", 0, LOCK_EX) && MakeFileAt(d, "ev.state", 8); },
       "ev.lock refused: locked by another process for more than 50 ms"},
      // A file of this process's size is taken (the shared folder keeps every
      // user's files), but its mode stays as its owner set it.
      {"empty state, the name not held: sized and used",
       [](int d) { return MakeFileAt(d, "ev.lock", 0, 0, 0644) && MakeFileAt(d, "ev.state", 0, 0, 0644); }, nullptr},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const SharedCase& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string dir = SharedFolder(static_cast<int>(i));
    velk_test::OtherUser other(dir, c.setup);
    ASSERT_TRUE(other.ok());
    const auto start = std::chrono::steady_clock::now();
    NamedEvent created, opened;
    const bool had = created.Create("Global\\ev", NamedEvent::Kind::kAutoReset, false);
    EXPECT_EQ(had, c.refused == nullptr) << created.refused();
    if (c.refused) {
      EXPECT_FALSE(created.IsOpen());
      EXPECT_THAT(created.refused(), ::testing::HasSubstr(c.refused));
      EXPECT_THAT(created.refused(), ::testing::HasSubstr(dir));
      EXPECT_FALSE(opened.Open("Global\\ev"));
      EXPECT_FALSE(created.Set());
      EXPECT_EQ(created.Wait(0), NamedEvent::kWaitFailed);
    } else {
      EXPECT_TRUE(created.Set());
      ASSERT_TRUE(opened.Open("Global\\ev"));
      EXPECT_EQ(opened.Wait(0), NamedEvent::kWaitObject0);
      struct stat st;
      for (const char* f : {"/ev.lock", "/ev.state"}) {
        ASSERT_EQ(stat((dir + f).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u) << f;
        EXPECT_EQ(st.st_uid, 65534u) << f;
      }
    }
    // No wait without bound: the two attempts together took the bounded
    // retries, not the time-out of the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    NamedEvent good;
    ASSERT_TRUE(good.Create("Global\\good", NamedEvent::Kind::kAutoReset, false)) << good.refused();
    EXPECT_TRUE(good.Set());
    EXPECT_EQ(good.Wait(0), NamedEvent::kWaitObject0);
  }
}

// A hard link in the shared folder to a file of ours is refused in place of
// each of the name's files; the file it names keeps its content and mode.
TEST_F(SharedFolderTest, HardLinksAreRefused) {
  VELK_NEEDS_ROOT();
  const std::string victim = dir_ / "victim";
  int index = 0;
  for (const char* file : {"ev.lock", "ev.guard", "ev.state"}) {
    SCOPED_TRACE(file);
    const std::string dir = SharedFolder(index++);
    testutil::WriteFile(victim, "root's own");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    ASSERT_EQ(link(victim.c_str(), (dir + "/" + file).c_str()), 0);
    NamedEvent ev;
    EXPECT_FALSE(ev.Create("Global\\ev", NamedEvent::Kind::kAutoReset, true));
    EXPECT_THAT(ev.refused(), ::testing::HasSubstr(std::string(file) + " refused: 2 links, not 1"));
    EXPECT_FALSE(ev.Set());
    EXPECT_EQ(testutil::ReadFile(victim), "root's own");
    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(unlink(victim.c_str()), 0);
  }
}

// Another user cuts the state file short while this process has it mapped:
// the process goes on, and every later use of that event fails cleanly,
// also a wait that was asleep when the file was cut.
TEST_F(SharedFolderTest, StateCutShortWhileMapped) {
  VELK_NEEDS_ROOT();
  const std::string dir = SharedFolder(0);
  velk_test::OtherUser other(
      dir,
      [](int d) {
        if (fchdir(d) != 0) return false;
        setenv("VELK_GLOBAL_RUNTIME_DIR", ".", 1);
        static NamedEvent theirs;  // held while the process lives
        return theirs.Create("Global\\cut", NamedEvent::Kind::kManualReset, false);
      },
      [](int d) {
        const int fd = openat(d, "cut.state", O_RDWR);
        return fd >= 0 && ftruncate(fd, 0) == 0 && close(fd) == 0;
      });
  ASSERT_TRUE(other.ok());
  NamedEvent ev, waiting;
  ASSERT_TRUE(ev.Open("Global\\cut")) << ev.refused();
  ASSERT_TRUE(waiting.Create("Global\\cut", NamedEvent::Kind::kAutoReset, false));
  EXPECT_TRUE(waiting.AlreadyExisted());
  EXPECT_TRUE(ev.Set());
  EXPECT_EQ(waiting.Wait(0), NamedEvent::kWaitObject0);
  EXPECT_TRUE(ev.Reset());
  uint32_t waited = 0;
  std::thread sleeper([&] { waited = waiting.Wait(NamedEvent::kInfinite); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // most likely asleep by now
  ASSERT_TRUE(other.Poke());
  EXPECT_FALSE(ev.Set());
  EXPECT_FALSE(ev.Reset());
  EXPECT_EQ(ev.Wait(0), NamedEvent::kWaitFailed);
  EXPECT_EQ(ev.Wait(NamedEvent::kInfinite), NamedEvent::kWaitFailed);
  sleeper.join();
  EXPECT_EQ(waited, NamedEvent::kWaitFailed);
  ev.Close();
  waiting.Close();
  NamedEvent good;
  ASSERT_TRUE(good.Create("Global\\good", NamedEvent::Kind::kAutoReset, false));
  EXPECT_TRUE(good.Set());
  EXPECT_EQ(good.Wait(0), NamedEvent::kWaitObject0);
}

// Where the crash report handler stands beside the handler that saves a
// process from a shared state file cut short; or SIGBUS ignored or left to
// its default (also installed with SA_SIGINFO, where the disposition is no
// function to call either) and no report handler.
enum class ReportHandler { kNone, kBefore, kAfter, kIgnored, kIgnoredWithInfo, kDefaultWithInfo, kBeforeTermIgnored };

bool Ignored(ReportHandler order) {
  return order == ReportHandler::kIgnored || order == ReportHandler::kIgnoredWithInfo;
}

int g_report_fd = -1;
void ReportChunk(const char* data, size_t length, void*) {
  if (write(g_report_fd, data, length) < 0 || write(g_report_fd, "\n", 1) < 0) _exit(5);
}

// Cuts the state file of a shared name short and uses the event: the use
// fails and the process goes on.
bool CutAndUse(const std::string& dir, NamedEvent& ev, const char* file) {
  const int fd = open((dir + "/" + file).c_str(), O_RDWR);
  return fd >= 0 && ftruncate(fd, 0) == 0 && close(fd) == 0 && !ev.Set() &&
         ev.Wait(NamedEvent::kInfinite) == NamedEvent::kWaitFailed;
}

// A mapping of a file cut short that is no event's: a real fault.
__attribute__((noinline)) void RealBusError(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ftruncate(fd, 4096) != 0) _exit(6);
  auto* p = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (p == MAP_FAILED || ftruncate(fd, 0) != 0) _exit(6);
  p[0] = 1;
}

TEST_F(NamedEventTest, CutStateBesideTheCrashReportHandler) {
  const std::string shared = dir_ / "global";
  for (const ReportHandler order : {ReportHandler::kNone, ReportHandler::kBefore, ReportHandler::kAfter,
                                    ReportHandler::kIgnored, ReportHandler::kIgnoredWithInfo,
                                    ReportHandler::kDefaultWithInfo, ReportHandler::kBeforeTermIgnored}) {
    SCOPED_TRACE(static_cast<int>(order));
    const std::string report = dir_ / ("report" + std::to_string(static_cast<int>(order)));
    const pid_t pid = fork();
    if (pid == 0) {
      g_report_fd = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      platform::crash::Options o;
      o.writer = &ReportChunk;
      // With SIGTERM ignored before a report that would take it.
      const bool term_ignored = order == ReportHandler::kBeforeTermIgnored;
      if (term_ignored) signal(SIGTERM, SIG_IGN);
      o.handle_sigterm = term_ignored;
      if ((order == ReportHandler::kBefore || term_ignored) && !platform::crash::Install(o)) _exit(4);
      if (order == ReportHandler::kIgnored) signal(SIGBUS, SIG_IGN);
      if (order == ReportHandler::kIgnoredWithInfo || order == ReportHandler::kDefaultWithInfo) {
        struct sigaction earlier {};
        earlier.sa_handler = order == ReportHandler::kIgnoredWithInfo ? SIG_IGN : SIG_DFL;
        earlier.sa_flags = SA_SIGINFO;
        sigemptyset(&earlier.sa_mask);
        if (sigaction(SIGBUS, &earlier, nullptr) != 0) _exit(4);
      }
      NamedEvent first, second;
      if (!first.Create("Global\\first", NamedEvent::Kind::kAutoReset, false)) _exit(7);
      if (order == ReportHandler::kAfter && !platform::crash::Install(o)) _exit(4);
      // The next shared event puts the saving handler back on top.
      if (!second.Create("Global\\second", NamedEvent::Kind::kAutoReset, false)) _exit(7);
      if (!CutAndUse(shared, first, "first.state") || !CutAndUse(shared, second, "second.state")) _exit(8);
      if (write(g_report_fd, "survived\n", 9) != 9) _exit(5);
      // A SIGBUS sent while it is ignored stays ignored; a fault is not.
      if (Ignored(order) && (raise(SIGBUS) != 0 || write(g_report_fd, "ignored\n", 8) != 8)) _exit(9);
      if (term_ignored && (raise(SIGTERM) != 0 || write(g_report_fd, "term ignored\n", 13) != 13)) _exit(9);
      RealBusError(dir_ / "real");
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::string text = testutil::ReadFile(report);
    ASSERT_EQ(text.rfind("survived\n", 0), 0u) << text << " status " << status;
    // A real fault still ends the process, reported once when a report
    // handler is installed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;  // the sanitizer's report
#else
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGBUS);
#endif
    const size_t first = text.find("*** SIGBUS");
    if (Ignored(order)) {
      EXPECT_EQ(text, "survived\nignored\n");
    }
    if (order == ReportHandler::kBeforeTermIgnored) {
      EXPECT_EQ(text.rfind("survived\nterm ignored\n", 0), 0u) << text;
      EXPECT_EQ(text.find("SIGTERM"), std::string::npos) << text;
    }
    if (order != ReportHandler::kBefore && order != ReportHandler::kAfter && order != ReportHandler::kBeforeTermIgnored) {
      EXPECT_EQ(first, std::string::npos) << text;
    } else {
      ASSERT_NE(first, std::string::npos) << text;
      EXPECT_EQ(text.find("*** SIGBUS", first + 1), std::string::npos) << text;
    }
  }
}

// Runs `body` in a child process with a mount namespace of its own, so
// that what it mounts is seen by nobody else and goes with it; returns what
// the body reports, or "skip: <why>" when no such namespace can be made.
std::string InOwnMountNamespace(const std::function<std::string()>& body) {
  int report[2];
  if (pipe(report) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    std::string text;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      text = std::string("skip: no mount namespace: ") + strerror(errno);
    else
      text = body();
    if (write(report[1], text.data(), text.size()) < 0) _exit(3);
    _exit(0);
  }
  close(report[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(report[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child ended with status " + std::to_string(status) + ": " + text;
  return text;
}

// Root started without $XDG_RUNTIME_DIR (sudo, pkexec) keeps its objects in
// /run/velk-0, where only root can make a folder. Another user who made
// /dev/shm/velk-0 first (a folder with a link to a file of root's where a
// state file would go, or a link to a folder of their own) changes nothing:
// the objects work, and what they laid out stays as it is. With fresh
// /dev/shm and /run in a mount namespace of the test's own, so the
// machine's real folders are never touched.
TEST_F(NamedEventRefusalTest, RootsFallbackFolderIsRootsAlone) {
  if (geteuid() != 0) VELK_SKIP_OR_FAIL("needs root for a mount namespace and to act as another user (nobody)");
  const std::string victim = dir_ / "victim";
  testutil::WriteFile(victim, "root's own");
  ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
  const std::string name = "_PanelhostSwitchyard_20250725_";
  struct Case {
    const char* what;
    std::function<bool(int shm_fd)> plant;
  };
  const std::vector<Case> cases = {
      {"a folder of nobody with a link in it",
       [&](int fd) {
         return mkdirat(fd, "velk-0", 0777) == 0 &&
                symlinkat(victim.c_str(), fd, ("velk-0/" + name + ".state").c_str()) == 0;
       }},
      {"a link to a folder of nobody",
       [](int fd) { return mkdirat(fd, "theirs", 0777) == 0 && symlinkat("theirs", fd, "velk-0") == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = InOwnMountNamespace([&]() -> std::string {
      if (mount("velk-test", "/dev/shm", "tmpfs", 0, "mode=1777") != 0 ||
          mount("velk-test", "/run", "tmpfs", 0, "mode=0755") != 0)
        return std::string("skip: no tmpfs: ") + strerror(errno);
      unsetenv("XDG_RUNTIME_DIR");
      const std::string dir = platform::NamedObjectDir(name);
      if (dir != "/run/velk-0") return "fallback folder is " + dir;
      if (!AsNobody("/dev/shm", c.plant)) return "nobody could not lay out the folder";
      const std::string before = Describe({"/dev/shm", "/dev/shm/velk-0"});
      NamedEvent ev, opened;
      if (!ev.Create(name, NamedEvent::Kind::kManualReset, false)) return "not made: " + ev.refused();
      if (!opened.Open(name) || !opened.Set() || ev.Wait(0) != NamedEvent::kWaitObject0) return "not shared";
      struct stat st;
      if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 07777) != 0700)
        return "folder " + Describe({dir});
      const std::string after = Describe({"/dev/shm", "/dev/shm/velk-0"});
      return after == before ? "works" : "changed:\n" + before + "to\n" + after;
    });
    if (text.rfind("skip: ", 0) == 0) VELK_SKIP_OR_FAIL(text.substr(6));
    EXPECT_EQ(text, "works");
  }
  EXPECT_EQ(testutil::ReadFile(victim), "root's own");
  struct stat st;
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Any user can fill the shared memory that holds the objects' folders. On a
// full one an object whose pages cannot be reserved cannot be made or
// opened: one line says so, and no write ends the process with SIGBUS. An
// object made before keeps working (its pages are reserved), and once room
// is freed the same calls work. As root (to fill it as nobody), on a small
// tmpfs in a mount namespace of the test's own.
TEST_F(NamedEventTest, FullSharedMemory) {
  if (geteuid() != 0) VELK_SKIP_OR_FAIL("needs root for a mount namespace and to act as another user (nobody)");
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);  // nobody passes through to the tmpfs
  const std::string shm = dir_ / "shm";
  ASSERT_EQ(mkdir(shm.c_str(), 0700), 0);
  const std::string run = shm + "/run", global = shm + "/global";
  const std::string text = InOwnMountNamespace([&]() -> std::string {
    if (mount("velk-test", shm.c_str(), "tmpfs", 0, "size=256k,mode=1777") != 0)
      return std::string("skip: no tmpfs: ") + strerror(errno);
    if (mkdir(run.c_str(), 0700) != 0 || mkdir(global.c_str(), 0700) != 0 || chmod(global.c_str(), 01777) != 0)
      return "no folders";
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("VELK_GLOBAL_RUNTIME_DIR", global.c_str(), 1);
    NamedEvent held, held_shared;
    if (!held.Create("held", NamedEvent::Kind::kAutoReset, false) ||
        !held_shared.Create("Global\\held", NamedEvent::Kind::kAutoReset, false))
      return "not made while there is room";
    // A name that nobody holds, its state file sized but no page of it
    // taken.
    velk_test::OtherUser theirs(global, [](int d) {
      return MakeFileAt(d, "sparse.lock", 0, LOCK_SH) && MakeFileAt(d, "sparse.guard", 0) &&
             MakeFileAt(d, "sparse.state", 8);
    });
    // nobody fills the tmpfs, and frees it when poked.
    velk_test::OtherUser filler(
        shm,
        [](int d) {
          const int f = openat(d, "fill", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
          static const char page[4096] = {};
          while (f >= 0 && write(f, page, sizeof page) > 0) {
          }
          return f >= 0 && errno == ENOSPC && close(f) == 0;
        },
        [](int d) { return unlinkat(d, "fill", 0) == 0; });
    if (!theirs.ok() || !filler.ok()) return "nobody could not lay out the tmpfs";
    std::string out;
    auto round = [&](const char* when) {
      const auto said = [&](const char* what, bool ok, const NamedEvent& ev) {
        out += std::string(when) + " " + what + (ok ? ": works" : ": " + ev.refused()) + "\n";
      };
      NamedEvent fresh, fresh_shared, sparse, opened, opened_shared;
      said("new private", fresh.Create("fresh", NamedEvent::Kind::kAutoReset, false) && fresh.Set(), fresh);
      said("new shared", fresh_shared.Create("Global\\fresh", NamedEvent::Kind::kAutoReset, false), fresh_shared);
      said("unreserved shared", sparse.Open("Global\\sparse") && sparse.Set(), sparse);
      said("held private",
           opened.Open("held") && opened.Set() && held.Wait(0) == NamedEvent::kWaitObject0, opened);
      said("held shared",
           opened_shared.Open("Global\\held") && opened_shared.Set() &&
               held_shared.Wait(0) == NamedEvent::kWaitObject0,
           opened_shared);
    };
    round("full:");
    if (!filler.Poke()) return "nobody could not free the tmpfs";
    round("freed:");
    return out;
  });
  if (text.rfind("skip: ", 0) == 0) VELK_SKIP_OR_FAIL(text.substr(6));
  const std::string no_room = " cannot be made: No space left on device";
  EXPECT_EQ(text, "full: new private: named object file " + run + "/velk-objects/fresh.state" + no_room + "\n" +
                      "full: new shared: named object file " + global + "/fresh.state" + no_room + "\n" +
                      "full: unreserved shared: named object file " + global + "/sparse.state" + no_room + "\n" +
                      "full: held private: works\n"
                      "full: held shared: works\n"
                      "freed: new private: works\n"
                      "freed: new shared: works\n"
                      "freed: unreserved shared: works\n"
                      "freed: held private: works\n"
                      "freed: held shared: works\n");
}

}  // namespace
