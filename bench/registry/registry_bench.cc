// Time from a value write in one process to its change notification in
// another (the OOBE watch: the goal is well under 200 ms), and plain write
// and read rates of the store.
//
//   registry_bench [rounds]      (uses a temporary $VELK_ROOT)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/registry.h"

using namespace velk::platform;
using Clock = std::chrono::steady_clock;

namespace {

const char* kKey = "SYSTEM\\CurrentControlSet\\Control\\Panelhost";

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<size_t>(p * (v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  char tmpl[] = "/tmp/velk_regbench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  setenv("VELK_ROOT", tmpl, 1);
  RegistryWriteDword(RegHive::kCurrentUser, kKey, "oobe_status", 1);

  // Writer: a child process that writes when the parent asks through a pipe.
  int ask[2];
  if (pipe(ask)) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(ask[1]);
    char c;
    uint32_t v = 0;
    while (read(ask[0], &c, 1) == 1)
      RegistryWriteDword(RegHive::kCurrentUser, kKey, "oobe_status", v ^= 1);
    _exit(0);
  }
  close(ask[0]);

  RegistryKeyWatch watch;
  if (watch.Open(RegHive::kCurrentUser, "system\\currentcontrolset\\control\\PANELHOST") !=
      RegStatus::kOk)
    return 1;
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    if (write(ask[1], "w", 1) != 1) break;
    if (watch.Wait(5000) != RegistryKeyWatch::kChanged) {
      std::printf("notification lost in round %d\n", i);
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  close(ask[1]);
  waitpid(child, nullptr, 0);
  std::printf("write->notify across processes: n=%zu p50=%.3f ms p99=%.3f ms max=%.3f ms\n",
              ms.size(), Percentile(ms, 0.5), Percentile(ms, 0.99), Percentile(ms, 1.0));

  auto t0 = Clock::now();
  const int kWrites = 2000;
  for (int i = 0; i < kWrites; ++i)
    RegistryWriteDword(RegHive::kCurrentUser, kKey, "v" + std::to_string(i % 50), i);
  auto t1 = Clock::now();
  uint32_t v;
  for (int i = 0; i < kWrites; ++i)
    RegistryReadDword(RegHive::kCurrentUser, kKey, "v" + std::to_string(i % 50), &v);
  auto t2 = Clock::now();
  std::printf("writes: %.0f/s  reads: %.0f/s\n",
              kWrites / std::chrono::duration<double>(t1 - t0).count(),
              kWrites / std::chrono::duration<double>(t2 - t1).count());
  std::system((std::string("rm -rf ") + tmpl).c_str());
  return 0;
}
