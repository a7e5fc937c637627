// One kernel uevent message ("ACTION@DEVPATH\0KEY=VALUE\0...") and the
// device notifications the watch makes of it.
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "platform/device_watch.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velk_fuzz::QuietLogs();
  // an empty sysfs: what a message names is looked up and not found
  setenv("VELK_SYSFS_ROOT", velk_fuzz::Scratch().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velk::platform::Uevent event;
  if (!velk::platform::ParseUevent(reinterpret_cast<const char*>(data), size, &event)) return 0;
  for (const auto& n : velk::platform::NotificationsForUevent(event)) {
    FUZZ_EXPECT(!n.name.empty());
    velk::platform::DeviceBroadcast broadcast(n);
    FUZZ_EXPECT(broadcast.get()->dbcc_size >= sizeof(DEV_BROADCAST_DEVICEINTERFACE_W));
  }
  return 0;
}
