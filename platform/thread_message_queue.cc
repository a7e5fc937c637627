/*
 * Implements per-thread message queues on top of one process-wide registry. Each thread's State
 * holds its posted messages, a pending quit, its timers and an eventfd. Current() creates the
 * State on first use, and a thread_local holder's destructor removes it from the registry when the
 * thread ends. A poster looks up a State under the registry mutex, keeps its shared_ptr, and then
 * locks only that State's mutex to push the message and write the eventfd; no code here holds both
 * mutexes at once. The owning thread takes messages with Peek, Get and Wait in the order posted,
 * quit, due timer, and Dispatch calls the window procedure with no lock held.
 */
#include "platform/thread_message_queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// A timer is identified by the pair (hwnd, id); hwnd 0 marks a thread timer. `due` is the next
// firing time on the steady clock.
struct Timer {
  WindowHandle hwnd;
  std::uintptr_t id;
  std::chrono::milliseconds period;
  Clock::time_point due;
};

// The procedure is held by shared_ptr so that Dispatch can copy it out under the registry lock and
// call it after the lock is released.
struct WindowEntry {
  std::uint32_t thread_id;
  std::shared_ptr<WindowProc> proc;
  bool receives_broadcasts;
};

}  // namespace

// Shared by the owning thread's queue object, the registry and any poster holding a copy. Every
// field other than thread_id and event_fd is guarded by `mutex`. `closed` is set when the owner
// thread ends, so later posts and SetTimer calls fail.
struct ThreadMessageQueue::State {
  explicit State(std::uint32_t tid) : thread_id(tid) {
    // If eventfd fails, event_fd stays negative and Wake and Drain skip the descriptor.
    event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~State() {
    if (event_fd >= 0) close(event_fd);
  }

  // Under mutex.
  void Wake() {
    // Each write adds 1 to the eventfd counter. The descriptor stays readable until Drain reads
    // the counter back to zero.
    if (event_fd < 0) return;
    const std::uint64_t one = 1;
    ssize_t n;
    do {
      n = write(event_fd, &one, sizeof(one));
    } while (n < 0 && errno == EINTR);
  }
  // One read of an eventfd returns and resets the whole counter, so a single Drain quiets the
  // descriptor however many Wakes came before. On an already empty counter the nonblocking read
  // simply fails and is ignored.
  void Drain() {
    if (event_fd < 0) return;
    std::uint64_t value;
    ssize_t n;
    do {
      n = read(event_fd, &value, sizeof(value));
    } while (n < 0 && errno == EINTR);
  }
  bool Post(const ThreadMessage& msg) {
    std::lock_guard<std::mutex> lock(mutex);
    // A post fails after the thread has ended or once `capacity` messages are waiting.
    if (closed || posted.size() >= capacity) return false;
    posted.push_back(msg);
    // Wake runs under the same lock as the push. A Wait that drained under this lock and found
    // nothing therefore sees a nonzero counter, and its poll returns at once.
    Wake();
    return true;
  }
  // Under mutex: the timer due first, or timers.end().
  std::vector<Timer>::iterator EarliestTimer() {
    // This is a linear scan. On equal `due` times min_element returns the earliest timer in the
    // vector.
    return std::min_element(timers.begin(), timers.end(),
                            [](const Timer& a, const Timer& b) { return a.due < b.due; });
  }

  const std::uint32_t thread_id;
  int event_fd = -1;
  mutable std::mutex mutex;
  std::deque<ThreadMessage> posted;
  bool quit_pending = false;
  int quit_code = 0;
  std::vector<Timer> timers;
  bool closed = false;
  std::size_t capacity = kDefaultQueueCapacity;
};

namespace {

// Process-wide tables: queues by thread id, windows by handle.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, std::shared_ptr<ThreadMessageQueue::State>> queues;
  std::unordered_map<WindowHandle, WindowEntry> windows;
  WindowHandle next_window = 0x10000;
  // A single counter serves every thread, so ids picked for thread timers are unique across the
  // process.
  std::uintptr_t next_thread_timer = 1;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry;  // never destroyed: threads may outlive exit()
  return *registry;
}

// Returns a copy of the shared_ptr. The State stays alive for the caller even if its thread ends
// meanwhile, and posts then fail on `closed`.
std::shared_ptr<ThreadMessageQueue::State> FindQueue(std::uint32_t thread_id) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.queues.find(thread_id);
  return it == r.queues.end() ? nullptr : it->second;
}

// The queue of the thread that owns `hwnd`; null when the window or its
// queue is gone. With `erase`, the window is removed as well.
std::shared_ptr<ThreadMessageQueue::State> FindWindowQueue(WindowHandle hwnd, bool erase = false) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto w = r.windows.find(hwnd);
  if (w == r.windows.end()) return nullptr;
  auto q = r.queues.find(w->second.thread_id);
  std::shared_ptr<ThreadMessageQueue::State> state = q == r.queues.end() ? nullptr : q->second;
  if (erase) r.windows.erase(w);
  return state;
}

// Owns the calling thread's queue and closes it when the thread ends.
struct CurrentQueueHolder {
  // Runs when the thread exits. It first erases the queue and every window of this thread from the
  // registry so that no new lookup finds them. It then marks the State closed under its own lock
  // and drops queued messages and timers, so posters that still hold the State fail instead of
  // queueing into a dead thread.
  ~CurrentQueueHolder() {
    if (!queue) return;
    const std::uint32_t tid = queue->thread_id();
    std::shared_ptr<ThreadMessageQueue::State> state;
    {
      Registry& r = GetRegistry();
      std::lock_guard<std::mutex> lock(r.mutex);
      auto it = r.queues.find(tid);
      if (it != r.queues.end()) {
        state = it->second;
        r.queues.erase(it);
      }
      for (auto w = r.windows.begin(); w != r.windows.end();) {
        if (w->second.thread_id == tid)
          w = r.windows.erase(w);
        else
          ++w;
      }
    }
    if (state) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->closed = true;
      state->posted.clear();
      state->timers.clear();
    }
    queue.reset();
  }
  std::unique_ptr<ThreadMessageQueue> queue;
};

// Each thread gets its own holder, and the holder's destructor runs at that thread's exit.
thread_local CurrentQueueHolder t_holder;

}  // namespace

ThreadMessageQueue::ThreadMessageQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}

ThreadMessageQueue::~ThreadMessageQueue() = default;

// Uses gettid rather than a pthread handle, so the value is the OS thread id that PostToThread and
// WindowThreadId use.
std::uint32_t ThreadMessageQueue::CurrentThreadId() {
  return static_cast<std::uint32_t>(syscall(SYS_gettid));
}

ThreadMessageQueue* ThreadMessageQueue::Current() {
  if (!t_holder.queue) {
    auto state = std::make_shared<State>(CurrentThreadId());
    {
      Registry& r = GetRegistry();
      std::lock_guard<std::mutex> lock(r.mutex);
      r.queues[state->thread_id] = state;
    }
    t_holder.queue.reset(new ThreadMessageQueue(std::move(state)));
  }
  return t_holder.queue.get();
}

bool ThreadMessageQueue::PostToThread(std::uint32_t thread_id, std::uint32_t message,
                                      std::uintptr_t wParam, std::intptr_t lParam) {
  auto state = FindQueue(thread_id);
  if (!state) return false;
  // Thread messages carry hwnd 0, so Dispatch returns 0 for them without calling any procedure.
  return state->Post(ThreadMessage{0, message, wParam, lParam});
}

bool ThreadMessageQueue::PostToWindow(WindowHandle hwnd, std::uint32_t message,
                                      std::uintptr_t wParam, std::intptr_t lParam) {
  auto state = FindWindowQueue(hwnd);
  // The window is checked only at post time. If it is destroyed before retrieval, Dispatch finds
  // no entry and returns 0.
  return state && state->Post(ThreadMessage{hwnd, message, wParam, lParam});
}

int ThreadMessageQueue::BroadcastToWindows(std::uint32_t message, std::uintptr_t wParam,
                                           std::intptr_t lParam) {
  // Targets are collected under the registry lock, and the posts happen after it is released.
  std::vector<std::pair<WindowHandle, std::shared_ptr<State>>> targets;
  {
    Registry& r = GetRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& [hwnd, entry] : r.windows) {
      if (!entry.receives_broadcasts) continue;
      auto q = r.queues.find(entry.thread_id);
      if (q != r.queues.end()) targets.emplace_back(hwnd, q->second);
    }
  }
  // Sorting by handle makes delivery follow handle order rather than hash-map order; for example,
  // window 3 is posted before window 5.
  std::sort(targets.begin(), targets.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  int posted = 0;
  for (const auto& [hwnd, state] : targets) {
    if (state->Post(ThreadMessage{hwnd, message, wParam, lParam})) ++posted;
  }
  // Only successful posts are counted. A full or closed queue is skipped and not retried.
  return posted;
}

// Quit is a flag and a code, not a queued message. A second PostQuit before retrieval overwrites
// the code, and only one WM_QUIT is delivered.
void ThreadMessageQueue::PostQuit(int exit_code) {
  State& s = *Current()->state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  s.quit_pending = true;
  s.quit_code = exit_code;
  s.Wake();
}

WindowHandle ThreadMessageQueue::RegisterWindow(WindowProc proc, bool receives_broadcasts) {
  const std::uint32_t tid = Current()->thread_id();
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  WindowHandle hwnd = r.next_window++;
  while (hwnd == 0 || r.windows.count(hwnd)) hwnd = r.next_window++;  // skip handles given by callers
  r.windows[hwnd] =
      WindowEntry{tid, std::make_shared<WindowProc>(std::move(proc)), receives_broadcasts};
  return hwnd;
}

bool ThreadMessageQueue::RegisterWindowAt(WindowHandle hwnd, WindowProc proc,
                                          bool receives_broadcasts) {
  // Handle 0 means "thread message", so it can never name a window.
  if (hwnd == 0) return false;
  const std::uint32_t tid = Current()->thread_id();
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.windows.count(hwnd)) return false;
  r.windows[hwnd] =
      WindowEntry{tid, std::make_shared<WindowProc>(std::move(proc)), receives_broadcasts};
  return true;
}

bool ThreadMessageQueue::DestroyWindow(WindowHandle hwnd) {
  // No owner check is made here. The result is true whenever the entry existed, even if its queue
  // is already gone; the entry is erased either way.
  if (!IsWindow(hwnd)) return false;
  auto state = FindWindowQueue(hwnd, /*erase=*/true);
  if (state) {
    std::lock_guard<std::mutex> lock(state->mutex);
    // Only this window's timers are removed; thread timers and other windows' timers stay.
    state->timers.erase(std::remove_if(state->timers.begin(), state->timers.end(),
                                       [hwnd](const Timer& t) { return t.hwnd == hwnd; }),
                        state->timers.end());
  }
  return true;
}

bool ThreadMessageQueue::IsWindow(WindowHandle hwnd) { return WindowThreadId(hwnd) != 0; }

std::uint32_t ThreadMessageQueue::WindowThreadId(WindowHandle hwnd) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto w = r.windows.find(hwnd);
  return w == r.windows.end() ? 0 : w->second.thread_id;
}

std::uintptr_t ThreadMessageQueue::SetTimer(WindowHandle hwnd, std::uintptr_t id,
                                            std::uint32_t period_ms) {
  std::shared_ptr<State> state;
  {
    Registry& r = GetRegistry();
    // A thread timer always belongs to the caller's queue. Id 0 draws a new id from the registry,
    // while a window timer with id 0 fails below.
    if (hwnd == 0) {
      state = Current()->state_;
      if (id == 0) {
        std::lock_guard<std::mutex> lock(r.mutex);
        id = r.next_thread_timer++;
      }
    } else {
      state = FindWindowQueue(hwnd);
      if (!state || id == 0) return 0;
    }
  }
  // Without the 1 ms floor, a period of 0 would re-arm to `now` on every Peek, so the timer would
  // always be due.
  const auto period = std::chrono::milliseconds(std::max<std::uint32_t>(period_ms, 1));
  std::lock_guard<std::mutex> lock(state->mutex);
  // The owner thread has already ended.
  if (state->closed) return 0;
  const Clock::time_point due = Clock::now() + period;
  auto it = std::find_if(state->timers.begin(), state->timers.end(),
                         [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  if (it != state->timers.end()) {
    // Setting an existing timer replaces its period and restarts it from now.
    it->period = period;
    it->due = due;
  } else {
    state->timers.push_back(Timer{hwnd, id, period, due});
  }
  state->Wake();  // a waiter recomputes its deadline
  return id;
}

bool ThreadMessageQueue::KillTimer(WindowHandle hwnd, std::uintptr_t id) {
  std::shared_ptr<State> state;
  // With hwnd 0, only the calling thread's timers are searched.
  if (hwnd == 0) {
    state = Current()->state_;
  } else {
    state = FindWindowQueue(hwnd);
    if (!state) return false;
  }
  std::lock_guard<std::mutex> lock(state->mutex);
  auto it = std::find_if(state->timers.begin(), state->timers.end(),
                         [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  if (it == state->timers.end()) return false;
  state->timers.erase(it);
  return true;
}

bool ThreadMessageQueue::Peek(ThreadMessage* msg, bool remove) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  // A message posted after the quit is still retrieved before WM_QUIT, because the quit is
  // reported only once `posted` is empty.
  if (!s.posted.empty()) {
    *msg = s.posted.front();
    if (remove) s.posted.pop_front();
    return true;
  }
  if (s.quit_pending) {
    *msg = ThreadMessage{0, kMsgQuit, static_cast<std::uintptr_t>(s.quit_code), 0};
    if (remove) s.quit_pending = false;
    return true;
  }
  // Timers are reported only when nothing is posted and no quit is pending.
  auto timer = s.EarliestTimer();
  if (timer != s.timers.end()) {
    const Clock::time_point now = Clock::now();
    if (timer->due <= now) {
      *msg = ThreadMessage{timer->hwnd, kMsgTimer, timer->id, 0};
      // Re-arming counts from now, not from the old due time, so missed periods collapse into one
      // WM_TIMER. A 10 ms timer taken 35 ms late fires once and is next due 10 ms later. A peek
      // without remove leaves `due` alone, so the same WM_TIMER is seen again.
      if (remove) timer->due = now + timer->period;
      return true;
    }
  }
  // A timer that is set but not yet due also reaches this point.
  s.Drain();  // nothing posted: the descriptor goes quiet until the next post
  return false;
}

bool ThreadMessageQueue::Get(ThreadMessage* msg) {
  while (!Peek(msg, true)) Wait(-1);
  // `*msg` is filled with WM_QUIT even when the result is false.
  return msg->message != kMsgQuit;
}

bool ThreadMessageQueue::Wait(int timeout_ms) {
  State& s = *state_;
  const bool limited = timeout_ms >= 0;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
  for (;;) {
    int wait_ms;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      const Clock::time_point now = Clock::now();
      // Returns without draining, so the descriptor may stay readable.
      if (!s.posted.empty() || s.quit_pending) return true;
      auto timer = s.EarliestTimer();
      Clock::time_point deadline = limited ? end : Clock::time_point::max();
      if (timer != s.timers.end()) {
        if (timer->due <= now) return true;
        deadline = std::min(deadline, timer->due);
      }
      if (deadline == Clock::time_point::max()) {
        wait_ms = -1;
      } else {
        // Only the caller's limit can land here: a due timer has already returned true above.
        if (deadline <= now) return false;
        // Round up so that a due timer is seen on the next pass.
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
        // For example, 1500 µs left gives (1500 + 999) / 1000 = 2 ms. A very long limit is capped
        // at INT_MAX ms for poll.
        wait_ms = static_cast<int>(std::min<long long>((left + 999) / 1000, 0x7fffffff));
      }
      // Draining after the checks and under the lock means a post that arrives after the lock is
      // released leaves the counter nonzero, so the poll below wakes.
      s.Drain();
    }
    pollfd pfd{s.event_fd, POLLIN, 0};
    // The result is ignored. A wakeup, a timeout or EINTR all loop back and re-check under the
    // lock.
    poll(&pfd, 1, wait_ms);
  }
}

std::intptr_t ThreadMessageQueue::Dispatch(const ThreadMessage& msg) {
  if (msg.hwnd == 0) return 0;
  std::shared_ptr<WindowProc> proc;
  {
    Registry& r = GetRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto w = r.windows.find(msg.hwnd);
    // Only the owning thread's queue dispatches to a window. A message for a destroyed window, or
    // one dispatched on another thread, yields 0.
    if (w == r.windows.end() || w->second.thread_id != state_->thread_id) return 0;
    proc = w->second.proc;
  }
  // The call is made with no lock held, so the procedure may post, set timers or destroy its own
  // window. The copied shared_ptr keeps the procedure alive during the call.
  return (*proc)(msg.hwnd, msg.message, msg.wParam, msg.lParam);
}

// Counts only posted messages; a pending quit and due timers are not included.
std::size_t ThreadMessageQueue::PendingCount(std::uint32_t message) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return static_cast<std::size_t>(
      std::count_if(state_->posted.begin(), state_->posted.end(),
                    [message](const ThreadMessage& m) { return m.message == message; }));
}

// Negative when eventfd creation failed.
int ThreadMessageQueue::event_fd() const { return state_->event_fd; }

std::uint32_t ThreadMessageQueue::thread_id() const { return state_->thread_id; }

}  // namespace platform
