// WaitableEvent: an in-process event, manual- or auto-reset.
// (Events shared between processes are the named events of platform/.)
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/time/time.h"

namespace nbase {

class WaitableEvent {
 public:
  WaitableEvent(bool manual_reset, bool initially_signaled);
  ~WaitableEvent();
  WaitableEvent(const WaitableEvent&) = delete;
  WaitableEvent& operator=(const WaitableEvent&) = delete;

  void Signal();
  void Reset();
  // True when signalled (an auto-reset event is reset by the test).
  bool IsSignaled();
  // Waits without limit; true when signalled.
  bool Wait();
  // Waits at most `timeout` (rounded up to whole milliseconds); true when
  // signalled, false on time-out.
  bool TimedWait(const TimeDelta& timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  const bool manual_reset_;
  bool signaled_;
};

}  // namespace nbase
