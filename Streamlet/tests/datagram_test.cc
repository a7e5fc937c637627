// The datagram endpoint on a real loopback socket: header detection,
// acknowledgement events and delivery to observers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ROVAREV/src/network/udt/UdtHeader.h"
#include "ROVAREV/src/network/udt/VelkNetUDT.h"
#include "ROVAREV/src/subsystem/event/AutoEvent.h"
#include "Streamlet/LibNetwork/src/VStreamPacket.h"
#include "tests/peers/stream/stream_sender.h"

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

std::string Datagram(const std::string& header, const std::string& payload) { return header + payload; }

TEST(UdtSplitRule, Table) {
  const std::string key = "Tq7vXe";
  const std::string packet = streampeer::MakePacket(true, true, 9, 0, "body-bytes");
  // A headerless final video packet of 2229 (2232) bytes deciphers to "UD"
  // ("UI"): the length field sits where the magic is read.
  auto headerless = [](size_t len) { return streampeer::MakePacket(true, true, 1, 0, std::string(len - 8, '\x11')); };
  const std::string uiPacket = Datagram(streampeer::MakeUdtHeader(0x4955, 3, 77, key), packet);
  const std::string udPacket = Datagram(streampeer::MakeUdtHeader(0x4455, 3, 77, key), packet);
  const std::string otherKey = Datagram(streampeer::MakeUdtHeader(0x4955, 3, 77, "other"), packet);
  const std::string short7("\x80\x07\0\0\0\x01\0", 7);
  struct Case {
    const char* name;
    std::string datagram;
    bool checked;  // with the stream receiver's payload check
    bool ack;
    uint16_t magic;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"headerless", packet, true, false, 0, packet},
      {"UI", uiPacket, true, false, 0x4955, packet},
      {"UD", udPacket, true, true, 0x4455, packet},
      {"UD, no check", udPacket, false, true, 0x4455, packet},
      {"7 bytes", short7, true, false, 0, short7},
      {"UI header, empty payload", streampeer::MakeUdtHeader(0x4955, 0, 0, key), true, false, 0x4955, ""},
      {"wrong key", otherKey, true, false, 0, otherKey},
      // Without the check the chance header eats the packet's first 8 bytes.
      {"2229 bytes, no check", headerless(2229), false, true, 0x4455, headerless(2229).substr(8)},
      {"2232 bytes, no check", headerless(2232), false, false, 0x4955, headerless(2232).substr(8)},
      {"2229 bytes", headerless(2229), true, false, 0x4455, headerless(2229)},
      {"2232 bytes", headerless(2232), true, false, 0x4955, headerless(2232)},
  };
  for (const Case& c : cases) {
    UdtDatagram d;
    const bool ack = UdtSplit(c.datagram.data(), c.datagram.size(), key, d,
                              c.checked ? UdtPayloadCheck(IsWholeStreamPacket) : UdtPayloadCheck());
    EXPECT_EQ(ack, c.ack) << c.name;
    if (c.magic) {
      EXPECT_EQ(d.magic, c.magic) << c.name;
    }
    EXPECT_EQ(d.payload, c.payload) << c.name;
    if (c.datagram == udPacket) {
      EXPECT_EQ(d.seq, 77) << c.name;
      EXPECT_EQ(d.ackid, 3) << c.name;
    }
  }
  EXPECT_EQ(UdtAckEventName(0x1234, 0xab), "Global\\velk_udt_seq:00001234-00ab");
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

int SendTo(int port, const std::string& d) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto n = sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(s);
  return static_cast<int>(n);
}

TEST(VelkNetUDT, DeliversPayloadsToEveryObserver) {
  VelkNetUDT udt;
  Collector a, b;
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
  VelkNetUDT udt;
  Collector c;
  ASSERT_TRUE(udt.AddObserver([&](const std::string& h, int p, const std::string& d) { c.Add(h, p, d); }));
  const int port = udt.Start("127.0.0.1", 0, VelkNetUDT::kTransUdp);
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

TEST(VelkNetUDT, EmptyHostBindsButDoesNotReceive) {
  VelkNetUDT udt;
  Collector c;
  udt.AddObserver([&](const std::string& h, int p, const std::string& d) { c.Add(h, p, d); });
  const int port = udt.Start("", 0, VelkNetUDT::kTransUdp);
  ASSERT_GT(port, 0);
  SendTo(port, "hello");
  EXPECT_TRUE(c.WaitFor(1, 1).empty());
  udt.Stop();
}

TEST(VelkNetUDT, StopThenStartKeepsOneLoopAndOneObserverSet) {
  VelkNetUDT udt;
  Collector c;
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

}  // namespace
