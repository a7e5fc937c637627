/*
 * Maps small integer identifiers to a framework thread and its loop's proxy under one lock. The
 * registration count and identifier live in the calling thread's own TLS record, so repeated
 * registrations under the same identifier touch the map only on the first register and the last
 * unregister.
 */
#include "base/thread/thread_map.h"

#include "VELKLog/log.h"
#include "base/framework/message_loop.h"
#include "base/framework/message_loop_proxy.h"
#include "base/thread/framework_thread.h"

namespace nbase {

ThreadMap* ThreadMap::GetInstance() {
  static ThreadMap* instance = new ThreadMap;  // lives until the process ends
  return instance;
}

bool ThreadMap::RegisterThread(int self_identifier) {
  if (self_identifier < 0) return false;
  ThreadTlsData* tls = FrameworkThread::GetTlsData();
  if (!tls) return false;
  MessageLoop* loop = MessageLoop::current();
  ThreadMap* map = GetInstance();
  NAutoLock lock(&map->lock_);
  // One identifier per thread at a time.
  if (tls->managed > 0 && tls->managed_thread_id != self_identifier) return false;
  auto it = map->threads_.find(self_identifier);
  if (it != map->threads_.end()) {
    if (it->second.thread != tls->self) return false;
  } else {
    map->threads_[self_identifier] =
        Entry{tls->self, loop ? loop->message_loop_proxy() : nullptr};
  }
  ++tls->managed;
  tls->managed_thread_id = self_identifier;
  return true;
}

bool ThreadMap::UnregisterThread() {
  ThreadTlsData* tls = FrameworkThread::GetTlsData();
  if (!tls || tls->managed < 1) return false;
  // The count is per-thread TLS and is read without the lock. Only the final unregistration takes
  // the lock and erases the entry, and only if the entry is still this thread's.
  if (--tls->managed > 0) return true;
  ThreadMap* map = GetInstance();
  NAutoLock lock(&map->lock_);
  auto it = map->threads_.find(tls->managed_thread_id);
  if (it != map->threads_.end() && it->second.thread == tls->self) map->threads_.erase(it);
  tls->managed_thread_id = -1;
  return true;
}

void ThreadMap::RemoveCurrentThread() {
  ThreadTlsData* tls = FrameworkThread::GetTlsData();
  if (!tls || tls->managed < 1) return;
  // Setting the count to 1 makes the single UnregisterThread call remove the entry, however many
  // registrations are still outstanding.
  tls->managed = 1;
  UnregisterThread();
}

std::shared_ptr<MessageLoopProxy> ThreadMap::GetMessageLoopProxy(int identifier) {
  ThreadMap* map = GetInstance();
  NAutoLock lock(&map->lock_);
  auto it = map->threads_.find(identifier);
  if (it == map->threads_.end()) return nullptr;
  return it->second.proxy;
}

bool ThreadMap::PostTask(int identifier, const StdClosure& task) {
  // The proxy is copied out under the lock, so the post runs without holding the map's lock.
  std::shared_ptr<MessageLoopProxy> proxy = GetMessageLoopProxy(identifier);
  if (!proxy) return false;
  return proxy->PostTask(task);
}

}  // namespace nbase
