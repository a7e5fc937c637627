// Keeps a repeating log line from flooding the log: the first few
// occurrences are written, then at most one per interval, which also says
// how many were left out in between.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace ferrylink {

class LogThrottle {
 public:
  LogThrottle(int burst, std::chrono::milliseconds interval) : burst_(burst), interval_(interval) {}

  // True when this occurrence should be logged. `*suppressed` receives the
  // number of occurrences left out since the last logged one.
  bool Allow(uint64_t* suppressed = nullptr) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    const bool allow = count_ < burst_ || now - last_ >= interval_;
    ++count_;
    if (!allow) {
      ++suppressed_;
      return false;
    }
    last_ = now;
    if (suppressed) *suppressed = suppressed_;
    suppressed_ = 0;
    return true;
  }

  // Starts over, e.g. after the condition cleared.
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    count_ = 0;
    suppressed_ = 0;
  }

 private:
  std::mutex mu_;
  const int burst_;
  const std::chrono::milliseconds interval_;
  int count_ = 0;
  uint64_t suppressed_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace ferrylink
