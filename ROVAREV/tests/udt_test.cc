// The datagram endpoint on a real loopback socket: delivery to observers,
// acknowledgement events, stop and restart; and the header cipher.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ROVAREV/src/network/udt/UdtHeader.h"
#include "ROVAREV/src/network/udt/VelkNetUDT.h"
#include "ROVAREV/src/subsystem/event/AutoEvent.h"
#include "tests/peers/stream/stream_sender.h"
#include "tests/support/gtest_support.h"
#include "tests/support/other_user.h"

using namespace VELK::sNetwork;

namespace {

TEST(Rc4, PublishedVectors) {
  struct Case {
    std::string key, plain, cipherHex;
  };
  const std::vector<Case> cases = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "45a01f645fc35b383552544b9bf5"},
  };
  for (const Case& c : cases) {
    std::string data = c.plain;
    Rc4Crypt(c.key, reinterpret_cast<uint8_t*>(data.data()), data.size());
    char hex[3];
    std::string got;
    for (unsigned char b : data) {
      std::snprintf(hex, sizeof hex, "%02x", b);
      got += hex;
    }
    EXPECT_EQ(got, c.cipherHex) << c.key;
  }
}

struct Received {
  std::string host;
  int port;
  std::string payload;
  std::thread::id thread;
};

class Collector {
 public:
  void Add(const std::string& host, int port, const std::string& payload) {
    std::lock_guard<std::mutex> lock(m_);
    got_.push_back({host, port, payload, std::this_thread::get_id()});
    cv_.notify_all();
  }
  std::vector<Received> WaitFor(size_t n, int seconds = 20) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<Received> Now() {
    std::lock_guard<std::mutex> lock(m_);
    return got_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Received> got_;
};

sockaddr_in Ipv4(const std::string& address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

// Sends `d` from a socket bound to `from` (empty: the system's choice).
int SendFromTo(const std::string& from, const std::string& to, int port, const std::string& d) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in src = Ipv4(from, 0);
  if (!from.empty() && bind(s, reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0) {
    close(s);
    return -1;
  }
  const sockaddr_in dst = Ipv4(to, port);
  const auto n = sendto(s, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
  close(s);
  return static_cast<int>(n);
}

int SendTo(int port, const std::string& d) { return SendFromTo("", "127.0.0.1", port, d); }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(part, pos)) != std::string::npos; ++pos) ++n;
  return n;
}

// Starts `udt` on a free loopback port with `c` as its one observer;
// returns the port (0 on failure).
int StartCollecting(VelkNetUDT& udt, Collector& c) {
  if (!udt.AddObserver([&c](const std::string& h, int p, const std::string& d) { c.Add(h, p, d); })) return 0;
  return udt.Start("127.0.0.1", 0, VelkNetUDT::kTransUdp);
}

TEST(VelkNetUDT, DeliversPayloadsToEveryObserver) {
  Collector a, b;  // outlive the endpoint, whose threads add to them
  VelkNetUDT udt;
  ASSERT_TRUE(udt.AddObserver([&](const std::string& h, int p, const std::string& d) { a.Add(h, p, d); }));
  ASSERT_TRUE(udt.AddObserver([&](const std::string& h, int p, const std::string& d) { b.Add(h, p, d); }));
  const int port = udt.Start("127.0.0.1", 0, VelkNetUDT::kTransUdp);
  ASSERT_GT(port, 0);
  EXPECT_EQ(udt.Start("127.0.0.1", 0, VelkNetUDT::kTransUdp), port) << "running: same port, no new bind";

  const std::string key = UdtCipherKey();
  const std::string packet = streampeer::MakePacket(true, true, 1, 0, "abc");
  const std::vector<std::pair<std::string, std::string>> sends = {
      {"", "1234"},  // 4 bytes: delivered whole
      {"", "12"},    // under 4: dropped
      {"", packet},
      {streampeer::MakeUdtHeader(0x4955, 1, 2, key), packet},
  };
  for (auto& [h, p] : sends) ASSERT_GT(SendTo(port, h + p), 0);
  for (Collector* c : {&a, &b}) {
    auto got = c->WaitFor(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].payload, "1234");
    EXPECT_EQ(got[1].payload, packet);
    EXPECT_EQ(got[2].payload, packet);
    EXPECT_EQ(got[0].host, "127.0.0.1");
  }
  EXPECT_NE(a.Now()[0].thread, b.Now()[0].thread) << "each observer on its own thread";
  udt.Stop();
}

TEST(VelkNetUDT, AcknowledgesWithTheNamedEvent) {
  Collector c;  // outlives the endpoint, whose threads add to it
  VelkNetUDT udt;
  const int port = StartCollecting(udt, c);
  ASSERT_GT(port, 0);
  const std::string key = UdtCipherKey();
  const std::string packet = streampeer::MakePacket(true, true, 1, 0, "abc");

  // The sender creates the event and waits on it.
  VELK::sSubSystem::CAutoEvent ack(UdtAckEventName(0x0102, 0x0304), FALSE, true);
  ASSERT_TRUE(ack.IsValid());
  SendTo(port, streampeer::MakeUdtHeader(0x4455, 0x0304, 0x0102, key) + packet);
  EXPECT_EQ(ack.Wait(10000), 0u);
  // Without the event the payload is delivered all the same.
  SendTo(port, streampeer::MakeUdtHeader(0x4455, 9, 9, key) + packet);
  // "UI" sets nothing.
  SendTo(port, streampeer::MakeUdtHeader(0x4955, 0x0304, 0x0102, key) + packet);
  auto got = c.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  for (auto& r : got) EXPECT_EQ(r.payload, packet);
  EXPECT_EQ(ack.Wait(0), 258u);
  udt.Stop();
}

// Any sender can ask for acknowledgements that nobody waits for: a flood
// writes a bounded number of "can not open evt" lines, and a later line says
// how many were left out.
TEST(VelkNetUDT, UnawaitedAcknowledgementLinesAreBudgeted) {
  Collector c;  // outlives the endpoint, whose threads add to it
  VelkNetUDT udt;
  const int port = StartCollecting(udt, c);
  ASSERT_GT(port, 0);
  const std::string datagram =
      streampeer::MakeUdtHeader(0x4455, 7, 7, UdtCipherKey()) + streampeer::MakePacket(true, true, 1, 0, "abc");
  // Each datagram's line is written before its payload reaches the observer.
  auto one_more_arrives = [&] {
    const size_t before = c.Now().size();
    for (int i = 0; i < 60; ++i) {
      SendTo(port, datagram);
      if (c.WaitFor(before + 1, 1).size() > before) return true;
    }
    return false;
  };
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 2000; ++i) SendTo(port, datagram);
  const bool flood_seen = one_more_arrives();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the next second's budget
  const bool later_seen = one_more_arrives();
  const std::string text = ::testing::internal::GetCapturedStderr();
  udt.Stop();
  ASSERT_TRUE(flood_seen && later_seen);
  size_t lines = 0;
  for (size_t pos = 0; (pos = text.find("can not open evt:", pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_GE(lines, 2u);
  EXPECT_LE(lines, 200u) << "one line per datagram";
  EXPECT_NE(text.find("such lines not logged)"), std::string::npos);
}

// A shared folder of the test's own (mode 1777; nobody passes through the
// test's folder to it), the folder of "Global\" names while it lives.
class OwnSharedFolder {
 public:
  OwnSharedFolder() : dir_("velk_udt"), path_(dir_ / "global") {
    if (const char* s = getenv("VELK_GLOBAL_RUNTIME_DIR")) saved_ = s;
    ok_ = chmod(dir_.path().c_str(), 0711) == 0 && mkdir(path_.c_str(), 0700) == 0 &&
          chmod(path_.c_str(), 01777) == 0 && setenv("VELK_GLOBAL_RUNTIME_DIR", path_.c_str(), 1) == 0;
  }
  ~OwnSharedFolder() { setenv("VELK_GLOBAL_RUNTIME_DIR", saved_.c_str(), 1); }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  velk_test::TempDir dir_;
  std::string path_;
  std::string saved_;
  bool ok_ = false;
};

// Another user laid out files for acknowledgements' names in the shared
// folder: an empty state file of a name they hold (its mapping would fault)
// and a guard they keep locked (a wait for it would never end). The
// acknowledgement datagrams for those names set nothing and are logged,
// and the receiver goes on: they and later datagrams reach the observer.
TEST(VelkNetUDT, HostileAcknowledgementFilesOfAnotherUser) {
  if (geteuid() != 0) VELK_SKIP_OR_FAIL("needs root to act as another user (nobody)");
  OwnSharedFolder folder;
  ASSERT_TRUE(folder.ok());
  const std::string shared = folder.path();
  struct Case {
    uint16_t ackid;
    const char* files;  // escaped name of the event with seq 0x1234
    const char* refused;
    velk_test::OtherUser::Step setup;
  };
  const std::vector<Case> cases = {
      {0x00ab, "velk_udt_seq%3A00001234-00ab", "state refused: size 0 bytes, not 8",
       [](int d) {
         return velk_test::MakeFileAt(d, "velk_udt_seq%3A00001234-00ab.lock", 0, LOCK_SH) &&
                velk_test::MakeFileAt(d, "velk_udt_seq%3A00001234-00ab.guard", 0) &&
                velk_test::MakeFileAt(d, "velk_udt_seq%3A00001234-00ab.state", 0);
       }},
      {0x00ac, "velk_udt_seq%3A00001234-00ac", "guard refused: locked by another process",
       [](int d) {
         return velk_test::MakeFileAt(d, "velk_udt_seq%3A00001234-00ac.lock", 0) &&
                velk_test::MakeFileAt(d, "velk_udt_seq%3A00001234-00ac.guard", 0, LOCK_EX);
       }},
  };
  // The other user's processes start before this process has threads.
  std::vector<std::unique_ptr<velk_test::OtherUser>> others;
  for (const Case& c : cases) {
    others.push_back(std::make_unique<velk_test::OtherUser>(shared, c.setup));
    ASSERT_TRUE(others.back()->ok()) << c.files;
  }

  Collector c;  // outlives the endpoint, whose threads add to it
  VelkNetUDT udt;
  ::testing::internal::CaptureStderr();  // the lines of the refused names
  const int port = StartCollecting(udt, c);
  const std::string key = UdtCipherKey();
  const std::string packet = streampeer::MakePacket(true, true, 1, 0, "abc");
  size_t sent = 0;
  EXPECT_GT(port, 0);
  for (const Case& k : cases) {
    ASSERT_GT(SendTo(port, streampeer::MakeUdtHeader(0x4455, k.ackid, 0x1234, key) + packet), 0);
    for (int i = 0; i < 10; ++i) ASSERT_GT(SendTo(port, packet), 0);
    sent += 11;
    EXPECT_EQ(c.WaitFor(sent).size(), sent) << k.files;
  }
  // A good acknowledgement still comes through.
  VELK::sSubSystem::CAutoEvent ack(UdtAckEventName(0x0102, 0x0304), FALSE, true);
  ASSERT_TRUE(ack.IsValid());
  SendTo(port, streampeer::MakeUdtHeader(0x4455, 0x0304, 0x0102, key) + packet);
  EXPECT_EQ(ack.Wait(10000), 0u);
  EXPECT_EQ(c.WaitFor(sent + 1).size(), sent + 1);
  const std::string text = ::testing::internal::GetCapturedStderr();
  udt.Stop();
  for (const Case& k : cases) {
    const std::string name = UdtAckEventName(0x1234, k.ackid);
    EXPECT_NE(text.find("can not open evt:" + name), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(k.files) + "." + k.refused), std::string::npos) << text;
  }
}

// Another user holds the guard of an acknowledgement's name for ever and
// floods acknowledgements for it, 20 beside each picture of a 30 a second
// stream (600 a second). The receiver does not wait on that lock, so the
// flood holds nothing up: every picture arrives while the stream is sent
// or just after (waiting 50 ms for each acknowledgement would take 90 s),
// and an awaited acknowledgement still comes through.
TEST(VelkNetUDT, FloodForANameAnotherUserHoldsKeepsTheStream) {
  if (geteuid() != 0) VELK_SKIP_OR_FAIL("needs root to act as another user (nobody)");
  OwnSharedFolder folder;
  ASSERT_TRUE(folder.ok());
  const std::string shared = folder.path();
  velk_test::OtherUser holder(shared, [](int d) {
    return velk_test::MakeFileAt(d, "velk_udt_seq%3A00001234-00ab.lock", 0) &&
           velk_test::MakeFileAt(d, "velk_udt_seq%3A00001234-00ab.guard", 0, LOCK_EX);
  });
  ASSERT_TRUE(holder.ok());

  Collector c;  // outlives the endpoint, whose threads add to it
  VelkNetUDT udt;
  ::testing::internal::CaptureStderr();  // the lines of the refused name
  const int port = StartCollecting(udt, c);
  EXPECT_GT(port, 0);
  const std::string key = UdtCipherKey();
  const std::string flood = streampeer::MakeUdtHeader(0x4455, 0x00ab, 0x1234, key) + "ack!";
  constexpr int kPictures = 90, kAcksPerPicture = 20;
  auto pictures = [&] {
    size_t n = 0;
    for (const Received& r : c.Now()) n += r.payload != "ack!";
    return n;
  };
  for (int i = 0; i < kPictures && port > 0; ++i) {
    for (int k = 0; k < kAcksPerPicture; ++k) SendTo(port, flood);
    SendTo(port, streampeer::MakePacket(true, true, static_cast<uint32_t>(i), 0, "picture"));
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  const bool all = velk_test::WaitUntil([&] { return pictures() == kPictures; }, 20000);
  const size_t arrived = pictures();
  VELK::sSubSystem::CAutoEvent ack(UdtAckEventName(0x0102, 0x0304), FALSE, true);
  SendTo(port, streampeer::MakeUdtHeader(0x4455, 0x0304, 0x0102, key) + "good");
  const uint32_t acknowledged = ack.Wait(10000);
  const std::string text = ::testing::internal::GetCapturedStderr();
  udt.Stop();
  EXPECT_EQ(acknowledged, 0u) << text;
  EXPECT_TRUE(all) << arrived << " of " << kPictures << " pictures";
  EXPECT_NE(text.find("velk_udt_seq%3A00001234-00ab.guard refused: locked by another process\n"), std::string::npos)
      << text;
}

TEST(VelkNetUDT, EmptyHostBindsButDoesNotReceive) {
  Collector c;  // outlives the endpoint, whose threads add to it
  VelkNetUDT udt;
  udt.AddObserver([&](const std::string& h, int p, const std::string& d) { c.Add(h, p, d); });
  const int port = udt.Start("", 0, VelkNetUDT::kTransUdp);
  ASSERT_GT(port, 0);
  SendTo(port, "hello");
  EXPECT_TRUE(c.WaitFor(1, 1).empty());
  udt.Stop();
}

TEST(VelkNetUDT, StopThenStartKeepsOneLoopAndOneObserverSet) {
  Collector c;  // outlives the endpoint, whose threads add to it
  VelkNetUDT udt;
  auto observer = [&](const std::string& h, int p, const std::string& d) { c.Add(h, p, d); };
  ASSERT_TRUE(udt.AddObserver(observer));
  int port = udt.Start("127.0.0.1", 0, VelkNetUDT::kTransUdp);
  ASSERT_GT(port, 0);
  for (int round = 0; round < 5; ++round) {
    udt.Stop();
    // Registering again right away waits for the ended loop's clean-up.
    ASSERT_TRUE(udt.AddObserver(observer));
    EXPECT_EQ(udt.ObserverCount(), 1u);
    port = udt.Start("127.0.0.1", static_cast<uint32_t>(port), VelkNetUDT::kTransUdp);
    ASSERT_GT(port, 0) << "port bound again in round " << round;
  }
  SendTo(port, "only-once");
  auto got = c.WaitFor(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(c.Now().size(), 1u) << "one receive loop, one observer";
  udt.Stop();
}

TEST(VelkNetUDT, SecondBindOfAPortFails) {
  VelkNetUDT first, second;
  const int port = first.Start("127.0.0.1", 0, VelkNetUDT::kTransUdp);
  ASSERT_GT(port, 0);
  EXPECT_EQ(second.Start("127.0.0.1", static_cast<uint32_t>(port), VelkNetUDT::kTransUdp), 0);
  EXPECT_FALSE(second.IsRunning());
  EXPECT_EQ(second.Start("127.0.0.1", 0, VelkNetUDT::kTransIpc), 0) << "the ipc channel never starts here";
  first.Stop();
}

// Standard error sent to a file of the test's while it lives, so that lines
// can be waited for as they come.
class StderrFile {
 public:
  StderrFile() : dir_("velk_udt_err"), path_(dir_ / "stderr") {
    fflush(stderr);
    saved_ = dup(2);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ok_ = saved_ >= 0 && fd >= 0 && dup2(fd, 2) == 2;
    if (fd >= 0) close(fd);
  }
  ~StderrFile() {
    fflush(stderr);
    if (saved_ < 0) return;
    dup2(saved_, 2);
    close(saved_);
  }
  bool ok() const { return ok_; }
  std::string Text() const { return velk_test::ReadFile(path_); }
  // Waits until `part` was written `n` times; true when it was.
  bool WaitFor(const std::string& part, size_t n, int ms = 20000) const {
    return velk_test::WaitUntil([&] { return Count(Text(), part) >= n; }, ms);
  }

 private:
  velk_test::TempDir dir_;
  std::string path_;
  int saved_ = -1;
  bool ok_ = false;
};

// With the device's address set, a datagram is taken only from it: the
// simulated device on loopback streams, another sender is dropped with a
// line (before any acknowledgement: its "UD" sets no event), and a device
// address that is not on loopback takes nothing from loopback.
TEST(VelkNetUDT, TakesOnlyTheDevicesAddress) {
  const std::string key = UdtCipherKey();
  const std::string packet = streampeer::MakePacket(true, true, 1, 0, "abc");
  struct Case {
    const char* device;
    const char* from;  // the sender's source on loopback
    bool taken;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.2", "127.0.0.2", true},
      {"127.0.0.2", "127.0.0.1", false},
      {"192.0.2.1", "127.0.0.1", false},     // an address not on this host
      {"device.local", "127.0.0.1", false},  // not an IPv4 address: nothing is taken
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string("device ") + k.device + ", sender " + k.from);
    Collector c;  // outlives the endpoint, whose threads add to it
    StderrFile err;
    ASSERT_TRUE(err.ok());
    VelkNetUDT udt;
    EXPECT_EQ(udt.TakeOnlyFrom(k.device), std::string(k.device) != "device.local");
    const int port = StartCollecting(udt, c);
    ASSERT_GT(port, 0);
    VELK::sSubSystem::CAutoEvent ack(UdtAckEventName(0x0201, 0x0403), FALSE, true);
    ASSERT_TRUE(ack.IsValid());
    ASSERT_GT(SendFromTo(k.from, "127.0.0.1", port, streampeer::MakeUdtHeader(0x4455, 0x0403, 0x0201, key) + packet), 0);
    for (int i = 0; i < 5; ++i) ASSERT_GT(SendFromTo(k.from, "127.0.0.1", port, packet), 0);
    const std::string dropped = std::string("datagram dropped: from ") + k.from + ":";
    if (k.taken) {
      EXPECT_EQ(c.WaitFor(6).size(), 6u);
      EXPECT_EQ(ack.Wait(10000), 0u);
    } else {
      EXPECT_TRUE(err.WaitFor(dropped, 6)) << err.Text();
      EXPECT_TRUE(c.Now().empty());
      EXPECT_EQ(ack.Wait(0), 258u) << "a stranger's acknowledgement sets no event";
    }
    udt.Stop();
    EXPECT_EQ(Count(err.Text(), dropped), k.taken ? 0u : 6u) << err.Text();
  }
}

// A flood from a stranger writes a bounded number of drop lines; a later
// line says how many were left out, and the device's stream goes on.
TEST(VelkNetUDT, DropLinesAreBudgeted) {
  Collector c;  // outlives the endpoint, whose threads add to it
  StderrFile err;
  ASSERT_TRUE(err.ok());
  VelkNetUDT udt;
  ASSERT_TRUE(udt.TakeOnlyFrom("127.0.0.2"));
  const int port = StartCollecting(udt, c);
  ASSERT_GT(port, 0);
  const std::string packet = streampeer::MakePacket(true, true, 1, 0, "abc");
  for (int i = 0; i < 2000; ++i) SendFromTo("127.0.0.1", "127.0.0.1", port, packet);
  ASSERT_GT(SendFromTo("127.0.0.2", "127.0.0.1", port, packet), 0);
  EXPECT_EQ(c.WaitFor(1).size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the next second's budget
  SendFromTo("127.0.0.1", "127.0.0.1", port, packet);
  EXPECT_TRUE(err.WaitFor("such lines not logged)", 1)) << err.Text();
  udt.Stop();
  const size_t lines = Count(err.Text(), "datagram dropped: from 127.0.0.1:");
  EXPECT_GE(lines, 2u);
  EXPECT_LE(lines, 200u) << "one line per datagram";
}

// Network namespaces of the test's own, named after a temporary folder of
// its own and deleted at the end. Nothing leaves them.
class OwnNamespaces {
 public:
  OwnNamespaces() = default;
  OwnNamespaces(const OwnNamespaces&) = delete;
  OwnNamespaces& operator=(const OwnNamespaces&) = delete;
  ~OwnNamespaces() {
    for (const std::string& ns : made_) velk_test::RunCommand({"ip", "netns", "del", ns});
  }

  // Makes a namespace for each role ("pc", "dev", ...) and stores its name;
  // empty on success, else why not.
  std::string Make(const std::vector<std::pair<const char*, std::string*>>& roles) {
    if (geteuid() != 0) return "needs root for network namespaces of its own";
    const std::string d = dir_.path();
    if (d.empty()) return "no temporary folder";
    const std::string tag = d.substr(d.rfind('-') + 1);
    for (const auto& [role, name] : roles) {
      const std::string ns = std::string("velk-udt-") + role + "-" + tag;
      if (velk_test::RunCommand({"ip", "netns", "add", ns}) != 0) return "ip netns add " + ns + " failed";
      made_.push_back(ns);
      *name = ns;
    }
    return {};
  }
  // Runs each command; empty when all succeeded, else the one that failed.
  static std::string RunAll(const std::vector<std::vector<std::string>>& commands) {
    for (const auto& c : commands) {
      if (velk_test::RunCommand(c) == 0) continue;
      std::string line = "failed:";
      for (const auto& w : c) line += " " + w;
      return line;
    }
    return {};
  }
  // Runs `fn` on a thread inside namespace `ns` (threads it starts stay there).
  static bool In(const std::string& ns, const std::function<void()>& fn) {
    bool entered = false;
    std::thread t([&] {
      const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) close(fd);
      if (entered) fn();
    });
    t.join();
    return entered;
  }
  // The index of interface `name` in namespace `ns` (0: none).
  static unsigned IndexIn(const std::string& ns, const char* name) {
    unsigned index = 0;
    In(ns, [&] { index = if_nametoindex(name); });
    return index;
  }
  // Sends `d` inside `ns` from `from` to `to`:`port`.
  static bool SendIn(const std::string& ns, const std::string& from, const std::string& to, int port,
                     const std::string& d) {
    int n = -1;
    return In(ns, [&] { n = SendFromTo(from, to, port, d); }) && n == static_cast<int>(d.size());
  }

 private:
  velk_test::TempDir dir_{"velk_udt_netns"};
  std::vector<std::string> made_;
};

// An endpoint made and started inside namespace `ns` on port 9111 that
// takes only the device at 192.168.42.11, with `c` as its one observer;
// null when it did not start.
std::unique_ptr<VelkNetUDT> StartForDeviceIn(const std::string& ns, Collector& c) {
  std::unique_ptr<VelkNetUDT> udt;
  int port = 0;
  const bool entered = OwnNamespaces::In(ns, [&] {
    udt = std::make_unique<VelkNetUDT>();
    udt->TakeOnlyFrom("192.168.42.11");
    udt->AddObserver([&c](const std::string& h, int p, const std::string& d) { c.Add(h, p, d); });
    port = udt->Start("0.0.0.0", 9111, VelkNetUDT::kTransUdp);
  });
  if (!entered || port != 9111) return nullptr;
  return udt;
}

// Two network namespaces of the test's own joined by two veth pairs: "pc"
// (the endpoint; ncm0 towards the device, lan0 towards another network)
// and "dev" (bar0 with the device's address and a stranger's, lan1 on the
// other network).
class TwoAdapters : public OwnNamespaces {
 public:
  std::string SetUp() {
    if (std::string why = Make({{"pc", &pc_}, {"dev", &dev_}}); !why.empty()) return why;
    return RunAll({
        {"ip", "-n", pc_, "link", "set", "lo", "up"},
        {"ip", "-n", dev_, "link", "set", "lo", "up"},
        {"ip", "-n", pc_, "link", "add", "ncm0", "type", "veth", "peer", "name", "bar0", "netns", dev_},
        {"ip", "-n", pc_, "link", "add", "lan0", "type", "veth", "peer", "name", "lan1", "netns", dev_},
        {"ip", "netns", "exec", pc_, "sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0"},
        {"ip", "netns", "exec", pc_, "sysctl", "-qw", "net.ipv4.conf.lan0.rp_filter=0"},
        {"ip", "-n", dev_, "address", "add", "192.168.42.11/24", "dev", "bar0"},
        {"ip", "-n", dev_, "address", "add", "192.168.42.12/24", "dev", "bar0"},
        {"ip", "-n", dev_, "address", "add", "10.77.0.2/24", "dev", "lan1"},
        {"ip", "-n", pc_, "address", "add", "10.77.0.1/24", "dev", "lan0"},
        {"ip", "-n", dev_, "link", "set", "bar0", "up"},
        {"ip", "-n", dev_, "link", "set", "lan1", "up"},
        {"ip", "-n", pc_, "link", "set", "lan0", "up"},
        {"ip", "-n", pc_, "link", "set", "ncm0", "up"},
    });
  }
  const std::string& pc() const { return pc_; }
  const std::string& dev() const { return dev_; }
  // Sends `d` inside "dev" from `from` to `to`:`port`.
  bool Send(const std::string& from, const std::string& to, int port, const std::string& d) const {
    return SendIn(dev_, from, to, port, d);
  }

 private:
  std::string pc_, dev_;
};

// The device's address set, the endpoint takes the device's datagrams only
// when they arrive on the adapter that reaches the device: the same source
// on another adapter is dropped (its "UD" sets no event), as is another
// address on the right adapter. The route to the device is looked up again
// when the adapter gets its address after the start.
TEST(VelkNetUDT, DeviceOnlyOnTheAdapterThatReachesIt) {
  TwoAdapters net;
  const std::string why = net.SetUp();
  if (!why.empty()) VELK_SKIP_OR_FAIL(why);
  const std::string key = UdtCipherKey();
  Collector c;  // outlives the endpoint, whose threads add to it
  StderrFile err;
  ASSERT_TRUE(err.ok());
  std::unique_ptr<VelkNetUDT> udt = StartForDeviceIn(net.pc(), c);
  ASSERT_TRUE(udt);
  const int port = 9111;
  const unsigned ncm0 = OwnNamespaces::IndexIn(net.pc(), "ncm0"), lan0 = OwnNamespaces::IndexIn(net.pc(), "lan0");
  ASSERT_TRUE(ncm0 > 0 && lan0 > 0);

  // Before the adapter has its address the device cannot be reached: the
  // forged datagram on the other network is dropped all the same.
  ASSERT_TRUE(net.Send("192.168.42.11", "10.77.0.1", port, "early from lan"));
  EXPECT_TRUE(err.WaitFor("datagram dropped: from 192.168.42.11:", 1)) << err.Text();
  // No interface has been found for the device yet: the line says so
  // rather than naming interface 0.
  EXPECT_NE(err.Text().find(", not the device 192.168.42.11: no interface reaches it yet, no route ("),
            std::string::npos)
      << err.Text();
  EXPECT_EQ(err.Text().find("on interface 0"), std::string::npos) << err.Text();
  ASSERT_EQ(velk_test::RunCommand({"ip", "-n", net.pc(), "address", "add", "192.168.42.100/24", "dev", "ncm0"}), 0);
  // Taken once the route is looked up again (at most once a second).
  EXPECT_TRUE(velk_test::WaitUntil(
      [&] {
        net.Send("192.168.42.11", "192.168.42.100", port, "device");
        return !c.WaitFor(1, 0).empty();
      },
      20000, 200));

  VELK::sSubSystem::CAutoEvent forged(UdtAckEventName(0x0102, 0x0304), FALSE, true);
  VELK::sSubSystem::CAutoEvent good(UdtAckEventName(0x0506, 0x0708), FALSE, true);
  ASSERT_TRUE(forged.IsValid() && good.IsValid());
  const std::string before = err.Text();
  ASSERT_TRUE(net.Send("192.168.42.11", "10.77.0.1", port, streampeer::MakeUdtHeader(0x4455, 0x0304, 0x0102, key) + "lan"));
  ASSERT_TRUE(net.Send("192.168.42.11", "10.77.0.1", port, "from lan"));
  ASSERT_TRUE(net.Send("192.168.42.12", "192.168.42.100", port, "stranger on ncm0"));
  ASSERT_TRUE(net.Send("192.168.42.11", "192.168.42.100", port, streampeer::MakeUdtHeader(0x4455, 0x0708, 0x0506, key) + "ack"));
  EXPECT_EQ(good.Wait(10000), 0u);
  const std::string onLan = "datagram dropped: from 192.168.42.11:";
  const std::string onNcm = "datagram dropped: from 192.168.42.12:";
  EXPECT_TRUE(err.WaitFor(onLan, Count(before, onLan) + 2)) << err.Text();
  EXPECT_TRUE(err.WaitFor(onNcm, 1)) << err.Text();
  EXPECT_EQ(forged.Wait(0), 258u) << "the forged acknowledgement set the event";
  udt->Stop();
  udt.reset();
  std::vector<std::string> payloads;
  for (const Received& r : c.Now()) {
    payloads.push_back(r.payload);
    EXPECT_EQ(r.host, "192.168.42.11");
  }
  ASSERT_GE(payloads.size(), 2u);
  EXPECT_EQ(payloads.back(), "ack");
  for (size_t i = 0; i + 1 < payloads.size(); ++i) EXPECT_EQ(payloads[i], "device");
  const std::string text = err.Text();
  EXPECT_NE(text.find("on interface " + std::to_string(lan0) + ", not the device 192.168.42.11 on interface " +
                      std::to_string(ncm0)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("device 192.168.42.11 reached through interface " + std::to_string(ncm0)), std::string::npos)
      << text;
}

// The PC's default route goes through a "LAN" (strict reverse-path filter,
// as on a real PC): namespaces "pc" (the endpoint; lan0 10.77.0.1, default
// via 10.77.0.2), "lan" (lan1 10.77.0.2, the gateway and a host that can
// send with the device's address as its source) and "dev" (bar0, the far
// end of the device's adapter ncm0 when there is one).
class LanAndAdapter : public OwnNamespaces {
 public:
  std::string SetUp() {
    if (std::string why = Make({{"pc", &pc_}, {"lan", &lan_}, {"dev", &dev_}}); !why.empty()) return why;
    return RunAll({
        {"ip", "-n", pc_, "link", "set", "lo", "up"},
        {"ip", "-n", lan_, "link", "set", "lo", "up"},
        {"ip", "-n", dev_, "link", "set", "lo", "up"},
        {"ip", "netns", "exec", pc_, "sysctl", "-qw", "net.ipv4.conf.all.rp_filter=1"},
        {"ip", "netns", "exec", pc_, "sysctl", "-qw", "net.ipv4.conf.default.rp_filter=1"},
        {"ip", "-n", pc_, "link", "add", "lan0", "type", "veth", "peer", "name", "lan1", "netns", lan_},
        {"ip", "-n", pc_, "address", "add", "10.77.0.1/24", "dev", "lan0"},
        {"ip", "-n", lan_, "address", "add", "10.77.0.2/24", "dev", "lan1"},
        {"ip", "-n", lan_, "address", "add", "192.168.42.11/32", "dev", "lo"},
        {"ip", "-n", pc_, "link", "set", "lan0", "up"},
        {"ip", "-n", lan_, "link", "set", "lan1", "up"},
        {"ip", "-n", pc_, "route", "add", "default", "via", "10.77.0.2", "dev", "lan0"},
    });
  }
  // The device's adapter comes: ncm0 192.168.42.100/24, its far end bar0
  // with the device's address 192.168.42.11.
  std::string AddAdapter() const {
    return RunAll({
        {"ip", "-n", pc_, "link", "add", "ncm0", "type", "veth", "peer", "name", "bar0", "netns", dev_},
        {"ip", "-n", dev_, "address", "add", "192.168.42.11/24", "dev", "bar0"},
        {"ip", "-n", dev_, "link", "set", "bar0", "up"},
        {"ip", "-n", pc_, "address", "add", "192.168.42.100/24", "dev", "ncm0"},
        {"ip", "-n", pc_, "link", "set", "ncm0", "up"},
    });
  }
  // The adapter goes, and bar0 with it.
  std::string RemoveAdapter() const { return RunAll({{"ip", "-n", pc_, "link", "del", "ncm0"}}); }
  std::string InPc(std::vector<std::string> command) const {
    command.insert(command.begin(), {"ip", "-n", pc_});
    return RunAll({command});
  }
  // The LAN host sends to the PC's LAN address with the device's source.
  bool SendFromLan(int port, const std::string& d) const { return SendIn(lan_, "192.168.42.11", "10.77.0.1", port, d); }
  // The device sends over its adapter.
  bool SendFromDevice(int port, const std::string& d) const {
    return SendIn(dev_, "192.168.42.11", "192.168.42.100", port, d);
  }
  const std::string& pc() const { return pc_; }

 private:
  std::string pc_, lan_, dev_;
};

// With the default route through the LAN, the route to the device's
// address leads there whenever its adapter is absent, down or without its
// address: a LAN host sending with the device's source then has its
// datagrams dropped, saying that the route goes through the gateway (and
// its "UD" sets no event). So also when the device's network itself is
// reached through a gateway. The device's own stream is taken whenever its
// adapter is there.
TEST(VelkNetUDT, NothingTakenOverARouteThroughAGateway) {
  LanAndAdapter net;
  const std::string why = net.SetUp();
  if (!why.empty()) VELK_SKIP_OR_FAIL(why);
  const std::string key = UdtCipherKey();
  Collector c;  // outlives the endpoint, whose threads add to it
  StderrFile err;
  ASSERT_TRUE(err.ok());
  std::unique_ptr<VelkNetUDT> udt = StartForDeviceIn(net.pc(), c);
  ASSERT_TRUE(udt);
  const int port = 9111;
  const unsigned lan0 = OwnNamespaces::IndexIn(net.pc(), "lan0");
  ASSERT_GT(lan0, 0u);

  const std::string viaGateway = "datagram dropped: from 192.168.42.11:";
  const std::string reason = ", no direct route (through the gateway 10.77.0.2 on interface " + std::to_string(lan0) + ")";
  // The LAN host sends until a drop line gives the gateway as the reason
  // (the route is looked up again at most once a second).
  auto droppedOverLan = [&](const std::string& payload) {
    const size_t before = Count(err.Text(), reason);
    return velk_test::WaitUntil(
        [&] {
          EXPECT_TRUE(net.SendFromLan(port, payload));
          return Count(err.Text(), reason) > before;
        },
        20000, 200);
  };
  // The device sends until its stream is taken.
  auto deviceTaken = [&] {
    const size_t before = c.Now().size();
    return velk_test::WaitUntil(
        [&] {
          EXPECT_TRUE(net.SendFromDevice(port, "device"));
          return c.Now().size() > before;
        },
        20000, 200);
  };

  // (a) Before the adapter exists; a "UD" from the LAN sets no event.
  VELK::sSubSystem::CAutoEvent forged(UdtAckEventName(0x0102, 0x0304), FALSE, true);
  ASSERT_TRUE(forged.IsValid());
  EXPECT_TRUE(droppedOverLan(streampeer::MakeUdtHeader(0x4455, 0x0304, 0x0102, key) + "lan before"));
  EXPECT_NE(err.Text().find(viaGateway), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("device 192.168.42.11 not taken: no direct route (through the gateway 10.77.0.2"),
            std::string::npos)
      << err.Text();

  ASSERT_EQ(net.AddAdapter(), "");
  EXPECT_TRUE(deviceTaken());
  // (b) After it is removed.
  ASSERT_EQ(net.RemoveAdapter(), "");
  EXPECT_TRUE(droppedOverLan("lan after removal"));

  // (c) While it is down, and while it is up without its address.
  ASSERT_EQ(net.AddAdapter(), "");
  EXPECT_TRUE(deviceTaken());
  ASSERT_EQ(net.InPc({"link", "set", "ncm0", "down"}), "");
  EXPECT_TRUE(droppedOverLan("lan while down"));
  ASSERT_EQ(net.InPc({"link", "set", "ncm0", "up"}), "");
  ASSERT_EQ(net.InPc({"address", "flush", "dev", "ncm0"}), "");
  EXPECT_TRUE(droppedOverLan("lan without address"));
  ASSERT_EQ(net.InPc({"address", "add", "192.168.42.100/24", "dev", "ncm0"}), "");
  EXPECT_TRUE(deviceTaken());

  // (d) The device's network reached through a gateway, no default route.
  ASSERT_EQ(net.RemoveAdapter(), "");
  ASSERT_EQ(net.InPc({"route", "del", "default"}), "");
  ASSERT_EQ(net.InPc({"route", "add", "192.168.42.0/24", "via", "10.77.0.2", "dev", "lan0"}), "");
  EXPECT_TRUE(droppedOverLan("lan through a gateway"));

  // The adapter back: the device's stream is taken again.
  ASSERT_EQ(net.InPc({"route", "del", "192.168.42.0/24"}), "");
  ASSERT_EQ(net.InPc({"route", "add", "default", "via", "10.77.0.2", "dev", "lan0"}), "");
  ASSERT_EQ(net.AddAdapter(), "");
  EXPECT_TRUE(deviceTaken());

  udt->Stop();
  udt.reset();
  EXPECT_EQ(forged.Wait(0), 258u) << "the LAN host's acknowledgement set the event";
  const std::vector<Received> got = c.Now();
  EXPECT_GE(got.size(), 4u);
  for (const Received& r : got) {
    EXPECT_EQ(r.payload, "device") << "taken over the LAN";
    EXPECT_EQ(r.host, "192.168.42.11");
  }
}

}  // namespace
