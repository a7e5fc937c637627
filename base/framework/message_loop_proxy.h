// MessageLoopProxy: a shareable handle for posting to one message loop.
// Keep a copy as long as you like: once the loop is destroyed every post
// through it returns false and the closure is destroyed unrun.
//
//   std::shared_ptr<nbase::MessageLoopProxy> proxy = thread.message_loop_proxy();
//   proxy->PostTask([] { ... });
//   proxy->PostDelayedTask(obj->ToWeakCallback([obj] { obj->Tick(); }),
//                          nbase::TimeDelta::FromMilliseconds(500));
#pragma once

#include <memory>

#include "base/callback/callback.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace nbase {

class MessageLoop;

class MessageLoopProxy : public SupportWeakCallback {
 public:
  ~MessageLoopProxy() override;

  // The proxy of the calling thread's current loop; empty when none.
  static std::shared_ptr<MessageLoopProxy> current();

  // Any thread. True when the task was queued; false once the loop is gone.
  virtual bool PostTask(const StdClosure& task);
  virtual bool PostDelayedTask(const StdClosure& task, TimeDelta delay);
  virtual bool PostNonNestableTask(const StdClosure& task);
  virtual bool PostNonNestableDelayedTask(const StdClosure& task, TimeDelta delay);

  // True on the thread whose current loop is the target; false everywhere
  // once the loop is gone.
  virtual bool BelongsToCurrentThread();

 private:
  friend class MessageLoop;

  MessageLoopProxy();
  static std::shared_ptr<MessageLoopProxy> Create(MessageLoop* target);

  bool PostTaskHelper(const StdClosure& task, TimeDelta delay, bool nestable);
  virtual void WillDestroyCurrentMessageLoop();
  virtual void OnDestruct();

  NLock message_loop_lock_;
  MessageLoop* target_message_loop_ = nullptr;
};

}  // namespace nbase
