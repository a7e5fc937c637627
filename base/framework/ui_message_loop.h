// UIMessageLoop: a MessageLoop whose pump also runs the thread's message
// queue (thread messages, windows, timers, WM_QUIT).
#pragma once

#include "base/framework/message_loop.h"
#include "base/framework/win_ui_message_pump.h"

namespace nbase {

class UIMessageLoop : public MessageLoop {
 public:
  UIMessageLoop();
  ~UIMessageLoop() override;

  // The current loop as a UI loop, null when it is none.
  static UIMessageLoop* current();

  // Observers see every message the pump dispatches; on the loop's thread.
  void AddUIObserver(WinUIMessagePump::UIObserver* observer);
  void RemoveUIObserver(WinUIMessagePump::UIObserver* observer);

  WinUIMessagePump* ui_pump() const;
};

}  // namespace nbase
