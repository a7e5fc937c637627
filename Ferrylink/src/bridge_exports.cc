// The library's whole outside surface: start the bridge, stop it, and send
// a request to the device.
#include <cstdint>
#include <cstdio>

#include "Ferrylink/src/bridge_mgr.h"

#define BRIDGE_EXPORT extern "C" __attribute__((visibility("default")))

BRIDGE_EXPORT int32_t Bridge_Init() {
  ferrylink::BridgeMgr::GetInstance()->InitBridge();
  return 0;
}

BRIDGE_EXPORT int32_t Bridge_UnInit() {
  ferrylink::BridgeMgr::GetInstance()->UnInitBridge();
  return 0;
}

// Type 0 is the key-frame request (no data); other types are ignored.
BRIDGE_EXPORT int32_t Bridge_SendMsg(int32_t type, const void* data, int32_t length) {
  (void)data;
  (void)length;
  printf("get bridgemsg %d\r\n", type);
  fflush(stdout);
  if (type == 0) ferrylink::BridgeMgr::GetInstance()->GetKeyFrame();
  return 0;
}
