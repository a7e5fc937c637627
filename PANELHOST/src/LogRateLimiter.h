// Lets a frequent log line through at most once per interval and counts the
// lines it held back in between (reported with the next line let through).
#pragma once

#include <chrono>

class LogRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogRateLimiter(Clock::duration interval) : m_interval(interval) {}

  // True when a line may be written at `now`; `skipped` then holds the number
  // of lines held back since the last one written.
  bool allow(Clock::time_point now, int* skipped) {
    if (m_started && now - m_last < m_interval) {
      ++m_skipped;
      return false;
    }
    m_started = true;
    m_last = now;
    *skipped = m_skipped;
    m_skipped = 0;
    return true;
  }

 private:
  Clock::duration m_interval;
  Clock::time_point m_last{};
  bool m_started = false;
  int m_skipped = 0;
};
