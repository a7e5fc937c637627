// Switchyard's set-up path, timed end to end in network namespaces of its
// own (root only), with the real binaries and the simulated camera bar:
//   - arrival: from the bar's plug uevent to the first decoded picture in
//     the shared-memory block (Wirehub sees the bar, the heartbeat reports
//     the set-up, Wirehub starts Switchyard, the adapter script runs, the
//     plug-in decodes the stream the bar already sends);
//   - finish: from Wirehub's write of oobe_status 0 (after the bar ended its
//     set-up) to Switchyard's exit (the reset script runs first).
//
//   switchyard_bench [--rounds N]
//
// A round that loses its picture or whose Switchyard does not end with 200
// is reported and makes the benchmark exit 1. The last lines are
// machine-readable (medians; nothing plain does this job, so no anchor):
//   RESULT switchyard <metric> <ms> ms anchor=- lost=<rounds lost>
#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Streamlet/include/VFrameShm.h"
#include "platform/registry.h"
#include "tests/system/switchyard/switchyard_rig.h"

using namespace switchyard_rig;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The block's write sequence; 0 while the block does not exist.
uint32_t WriteSequence() {
  const std::string name = "/" + std::string(getenv("VELK_VFRAME_SHM_NAME"));
  int fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);  // a FIFO at the name holds nobody
  if (fd < 0) return 0;
  uint32_t seq = 0;
  void* p = mmap(nullptr, kVFrameBlockSize, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return 0;
  seq = __atomic_load_n(reinterpret_cast<const uint32_t*>(static_cast<const char*>(p) + 12441616), __ATOMIC_ACQUIRE);
  munmap(p, kVFrameBlockSize);
  return seq;
}

// Prints min, median and max; returns the median (0 without rounds).
double Summary(const char* what, std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  printf("%-8s min %8.1f ms   median %8.1f ms   max %8.1f ms   (%zu rounds)\n", what, v.front(), v[v.size() / 2],
         v.back(), v.size());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));

  Rig rig;
  const std::string why = rig.SetUp(DELIVERABLES_DIR);
  if (!why.empty()) {
    fprintf(stderr, "switchyard_bench: %s\n", why.c_str());
    return 2;
  }
  const std::string d = rig.dir();
  auto bridge = Start(d, "bridge", rig.dev(), {BRIDGE_PEER_EXE, "--listen", "192.168.42.11", "--port", "9211"});
  auto sender = Start(d, "sender", rig.dev(),
                      {STREAM_SENDER_EXE, "--file", rig.stream(), "--host", "192.168.42.100", "--port", "9111", "--fps",
                       "30", "--loop"});
  if (!bridge || !sender) {
    fprintf(stderr, "switchyard_bench: the peers did not start\n");
    return 2;
  }
  std::vector<double> arrival, finish;
  int lost = 0;
  for (int round = 1; round <= rounds; ++round) {
    // A fresh host and bar each round; the bar is plugged in once both run.
    RunCommand({"ip", "-n", rig.pc(), "address", "flush", "dev", "ncm0"});
    const std::string tag = std::to_string(round);
    // Each round's bar lives in folders of its own.
    for (const char* sub : {"sys", "dev"}) std::filesystem::create_directories(d + "/" + sub + tag);
    setenv("VELK_SYSFS_ROOT", (d + "/sys" + tag).c_str(), 1);
    setenv("VELK_DEV_ROOT", (d + "/dev" + tag).c_str(), 1);
    setenv("VELK_UEVENT_SOCKET", (d + "/uevent" + tag + ".sock").c_str(), 1);
    auto sim = Start(d, "sim" + tag, "", {DEVICE_SIM_EXE, "--kind", "camerabar", "--oobe", "--no-plug"});
    auto host = Start(d, "host" + tag, rig.pc(), {WIREHUB_HOST_EXE});
    if (!sim || !host || !sim->WaitFor("ready") || !host->WaitFor("ready")) {
      fprintf(stderr, "switchyard_bench: the host or the simulator did not start\n");
      return 2;
    }
    const uint32_t seq_before = WriteSequence();
    const auto t0 = Clock::now();
    sim->Send("plug");
    bool pictured = WaitUntil(
        [&] {
          uint32_t s = WriteSequence();
          return s != seq_before && s % 2 == 0;
        },
        kLongWaitMs, 1);
    const auto t1 = Clock::now();
    std::vector<pid_t> yards = ChildrenNamed(host->pid, "Switchyard");
    if (!pictured || yards.size() != 1) {
      printf("round %d: LOST (picture %s, %zu Switchyard)\n", round, pictured ? "seen" : "missing", yards.size());
      if (getenv("SWITCHYARD_BENCH_VERBOSE")) printf("%s\n%s\n", host->Output().c_str(), sim->Output().c_str());
      fflush(stdout);
      ++lost;
      break;
    }
    ExitWatch watch(yards[0]);
    WaitUntil([&] { return watch.attached(); }, kLongWaitMs, 1);
    // The set-up ends on the bar; Wirehub learns it at its next heartbeat
    // and writes oobe_status 0: the time runs from that write.
    sim->Send("oobe off");
    WaitUntil(
        [] {
          uint32_t v = 1;
          return velk::platform::RegistryReadDword(velk::platform::RegHive::kCurrentUser,
                                                   "System\\CurrentControlSet\\Control\\Panelhost", "oobe_status",
                                                   &v) == velk::platform::RegStatus::kOk &&
                 v == 0;
        },
        kLongWaitMs, 1);
    const auto t2 = Clock::now();
    WaitUntil([&] { return watch.code() != ExitWatch::kUnknown; }, kLongWaitMs, 1);
    const auto t3 = Clock::now();
    const bool ok = watch.code() == 200 && rig.AdapterAddresses() == std::vector<std::string>{"192.168.50.100/24"};
    printf("round %d: arrival -> first picture %8.1f ms, oobe 1->0 -> exit %8.1f ms%s\n", round, Ms(t1 - t0),
           Ms(t3 - t2), ok ? "" : "  LOST (exit code or reset)");
    if (!ok) {
      ++lost;
      break;
    }
    arrival.push_back(Ms(t1 - t0));
    finish.push_back(Ms(t3 - t2));
    host->End();
    sim->Send("quit");
    sim->End();
  }
  const double arrival_ms = Summary("arrival", arrival);
  const double finish_ms = Summary("finish", finish);
  printf("RESULT switchyard arrival_to_picture %.1f ms anchor=- lost=%d\n", arrival_ms, lost);
  printf("RESULT switchyard setup_end_to_exit %.1f ms anchor=- lost=%d\n", finish_ms, lost);
  sender.reset();
  bridge.reset();
  return lost ? 1 : 0;
}
