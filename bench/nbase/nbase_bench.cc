// Message-loop benchmark: post-to-run latency across threads (p50/p99) and
// task throughput from one and four posting threads, for each loop kind.
//
//   nbase_bench [tasks]      (default 200000 for throughput, 20000 for latency)
//
// The anchor, measured the same way in the same run: a plain queue of
// std::function guarded by a mutex and a condition variable, drained by one
// thread, measured again before each loop kind. The last lines are
// machine-readable:
//   RESULT nbase.<kind> <metric> <value> <unit> anchor=<value>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/framework/message_loop.h"
#include "base/framework/message_loop_proxy.h"
#include "base/synchronization/waitable_event.h"
#include "base/thread/framework_thread.h"

namespace {

using Clock = std::chrono::steady_clock;
using Task = std::function<void()>;

const char* KindName(uint32_t type) {
  switch (type) {
    case nbase::MessageLoop::kUIMessageLoop: return "ui";
    case nbase::MessageLoop::kIOMessageLoop: return "io";
    default: return "plain";
  }
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// A thread that runs posted tasks: a message loop, or the anchor queue.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual void Post(Task task) = 0;
};

class LoopRunner : public Runner {
 public:
  explicit LoopRunner(uint32_t type) : thread_("bench_loop") {
    thread_.StartWithLoop(type);
    proxy_ = thread_.message_loop_proxy();
  }
  ~LoopRunner() override { thread_.Stop(); }
  void Post(Task task) override { proxy_->PostTask(std::move(task)); }

 private:
  nbase::FrameworkThread thread_;
  std::shared_ptr<nbase::MessageLoopProxy> proxy_;
};

// The anchor: mutex + condition variable + deque, one draining thread.
class QueueRunner : public Runner {
 public:
  QueueRunner() : thread_([this] { Run(); }) {}
  ~QueueRunner() override {
    Post(nullptr);
    thread_.join();
  }
  void Post(Task task) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      Task task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!task) return;
      task();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::thread thread_;
};

std::unique_ptr<Runner> MakeRunner(int type) {
  if (type < 0) return std::make_unique<QueueRunner>();
  return std::make_unique<LoopRunner>(static_cast<uint32_t>(type));
}

// One task at a time: the loop is idle when each post arrives, so this is
// the wake-up path. p50 in microseconds.
double IdleLatency(int type, const char* name, int count) {
  std::vector<double> us;
  us.reserve(count);
  {
    auto runner = MakeRunner(type);
    nbase::WaitableEvent ran(false, false);
    for (int i = 0; i < count; ++i) {
      const Clock::time_point posted = Clock::now();
      runner->Post([&us, &ran, posted] {
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - posted).count());
        ran.Signal();
      });
      ran.Wait();
    }
  }
  std::printf("%-6s idle latency   p50 %8.1f us  p99 %8.1f us  (%d tasks)\n", name, Percentile(us, 0.50),
              Percentile(us, 0.99), count);
  return Percentile(us, 0.50);
}

// Posters flood the loop; latency then includes queueing behind earlier
// tasks, and the run rate is the throughput. Tasks per second.
double Throughput(int type, const char* name, int posters, int count) {
  const int per_poster = count / posters;
  const int total = per_poster * posters;
  std::vector<double> us;
  us.reserve(total);
  std::atomic<int> done{0};
  double seconds = 0;
  {
    auto runner = MakeRunner(type);
    nbase::WaitableEvent all_ran(true, false);
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < per_poster; ++i) {
          const Clock::time_point posted = Clock::now();
          runner->Post([&, posted] {
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - posted).count());
            if (done.fetch_add(1) + 1 == total) all_ran.Signal();
          });
        }
      });
    }
    for (auto& th : threads) th.join();
    all_ran.Wait();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  std::printf("%-6s %d poster(s)    %10.0f tasks/s  p50 %8.1f us  p99 %8.1f us  (%d tasks)\n", name, posters,
              total / seconds, Percentile(us, 0.50), Percentile(us, 0.99), total);
  return total / seconds;
}

struct Figures {
  double idle_us, one, four;
};

Figures Measure(int type, const char* name, int count) {
  return {IdleLatency(type, name, std::max(1000, count / 10)), Throughput(type, name, 1, count),
          Throughput(type, name, 4, count)};
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 200000;
  // Each loop kind is measured right after an anchor run of its own, so a
  // change of the machine's load touches both alike.
  std::string results;
  for (uint32_t type : {0u, 1u, 2u}) {
    const Figures anchor = Measure(-1, "anchor", count);
    const Figures f = Measure(static_cast<int>(type), KindName(type), count);
    char line[512];
    std::snprintf(line, sizeof line,
                  "RESULT nbase.%s idle_post_to_run_p50 %.2f us anchor=%.2f\n"
                  "RESULT nbase.%s tasks_1_poster %.0f tasks/s anchor=%.0f\n"
                  "RESULT nbase.%s tasks_4_posters %.0f tasks/s anchor=%.0f\n",
                  KindName(type), f.idle_us, anchor.idle_us, KindName(type), f.one, anchor.one, KindName(type), f.four,
                  anchor.four);
    results += line;
  }
  std::printf("%s", results.c_str());
  return 0;
}
