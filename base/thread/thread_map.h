// ThreadMap: the process-wide registry of framework threads by small
// integer identifiers, so that any thread can post to a registered one
// without holding a pointer to it.
//
// A framework thread registers itself from its Init and unregisters from its
// Cleanup; one that forgets is removed when its Cleanup has returned.
#pragma once

#include <map>
#include <memory>

#include "base/callback/callback.h"
#include "base/synchronization/lock.h"

namespace nbase {

class FrameworkThread;
class MessageLoopProxy;

class ThreadMap {
 public:
  // On the framework thread itself (usually in Init): registers it under
  // `self_identifier`. False for a negative identifier, a thread that is no
  // framework thread, an identifier held by another thread, or a thread
  // already registered under another identifier.
  static bool RegisterThread(int self_identifier);
  // Undoes one registration of the calling thread.
  static bool UnregisterThread();
  // Proxy of the loop registered under `identifier`; empty when none.
  static std::shared_ptr<MessageLoopProxy> GetMessageLoopProxy(int identifier);
  // Posts to the thread registered under `identifier`; false when none is,
  // or its loop is gone (the closure is then destroyed unrun).
  static bool PostTask(int identifier, const StdClosure& task);

 private:
  friend class FrameworkThread;
  struct Entry {
    FrameworkThread* thread = nullptr;
    std::shared_ptr<MessageLoopProxy> proxy;
  };

  static ThreadMap* GetInstance();
  // Called by a framework thread after its Cleanup: drops any registration
  // it still holds.
  static void RemoveCurrentThread();

  NLock lock_;
  std::map<int, Entry> threads_;
};

}  // namespace nbase
