// The adb/scrcpy mirror window: connects adb to the device over the network,
// starts scrcpy, finds scrcpy's window and makes it a hidden child of the
// window the host names, shows or hides it, and tells the host window when
// scrcpy has ended.
//
// Windows are X11 windows (see X11Windows.h); the host's window handle is
// its X window id. The end of scrcpy reaches the host as its notify message
// (WPARAM 1, LPARAM 0) posted to that handle through the thread message
// queues: the host registers a window under its X window id
// (platform::ThreadMessageQueue::RegisterWindowAt) and pumps its queue.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "Streamlet/LibAdb/src/AdbConnector.h"
#include "Streamlet/LibAdb/src/ScrcpyProcessMonitorThread.h"
#include "libs/LibBaseext/NKMsgFrameThread.h"
#include "platform/win_types.h"

class AdbScrcpy : public NKMsgFrameThread, public virtual nbase::SupportWeakCallback {
 public:
  // Thread message of the process monitor (WM_APP + 100).
  static constexpr UINT kScrcpyProcMsg = 0x8064;
  static constexpr DWORD kStopWaitMs = 1000;
  static constexpr int kScrcpyTunnelPort = 16923;
  static constexpr const char* kDeviceAddress = "192.168.42.11";
  static constexpr const char* kTitleWord = "Bar_QMT480";
  static constexpr const char* kClassWord = "SDL_app";

  // The plug-in's instance, built on first use and kept until the process
  // ends.
  static AdbScrcpy& GetInstance();

  // Further instances are for tests.
  AdbScrcpy();
  ~AdbScrcpy() override;

  // The mirror window (hidden child of `parent`), or null. Once a window
  // has been found its handle is returned again without starting anything.
  HWND Start(HWND parent, UINT notifyMsg);
  void Show(bool visible);
  // Kills the scrcpy this object started and stops the watch; the window
  // handle stays stored.
  void Stop();

  bool ConnectAdb();
  // Handler of kScrcpyProcMsg on the "AdbScrcpyThread" thread.
  bool OnProcStartKill(WPARAM wParam, LPARAM lParam);

  // Settings (environment; defaults are the system's values).
  static std::string DeviceAddress();   // VELK_MIRROR_DEVICE_ADDRESS
  static std::string ScrcpyProgram();   // VELK_SCRCPY_PROGRAM, else scrcpy/scrcpy beside the plug-in
  static int WindowSearchTries();       // VELK_MIRROR_FIND_TRIES, 3
  static int WindowSearchIntervalMs();  // VELK_MIRROR_FIND_INTERVAL_MS, 1000

 private:
  void ForgetScrcpyProcess(bool kill);

  std::mutex mutex_;  // Start, Show and Stop of several host threads
  HWND hParent_ = nullptr;
  UINT notifyMsg_ = 0;
  HWND hScrcpy_ = nullptr;
  uint32_t scrcpyPid_ = 0;
  int scrcpyPidFd_ = -1;  // the started scrcpy itself, safe against pid reuse
  AdbConnector adb_;
  ScrcpyProcessMonitorThread monitor_;
};
