// Ferrylink.so as Switchyard uses it, against the device peer on loopback.
// Every test runs in a process of its own (fresh process-wide state).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "Ferrylink/src/relay_key.h"
#include "Ferrylink/tests/bridge_library.h"
#include "Ferrylink/tests/test_support.h"
#include "tests/support/gtest_support.h"
#include "tests/support/other_user.h"

namespace ferrylink_test {
namespace {

using Bytes = std::vector<uint8_t>;
using ferrylink::kRelayKeySize;


class BridgeLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FirstBridgeUseInProcess()) GTEST_SKIP() << kNeedsOwnProcess;
    udp_port_ = FreePort(SOCK_DGRAM);
    setenv("VELK_FERRYLINK_UDP_PORT", std::to_string(udp_port_).c_str(), 1);
    setenv("VELK_FERRYLINK_LOCAL_PORT", "0", 1);
    ASSERT_TRUE(lib_.Load()) << lib_.error;
  }
  void TearDown() override { EXPECT_TRUE(peer_.bad_lines().empty()) << peer_.History(); }

  // Starts the peer, points the bridge at it, starts the bridge and reads
  // its hello into `hello_`.
  void StartBridge() {
    ASSERT_TRUE(peer_.Start());
    root_.WriteConfig("127.0.0.1", peer_.port());
    EXPECT_EQ(lib_.Init(), 0);
    ASSERT_TRUE(peer_.WaitKind("ACCEPT")) << peer_.History();
    hello_ = peer_.NextMsg();
    ASSERT_TRUE(hello_) << peer_.History();
    ASSERT_EQ(hello_->type, 1);
  }

  // Sends `bytes` to the relay, then a marker datagram, and returns the
  // first relayed message (heartbeats skipped).
  std::optional<PeerMsg> RelayThenMarker(const Bytes& bytes) {
    SendDatagram(udp_port_, bytes);
    SendDatagram(udp_port_, Marker());
    return peer_.NextNonHeartbeat();
  }
  static Bytes Marker() { return {'V', 'E', 'L', 'K', 0, 2, 0x55, 2, 0, 0xEE, 0xFF}; }

  TestRoot root_;
  BridgePeer peer_;
  BridgeLibrary lib_;
  uint16_t udp_port_ = 0;
  std::optional<PeerMsg> hello_;
};

TEST_F(BridgeLibraryTest, ExportsOnlyTheThreeBridgeFunctions) {
  std::vector<std::string> names = ExportedSymbols(FERRYLINK_SO_PATH);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Bridge_Init", "Bridge_SendMsg", "Bridge_UnInit"}));
}

TEST_F(BridgeLibraryTest, FirstLinkSaysHelloAndCarriesKeyFrameRequests) {
  StartBridge();
  EXPECT_EQ(hello_->seq, 0) << "the first message of the process";
  EXPECT_EQ(hello_->length, 12);
  // Without an "UsbNcm" adapter the MAC is all zeros.
  EXPECT_EQ(hello_->mac, ExpectedBridgeMac());
  const std::optional<PeerMsg> heartbeat = peer_.NextMsg();
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ(heartbeat->type, 4);
  EXPECT_EQ(heartbeat->seq, 1);

  // Only type 0 is acted on; every call prints its type and returns 0.
  std::string printed = CaptureStdout([&] {
    EXPECT_EQ(lib_.SendMsg(5, nullptr, 0), 0);
    EXPECT_EQ(lib_.SendMsg(0, nullptr, 0), 0);
  });
  EXPECT_EQ(printed, "get bridgemsg 5\r\nget bridgemsg 0\r\n");
  const std::optional<PeerMsg> request = peer_.NextNonHeartbeat();
  ASSERT_TRUE(request) << peer_.History();
  EXPECT_EQ(request->type, 2);
  EXPECT_EQ(request->length, 12);
  EXPECT_EQ(request->body, "");
  // Exactly one message per request: the next one is the next request.
  EXPECT_EQ(lib_.SendMsg(0, nullptr, 0), 0);
  const std::optional<PeerMsg> second = peer_.NextNonHeartbeat();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, 2);
  EXPECT_GT(second->seq, request->seq);
}

TEST_F(BridgeLibraryTest, KeyFrameRequestWhileTheLinkIsDownIsDropped) {
  // The device is not there yet: the request is dropped but uses sequence 0.
  const uint16_t device_port = FreePort(SOCK_STREAM);
  root_.WriteConfig("127.0.0.1", device_port);
  EXPECT_EQ(lib_.Init(), 0);
  EXPECT_EQ(lib_.SendMsg(0, nullptr, 0), 0);
  ASSERT_TRUE(peer_.Start({"--port", std::to_string(device_port)}));
  const std::optional<PeerMsg> first = peer_.NextMsg();
  ASSERT_TRUE(first) << peer_.History();
  EXPECT_EQ(first->type, 1);
  EXPECT_EQ(first->seq, 1);
}

TEST_F(BridgeLibraryTest, PointerDatagramsBecomeDataMessages) {
  StartBridge();
  // Panelhost's datagram: event 0 at (0.5, 0.25).
  const Bytes pointer = PointerDatagram(0, 0.5f, 0.25f);
  ASSERT_EQ(pointer.size(), 20u);
  SendDatagram(udp_port_, pointer);
  const std::optional<PeerMsg> m = peer_.NextNonHeartbeat();
  ASSERT_TRUE(m) << peer_.History();
  EXPECT_EQ(m->type, 0);
  EXPECT_EQ(m->length, 23);
  EXPECT_EQ(m->body, Hex(Bytes(pointer.begin() + 9, pointer.end())));
  EXPECT_EQ(m->body, "0001003f0000003e800000");

  struct Case {
    const char* name;
    Bytes datagram;
    int type;
    int length;
    std::string body;
  };
  Bytes largest = {'V', 'E', 'L', 'K', 0, 2, 0, 0xF4, 0x03};  // 1012-byte body
  largest.resize(9 + 1012, 0x3C);
  const Case cases[] = {
      {"type 7 passes untested", {'V', 'E', 'L', 'K', 0, 2, 7, 1, 0, 0x42}, 7, 13, "42"},
      {"empty body", {'V', 'E', 'L', 'K', 0, 2, 0, 0, 0}, 0, 12, ""},
      {"bytes after the announced body are not sent", {'V', 'E', 'L', 'K', 0, 2, 6, 1, 0, 0x10, 0x20}, 6,
       13, "10"},
      {"largest body that fits one message", largest, 0, 1024, Hex(Bytes(largest.begin() + 9, largest.end()))},
  };
  for (const Case& c : cases) {
    SendDatagram(udp_port_, c.datagram);
    const std::optional<PeerMsg> got = peer_.NextNonHeartbeat();
    ASSERT_TRUE(got) << c.name << "\n" << peer_.History();
    EXPECT_EQ(got->type, c.type) << c.name;
    EXPECT_EQ(got->length, c.length) << c.name;
    EXPECT_EQ(got->body, c.body) << c.name;
  }
}

TEST_F(BridgeLibraryTest, MalformedDatagramsAreDropped) {
  StartBridge();
  Bytes announced_more = PointerDatagram(1, 0.1f, 0.2f);
  announced_more[7] = 12;  // one byte more than it carries
  Bytes too_large = {'V', 'E', 'L', 'K', 0, 2, 0, 0xF5, 0x03};  // 1013-byte body
  too_large.resize(9 + 1013, 0);
  // A valid pointer packet followed by padding beyond the 4096-byte receive
  // buffer: a silently cut read would look like a good packet.
  Bytes oversized = PointerDatagram(2, 0.3f, 0.4f);
  oversized.resize(5000, 0);
  const struct {
    const char* name;
    Bytes datagram;
  } cases[] = {
      {"empty", {}},
      {"shorter than the header", {'V', 'E', 'L', 'K', 0, 2, 0, 0}},
      {"wrong magic", {'V', 'E', 'L', 'X', 0, 2, 0, 1, 0, 0x01}},
      {"no magic", {0, 0, 0, 0, 0, 2, 0, 1, 0, 0x01}},
      {"shorter than its announced body", announced_more},
      {"body too large for one message", too_large},
      {"larger than the receive buffer", oversized},
  };
  for (const auto& c : cases) {
    const std::optional<PeerMsg> got = RelayThenMarker(c.datagram);
    ASSERT_TRUE(got) << c.name << "\n" << peer_.History();
    EXPECT_EQ(got->type, 0x55) << c.name << " was relayed";
    EXPECT_EQ(got->body, "eeff") << c.name;
  }
}

// A datagram is relayed only with the relay's key right after its body;
// the key is not sent on. Without it, with a part of it, with a wrong one
// or with the key elsewhere, the datagram is dropped with a line.
TEST_F(BridgeLibraryTest, DatagramsWithoutTheKeyAreDropped) {
  StartBridge();
  platform::LocalKey key;
  ASSERT_TRUE(RelayKey(udp_port_, &key));
  const Bytes pointer = PointerDatagram(0, 0.5f, 0.25f);
  auto with = [&](Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Bytes whole(key.begin(), key.end());
  Bytes flipped = whole;
  flipped[kRelayKeySize - 1] ^= 1;
  Bytes first_flipped = whole;
  first_flipped[0] ^= 0x80;
  const struct {
    const char* name;
    Bytes datagram;
    const char* line;
  } cases[] = {
      {"no key", pointer, "no key after its body"},
      {"all but the last byte of the key", with(pointer, Bytes(whole.begin(), whole.end() - 1)),
       "no key after its body"},
      {"half of the key", with(pointer, Bytes(whole.begin(), whole.begin() + kRelayKeySize / 2)),
       "no key after its body"},
      {"its last bit wrong", with(pointer, flipped), "wrong key after its body"},
      {"its first bit wrong", with(pointer, first_flipped), "wrong key after its body"},
      {"zeros", with(pointer, Bytes(kRelayKeySize, 0)), "wrong key after its body"},
      {"one byte between body and key", with(with(pointer, {0}), whole), "wrong key after its body"},
      {"the key before the header", with(whole, pointer), "no VELK magic"},
  };
  for (const auto& c : cases) {
    SendUnkeyedDatagram(udp_port_, c.datagram);
    SendDatagram(udp_port_, Marker());
    const std::optional<PeerMsg> got = peer_.NextNonHeartbeat();
    ASSERT_TRUE(got) << c.name << "\n" << peer_.History();
    EXPECT_EQ(got->type, 0x55) << c.name << " was relayed";
  }
  // With the key it is relayed, without the key in the message.
  SendUnkeyedDatagram(udp_port_, with(pointer, whole));
  const std::optional<PeerMsg> relayed = peer_.NextNonHeartbeat();
  ASSERT_TRUE(relayed) << peer_.History();
  EXPECT_EQ(relayed->length, 23);
  EXPECT_EQ(relayed->body, "0001003f0000003e800000");
  // The first drops of a kind are each logged (then a budget holds them).
  const std::string log = ReadBridgeLog(root_.path());
  for (const char* line : {"dropped: no key after its body", "dropped: wrong key after its body"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find(Hex(whole)), std::string::npos) << "the key is in the log";
}

// The key lives in the private runtime folder while the relay runs: a file
// of this user's alone, made anew at each start, removed at the stop.
TEST_F(BridgeLibraryTest, TheKeyFileIsPrivateAndNewForEachStart) {
  namespace fs = std::filesystem;
  StartBridge();
  const fs::path file = fs::path(root_.path()) / "run" / "velk-objects" / ferrylink::RelayKeyName(udp_port_);
  struct stat st {};
  ASSERT_EQ(lstat(file.c_str(), &st), 0) << file;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_size, static_cast<off_t>(kRelayKeySize));
  // No temporary file is left beside it.
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    EXPECT_NE(e.path().filename().string().find(ferrylink::RelayKeyName(udp_port_)), 1u) << e.path();
  platform::LocalKey first;
  ASSERT_TRUE(RelayKey(udp_port_, &first));
  EXPECT_NE(Hex(Bytes(first.begin(), first.end())), Hex(Bytes(kRelayKeySize, 0)));

  // A repeated start keeps the bound socket and its key.
  EXPECT_EQ(lib_.Init(), 0);
  platform::LocalKey kept;
  ASSERT_TRUE(RelayKey(udp_port_, &kept));
  EXPECT_EQ(kept, first);

  EXPECT_EQ(lib_.UnInit(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << "the key outlives the relay";
  EXPECT_EQ(lib_.Init(), 0);
  platform::LocalKey second;
  ASSERT_TRUE(RelayKey(udp_port_, &second));
  EXPECT_NE(second, first);

  if (geteuid() != 0) return;
  // Another user cannot read it (nor enter the folder).
  const pid_t child = fork();
  if (child == 0) {
    if (!velk_test::BecomeUser(65534)) _exit(2);
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    _exit(fd < 0 && errno == EACCES ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "nobody could open the key file";
}

// How the socket of a sender process is made and what source it names.
struct SenderSocket {
  int family = AF_INET;
  const char* bind_address = nullptr;  // numeric, of `family`; null: bound when it first sends
  uint16_t bind_port = 0;
  bool reuse_address = false;  // SO_REUSEADDR
  bool v6only = false;         // IPV6_V6ONLY (IPv6 only)
  // An IPv4 source address set on the datagram (IP_PKTINFO, or IPV6_PKTINFO
  // with its IPv4-mapped form); null: none.
  const char* source = nullptr;
  int copies = 1;  // how many times the datagram is sent
};

// A pointer datagram sent by another process from a socket of its own
// (IPv4, or IPv6 that also sends IPv4) and kept open until the test ends it.
class SenderProcess {
 public:
  // uid: the user the process becomes (as root), or -1 to stay ours.
  SenderProcess(int family, int uid, uint16_t port, const std::vector<uint8_t>& datagram)
      : SenderProcess(SenderSocket{.family = family}, uid, port, datagram) {}
  // An empty `datagram`: the socket is only made (and bound) and held.
  SenderProcess(const SenderSocket& how, int uid, uint16_t port, const std::vector<uint8_t>& datagram) {
    const int family = how.family;
    sockaddr_in to4{};
    to4.sin_family = AF_INET;
    to4.sin_port = htons(port);
    to4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 to6{};
    to6.sin6_family = AF_INET6;
    to6.sin6_port = htons(port);
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &to6.sin6_addr);
    sockaddr_in bind4{};
    bind4.sin_family = AF_INET;
    bind4.sin_port = htons(how.bind_port);
    sockaddr_in6 bind6{};
    bind6.sin6_family = AF_INET6;
    bind6.sin6_port = htons(how.bind_port);
    if (how.bind_address &&
        inet_pton(family, how.bind_address, family == AF_INET ? static_cast<void*>(&bind4.sin_addr)
                                                              : static_cast<void*>(&bind6.sin6_addr)) != 1)
      return;
    const bool v4 = family == AF_INET;
    const sockaddr* to = v4 ? reinterpret_cast<const sockaddr*>(&to4) : reinterpret_cast<const sockaddr*>(&to6);
    const sockaddr* local = v4 ? reinterpret_cast<const sockaddr*>(&bind4) : reinterpret_cast<const sockaddr*>(&bind6);
    const socklen_t address_len = v4 ? sizeof(to4) : sizeof(to6);
    // The datagram and its source, made before the fork.
    iovec iov{const_cast<uint8_t*>(datagram.data()), datagram.size()};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = address_len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    if (how.source) {
      in_addr source{};
      if (inet_pton(AF_INET, how.source, &source) != 1) return;
      msg.msg_control = control;
      msg.msg_controllen = v4 ? CMSG_SPACE(sizeof(in_pktinfo)) : CMSG_SPACE(sizeof(in6_pktinfo));
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      if (v4) {
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst = source;
        std::memcpy(CMSG_DATA(c), &info, sizeof(info));
      } else {
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        in6_pktinfo info{};
        info.ipi6_addr.s6_addr[10] = 0xff;
        info.ipi6_addr.s6_addr[11] = 0xff;
        std::memcpy(&info.ipi6_addr.s6_addr[12], &source, 4);
        std::memcpy(CMSG_DATA(c), &info, sizeof(info));
      }
    }
    int sent[2], stop[2];
    if (pipe2(sent, O_CLOEXEC) != 0 || pipe2(stop, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Only system calls from here on: the test process has threads.
      close(sent[0]);
      close(stop[1]);
      if (uid >= 0 && !velk_test::BecomeUser(static_cast<uid_t>(uid))) _exit(2);
      const int one = 1;
      const int v6only = how.v6only ? 1 : 0;
      const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      bool ok = fd >= 0;
      if (ok && how.reuse_address) ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0;
      if (ok && !v4) ok = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only)) == 0;
      if (ok && how.bind_address) ok = bind(fd, local, address_len) == 0;
      for (int i = 0; ok && !datagram.empty() && i < how.copies; ++i)
        ok = sendmsg(fd, &msg, 0) == static_cast<ssize_t>(datagram.size());
      const char result = ok ? 'y' : 'n';
      if (write(sent[1], &result, 1) != 1) _exit(3);
      char c;
      while (read(stop[0], &c, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(sent[1]);
    close(stop[0]);
    stop_ = stop[1];
    char ok = 'n';
    while (read(sent[0], &ok, 1) < 0 && errno == EINTR) {
    }
    close(sent[0]);
    sent_ = ok == 'y';
  }
  ~SenderProcess() {
    if (stop_ >= 0) close(stop_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  // True when the socket was made (and bound) and the datagram sent.
  bool sent() const { return sent_; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  bool sent_ = false;
};

// Any local process can send to the relay's port: only datagrams that
// carry the relay's key, which only this user (and root) can read, reach
// the device, whichever process and socket sent them.
TEST_F(BridgeLibraryTest, OnlySendersWithTheKeyAreRelayed) {
  StartBridge();
  const Bytes pointer = PointerDatagram(1, 0.5f, 0.5f);
  const std::string body = Hex(Bytes(pointer.begin() + 9, pointer.end()));
  Bytes guessed = pointer;
  guessed.resize(pointer.size() + kRelayKeySize, 0);
  auto first_relayed_after = [&](int family, int uid, const Bytes& datagram) -> std::optional<PeerMsg> {
    SenderProcess sender(family, uid, udp_port_, datagram);
    EXPECT_TRUE(sender.sent());
    SendDatagram(udp_port_, Marker());
    return peer_.NextNonHeartbeat();
  };
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4 socket of this user" : "IPv6 socket of this user");
    const std::optional<PeerMsg> got = first_relayed_after(family, -1, Keyed(pointer, udp_port_));
    ASSERT_TRUE(got) << peer_.History();
    EXPECT_EQ(got->type, 0);
    EXPECT_EQ(got->body, body);
    const std::optional<PeerMsg> marker = peer_.NextNonHeartbeat();
    ASSERT_TRUE(marker) << peer_.History();
    EXPECT_EQ(marker->type, 0x55);
    // The same process without the key is not relayed.
    const std::optional<PeerMsg> without = first_relayed_after(family, -1, pointer);
    ASSERT_TRUE(without) << peer_.History();
    EXPECT_EQ(without->type, 0x55) << "a datagram without the key was relayed";
  }

  if (geteuid() != 0) VELK_SKIP_OR_FAIL("needs root to send from a socket of another user (nobody)");
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4 socket of nobody" : "IPv6 socket of nobody");
    for (const Bytes& datagram : {pointer, guessed}) {
      const std::optional<PeerMsg> got = first_relayed_after(family, 65534, datagram);
      ASSERT_TRUE(got) << peer_.History();
      EXPECT_EQ(got->type, 0x55) << "nobody's datagram was relayed";
    }
  }
  const std::string log = ReadBridgeLog(root_.path());
  EXPECT_NE(log.find("dropped: no key after its body"), std::string::npos) << log;
  EXPECT_NE(log.find("dropped: wrong key after its body"), std::string::npos) << log;
}

// Any socket chooses the local address its datagrams come from, and may be
// gone by the time anyone looks at the sockets. A socket of another user
// that shares the port of a socket that may send (the relay's own, or one
// of ours, on another local address or as an IPv4-mapped wildcard beside
// ours), sends a burst with our source address and a guessed key and
// closes at once, from an IPv4 and from an IPv6 socket: nothing of it is
// relayed. Ours, with the key, is relayed while another user's socket holds
// its port.
TEST_F(BridgeLibraryTest, AnotherUsersForgedSourceIsNotRelayedAndOursIs) {
  if (geteuid() != 0) VELK_SKIP_OR_FAIL("needs root to send from a socket of another user (nobody)");
  StartBridge();
  const Bytes pointer = PointerDatagram(1, 0.5f, 0.5f);
  const std::string body = Hex(Bytes(pointer.begin() + 9, pointer.end()));
  Bytes guessed = pointer;
  guessed.resize(pointer.size() + kRelayKeySize, 0);
  enum class Port { kRelays, kOurSenders };
  constexpr int kBurst = 50;
  const struct {
    const char* name;
    SenderSocket nobody;
    Port port;
    bool ours_sends;  // else nobody's socket sends and closes at once
  } cases[] = {
      {"IPv4 on 127.0.0.2, the relay's port, source 127.0.0.1",
       {.family = AF_INET, .bind_address = "127.0.0.2", .source = "127.0.0.1", .copies = kBurst}, Port::kRelays,
       false},
      {"IPv4 on 127.0.0.2, our sender's port, source 127.0.0.1",
       {.family = AF_INET, .bind_address = "127.0.0.2", .source = "127.0.0.1", .copies = kBurst},
       Port::kOurSenders, false},
      {"IPv6 on ::ffff:127.0.0.2, the relay's port, source 127.0.0.1",
       {.family = AF_INET6, .bind_address = "::ffff:127.0.0.2", .source = "127.0.0.1", .copies = kBurst},
       Port::kRelays, false},
      {"IPv6 on ::ffff:127.0.0.2, our sender's port, source 127.0.0.1",
       {.family = AF_INET6, .bind_address = "::ffff:127.0.0.2", .source = "127.0.0.1", .copies = kBurst},
       Port::kOurSenders, false},
      {"IPv6 on ::ffff:0.0.0.0 beside our sender, both with address reuse",
       {.family = AF_INET6, .bind_address = "::ffff:0.0.0.0", .reuse_address = true, .copies = kBurst},
       Port::kOurSenders, false},
      {"IPv4 on 127.0.0.2 on our sender's port, ours sends",
       {.family = AF_INET, .bind_address = "127.0.0.2"}, Port::kOurSenders, true},
      {"IPv6 on ::ffff:0.0.0.0 beside our sender, both with address reuse, ours sends",
       {.family = AF_INET6, .bind_address = "::ffff:0.0.0.0", .reuse_address = true}, Port::kOurSenders, true},
      {"IPv6-only on :: on our sender's port, ours sends",
       {.family = AF_INET6, .bind_address = "::", .v6only = true}, Port::kOurSenders, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Our sender's socket, on 127.0.0.1 (the port stays free on the other
    // local addresses) and with address reuse.
    const int ours = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(ours, 0);
    const int one = 1;
    setsockopt(ours, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t local_len = sizeof(local);
    ASSERT_EQ(bind(ours, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    ASSERT_EQ(getsockname(ours, reinterpret_cast<sockaddr*>(&local), &local_len), 0);
    SenderSocket how = c.nobody;
    how.bind_port = c.port == Port::kRelays ? udp_port_ : ntohs(local.sin_port);
    {
      SenderProcess nobody(how, 65534, udp_port_, c.ours_sends ? Bytes() : guessed);
      ASSERT_TRUE(nobody.sent()) << "another user's socket could not be made or could not send";
      if (c.ours_sends) {
        const Bytes keyed = Keyed(pointer, udp_port_);
        sockaddr_in to = local;
        to.sin_port = htons(udp_port_);
        ASSERT_EQ(sendto(ours, keyed.data(), keyed.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                  static_cast<ssize_t>(keyed.size()));
      }
    }  // nobody's socket closes here, at once after its burst
    Bytes marker = Marker();
    marker.back() = static_cast<uint8_t>(i);
    SendDatagram(udp_port_, marker);
    const std::string marker_body = Hex(Bytes(marker.begin() + 9, marker.end()));
    std::vector<PeerMsg> relayed;  // the pointer messages before this case's marker
    const std::optional<PeerMsg> got = peer_.WaitMsg([&](const PeerMsg& m) {
      if (m.type == 0) relayed.push_back(m);
      return m.type == 0x55 && m.body == marker_body;
    });
    ASSERT_TRUE(got) << peer_.History();
    close(ours);
    if (c.ours_sends) {
      ASSERT_EQ(relayed.size(), 1u) << "our datagram was not relayed";
      EXPECT_EQ(relayed[0].body, body);
    } else {
      EXPECT_TRUE(relayed.empty()) << relayed.size() << " of nobody's datagrams were relayed";
    }
  }
  const std::string log = ReadBridgeLog(root_.path());
  EXPECT_NE(log.find("dropped: wrong key after its body"), std::string::npos) << log;
}

// A link where a log folder belongs is not followed: the folder it names
// keeps its mode.
TEST_F(BridgeLibraryTest, LinksAtTheLogFoldersAreNotFollowed) {
  namespace fs = std::filesystem;
  const fs::path program_data = fs::path(root_.path()) / "ProgramData";
  const fs::path elsewhere = fs::path(root_.path()) / "elsewhere";
  const struct {
    fs::path link;
    fs::path target;
  } cases[] = {
      {program_data / "Panelhost", elsewhere / "current"},
      {program_data / "velk_temp" / "log", elsewhere / "backup"},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.target);
    fs::permissions(c.target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(c.target, c.link);
  }
  StartBridge();
  EXPECT_EQ(lib_.UnInit(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.string());
    EXPECT_TRUE(fs::is_symlink(c.link));
    EXPECT_EQ(fs::status(c.target).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
  }
}

TEST_F(BridgeLibraryTest, RepeatedInitReconnectsAndKeepsRelaying) {
  StartBridge();
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(lib_.Init(), 0);
    ASSERT_TRUE(peer_.WaitKind("CLOSED")) << peer_.History();
    ASSERT_TRUE(peer_.WaitKind("ACCEPT")) << peer_.History();
    const std::optional<PeerMsg> again = peer_.NextMsg();
    ASSERT_TRUE(again) << peer_.History();
    EXPECT_EQ(again->type, 1);
    EXPECT_GT(again->seq, hello_->seq);
    // The relay still listens on its port.
    const std::optional<PeerMsg> relayed = RelayThenMarker(PointerDatagram(2, 1.0f, 0.0f));
    ASSERT_TRUE(relayed) << peer_.History();
    EXPECT_EQ(relayed->type, 0);
    EXPECT_EQ(relayed->body, "0201003f80000000000000");
  }

  // Starts from several threads at once are taken one after the other and
  // leave no socket or thread behind.
  const int fds_before = OpenDescriptorCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 5; ++i) lib_.Init();
    });
  }
  for (std::thread& t : threads) t.join();
  // Datagrams sent while a restart drops the link are lost: retry until one
  // comes through the settled link.
  std::optional<PeerMsg> relayed;
  for (int attempt = 0; attempt < 20 && !relayed; ++attempt) {
    SendDatagram(udp_port_, PointerDatagram(0, 0.0f, 1.0f));
    relayed = peer_.WaitMsg([](const PeerMsg& m) { return m.type == 0; }, 1000);
  }
  ASSERT_TRUE(relayed) << peer_.History();
  EXPECT_EQ(relayed->body, "000100000000003f800000");
  // A last restart may still be replacing the socket: a leak stays.
  int fds = OpenDescriptorCount();
  for (int i = 0; i < 100 && fds != fds_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fds = OpenDescriptorCount();
  }
  EXPECT_EQ(fds, fds_before);
}

TEST_F(BridgeLibraryTest, UnInitStopsTheLinkAndTheRelay) {
  StartBridge();
  EXPECT_EQ(lib_.UnInit(), 0);
  ASSERT_TRUE(peer_.WaitKind("CLOSED")) << peer_.History();
  // Nothing is relayed or sent any more, and the client does not come back.
  SendDatagram(udp_port_, PointerDatagram(0, 0.5f, 0.5f));
  EXPECT_EQ(lib_.SendMsg(0, nullptr, 0), 0);
  EXPECT_EQ(lib_.Init(), 0);  // the client stays stopped
  EXPECT_FALSE(peer_.WaitLine([](const PeerLine& l) { return l.kind == "ACCEPT" || l.kind == "MSG"; }, 2000))
      << peer_.History();
}

TEST_F(BridgeLibraryTest, LogsOfEarlierRunsMoveAndTheEightNewestStay) {
  namespace fs = std::filesystem;
  const fs::path current = fs::path(root_.path()) / "ProgramData" / "PANELHOST";
  const fs::path backup = fs::path(root_.path()) / "ProgramData" / "velk_temp" / "log";
  fs::create_directories(current);
  fs::create_directories(backup);
  const auto now = fs::file_time_type::clock::now();
  auto make = [&](const fs::path& p, int age_minutes) {
    std::ofstream(p) << "old";
    fs::last_write_time(p, now - std::chrono::minutes(age_minutes));
  };
  for (int i = 0; i < 9; ++i) make(backup / ("bridge_2025-01-0" + std::to_string(i + 1) + ".log"), 1000 - i);
  make(current / "bridge_run1.log", 20);
  make(current / "bridge_run2.log", 10);

  StartBridge();
  std::set<std::string> kept;
  for (const auto& e : fs::directory_iterator(backup)) kept.insert(e.path().filename());
  EXPECT_EQ(kept, (std::set<std::string>{"bridge_run1.log", "bridge_run2.log", "bridge_2025-01-04.log",
                                         "bridge_2025-01-05.log", "bridge_2025-01-06.log",
                                         "bridge_2025-01-07.log", "bridge_2025-01-08.log",
                                         "bridge_2025-01-09.log"}));
  // This run logs into a new file in the current-log folder.
  const std::string log = ReadBridgeLog(root_.path());
  EXPECT_NE(log.find("Start..."), std::string::npos) << log;
  EXPECT_NE(log.find("Connect TCP Server success!!!"), std::string::npos);
}

// A flood of datagrams writes a bounded number of per-datagram lines of each
// kind (the length line of a received datagram, the line of a message sent
// on to the device), and a later line of each kind says how many were left
// out.
TEST_F(BridgeLibraryTest, DatagramFloodLogsABoundedNumberOfLengthLines) {
  StartBridge();
  const Bytes pointer = PointerDatagram(2, 0.5f, 0.5f);
  // (a flood may overflow the socket: the marker is sent until it comes)
  auto marker_arrives = [&] {
    for (int i = 0; i < 60; ++i) {
      SendDatagram(udp_port_, Marker());
      if (peer_.WaitMsg([](const PeerMsg& m) { return m.type == 0x55; }, 500)) return true;
    }
    return false;
  };
  for (int i = 0; i < 2000; ++i) SendDatagram(udp_port_, pointer);
  ASSERT_TRUE(marker_arrives()) << peer_.History();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the next second's budget
  ASSERT_TRUE(marker_arrives()) << peer_.History();
  const std::string log = ReadBridgeLog(root_.path());
  for (const std::string kind : {"[UDPRecv] recv data len", "TCP Send data:[SendData]"}) {
    SCOPED_TRACE(kind);
    size_t lines = 0;
    size_t noted = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.find(kind) == std::string::npos) continue;
      ++lines;
      if (line.find("such lines not logged)") != std::string::npos) ++noted;
    }
    EXPECT_GE(lines, 2u);
    EXPECT_LE(lines, 200u) << "one line per datagram";
    EXPECT_GE(noted, 1u) << "no line says how many were left out";
  }
}

}  // namespace
}  // namespace ferrylink_test
