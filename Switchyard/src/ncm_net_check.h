// NCMNetCheck: watches arrivals and removals of the camera bar's USB device
// through a hidden window registered for device-interface notifications
// (the platform's uevent watch), and reports them through its signal.
#pragma once

#include <mutex>
#include <string>

#include "ROVAREV/src/helper/sigslot.h"
#include "ROVAREV/src/subsystem/window/MessageWindow.h"

namespace switchyard {

// True when the upper-cased device-interface name contains one of the two
// watched USB device names ("USB#VID_351E&PID_0268#", "USB#VID_351E&PID_026F#").
bool IsWatchedDeviceName(const std::string& name);

class NCMNetCheck : public VELK::sWnd::WindowMessageHandler {
 public:
  static NCMNetCheck* GetInstance();
  ~NCMNetCheck() override;

  // Body of the detached watch thread: makes the window, registers for the
  // HID and USB device classes and pumps the thread's messages.
  void Start();
  bool processMessage(UINT message, WPARAM wParam, LPARAM lParam);
  bool handle(UINT message, WPARAM wParam, LPARAM lParam) override {
    return processMessage(message, wParam, lParam);
  }

  // (device name, event: 0x8000 arrival, 0x8004 removal)
  VELK::sHelper::sigslot::signal<std::string, WPARAM> DeviceChangeSignal;

 private:
  NCMNetCheck();
  VELK::sWnd::MessageWindow window_;
  std::mutex lock_;
};

}  // namespace switchyard
