// The pump of the plain MessageLoop: sleeps on an event.
#pragma once

#include "base/framework/message_pump.h"
#include "base/synchronization/waitable_event.h"

namespace nbase {

class DefaultMessagePump : public MessagePump {
 public:
  DefaultMessagePump();
  ~DefaultMessagePump() override;

  void Run(Delegate* delegate) override;
  void Quit() override;
  void ScheduleWork() override;
  void ScheduleDelayedWork(const TimeTicks& delayed_work_time) override;

 private:
  WaitableEvent event_;
  bool should_quit_ = false;
  TimeTicks delayed_work_time_;
};

}  // namespace nbase
