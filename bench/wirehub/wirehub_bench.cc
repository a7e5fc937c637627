// Channel benchmark against the simulated CH567 bridge over the socket seam:
// round trip of a request through Wirehub to the bridge and its reply back
// to the host callback (p50/p99), messages per second with many in flight,
// and the process's CPU use while the channel is idle. Exits non-zero when a
// reply is lost.
//
// The anchor: a raw client on its own connection to the same simulated
// bridge (the SOCK_SEQPACKET socket at its device node) writes the same
// request as a report and reads the reply, with nothing of the channel in
// between. Round trips of the two take turns in blocks of 50, so a change of
// the machine's load touches both. A channel round trip ends when the host
// callback is entered with the reply (the host's own wake-up of a waiting
// thread is reported beside it, not counted). The last lines are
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
Clock::time_point g_reply_at;  // when the callback received the last reply

int OnMessage(int id, const std::string&) {
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lk(g_mu);
  if (id == 0) g_ready = true;
  if (id == 11) {
    ++g_replies;
    g_reply_at = now;
  }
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

double P50(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double P99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() * 99 / 100];
}

// One raw round trip; false when the reply did not come.
bool RawRoundTrip(RawClient& c, const std::string& request, std::vector<double>* us) {
  auto t0 = Clock::now();
  if (!c.Send(11, request) || !c.Receive(10000)) return false;
  us->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  return true;
}

// One round trip through the channel: to the callback, and to this thread.
bool ChannelRoundTrip(const std::string& request, std::vector<double>* us, std::vector<double>* woken_us) {
  long want;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    want = g_replies + 1;
  }
  auto t0 = Clock::now();
  Wirehub::Instance().PushMsg(11, request);
  if (!WaitReplies(want, 10000)) return false;
  auto woken = Clock::now();
  std::lock_guard<std::mutex> lk(g_mu);
  us->push_back(std::chrono::duration<double, std::micro>(g_reply_at - t0).count());
  woken_us->push_back(std::chrono::duration<double, std::micro>(woken - t0).count());
  return true;
}

// Messages per second of the raw client with all in flight: one thread
// writes, this one reads. Returns the number of replies missing.
long RawRate(RawClient& c, const std::string& request, int rounds, double* rate) {
  auto t0 = Clock::now();
  std::thread writer([&] {
    for (int i = 0; i < rounds; ++i) c.Send(11, request);
  });
  long got = 0;
  while (got < rounds && c.Receive(10000)) ++got;
  writer.join();
  *rate = got / std::chrono::duration<double>(Clock::now() - t0).count();
  return rounds - got;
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
  RawClient raw(bridge.node_path());
  if (!raw.ok()) {
    fprintf(stderr, "cannot connect the raw client to the simulated bridge\n");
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

  // round trips, one message at a time, the anchor's and the channel's in
  // turns
  constexpr int kBlock = 50;
  std::vector<double> us, woken_us, anchor_us;
  us.reserve(rounds);
  woken_us.reserve(rounds);
  anchor_us.reserve(rounds);
  long anchor_lost = 0;
  for (int done = 0; done < rounds; done += kBlock) {
    const int n = std::min(kBlock, rounds - done);
    for (int i = 0; i < n; ++i)
      if (!RawRoundTrip(raw, request, &anchor_us)) ++anchor_lost;
    for (int i = 0; i < n; ++i) {
      if (!ChannelRoundTrip(request, &us, &woken_us)) {
        fprintf(stderr, "reply %d missing\n", done + i);
        return 1;
      }
    }
  }
  printf("anchor, raw reports on the bridge's socket: round trip p50 %.1f us, p99 %.1f us, %ld lost\n",
         P50(anchor_us), P99(anchor_us), anchor_lost);
  printf("round trip over %d requests, to the host callback: p50 %.1f us, p99 %.1f us, max %.1f us\n", rounds,
         P50(us), P99(us), *std::max_element(us.begin(), us.end()));
  printf("round trip to the host's thread waiting for the callback: p50 %.1f us\n", P50(woken_us));
  printf("overhead over the anchor at p50: %.1f us\n", P50(us) - P50(anchor_us));

  double anchor_rate = 0;
  anchor_lost += RawRate(raw, request, rounds, &anchor_rate);
  printf("anchor, all in flight: %.0f messages/s\n", anchor_rate);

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
  printf("RESULT wirehub round_trip_p50 %.1f us anchor=%.1f lost=0 overhead_us=%.1f\n", P50(us), P50(anchor_us),
         P50(us) - P50(anchor_us));
  printf("RESULT wirehub messages_in_flight %.0f messages/s anchor=%.0f lost=%ld%s\n", rounds / secs, anchor_rate,
         lost, anchor_lost ? (" anchor_lost=" + std::to_string(anchor_lost)).c_str() : "");
  return lost == 0 ? 0 : 1;  // a benchmark that loses replies fails
}
