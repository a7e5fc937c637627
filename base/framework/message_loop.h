// MessageLoop: the task queue a framework thread runs.
//
// Any thread may post closures while the loop object exists; the loop's own
// thread runs them one at a time, in posting order, and sleeps in its pump
// when nothing is due. Threads that cannot know whether the loop still
// exists post through its MessageLoopProxy (or ThreadMap) instead: a post
// through the proxy fails cleanly once the loop is gone.
//
//   UIMessageLoop also dispatches the thread's queued messages and windows
//   (platform/thread_message_queue.h); IOMessageLoop sleeps in epoll.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <queue>
#include <vector>

#include "base/callback/callback.h"
#include "base/framework/message_pump.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace nbase {

class MessageLoopProxy;
class UIMessageLoop;
class IOMessageLoop;

struct PendingTask {
  PendingTask() = default;
  PendingTask(StdClosure task, TimeTicks run_time, bool nestable)
      : delayed_run_time(run_time), nestable(nestable), closure(std::move(task)) {}

  // Delayed-queue order: earliest run time first; equal run times in the
  // order the tasks entered the delayed queue. (std::priority_queue puts the
  // greatest first, hence the inverted comparison.)
  bool operator<(const PendingTask& other) const {
    if (delayed_run_time != other.delayed_run_time) return delayed_run_time > other.delayed_run_time;
    return sequence_num > other.sequence_num;
  }

  TimeTicks delayed_run_time;  // null for an immediate task
  int64_t sequence_num = 0;
  bool nestable = true;
  StdClosure closure;
};

class MessageLoop : public MessagePump::Delegate {
 public:
  enum Type : uint32_t { kDefaultMessageLoop = 0, kUIMessageLoop = 1, kIOMessageLoop = 2 };

  // Constructed on the thread that will run it; becomes that thread's
  // current loop.
  MessageLoop();
  ~MessageLoop() override;
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // The calling thread's current loop, null when none.
  static MessageLoop* current();

  // Any thread, while the loop object exists.
  void PostTask(const StdClosure& task);
  void PostDelayedTask(const StdClosure& task, TimeDelta delay);
  void PostNonNestableTask(const StdClosure& task);
  void PostNonNestableDelayedTask(const StdClosure& task, TimeDelta delay);

  // Runs until Quit on the loop's thread. May be called from a task to run a
  // nested loop; non-nestable tasks wait until the outermost run resumes.
  void Run();
  // On the loop's thread: ends the innermost run once no task is due any
  // more (from another thread use FrameworkThread::StopSoon).
  void Quit();

  Type type() const { return type_; }
  bool IsNested() const;
  std::shared_ptr<MessageLoopProxy> message_loop_proxy() const { return proxy_; }

  UIMessageLoop* ToUIMessageLoop();
  IOMessageLoop* ToIOMessageLoop();

 protected:
  // Derived loops install their pump here (in their constructor).
  MessageLoop(Type type, std::shared_ptr<MessagePump> pump);

  // MessagePump::Delegate
  bool DoWork() override;
  bool DoDelayedWork(TimeTicks* next_delayed_work_time) override;
  bool DoIdleWork() override;

  MessagePump* pump() const { return pump_.get(); }

 private:
  struct RunState {
    int run_depth = 0;
    bool quit_received = false;
  };
  using TaskQueue = std::deque<PendingTask>;

  // Not virtual: other threads call it while a derived loop may already be
  // in its destructor.
  void AddToIncomingQueue(PendingTask&& task);
  void ReloadWorkQueue();
  bool DeletePendingTasks();
  void AddToDelayedWorkQueue(PendingTask&& task);
  bool DeferOrRunPendingTask(PendingTask&& task);
  void RunTask(PendingTask&& task);

  Type type_;
  RunState* state_ = nullptr;
  std::shared_ptr<MessagePump> pump_;
  bool nestable_tasks_allowed_ = true;

  TaskQueue incoming_queue_;
  NLock incoming_queue_lock_;
  TaskQueue work_queue_;
  TaskQueue deferred_non_nestable_work_queue_;
  std::priority_queue<PendingTask> delayed_work_queue_;
  int64_t next_sequence_num_ = 0;
  TimeTicks recent_tick_;

  std::shared_ptr<MessageLoopProxy> proxy_;
};

}  // namespace nbase

#include "base/framework/ui_message_loop.h"  // IWYU pragma: export
#include "base/framework/io_message_loop.h"  // IWYU pragma: export
