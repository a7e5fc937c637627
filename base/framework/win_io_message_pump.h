// WinIOMessagePump: sleeps in epoll on an eventfd of its own that carries
// the wake-ups.
#pragma once

#include "base/framework/win_message_pump.h"

namespace nbase {

class WinIOMessagePump : public WinMessagePump {
 public:
  WinIOMessagePump();
  ~WinIOMessagePump() override;

  void ScheduleWork() override;
  void ScheduleDelayedWork(const TimeTicks& delayed_work_time) override;

 private:
  void DoRunLoop() override;
  // Waits up to timeout_ms (-1: no limit) for a wake-up; true when one came.
  bool WaitForIOCompletion(int timeout_ms);

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
};

}  // namespace nbase
