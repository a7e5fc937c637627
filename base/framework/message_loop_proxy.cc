#include "base/framework/message_loop_proxy.h"

#include "base/framework/message_loop.h"

namespace nbase {

MessageLoopProxy::MessageLoopProxy() = default;

MessageLoopProxy::~MessageLoopProxy() = default;

std::shared_ptr<MessageLoopProxy> MessageLoopProxy::Create(MessageLoop* target) {
  std::shared_ptr<MessageLoopProxy> proxy(new MessageLoopProxy,
                                          [](MessageLoopProxy* p) { p->OnDestruct(); });
  proxy->target_message_loop_ = target;
  return proxy;
}

std::shared_ptr<MessageLoopProxy> MessageLoopProxy::current() {
  MessageLoop* loop = MessageLoop::current();
  return loop ? loop->message_loop_proxy() : nullptr;
}

bool MessageLoopProxy::PostTask(const StdClosure& task) { return PostTaskHelper(task, TimeDelta(), true); }

bool MessageLoopProxy::PostDelayedTask(const StdClosure& task, TimeDelta delay) {
  return PostTaskHelper(task, delay, true);
}

bool MessageLoopProxy::PostNonNestableTask(const StdClosure& task) {
  return PostTaskHelper(task, TimeDelta(), false);
}

bool MessageLoopProxy::PostNonNestableDelayedTask(const StdClosure& task, TimeDelta delay) {
  return PostTaskHelper(task, delay, false);
}

bool MessageLoopProxy::BelongsToCurrentThread() {
  NAutoLock lock(&message_loop_lock_);
  return target_message_loop_ && target_message_loop_ == MessageLoop::current();
}

bool MessageLoopProxy::PostTaskHelper(const StdClosure& task, TimeDelta delay, bool nestable) {
  // The target is used under the lock, and the loop's destructor clears it
  // under the same lock: a post never reaches a destroyed loop.
  NAutoLock lock(&message_loop_lock_);
  if (!target_message_loop_) return false;
  const bool immediate = delay == TimeDelta();
  if (nestable) {
    if (immediate)
      target_message_loop_->PostTask(task);
    else
      target_message_loop_->PostDelayedTask(task, delay);
  } else {
    if (immediate)
      target_message_loop_->PostNonNestableTask(task);
    else
      target_message_loop_->PostNonNestableDelayedTask(task, delay);
  }
  return true;
}

void MessageLoopProxy::WillDestroyCurrentMessageLoop() {
  NAutoLock lock(&message_loop_lock_);
  target_message_loop_ = nullptr;
}

void MessageLoopProxy::OnDestruct() {
  // Delete on the loop's thread when that loop still exists. The posted
  // closure owns the proxy, so it is deleted there whether the task runs or
  // is dropped with the loop. `keep` holds one more reference until the lock
  // is released, so no deletion can happen while this thread holds it.
  std::shared_ptr<MessageLoopProxy> keep;
  {
    NAutoLock lock(&message_loop_lock_);
    if (target_message_loop_ && MessageLoop::current() != target_message_loop_) {
      keep.reset(this, [](MessageLoopProxy* p) {
        { NAutoLock wait(&p->message_loop_lock_); }
        delete p;
      });
      target_message_loop_->PostNonNestableTask([keep] {});
    }
  }
  if (!keep) delete this;
}

}  // namespace nbase
