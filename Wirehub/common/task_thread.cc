/*
 * Runs tasks in order on one named thread, and lets other code reach such a thread by an integer
 * id. Start spawns the thread and blocks until Init has run. PostTask queues work under mu_ and
 * wakes the loop. Stop sets quit_, after which the loop drains the queue before Cleanup. A thread
 * with a non-negative id sits in a process-wide map while its loop runs, and PostToThread and
 * CurrentThreadIs consult that map under g_map_mutex.
 */
#include "Wirehub/common/task_thread.h"

#include <pthread.h>

#include <chrono>
#include <map>

namespace wirehub {

namespace {
std::mutex g_map_mutex;
std::map<int, TaskThread*>& Registry() {
  static auto* map = new std::map<int, TaskThread*>();  // lives to the very end
  return *map;
}
}  // namespace

TaskThread::TaskThread(std::string name, int id) : name_(std::move(name)), id_(id) {}

TaskThread::~TaskThread() { Stop(); }

bool TaskThread::Start() {
  std::unique_lock<std::mutex> lk(mu_);
  if (thread_.joinable()) return true;
  quit_ = false;
  running_ = false;
  thread_ = std::thread([this] { Run(); });
  // Waits for Run to set running_ after Init, so a PostTask made right after Start is accepted.
  cv_.wait(lk, [&] { return running_; });
  return true;
}

void TaskThread::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!thread_.joinable()) return;
    quit_ = true;
  }
  cv_.notify_all();
  // Joining its own thread would deadlock, so a Stop called from inside a task detaches instead.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // stopping from inside: the loop ends after this task
    return;
  }
  thread_.join();
}

bool TaskThread::PostTask(Task task) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!running_ || quit_) return false;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
  return true;
}

bool TaskThread::IsCurrent() const { return std::this_thread::get_id() == thread_id_; }

void TaskThread::Run() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  thread_id_ = std::this_thread::get_id();
  if (id_ >= 0) {
    std::lock_guard<std::mutex> lk(g_map_mutex);
    Registry()[id_] = this;
  }
  Init();
  {
    std::lock_guard<std::mutex> lk(mu_);
    running_ = true;
  }
  cv_.notify_all();
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return quit_ || !tasks_.empty(); });
      // Only quit_ together with an empty queue ends the loop, so tasks queued before Stop still
      // run.
      if (tasks_.empty()) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
  if (id_ >= 0) {
    std::lock_guard<std::mutex> lk(g_map_mutex);
    auto it = Registry().find(id_);
    // Erases only its own entry, leaving any entry a newer thread registered under the same id.
    if (it != Registry().end() && it->second == this) Registry().erase(it);
  }
  Cleanup();
  std::lock_guard<std::mutex> lk(mu_);
  running_ = false;
}

bool PostToThread(int id, TaskThread::Task task) {
  std::lock_guard<std::mutex> lk(g_map_mutex);
  auto it = Registry().find(id);
  if (it == Registry().end()) return false;
  // PostTask runs with g_map_mutex held, and Run unregisters under the same mutex, so the thread
  // cannot leave the map in the meantime.
  return it->second->PostTask(std::move(task));
}

bool CurrentThreadIs(int id) {
  std::lock_guard<std::mutex> lk(g_map_mutex);
  auto it = Registry().find(id);
  return it != Registry().end() && it->second->IsCurrent();
}

void SleepMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace wirehub
