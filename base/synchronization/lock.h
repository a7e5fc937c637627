// NLock: the lock of the threading library. Recursive for its owning thread,
// like the critical sections the code was written against. Take it with the
// scoped NAutoLock; NAutoUnlock releases it for the length of a block.
#pragma once

#include <mutex>

namespace nbase {

class NLock {
 public:
  NLock() = default;
  NLock(const NLock&) = delete;
  NLock& operator=(const NLock&) = delete;

  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }
  bool Try() { return mutex_.try_lock(); }

  // BasicLockable, so std::unique_lock / std::condition_variable_any work.
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};

class NAutoLock {
 public:
  explicit NAutoLock(NLock* lock) : lock_(lock) { lock_->Lock(); }
  ~NAutoLock() { lock_->Unlock(); }
  NAutoLock(const NAutoLock&) = delete;
  NAutoLock& operator=(const NAutoLock&) = delete;

 private:
  NLock* lock_;
};

class NAutoUnlock {
 public:
  explicit NAutoUnlock(NLock* lock) : lock_(lock) { lock_->Unlock(); }
  ~NAutoUnlock() { lock_->Lock(); }
  NAutoUnlock(const NAutoUnlock&) = delete;
  NAutoUnlock& operator=(const NAutoUnlock&) = delete;

 private:
  NLock* lock_;
};

}  // namespace nbase
