// Log lines per second written to a file by one module, plain and
// scrambled, from one thread and from four.
//   velk_log_bench [--benchmark_filter=...]
// Files go to a fresh folder under $TMPDIR (or /tmp), removed at the end.
//
// The anchor, in the same run: the same lines (the same prefix of time,
// thread and place, the same text) written with buffered stdio to one file,
// nothing else. The last lines are machine-readable:
//   RESULT logging.<case> lines <lines/s> lines/s anchor=<lines/s>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "VELKLog/log.h"
#include "bench/support/result_collector.h"

namespace {

std::string g_dir;
FILE* g_plain = nullptr;

void LogLines(benchmark::State& state) {
  VELK::sLog::Flags().encrypt = state.range(0) != 0;
  const std::string text(100, 'x');
  int64_t n = 0;
  for (auto _ : state) {
    LOG(INFO) << text << ' ' << n++;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) ? "scrambled" : "plain");
}
BENCHMARK(LogLines)->Arg(0)->Arg(1);
BENCHMARK(LogLines)->Arg(0)->Arg(1)->Threads(4);

// The anchor: "I1213 00:42:00.123456 12345 log_bench.cc:40] xxx... n".
void PlainLines(benchmark::State& state) {
  const std::string text(100, 'x');
  const long tid = static_cast<long>(gettid());
  int64_t n = 0;
  char line[256];
  for (auto _ : state) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    tm t;
    localtime_r(&tv.tv_sec, &t);
    const int len = snprintf(line, sizeof line, "I%02d%02d %02d:%02d:%02d.%06ld %5ld %s:%d] %s %lld\n", t.tm_mon + 1,
                             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<long>(tv.tv_usec), tid,
                             "log_bench.cc", __LINE__, text.c_str(), static_cast<long long>(n++));
    fwrite(line, 1, static_cast<size_t>(len), g_plain);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("anchor");
}
BENCHMARK(PlainLines);
BENCHMARK(PlainLines)->Threads(4);

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = getenv("TMPDIR");
  std::string tpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/velk-log-bench-XXXXXX";
  g_dir = mkdtemp(tpl.data());
  setenv("XDG_RUNTIME_DIR", g_dir.c_str(), 1);
  auto& f = VELK::sLog::Flags();
  f.max_log_size = 8;
  f.log_backup_dir = g_dir + "/backup";
  f.logbufsecs = 0;
  VELK::sLog::InitGoogleLogging("VELK_DAEMON");
  VELK::sLog::SetLogDestination(google::GLOG_INFO, g_dir + "/bench");
  VELK::sLog::SetLogFilenameExtension(".log");
  g_plain = fopen((g_dir + "/plain.log").c_str(), "w");
  benchmark::Initialize(&argc, argv);
  ResultCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  VELK::sLog::CloseLogFile();
  fclose(g_plain);
  const struct {
    const char* name;
    const char* run;
    const char* anchor;
  } cases[] = {
      {"plain_1_thread", "LogLines/0", "PlainLines"},
      {"scrambled_1_thread", "LogLines/1", "PlainLines"},
      {"plain_4_threads", "LogLines/0/threads:4", "PlainLines/threads:4"},
      {"scrambled_4_threads", "LogLines/1/threads:4", "PlainLines/threads:4"},
  };
  for (const auto& c : cases) {
    const double lines = collector.Counter(c.run, "items_per_second");
    const double anchor = collector.Counter(c.anchor, "items_per_second");
    if (lines > 0 && anchor > 0) printf("\nRESULT logging.%s lines %.0f lines/s anchor=%.0f\n", c.name, lines, anchor);
  }
  const std::string rm = "rm -rf '" + g_dir + "'";
  return system(rm.c_str()) == 0 ? 0 : 1;
}
