// The library's whole outside surface: start the bridge, stop it, and send
// a request to the device.
#include <cstdint>
#include <cstdio>

#include <string>

#include "Ferrylink/src/bridge_mgr.h"
#include "platform/paths.h"

#define BRIDGE_EXPORT extern "C" __attribute__((visibility("default")))

// Fails (-1) without starting when the state root is refused (one line on
// standard error): the bridge keeps its logs there.
BRIDGE_EXPORT int32_t Bridge_Init() {
  if (const std::string refused = platform::paths::RootRefused(); !refused.empty()) {
    fprintf(stderr, "%s\n", refused.c_str());
    return -1;
  }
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
