// The UI loop over the thread's message queue: observers, windows, thread
// timers, WM_QUIT and the single in-flight wake-up.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/framework/message_loop.h"
#include "base/framework/message_loop_proxy.h"
#include "base/framework/observer_list.h"
#include "base/synchronization/waitable_event.h"
#include "base/tests/test_util.h"
#include "base/thread/framework_thread.h"
#include "platform/thread_message_queue.h"

namespace nbase {
namespace {

using nbase_test::WaitUntil;
using platform::ThreadMessage;
using platform::ThreadMessageQueue;

constexpr uint32_t kMsgProbe = platform::kMsgUser + 100;

struct Event {
  char what;  // 'B' before dispatch, 'W' window procedure, 'A' after dispatch
  uint32_t message;
  uintptr_t wparam;
  intptr_t lparam;
  bool operator==(const Event&) const = default;
};

// A UI thread with an observer and a window of its own.
class UiThread : public FrameworkThread, public WinUIMessagePump::UIObserver {
 public:
  UiThread() : FrameworkThread("UiThread") {}
  ~UiThread() override { Stop(); }

  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }
  platform::WindowHandle window() const { return window_; }

 private:
  void Init() override {
    UIMessageLoop* loop = UIMessageLoop::current();
    loop->AddUIObserver(this);
    loop->AddUIObserver(this);  // added once however often it is added
    window_ = ThreadMessageQueue::RegisterWindow(
        [this](platform::WindowHandle, uint32_t m, uintptr_t w, intptr_t l) -> intptr_t {
          Record({'W', m, w, l});
          return 0;
        },
        false);
  }
  void Cleanup() override { ThreadMessageQueue::DestroyWindow(window_); }
  void PreProcessMessage(const ThreadMessage& msg) override {
    Record({'B', msg.message, msg.wParam, msg.lParam});
  }
  void PostProcessMessage(const ThreadMessage& msg) override {
    Record({'A', msg.message, msg.wParam, msg.lParam});
  }
  void Record(const Event& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(e);
  }

  std::mutex mutex_;
  std::vector<Event> events_;
  platform::WindowHandle window_ = 0;
};

TEST(UIMessageLoopTest, ObserversSeeThreadAndWindowMessagesAroundDispatch) {
  UiThread t;
  ASSERT_TRUE(t.StartWithLoop(MessageLoop::kUIMessageLoop));
  // Tasks alone are not messages for the observers.
  WaitableEvent done(true, false);
  t.message_loop_proxy()->PostTask([&] { done.Signal(); });
  done.Wait();
  EXPECT_EQ(t.count(), 0u);

  ASSERT_TRUE(ThreadMessageQueue::PostToThread(t.thread_id(), kMsgProbe, 11, -12));
  ASSERT_TRUE(ThreadMessageQueue::PostToWindow(t.window(), kMsgProbe + 1, 21, 22));
  ASSERT_TRUE(WaitUntil([&] { return t.count() == 5; }));
  const std::vector<Event> expected = {
      {'B', kMsgProbe, 11, -12},
      {'A', kMsgProbe, 11, -12},
      {'B', kMsgProbe + 1, 21, 22},
      {'W', kMsgProbe + 1, 21, 22},
      {'A', kMsgProbe + 1, 21, 22},
  };
  EXPECT_EQ(t.events(), expected);
}

TEST(UIMessageLoopTest, ThreadTimerDeliversTimerMessagesWithItsId) {
  UiThread t;
  ASSERT_TRUE(t.StartWithLoop(MessageLoop::kUIMessageLoop));
  uintptr_t timer_id = 0;
  WaitableEvent set(true, false);
  t.message_loop_proxy()->PostTask([&] {
    timer_id = ThreadMessageQueue::SetTimer(0, 0, 5);
    set.Signal();
  });
  set.Wait();
  ASSERT_NE(timer_id, 0u);
  auto timer_events = [&] {
    size_t n = 0;
    for (const Event& e : t.events())
      if (e.what == 'B' && e.message == platform::kMsgTimer && e.wparam == timer_id) ++n;
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return timer_events() >= 3; }));
  t.message_loop_proxy()->PostTask([&] { ThreadMessageQueue::KillTimer(0, timer_id); });
}

TEST(UIMessageLoopTest, QuitMessageEndsTheLoop) {
  UiThread t;
  ASSERT_TRUE(t.StartWithLoop(MessageLoop::kUIMessageLoop));
  t.message_loop_proxy()->PostTask([] { ThreadMessageQueue::PostQuit(0); });
  ASSERT_TRUE(WaitUntil([&] { return t.message_loop() == nullptr; }));
  for (const Event& e : t.events()) EXPECT_NE(e.message, platform::kMsgQuit);
  t.Stop();
}

// While the loop is busy, a storm of posts from four threads queues exactly
// one wake-up message; afterwards every task runs, none lost.
TEST(UIMessageLoopTest, PostStormQueuesOneWakeUp) {
  UiThread t;
  ASSERT_TRUE(t.StartWithLoop(MessageLoop::kUIMessageLoop));
  WaitableEvent blocked(true, false);
  WaitableEvent release(true, false);
  ThreadMessageQueue* queue = nullptr;
  auto proxy = t.message_loop_proxy();
  proxy->PostTask([&] {
    queue = ThreadMessageQueue::Current();
    blocked.Signal();
    release.Wait();
  });
  blocked.Wait();
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int k = 0; k < 4; ++k)
    posters.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(proxy->PostTask([&] { ran.fetch_add(1); }));
    });
  for (auto& p : posters) p.join();
  EXPECT_EQ(queue->PendingCount(WinUIMessagePump::kMsgHaveWork), 1u);
  release.Signal();
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == 4000; }));
  // Idle again: no wake-up is left behind.
  WaitableEvent idle(true, false);
  size_t pending = 99;
  proxy->PostTask([&] {
    pending = queue->PendingCount(WinUIMessagePump::kMsgHaveWork);
    idle.Signal();
  });
  idle.Wait();
  EXPECT_EQ(pending, 0u);
}

// A wake-up that cannot be posted (the thread's queue is full) must not
// leave the pump believing one is in flight: later tasks still wake it.
TEST(UIMessageLoopTest, FailedWakeUpDoesNotStrandLaterTasks) {
  UiThread t;
  ASSERT_TRUE(t.StartWithLoop(MessageLoop::kUIMessageLoop));
  auto proxy = t.message_loop_proxy();
  // Block the loop in a task with no wake-up queued. A loop that is not
  // waiting when the task is posted can take and run it before the poster
  // queues its wake-up, which then waits behind the task (and counts as in
  // flight, so the next post would try none): block again until the queue
  // holds no wake-up.
  ThreadMessageQueue* queue = nullptr;
  std::shared_ptr<WaitableEvent> release;
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 100) << "a wake-up was queued behind every blocking task";
    auto blocked = std::make_shared<WaitableEvent>(true, false);
    release = std::make_shared<WaitableEvent>(true, false);
    proxy->PostTask([&queue, blocked, release] {
      queue = ThreadMessageQueue::Current();
      blocked->Signal();
      release->Wait();
    });
    blocked->Wait();
    if (queue->PendingCount(WinUIMessagePump::kMsgHaveWork) == 0) break;
    release->Signal();
  }
  // Fill the queue: the wake-up for the next task cannot be posted.
  size_t filled = 0;
  while (ThreadMessageQueue::PostToThread(t.thread_id(), kMsgProbe, filled, 0)) ++filled;
  EXPECT_EQ(filled, platform::kDefaultQueueCapacity);
  std::atomic<int> ran{0};
  proxy->PostTask([&] { ran.fetch_add(1); });
  release->Signal();
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return t.count() >= 2 * filled; }));  // queue drained
  // The loop is idle now; this post has to wake it.
  proxy->PostTask([&] { ran.fetch_add(1); });
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == 2; }));
}

// Observers that add or remove observers while the list is being walked.
TEST(ObserverListTest, ChangesDuringAWalk) {
  struct Obs {
    int id;
    std::function<void()> on_call;
  };
  ObserverList<Obs> list;
  std::vector<int> calls;
  Obs a{1, nullptr}, b{2, nullptr}, c{3, nullptr}, d{4, nullptr};
  list.AddObserver(&a);
  list.AddObserver(&b);
  list.AddObserver(&c);
  list.AddObserver(&a);  // no duplicate
  a.on_call = [&] {
    list.RemoveObserver(&b);  // not yet visited: skipped in this walk
    list.AddObserver(&d);     // added during the walk: visited in it
    a.on_call = nullptr;
  };
  c.on_call = [&] { list.RemoveObserver(&c); };  // removes itself
  auto walk = [&] {
    list.ForEach([&](Obs* o) {
      calls.push_back(o->id);
      if (o->on_call) o->on_call();
    });
  };
  walk();
  EXPECT_EQ(calls, (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(list.size(), 2u);
  calls.clear();
  walk();
  EXPECT_EQ(calls, (std::vector<int>{1, 4}));
  EXPECT_TRUE(list.HasObserver(&d));
  EXPECT_FALSE(list.HasObserver(&b));
}

}  // namespace
}  // namespace nbase
