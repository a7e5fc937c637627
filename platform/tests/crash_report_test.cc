// Crash reports written from the signal handler, in child processes.
#include "platform/crash_report.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <regex>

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

TEST(CrashReport, SegfaultWritesReportFileAndChunksThenDies) {
  testutil::TempDir dir;
  const std::string chunks = dir / "chunks";
  const int status = CrashChild(dir / "App%P-%D-%T-%I.dmp.log", chunks, true, [] {
    volatile int* p = nullptr;
    *p = 1;
  });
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

TEST(CrashReport, AbortIsReported) {
  testutil::TempDir dir;
  const int status = CrashChild("", dir / "chunks", false, [] { abort(); });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_NE(testutil::ReadFile(dir / "chunks").find("chunk:*** SIGABRT"), std::string::npos);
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
