// Pointer relay benchmark: a pointer datagram in on the relay port to the
// TCP message out at the device.
//
//   ferrylink_bench [--events N] [--seconds S]
//
// Loads Ferrylink.so, runs a device endpoint in this process on loopback
// and measures
//  - latency: one datagram at a time, from sendto() to the device having
//    read and unmasked the whole message (p50, p99, max);
//  - throughput: datagrams sent back to back for S seconds; events per
//    second that reached the device, and how many were lost.
// Run by hand; nothing here is a test.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tests/peers/bridge/device_codec.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint8_t kBenchType = 0x33;

// The device side: accepts the bridge and records when each numbered data
// message arrives.
class Device {
 public:
  bool Listen() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd_, 4) != 0) return false;
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread(&Device::Run, this);
    return true;
  }
  ~Device() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

  bool WaitConnected(int seconds) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return connected_; });
  }
  // Waits until message `index` arrived; its arrival time, or nothing.
  bool WaitFor(uint32_t index, int ms, Clock::time_point* when) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return arrival_.count(index) != 0; })) return false;
    *when = arrival_[index];
    return true;
  }
  size_t Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return arrival_.size();
  }
  Clock::time_point LastArrival() {
    std::lock_guard<std::mutex> lock(mu_);
    Clock::time_point last{};
    for (const auto& [index, when] : arrival_) last = std::max(last, when);
    return last;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    arrival_.clear();
  }

 private:
  void Run() {
    int conn = -1;
    std::vector<uint8_t> pending;
    while (!stop_) {
      pollfd p{conn >= 0 ? conn : fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      if (conn < 0) {
        conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard<std::mutex> lock(mu_);
        connected_ = conn >= 0;
        cv_.notify_all();
        continue;
      }
      uint8_t buf[65536];
      const ssize_t n = recv(conn, buf, sizeof(buf), 0);
      if (n <= 0) break;
      const auto now = Clock::now();
      pending.insert(pending.end(), buf, buf + n);
      size_t off = 0;
      while (pending.size() - off >= 2) {
        const size_t total = (pending[off] << 8) | pending[off + 1];
        if (total < 2 || pending.size() - off < total) break;
        const bridge_peer::PcMessage m = bridge_peer::DecodePcMessage(
            std::vector<uint8_t>(pending.begin() + off, pending.begin() + off + total));
        off += total;
        if (m.type == kBenchType && m.body.size() >= 4) {
          uint32_t index;
          std::memcpy(&index, m.body.data(), 4);
          std::lock_guard<std::mutex> lock(mu_);
          arrival_.emplace(index, now);
          cv_.notify_all();
        }
      }
      pending.erase(pending.begin(), pending.begin() + off);
    }
    if (conn >= 0) close(conn);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
  std::unordered_map<uint32_t, Clock::time_point> arrival_;
};

// A 20-byte pointer datagram whose body starts with `index`.
std::vector<uint8_t> Datagram(uint32_t index) {
  std::vector<uint8_t> d = {'V', 'E', 'L', 'K', 0, 2, kBenchType, 11, 0};
  d.resize(20, 0);
  std::memcpy(d.data() + 9, &index, 4);
  return d;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  int events = 2000;
  int seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--events")) events = std::max(1, atoi(argv[i + 1]));
    if (!strcmp(argv[i], "--seconds")) seconds = std::max(1, atoi(argv[i + 1]));
  }

  char tmpl[] = "/tmp/ferrylink-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  setenv("VELK_ROOT", root.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  const uint16_t udp_port = velk_test::FreeLoopbackPort(SOCK_DGRAM);
  setenv("VELK_FERRYLINK_UDP_PORT", std::to_string(udp_port).c_str(), 1);
  setenv("VELK_FERRYLINK_LOCAL_PORT", "0", 1);
  setenv("GLOG_encrypt", "0", 0);
  std::filesystem::current_path(root);

  Device device;
  if (!device.Listen()) return 1;
  std::ofstream(root + "/config.ini") << "[config]\nip=127.0.0.1\nport=" << device.port() << "\n";

  void* lib = dlopen(FERRYLINK_SO_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  auto init = reinterpret_cast<int32_t (*)()>(dlsym(lib, "Bridge_Init"));
  auto uninit = reinterpret_cast<int32_t (*)()>(dlsym(lib, "Bridge_UnInit"));
  // The library prints progress lines on standard output; keep the report
  // readable by sending them to a file.
  fflush(stdout);
  const int report = dup(STDOUT_FILENO);
  FILE* out = fdopen(report, "w");
  if (!freopen((root + "/stdout.txt").c_str(), "w", stdout)) return 1;

  init();
  if (!device.WaitConnected(10)) {
    fprintf(out, "the bridge did not connect\n");
    return 1;
  }

  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(udp_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send_one = [&](uint32_t index) {
    const std::vector<uint8_t> d = Datagram(index);
    sendto(udp, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  };

  // Warm-up, then latency of single events.
  for (uint32_t i = 0; i < 50; ++i) {
    Clock::time_point when;
    send_one(i);
    device.WaitFor(i, 2000, &when);
  }
  device.Reset();
  std::vector<double> latency_us;
  int lost = 0;
  for (int i = 0; i < events; ++i) {
    const uint32_t index = 1000000 + i;
    const auto sent = Clock::now();
    send_one(index);
    Clock::time_point when;
    if (!device.WaitFor(index, 2000, &when)) {
      ++lost;
      continue;
    }
    latency_us.push_back(std::chrono::duration<double, std::micro>(when - sent).count());
  }
  fprintf(out, "ferrylink pointer relay (datagram in -> message read at the device)\n");
  if (!latency_us.empty()) {
    fprintf(out, "latency: %zu events  p50 %.1f us  p99 %.1f us  max %.1f us  lost %d\n", latency_us.size(),
            Percentile(latency_us, 0.50), Percentile(latency_us, 0.99),
            *std::max_element(latency_us.begin(), latency_us.end()), lost);
  }

  // Sustained rate: back-to-back datagrams for the given time.
  device.Reset();
  uint32_t sent = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  while (Clock::now() < end) send_one(2000000 + sent++);
  Clock::time_point last;
  device.WaitFor(2000000 + sent - 1, 3000, &last);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // stragglers
  const size_t received = device.Received();
  const double elapsed = std::chrono::duration<double>(device.LastArrival() - start).count();
  fprintf(out, "sustained: %u sent in %d s, %zu reached the device (%.0f events/s), %zu lost\n", sent, seconds,
          received, received / elapsed, sent - received);

  uninit();
  close(udp);
  fclose(out);
  std::error_code ec;
  std::filesystem::current_path("/", ec);
  std::filesystem::remove_all(root, ec);
  _exit(0);
}
