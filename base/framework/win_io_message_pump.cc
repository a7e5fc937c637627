/*
 * Implements the IO pump on epoll: an eventfd registered with an epoll instance carries wake-ups
 * from ScheduleWork. DoRunLoop alternates tasks, a zero-timeout poll, delayed work and idle work,
 * then blocks in epoll_wait until the next delayed run time. The have-work word limits a burst of
 * posts to one eventfd write until the loop reads it back.
 */
#include "base/framework/win_io_message_pump.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "VELKLog/log.h"

namespace nbase {

WinIOMessagePump::WinIOMessagePump() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0) {
    LOG(ERROR) << "io message pump: " << std::strerror(errno);
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = this;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0)
    LOG(ERROR) << "io message pump: " << std::strerror(errno);
}

WinIOMessagePump::~WinIOMessagePump() {
  if (wake_fd_ >= 0) close(wake_fd_);
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

void WinIOMessagePump::ScheduleWork() {
  // exchange returns the old value, so only the first poster since the last drain writes; a failed
  // write resets the word so a later post can try again.
  if (have_work_.exchange(1) != 0) return;  // a wake-up is in flight already
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = write(wake_fd_, &one, sizeof(one));
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof(one))) {
    have_work_.store(0);
    LOG(ERROR) << "io message pump: wake-up failed: " << std::strerror(errno);
  }
}

void WinIOMessagePump::ScheduleDelayedWork(const TimeTicks& delayed_work_time) {
  // Called on the pump's own thread, which computes its next wait from it.
  delayed_work_time_ = delayed_work_time;
}

void WinIOMessagePump::DoRunLoop() {
  for (;;) {
    bool more_work_is_plausible = state_->delegate->DoWork();
    if (state_->should_quit) break;

    // A zero timeout polls without sleeping, clearing a pending wake-up and counting it as work.
    more_work_is_plausible |= WaitForIOCompletion(0);
    if (state_->should_quit) break;

    more_work_is_plausible |= state_->delegate->DoDelayedWork(&delayed_work_time_);
    if (state_->should_quit) break;

    if (more_work_is_plausible) continue;

    more_work_is_plausible = state_->delegate->DoIdleWork();
    if (state_->should_quit) break;

    if (more_work_is_plausible) continue;

    // GetCurrentDelay gives -1 with no delayed task, so epoll then waits until the next wake-up.
    WaitForIOCompletion(GetCurrentDelay());
  }
}

bool WinIOMessagePump::WaitForIOCompletion(int timeout_ms) {
  epoll_event ev{};
  const int n = epoll_wait(epoll_fd_, &ev, 1, timeout_ms);
  // A timeout or error counts as no work; otherwise the eventfd, the only registered descriptor,
  // is read back to zero before the word is cleared.
  if (n <= 0) return false;
  uint64_t value;
  ssize_t r;
  do {
    r = read(wake_fd_, &value, sizeof(value));
  } while (r < 0 && errno == EINTR);
  have_work_.exchange(0);
  return true;
}

}  // namespace nbase
