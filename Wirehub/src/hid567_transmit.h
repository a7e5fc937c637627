// The CH567 bridge's HID transport: one 512-byte report per message.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "Wirehub/common/signal.h"
#include "Wirehub/include/hid.h"

namespace wirehub {

using HidHandle = std::shared_ptr<hid_device>;
HidHandle MakeHidHandle(hid_device* dev);
// The device's last error text ("0" when none), for log lines.
std::string HidErrorText(hid_device* dev);
// The USB interface (as the device scan names it) a hidraw path belongs to.
std::string UsbInterfaceOfPath(const std::string& path);

class Hid567_transmit {
 public:
  static Hid567_transmit* Instance();
  // childMi04: the USB interface 4 of the bridge found by the scan.
  bool Init(unsigned short vid, unsigned short pid, const std::string& childMi04);
  bool UnInit();
  int SendData(const unsigned char* data, int length);
  // *received: bytes read, 0 on time-out, -1 on a failed read.
  int RecvData(unsigned char* buffer, int size, int* received);
  bool IsOpen();
  MsgSignal& msg_signal() { return signal_; }

 private:
  Hid567_transmit() = default;
  MsgSignal signal_;
  std::mutex mu_;
  bool open_ = false;
  unsigned short vid_ = 0;
  unsigned short pid_ = 0;
  HidHandle handle_;
};

}  // namespace wirehub
