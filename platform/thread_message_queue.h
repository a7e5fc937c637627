// Per-thread message queues: the Linux stand-in for Windows thread messages,
// message-only windows, thread and window timers and WM_QUIT.
//
// Every thread that asks for it owns one queue (created on first use by
// ThreadMessageQueue::Current(), destroyed when the thread ends). Other
// threads post to it by OS thread id (PostToThread) or through a window that
// the thread owns (PostToWindow). The owning thread takes messages out with
// Peek/Get, waits with Wait, and hands each message to Dispatch, which calls
// the procedure of the target window (none for thread messages).
//
// Retrieval order matches Windows: posted messages first (FIFO), then WM_QUIT
// once the posted messages are gone, then WM_TIMER of a due timer.
//
// Windows: a window is a procedure registered by its owning thread under a
// handle (RegisterWindow). Messages posted to the handle land in the owner's
// queue with `hwnd` set; Dispatch calls the procedure on the owning thread.
// Windows registered with `receives_broadcasts` are top-level windows: they
// receive BroadcastToWindows (WM_DEVICECHANGE and the like); the others are
// message-only windows.
//
// The queue wakes waiters through an eventfd (event_fd()), so a thread may
// also wait on the queue together with descriptors of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

using WindowHandle = std::uintptr_t;  // 0: no window (a thread message)

// Message numbers with a meaning to the queue itself.
constexpr std::uint32_t kMsgQuit = 0x0012;   // WM_QUIT: wParam = exit code
constexpr std::uint32_t kMsgTimer = 0x0113;  // WM_TIMER: wParam = timer id
constexpr std::uint32_t kMsgUser = 0x0400;   // WM_USER

// Most posted messages a queue holds; a post beyond fails (as on Windows).
constexpr std::size_t kDefaultQueueCapacity = 10000;

// One queued message, with the fields of a Windows MSG.
struct ThreadMessage {
  WindowHandle hwnd = 0;
  std::uint32_t message = 0;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
};

// A window procedure: (window, message, wParam, lParam) -> result.
using WindowProc = std::function<std::intptr_t(WindowHandle, std::uint32_t, std::uintptr_t,
                                               std::intptr_t)>;

class ThreadMessageQueue {
 public:
  ~ThreadMessageQueue();
  ThreadMessageQueue(const ThreadMessageQueue&) = delete;
  ThreadMessageQueue& operator=(const ThreadMessageQueue&) = delete;

  // The calling thread's queue, created on first use. Valid until the thread
  // ends; then posts to it fail and its windows and timers are gone.
  static ThreadMessageQueue* Current();
  // OS thread id (gettid) of the calling thread.
  static std::uint32_t CurrentThreadId();

  // PostThreadMessage: false when that thread has no queue or it is full.
  static bool PostToThread(std::uint32_t thread_id, std::uint32_t message, std::uintptr_t wParam,
                           std::intptr_t lParam);
  // PostMessage to a window: false when the window does not exist or its
  // thread's queue is full.
  static bool PostToWindow(WindowHandle hwnd, std::uint32_t message, std::uintptr_t wParam,
                           std::intptr_t lParam);
  // Posts to every window registered with receives_broadcasts; returns how
  // many posts succeeded.
  static int BroadcastToWindows(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);

  // PostQuitMessage on the calling thread: WM_QUIT (wParam = exit_code) is
  // retrieved once no posted message is left.
  static void PostQuit(int exit_code);

  // Windows. RegisterWindow makes a window owned by the calling thread and
  // returns its handle (never 0). DestroyWindow removes it and its timers;
  // messages still queued for it are dispatched to nobody. Both on the
  // owning thread.
  static WindowHandle RegisterWindow(WindowProc proc, bool receives_broadcasts);
  static bool DestroyWindow(WindowHandle hwnd);
  // Registers a window of the calling thread under a handle the caller
  // names, such as the id of its X window, so that messages posted to that
  // id reach it. False when the handle is 0 or already a window.
  static bool RegisterWindowAt(WindowHandle hwnd, WindowProc proc, bool receives_broadcasts);
  static bool IsWindow(WindowHandle hwnd);
  // OS thread id of the window's owner, 0 when it does not exist.
  static std::uint32_t WindowThreadId(WindowHandle hwnd);

  // SetTimer: hwnd 0 makes a thread timer on the calling thread (id 0 picks a
  // new id); otherwise a timer of that window, on the window's thread. The
  // timer delivers WM_TIMER (hwnd, wParam = timer id) every period_ms
  // (at least 1 ms); setting an existing timer restarts it. Returns the timer
  // id, 0 on failure.
  static std::uintptr_t SetTimer(WindowHandle hwnd, std::uintptr_t id, std::uint32_t period_ms);
  static bool KillTimer(WindowHandle hwnd, std::uintptr_t id);

  // PeekMessage: true and *msg filled when a message is available; with
  // remove, it is taken out (a due timer is then re-armed).
  bool Peek(ThreadMessage* msg, bool remove);
  // GetMessage: waits for a message; false when it is WM_QUIT.
  bool Get(ThreadMessage* msg);
  // Waits until a message is available or timeout_ms passed (-1: no limit).
  // True when a message is available.
  bool Wait(int timeout_ms);
  // DispatchMessage: calls the target window's procedure and returns its
  // result; 0 for thread messages and windows that no longer exist.
  std::intptr_t Dispatch(const ThreadMessage& msg);

  // Number of queued (posted, not yet retrieved) messages with this number.
  std::size_t PendingCount(std::uint32_t message) const;
  // Readable once a message is posted (or WM_QUIT, or a timer is set);
  // quiet again after a Peek that found nothing. Due timers do not make it
  // readable: a thread waiting on it with other descriptors uses Wait, or
  // bounds its own wait.
  int event_fd() const;
  std::uint32_t thread_id() const;

  struct State;

 private:
  explicit ThreadMessageQueue(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace platform
