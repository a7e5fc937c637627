// FrameworkThread: a named thread that creates and runs one message loop.
//
//   class Worker : public nbase::FrameworkThread {
//    public:
//     Worker() : FrameworkThread("Worker") {}
//     ~Worker() override { Stop(); }   // stop before the members below die
//    private:
//     void Init() override { nbase::ThreadMap::RegisterThread(kWorkerId); }
//     void Cleanup() override { nbase::ThreadMap::UnregisterThread(); }
//     std::string members_;
//   };
//
//   Worker w;
//   w.StartWithLoop(nbase::MessageLoop::kUIMessageLoop);  // Init has run
//   w.message_loop_proxy()->PostTask([] { ... });
//   nbase::ThreadMap::PostTask(kWorkerId, [] { ... });
//   w.Stop();                  // runs what is due, then joins
//
// A subclass whose Init/Cleanup or tasks use its own members must call
// Stop() in its own destructor: by the time the base destructor runs, the
// subclass is gone (the base logs an error when it finds the thread still
// running). Stop() is never called on the thread itself; a thread ends
// itself with StopSoon() or MessageLoop::Quit().
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/callback/callback.h"
#include "base/framework/message_loop.h"
#include "base/synchronization/waitable_event.h"
#include "base/thread/thread.h"

namespace nbase {

class FrameworkThread;
class MessageLoopProxy;

// Per-thread record of a running framework thread (thread-local).
struct ThreadTlsData {
  FrameworkThread* self = nullptr;
  int managed = 0;              // registration count
  int managed_thread_id = -1;   // identifier in ThreadMap, -1 when none
};

class FrameworkThread : public virtual SupportWeakCallback, public Thread {
 public:
  // Optional dispatcher for the loop's run; nothing uses it.
  class Dispatcher;

  explicit FrameworkThread(const char* name);
  ~FrameworkThread() override;

  // Starts the thread with a loop of `type` (0 plain, 1 UI, 2 IO, others
  // plain). Returns after the loop exists and Init has run on the thread;
  // false when a loop exists already or the thread cannot be created.
  bool StartWithLoop(uint32_t type, Dispatcher* dispatcher = nullptr);
  bool Start() { return StartWithLoop(MessageLoop::kDefaultMessageLoop); }
  // Runs this object on the calling thread instead of a new one: Init, the
  // loop and Cleanup all run here, and the call returns when the loop has
  // ended (StopSoon or MessageLoop::Quit from a task, or WM_QUIT on a UI
  // loop). False when a loop exists already.
  bool RunOnMainThread(uint32_t type, Dispatcher* dispatcher = nullptr);

  // Asks the loop to quit once nothing is due (any thread). Posts through
  // the loop's proxy, so it is harmless when the loop is already gone.
  void StopSoon();
  // StopSoon, then join (owner thread only; never from the thread itself).
  // The object can be started again afterwards.
  void Stop();

  bool IsRunning() const { return running_; }
  // The loop while the thread body runs, else null. Posting through this raw
  // pointer is only safe while the caller knows the loop lives; prefer
  // message_loop_proxy().
  MessageLoop* message_loop() const { return message_loop_.load(std::memory_order_acquire); }
  // Proxy of the loop; empty before the first start. Posting through it
  // fails cleanly once the loop is gone.
  std::shared_ptr<MessageLoopProxy> message_loop_proxy() const { return proxy_; }
  const std::string& thread_name() const { return name_; }
  uint32_t loop_type() const { return loop_type_; }

  // The calling thread's identifier in ThreadMap; -1 when it is no
  // framework thread or not registered.
  static int GetManagedThreadId();
  // The framework thread object of the calling thread, null when none.
  static FrameworkThread* current();
  // The calling thread's record, null when it is no framework thread.
  static ThreadTlsData* GetTlsData();

 protected:
  // On the new thread, after the loop exists and before StartWithLoop
  // returns.
  virtual void Init() {}
  // On the thread, after the loop ended and before it is destroyed.
  virtual void Cleanup() {}

 private:
  void Run() final;

  std::atomic<bool> running_{false};
  std::atomic<bool> quitting_{false};
  bool is_subclass_ = false;
  uint32_t loop_type_ = MessageLoop::kDefaultMessageLoop;
  std::atomic<MessageLoop*> message_loop_{nullptr};
  std::shared_ptr<MessageLoopProxy> proxy_;
  WaitableEvent event_;
  std::string name_;
};

}  // namespace nbase
