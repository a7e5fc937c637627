// MessagePump: the part of a message loop that sleeps until there is work and
// then calls the loop back through its Delegate.
#pragma once

#include "base/time/time.h"

namespace nbase {

class MessagePump {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // Runs at most one immediate task; true when one ran.
    virtual bool DoWork() = 0;
    // Runs one due delayed task; sets *next_delayed_work_time to the run time
    // of the earliest remaining delayed task (null when none).
    virtual bool DoDelayedWork(TimeTicks* next_delayed_work_time) = 0;
    // Runs deferred work or tells the pump to quit; true when work ran.
    virtual bool DoIdleWork() = 0;
  };

  virtual ~MessagePump() = default;
  // Runs until Quit; on the loop's thread only.
  virtual void Run(Delegate* delegate) = 0;
  // Ends the innermost Run once the current step returns.
  virtual void Quit() = 0;
  // Any thread: wake the pump so that it calls DoWork soon.
  virtual void ScheduleWork() = 0;
  // Loop's thread: the earliest delayed task is due at `delayed_work_time`.
  virtual void ScheduleDelayedWork(const TimeTicks& delayed_work_time) = 0;
};

}  // namespace nbase
