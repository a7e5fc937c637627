// The TCP client against the device peer on loopback.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "Ferrylink/src/bridge_protocol.h"
#include "Ferrylink/src/tcp_client.h"
#include "Ferrylink/tests/test_support.h"

namespace ferrylink {
namespace {

using ferrylink_test::BridgePeer;
using ferrylink_test::PeerLine;
using ferrylink_test::PeerMsg;

const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

BridgeSettings LoopbackSettings() {
  BridgeSettings s;
  s.local_port = 0;  // tests run side by side: any local port
  return s;
}

class TcpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.Start());
    root_.WriteConfig("127.0.0.1", peer_.port());
  }
  void TearDown() override {
    EXPECT_TRUE(peer_.bad_lines().empty()) << peer_.History();
  }

  // Starts `client` and reads the hello and the first heartbeat.
  void Connect(CTCPClient& client) {
    client.StartConnect();
    ASSERT_TRUE(peer_.WaitKind("ACCEPT")) << peer_.History();
    const std::optional<PeerMsg> hello = peer_.NextMsg();
    ASSERT_TRUE(hello) << peer_.History();
    EXPECT_EQ(hello->type, 1);
  }

  // A data message whose body starts with `index`, padded to `size` bytes.
  std::vector<uint8_t> Data(uint32_t index, size_t size) {
    std::vector<uint8_t> body(size, 0xA5);
    std::memcpy(body.data(), &index, sizeof(index));
    uint8_t buf[2048];
    int len = 0;
    EXPECT_TRUE(protocol_.BuildData(buf, &len, sizeof(buf), 9, body.data(), static_cast<int>(size)));
    return std::vector<uint8_t>(buf, buf + len);
  }

  ferrylink_test::TestRoot root_;
  BridgePeer peer_;
  CBridgeProtocol protocol_{kMac};
};

TEST_F(TcpClientTest, SaysHelloThenHeartbeatsAboutEverySecond) {
  CTCPClient client(LoopbackSettings(), &protocol_);
  client.StartConnect();
  const std::optional<PeerLine> accept = peer_.WaitKind("ACCEPT");
  ASSERT_TRUE(accept);

  std::vector<PeerMsg> m;
  for (int i = 0; i < 5; ++i) {
    std::optional<PeerMsg> next = peer_.NextMsg();
    ASSERT_TRUE(next) << peer_.History();
    m.push_back(*next);
  }
  EXPECT_EQ(m[0].type, 1);
  EXPECT_EQ(m[0].length, 12);
  EXPECT_EQ(m[0].seq, 0);
  EXPECT_EQ(m[0].mac, "021122334455");
  for (int i = 1; i < 5; ++i) {
    EXPECT_EQ(m[i].type, 4) << i;
    EXPECT_EQ(m[i].length, 13) << i;
    EXPECT_EQ(m[i].body, "0b") << i;
    EXPECT_EQ(m[i].seq, i) << i;
  }
  // The first heartbeat is queued with the hello and the heartbeat thread
  // sends its own at once; from then on they are built a second apart.
  // Arrival times carry the delivery's jitter, so only lower bounds with a
  // margin are checked (a loaded machine can only be late, never early).
  EXPECT_GE(m[3].ms - m[2].ms, 500);
  EXPECT_GE(m[4].ms - m[3].ms, 500);
  EXPECT_GE(m[4].ms - m[2].ms, 1500);
  client.UnInit();
  EXPECT_TRUE(peer_.WaitKind("CLOSED"));
}

TEST_F(TcpClientTest, AnswersOnlyTheType3SubCommand4) {
  CTCPClient client(LoopbackSettings(), &protocol_);
  Connect(client);
  // Commands that need no answer, then the one that does.
  peer_.Send("CMD 3 5 11");
  peer_.Send("CMD 1 4 12");
  peer_.Send("CMD 4 4 13");
  peer_.Send("RAW 0006020000ff");  // a 6-byte message: logged only
  peer_.Send("CMD 3 4 1234");
  const std::optional<PeerMsg> reply = peer_.NextNonHeartbeat();
  ASSERT_TRUE(reply) << peer_.History();
  EXPECT_EQ(reply->type, 3);
  EXPECT_EQ(reply->length, 13);
  EXPECT_EQ(reply->body, "04");
  EXPECT_EQ(reply->seq, 1234) << "the reply repeats the command's sequence number";
  EXPECT_EQ(reply->mac, "021122334455");

  // A sequence number with a high byte: the mask follows it.
  peer_.Send("CMD 3 4 32767");
  const std::optional<PeerMsg> second = peer_.NextNonHeartbeat();
  ASSERT_TRUE(second) << peer_.History();
  EXPECT_EQ(second->seq, 32767);
  EXPECT_EQ(second->body, "04");
}

TEST_F(TcpClientTest, ReconnectsAfterThePeerClosesAndTheSequenceGoesOn) {
  CTCPClient client(LoopbackSettings(), &protocol_);
  Connect(client);
  for (const char* close_how : {"DROP", "RESET"}) {
    SCOPED_TRACE(close_how);
    const std::optional<PeerMsg> before = peer_.NextMsg();
    ASSERT_TRUE(before);
    peer_.Send(close_how);
    ASSERT_TRUE(peer_.WaitKind("ACCEPT")) << peer_.History();
    const std::optional<PeerMsg> hello = peer_.NextMsg();
    ASSERT_TRUE(hello) << peer_.History();
    EXPECT_EQ(hello->type, 1);
    EXPECT_GT(hello->seq, before->seq) << "the counter is never reset";
    const std::optional<PeerMsg> heartbeat = peer_.NextMsg();
    ASSERT_TRUE(heartbeat);
    EXPECT_EQ(heartbeat->type, 4);
    EXPECT_EQ(heartbeat->seq, hello->seq + 1);
    // The new link works both ways.
    peer_.Send("CMD 3 4 42");
    const std::optional<PeerMsg> reply = peer_.NextNonHeartbeat();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->seq, 42);
  }
}

// Other threads keep sending (pointer events) while the link is set up
// again and again: on every new connection the hello goes out first.
TEST_F(TcpClientTest, HelloIsFirstOnEveryConnectionWhileOthersSend) {
  CTCPClient client(LoopbackSettings(), &protocol_);
  Connect(client);
  const std::vector<uint8_t> data = Data(7, 8);
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      while (!stop) {
        client.SendMsg(data.data(), static_cast<int>(data.size()));
        std::this_thread::yield();
      }
    });
  }
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    peer_.Send("DROP");
    ASSERT_TRUE(peer_.WaitKind("CLOSED"));
    ASSERT_TRUE(peer_.WaitKind("ACCEPT"));
    const std::optional<PeerMsg> first = peer_.NextMsg();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, 1) << "a message went out before the hello";
  }
  stop = true;
  for (auto& t : senders) t.join();
}

// Framing faults from the device: a cut message makes the client connect
// anew (its position in the stream is lost); a length below 2 is skipped
// on the same link.
TEST_F(TcpClientTest, FramingFaultsFromTheDevice) {
  BridgeSettings settings = LoopbackSettings();
  settings.body_wait_ms = 300;
  CTCPClient client(settings, &protocol_);
  Connect(client);

  // Lengths 0 and 1: the two bytes are dropped, the link stays.
  peer_.Send("RAW 0000");
  peer_.Send("RAW 0001");
  peer_.Send("CMD 3 4 7");
  std::optional<PeerLine> line = peer_.WaitLine([](const PeerLine& l) {
    return l.kind == "CLOSED" || (l.kind == "MSG" && ferrylink_test::ParseMsg(l).type == 3);
  });
  ASSERT_TRUE(line) << peer_.History();
  EXPECT_EQ(line->kind, "MSG") << "the link must survive short lengths: " << peer_.History();

  // A message announcing 16 bytes of which only 5 come: reconnect.
  peer_.Send("RAW 0010020000");
  ASSERT_TRUE(peer_.WaitKind("CLOSED")) << peer_.History();
  ASSERT_TRUE(peer_.WaitKind("ACCEPT")) << peer_.History();
  const std::optional<PeerMsg> hello = peer_.NextMsg();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->type, 1);
  peer_.Send("CMD 3 4 8");
  const std::optional<PeerMsg> reply = peer_.NextNonHeartbeat();
  ASSERT_TRUE(reply) << peer_.History();
  EXPECT_EQ(reply->seq, 8);
}

// The device stops reading: the queue stays bounded, and once the device
// reads again every accepted message arrives whole and in order (sends
// that the kernel took only in part were completed).
TEST_F(TcpClientTest, StalledDeviceBoundsTheQueueAndLosesNoBytes) {
  BridgeSettings settings = LoopbackSettings();
  settings.send_queue_limit = 64;
  CTCPClient client(settings, &protocol_);
  Connect(client);
  peer_.Send("STALL");
  ASSERT_TRUE(peer_.Sync());

  // Fill the queue and the kernel's buffers: push until the client has
  // refused every message for a whole second.
  uint32_t accepted = 0;
  bool refused = false;
  auto refusing_since = std::chrono::steady_clock::now();
  for (int i = 0; i < 300000; ++i) {
    const std::vector<uint8_t> m = Data(accepted, 1000);
    if (client.SendMsg(m.data(), static_cast<int>(m.size())) == 0) {
      ++accepted;
      refused = false;
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!refused) {
      refused = true;
      refusing_since = now;
    } else if (now - refusing_since > std::chrono::seconds(1)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(refused) << "the send queue must be bounded";
  ASSERT_GE(accepted, 64u);

  peer_.Send("RESUME");
  uint32_t expected = 0;
  while (expected < accepted) {
    const std::optional<PeerMsg> m = peer_.WaitMsg([](const PeerMsg& m) { return m.type == 9; });
    ASSERT_TRUE(m) << "message " << expected << " of " << accepted << " missing";
    ASSERT_EQ(m->length, 1012);
    uint32_t index = 0;
    for (int b = 3; b >= 0; --b) index = index * 256 + std::stoul(m->body.substr(b * 2, 2), nullptr, 16);
    ASSERT_EQ(index, expected);
    ++expected;
  }
}

// A device that resets the link while the client sends: no SIGPIPE ends the
// process, and the client connects again.
TEST_F(TcpClientTest, ResetWhileSendingDoesNotKillTheProcess) {
  CTCPClient client(LoopbackSettings(), &protocol_);
  Connect(client);
  for (int round = 0; round < 3; ++round) {
    peer_.Send("RESET");
    ASSERT_TRUE(peer_.WaitKind("CLOSED"));
    for (uint32_t i = 0; i < 300; ++i) {
      const std::vector<uint8_t> m = Data(i, 500);
      client.SendMsg(m.data(), static_cast<int>(m.size()));
    }
    ASSERT_TRUE(peer_.WaitKind("ACCEPT")) << peer_.History();
  }
}

// Stop is prompt: while the device is silent (a header wait of ten minutes
// runs) and while a send is blocked on a device that stopped reading.
TEST_F(TcpClientTest, StopDoesNotWaitForTheLink) {
  for (bool stalled : {false, true}) {
    SCOPED_TRACE(stalled ? "stalled" : "silent");
    BridgeSettings settings = LoopbackSettings();
    settings.header_wait_ms = 600000;
    settings.send_queue_limit = 100000;
    CTCPClient client(settings, &protocol_);
    Connect(client);
    if (stalled) {
      peer_.Send("STALL");
      ASSERT_TRUE(peer_.Sync());
      for (uint32_t i = 0; i < 20000; ++i) {
        const std::vector<uint8_t> m = Data(i, 1000);
        client.SendMsg(m.data(), static_cast<int>(m.size()));
      }
    }
    client.UnInit();  // returns without waiting for the link
    EXPECT_FALSE(client.connected());
    // After a stop the client stays stopped.
    client.StartConnect();
    uint8_t buf[128];
    int len = 0;
    protocol_.BuildHeartbeat(buf, &len);
    EXPECT_EQ(client.SendMsg(buf, len), -1);
    peer_.Send("RESUME");
    ASSERT_TRUE(peer_.WaitKind("CLOSED")) << peer_.History();
  }
}

// Starts and restarts from many threads are serialised: one connect thread,
// no socket left behind.
TEST_F(TcpClientTest, ConcurrentStartsAreSerialised) {
  const int fds_before = ferrylink_test::OpenDescriptorCount();
  {
    CTCPClient client(LoopbackSettings(), &protocol_);
    Connect(client);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 20; ++i) client.StartConnect();
      });
    }
    go = true;
    for (std::thread& t : threads) t.join();
    // The client settles on one working link.
    peer_.Send("CMD 3 4 99");
    std::optional<PeerMsg> reply;
    while (!reply) {
      std::optional<PeerLine> l = peer_.WaitLine([](const PeerLine& l) {
        return l.kind == "MSG" && ferrylink_test::ParseMsg(l).type == 3;
      }, 3000);
      if (l) {
        reply = ferrylink_test::ParseMsg(*l);
      } else {
        peer_.Send("CMD 3 4 99");  // sent while a restart was closing the link
      }
    }
    EXPECT_EQ(reply->seq, 99);
    client.UnInit();
  }
  EXPECT_EQ(ferrylink_test::OpenDescriptorCount(), fds_before) << "a socket or descriptor leaked";
}

// While the device is absent the connect loop backs off and its lines are
// rate-limited: a few seconds of retrying write only a handful of lines.
TEST(TcpClientAbsentDeviceTest, ConnectLoopDoesNotFloodTheLog) {
  ferrylink_test::TestRoot root;
  root.WriteConfig("127.0.0.1", ferrylink_test::FreePort(SOCK_STREAM));  // nobody listens
  CBridgeProtocol protocol(kMac);

  // Until a module starts its log files, its lines go to standard error.
  const std::string captured = root.path() + "/stderr.txt";
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(file, STDERR_FILENO);
  {
    CTCPClient client(LoopbackSettings(), &protocol);
    client.StartConnect();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    client.UnInit();
  }
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(file);

  std::ifstream in(captured);
  std::string line;
  int attempts_logged = 0, lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    if (line.find("Connect server err") != std::string::npos) ++attempts_logged;
  }
  EXPECT_GE(attempts_logged, 1);
  EXPECT_LE(attempts_logged, 5) << "connect failures must be rate-limited";
  EXPECT_LE(lines, 60);
}

}  // namespace
}  // namespace ferrylink
