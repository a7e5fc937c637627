// Channel benchmark against the simulated CH567 bridge over the socket seam:
// round trip of a request through Wirehub to the bridge and its reply back
// to the host callback (p50/p99), messages per second with many in flight,
// and the process's CPU use while the channel is idle. Exits non-zero when a
// reply is lost.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Wirehub.h"
#include "tests/peers/device/device_sim.h"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_mu;
std::condition_variable g_cv;
long g_replies = 0;
bool g_ready = false;

int OnMessage(int id, const std::string&) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (id == 0) g_ready = true;
  if (id == 11) ++g_replies;
  g_cv.notify_all();
  return 0;
}

bool WaitReplies(long n, int timeout_ms) {
  std::unique_lock<std::mutex> lk(g_mu);
  return g_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return g_replies >= n; });
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double IdleCpuShare(double seconds) {
  double cpu = CpuSeconds();
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return (CpuSeconds() - cpu) / wall;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 2000;
  char tmpl[] = "/tmp/wirehub_bench_XXXXXX";
  std::string root = mkdtemp(tmpl);
  devsim::PointSeamsAt(root);
  setenv("VELK_WIREHUB_SWITCHYARD_NAME", "wirehub_bench_no_switchyard", 1);
  setenv("GLOG_encrypt", "0", 0);

  devsim::Options opt;
  opt.kind = devsim::Kind::kCh567;
  static devsim::Device bridge(opt);
  if (!bridge.Plug()) {
    fprintf(stderr, "cannot create the simulated bridge\n");
    return 1;
  }
  Wirehub::Instance().InitChannel(OnMessage);
  {
    std::unique_lock<std::mutex> lk(g_mu);
    if (!g_cv.wait_for(lk, std::chrono::seconds(30), [] { return g_ready; })) {
      fprintf(stderr, "the channel did not open the bridge\n");
      return 1;
    }
  }
  const std::string request = R"({"cmd":11,"seq":1,"type":0})";

  // round trip, one message at a time
  std::vector<double> us;
  us.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    long want;
    {
      std::lock_guard<std::mutex> lk(g_mu);
      want = g_replies + 1;
    }
    auto t0 = Clock::now();
    Wirehub::Instance().PushMsg(11, request);
    if (!WaitReplies(want, 10000)) {
      fprintf(stderr, "reply %d missing\n", i);
      return 1;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  printf("round trip over %d requests: p50 %.1f us, p99 %.1f us, max %.1f us\n", rounds, us[us.size() / 2],
         us[us.size() * 99 / 100], us.back());

  // throughput with many messages in flight
  long base;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    base = g_replies;
  }
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) Wirehub::Instance().PushMsg(11, request);
  long lost = 0;
  if (!WaitReplies(base + rounds, 60000)) {
    std::lock_guard<std::mutex> lk(g_mu);
    lost = base + rounds - g_replies;
    fprintf(stderr, "not every reply arrived: %ld of %d missing\n", lost, rounds);
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  printf("throughput: %d requests answered in %.3f s, %.0f messages/s\n", rounds, secs, rounds / secs);

  // idle: the reader waits in its timed read
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  printf("idle CPU with the bridge open: %.2f %% of one core\n", 100 * IdleCpuShare(3.0));
  // every read fails (the bridge stopped answering, no removal yet)
  bridge.DropConnections();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  printf("CPU while every read fails: %.2f %% of one core\n", 100 * IdleCpuShare(3.0));

  Wirehub::Instance().Close();
  bridge.Unplug();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return lost == 0 ? 0 : 1;  // a benchmark that loses replies fails
}
