#include "base/framework/default_message_pump.h"

#include <chrono>

namespace nbase {

DefaultMessagePump::DefaultMessagePump() = default;

DefaultMessagePump::~DefaultMessagePump() = default;

void DefaultMessagePump::Run(Delegate* delegate) {
  for (;;) {
    bool did_work = delegate->DoWork();
    if (should_quit_) break;
    did_work |= delegate->DoDelayedWork(&delayed_work_time_);
    if (should_quit_) break;
    if (did_work) continue;
    did_work = delegate->DoIdleWork();
    if (should_quit_) break;
    if (did_work) continue;

    if (!delayed_work_time_.is_null() && delayed_work_time_ <= TimeTicks::Now()) {
      // Due now: the next DoDelayedWork sets the time again.
      delayed_work_time_ = TimeTicks();
      continue;
    }
    WaitForWork(delayed_work_time_);
  }
  should_quit_ = false;
}

void DefaultMessagePump::Quit() { should_quit_ = true; }

void DefaultMessagePump::WaitForWork(const TimeTicks& deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (deadline.is_null()) {
    cv_.wait(lock, [this] { return work_scheduled_; });
  } else {
    // Whole milliseconds, rounded up, at most about 24 days per wait (longer
    // ones overflow the clock's nanoseconds; the loop waits again).
    constexpr int64_t kMaxWaitMs = 0x7FFFFFFF;
    int64_t ms = (deadline - TimeTicks::Now()).InMillisecondsRoundedUp();
    if (ms < 0) ms = 0;
    if (ms > kMaxWaitMs) ms = kMaxWaitMs;
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return work_scheduled_; });
  }
  work_scheduled_ = false;
}

// The waiting thread is woken after the lock is released, so that it does
// not wake only to wait for the lock. The pump outlives this call: posters
// hold it while they schedule work.
void DefaultMessagePump::ScheduleWork() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    work_scheduled_ = true;
  }
  cv_.notify_one();
}

void DefaultMessagePump::ScheduleDelayedWork(const TimeTicks& delayed_work_time) {
  delayed_work_time_ = delayed_work_time;
}

}  // namespace nbase
