// Thread: owner of one OS thread whose body is Run().
//
// Close() joins without limit; WaitForExit() waits with a limit. A thread
// is never killed: Terminate()/Detach() log and detach a thread that will
// not end, and the owner must then keep whatever that thread still uses.
// The destructor joins a thread that is still attached.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace nbase {

class Thread {
 public:
  Thread();
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts the OS thread; when it returns true, thread_id() is set.
  bool Create();
  // Joins without limit (no effect when no thread exists).
  void Close();
  // Waits up to timeout_ms for the body to end; true when it ended (the
  // thread is then joined). False leaves the thread running and attached.
  bool WaitForExit(uint32_t timeout_ms);
  // Gives up on a thread: logs it and detaches it. Never kills it.
  void Detach();
  // Same as Detach: threads are not killed here (a killed thread may hold
  // locks forever).
  void Terminate();

  // 0 leaves the OS priority alone; 1 lowest, 2 below normal, 3 highest,
  // 4 time critical, other positive values below normal. Before Create.
  void set_thread_priority(int priority) { thread_priority_ = priority; }
  int thread_priority() const { return thread_priority_; }

  // OS thread id (gettid); 0 when no thread runs.
  uint32_t thread_id() const { return thread_id_.load(std::memory_order_acquire); }
  // True while an attached OS thread exists (created and not yet joined).
  bool HasThread() const { return thread_ != nullptr; }

  static void Sleep(int64_t milliseconds);
  static void YieldThread();
  static uint32_t CurrentId();

 protected:
  virtual void Run() {}
  void set_thread_id(uint32_t id) { thread_id_.store(id, std::memory_order_release); }

 private:
  struct Shared;
  static void ThreadMain(Thread* self, std::shared_ptr<Shared> shared);

  std::unique_ptr<std::thread> thread_;
  std::shared_ptr<Shared> shared_;
  std::atomic<uint32_t> thread_id_{0};
  int thread_priority_ = 0;
};

}  // namespace nbase
