// Connects adb to the device over the network: runs "adb connect
// <address>:5555" (the adb beside the host executable, from an argument
// vector) and reads its output.
#pragma once

#include <string>

class AdbConnector {
 public:
  static constexpr int kAdbPort = 5555;

  virtual ~AdbConnector() = default;

  // True when adb's output says "connected to " (in any case), also after
  // other words ("already connected to ..."). The exit code is not used.
  bool Connect(const std::string& address);

  // The adb program: $VELK_ADB_PROGRAM, else scrcpy/adb beside the host
  // executable.
  static std::string AdbProgram();
};
