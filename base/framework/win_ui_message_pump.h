// WinUIMessagePump: runs the thread's message queue
// (platform/thread_message_queue.h) besides the loop's tasks. Wake-ups and
// the delayed-work timer travel through a message-only window of the pump;
// every other message is shown to the UI observers and dispatched.
#pragma once

#include <cstdint>

#include "base/framework/observer_list.h"
#include "base/framework/win_message_pump.h"
#include "platform/thread_message_queue.h"

namespace nbase {

class WinUIMessagePump : public WinMessagePump {
 public:
  // Sees every message the pump dispatches (not WM_QUIT, not the pump's own
  // wake-ups). Called on the pump's thread.
  class UIObserver {
   public:
    virtual ~UIObserver() = default;
    virtual void PreProcessMessage(const platform::ThreadMessage& msg) = 0;
    virtual void PostProcessMessage(const platform::ThreadMessage& msg) = 0;
  };

  // The have-work message posted to the pump's window (WM_USER + 1).
  static constexpr uint32_t kMsgHaveWork = platform::kMsgUser + 1;
  // Shortest period of the pump window's delayed-work timer.
  static constexpr int kMinTimerDelayMs = 10;

  WinUIMessagePump();
  ~WinUIMessagePump() override;

  void ScheduleWork() override;
  void ScheduleDelayedWork(const TimeTicks& delayed_work_time) override;

  // On the pump's thread; an observer is added once however often it is
  // added.
  void AddUIObserver(UIObserver* observer);
  void RemoveUIObserver(UIObserver* observer);

  platform::WindowHandle message_window() const { return message_hwnd_; }

 protected:
  virtual void PreProcessMessage(const platform::ThreadMessage& msg);
  virtual void PostProcessMessage(const platform::ThreadMessage& msg);

 private:
  void DoRunLoop() override;
  void WaitForWork();
  bool ProcessNextWindowsMessage();
  bool ProcessMessageHelper(const platform::ThreadMessage& msg);
  bool ProcessPumpReplacementMessage();
  std::intptr_t WndProc(uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);
  void HandleWorkMessage();
  void HandleTimerMessage();

  platform::ThreadMessageQueue* queue_;
  const uint32_t thread_id_;
  platform::WindowHandle message_hwnd_ = 0;
  ObserverList<UIObserver> observers_;
};

}  // namespace nbase
