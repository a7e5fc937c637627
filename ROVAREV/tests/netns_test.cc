// Real network devices in a network namespace of the test's own: device
// notifications for veth and TUN devices coming and going, and the device
// identifier from adapters with chosen addresses and aliases.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ROVAREV/src/device/deviceinfo.h"
#include "ROVAREV/tests/window_pump.h"
#include "platform/process.h"
#include "tests/support/gtest_support.h"

using velk_test::PumpThread;
using velk_test::RecordingHandler;
using velk_test::SeenMessage;

namespace {

// main fills this before any test runs, from the failed unshare call; SKIP_WITHOUT_NETNS reads it
// at the start of each test.
std::string g_no_netns;  // why namespaces are unavailable, empty when they are

// Returns -1 when the spawn fails (pid 0), otherwise the exit code WaitChild writes within its 60
// s bound, or -1 if it writes none.
int RunCommand(const std::vector<std::string>& argv) {
  velk::platform::SpawnOptions o;
  o.argv = argv;
  pid_t pid = velk::platform::SpawnProcess(o);
  if (pid == 0) return -1;
  int code = -1;
  velk::platform::WaitChild(pid, 60000, &code);
  return code;
}

// Used as each test's first statement, so no devices or windows are made when the test has no
// namespace of its own.
#define SKIP_WITHOUT_NETNS() \
  if (!g_no_netns.empty()) VELK_SKIP_OR_FAIL(g_no_netns)

TEST(NetNamespace, VethAndTunComeAndGoAsDeviceNotifications) {
  SKIP_WITHOUT_NETNS();
  unsetenv("VELK_UEVENT_SOCKET");
  RecordingHandler handler;
  std::unique_ptr<VELK::sWnd::MessageWindow> window;
  uintptr_t registration = 0;
  // The window is created, registered, unregistered and destroyed on the pump thread; the
  // registration is undone before the window is reset, so no notification is aimed at a destroyed
  // window.
  PumpThread pump(
      [&] {
        window = std::make_unique<VELK::sWnd::MessageWindow>(nullptr, L"NetWatchClass", &handler);
        // An ASSERT inside a lambda returns only from the lambda, not from the test.
        ASSERT_TRUE(window->Create(nullptr));
        registration = velk::platform::RegisterDeviceNotification(
            reinterpret_cast<uintptr_t>(window->hwnd()), velk::platform::kGuidDevinterfaceNet);
        ASSERT_NE(registration, 0u);
      },
      [&] {
        velk::platform::UnregisterDeviceNotification(registration);
        window.reset();
      });

  const std::string net_guid = velk::platform::GuidToString(velk::platform::kGuidDevinterfaceNet);
  // The C++ literal yields a single leading \\?\, so velkA maps to \\?\ROOT#NET#velkA# followed by
  // the GUID text.
  auto name_of = [&](const std::string& ifname) {
    return "\\\\?\\ROOT#NET#" + ifname + "#" + net_guid;
  };
  // WaitFor(1, …) gathers messages matching the predicate; the event counts as seen only when
  // exactly one match comes back.
  auto seen_event = [&](const std::string& ifname, WPARAM event) {
    return handler.WaitFor(1, [&](const SeenMessage& m) {
      return m.message == WM_DEVICECHANGE && m.wParam == event && m.name == name_of(ifname);
    }).size() == 1;
  };

  // Adding a veth pair makes both ends at once, and deleting one end removes its peer, so each
  // step expects events for both names.
  ASSERT_EQ(RunCommand({"ip", "link", "add", "velkA", "type", "veth", "peer", "name", "velkB"}), 0);
  EXPECT_TRUE(seen_event("velkA", DBT_DEVICEARRIVAL));
  EXPECT_TRUE(seen_event("velkB", DBT_DEVICEARRIVAL));
  ASSERT_EQ(RunCommand({"ip", "link", "del", "velkA"}), 0);
  EXPECT_TRUE(seen_event("velkA", DBT_DEVICEREMOVECOMPLETE));
  EXPECT_TRUE(seen_event("velkB", DBT_DEVICEREMOVECOMPLETE));

  // O_CLOEXEC keeps the spawned ip commands from inheriting this descriptor; a non-persistent TUN
  // device lives only while a descriptor to it is open, so close(tun) below is what removes it.
  int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) {
    // The pump is stopped before the skip leaves the test.
    pump.Quit();
    VELK_SKIP_OR_FAIL(std::string("/dev/net/tun unavailable: ") + std::strerror(errno));
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // Eight characters plus the terminator fit in ifr_name.
  std::strcpy(ifr.ifr_name, "velktun0");
  ASSERT_EQ(ioctl(tun, TUNSETIFF, &ifr), 0) << std::strerror(errno);
  EXPECT_TRUE(seen_event("velktun0", DBT_DEVICEARRIVAL));
  close(tun);
  EXPECT_TRUE(seen_event("velktun0", DBT_DEVICEREMOVECOMPLETE));
  pump.Quit();
}

TEST(NetNamespace, DeviceIdFromChosenAdapters) {
  SKIP_WITHOUT_NETNS();
  const std::string sys = velk_test::MakeTempDir("velk_sys");
  ASSERT_FALSE(sys.empty());
  // The temporary tree named by VELK_SYSFS_ROOT holds only a wireless folder, for wlan0.
  setenv("VELK_SYSFS_ROOT", sys.c_str(), 1);
  // wlan0 is a wireless adapter: listed first, never chosen.
  ASSERT_EQ(std::system(("mkdir -p " + sys + "/class/net/wlan0/wireless").c_str()), 0);
  // TUN devices work at layer 3 and have no hardware address, so the tun entry has no MAC and the
  // address step is skipped for it.
  struct Adapter {
    const char* name;
    const char* mode;
    const char* mac;
    const char* alias;
  } adapters[] = {
      {"wlan0", "tap", "02:00:00:00:00:01", "Wireless Adapter"},
      {"velktun1", "tun", nullptr, "Tunnel"},
      {"eth_a", "tap", "00:1A:2B:3C:4D:5E", "Realtek PCIe GbE"},
      {"eth_b", "tap", "00:11:22:33:44:55", "intel(R) Ethernet"},
  };
  for (const auto& a : adapters) {
    ASSERT_EQ(RunCommand({"ip", "tuntap", "add", a.name, "mode", a.mode}), 0) << a.name;
    if (a.mac) {
      ASSERT_EQ(RunCommand({"ip", "link", "set", a.name, "address", a.mac}), 0);
    }
    ASSERT_EQ(RunCommand({"ip", "link", "set", a.name, "alias", a.alias}), 0);
  }
  // Matching is expected to ignore case ("Intel" finds "intel(R) Ethernet"), and the ID is the MAC
  // in lowercase without colons, e.g. 00:1A:2B:3C:4D:5E gives 001a2b3c4d5e; "unchanged" means hit
  // is left as it was.
  struct Case {
    std::vector<std::string> prefixes;
    std::string id;
    std::string hit;
  } cases[] = {
      {{}, "001a2b3c4d5e", "Realtek PCIe GbE"},
      {{"Intel"}, "001122334455", "intel(R) Ethernet"},
      {{"INTEL", "realtek"}, "001a2b3c4d5e", "Realtek PCIe GbE"},  // adapter order wins
      {{"Broadcom"}, "", "unchanged"},
      {{"Wireless", "Tunnel"}, "", "unchanged"},
  };
  for (const auto& c : cases) {
    std::string hit = "unchanged";
    EXPECT_EQ(VELK::SDeviceManager::CDeviceInfoHelper::GetVelkId(c.prefixes, &hit), c.id);
    EXPECT_EQ(hit, c.hit);
  }
  // A null hit pointer is accepted and still yields the first Ethernet adapter's ID.
  EXPECT_EQ(VELK::SDeviceManager::CDeviceInfoHelper::GetVelkId({}, nullptr), "001a2b3c4d5e");
  for (const auto& a : adapters) RunCommand({"ip", "tuntap", "del", a.name, "mode", a.mode});
  // No Ethernet adapter at all: empty.
  EXPECT_EQ(VELK::SDeviceManager::CDeviceInfoHelper::GetVelkId({}, nullptr), "");
  // Restored so later tests see the real sysfs root.
  unsetenv("VELK_SYSFS_ROOT");
  std::system(("rm -rf " + sys).c_str());
}

}  // namespace

// unshare runs before gtest starts any thread; only the calling thread moves, so every thread and
// child started after it shares the new namespace.
int main(int argc, char** argv) {
  // Everything below runs in a network namespace of this test's own, so the
  // devices it makes never touch the machine's network.
  if (unshare(CLONE_NEWNET) != 0)
    g_no_netns = std::string(geteuid() != 0 ? "needs root for a network namespace of its own (unshare -n: "
                                             : "network namespaces unavailable (unshare -n: ") +
                 std::strerror(errno) + "); skipping";
  ::testing::InitGoogleTest(&argc, argv);
  return velk_test::RunAllTests();
}
