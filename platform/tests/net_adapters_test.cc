// Adapter enumeration inside a network namespace of the test's own, with
// adapters whose names, aliases, addresses and states the test sets.
#include <arpa/inet.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/net_adapters.h"
#include "tests/support/gtest_support.h"

namespace velk::platform {
namespace {

using velk_test::Hex;

const NetAdapter* ByName(const std::vector<NetAdapter>& list, const std::string& name) {
  for (const NetAdapter& a : list) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

std::vector<NetAdapter> List() {
  std::vector<NetAdapter> list;
  std::string error;
  EXPECT_TRUE(ListNetAdapters(&list, &error)) << error;
  return list;
}

// Every test starts in a namespace of its own.
class NetAdaptersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (unshare(CLONE_NEWNET) != 0) {
      const int error = errno;
      if (geteuid() != 0) VELK_SKIP_OR_FAIL("needs root to make a network namespace");
      VELK_SKIP_OR_FAIL(std::string("network namespaces are not available here (unshare: ") + strerror(error) + ")");
    }
  }
  static void Run(const char* command) { ASSERT_EQ(std::system(command), 0) << command; }
};

TEST_F(NetAdaptersTest, ReportsNamesAliasesAddressesAndStates) {
  // A fresh namespace: loopback only, and down.
  std::vector<NetAdapter> list = List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "lo");
  EXPECT_TRUE(list[0].loopback);
  EXPECT_FALSE(list[0].up);
  EXPECT_TRUE(list[0].ipv4.empty());
  EXPECT_FALSE(list[0].IsEthernet());

  Run("ip link set lo up");
  Run("ip link add velk0 type veth peer name velk1");
  Run("ip link set velk0 address 02:00:5e:10:20:30");
  Run("ip link set velk0 alias 'UsbNcm Host Device'");
  Run("ip addr add 192.168.42.100/24 dev velk0");
  Run("ip addr add 10.9.8.7/16 dev velk0");
  Run("ip link set velk0 up");

  list = List();
  ASSERT_EQ(list.size(), 3u);
  for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].index, list[i].index);
  const NetAdapter* lo = ByName(list, "lo");
  ASSERT_TRUE(lo);
  EXPECT_TRUE(lo->up);
  ASSERT_EQ(lo->ipv4.size(), 1u);
  EXPECT_EQ(lo->ipv4[0].address, "127.0.0.1");
  EXPECT_EQ(lo->ipv4[0].prefix_length, 8);

  const NetAdapter* pc = ByName(list, "velk0");
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->description, "UsbNcm Host Device");
  EXPECT_TRUE(pc->IsEthernet());
  EXPECT_EQ(Hex(pc->hardware_address), "02005e102030");
  ASSERT_EQ(pc->ipv4.size(), 2u);
  EXPECT_EQ(pc->ipv4[0].address, "192.168.42.100");
  EXPECT_EQ(pc->ipv4[0].prefix_length, 24);
  EXPECT_EQ(pc->ipv4[1].address, "10.9.8.7");
  EXPECT_EQ(pc->ipv4[1].prefix_length, 16);
  // Up, but without a carrier while the other end is down.
  EXPECT_TRUE(pc->up);
  EXPECT_FALSE(pc->running);
  const NetAdapter* other = ByName(list, "velk1");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->description, "");
  EXPECT_FALSE(other->up);

  // The carrier comes when the other end is up; the kernel reports it a
  // little later (link events are batched), so wait for it.
  Run("ip link set velk1 up");
  bool running = false;
  for (int i = 0; i < 200 && !running; ++i) {
    list = List();
    pc = ByName(list, "velk0");
    ASSERT_TRUE(pc);
    running = pc->running;
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(running);
}

TEST_F(NetAdaptersTest, FindsTheFirstAdapterWhoseDescriptionContainsText) {
  Run("ip link add velk2 type veth peer name velk3");
  Run("ip link set velk2 alias 'Realtek UsbNcm Adapter #2'");
  Run("ip link set velk3 alias 'UsbNcm Host Device'");
  const std::vector<NetAdapter> list = List();
  const NetAdapter* a = ByName(list, "velk2");
  const NetAdapter* b = ByName(list, "velk3");
  ASSERT_TRUE(a && b);
  // Both contain "UsbNcm": the one listed first (lower index) wins.
  const char* first = a->index < b->index ? "velk2" : "velk3";
  struct Case {
    const char* text;
    const char* expected;  // nullptr: none
  } cases[] = {
      {"UsbNcm", first},
      {"Host Device", "velk3"},
      {"#2", "velk2"},
      {"usbncm", nullptr},  // case-sensitive
      {"Intel", nullptr},
  };
  for (const Case& c : cases) {
    const NetAdapter* found = FindNetAdapterByDescription(list, c.text);
    if (!c.expected) {
      EXPECT_EQ(found, nullptr) << c.text;
    } else {
      ASSERT_NE(found, nullptr) << c.text;
      EXPECT_EQ(found->name, c.expected) << c.text;
    }
  }
}

// The interface a route leaves by, as `ip route get` shows it: the
// adapter of the destination's network, loopback for an address of this
// namespace, none (with a reason) where nothing leads.
TEST_F(NetAdaptersTest, RouteInterfaceOfADestination) {
  Run("ip link set lo up");
  Run("ip link add velk0 type veth peer name velk1");
  Run("ip addr add 192.168.42.100/24 dev velk0");
  Run("ip link set velk0 up");
  Run("ip link set velk1 up");
  const std::vector<NetAdapter> list = List();
  const NetAdapter* lo = ByName(list, "lo");
  const NetAdapter* pc = ByName(list, "velk0");
  ASSERT_TRUE(lo && pc);
  struct Case {
    const char* destination;
    int expected;  // 0: no route
  } cases[] = {
      {"192.168.42.11", pc->index},
      {"127.0.0.1", lo->index},
      {"127.0.0.2", lo->index},
      {"192.168.42.100", lo->index},  // this namespace's own address
      {"10.9.8.7", 0},
  };
  for (const Case& c : cases) {
    in_addr a{};
    ASSERT_EQ(inet_pton(AF_INET, c.destination, &a), 1);
    std::string error;
    NetRoute route;
    LookUpRoute(a, &route, &error);
    EXPECT_EQ(route.interface_index, c.expected) << c.destination << ": " << error;
    EXPECT_EQ(error.empty(), c.expected != 0) << c.destination << ": " << error;
  }
}

// Whether the route to a destination is direct: on the link of an address
// of the interface it leaves by, without a gateway, or to an address of
// this namespace (through loopback). A default route through a "LAN"
// adapter leads everywhere else, and routes through a gateway, off every
// network of their interface, or of another kind are not direct; with no
// route the lookup fails.
TEST_F(NetAdaptersTest, RouteAnswerDirectGatewayNone) {
  Run("ip link set lo up");
  Run("ip link add velk0 type veth peer name velk1");
  Run("ip link add lan0 type veth peer name lan1");
  Run("ip addr add 192.168.42.100/24 dev velk0");
  Run("ip addr add 10.200.0.1 peer 10.200.0.2/32 dev velk0");
  Run("ip addr add 10.77.0.1/24 dev lan0");
  Run("for i in velk0 velk1 lan0 lan1; do ip link set $i up || exit 1; done");
  Run("ip route add default via 10.77.0.2 dev lan0");
  Run("ip route add 192.168.42.77/32 via 10.77.0.3");
  Run("ip route add 172.16.5.0/24 dev lan0");
  Run("ip route add unreachable 198.51.100.0/24");
  const bool viaInet6 = std::system("ip route add 203.0.113.0/24 via inet6 fe80::1 dev lan0 2>/dev/null") == 0;
  const std::vector<NetAdapter> list = List();
  const NetAdapter* lo = ByName(list, "lo");
  const NetAdapter* adapter = ByName(list, "velk0");
  const NetAdapter* lan = ByName(list, "lan0");
  ASSERT_TRUE(lo && adapter && lan);
  struct Case {
    const char* destination;
    bool found;         // false: no route, the lookup fails
    int interface;      // expected output interface
    const char* gateway;
    bool direct;
    const char* why;    // part of WhyNotDirect()
  } cases[] = {
      {"192.168.42.11", true, adapter->index, "", true, ""},  // the adapter's own network
      {"10.200.0.2", true, adapter->index, "", true, ""},     // the peer of a point-to-point address
      {"127.0.0.1", true, lo->index, "", true, ""},
      {"192.168.42.100", true, lo->index, "", true, ""},      // this namespace's own address
      {"192.168.99.1", true, lan->index, "10.77.0.2", false, "through the gateway 10.77.0.2 on interface"},
      {"192.168.42.77", true, lan->index, "10.77.0.3", false, "through the gateway 10.77.0.3"},  // more specific
      {"172.16.5.9", true, lan->index, "", false, "holds no address in the destination's network"},
      {"192.168.42.255", true, adapter->index, "", false, "a broadcast route"},
      {"224.0.0.5", true, lan->index, "", false, "a multicast route"},
      {"198.51.100.1", false, 0, "", false, "no output interface"},
      {"203.0.113.9", true, lan->index, "fe80::1", false, "through the gateway fe80::1"},
  };
  for (const Case& c : cases) {
    if (std::string(c.destination) == "203.0.113.9" && !viaInet6) continue;  // kernel without `via inet6`
    SCOPED_TRACE(c.destination);
    in_addr a{};
    ASSERT_EQ(inet_pton(AF_INET, c.destination, &a), 1);
    NetRoute route;
    std::string error;
    EXPECT_EQ(LookUpRoute(a, &route, &error), c.found) << error;
    EXPECT_EQ(error.empty(), c.found) << error;
    EXPECT_EQ(route.interface_index, c.interface);
    EXPECT_EQ(route.gateway, c.gateway);
    EXPECT_EQ(route.Direct(), c.direct);
    EXPECT_EQ(route.WhyNotDirect().empty(), c.direct);
    EXPECT_NE(route.WhyNotDirect().find(c.why), std::string::npos) << route.WhyNotDirect();
  }
}

}  // namespace
}  // namespace velk::platform
