// Framework threads, the thread registry, proxies and weak callbacks, on
// real threads.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/callback/callback.h"
#include "base/framework/message_loop.h"
#include "base/framework/message_loop_proxy.h"
#include "base/synchronization/waitable_event.h"
#include "base/tests/test_util.h"
#include "base/thread/framework_thread.h"
#include "base/thread/thread.h"
#include "base/thread/thread_map.h"

namespace nbase {
namespace {

using nbase_test::RunOn;
using nbase_test::WaitUntil;


// --- start and stop -------------------------------------------------------

class InitProbe : public FrameworkThread {
 public:
  InitProbe() : FrameworkThread("InitProbe") {}
  ~InitProbe() override { Stop(); }
  std::string written_by_init;
  uint32_t init_thread = 0;
  int cleanups = 0;

 private:
  void Init() override {
    written_by_init = "set in Init";
    init_thread = Thread::CurrentId();
  }
  void Cleanup() override { ++cleanups; }
};

TEST(FrameworkThreadTest, StartReturnsAfterInitRanOnTheNewThread) {
  InitProbe t;
  EXPECT_EQ(t.message_loop(), nullptr);
  ASSERT_TRUE(t.Start());
  EXPECT_EQ(t.written_by_init, "set in Init");
  EXPECT_NE(t.init_thread, Thread::CurrentId());
  EXPECT_EQ(t.init_thread, t.thread_id());
  EXPECT_NE(t.message_loop(), nullptr);
  EXPECT_TRUE(t.IsRunning());
  EXPECT_FALSE(t.StartWithLoop(MessageLoop::kUIMessageLoop));  // already has a loop
  t.Stop();
  EXPECT_EQ(t.cleanups, 1);
  EXPECT_FALSE(t.IsRunning());
  EXPECT_EQ(t.message_loop(), nullptr);
  EXPECT_EQ(t.thread_id(), 0u);
  t.Stop();  // a second Stop does nothing
  EXPECT_EQ(t.cleanups, 1);
  // Can be started again.
  ASSERT_TRUE(t.StartWithLoop(MessageLoop::kIOMessageLoop));
  EXPECT_EQ(t.message_loop()->type(), MessageLoop::kIOMessageLoop);
  t.Stop();
  EXPECT_EQ(t.cleanups, 2);
}

TEST(FrameworkThreadTest, StopAndStopSoonOnANeverStartedThreadDoNothing) {
  FrameworkThread t("idle");
  t.StopSoon();
  t.Stop();
  EXPECT_FALSE(t.IsRunning());
  EXPECT_EQ(t.message_loop_proxy(), nullptr);
}

TEST(FrameworkThreadTest, ThreadThatQuitItselfIsJoinedAndCanRestart) {
  FrameworkThread t("selfquit");
  ASSERT_TRUE(t.Start());
  auto proxy = t.message_loop_proxy();
  proxy->PostTask([] { MessageLoop::current()->Quit(); });
  ASSERT_TRUE(WaitUntil([&] { return t.message_loop() == nullptr; }));
  // The thread clears its loop pointer before it destroys the loop, and the
  // proxy refuses tasks only once the loop is destroyed.
  EXPECT_TRUE(WaitUntil([&] { return !proxy->PostTask([] {}); }));
  t.StopSoon();  // the loop is gone: nothing to post to
  ASSERT_TRUE(t.Start());
  t.Stop();
  // Asked to stop just as it quit by itself, then restarted without Stop:
  // the next Stop still ends it.
  ASSERT_TRUE(t.Start());
  WaitableEvent quit_ran(true, false);
  t.message_loop_proxy()->PostTask([&] {
    MessageLoop::current()->Quit();
    quit_ran.Signal();
  });
  quit_ran.Wait();
  t.StopSoon();
  ASSERT_TRUE(WaitUntil([&] { return t.message_loop() == nullptr; }));
  ASSERT_TRUE(t.Start());
  t.Stop();
  EXPECT_FALSE(t.IsRunning());
}

// The owner's StopSoon races with the thread ending its own loop: the quit
// post goes through the proxy, so it either lands or is refused, and never
// reaches a freed loop (checked by the sanitizer builds).
TEST(FrameworkThreadTest, StopSoonRacingTheLoopsOwnEnd) {
  for (int i = 0; i < 200; ++i) {
    FrameworkThread t("race");
    ASSERT_TRUE(t.StartWithLoop(i % 3));
    t.message_loop_proxy()->PostTask([] { MessageLoop::current()->Quit(); });
    if (i % 2) std::this_thread::yield();
    t.StopSoon();
    t.Stop();
  }
}

// A subclass stops its thread in its own destructor, so its Cleanup and its
// queued work never meet destroyed members, and nothing posted runs after
// the object is gone.
class MemberUser : public FrameworkThread {
 public:
  explicit MemberUser(std::atomic<bool>* destroyed)
      : FrameworkThread("MemberUser"), destroyed_(destroyed), log_(new std::vector<int>) {}
  ~MemberUser() override {
    Stop();
    delete log_;
    log_ = nullptr;
  }
  void Touch(int v) {
    EXPECT_FALSE(destroyed_->load());
    log_->push_back(v);
    if (log_->size() > 1000) log_->clear();
  }

 private:
  void Cleanup() override { log_->push_back(-1); }
  std::atomic<bool>* destroyed_;
  std::vector<int>* log_;
};

TEST(FrameworkThreadTest, NoClosureRunsAfterDestruction) {
  for (uint32_t type : {0u, 1u, 2u}) {
    std::atomic<bool> destroyed{false};
    auto* t = new MemberUser(&destroyed);
    ASSERT_TRUE(t->StartWithLoop(type));
    auto proxy = t->message_loop_proxy();
    std::atomic<int> posted{0};
    std::atomic<bool> deleted{false};
    std::atomic<int> refused_after_delete{0};
    // Taken while the object lives; the posters never touch it themselves.
    const std::weak_ptr<WeakFlag> flag = t->GetWeakFlag();
    auto weakly = [flag](auto fn) { return WeakCallback<decltype(fn)>(flag, fn); };
    std::vector<std::thread> posters;
    for (int k = 0; k < 4; ++k) {
      posters.emplace_back([&, t] {
        // A bounded storm (a loop only quits once it is idle), then one
        // post after the object is gone, which the proxy must refuse.
        for (int i = 0; i < 5000; ++i) {
          if (!proxy->PostTask(weakly([t, i] { t->Touch(i); }))) break;
          // Delayed work is dropped unrun.
          proxy->PostDelayedTask([t, i] { t->Touch(i); }, TimeDelta::FromMinutes(10));
          posted.fetch_add(1);
        }
        while (!deleted.load()) std::this_thread::yield();
        if (!proxy->PostTask([t] { t->Touch(-2); })) refused_after_delete.fetch_add(1);
      });
    }
    ASSERT_TRUE(WaitUntil([&] { return posted.load() > 2000; }));
    delete t;
    destroyed = true;
    deleted = true;
    for (auto& p : posters) p.join();
    EXPECT_EQ(refused_after_delete.load(), 4);
  }
}

TEST(FrameworkThreadTest, PriorityMapsToNiceValues) {
  struct Case {
    int priority;
    int expected_nice;
  } cases[] = {{0, 0}, {-3, 0}, {1, 10}, {2, 5}, {7, 5}};
  for (const auto& c : cases) {
    struct Probe : FrameworkThread {
      Probe() : FrameworkThread("prio") {}
      ~Probe() override { Stop(); }
      void Init() override { nice = getpriority(PRIO_PROCESS, Thread::CurrentId()); }
      int nice = -100;
    } t;
    t.set_thread_priority(c.priority);
    const int base_nice = getpriority(PRIO_PROCESS, 0);
    ASSERT_TRUE(t.Start());
    if (c.priority <= 0)
      EXPECT_EQ(t.nice, base_nice) << c.priority;
    else
      EXPECT_EQ(t.nice, std::max(base_nice, c.expected_nice)) << c.priority;
  }
}

// Switchyard's main thread runs its framework thread object in place.
TEST(FrameworkThreadTest, RunOnMainThreadRunsEverythingOnTheCaller) {
  struct MainObject : FrameworkThread {
    MainObject() : FrameworkThread("ThreadMgr") {}
    ~MainObject() override { Stop(); }
    void Init() override {
      init_on = Thread::CurrentId();
      ThreadMap::RegisterThread(0);
    }
    void Cleanup() override {
      cleanup_on = Thread::CurrentId();
      ThreadMap::UnregisterThread();
    }
    std::atomic<uint32_t> init_on{0}, cleanup_on{0}, task_on{0};
  } obj;
  uint32_t caller = 0;
  bool returned = false;
  std::thread main_like([&] {
    caller = Thread::CurrentId();
    returned = obj.RunOnMainThread(MessageLoop::kUIMessageLoop);
  });
  ASSERT_TRUE(WaitUntil([] { return ThreadMap::GetMessageLoopProxy(0) != nullptr; }));
  EXPECT_TRUE(ThreadMap::PostTask(0, [&] { obj.task_on = Thread::CurrentId(); }));
  ASSERT_TRUE(WaitUntil([&] { return obj.task_on.load() != 0; }));
  EXPECT_TRUE(obj.IsRunning());
  obj.Stop();  // from another thread: asks the loop to end
  main_like.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(obj.init_on.load(), caller);
  EXPECT_EQ(obj.task_on.load(), caller);
  EXPECT_EQ(obj.cleanup_on.load(), caller);
  EXPECT_FALSE(obj.IsRunning());
  EXPECT_EQ(ThreadMap::GetMessageLoopProxy(0), nullptr);
}

// --- plain threads that will not stop -------------------------------------

TEST(ThreadTest, WaitForExitAndDetachNeverKill) {
  struct State {
    WaitableEvent release{true, false};
    std::atomic<bool> finished{false};
  };
  struct Stuck : Thread {
    explicit Stuck(std::shared_ptr<State> s) : state(std::move(s)) {}
    ~Stuck() override { Close(); }
    void Run() override {
      auto s = state;  // the object may be gone when the wait ends
      s->release.Wait();
      s->finished = true;
    }
    std::shared_ptr<State> state;
  };
  auto state = std::make_shared<State>();
  {
    Stuck t(state);
    ASSERT_TRUE(t.Create());
    EXPECT_NE(t.thread_id(), 0u);
    EXPECT_FALSE(t.WaitForExit(30));
    EXPECT_TRUE(t.HasThread());
    t.Detach();
    EXPECT_FALSE(t.HasThread());
    EXPECT_EQ(t.thread_id(), 0u);
  }
  EXPECT_FALSE(state->finished.load());  // it was left running
  state->release.Signal();
  ASSERT_TRUE(WaitUntil([&] { return state->finished.load(); }));

  auto quick = std::make_shared<State>();
  quick->release.Signal();
  Stuck t2(quick);
  ASSERT_TRUE(t2.Create());
  EXPECT_TRUE(t2.WaitForExit(60000));
  EXPECT_FALSE(t2.HasThread());
  EXPECT_TRUE(quick->finished.load());
}

// --- thread registry ------------------------------------------------------

class Registered : public FrameworkThread {
 public:
  Registered(const char* name, int id, bool unregister = true)
      : FrameworkThread(name), id_(id), unregister_(unregister) {}
  ~Registered() override { Stop(); }
  std::atomic<bool> registered{false};
  int managed_before = -2;
  int managed_after = -2;

 private:
  void Init() override {
    managed_before = GetManagedThreadId();
    registered = ThreadMap::RegisterThread(id_);
    managed_after = GetManagedThreadId();
  }
  void Cleanup() override {
    if (unregister_) ThreadMap::UnregisterThread();
  }
  int id_;
  bool unregister_;
};

TEST(ThreadMapTest, PostByIdentifierWhileRegistered) {
  EXPECT_EQ(FrameworkThread::GetManagedThreadId(), -1);  // the test's own thread
  EXPECT_FALSE(ThreadMap::RegisterThread(3));            // not a framework thread
  Registered t("ChannelSend", 0);
  ASSERT_TRUE(t.Start());
  EXPECT_TRUE(t.registered);
  EXPECT_EQ(t.managed_before, -1);
  EXPECT_EQ(t.managed_after, 0);

  std::atomic<uint32_t> ran_on{0};
  EXPECT_TRUE(ThreadMap::PostTask(0, [&] { ran_on = Thread::CurrentId(); }));
  ASSERT_TRUE(WaitUntil([&] { return ran_on.load() != 0; }));
  EXPECT_EQ(ran_on.load(), t.thread_id());
  auto proxy = ThreadMap::GetMessageLoopProxy(0);
  ASSERT_NE(proxy, nullptr);

  t.Stop();
  EXPECT_EQ(ThreadMap::GetMessageLoopProxy(0), nullptr);
  bool ran = false;
  EXPECT_FALSE(ThreadMap::PostTask(0, [&] { ran = true; }));
  EXPECT_FALSE(proxy->PostTask([&] { ran = true; }));  // kept copy: refused
  EXPECT_FALSE(ran);
}

TEST(ThreadMapTest, UnknownIdentifierRefusesAndDestroysTheClosure) {
  std::atomic<int> destroyed{0};
  struct Sentinel {
    std::atomic<int>* d;
    ~Sentinel() { d->fetch_add(1); }
  };
  bool ran = false;
  {
    auto s = std::make_shared<Sentinel>(Sentinel{&destroyed});
    EXPECT_FALSE(ThreadMap::PostTask(5, [s, &ran] { ran = true; }));
  }
  EXPECT_FALSE(ran);
  EXPECT_GE(destroyed.load(), 1);
  EXPECT_EQ(ThreadMap::GetMessageLoopProxy(5), nullptr);
}

TEST(ThreadMapTest, RegistrationRules) {
  Registered first("first", 7);
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(first.registered);

  Registered second("second", 7);
  ASSERT_TRUE(second.Start());
  EXPECT_FALSE(second.registered);  // 7 is held by the first thread

  struct Result {
    bool again, other, negative, unreg1, still_there, unreg2, gone, unreg3;
  } r{};
  RunOn(first, [&] {
    r.again = ThreadMap::RegisterThread(7);      // same thread, same id: count 2
    r.other = ThreadMap::RegisterThread(8);      // a second id is refused
    r.negative = ThreadMap::RegisterThread(-1);
    r.unreg1 = ThreadMap::UnregisterThread();
    r.still_there = ThreadMap::GetMessageLoopProxy(7) != nullptr;
    r.unreg2 = ThreadMap::UnregisterThread();
    r.gone = ThreadMap::GetMessageLoopProxy(7) == nullptr;
    r.unreg3 = ThreadMap::UnregisterThread();
    ThreadMap::RegisterThread(7);  // back for Cleanup
  });
  EXPECT_TRUE(r.again);
  EXPECT_FALSE(r.other);
  EXPECT_FALSE(r.negative);
  EXPECT_TRUE(r.unreg1);
  EXPECT_TRUE(r.still_there);
  EXPECT_TRUE(r.unreg2);
  EXPECT_TRUE(r.gone);
  EXPECT_FALSE(r.unreg3);
  EXPECT_EQ(ThreadMap::GetMessageLoopProxy(8), nullptr);
}

TEST(ThreadMapTest, ThreadThatForgetsToUnregisterLeavesTheMapAfterCleanup) {
  {
    Registered t("forgetful", 9, /*unregister=*/false);
    ASSERT_TRUE(t.Start());
    ASSERT_NE(ThreadMap::GetMessageLoopProxy(9), nullptr);
  }
  EXPECT_EQ(ThreadMap::GetMessageLoopProxy(9), nullptr);
  Registered next("next", 9);
  ASSERT_TRUE(next.Start());
  EXPECT_TRUE(next.registered);
}

// --- proxies and weak callbacks ------------------------------------------

TEST(MessageLoopProxyTest, BelongsToCurrentThreadOnlyOnTheLoopsThread) {
  FrameworkThread t("belongs");
  ASSERT_TRUE(t.Start());
  auto proxy = t.message_loop_proxy();
  EXPECT_FALSE(proxy->BelongsToCurrentThread());
  bool on_thread = false;
  RunOn(t, [&] { on_thread = proxy->BelongsToCurrentThread(); });
  EXPECT_TRUE(on_thread);
  t.Stop();
  EXPECT_FALSE(proxy->BelongsToCurrentThread());
  EXPECT_EQ(MessageLoopProxy::current(), nullptr);
}

TEST(WeakCallbackTest, CallbackOfADeadOwnerDoesNothing) {
  struct Owner : SupportWeakCallback {};
  int calls = 0;
  auto owner = std::make_unique<Owner>();
  auto cb = owner->ToWeakCallback([&calls] { ++calls; });
  auto value = owner->ToWeakCallback([&calls](int x) { return x + calls; });
  cb();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(value(41), 42);
  EXPECT_FALSE(cb.Expired());
  owner.reset();
  EXPECT_TRUE(cb.Expired());
  cb();                       // nothing happens
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(value(41), 0);    // a default value instead of a call
}

TEST(WeakCallbackTest, OwnerDestroyedBeforeItsPostedCallbackRuns) {
  FrameworkThread t("weak");
  ASSERT_TRUE(t.Start());
  struct Owner : SupportWeakCallback {
    explicit Owner(std::atomic<int>* c) : calls(c) {}
    std::atomic<int>* calls;
  };
  std::atomic<int> calls{0};
  std::atomic<int> tasks_run{0};
  RunOn(t, [&] {
    // Created, used and destroyed on the loop's thread.
    auto* owner = new Owner(&calls);
    MessageLoop::current()->PostTask(owner->ToWeakCallback([owner] { owner->calls->fetch_add(1); }));
    MessageLoop::current()->PostTask([&] { tasks_run.fetch_add(1); });
    delete owner;
  });
  ASSERT_TRUE(WaitUntil([&] { return tasks_run.load() == 1; }));
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace nbase
