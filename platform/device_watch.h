// Device arrival and removal. Kernel uevents (NETLINK_KOBJECT_UEVENT, or the
// Unix datagram socket named by $VELK_UEVENT_SOCKET) become device-interface
// notifications in the form the rest of the system matches on:
//
//   USB device       \\?\USB#VID_351E&PID_026F#<instance>#{A5DCBF10-6530-11D2-901F-00C04FB951ED}
//   USB interface    \\?\USB#VID_351E&PID_026F&MI_02#<instance>#{A5DCBF10-6530-11D2-901F-00C04FB951ED}
//   HID (hidraw)     \\?\HID#VID_351E&PID_026F&MI_04#<instance>#{4D1E55B2-F16F-11CF-88CB-001111000030}
//   camera (v4l)     \\?\USB#VID_351E&PID_026F&MI_00#<instance>#{65E8773D-8F56-11D0-A3B9-00A0C9223196}
//   network adapter  \\?\USB#VID_..&PID_..&MI_..#<instance>#{CAC88484-7515-4C03-82E6-71A87ABAC361}
//                    or, not on USB, \\?\ROOT#NET#<IFNAME>#{CAC88484-...}
//
// <instance> is the kernel's name of the USB device (its bus and port path,
// e.g. "1-2.1"), so an arrival and its removal carry the same name.
// Event codes are those of WM_DEVICECHANGE: 0x8000 arrival, 0x8004 removal.
//
// A window registers for a device-interface class (RegisterDeviceNotification)
// and then receives, on its own thread, kMsgDeviceNotify messages that the
// window's procedure turns into WM_DEVICECHANGE with TakeDeviceNotification.
// MessageWindow does that for its handlers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/win_types.h"

// The broadcast header handed with WM_DEVICECHANGE (lParam).
struct DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
};
struct DEV_BROADCAST_DEVICEINTERFACE_W {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;  // DBT_DEVTYP_DEVICEINTERFACE (5)
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  wchar_t dbcc_name[1];   // zero-terminated, runs past the structure
};

namespace velk::platform {

// Device-interface classes the watch knows.
extern const GUID kGuidDevinterfaceUsbDevice;  // {A5DCBF10-6530-11D2-901F-00C04FB951ED}
extern const GUID kGuidDevinterfaceHid;        // {4D1E55B2-F16F-11CF-88CB-001111000030}
extern const GUID kGuidKsCategoryCapture;      // {65E8773D-8F56-11D0-A3B9-00A0C9223196}
extern const GUID kGuidDevinterfaceNet;        // {CAC88484-7515-4C03-82E6-71A87ABAC361}

// "{A5DCBF10-6530-11D2-901F-00C04FB951ED}" (upper case, registry format).
std::string GuidToString(const GUID& guid);

// One kernel uevent: "ACTION@DEVPATH\0KEY=VALUE\0...".
struct Uevent {
  std::string action;   // "add", "remove", "change", ...
  std::string devpath;  // "/devices/pci0000:00/.../1-2/1-2:1.4/0003:351E:026F.0001/hidraw/hidraw0"
  std::map<std::string, std::string> vars;  // SUBSYSTEM, DEVTYPE, PRODUCT, INTERFACE, ...
  std::string Var(const std::string& key) const;
};
// Parses one message; false for anything else (udev's "libudev" messages too).
bool ParseUevent(const char* data, size_t size, Uevent* out);

// A device-interface notification.
struct DeviceNotification {
  GUID class_guid{};
  WPARAM event = 0;       // DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE
  std::string name;       // Windows-form interface name (see above)
  std::string interface;  // network adapters: the kernel interface name
};
// The notifications one uevent stands for (none for most uevents).
std::vector<DeviceNotification> NotificationsForUevent(const Uevent& event);

// The source of uevents: $VELK_UEVENT_SOCKET when set (a Unix datagram
// socket bound at that path, removed on Close; when another process already
// listens there, at "<path>.<pid>" instead, so that a sender of test events
// reaches every listener by sending to the path and to "<path>.*"), else the
// kernel's netlink multicast group of the calling thread's network namespace.
// Only the kernel (netlink) or processes of this user or root (socket) are
// heard.
class UeventSource {
 public:
  UeventSource() = default;
  // A listener with a socket of its own: with $VELK_UEVENT_SOCKET set it
  // always listens at "<path><own_suffix>" (e.g. ".wirehub-<pid>"), so that
  // whoever listens on the plain path keeps it; netlink is unchanged.
  explicit UeventSource(std::string own_suffix) : own_suffix_(std::move(own_suffix)) {}
  ~UeventSource();
  UeventSource(const UeventSource&) = delete;
  UeventSource& operator=(const UeventSource&) = delete;

  bool Open(std::string* error = nullptr);
  void Close();
  int fd() const { return fd_; }
  const std::string& bound_path() const { return bound_path_; }
  // Reads one message; waits up to timeout_ms (-1: no limit). 1: *out
  // filled; 0: time-out or a message that is no uevent; -1: error.
  int Read(Uevent* out, int timeout_ms);

 private:
  int fd_ = -1;
  std::string bound_path_;
  std::string own_suffix_;
};

// Message number under which notifications reach a registered window. The
// window procedure calls TakeDeviceNotification(lParam) and, when that gives
// a broadcast, handles it as WM_DEVICECHANGE (wParam = event, lParam =
// broadcast). Messages never taken are freed when the process ends.
constexpr UINT kMsgDeviceNotify = 0x8000 + 0x219;  // in the WM_APP range

class DeviceBroadcast {
 public:
  explicit DeviceBroadcast(const DeviceNotification& n);
  WPARAM event() const { return event_; }
  LPARAM lparam() const { return reinterpret_cast<LPARAM>(buffer_.data()); }
  const DEV_BROADCAST_DEVICEINTERFACE_W* get() const {
    return reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(buffer_.data());
  }

 private:
  WPARAM event_;
  std::vector<uint64_t> buffer_;  // aligned storage of the broadcast record
};
std::unique_ptr<DeviceBroadcast> TakeDeviceNotification(LPARAM token);

// RegisterDeviceNotification for a window (a handle of the per-thread message
// queue): from now on every notification of that class is posted to it. The
// first registration starts the process's watch thread (which opens the
// UeventSource in the network namespace of the registering thread); the
// last unregistration stops it. Returns a handle, 0 when the source cannot
// be opened.
uintptr_t RegisterDeviceNotification(uintptr_t window, const GUID& class_guid);
bool UnregisterDeviceNotification(uintptr_t handle);

}  // namespace velk::platform
