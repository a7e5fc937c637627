// Ferrylink.so inside a network namespace of the test's own, with a veth
// adapter described as the NCM adapter and the device at its default
// address. Nothing leaves the namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Ferrylink/tests/bridge_library.h"
#include "Ferrylink/tests/test_support.h"
#include "platform/net_adapters.h"
#include "tests/support/gtest_support.h"

namespace ferrylink_test {
namespace {

const char* const kPcAddress = "192.168.42.100";

// Moves the process into a new network namespace holding only loopback and
// a veth pair: "velk0" (the PC's side, with the given alias) and "velk1"
// (the device's side at its default address). Empty on success, else why it
// could not be done.
std::string EnterPrivateNetwork(const std::string& pc_alias) {
  if (const std::string error = EnterOwnNetwork(); !error.empty()) return error;
  const std::string commands[] = {
      "ip link add velk0 type veth peer name velk1",
      "ip link set velk0 address 02:00:5e:10:20:30",
      "ip link set velk0 alias '" + pc_alias + "'",
      "ip addr add 192.168.42.100/24 dev velk0",
      "ip addr add 192.168.42.11/24 dev velk1",
      "ip link set velk0 up",
      "ip link set velk1 up",
  };
  for (const std::string& c : commands) {
    if (std::system(c.c_str()) != 0) return "failed: " + c;
  }
  return "";
}

// Each test runs in a process of its own and moves it into a namespace of
// its own before the library is loaded.
class BridgeNetnsTest : public ::testing::Test {
 protected:
  void Enter(const std::string& pc_alias) {
    if (!FirstBridgeUseInProcess()) GTEST_SKIP() << kNeedsOwnProcess;
    const std::string error = EnterPrivateNetwork(pc_alias);
    if (!error.empty() && geteuid() != 0) VELK_SKIP_OR_FAIL("needs root to make a network namespace (" + error + ")");
    if (!error.empty()) VELK_SKIP_OR_FAIL("network namespaces are not available here (" + error + ")");
    // Only now, inside the namespace: the real ports and no config.ini, so
    // the bridge goes to its default device address 192.168.42.11:9211.
    unsetenv("VELK_FERRYLINK_UDP_PORT");
    unsetenv("VELK_FERRYLINK_LOCAL_PORT");
    ASSERT_TRUE(lib_.Load()) << lib_.error;
    ASSERT_TRUE(peer_.Start({"--listen", "192.168.42.11", "--port", "9211"}));
    EXPECT_EQ(lib_.Init(), 0);
    const std::optional<PeerLine> accept = peer_.WaitKind("ACCEPT");
    ASSERT_TRUE(accept) << peer_.History();
    EXPECT_EQ(accept->fields.at(1), "13100");
  }
  void TearDown() override { EXPECT_TRUE(peer_.bad_lines().empty()) << peer_.History(); }

  TestRoot root_;
  BridgePeer peer_;
  BridgeLibrary lib_;
};

TEST_F(BridgeNetnsTest, WithoutAnNcmAdapterTheMacIsZero) {
  Enter("Intel Ethernet");
  if (IsSkipped() || HasFatalFailure()) return;
  const std::optional<PeerMsg> hello = peer_.NextMsg();
  ASSERT_TRUE(hello) << peer_.History();
  EXPECT_EQ(hello->mac, "000000000000");
  // Incoming messages are unmasked with a last MAC byte of 0.
  peer_.Send("CMD 3 4 321");
  const std::optional<PeerMsg> reply = peer_.NextNonHeartbeat();
  ASSERT_TRUE(reply) << peer_.History();
  EXPECT_EQ(reply->type, 3);
  EXPECT_EQ(reply->seq, 321);
}

TEST_F(BridgeNetnsTest, DefaultDeviceAddressAndTheNcmAdapterMac) {
  Enter("UsbNcm Host Device");
  if (IsSkipped() || HasFatalFailure()) return;
  const std::optional<PeerMsg> hello = peer_.NextMsg();
  ASSERT_TRUE(hello) << peer_.History();
  EXPECT_EQ(hello->type, 1);
  EXPECT_EQ(hello->mac, "02005e102030") << "the MAC of the adapter described as UsbNcm";

  // The device's command is read with the same MAC and answered.
  peer_.Send("CMD 3 4 500");
  const std::optional<PeerMsg> reply = peer_.NextNonHeartbeat();
  ASSERT_TRUE(reply) << peer_.History();
  EXPECT_EQ(reply->type, 3);
  EXPECT_EQ(reply->seq, 500);

  // Pointer datagrams count only when they come from a loopback address;
  // one sent from the adapter's address is dropped, key and all.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, kPcAddress, &from.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0) << strerror(errno);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(49176);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::vector<uint8_t> foreign = Keyed(PointerDatagram(0, 0.9f, 0.9f), 49176);
  ASSERT_EQ(sendto(fd, foreign.data(), foreign.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(foreign.size()))
      << strerror(errno);
  close(fd);
  SendDatagram(49176, PointerDatagram(1, 0.5f, 0.5f));
  const std::optional<PeerMsg> relayed = peer_.NextNonHeartbeat();
  ASSERT_TRUE(relayed) << peer_.History();
  EXPECT_EQ(relayed->body, "0101003f0000003f000000") << "only the loopback datagram is relayed";
}

}  // namespace
}  // namespace ferrylink_test
