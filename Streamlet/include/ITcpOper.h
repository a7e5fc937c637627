// The sender that the host hands to the stream plug-in; the plug-in's
// requests to the device (code 0: key frame, no data) go through it.
#pragma once

class ITcpOper {
 public:
  virtual int SendData(int code, const void* data, int length) = 0;
  virtual ~ITcpOper() = default;
};
