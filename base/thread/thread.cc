/*
 * Owns one std::thread whose body is the virtual Run(). Create starts it through ThreadMain, which
 * records the gettid id, sets up the crash alternate stack and applies the nice value before
 * signalling `started`. Create waits for that signal, so thread_id() is already set when it
 * returns. The `started`/`finished` events sit in a Shared block that the object and the running
 * thread each hold a reference to, so the thread can still signal `finished` after Detach drops
 * the object's reference. Close, WaitForExit and Detach all end by clearing the handle, the shared
 * block and the id.
 */
#include "base/thread/thread.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "VELKLog/log.h"
#include "base/synchronization/waitable_event.h"
#include "platform/crash_report.h"

namespace nbase {

struct Thread::Shared {
  WaitableEvent started{true, false};
  WaitableEvent finished{true, false};
};

namespace {

// Nice value standing in for the OS priority of each priority setting;
// `applies` false leaves the priority alone.
struct NiceValue {
  bool applies;
  int nice;
};

// Zero or negative means no change, so ThreadMain skips setpriority. For example, 3 gives nice -5,
// and an unlisted 7 falls to the default nice 5.
NiceValue NiceForPriority(int priority) {
  if (priority <= 0) return {false, 0};
  switch (priority) {
    case 1: return {true, 10};   // lowest
    case 2: return {true, 5};    // below normal
    case 3: return {true, -5};   // highest
    case 4: return {true, -10};  // time critical
    default: return {true, 5};   // below normal
  }
}

}  // namespace

Thread::Thread() = default;

Thread::~Thread() {
  if (thread_ && shared_ && !shared_->finished.IsSignaled()) {
    LOG(ERROR) << "thread " << thread_id()
               << " still runs while its object is destroyed; its owner must stop it first";
  }
  Close();
}

void Thread::ThreadMain(Thread* self, std::shared_ptr<Shared> shared) {
  self->set_thread_id(CurrentId());
  // A stack overflow on this thread still gets its crash report.
  platform::crash::EnsureAltStack();
  const NiceValue nv = NiceForPriority(self->thread_priority_);
  // With PRIO_PROCESS and a gettid value, Linux changes only this thread's nice value. A failure,
  // such as lacking the right to lower it, is only logged, and the thread runs on at its old
  // priority.
  if (nv.applies && setpriority(PRIO_PROCESS, CurrentId(), nv.nice) != 0) {
    LOG(WARNING) << "thread priority " << self->thread_priority_ << " not applied: "
                 << std::strerror(errno);
  }
  shared->started.Signal();
  self->Run();
  shared->finished.Signal();
}

bool Thread::Create() {
  if (thread_) {
    LOG(ERROR) << "thread " << thread_id() << " exists already";
    return false;
  }
  auto shared = std::make_shared<Shared>();
  try {
    // `shared` is copied into the thread's arguments, so the thread keeps the events alive by
    // itself. A failed start throws std::system_error, which leaves the object with no thread.
    thread_ = std::make_unique<std::thread>(&Thread::ThreadMain, this, shared);
  } catch (const std::system_error& e) {
    LOG(ERROR) << "cannot create thread: " << e.what();
    thread_.reset();
    set_thread_id(0);
    return false;
  }
  shared_ = std::move(shared);
  shared_->started.Wait();
  return true;
}

void Thread::Close() {
  if (!thread_) return;
  // Joining the calling thread would throw a deadlock error, so the thread is detached instead.
  if (thread_->get_id() == std::this_thread::get_id()) {
    // A thread cannot wait for its own end.
    LOG(ERROR) << "thread " << thread_id() << " asked to join itself; detached instead";
    thread_->detach();
  } else {
    thread_->join();
  }
  thread_.reset();
  shared_.reset();
  set_thread_id(0);
}

bool Thread::WaitForExit(uint32_t timeout_ms) {
  if (!thread_) return true;
  if (thread_->get_id() == std::this_thread::get_id()) return false;
  // `finished` is signalled only after Run returns, so the join in the following Close waits at
  // most for the thread to exit.
  if (!shared_->finished.TimedWait(TimeDelta::FromMilliseconds(timeout_ms))) return false;
  Close();
  return true;
}

void Thread::Detach() {
  if (!thread_) return;
  LOG(ERROR) << "thread " << thread_id() << " did not end in time; detached, not killed";
  thread_->detach();
  thread_.reset();
  shared_.reset();
  set_thread_id(0);
}

void Thread::Terminate() { Detach(); }

void Thread::Sleep(int64_t milliseconds) {
  if (milliseconds <= 0) {
    sched_yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void Thread::YieldThread() { sched_yield(); }

uint32_t Thread::CurrentId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

}  // namespace nbase
