#include "Streamlet/LibAdb/src/AdbScrcpy.h"

#include "VELKLog/log.h"

AdbScrcpy& AdbScrcpy::GetInstance() {
  static AdbScrcpy* instance = new AdbScrcpy();  // lives until the process ends
  return *instance;
}

HWND AdbScrcpy::Start(HWND, UINT) {
  LOG(ERROR) << "[SDK] " << "scrcpy mirror window not available";
  return nullptr;
}

void AdbScrcpy::Stop() { LOG(WARNING) << "scrcpy mirror window not available"; }

void AdbScrcpy::Show(bool visible) {
  LOG(WARNING) << "scrcpy mirror window not available, show:" << visible;
}
