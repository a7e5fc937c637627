// Time from a value write in one process to its change notification in
// another (the OOBE watch: the goal is well under 200 ms), and plain write
// and read rates of the store.
//
//   registry_bench [rounds]      (uses a temporary $VELK_ROOT)
//
// The anchor, in the same run and measured the same way: the child writes a
// plain file (open, write, close) and the parent waits for inotify's
// IN_CLOSE_WRITE on its folder. The last line is machine-readable:
//   RESULT registry write_to_notify_p50 <ms> ms anchor=<ms> lost=<n>
// A lost notification makes the run fail.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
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

// Runs `rounds` of: ask the child (through a pipe) to write, wait for the
// notification. `wait` returns false when none came within 5 s. Returns the
// times in ms; `lost` counts the rounds without a notification.
template <typename Write, typename Wait>
std::vector<double> Rounds(int rounds, Write write_in_child, Wait wait, int* lost) {
  int ask[2];
  if (pipe(ask)) return {};
  pid_t child = fork();
  if (child == 0) {
    close(ask[1]);
    char c;
    uint32_t v = 0;
    while (read(ask[0], &c, 1) == 1) write_in_child(v ^= 1);
    _exit(0);
  }
  close(ask[0]);
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    if (write(ask[1], "w", 1) != 1) break;
    if (!wait()) {
      std::printf("notification lost in round %d\n", i);
      *lost = rounds - i;
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  close(ask[1]);
  waitpid(child, nullptr, 0);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  char tmpl[] = "/tmp/velk_regbench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  setenv("VELK_ROOT", tmpl, 1);
  RegistryWriteDword(RegHive::kCurrentUser, kKey, "oobe_status", 1);

  // Writer: a child process that writes when the parent asks. The store and
  // the anchor (a plain file and inotify) take turns in four blocks, so a
  // change of the machine's load touches both alike.
  RegistryKeyWatch watch;
  if (watch.Open(RegHive::kCurrentUser, "system\\currentcontrolset\\control\\PANELHOST") !=
      RegStatus::kOk)
    return 1;
  const std::string plain_dir = std::string(tmpl) + "/plain";
  const std::string plain_file = plain_dir + "/value";
  mkdir(plain_dir.c_str(), 0700);
  const int in = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(in, plain_dir.c_str(), IN_CLOSE_WRITE);
  int lost = 0, anchor_lost = 0;
  std::vector<double> ms, anchor;
  const int kBlocks = 4;
  for (int block = 0; block < kBlocks && lost == 0 && anchor_lost == 0; ++block) {
    const int n = std::max(1, rounds / kBlocks);
    const std::vector<double> store = Rounds(
        n, [](uint32_t v) { RegistryWriteDword(RegHive::kCurrentUser, kKey, "oobe_status", v); },
        [&] { return watch.Wait(5000) == RegistryKeyWatch::kChanged; }, &lost);
    ms.insert(ms.end(), store.begin(), store.end());
    const std::vector<double> plain = Rounds(
        n,
        [&](uint32_t v) {
          const int fd = open(plain_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          if (fd < 0 || write(fd, &v, sizeof v) != sizeof v) _exit(1);
          close(fd);
        },
        [&] {
          pollfd p{in, POLLIN, 0};
          if (poll(&p, 1, 5000) != 1) return false;
          char buf[4096];
          return read(in, buf, sizeof buf) > 0;
        },
        &anchor_lost);
    anchor.insert(anchor.end(), plain.begin(), plain.end());
  }
  close(in);
  std::printf("write->notify across processes: n=%zu p50=%.3f ms p99=%.3f ms max=%.3f ms\n",
              ms.size(), Percentile(ms, 0.5), Percentile(ms, 0.99), Percentile(ms, 1.0));
  std::printf("anchor, plain file write->inotify: n=%zu p50=%.3f ms p99=%.3f ms max=%.3f ms\n",
              anchor.size(), Percentile(anchor, 0.5), Percentile(anchor, 0.99), Percentile(anchor, 1.0));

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
  std::printf("RESULT registry write_to_notify_p50 %.3f ms anchor=%.3f lost=%d\n", Percentile(ms, 0.5),
              Percentile(anchor, 0.5), lost);
  return lost == 0 && anchor_lost == 0 ? 0 : 1;
}
