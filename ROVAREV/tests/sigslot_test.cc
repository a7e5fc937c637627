// Signals and receivers: order, teardown from either side, changes to the
// connections during an emission, nested emission, and emission from
// several threads.
#include "ROVAREV/src/helper/sigslot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using VELK::sHelper::sigslot::has_slots;
using VELK::sHelper::sigslot::multi_threaded_local;
using VELK::sHelper::sigslot::signal;

using Log = std::vector<std::string>;

// Each call appends the name, a colon, the number and the text to the shared log, so On(1, "x") on
// A logs "A:1x" and a test checks the whole call sequence in one comparison; the log is borrowed
// and must outlive every emission that reaches the receiver.
struct Receiver : has_slots<multi_threaded_local> {
  Receiver(std::string name, Log* log) : name(std::move(name)), log(log) {}
  void On(int v, const std::string& text) { log->push_back(name + ":" + std::to_string(v) + text); }
  std::string name;
  Log* log;
};

TEST(SigslotTest, EmitsInConnectionOrderWithTheArguments) {
  Log log;
  signal<int, const std::string&> sig;
  sig.emit(0, "nobody");  // no connection: returns at once
  Receiver a("A", &log), b("B", &log);
  sig.connect(&a, &Receiver::On);
  sig.connect(&b, &Receiver::On);
  sig.connect(&a, &Receiver::On);  // the same pair twice: two connections
  sig(1, "x");
  // Slots run in the order they were connected, and the repeated pair from A runs a second time at
  // the end.
  EXPECT_EQ(log, (Log{"A:1x", "B:1x", "A:1x"}));
}

TEST(SigslotTest, ReceiverDestroyedFirstIsNoLongerCalled) {
  Log log;
  signal<int, const std::string&> sig;
  Receiver keep("K", &log);
  {
    Receiver gone("G", &log);
    sig.connect(&gone, &Receiver::On);
    sig.connect(&keep, &Receiver::On);
  }
  // Only K is called, so destroying G inside the block must have removed its connection from the
  // signal.
  sig.emit(2, "");
  EXPECT_EQ(log, (Log{"K:2"}));
}

TEST(SigslotTest, SignalDestroyedFirstLeavesTheReceiverClean) {
  Log log;
  Receiver r("R", &log);
  {
    signal<int, const std::string&> sig;
    sig.connect(&r, &Receiver::On);
    sig.emit(3, "");
  }
  // r's destructor must not touch the dead signal (checked under ASan).
  signal<int, const std::string&> other;
  // Connecting r to a second signal after the first one died shows that r's own connection records
  // were left usable.
  other.connect(&r, &Receiver::On);
  other.emit(4, "");
  EXPECT_EQ(log, (Log{"R:3", "R:4"}));
}

// Receivers whose slot changes the signal's connections while it emits.
struct Actor : has_slots<multi_threaded_local> {
  Actor(std::string name, Log* log) : name(std::move(name)), log(log) {}
  void On(int depth) {
    // The name and depth are logged before the action runs, so a slot that disconnects itself
    // still shows up for the call it was in.
    log->push_back(name + std::to_string(depth));
    if (action) action(depth);
  }
  std::string name;
  Log* log;
  // This is empty unless a case's setup sets it, and an empty action does nothing.
  std::function<void(int)> action;
};

TEST(SigslotTest, ChangesDuringEmission) {
  struct Case {
    const char* what;
    // Sets up actions on a, b, c connected in that order to `sig`.
    std::function<void(signal<int>&, Actor&, Actor&, Actor&, Actor&)> setup;
    Log first;   // first emission
    Log second;  // a later emission
  };
  const std::vector<Case> cases = {
      {"slot disconnects its own receiver",
       [](signal<int>& s, Actor&, Actor& b, Actor&, Actor&) {
         b.action = [&s, &b](int) { s.disconnect(&b); };
       },
       {"a0", "b0", "c0"},
       {"a0", "c0"}},
      {"slot disconnects a later receiver",
       [](signal<int>& s, Actor& a, Actor&, Actor& c, Actor&) {
         // c is disconnected before its turn in the same emission, so it is skipped there and in
         // every later emission.
         a.action = [&s, &c](int) { s.disconnect(&c); };
       },
       {"a0", "b0"},
       {"a0", "b0"}},
      {"slot disconnects everything",
       [](signal<int>& s, Actor&, Actor& b, Actor&, Actor&) {
         // Everything after b is skipped in the first emission, and the second emission logs
         // nothing.
         b.action = [&s](int) { s.disconnect_all(); };
       },
       {"a0", "b0"},
       {}},
      {"slot connects a new receiver: called in the same emission",
       [](signal<int>& s, Actor& a, Actor&, Actor&, Actor& d) {
         a.action = [&s, &a, &d](int) {
           s.connect(&d, &Actor::On);
           // Clearing the action stops later emissions from connecting d again, so each emission
           // logs d0 exactly once.
           a.action = nullptr;
         };
       },
       {"a0", "b0", "c0", "d0"},
       {"a0", "b0", "c0", "d0"}},
      {"nested emission of the same signal skips nobody",
       [](signal<int>& s, Actor& a, Actor&, Actor&, Actor&) {
         a.action = [&s](int depth) {
           // The nested emission calls a, b and c at depth 1 before the outer emission goes on
           // with b0 and c0.
           if (depth == 0) s.emit(1);
         };
       },
       {"a0", "a1", "b1", "c1", "b0", "c0"},
       {"a0", "a1", "b1", "c1", "b0", "c0"}},
      {"nested emission that disconnects the next receiver of the outer one",
       [](signal<int>& s, Actor& a, Actor& b, Actor&, Actor&) {
         a.action = [&s](int depth) {
           if (depth == 0) s.emit(1);
         };
         b.action = [&s, &b](int depth) {
           // b removes itself only inside the nested emission, so the outer emission goes from a0
           // straight to c0, and in the second emission b is gone at both depths.
           if (depth == 1) s.disconnect(&b);
         };
       },
       {"a0", "a1", "b1", "c1", "c0"},
       {"a0", "a1", "c1", "c0"}},
  };
  for (const Case& c : cases) {
    Log log;
    signal<int> sig;
    // The name cc keeps c free for the current Case; d stays unconnected unless the setup connects
    // it.
    Actor a("a", &log), b("b", &log), cc("c", &log), d("d", &log);
    sig.connect(&a, &Actor::On);
    sig.connect(&b, &Actor::On);
    sig.connect(&cc, &Actor::On);
    c.setup(sig, a, b, cc, d);
    sig.emit(0);
    EXPECT_EQ(log, c.first) << c.what;
    // The log is cleared so that the second emission is compared on its own.
    log.clear();
    sig.emit(0);
    EXPECT_EQ(log, c.second) << c.what;
  }
}

TEST(SigslotTest, CopiedReceiverGetsTheSameConnections) {
  Log log;
  signal<int, const std::string&> sig;
  Receiver a("A", &log);
  sig.connect(&a, &Receiver::On);
  {
    // The copy is connected to every signal the original was, so emission 5 reaches A and then C;
    // the copy is destroyed at the end of the block, so emission 6 reaches A only.
    Receiver copy(a);
    copy.name = "C";
    sig.emit(5, "");
  }
  sig.emit(6, "");
  EXPECT_EQ(log, (Log{"A:5", "C:5", "A:6"}));
}

// Emitters on four threads while receivers come and go on another one.
TEST(SigslotTest, EmissionFromSeveralThreads) {
  struct Counter : has_slots<multi_threaded_local> {
    // The sum is atomic because all four emitter threads can call On at the same time.
    void On(int v) { sum.fetch_add(v); }
    std::atomic<long> sum{0};
  };
  signal<int> sig;
  Counter fixed;
  sig.connect(&fixed, &Counter::On);
  std::atomic<bool> stop{false};
  std::vector<std::thread> emitters;
  for (int t = 0; t < 4; ++t)
    emitters.emplace_back([&] {
      // That is 4 × 20000 emissions of 1, so fixed ends with a sum of 80000 whatever the churn
      // does.
      for (int i = 0; i < 20000; ++i) sig.emit(1);
    });
  std::thread churn([&] {
    while (!stop) {
      // Each counter is disconnected before the unique_ptr frees it at the end of the loop body,
      // and its own sum is never checked.
      auto c = std::make_unique<Counter>();
      sig.connect(c.get(), &Counter::On);
      std::this_thread::yield();
      sig.disconnect(c.get());
    }
  });
  for (auto& e : emitters) e.join();
  // stop is set only after all emitters have finished, so the churn goes on for the whole emission
  // phase.
  stop = true;
  churn.join();
  EXPECT_EQ(fixed.sum.load(), 4 * 20000);
  EXPECT_FALSE(sig.is_empty());
}

}  // namespace
