// A named thread with a task queue, and the library's registry of thread
// identifiers ("ChannelSend" 0, "ChannelRecv" 1) to which tasks are posted.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace wirehub {

class TaskThread {
 public:
  using Task = std::function<void()>;
  // id < 0: not registered.
  TaskThread(std::string name, int id);
  virtual ~TaskThread();
  // Returns once the thread runs and its Init has run.
  bool Start();
  // Runs the queued tasks, then ends the thread; waits for it.
  void Stop();
  bool PostTask(Task task);
  bool IsCurrent() const;

 protected:
  virtual void Init() {}
  virtual void Cleanup() {}

 private:
  void Run();
  std::string name_;
  int id_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  bool quit_ = false;
  bool running_ = false;
  std::thread thread_;
  std::thread::id thread_id_;
};

// Posts to the thread registered under `id`; false when none is.
bool PostToThread(int id, TaskThread::Task task);
// True when the calling thread is the one registered under `id`.
bool CurrentThreadIs(int id);

// Sleeps, waking early when `*stop` turns true is not needed: plain sleep.
void SleepMs(int ms);

}  // namespace wirehub
