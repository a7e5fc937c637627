// Channel benchmark against the simulated CH567 bridge over the socket seam:
// round trip of a request through Wirehub to the bridge and its reply back
// to the host callback (p50/p99), messages per second with many in flight,
// and the process's CPU use while the channel is idle. Exits non-zero when a
// reply is lost.
//
// The anchor, measured the same way in the same run: a raw client on its
// own connection to the same simulated bridge (the SOCK_SEQPACKET socket at
// its device node) writes the same request as a report and reads the reply,
// with nothing of the channel in between. The last lines are
// machine-readable:
//   RESULT wirehub <metric> <value> <unit> anchor=<value> lost=<n>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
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

// The anchor's client: one connection to the bridge's node.
class RawClient {
 public:
  explicit RawClient(const std::string& node) {
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", node.c_str());
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Report number 0, then the frame: reserved, id, length (LE32), text.
  bool Send(int id, const std::string& text) {
    std::vector<uint8_t> r(std::max<size_t>(65, 7 + text.size()), 0);
    r[2] = static_cast<uint8_t>(id);
    for (int i = 0; i < 4; ++i) r[3 + i] = static_cast<uint8_t>(text.size() >> (8 * i));
    std::copy(text.begin(), text.end(), r.begin() + 7);
    return send(fd_, r.data(), r.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(r.size());
  }
  bool Receive(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    uint8_t buf[4096];
    return recv(fd_, buf, sizeof buf, 0) > 0;
  }

 private:
  int fd_ = -1;
};

struct Anchor {
  double p50_us = 0, rate = 0;
  long lost = 0;
};

Anchor RawRoundTrips(const std::string& node, const std::string& request, int rounds) {
  Anchor a;
  RawClient c(node);
  if (!c.ok()) {
    a.lost = rounds;
    return a;
  }
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    if (!c.Send(11, request) || !c.Receive(10000)) {
      ++a.lost;
      continue;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) a.p50_us = us[us.size() / 2];
  // many in flight: one thread writes, this one reads
  auto t0 = Clock::now();
  std::thread writer([&] {
    for (int i = 0; i < rounds; ++i) c.Send(11, request);
  });
  long got = 0;
  while (got < rounds && c.Receive(10000)) ++got;
  writer.join();
  a.rate = got / std::chrono::duration<double>(Clock::now() - t0).count();
  a.lost += rounds - got;
  printf("anchor, raw reports on the bridge's socket: round trip p50 %.1f us, %.0f messages/s, %ld lost\n",
         a.p50_us, a.rate, a.lost);
  return a;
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
  const std::string request = R"({"cmd":11,"seq":1,"type":0})";
  const Anchor anchor = RawRoundTrips(bridge.node_path(), request, rounds);

  Wirehub::Instance().InitChannel(OnMessage);
  {
    std::unique_lock<std::mutex> lk(g_mu);
    if (!g_cv.wait_for(lk, std::chrono::seconds(30), [] { return g_ready; })) {
      fprintf(stderr, "the channel did not open the bridge\n");
      return 1;
    }
  }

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
  printf("RESULT wirehub round_trip_p50 %.1f us anchor=%.1f lost=0\n", us[us.size() / 2], anchor.p50_us);
  printf("RESULT wirehub messages_in_flight %.0f messages/s anchor=%.0f lost=%ld%s\n", rounds / secs, anchor.rate, lost,
         anchor.lost ? (" anchor_lost=" + std::to_string(anchor.lost)).c_str() : "");
  return lost == 0 ? 0 : 1;  // a benchmark that loses replies fails
}
