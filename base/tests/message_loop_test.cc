// Message loops of all three kinds driven by real framework threads: task
// order, delayed tasks, quitting, nesting, destruction, and the tick clock.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/framework/message_loop.h"
#include "base/framework/message_loop_proxy.h"
#include "base/synchronization/waitable_event.h"
#include "base/tests/test_util.h"
#include "base/thread/framework_thread.h"
#include "base/time/time.h"

namespace nbase {
namespace {

using nbase_test::RunOn;
using nbase_test::WaitUntil;

// Records the order in which tasks ran, from any thread.
class Recorder {
 public:
  void Add(int v) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.push_back(v);
  }
  std::vector<int> values() {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<int> values_;
};

// Runs `fn` on the loop's thread and waits until it returned.

class MessageLoopTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override { ASSERT_TRUE(thread_.StartWithLoop(GetParam())); }
  void TearDown() override { thread_.Stop(); }
  FrameworkThread thread_{"loop_test"};
};

TEST_P(MessageLoopTest, LoopHasTheRequestedKind) {
  MessageLoop::Type seen = MessageLoop::kDefaultMessageLoop;
  RunOn(thread_, [&] { seen = MessageLoop::current()->type(); });
  EXPECT_EQ(seen, GetParam());
  EXPECT_EQ(thread_.message_loop()->ToUIMessageLoop() != nullptr,
            GetParam() == MessageLoop::kUIMessageLoop);
  EXPECT_EQ(thread_.message_loop()->ToIOMessageLoop() != nullptr,
            GetParam() == MessageLoop::kIOMessageLoop);
}

TEST_P(MessageLoopTest, PostStormFromFourThreadsLosesNothingAndKeepsEachSendersOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<int>> seen(kThreads);  // touched only on the loop thread
  std::atomic<int> ran{0};
  auto proxy = thread_.message_loop_proxy();
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        ASSERT_TRUE(proxy->PostTask([&, t, i] {
          seen[t].push_back(i);
          ran.fetch_add(1);
        }));
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == kThreads * kPerThread; }));
  RunOn(thread_, [&] {
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
      for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i);
    }
  });
}

TEST_P(MessageLoopTest, DelayedTasksRunByRunTimeThenByPostingOrder) {
  Recorder rec;
  // Each task's run time is its post time plus its delay; the post time is
  // known to lie between the clock readings taken around the post. A busy
  // machine may stretch the posting, so the expected order is derived from
  // those readings instead of assuming that the posts took no time.
  const int delays[] = {120, 40, 80, 40, 0, 40};
  constexpr int kTasks = 6;
  TimeTicks earliest[kTasks], latest[kTasks];
  RunOn(thread_, [&] {
    MessageLoop* loop = MessageLoop::current();
    for (int i = 0; i < kTasks; ++i) {
      const TimeDelta delay = TimeDelta::FromMilliseconds(delays[i]);
      earliest[i] = TimeTicks::Now() + delay;
      loop->PostDelayedTask([&rec, i] { rec.Add(i); }, delay);
      latest[i] = TimeTicks::Now() + delay;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return rec.size() == kTasks; }));
  const std::vector<int> order = rec.values();
  // Task b must run before task a when it is due earlier for certain, or
  // when a cannot be due earlier and was posted later.
  auto must_precede = [&](int b, int a) {
    return latest[b] < earliest[a] || (b < a && latest[b] <= earliest[a]);
  };
  for (int x = 0; x < kTasks; ++x) {
    for (int y = x + 1; y < kTasks; ++y) {
      EXPECT_FALSE(must_precede(order[y], order[x])) << "task " << order[x] << " ran before task " << order[y];
    }
  }
  // Posted within one tick of each other, as they are on an idle machine,
  // this is the one order allowed.
  if (latest[kTasks - 1] - TimeDelta::FromMilliseconds(delays[kTasks - 1]) ==
      earliest[0] - TimeDelta::FromMilliseconds(delays[0])) {
    EXPECT_EQ(order, (std::vector<int>{4, 1, 3, 5, 2, 0}));
  }
}

TEST_P(MessageLoopTest, ZeroDelayGoesThroughTheDelayedQueue) {
  Recorder rec;
  RunOn(thread_, [&] {
    MessageLoop* loop = MessageLoop::current();
    loop->PostDelayedTask([&] { rec.Add(1); }, TimeDelta());
    loop->PostTask([&] { rec.Add(2); });
  });
  ASSERT_TRUE(WaitUntil([&] { return rec.size() == 2; }));
  EXPECT_EQ(rec.values(), (std::vector<int>{2, 1}));
}

TEST_P(MessageLoopTest, ProxyZeroDelayIsAnImmediatePost) {
  Recorder rec;
  RunOn(thread_, [&] {
    auto proxy = MessageLoopProxy::current();
    proxy->PostDelayedTask([&] { rec.Add(1); }, TimeDelta());
    proxy->PostTask([&] { rec.Add(2); });
  });
  ASSERT_TRUE(WaitUntil([&] { return rec.size() == 2; }));
  EXPECT_EQ(rec.values(), (std::vector<int>{1, 2}));
}

TEST_P(MessageLoopTest, TaskPostedFromATaskRunsAfterItReturns) {
  Recorder rec;
  RunOn(thread_, [&] {
    MessageLoop::current()->PostTask([&] { rec.Add(2); });
    rec.Add(1);
  });
  ASSERT_TRUE(WaitUntil([&] { return rec.size() == 2; }));
  EXPECT_EQ(rec.values(), (std::vector<int>{1, 2}));
}

TEST_P(MessageLoopTest, NonNestableTaskWaitsForTheOuterRun) {
  Recorder rec;
  RunOn(thread_, [&] {
    MessageLoop* loop = MessageLoop::current();
    loop->PostNonNestableTask([&] { rec.Add(3); });
    loop->PostTask([&] { rec.Add(1); });
    loop->PostTask([&, loop] {
      rec.Add(2);
      loop->Quit();
    });
    EXPECT_FALSE(loop->IsNested());
    loop->Run();  // nested run: the non-nestable task is held back
    rec.Add(4);
  });
  ASSERT_TRUE(WaitUntil([&] { return rec.size() == 4; }));
  EXPECT_EQ(rec.values(), (std::vector<int>{1, 2, 4, 3}));
}

TEST_P(MessageLoopTest, EmptyClosureIsANoOp) {
  Recorder rec;
  thread_.message_loop_proxy()->PostTask(StdClosure());
  thread_.message_loop_proxy()->PostTask([&] { rec.Add(1); });
  ASSERT_TRUE(WaitUntil([&] { return rec.size() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(AllKinds, MessageLoopTest,
                         ::testing::Values(MessageLoop::kDefaultMessageLoop, MessageLoop::kUIMessageLoop,
                                           MessageLoop::kIOMessageLoop),
                         [](const auto& info) {
                           switch (info.param) {
                             case MessageLoop::kUIMessageLoop: return std::string("UI");
                             case MessageLoop::kIOMessageLoop: return std::string("IO");
                             default: return std::string("Plain");
                           }
                         });

// Counts runs and destructions of a closure's captured state.
struct Sentinel {
  explicit Sentinel(std::atomic<int>* destroyed) : destroyed(destroyed) {}
  ~Sentinel() { destroyed->fetch_add(1); }
  std::atomic<int>* destroyed;
};

class LoopShutdownTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(LoopShutdownTest, StopRunsDueTasksAndDropsLaterOnesUnrun) {
  FrameworkThread t("shutdown");
  ASSERT_TRUE(t.StartWithLoop(GetParam()));
  std::atomic<int> ran{0};
  std::atomic<int> destroyed{0};
  WaitableEvent release(true, false);
  auto proxy = t.message_loop_proxy();
  // Hold the loop so that everything below is queued before the quit.
  proxy->PostTask([&] { release.Wait(); });
  for (int i = 0; i < 100; ++i) {
    auto s = std::make_shared<Sentinel>(&destroyed);
    proxy->PostTask([s, &ran] { ran.fetch_add(1); });
  }
  proxy->PostDelayedTask([&ran] { ran.fetch_add(1000); }, TimeDelta());
  {
    auto s = std::make_shared<Sentinel>(&destroyed);
    proxy->PostDelayedTask([s, &ran] { ran.fetch_add(100000); }, TimeDelta::FromHours(1));
  }
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.Signal();
  });
  t.Stop();
  releaser.join();
  EXPECT_EQ(ran.load(), 100 + 1000);  // the hour-long task never ran
  EXPECT_EQ(destroyed.load(), 101);   // but its closure was destroyed
  EXPECT_FALSE(proxy->PostTask([&ran] { ran.fetch_add(1); }));
}

TEST_P(LoopShutdownTest, ClosureDroppedAtDestructionThatPostsFromItsDestructorIsDroppedToo) {
  // The object owned by a queued closure posts a task when it dies; none of
  // the closures is ever called.
  struct PostsOnDeath {
    PostsOnDeath(std::shared_ptr<MessageLoopProxy> p, std::atomic<int>* called, int depth)
        : proxy(std::move(p)), called(called), depth(depth) {}
    ~PostsOnDeath() {
      if (depth <= 0) return;
      auto next = std::make_shared<PostsOnDeath>(proxy, called, depth - 1);
      proxy->PostTask([next, c = called] { c->fetch_add(1); });
    }
    std::shared_ptr<MessageLoopProxy> proxy;
    std::atomic<int>* called;
    int depth;
  };
  std::atomic<int> called{0};
  FrameworkThread t("drop");
  ASSERT_TRUE(t.StartWithLoop(GetParam()));
  auto proxy = t.message_loop_proxy();
  proxy->PostTask([&] {
    MessageLoop* loop = MessageLoop::current();
    auto owner = std::make_shared<PostsOnDeath>(loop->message_loop_proxy(), &called, 5);
    loop->PostDelayedTask([owner, c = &called] { c->fetch_add(1); }, TimeDelta::FromHours(1));
    loop->Quit();
  });
  t.Stop();
  EXPECT_EQ(called.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(AllKinds, LoopShutdownTest,
                         ::testing::Values(MessageLoop::kDefaultMessageLoop, MessageLoop::kUIMessageLoop,
                                           MessageLoop::kIOMessageLoop));

// --- the tick clock -------------------------------------------------------

TEST(TimeDeltaTest, Conversions) {
  struct Case {
    TimeDelta d;
    int64_t us;
    int64_t ms;
    int64_t ms_up;
  } cases[] = {
      {TimeDelta::FromMilliseconds(3), 3000, 3, 3},
      {TimeDelta::FromMicroseconds(1), 1, 0, 1},
      {TimeDelta::FromMicroseconds(1999), 1999, 1, 2},
      {TimeDelta::FromSeconds(2), 2000000, 2000, 2000},
      {TimeDelta::FromMinutes(1), 60000000, 60000, 60000},
      {TimeDelta::FromMicroseconds(-1500), -1500, -1, -1},
      {TimeDelta(), 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.InMicroseconds(), c.us);
    EXPECT_EQ(c.d.InMilliseconds(), c.ms);
    EXPECT_EQ(c.d.InMillisecondsRoundedUp(), c.ms_up);
    EXPECT_DOUBLE_EQ(c.d.InMillisecondsF(), static_cast<double>(c.us) / 1000.0);
  }
}

TEST(TickExtenderTest, ExtendsAcrossWraps) {
  struct Case {
    uint32_t raw;
    int64_t expected;
  } cases[] = {
      {0xFFFFFF00u, 0xFFFFFF00LL},
      {0xFFFFFFFFu, 0xFFFFFFFFLL},
      {0x00000005u, 0x100000005LL},            // first wrap
      {0x00000005u, 0x100000005LL},            // same value: no wrap
      {0x80000000u, 0x180000000LL},
      {0x00000001u, 0x200000001LL},            // second wrap
  };
  TickExtender ext;
  for (const auto& c : cases) EXPECT_EQ(ext.Extend(c.raw), c.expected) << std::hex << c.raw;
}

TEST(TickExtenderTest, RebaseContinuesFromTheLastValue) {
  TickExtender ext;
  EXPECT_EQ(ext.Extend(1000), 1000);
  ext.Rebase(0xFFFFFFF0u);
  EXPECT_EQ(ext.Extend(0xFFFFFFF5u), 1005);
  EXPECT_EQ(ext.Extend(0x00000004u), 1020);  // wrapped after the rebase
}

// One test touches the process-wide tick counter: the real counter is moved
// close to its wrap, and both the clock and a loop's delayed tasks are
// watched across it.
TEST(TickWrapTest, ClockAndDelayedTasksSurviveTheCounterWrap) {
  FrameworkThread t("wrap");
  ASSERT_TRUE(t.Start());
  Recorder rec;
  std::vector<int64_t> clock;
  WaitableEvent posted(true, false);
  RunOn(t, [&] {
    TimeTicks::SetTickWrapInForTesting(60);
    const TimeTicks before = TimeTicks::Now();
    EXPECT_GT(TimeTicks::RawTickCount(), 0xFFFFFF00u);
    MessageLoop* loop = MessageLoop::current();
    // Due before, around and after the wrap, posted out of order.
    const int delays[] = {200, 30, 90, 60, 0};
    for (int i = 0; i < 5; ++i)
      loop->PostDelayedTask(
          [&rec, &clock, i] {
            rec.Add(i);
            clock.push_back(TimeTicks::Now().ToInternalValue());
          },
          TimeDelta::FromMilliseconds(delays[i]));
    clock.push_back(before.ToInternalValue());
  });
  ASSERT_TRUE(WaitUntil([&] { return rec.size() == 5; }));
  EXPECT_EQ(rec.values(), (std::vector<int>{4, 1, 3, 2, 0}));
  EXPECT_LT(TimeTicks::RawTickCount(), 0x10000000u);  // the counter did wrap
  RunOn(t, [&] {
    for (size_t i = 1; i < clock.size(); ++i) EXPECT_GE(clock[i], clock[i - 1]) << i;
    // The last task was due 200 ms after the posts: the clock counted on
    // through the wrap instead of jumping back by 2^32 ms.
    const int64_t span = clock.back() - clock.front();
    EXPECT_GE(span, 199000);
    EXPECT_LT(span, int64_t{1} << 40);
  });
  t.Stop();
}

}  // namespace
}  // namespace nbase
