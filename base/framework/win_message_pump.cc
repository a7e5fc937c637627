/*
 * Runs the pump's loop with a per-run state on the stack, chaining nested runs so Quit marks only
 * the innermost, and turns the delayed work time into a wait in milliseconds.
 */
#include "base/framework/win_message_pump.h"

#include <climits>

namespace nbase {

void WinMessagePump::Run(Delegate* delegate) {
  RunState state;
  state.delegate = delegate;
  state.should_quit = false;
  state.run_depth = state_ ? state_->run_depth + 1 : 1;
  RunState* previous = state_;
  state_ = &state;
  DoRunLoop();
  state_ = previous;
}

void WinMessagePump::Quit() {
  if (state_) state_->should_quit = true;
}

int WinMessagePump::GetCurrentDelay() const {
  if (delayed_work_time_.is_null()) return -1;
  const int64_t ms = (delayed_work_time_ - TimeTicks::Now()).InMillisecondsRoundedUp();
  if (ms < 0) return 0;
  if (ms > INT_MAX) return INT_MAX;
  return static_cast<int>(ms);
}

}  // namespace nbase
