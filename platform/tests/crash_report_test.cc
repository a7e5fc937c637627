// Crash reports written from the signal handler, in child processes.
#include "platform/crash_report.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/mman.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "VELKLog/tests/test_util.h"

namespace {

int g_marker_fd = -1;
void PreviousHandler(int) {
  if (write(g_marker_fd, "previous\n", 9) != 9) _exit(5);
}

void Chunk(const char* data, size_t len, void* ctx) {
  int fd = *static_cast<int*>(ctx);
  if (write(fd, "chunk:", 6) < 0 || write(fd, data, len) < 0 || write(fd, "\n", 1) < 0) _exit(5);
}

// Runs `crash` in a child with the report installed; returns its status.
template <typename F>
int CrashChild(const std::string& tpl, const std::string& chunks, bool previous, F crash) {
  pid_t pid = fork();
  if (pid == 0) {
    static int chunk_fd = open(chunks.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (previous) {
      g_marker_fd = open((chunks + ".previous").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      signal(SIGSEGV, &PreviousHandler);
      signal(SIGABRT, &PreviousHandler);
    }
    platform::crash::Options o;
    o.file_template = tpl;
    o.writer = &Chunk;
    o.writer_context = &chunk_fd;
    if (!platform::crash::Install(o)) _exit(4);
    crash();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// A store to address 0, left for the processor to fault on: the undefined
// behaviour checker of a sanitizer build would stop it first.
__attribute__((noinline, no_sanitize("null"))) void StoreToAddressZero() {
  volatile int* volatile address = nullptr;  // read at run time, so the store is made
  *address = 1;
}

TEST(CrashReport, SegfaultWritesReportFileAndChunksThenDies) {
  testutil::TempDir dir;
  const std::string chunks = dir / "chunks";
  const int status = CrashChild(dir / "App%P-%D-%T-%I.dmp.log", chunks, true, [] { StoreToAddressZero(); });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  auto names = testutil::List(dir.path());
  std::string report;
  for (const auto& n : names)
    if (n.rfind("App", 0) == 0) report = n;
  ASSERT_FALSE(report.empty()) << ::testing::PrintToString(names);
  EXPECT_TRUE(std::regex_match(report, std::regex(R"(App\d+-\d{8}-\d{6}-\d+\.dmp\.log)"))) << report;
  const std::string text = testutil::ReadFile(dir / report);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\*\*\* Aborted at \d+ \(unix time\))"))) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\n\*\*\* SIGSEGV \(@0x0\) received by PID \d+ \(TID \d+\))")));
  EXPECT_NE(text.find("\n    @ 0x"), std::string::npos);
  EXPECT_NE(text.find("\n*** /proc/self/maps ***\n"), std::string::npos);
  EXPECT_NE(text.find("[stack]"), std::string::npos);
  // The chunk writer saw the same lines; the program's own handler ran too.
  const std::string seen = testutil::ReadFile(chunks);
  EXPECT_NE(seen.find("chunk:*** SIGSEGV"), std::string::npos);
  EXPECT_EQ(testutil::ReadFile(chunks + ".previous"), "previous\n");
}

// The report is a new file of mode 0600 whatever the umask; a file or a
// link already at its name (it is foreseeable) is left as it is, and no
// report file is written through it.
TEST(CrashReport, ReportFileIsNewAndTheUsersAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::string& report, const std::string& other)> before;
    bool written;
  };
  const std::vector<Case> cases = {
      {"nothing at the name", [](const std::string&, const std::string&) {}, true},
      {"a file at the name", [](const std::string& report, const std::string&) {
         testutil::WriteFile(report, "planted");
         chmod(report.c_str(), 0666);
       }, false},
      {"a link at the name", [](const std::string& report, const std::string& other) {
         testutil::WriteFile(other, "planted");
         ASSERT_EQ(symlink(other.c_str(), report.c_str()), 0);
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string report = dir / "Fixed.dmp.log", other = dir / "other";
    c.before(report, other);
    const mode_t old = umask(0);
    const int status = CrashChild(report, dir / "chunks", false, [] { abort(); });
    umask(old);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The chunk writer gets the report either way.
    EXPECT_NE(testutil::ReadFile(dir / "chunks").find("chunk:*** SIGABRT"), std::string::npos);
    struct stat st;
    ASSERT_EQ(lstat(report.c_str(), &st), 0);
    if (c.written) {
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_NE(testutil::ReadFile(report).find("*** SIGABRT"), std::string::npos);
    } else {
      EXPECT_EQ(testutil::ReadFile(report), "planted");
      if (S_ISREG(st.st_mode)) {
        EXPECT_EQ(st.st_mode & 07777, 0666u);
      }
    }
  }
}

// The earlier action of the signal is a disposition, with or without
// SA_SIGINFO (SIG_IGN or SIG_DFL with that flag): it is no function to call.
// A fatal signal is reported and the process ends with the signal itself.
// A SIGTERM that was ignored before the report was installed stays ignored:
// no report, no end, and still ignored for the programs the process starts.
TEST(CrashReport, EarlierDispositionIsNoFunction) {
  struct Case {
    int sig;
    void (*disposition)(int);
    int flags;
    bool ends;
  };
  const Case cases[] = {
      {SIGBUS, SIG_IGN, SA_SIGINFO, true},  {SIGBUS, SIG_DFL, SA_SIGINFO, true},
      {SIGTERM, SIG_IGN, 0, false},         {SIGTERM, SIG_IGN, SA_SIGINFO, false},
      {SIGTERM, SIG_DFL, 0, true},          {SIGTERM, SIG_DFL, SA_SIGINFO, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.disposition == SIG_IGN ? " SIG_IGN" : " SIG_DFL") +
                 (c.flags ? " SA_SIGINFO" : ""));
    testutil::TempDir dir;
    const std::string chunks = dir / "chunks";
    const pid_t pid = fork();
    if (pid == 0) {
      static int chunk_fd = open(chunks.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      struct sigaction earlier {};
      earlier.sa_handler = c.disposition;
      earlier.sa_flags = c.flags;
      sigemptyset(&earlier.sa_mask);
      if (sigaction(c.sig, &earlier, nullptr) != 0) _exit(3);
      platform::crash::Options o;
      o.writer = &Chunk;
      o.writer_context = &chunk_fd;
      o.handle_sigterm = true;
      // A second target (as a second module adds one) changes nothing.
      if (!platform::crash::Install(o) || !platform::crash::Install(o)) _exit(4);
      raise(c.sig);
      // Still ignored, for a program started from here too.
      struct sigaction now {};
      if (sigaction(c.sig, nullptr, &now) != 0 || now.sa_handler != SIG_IGN) _exit(6);
#if defined(__SANITIZE_THREAD__)
      // ThreadSanitizer puts a handler of its own in the kernel for any
      // action with SA_SIGINFO, SIG_IGN too, so a program started from here
      // finds SIGTERM at its default there.
      if (c.flags & SA_SIGINFO) _exit(0);
#endif
      const int status = system("kill -TERM $$");
      _exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 7);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::string seen = testutil::ReadFile(chunks);
    if (c.ends) {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), c.sig);
      EXPECT_NE(seen.find(std::string("chunk:*** SIG") + sigabbrev_np(c.sig) + " "), std::string::npos) << seen;
      EXPECT_EQ(seen.find("*** SIGSEGV"), std::string::npos) << seen;
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(seen, "");
    }
  }
}

TEST(CrashReport, AbortIsReported) {
  testutil::TempDir dir;
  const int status = CrashChild("", dir / "chunks", false, [] { abort(); });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_NE(testutil::ReadFile(dir / "chunks").find("chunk:*** SIGABRT"), std::string::npos);
}

// Deep recursion that the compiler cannot fold away.
volatile bool g_deeper = true;
__attribute__((noinline)) int Recurse(int depth) {
  volatile char pad[256];
  pad[0] = static_cast<char>(depth);
  if (!g_deeper) return pad[0];
  return Recurse(depth + 1) + pad[0];
}

// A stack overflow on a thread other than the installing one is reported
// once that thread has its alternate stack.
TEST(CrashReport, StackOverflowOnAnotherThreadIsReported) {
  testutil::TempDir dir;
  // (With a handler of the program's own behind the report, as a sanitizer
  // would otherwise end the child its own way.)
  const int status = CrashChild(dir / "Deep-%P.dmp.log", dir / "chunks", true, [] {
    std::thread([] {
      platform::crash::EnsureAltStack();
      Recurse(0);
    }).join();
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_NE(testutil::ReadFile(dir / "chunks").find("chunk:*** SIGSEGV"), std::string::npos);
  EXPECT_EQ(testutil::ReadFile(dir / "chunks.previous"), "previous\n");
}

// The alternate stack is mapped, kept when the thread has one already, and
// unmapped when the thread ends.
TEST(CrashReport, AlternateStackPerThread) {
  constexpr size_t kSize = 64 * 1024;
  void* own = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(own, MAP_FAILED);
  void* given = nullptr;
  std::thread([&] {
    stack_t ss{};
    ss.ss_sp = own;
    ss.ss_size = kSize;
    ASSERT_EQ(sigaltstack(&ss, nullptr), 0);
    platform::crash::EnsureAltStack();
    stack_t now{};
    ASSERT_EQ(sigaltstack(nullptr, &now), 0);
    EXPECT_EQ(now.ss_sp, own);  // left in place
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }).join();
  std::thread([&] {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    platform::crash::EnsureAltStack();
    stack_t now{};
    ASSERT_EQ(sigaltstack(nullptr, &now), 0);
    EXPECT_FALSE(now.ss_flags & SS_DISABLE);
    EXPECT_GE(now.ss_size, kSize);
    given = now.ss_sp;
    // Page-aligned: a mapping of its own.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(given) % static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)), 0u);
  }).join();
  ASSERT_NE(given, nullptr);
  // Unmapped at the thread's end: the range is no mapping any more.
  unsigned char vec = 0;
  EXPECT_NE(mincore(given, 4096, &vec), 0);
  EXPECT_EQ(errno, ENOMEM);
  munmap(own, kSize);
}

// A crash loop leaves only the newest few reports of the program.
TEST(CrashReport, ReportsAreBounded) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "Other-1.dmp.log", "another program's report");
  for (int i = 0; i < 8; ++i) {
    const int status = CrashChild(dir / "Loop-%D-%T-%P-%I.dmp.log", dir / "chunks", false, [] { abort(); });
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  int reports = 0;
  for (const auto& n : testutil::List(dir.path())) reports += n.rfind("Loop-", 0) == 0;
  EXPECT_EQ(reports, platform::crash::Options{}.keep_reports);
  EXPECT_TRUE(std::filesystem::exists(dir / "Other-1.dmp.log"));
  // Pruning by hand keeps the newest.
  EXPECT_EQ(platform::crash::PruneReports(dir / "Loop-%D-%T-%P-%I.dmp.log", 1), reports - 1);
  reports = 0;
  for (const auto& n : testutil::List(dir.path())) reports += n.rfind("Loop-", 0) == 0;
  EXPECT_EQ(reports, 1);
}

TEST(CrashReport, FileTemplate) {
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(platform::crash::ExpandFileTemplate("a%Pb%%c%x"), "a" + pid + "b%c%x");
  EXPECT_TRUE(std::regex_match(platform::crash::ExpandFileTemplate("%D-%T"), std::regex(R"(\d{8}-\d{6})")));
  time_t now = time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char ymd[16];
  strftime(ymd, sizeof ymd, "%Y%m%d", &t);
  const auto lt = platform::crash::LocalTimeNow();
  char mine[16];
  snprintf(mine, sizeof mine, "%04d%02d%02d", lt.year, lt.month, lt.day);
  EXPECT_EQ(std::string(mine), ymd);  // (same day unless run across midnight)
}

}  // namespace
