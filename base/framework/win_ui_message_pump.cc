#include "base/framework/win_ui_message_pump.h"

#include "VELKLog/log.h"

namespace nbase {

using platform::ThreadMessage;
using platform::ThreadMessageQueue;

WinUIMessagePump::WinUIMessagePump()
    : queue_(ThreadMessageQueue::Current()), thread_id_(ThreadMessageQueue::CurrentThreadId()) {
  message_hwnd_ = ThreadMessageQueue::RegisterWindow(
      [this](platform::WindowHandle, uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
        return WndProc(message, wparam, lparam);
      },
      false);
}

WinUIMessagePump::~WinUIMessagePump() {
  ThreadMessageQueue::KillTimer(message_hwnd_, reinterpret_cast<std::uintptr_t>(this));
  ThreadMessageQueue::DestroyWindow(message_hwnd_);
}

void WinUIMessagePump::AddUIObserver(UIObserver* observer) { observers_.AddObserver(observer); }

void WinUIMessagePump::RemoveUIObserver(UIObserver* observer) { observers_.RemoveObserver(observer); }

void WinUIMessagePump::PreProcessMessage(const ThreadMessage& msg) {
  observers_.ForEach([&msg](UIObserver* o) { o->PreProcessMessage(msg); });
}

void WinUIMessagePump::PostProcessMessage(const ThreadMessage& msg) {
  observers_.ForEach([&msg](UIObserver* o) { o->PostProcessMessage(msg); });
}

void WinUIMessagePump::ScheduleWork() {
  if (have_work_.exchange(1) != 0) return;  // a wake-up is in flight already
  if (!ThreadMessageQueue::PostToWindow(message_hwnd_, kMsgHaveWork,
                                        reinterpret_cast<std::uintptr_t>(this), 0)) {
    // No wake-up is in flight after all: let the next post try again, or
    // every later task would wait for an unrelated message.
    have_work_.store(0);
    LOG(ERROR) << "message pump of thread " << thread_id_ << ": wake-up post failed";
  }
}

void WinUIMessagePump::ScheduleDelayedWork(const TimeTicks& delayed_work_time) {
  delayed_work_time_ = delayed_work_time;
  int delay = GetCurrentDelay();
  if (delay < kMinTimerDelayMs) delay = kMinTimerDelayMs;
  ThreadMessageQueue::SetTimer(message_hwnd_, reinterpret_cast<std::uintptr_t>(this),
                               static_cast<uint32_t>(delay));
}

void WinUIMessagePump::DoRunLoop() {
  for (;;) {
    bool more_work_is_plausible = ProcessNextWindowsMessage();
    if (state_->should_quit) break;

    more_work_is_plausible |= state_->delegate->DoWork();
    if (state_->should_quit) break;

    more_work_is_plausible |= state_->delegate->DoDelayedWork(&delayed_work_time_);
    // No delayed work left: the timer is not needed.
    if (more_work_is_plausible && delayed_work_time_.is_null())
      ThreadMessageQueue::KillTimer(message_hwnd_, reinterpret_cast<std::uintptr_t>(this));
    if (state_->should_quit) break;

    if (more_work_is_plausible) continue;

    more_work_is_plausible = state_->delegate->DoIdleWork();
    if (state_->should_quit) break;

    if (more_work_is_plausible) continue;

    WaitForWork();
  }
}

void WinUIMessagePump::WaitForWork() { queue_->Wait(GetCurrentDelay()); }

bool WinUIMessagePump::ProcessNextWindowsMessage() {
  ThreadMessage msg;
  if (queue_->Peek(&msg, true)) return ProcessMessageHelper(msg);
  return false;
}

bool WinUIMessagePump::ProcessMessageHelper(const ThreadMessage& msg) {
  if (msg.message == platform::kMsgQuit) {
    // End this run and repost, so that an enclosing loop ends too.
    state_->should_quit = true;
    ThreadMessageQueue::PostQuit(static_cast<int>(msg.wParam));
    return false;
  }
  if (msg.message == kMsgHaveWork && msg.hwnd == message_hwnd_) return ProcessPumpReplacementMessage();

  PreProcessMessage(msg);
  queue_->Dispatch(msg);
  PostProcessMessage(msg);
  return true;
}

bool WinUIMessagePump::ProcessPumpReplacementMessage() {
  // The wake-up has been taken out. Take the next message too, and when
  // there is one, put a new wake-up behind it, so that tasks and messages
  // take turns.
  ThreadMessage msg;
  const bool have_message = queue_->Peek(&msg, true);
  have_work_.exchange(0);
  if (!have_message) return false;
  ScheduleWork();
  return ProcessMessageHelper(msg);
}

std::intptr_t WinUIMessagePump::WndProc(uint32_t message, std::uintptr_t wparam, std::intptr_t) {
  if (wparam == reinterpret_cast<std::uintptr_t>(this)) {
    if (message == kMsgHaveWork) {
      HandleWorkMessage();
    } else if (message == platform::kMsgTimer) {
      HandleTimerMessage();
    }
  }
  return 0;
}

// The pump's messages reach its window procedure only when another message
// loop of this thread dispatches them (a nested loop that is not this pump).
void WinUIMessagePump::HandleWorkMessage() {
  if (!state_) {
    have_work_.exchange(0);
    return;
  }
  ProcessPumpReplacementMessage();
  if (state_->delegate->DoWork()) ScheduleWork();
}

void WinUIMessagePump::HandleTimerMessage() {
  ThreadMessageQueue::KillTimer(message_hwnd_, reinterpret_cast<std::uintptr_t>(this));
  if (!state_) return;
  state_->delegate->DoDelayedWork(&delayed_work_time_);
  if (!delayed_work_time_.is_null()) ScheduleDelayedWork(delayed_work_time_);
}

}  // namespace nbase
