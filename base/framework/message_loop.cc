/*
 * Implements the task queue behind MessageLoop. Posts from any thread append to a locked incoming
 * queue and wake the pump. The loop's thread, called back through DoWork, DoDelayedWork and
 * DoIdleWork, swaps that queue into its own, moves timed tasks into a heap ordered by run time and
 * sequence number, and parks non-nestable tasks met in a nested run until the outermost run is
 * idle. The destructor drains every queue before cutting off the proxy.
 */
#include "base/framework/message_loop.h"

#include <utility>

#include "base/framework/default_message_pump.h"
#include "base/framework/message_loop_proxy.h"

namespace nbase {

namespace {
thread_local MessageLoop* t_current_loop = nullptr;
// Passes over the queues when a loop is destroyed: closures being dropped may
// post new tasks from their destructors.
constexpr int kMaxDeletePasses = 100;
}  // namespace

MessageLoop::MessageLoop() : MessageLoop(kDefaultMessageLoop, std::make_shared<DefaultMessagePump>()) {}

MessageLoop::MessageLoop(Type type, std::shared_ptr<MessagePump> pump)
    : type_(type), pump_(std::move(pump)) {
  t_current_loop = this;
  proxy_ = MessageLoopProxy::Create(this);
}

MessageLoop::~MessageLoop() {
  // Dropping closures may post new tasks; ReloadWorkQueue pulls them in and the second drain drops
  // them, repeating while that drain still found delayed tasks, for at most 100 passes.
  for (int i = 0; i < kMaxDeletePasses; ++i) {
    DeletePendingTasks();
    ReloadWorkQueue();
    if (!DeletePendingTasks()) break;
  }
  // The proxy is cut off under its own lock first, so no post through the proxy can land after the
  // final swap below.
  proxy_->WillDestroyCurrentMessageLoop();
  proxy_.reset();
  // Nothing can arrive through the proxy any more; drop what came in late.
  TaskQueue late;
  {
    NAutoLock lock(&incoming_queue_lock_);
    late.swap(incoming_queue_);
  }
  late.clear();
  if (t_current_loop == this) t_current_loop = nullptr;
  pump_.reset();
}

MessageLoop* MessageLoop::current() { return t_current_loop; }

UIMessageLoop* MessageLoop::ToUIMessageLoop() {
  return type_ == kUIMessageLoop ? static_cast<UIMessageLoop*>(this) : nullptr;
}

IOMessageLoop* MessageLoop::ToIOMessageLoop() {
  return type_ == kIOMessageLoop ? static_cast<IOMessageLoop*>(this) : nullptr;
}

void MessageLoop::PostTask(const StdClosure& task) {
  AddToIncomingQueue(PendingTask(task, TimeTicks(), true));
}

void MessageLoop::PostDelayedTask(const StdClosure& task, TimeDelta delay) {
  AddToIncomingQueue(PendingTask(task, TimeTicks::Now() + delay, true));
}

void MessageLoop::PostNonNestableTask(const StdClosure& task) {
  AddToIncomingQueue(PendingTask(task, TimeTicks(), false));
}

void MessageLoop::PostNonNestableDelayedTask(const StdClosure& task, TimeDelta delay) {
  AddToIncomingQueue(PendingTask(task, TimeTicks::Now() + delay, false));
}

void MessageLoop::AddToIncomingQueue(PendingTask&& task) {
  std::shared_ptr<MessagePump> pump;
  {
    NAutoLock lock(&incoming_queue_lock_);
    const bool was_empty = incoming_queue_.empty();
    incoming_queue_.push_back(std::move(task));
    // Only the post that finds the queue empty wakes the pump: the loop's thread takes the whole
    // queue at once, so one wake-up covers every task behind it.
    if (!was_empty) return;  // a wake-up is pending already
    pump = pump_;
  }
  // Outside the lock: the pump may take locks of its own.
  pump->ScheduleWork();
}

void MessageLoop::Run() {
  RunState state;
  state.run_depth = state_ ? state_->run_depth + 1 : 1;
  RunState* previous = state_;
  state_ = &state;
  // A nested run (from inside a task) runs nestable tasks again.
  const bool previous_allowed = nestable_tasks_allowed_;
  // RunTask clears the flag while a task runs, so a Run called from that task would otherwise
  // start nothing.
  if (state.run_depth > 1) nestable_tasks_allowed_ = true;
  pump_->Run(this);
  nestable_tasks_allowed_ = previous_allowed;
  state_ = previous;
}

void MessageLoop::Quit() {
  // DoIdleWork turns this mark into a pump Quit only when no deferred task ran in that pass, so
  // queued work is done first.
  if (state_) state_->quit_received = true;
}

bool MessageLoop::IsNested() const { return state_ && state_->run_depth > 1; }

void MessageLoop::ReloadWorkQueue() {
  if (!work_queue_.empty()) return;
  NAutoLock lock(&incoming_queue_lock_);
  if (incoming_queue_.empty()) return;
  work_queue_.swap(incoming_queue_);
}

void MessageLoop::AddToDelayedWorkQueue(PendingTask&& task) {
  task.sequence_num = next_sequence_num_++;
  delayed_work_queue_.push(std::move(task));
}

bool MessageLoop::DeferOrRunPendingTask(PendingTask&& task) {
  // A non-nestable task runs only in the outermost run; in a nested run, or outside any run, it is
  // deferred and false is returned.
  if (task.nestable || (state_ && state_->run_depth == 1)) {
    RunTask(std::move(task));
    return true;
  }
  deferred_non_nestable_work_queue_.push_back(std::move(task));
  return false;
}

void MessageLoop::RunTask(PendingTask&& task) {
  nestable_tasks_allowed_ = false;
  // The closure is destroyed after it ran, before the next task starts.
  {
    StdClosure closure = std::move(task.closure);
    if (closure) closure();
  }
  nestable_tasks_allowed_ = true;
}

bool MessageLoop::DoWork() {
  if (!nestable_tasks_allowed_) return false;
  for (;;) {
    ReloadWorkQueue();
    if (work_queue_.empty()) break;
    do {
      PendingTask task = std::move(work_queue_.front());
      work_queue_.pop_front();
      if (!task.delayed_run_time.is_null()) {
        AddToDelayedWorkQueue(std::move(task));
        // The new task is the earliest: tell the pump.
        const PendingTask& head = delayed_work_queue_.top();
        // The last number handed out is next_sequence_num_ - 1; if the top carries it, the new
        // task is the earliest, e.g. due in 300 ms ahead of a top due in 900 ms, and the pump's
        // wait must shorten.
        if (head.sequence_num == next_sequence_num_ - 1) pump_->ScheduleDelayedWork(head.delayed_run_time);
      } else if (DeferOrRunPendingTask(std::move(task))) {
        // One task per call, so the pump can interleave delayed work and quit checks; a deferred
        // task does not count and the scan goes on.
        return true;
      }
    } while (!work_queue_.empty());
  }
  return false;
}

bool MessageLoop::DoDelayedWork(TimeTicks* next_delayed_work_time) {
  if (!nestable_tasks_allowed_ || delayed_work_queue_.empty()) {
    recent_tick_ = TimeTicks();
    *next_delayed_work_time = TimeTicks();
    return false;
  }
  const TimeTicks next_run_time = delayed_work_queue_.top().delayed_run_time;
  // recent_tick_ caches the last clock reading: a task due by then runs without calling Now, so a
  // backlog costs one read. E.g. cached 1000 and top due 990 runs at once; top due 1010 rereads
  // the clock.
  if (next_run_time > recent_tick_) {
    recent_tick_ = TimeTicks::Now();
    if (next_run_time > recent_tick_) {
      *next_delayed_work_time = next_run_time;
      return false;
    }
  }
  PendingTask task = std::move(const_cast<PendingTask&>(delayed_work_queue_.top()));
  delayed_work_queue_.pop();
  if (!delayed_work_queue_.empty())
    *next_delayed_work_time = delayed_work_queue_.top().delayed_run_time;
  else
    *next_delayed_work_time = TimeTicks();
  return DeferOrRunPendingTask(std::move(task));
}

bool MessageLoop::DoIdleWork() {
  if (state_ && state_->run_depth == 1 && !deferred_non_nestable_work_queue_.empty()) {
    PendingTask task = std::move(deferred_non_nestable_work_queue_.front());
    deferred_non_nestable_work_queue_.pop_front();
    RunTask(std::move(task));
    return true;
  }
  if (state_ && state_->quit_received) pump_->Quit();
  return false;
}

bool MessageLoop::DeletePendingTasks() {
  // Dropped closures may post again from their destructors; they land in the
  // incoming queue, which the next pass picks up. Hence the local moves.
  while (!work_queue_.empty()) {
    PendingTask task = std::move(work_queue_.front());
    work_queue_.pop_front();
    // Immediate tasks are dropped here; delayed ones join the delayed queue so the destructor's
    // repeat test sees them.
    if (!task.delayed_run_time.is_null()) AddToDelayedWorkQueue(std::move(task));
  }
  while (!deferred_non_nestable_work_queue_.empty()) {
    PendingTask task = std::move(deferred_non_nestable_work_queue_.front());
    deferred_non_nestable_work_queue_.pop_front();
  }
  const bool had_delayed = !delayed_work_queue_.empty();
  while (!delayed_work_queue_.empty()) {
    PendingTask task = std::move(const_cast<PendingTask&>(delayed_work_queue_.top()));
    delayed_work_queue_.pop();
  }
  return had_delayed;
}

}  // namespace nbase
