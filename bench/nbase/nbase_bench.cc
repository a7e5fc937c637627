// Message-loop benchmark: post-to-run latency across threads (p50/p99) and
// task throughput from one and four posting threads, for each loop kind.
//
//   nbase_bench [tasks]      (default 200000 for throughput, 20000 for latency)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/framework/message_loop.h"
#include "base/framework/message_loop_proxy.h"
#include "base/synchronization/waitable_event.h"
#include "base/thread/framework_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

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

// One task at a time: the loop is idle when each post arrives, so this is
// the wake-up path.
void IdleLatency(uint32_t type, int count) {
  nbase::FrameworkThread t("bench_latency");
  t.StartWithLoop(type);
  auto proxy = t.message_loop_proxy();
  std::vector<double> us;
  us.reserve(count);
  nbase::WaitableEvent ran(false, false);
  for (int i = 0; i < count; ++i) {
    const Clock::time_point posted = Clock::now();
    proxy->PostTask([&us, &ran, posted] {
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - posted).count());
      ran.Signal();
    });
    ran.Wait();
  }
  t.Stop();
  std::printf("%-6s idle latency   p50 %8.1f us  p99 %8.1f us  (%d tasks)\n", KindName(type),
              Percentile(us, 0.50), Percentile(us, 0.99), count);
}

// Posters flood the loop; latency then includes queueing behind earlier
// tasks, and the run rate is the throughput.
void Throughput(uint32_t type, int posters, int count) {
  nbase::FrameworkThread t("bench_flood");
  t.StartWithLoop(type);
  auto proxy = t.message_loop_proxy();
  const int per_poster = count / posters;
  const int total = per_poster * posters;
  std::vector<double> us;
  us.reserve(total);
  std::atomic<int> done{0};
  nbase::WaitableEvent all_ran(true, false);
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int p = 0; p < posters; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < per_poster; ++i) {
        const Clock::time_point posted = Clock::now();
        proxy->PostTask([&, posted] {
          us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - posted).count());
          if (done.fetch_add(1) + 1 == total) all_ran.Signal();
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  all_ran.Wait();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  t.Stop();
  std::printf("%-6s %d poster(s)    %10.0f tasks/s  p50 %8.1f us  p99 %8.1f us  (%d tasks)\n",
              KindName(type), posters, total / seconds, Percentile(us, 0.50), Percentile(us, 0.99),
              total);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 200000;
  for (uint32_t type : {0u, 1u, 2u}) {
    IdleLatency(type, std::max(1000, count / 10));
    Throughput(type, 1, count);
    Throughput(type, 4, count);
  }
  return 0;
}
