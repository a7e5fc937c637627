// WinMessagePump: common base of the UI and IO pumps. Keeps the delayed work
// time, the have-work word (1 while a wake-up is in flight, so a burst of
// posts costs one wake-up) and the state of the current run.
#pragma once

#include <atomic>

#include "base/framework/message_pump.h"

namespace nbase {

class WinMessagePump : public MessagePump {
 public:
  WinMessagePump() = default;
  ~WinMessagePump() override = default;

  void Run(Delegate* delegate) override;
  void Quit() override;

 protected:
  struct RunState {
    Delegate* delegate = nullptr;
    bool should_quit = false;
    int run_depth = 0;
  };

  virtual void DoRunLoop() = 0;
  // Milliseconds until the delayed work time, rounded up; 0 when past;
  // -1 when there is none.
  int GetCurrentDelay() const;

  TimeTicks delayed_work_time_;
  std::atomic<int> have_work_{0};
  RunState* state_ = nullptr;
};

}  // namespace nbase
