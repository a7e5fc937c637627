// MessageWindow on a pumping thread, and device notifications built from
// kernel-format uevents injected over $VELK_UEVENT_SOCKET.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "ROVAREV/tests/window_pump.h"
#include "platform/tests/temp_dir.h"

using velk_test::PumpThread;
using velk_test::RecordingHandler;
using velk_test::SeenMessage;
using VELK::sWnd::MessageWindow;

namespace {

// A fixed, non-null instance value shared by every window in these tests, so two windows with the
// same class name also share an instance.
HINSTANCE TestInstance() { return reinterpret_cast<HINSTANCE>(0x1000); }

// The setup lambda runs on the pump thread before PumpThread's constructor returns, so
// second_created and window are already set by the time the test thread reads them; the teardown
// lambda runs on the pump thread only after Quit ends its loop.
TEST(MessageWindow, CreateDispatchAndClassRules) {
  RecordingHandler handler;
  std::unique_ptr<MessageWindow> window, second;
  bool second_created = true;
  PumpThread pump(
      [&] {
        // This handler is given to Create rather than to the constructor; the second object does
        // the opposite, and both paths must reach the handler.
        window = std::make_unique<MessageWindow>(TestInstance(), L"TestWindowClass", nullptr);
        ASSERT_TRUE(window->Create(&handler));
        // Same class name and instance: refused while the first exists.
        second = std::make_unique<MessageWindow>(TestInstance(), L"TestWindowClass", &handler);
        second_created = second->Create(nullptr);
      },
      [&] {
        window->Destroy();
        // The window is only destroyed here, not deleted, so the object still holds the class and
        // a fresh Create on it fails.
        EXPECT_FALSE(window->Create(nullptr));  // the class is still registered
        window.reset();
        second.reset();
        // Once the first object is gone the class name is free again.
        MessageWindow again(TestInstance(), L"TestWindowClass", nullptr);
        EXPECT_TRUE(again.Create(nullptr));
        // Without a handler every message counts as handled.
        EXPECT_TRUE(again.HandleMessage(WM_USER, 0, 0));
        again.Destroy();
      });
  EXPECT_FALSE(second_created);
  // Reading window on the test thread is possible because it is reset only in teardown, which
  // cannot run before pump.Quit().
  auto hwnd = reinterpret_cast<platform::WindowHandle>(window->hwnd());
  ASSERT_NE(hwnd, 0u);
  // The message is queued to the pump thread, so it reaches the handler after WM_CREATE, which was
  // recorded during Create in setup.
  ASSERT_TRUE(platform::ThreadMessageQueue::PostToWindow(hwnd, WM_USER + 5, 7, -8));
  // The filter accepts everything, so exactly WM_CREATE and the posted message are expected; if
  // they never arrive, WaitFor gives up after 60 seconds with fewer, and the size assertion fails.
  auto seen = handler.WaitFor(2, [](const SeenMessage&) { return true; });
  ASSERT_EQ(seen.size(), 2u);
  // During creation the handler learns its window.
  EXPECT_EQ(seen[0].message, WM_CREATE);
  EXPECT_EQ(seen[0].wParam, hwnd);
  EXPECT_EQ(seen[1].message, WM_USER + 5);
  EXPECT_EQ(seen[1].wParam, 7u);
  // A negative lParam must come back unchanged through the queue and dispatch.
  EXPECT_EQ(seen[1].lParam, -8);
  pump.Quit();
}

// Builds a kernel-format uevent: an "action@devpath" header, then NUL-terminated KEY=VALUE fields
// with ACTION and DEVPATH first and the extra vars in order. For example, Uevent("add", "/d",
// {"A=1"}) gives "add@/d\0ACTION=add\0DEVPATH=/d\0A=1\0".
std::string Uevent(const std::string& action, const std::string& devpath,
                   std::initializer_list<std::string> vars) {
  std::string msg = action + "@" + devpath;
  msg.push_back('\0');
  for (auto& v : {std::string("ACTION=") + action, "DEVPATH=" + devpath}) {
    msg += v;
    msg.push_back('\0');
  }
  for (auto& v : vars) {
    msg += v;
    msg.push_back('\0');
  }
  return msg;
}

// Points both environment variables into the per-test temp dir, so listeners bind under it and
// sysfs lookups read a fake tree that the test writes itself.
class DeviceWatch : public velk_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    socket_ = dir_ + "/uevent.sock";
    setenv("VELK_UEVENT_SOCKET", socket_.c_str(), 1);
    setenv("VELK_SYSFS_ROOT", (dir_ + "/sys").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VELK_UEVENT_SOCKET");
    unsetenv("VELK_SYSFS_ROOT");
    TempDirTest::TearDown();
  }
  // Sends one datagram, to the plain socket path unless another path is given, and asserts that
  // the whole message went out in that single send.
  void Send(const std::string& msg, const std::string& to = {}) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (to.empty() ? socket_ : to).c_str());
    ASSERT_EQ(sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                     sizeof addr),
              static_cast<ssize_t>(msg.size()));
    close(fd);
  }
  std::string socket_;
};

TEST_F(DeviceWatch, SecondListenerKeepsTheFirstOnesSocket) {
  // A stale socket file (its owner is gone) is simply replaced.
  {
    // Binding and then closing leaves a socket file on disk with nothing receiving on it.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  velk::platform::UeventSource first, second;
  ASSERT_TRUE(first.Open());
  EXPECT_EQ(first.bound_path(), socket_);
  ASSERT_TRUE(second.Open());
  // The plain path is taken by first, so second falls back to the plain path with "." and this
  // process's pid appended.
  EXPECT_EQ(second.bound_path(), socket_ + "." + std::to_string(getpid()));

  const std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1/1-2";
  Send(Uevent("add", usb, {"SUBSYSTEM=usb", "DEVTYPE=usb_device", "PRODUCT=351e/26f/100"}));
  velk::platform::Uevent ev;
  ASSERT_EQ(first.Read(&ev, 60000), 1);
  EXPECT_EQ(ev.action, "add");
  EXPECT_EQ(ev.devpath, usb);
  EXPECT_EQ(ev.Var("PRODUCT"), "351e/26f/100");
  // With a zero wait and nothing queued, Read returns 0; Send targets only the plain path, which
  // first holds.
  EXPECT_EQ(second.Read(&ev, 0), 0);

  second.Close();
  // Closing second must not disturb first, which keeps receiving on the plain path.
  Send(Uevent("remove", usb, {"SUBSYSTEM=usb"}));
  ASSERT_EQ(first.Read(&ev, 60000), 1);
  EXPECT_EQ(ev.action, "remove");
}

TEST_F(DeviceWatch, ListenerWithASocketOfItsOwnLeavesThePlainPathAlone) {
  const std::string suffix = ".wirehub-" + std::to_string(getpid());
  velk::platform::UeventSource own(suffix), plain;
  // A source given a suffix binds the plain path plus that suffix and never the plain path, so
  // plain can still claim it afterwards.
  ASSERT_TRUE(own.Open());  // its own socket even while nobody holds the plain path
  EXPECT_EQ(own.bound_path(), socket_ + suffix);
  ASSERT_TRUE(plain.Open());
  EXPECT_EQ(plain.bound_path(), socket_);

  const std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1/1-2";
  Send(Uevent("add", usb, {"SUBSYSTEM=usb", "DEVTYPE=usb_device", "PRODUCT=351e/26f/100"}), own.bound_path());
  velk::platform::Uevent ev;
  ASSERT_EQ(own.Read(&ev, 60000), 1);
  EXPECT_EQ(ev.devpath, usb);
  EXPECT_EQ(plain.Read(&ev, 0), 0);

  own.Close();
  struct stat st;
  // Close removes the suffixed socket file, so stat on that path fails.
  EXPECT_NE(stat((socket_ + suffix).c_str(), &st), 0);
  Send(Uevent("remove", usb, {"SUBSYSTEM=usb"}));
  ASSERT_EQ(plain.Read(&ev, 60000), 1);
  EXPECT_EQ(ev.action, "remove");
}

// Sends a scripted series of uevents to a window registered for four interface classes, then
// checks that exactly the cases with a nonzero event produced WM_DEVICECHANGE, in send order, with
// the expected name and GUID.
TEST_F(DeviceWatch, InjectedUeventsBecomeWindowsFormNotifications) {
  const std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1/1-2";
  const std::string cam_usb = "/devices/pci0000:00/0000:00:14.0/usb1/1-3.1";
  // The camera's USB device as sysfs shows it while it is attached.
  std::system(("mkdir -p '" + dir_ + "/sys" + cam_usb + "'").c_str());
  std::ofstream(dir_ + "/sys" + cam_usb + "/idVendor") << "351e\n";
  std::ofstream(dir_ + "/sys" + cam_usb + "/idProduct") << "0268\n";

  RecordingHandler handler;
  std::unique_ptr<MessageWindow> window;
  std::vector<uintptr_t> registrations;
  PumpThread pump(
      [&] {
        window = std::make_unique<MessageWindow>(TestInstance(), L"DeviceWatchClass", &handler);
        ASSERT_TRUE(window->Create(nullptr));
        auto hwnd = reinterpret_cast<uintptr_t>(window->hwnd());
        for (const GUID* g : {&velk::platform::kGuidDevinterfaceHid,
                              &velk::platform::kGuidDevinterfaceUsbDevice,
                              &velk::platform::kGuidKsCategoryCapture,
                              &velk::platform::kGuidDevinterfaceNet}) {
          // Each registration must return a nonzero handle, which is kept so that teardown can
          // unregister it on the same thread.
          uintptr_t h = velk::platform::RegisterDeviceNotification(hwnd, *g);
          ASSERT_NE(h, 0u);
          registrations.push_back(h);
        }
      },
      [&] {
        // Registrations are dropped before the window is destroyed, so no notification is aimed at
        // a window that is gone.
        for (auto h : registrations) EXPECT_TRUE(velk::platform::UnregisterDeviceNotification(h));
        window.reset();
      });

  const std::string usb_guid = "{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
  const std::string hid_guid = "{4D1E55B2-F16F-11CF-88CB-001111000030}";
  const std::string cam_guid = "{65E8773D-8F56-11D0-A3B9-00A0C9223196}";
  const std::string net_guid = "{CAC88484-7515-4C03-82E6-71A87ABAC361}";
  // A case with event 0 must yield no notification; the case still has to be sent and must not
  // disturb the ones after it.
  struct Case {
    std::string uevent;
    WPARAM event;      // 0: no notification expected
    std::string name;
  } cases[] = {
      {Uevent("add", usb, {"SUBSYSTEM=usb", "DEVTYPE=usb_device", "PRODUCT=351e/26f/100"}),
       DBT_DEVICEARRIVAL, "\\\\?\\USB#VID_351E&PID_026F#1-2#" + usb_guid},
      {Uevent("add", usb + "/1-2:1.2", {"SUBSYSTEM=usb", "DEVTYPE=usb_interface",
                                         "PRODUCT=351e/26f/100", "INTERFACE=2/13/0"}),
       DBT_DEVICEARRIVAL, "\\\\?\\USB#VID_351E&PID_026F&MI_02#1-2#" + usb_guid},
      {Uevent("add", usb + "/1-2:1.3/ep_81", {"SUBSYSTEM=usb_endpoint"}), 0, ""},
      {Uevent("add", usb + "/1-2:1.4/0003:351E:026F.0001/hidraw/hidraw0",
              {"SUBSYSTEM=hidraw", "DEVNAME=hidraw0"}),
       DBT_DEVICEARRIVAL, "\\\\?\\HID#VID_351E&PID_026F&MI_04#1-2#" + hid_guid},
      {Uevent("add", cam_usb + "/1-3.1:1.0/video4linux/video0",
              {"SUBSYSTEM=video4linux", "DEVNAME=video0"}),
       DBT_DEVICEARRIVAL, "\\\\?\\USB#VID_351E&PID_0268&MI_00#1-3.1#" + cam_guid},
      {Uevent("add", usb + "/1-2:1.6/net/enx0a1b2c3d4e5f",
              {"SUBSYSTEM=net", "INTERFACE=enx0a1b2c3d4e5f", "PRODUCT=351e/26f/100"}),
       DBT_DEVICEARRIVAL, "\\\\?\\USB#VID_351E&PID_026F&MI_06#1-2#" + net_guid},
      {Uevent("add", "/devices/virtual/net/veth0", {"SUBSYSTEM=net", "INTERFACE=veth0"}),
       DBT_DEVICEARRIVAL, "\\\\?\\ROOT#NET#veth0#" + net_guid},
      {Uevent("change", usb, {"SUBSYSTEM=usb", "DEVTYPE=usb_device", "PRODUCT=351e/26f/100"}),
       0, ""},
      {std::string("libudev\0\xfe\xed\xca\xfe", 12), 0, ""},
      {"garbage without an at sign", 0, ""},
      // Removal: the attributes are gone from sysfs; the arrival's name stands.
      {"rm-cam-sysfs", 0, ""},
      {Uevent("remove", cam_usb + "/1-3.1:1.0/video4linux/video0",
              {"SUBSYSTEM=video4linux", "DEVNAME=video0"}),
       DBT_DEVICEREMOVECOMPLETE, "\\\\?\\USB#VID_351E&PID_0268&MI_00#1-3.1#" + cam_guid},
      {Uevent("remove", usb + "/1-2:1.4/0003:351E:026F.0001/hidraw/hidraw0",
              {"SUBSYSTEM=hidraw", "DEVNAME=hidraw0"}),
       DBT_DEVICEREMOVECOMPLETE, "\\\\?\\HID#VID_351E&PID_026F&MI_04#1-2#" + hid_guid},
      {Uevent("remove", usb, {"SUBSYSTEM=usb", "DEVTYPE=usb_device", "PRODUCT=351e/26f/100"}),
       DBT_DEVICEREMOVECOMPLETE, "\\\\?\\USB#VID_351E&PID_026F#1-2#" + usb_guid},
  };
  // Counts the notifications still to come; the "rm-cam-sysfs" marker is never sent, and it
  // doesn't count.
  size_t expected = 0;
  for (const auto& c : cases) {
    // The marker waits until every arrival sent so far has been seen, which means the camera's
    // arrival already read sysfs; deleting the tree then proves that removal reuses the name from
    // arrival.
    if (c.uevent == "rm-cam-sysfs") {
      // Only once the arrivals so far were seen (the camera's read sysfs).
      handler.WaitFor(expected,
                      [](const SeenMessage& m) { return m.message == WM_DEVICECHANGE; });
      std::system(("rm -rf '" + dir_ + "/sys'").c_str());
      continue;
    }
    // Datagrams go out back to back; the order checks below rely on events being delivered in the
    // order they were sent.
    Send(c.uevent);
    if (c.event) ++expected;
  }
  // Filtering on WM_DEVICECHANGE leaves out WM_CREATE and any other window traffic.
  auto seen = handler.WaitFor(
      expected, [](const SeenMessage& m) { return m.message == WM_DEVICECHANGE; });
  ASSERT_EQ(seen.size(), expected);
  size_t i = 0;
  for (const auto& c : cases) {
    if (!c.event) continue;
    // i walks the seen messages only for cases with an event, pairing the nth expected
    // notification with the nth one received.
    EXPECT_EQ(seen[i].wParam, c.event) << c.name;
    EXPECT_EQ(seen[i].name, c.name);
    EXPECT_EQ(seen[i].devicetype, DBT_DEVTYP_DEVICEINTERFACE);
    // The GUID in each expected name is the braced text after the last '#', which must equal the
    // class GUID the broadcast carried.
    EXPECT_EQ(velk::platform::GuidToString(seen[i].guid), c.name.substr(c.name.rfind('#') + 1));
    ++i;
  }
  // Quit ends the loop, so teardown unregisters and frees the window on the pump thread.
  pump.Quit();
}

}  // namespace
