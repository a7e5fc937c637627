/*
 * Implements WaitableEvent as a signalled flag guarded by one mutex, with a condition variable for
 * waiters. Signal sets the flag and wakes every waiter of a manual-reset event but only one of an
 * auto-reset event. On an auto-reset event, Wait, TimedWait and IsSignaled clear the flag they
 * observe, so each Signal releases at most one caller.
 */
#include "base/synchronization/waitable_event.h"

#include <chrono>

namespace nbase {

WaitableEvent::WaitableEvent(bool manual_reset, bool initially_signaled)
    : manual_reset_(manual_reset), signaled_(initially_signaled) {}

WaitableEvent::~WaitableEvent() = default;

void WaitableEvent::Signal() {
  std::lock_guard<std::mutex> lock(mutex_);
  signaled_ = true;
  if (manual_reset_)
    cv_.notify_all();
  else
    cv_.notify_one();
}

void WaitableEvent::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signaled_ = false;
}

bool WaitableEvent::IsSignaled() {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool was = signaled_;
  if (!manual_reset_) signaled_ = false;
  return was;
}

bool WaitableEvent::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate also returns at once when the event was signalled before the wait began.
  cv_.wait(lock, [this] { return signaled_; });
  if (!manual_reset_) signaled_ = false;
  return true;
}

bool WaitableEvent::TimedWait(const TimeDelta& timeout) {
  // Longest single wait: about 24 days (longer ones overflow the clock's
  // nanoseconds); callers that wait longer loop anyway.
  constexpr int64_t kMaxWaitMs = 0x7FFFFFFF;
  int64_t ms = timeout.InMillisecondsRoundedUp();
  // A negative timeout becomes a zero wait, which only tests the flag.
  if (ms < 0) ms = 0;
  if (ms > kMaxWaitMs) ms = kMaxWaitMs;
  std::unique_lock<std::mutex> lock(mutex_);
  const bool signaled =
      cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return signaled_; });
  if (signaled && !manual_reset_) signaled_ = false;
  return signaled;
}

}  // namespace nbase
