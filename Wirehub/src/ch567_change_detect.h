// Watches device arrival and removal through the platform's uevent source
// (kernel uevents, or, when $VELK_UEVENT_SOCKET is set, the datagram socket
// $VELK_UEVENT_SOCKET.wirehub-<pid> which a simulated device feeds) and sorts
// the notifications of the HID and USB interface classes by device kind.
// Names are in the Windows device-interface form the matching expects,
// e.g. \\?\HID#VID_1A86&PID_FE07&MI_04#1-2#{4D1E55B2-...} or
// \\?\USB#VID_351E&PID_026F&MI_00#1-3#{A5DCBF10-...}; 0x8000 arrival,
// 0x8004 removal.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Wirehub/common/signal.h"

namespace velk::platform {
struct Uevent;
}

namespace wirehub {

constexpr int kDeviceArrival = 0x8000;
constexpr int kDeviceRemoval = 0x8004;

struct DeviceEvent {
  std::string name;
  int event = 0;
};
// The notifications of the watched classes (HID, USB) one uevent stands for
// (none for most).
std::vector<DeviceEvent> DeviceEventsFromUevent(const velk::platform::Uevent& uevent);

class Ch567ChangeDetect {
 public:
  static Ch567ChangeDetect* Instance();
  void Start();
  // Ends the watch thread (process exit).
  void Shutdown();
  // Sorts one notification onto the signals (the window handler's job).
  void ProcessNotification(const std::string& name, int event);

  DeviceSignal& ch567_signal() { return ch567_; }
  DeviceSignal& android_signal() { return android_; }
  DeviceSignal& bar_signal() { return bar_; }

 private:
  Ch567ChangeDetect() = default;
  void Watch();

  DeviceSignal ch567_;
  DeviceSignal android_;
  DeviceSignal bar_;
  std::atomic<bool> running_{false};
  bool fragment_read_ = false;
  std::string fragment_;
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace wirehub
