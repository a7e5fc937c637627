// Per-thread message queues on real threads: retrieval order, WM_QUIT,
// timers, windows, capacity and the end of the owning thread.
#include "platform/thread_message_queue.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace platform {
namespace {

// First message number above kMsgUser, used as the test's posted message.
constexpr std::uint32_t kMsgA = kMsgUser + 1;

// A thread that owns a queue and runs jobs handed to it, so that tests can
// act on the owning side.
class QueueThread {
 public:
  // The thread creates its queue through Current() before publishing its id. Posts to tid() made
  // right after construction therefore find a queue. tid is captured by reference, which holds
  // because the constructor blocks on its future.
  QueueThread() {
    std::promise<std::uint32_t> tid;
    thread_ = std::thread([this, &tid] {
      ThreadMessageQueue::Current();
      tid.set_value(ThreadMessageQueue::CurrentThreadId());
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          cv_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.erase(jobs_.begin());
        }
        // An empty job, pushed by Stop, ends the loop; other jobs run one at a time in push order.
        if (!job) return;
        job();
      }
    });
    tid_ = tid.get_future().get();
  }
  ~QueueThread() { Stop(); }
  // Returns early once joined, so calling it explicitly and again from the destructor is harmless.
  void Stop() {
    if (!thread_.joinable()) return;
    Push(nullptr);
    thread_.join();
  }
  template <typename F>
  auto Do(F f) {
    // packaged_task is move-only while std::function needs a copyable callable, hence the
    // shared_ptr wrapper. Do blocks until the job has run on the owning thread and returns its
    // result.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    auto shared = std::make_shared<decltype(task)>(std::move(task));
    Push([shared] { (*shared)(); });
    return result.get();
  }
  std::uint32_t tid() const { return tid_; }

 private:
  void Push(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    cv_.notify_one();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> jobs_;
  std::thread thread_;
  std::uint32_t tid_ = 0;
};

TEST(ThreadMessageQueueTest, PostedMessagesThenQuitThenTimers) {
  QueueThread t;
  for (std::uintptr_t i = 1; i <= 3; ++i)
    ASSERT_TRUE(ThreadMessageQueue::PostToThread(t.tid(), kMsgA, i, -static_cast<std::intptr_t>(i)));
  const std::vector<ThreadMessage> got = t.Do([] {
    ThreadMessageQueue* q = ThreadMessageQueue::Current();
    // A thread timer (no window, id 0) firing every 1 ms, then a quit with code 7.
    const std::uintptr_t timer = ThreadMessageQueue::SetTimer(0, 0, 1);
    ThreadMessageQueue::PostQuit(7);
    std::vector<ThreadMessage> out;
    ThreadMessage m;
    EXPECT_TRUE(q->Peek(&m, false));  // looking does not remove
    // Wait(-1) blocks until something is ready. The expected order is the three posts, then the
    // quit, then the timer tick, although the timer was set first.
    while (out.size() < 5) {
      q->Wait(-1);
      if (q->Peek(&m, true)) out.push_back(m);
    }
    // The first kill succeeds and the second finds no timer.
    EXPECT_TRUE(ThreadMessageQueue::KillTimer(0, timer));
    EXPECT_FALSE(ThreadMessageQueue::KillTimer(0, timer));
    // Stores the timer's id in the copy so the check outside can compare it with the tick's
    // wParam.
    out.back().lParam = static_cast<std::intptr_t>(timer);  // for the check below
    return out;
  });
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].message, kMsgA);
    EXPECT_EQ(got[i].wParam, static_cast<std::uintptr_t>(i + 1));
    EXPECT_EQ(got[i].lParam, -(i + 1));
  }
  EXPECT_EQ(got[3].message, kMsgQuit);
  EXPECT_EQ(got[3].wParam, 7u);
  EXPECT_EQ(got[4].message, kMsgTimer);
  EXPECT_EQ(got[4].wParam, static_cast<std::uintptr_t>(got[4].lParam));
}

TEST(ThreadMessageQueueTest, GetBlocksUntilAPostAndReturnsFalseOnQuit) {
  QueueThread t;
  std::atomic<bool> waiting{false};
  auto result = std::async(std::launch::async, [&] {
    return t.Do([&] {
      ThreadMessageQueue* q = ThreadMessageQueue::Current();
      ThreadMessage m;
      // Set just before Get; the main thread spins on it, then posts 42. Get returns true with
      // that message, then false once a quit with code 3 is queued.
      waiting = true;
      const bool first = q->Get(&m);
      const std::uintptr_t w = m.wParam;
      ThreadMessageQueue::PostQuit(3);
      const bool second = q->Get(&m);
      return first && w == 42 && !second && m.wParam == 3;
    });
  });
  while (!waiting) std::this_thread::yield();
  ASSERT_TRUE(ThreadMessageQueue::PostToThread(t.tid(), kMsgA, 42, 0));
  EXPECT_TRUE(result.get());
}

TEST(ThreadMessageQueueTest, WaitTimesOutWhenEmptyAndEventFdFollowsThePosts) {
  QueueThread t;
  const int fd = t.Do([] { return ThreadMessageQueue::Current()->event_fd(); });
  pollfd p{fd, POLLIN, 0};
  // The event descriptor is readable exactly while messages are pending: not at first, readable
  // after one post, and not again after draining.
  EXPECT_EQ(poll(&p, 1, 0), 0);
  // Wait(5) on an empty queue returns false after the timeout.
  EXPECT_FALSE(t.Do([] { return ThreadMessageQueue::Current()->Wait(5); }));
  ASSERT_TRUE(ThreadMessageQueue::PostToThread(t.tid(), kMsgA, 0, 0));
  EXPECT_EQ(poll(&p, 1, 0), 1);
  EXPECT_EQ(t.Do([] { return ThreadMessageQueue::Current()->PendingCount(kMsgA); }), 1u);
  t.Do([] {
    ThreadMessage m;
    while (ThreadMessageQueue::Current()->Peek(&m, true)) {
    }
    return 0;
  });
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

TEST(ThreadMessageQueueTest, FullQueueRefusesPosts) {
  QueueThread t;
  // Exactly kDefaultQueueCapacity posts are accepted, the next is refused, and removing one
  // message frees a slot.
  for (std::size_t i = 0; i < kDefaultQueueCapacity; ++i)
    ASSERT_TRUE(ThreadMessageQueue::PostToThread(t.tid(), kMsgA, i, 0));
  EXPECT_FALSE(ThreadMessageQueue::PostToThread(t.tid(), kMsgA, 0, 0));
  t.Do([] {
    ThreadMessage m;
    return ThreadMessageQueue::Current()->Peek(&m, true);
  });
  EXPECT_TRUE(ThreadMessageQueue::PostToThread(t.tid(), kMsgA, 0, 0));
}

TEST(ThreadMessageQueueTest, WindowsGetTheirMessagesOnTheOwningThread) {
  QueueThread t;
  struct Seen {
    std::uint32_t thread = 0;
    WindowHandle hwnd = 0;
    std::uint32_t message = 0;
    std::uintptr_t w = 0;
    std::intptr_t l = 0;
  };
  // Only the owning thread touches it, so it is read through Do rather than directly.
  auto seen = std::make_shared<std::vector<Seen>>();  // touched on t only
  // A window that records what reaches it and answers `result`.
  auto make_window = [&t, seen](std::intptr_t result, bool top_level) {
    return t.Do([seen, result, top_level] {
      return ThreadMessageQueue::RegisterWindow(
          [seen, result](WindowHandle h, std::uint32_t m, std::uintptr_t w, std::intptr_t l) {
            seen->push_back({ThreadMessageQueue::CurrentThreadId(), h, m, w, l});
            return result;
          },
          top_level);
    });
  };
  const WindowHandle top = make_window(99, true);
  const WindowHandle hidden = make_window(0, false);
  ASSERT_NE(top, 0u);
  ASSERT_NE(top, hidden);
  EXPECT_EQ(ThreadMessageQueue::WindowThreadId(top), t.tid());
  ASSERT_TRUE(ThreadMessageQueue::PostToWindow(top, kMsgA, 1, 2));
  // Only the top-level window gets the broadcast, so the count is 1.
  EXPECT_EQ(ThreadMessageQueue::BroadcastToWindows(0x0219, 0x8000, 5), 1);  // only the top-level one
  ASSERT_TRUE(ThreadMessageQueue::PostToWindow(hidden, kMsgA, 3, 4));
  const std::vector<std::intptr_t> results = t.Do([] {
    std::vector<std::intptr_t> r;
    ThreadMessage m;
    while (ThreadMessageQueue::Current()->Peek(&m, true)) r.push_back(ThreadMessageQueue::Current()->Dispatch(m));
    return r;
  });
  // Dispatch returns the window's answer: 99 for the post to top, 99 for the broadcast to top, and
  // 0 for hidden.
  EXPECT_EQ(results, (std::vector<std::intptr_t>{99, 99, 0}));
  const auto copy = t.Do([seen] { return *seen; });
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy[0].thread, t.tid());
  EXPECT_EQ(copy[0].hwnd, top);
  EXPECT_EQ(copy[0].w, 1u);
  EXPECT_EQ(copy[0].l, 2);
  EXPECT_EQ(copy[1].message, 0x0219u);
  EXPECT_EQ(copy[1].w, 0x8000u);
  EXPECT_EQ(copy[2].hwnd, hidden);

  // A message queued before the window went is dispatched to nobody.
  ASSERT_TRUE(ThreadMessageQueue::PostToWindow(top, kMsgA, 5, 6));
  // After DestroyWindow, posts to top fail. The message queued earlier still dispatches, returns 0
  // and never reaches the procedure, leaving seen at 3 entries.
  EXPECT_TRUE(t.Do([top] { return ThreadMessageQueue::DestroyWindow(top); }));
  EXPECT_FALSE(ThreadMessageQueue::PostToWindow(top, kMsgA, 0, 0));
  EXPECT_EQ(t.Do([] {
    ThreadMessage m;
    ThreadMessageQueue::Current()->Peek(&m, true);
    return ThreadMessageQueue::Current()->Dispatch(m);
  }), 0);
  EXPECT_EQ(t.Do([seen] { return seen->size(); }), 3u);

  // The thread ends: its queue and windows go with it.
  const std::uint32_t tid = t.tid();
  // Joining the owner removes its queue and windows, so the window check and both posts fail.
  t.Stop();
  EXPECT_FALSE(ThreadMessageQueue::IsWindow(hidden));
  EXPECT_FALSE(ThreadMessageQueue::PostToThread(tid, kMsgA, 0, 0));
  EXPECT_FALSE(ThreadMessageQueue::PostToWindow(hidden, kMsgA, 0, 0));
}

TEST(ThreadMessageQueueTest, WindowUnderAHandleTheCallerNames) {
  QueueThread t;
  auto seen = std::make_shared<std::vector<std::uintptr_t>>();  // touched on t only
  auto proc = [seen](WindowHandle, std::uint32_t, std::uintptr_t w, std::intptr_t) -> std::intptr_t {
    seen->push_back(w);
    return 0;
  };
  // An id of another window system just ahead of the handles the queue
  // hands out; it can be taken once, and 0 is never a window.
  const WindowHandle named = t.Do([proc] { return ThreadMessageQueue::RegisterWindow(proc, false); }) + 2;
  EXPECT_TRUE(t.Do([proc, named] { return ThreadMessageQueue::RegisterWindowAt(named, proc, false); }));
  EXPECT_FALSE(t.Do([proc, named] { return ThreadMessageQueue::RegisterWindowAt(named, proc, false); }));
  EXPECT_FALSE(t.Do([proc] { return ThreadMessageQueue::RegisterWindowAt(0, proc, false); }));
  // Handles the queue hands out never collide with one a caller named.
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(t.Do([proc] { return ThreadMessageQueue::RegisterWindow(proc, false); }), named);
  // A post to the caller-named handle is dispatched to its procedure with wParam 7.
  ASSERT_TRUE(ThreadMessageQueue::PostToWindow(named, kMsgA, 7, 0));
  t.Do([] {
    ThreadMessage m;
    while (ThreadMessageQueue::Current()->Peek(&m, true)) ThreadMessageQueue::Current()->Dispatch(m);
    return 0;
  });
  EXPECT_EQ(t.Do([seen] { return *seen; }), (std::vector<std::uintptr_t>{7}));
  EXPECT_TRUE(t.Do([named] { return ThreadMessageQueue::DestroyWindow(named); }));
}

TEST(ThreadMessageQueueTest, WindowTimerRepeatsUntilKilled) {
  QueueThread t;
  const auto got = t.Do([] {
    ThreadMessageQueue* q = ThreadMessageQueue::Current();
    const WindowHandle w =
        ThreadMessageQueue::RegisterWindow([](WindowHandle, std::uint32_t, std::uintptr_t, std::intptr_t) -> std::intptr_t { return 0; }, false);
    // A window timer with id 0 is refused with 0; with id 17 every 2 ms, it returns 17.
    EXPECT_EQ(ThreadMessageQueue::SetTimer(w, 0, 1), 0u);  // a window timer needs an id
    EXPECT_EQ(ThreadMessageQueue::SetTimer(w, 17, 2), 17u);
    int ticks = 0;
    ThreadMessage m;
    while (ticks < 3) {
      q->Wait(-1);
      // Counts only ticks for this window and id 17, ignoring any other message.
      if (q->Peek(&m, true) && m.message == kMsgTimer && m.hwnd == w && m.wParam == 17) ++ticks;
    }
    EXPECT_TRUE(ThreadMessageQueue::KillTimer(w, 17));
    // After the kill, no further tick arrives within 20 ms.
    const bool more = q->Wait(20);
    ThreadMessageQueue::DestroyWindow(w);
    return std::make_pair(ticks, more);
  });
  EXPECT_EQ(got.first, 3);
  EXPECT_FALSE(got.second);
}

TEST(ThreadMessageQueueTest, PostToAThreadWithoutQueueFails) {
  // Thread id 0 has no queue and handle 0 is no window. SetTimer reports failure with 0, as for
  // the id-0 window timer above.
  EXPECT_FALSE(ThreadMessageQueue::PostToThread(0, kMsgA, 0, 0));
  EXPECT_FALSE(ThreadMessageQueue::PostToWindow(0, kMsgA, 0, 0));
  EXPECT_EQ(ThreadMessageQueue::SetTimer(12345, 1, 1), 0u);
}

}  // namespace
}  // namespace platform
