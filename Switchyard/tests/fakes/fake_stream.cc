// A stand-in for NetworkChannel/Streamlet.so that reports every call on
// standard output and keeps the sender it is given.
#include <cstdio>

#include "Streamlet/include/IAVStreamInterface.h"

namespace {
class FakeStream : public IAVStreamInterface {
 public:
  int StartChan() override {
    printf("fake StartChan sender=%s\n", oper_ ? "set" : "none");
    fflush(stdout);
    // As the real plug-in does when its decoder waits for a key frame.
    if (oper_) oper_->SendData(0, nullptr, 0);
    return 1;
  }
  void StopChan() override {}
  void SetTcpOper(ITcpOper* oper) override {
    oper_ = oper;
    printf("fake SetTcpOper %s\n", oper ? "set" : "null");
    fflush(stdout);
  }
  HWND StartScrcpy(HWND, UINT) override { return nullptr; }
  void StopScrcpy() override {}
  void ShowScrcpy(bool) override {}

 private:
  ITcpOper* oper_ = nullptr;
};
}  // namespace

extern "C" __attribute__((visibility("default"))) IAVStreamInterface* CreatePlugInterface() {
  static FakeStream stream;
  return &stream;
}
