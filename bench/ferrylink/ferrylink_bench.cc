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
// Each datagram carries the relay's key after its body, read from the
// relay's key file as Panelhost reads it. The anchor, measured the same way
// in the same run: a plain relay thread that reads each datagram from a UDP
// socket, compares its key and writes the same masked message to its own
// TCP connection to a second device endpoint. The last
// lines are machine-readable:
//   RESULT ferrylink <metric> <value> <unit> anchor=<value> ...
// A single event that never reaches the device is lost work: the run exits
// non-zero. Datagrams of the flood that do not arrive (a full socket buffer
// drops them, in front of the relay as in front of the anchor) are counted
// as dropped.
// Run by hand; nothing here is a test.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

#include "Ferrylink/src/link_key.h"
#include "Ferrylink/src/relay_key.h"
#include "platform/local_key.h"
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

// A 20-byte pointer datagram whose body starts with `index`, followed by
// the relay's key, as Panelhost sends it.
std::vector<uint8_t> Datagram(uint32_t index, const platform::LocalKey& key) {
  std::vector<uint8_t> d = {'V', 'E', 'L', 'K', 0, 2, kBenchType, 11, 0};
  d.resize(20, 0);
  std::memcpy(d.data() + 9, &index, 4);
  d.insert(d.end(), key.begin(), key.end());
  return d;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

// The anchor: datagram in, its key compared, the same message out on TCP,
// nothing between.
class PlainRelay {
 public:
  explicit PlainRelay(const platform::LocalKey& key) : key_(key) {}
  bool Start(uint16_t device_port) {
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
    socklen_t len = sizeof(a);
    getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    a.sin_port = htons(device_port);
    if (connect(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
    const int one = 1;
    setsockopt(tcp_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    thread_ = std::thread(&PlainRelay::Run, this);
    return true;
  }
  ~PlainRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(udp_);
    close(tcp_);
  }
  uint16_t port() const { return port_; }

 private:
  void Run() {
    uint8_t d[2048];
    while (!stop_) {
      pollfd p{udp_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = recv(udp_, d, sizeof(d), 0);
      if (n < 9) continue;
      const size_t body = d[7] | (d[8] << 8);
      if (static_cast<size_t>(n) < 9 + body + key_.size()) continue;
      uint8_t diff = 0;
      for (size_t i = 0; i < key_.size(); ++i) diff |= d[9 + body + i] ^ key_[i];
      if (diff != 0) continue;
      // {length, marker 2, sequence 0, MAC 0, type, body} masked as the
      // device reads it: sequence with the link keys, the rest by position.
      const size_t total = 12 + body;
      std::vector<uint8_t> m(total);
      m[0] = static_cast<uint8_t>(total >> 8);
      m[1] = static_cast<uint8_t>(total);
      m[2] = 2;
      m[3] = ferrylink::kLinkKey1;
      m[4] = ferrylink::kLinkKey2;
      m[11] = d[6];
      std::memcpy(m.data() + 12, d + 9, body);
      for (size_t i = 5; i < total; ++i) m[i] ^= static_cast<uint8_t>(i - 5);
      if (send(tcp_, m.data(), m.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m.size())) return;
    }
  }
  const platform::LocalKey key_;
  int udp_ = -1, tcp_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

struct Figures {
  double p50_us = 0;
  double rate = 0;
  size_t lost = 0;     // single events that never arrived
  size_t dropped = 0;  // datagrams of the flood that never arrived
};

// Latency of single events, then the sustained rate, through whatever
// listens on `udp_port` and delivers to `device`.
Figures Measure(const char* name, uint16_t udp_port, const platform::LocalKey& key, Device& device, int events,
                int seconds, FILE* out) {
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(udp_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send_one = [&](uint32_t index) {
    const std::vector<uint8_t> d = Datagram(index, key);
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
  Figures f;
  for (int i = 0; i < events; ++i) {
    const uint32_t index = 1000000 + i;
    const auto sent = Clock::now();
    send_one(index);
    Clock::time_point when;
    if (!device.WaitFor(index, 2000, &when)) {
      ++f.lost;
      continue;
    }
    latency_us.push_back(std::chrono::duration<double, std::micro>(when - sent).count());
  }
  fprintf(out, "%s (datagram in -> message read at the device)\n", name);
  if (!latency_us.empty()) {
    f.p50_us = Percentile(latency_us, 0.50);
    fprintf(out, "latency: %zu events  p50 %.1f us  p99 %.1f us  max %.1f us  lost %zu\n", latency_us.size(),
            f.p50_us, Percentile(latency_us, 0.99), *std::max_element(latency_us.begin(), latency_us.end()),
            f.lost);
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
  f.rate = received / elapsed;
  f.dropped = sent - received;
  fprintf(out, "sustained: %u sent in %d s, %zu reached the device (%.0f events/s), %zu lost\n", sent, seconds,
          received, f.rate, sent - received);
  close(udp);
  return f;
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

  // The relay's key, read as Panelhost reads it.
  platform::LocalKey key;
  std::string key_error;
  if (!platform::ReadLocalKey(ferrylink::RelayKeyName(udp_port), &key, &key_error)) {
    fprintf(out, "the relay's key cannot be read: %s\n", key_error.c_str());
    return 1;
  }
  const Figures relay = Measure("ferrylink pointer relay", udp_port, key, device, events, seconds, out);

  Device plain_device;
  PlainRelay plain(key);
  if (!plain_device.Listen() || !plain.Start(plain_device.port()) || !plain_device.WaitConnected(10)) {
    fprintf(out, "the plain relay did not start\n");
    return 1;
  }
  const Figures anchor =
      Measure("anchor: plain UDP-to-TCP relay", plain.port(), key, plain_device, events, seconds, out);
  fprintf(out, "RESULT ferrylink latency_p50 %.1f us anchor=%.1f lost=%zu\n", relay.p50_us, anchor.p50_us,
          relay.lost);
  fprintf(out, "RESULT ferrylink sustained %.0f events/s anchor=%.0f dropped=%zu anchor_dropped=%zu\n", relay.rate,
          anchor.rate, relay.dropped, anchor.dropped);
  if (relay.lost) fprintf(out, "EVENTS LOST: %zu pointer events did not reach the device\n", relay.lost);

  uninit();
  fclose(out);
  std::error_code ec;
  std::filesystem::current_path("/", ec);
  std::filesystem::remove_all(root, ec);
  _exit(relay.lost == 0 ? 0 : 1);
}
