// The adb/scrcpy mirror window. Not available in this build: every
// operation logs and reports failure.
#pragma once

#include "platform/win_types.h"

class AdbScrcpy {
 public:
  static AdbScrcpy& GetInstance();

  HWND Start(HWND parent, UINT notifyMsg);
  void Stop();
  void Show(bool visible);
};
