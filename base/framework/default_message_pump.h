// The pump of the plain MessageLoop: sleeps on a condition variable until
// work is scheduled or the next delayed task is due.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/framework/message_pump.h"
#include "base/time/time.h"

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
  // Sleeps until ScheduleWork, or at most until `deadline` when it is set.
  void WaitForWork(const TimeTicks& deadline);

  std::mutex mutex_;
  std::condition_variable cv_;
  bool work_scheduled_ = false;
  bool should_quit_ = false;
  TimeTicks delayed_work_time_;
};

}  // namespace nbase
