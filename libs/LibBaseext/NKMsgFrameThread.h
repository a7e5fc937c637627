// A named worker thread with a UI message loop that, besides the closures
// posted to it, hands the thread messages of its queue (PostThreadMsg, and
// WM_TIMER of thread timers made on it) to the handler registered for the
// message id. Stop is bounded: it asks the loop to quit and waits a given
// time.
//
// A thread that does not end in time is never killed (it may hold locks):
// Stop logs it and gives up on it, and IsRunning turns false. A later Stop
// waits for it again, and the object's destructor waits for it without
// limit, because it runs on this object. Subclasses call Stop in their own
// destructor (so that their members outlive the thread), and call the base
// Init and Cleanup first when they override them.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/framework/win_ui_message_pump.h"
#include "base/thread/framework_thread.h"
#include "libs/LibBaseext/IWndMsgHandler.h"
#include "platform/win_types.h"

class NKMsgFrameThread : public nbase::FrameworkThread,
                         public IWndMsgHandler,
                         public nbase::WinUIMessagePump::UIObserver {
 public:
  explicit NKMsgFrameThread(const char* name);
  ~NKMsgFrameThread() override;

  // Starts the thread with a UI loop; false when it already has a loop or
  // cannot be created. Returns once the loop exists.
  bool Start();
  // Quits the loop (quit task and WM_QUIT) and waits up to timeoutMs. From
  // any thread but the thread itself.
  void Stop(DWORD timeoutMs);
  bool IsRunning() const;
  BOOL PostThreadMsg(UINT msg, WPARAM wParam, LPARAM lParam);

  bool cleaning() const { return m_cleaning.load(); }

 protected:
  void Init() override;
  void Cleanup() override;

  // UIObserver: every message the pump takes from the queue is offered to
  // the handler table before it is dispatched.
  void PreProcessMessage(const platform::ThreadMessage& msg) override;
  void PostProcessMessage(const platform::ThreadMessage& msg) override;

 private:
  std::atomic<bool> m_cleaning{false};
  std::atomic<bool> m_abandoned{false};
};
