// The stream plug-in's interface, as CreatePlugInterface hands it out. The
// slot order is fixed; the host never deletes the object.
#pragma once

#include "Streamlet/include/ITcpOper.h"
#include "platform/win_types.h"

class IAVStreamInterface {
 public:
  // 1 when the plug-in thread runs, 0 when starting it failed.
  virtual int StartChan() = 0;
  virtual void StopChan() = 0;
  // Stores the host's sender (not owned).
  virtual void SetTcpOper(ITcpOper* oper) = 0;
  // The mirror window: its handle, or null.
  virtual HWND StartScrcpy(HWND parent, UINT notifyMsg) = 0;
  virtual void StopScrcpy() = 0;
  virtual void ShowScrcpy(bool visible) = 0;

 protected:
  ~IAVStreamInterface() = default;
};

// The plug-in's one export.
extern "C" {
typedef IAVStreamInterface* (*CreatePlugInterfaceFn)();
}
