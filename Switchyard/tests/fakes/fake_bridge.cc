// A stand-in for NetworkChannel/Ferrylink.so that reports every call on
// standard output. Built once with all three exports and once without
// Bridge_UnInit.
#include <cstdint>
#include <cstdio>

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int32_t Bridge_Init() {
  printf("fake Bridge_Init\n");
  fflush(stdout);
  return 7;
}

#ifndef FAKE_BRIDGE_WITHOUT_UNINIT
EXPORT int32_t Bridge_UnInit() {
  printf("fake Bridge_UnInit\n");
  fflush(stdout);
  return 0;
}
#endif

EXPORT int32_t Bridge_SendMsg(int32_t type, const void* data, int32_t length) {
  printf("fake Bridge_SendMsg type=%d data=%s length=%d\n", type, data ? "set" : "null", length);
  fflush(stdout);
  return 0;
}
