// Log lines per second written to a file by one module, plain and
// scrambled, from one thread and from four.
//   velk_log_bench [--benchmark_filter=...]
// Files go to a fresh folder under $TMPDIR (or /tmp), removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "VELKLog/log.h"

namespace {

std::string g_dir;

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
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  VELK::sLog::CloseLogFile();
  const std::string rm = "rm -rf '" + g_dir + "'";
  return system(rm.c_str()) == 0 ? 0 : 1;
}
