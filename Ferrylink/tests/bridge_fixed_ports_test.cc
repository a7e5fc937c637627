// Ferrylink.so on its real ports, UDP 49176 and local TCP port 13100, in a
// network namespace of the test's own (as root), so that no other program
// of the machine holds them and the test holds none of the machine's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "Ferrylink/tests/bridge_library.h"
#include "Ferrylink/tests/test_support.h"
#include "tests/support/gtest_support.h"

namespace ferrylink_test {
namespace {

constexpr uint16_t kRelayPort = 49176;
constexpr uint16_t kLocalPort = 13100;

// Connections in /proc/net/tcp from local port `port` to remote port
// `remote_port` that are in TIME_WAIT (06).
int TimeWait(uint16_t port, uint16_t remote_port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // heading
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    const unsigned local_port = std::stoul(local.substr(local.find(':') + 1), nullptr, 16);
    const unsigned other_port = std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16);
    if (local_port == port && other_port == remote_port && state == "06") ++n;
  }
  return n;
}

// errno of binding a UDP socket with address reuse to `address`:`port`
// (0 when the bind succeeded).
int BindUdpWithReuse(uint32_t address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(address);
  const int rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  const int err = rc == 0 ? 0 : errno;
  close(fd);
  return err;
}

TEST(BridgeFixedPortsTest, RealPortsAndNoTimeWaitAfterClosingTheLink) {
  // Before anything is started: the bridge's threads and the peer are made
  // from this thread and so share its namespace.
  if (const std::string error = EnterOwnNetwork(); !error.empty()) {
    if (geteuid() != 0) VELK_SKIP_OR_FAIL("needs root to make a network namespace (" + error + ")");
    VELK_SKIP_OR_FAIL("network namespaces are not available here (" + error + ")");
  }
  unsetenv("VELK_FERRYLINK_UDP_PORT");
  unsetenv("VELK_FERRYLINK_LOCAL_PORT");
  TestRoot root;
  BridgePeer peer;
  BridgeLibrary lib;
  ASSERT_TRUE(lib.Load()) << lib.error;
  ASSERT_TRUE(peer.Start());
  root.WriteConfig("127.0.0.1", peer.port());

  EXPECT_EQ(lib.Init(), 0);
  std::optional<PeerLine> accept = peer.WaitKind("ACCEPT");
  ASSERT_TRUE(accept) << peer.History();
  EXPECT_EQ(accept->fields.at(1), std::to_string(kLocalPort));
  ASSERT_TRUE(peer.NextMsg());

  // The relay owns its port: nobody else can bind it, not even with
  // address reuse, on loopback or on all interfaces.
  EXPECT_EQ(BindUdpWithReuse(INADDR_LOOPBACK, kRelayPort), EADDRINUSE);
  EXPECT_EQ(BindUdpWithReuse(INADDR_ANY, kRelayPort), EADDRINUSE);

  SendDatagram(kRelayPort, PointerDatagram(1, 0.25f, 0.75f));
  const std::optional<PeerMsg> relayed = peer.NextNonHeartbeat();
  ASSERT_TRUE(relayed) << peer.History();
  EXPECT_EQ(relayed->length, 23);
  EXPECT_EQ(relayed->body, "0101003e8000003f400000");

  // The PC closes the link and connects again from the same port at once:
  // the closed connection must not hold the port in TIME_WAIT.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(lib.Init(), 0);
    ASSERT_TRUE(peer.WaitKind("CLOSED")) << peer.History();
    accept = peer.WaitKind("ACCEPT");
    ASSERT_TRUE(accept) << peer.History();
    EXPECT_EQ(accept->fields.at(1), std::to_string(kLocalPort));
    const std::optional<PeerMsg> hello = peer.NextMsg();
    ASSERT_TRUE(hello) << peer.History();
    EXPECT_EQ(hello->type, 1);
    EXPECT_EQ(TimeWait(kLocalPort, peer.port()), 0);
  }
  EXPECT_EQ(lib.UnInit(), 0);
  ASSERT_TRUE(peer.WaitKind("CLOSED"));
  EXPECT_EQ(TimeWait(kLocalPort, peer.port()), 0);
  // The relay port is free again.
  EXPECT_EQ(BindUdpWithReuse(INADDR_LOOPBACK, kRelayPort), 0);
  EXPECT_TRUE(peer.bad_lines().empty()) << peer.History();
}

}  // namespace
}  // namespace ferrylink_test
