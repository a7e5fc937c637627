// The process clock of the stream pipeline: milliseconds since the first use
// in this process, as a 32-bit count (differences are taken unsigned).
#pragma once

#include <chrono>
#include <cstdint>

namespace streamlet {

inline uint32_t ProcessClockMs() {
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count());
}

// Lets a log line that outside input can trigger through at most once per
// interval, counting the ones held back. Not thread-safe: one per owner.
class LineRateLimit {
 public:
  explicit LineRateLimit(uint32_t intervalMs = 1000) : interval_(intervalMs) {}
  // True when a line may be written now; `heldBack` then receives the number
  // of lines held back since the last one written.
  bool Allow(uint64_t& heldBack) { return Allow(heldBack, ProcessClockMs()); }
  // Same at the process-clock time `now`.
  bool Allow(uint64_t& heldBack, uint32_t now) {
    if (started_ && now - last_ < interval_) {
      ++held_;
      return false;
    }
    started_ = true;
    last_ = now;
    heldBack = held_;
    held_ = 0;
    return true;
  }

 private:
  uint32_t interval_;
  uint32_t last_ = 0;
  uint64_t held_ = 0;
  bool started_ = false;
};

}  // namespace streamlet
