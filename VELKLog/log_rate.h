// Keeps lines that an outside sender can trigger at will (one per received
// datagram, say) from filling the disk: at most `lines` lines per `window`;
// the first line let through after others were held back is told how many.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace VELK::sLog {

class LineBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // The budget of a line that each received message can trigger.
  LineBudget() : LineBudget(20, std::chrono::seconds(1)) {}
  LineBudget(int lines, Clock::duration window) : lines_(lines), window_(window) {}

  // True when this line may be written; `*skipped` then holds the number of
  // lines held back since the last one written.
  bool Allow(uint64_t* skipped) { return Allow(Clock::now(), skipped); }
  bool Allow(Clock::time_point now, uint64_t* skipped) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_ || now - window_start_ >= window_) {
      started_ = true;
      window_start_ = now;
      used_ = 0;
    }
    if (used_ >= lines_) {
      ++skipped_;
      return false;
    }
    ++used_;
    *skipped = skipped_;
    skipped_ = 0;
    return true;
  }

 private:
  std::mutex mu_;
  const int lines_;
  const Clock::duration window_;
  bool started_ = false;
  Clock::time_point window_start_{};
  int used_ = 0;
  uint64_t skipped_ = 0;
};

// What a line let through appends: " (N such lines not logged)" (`kind`
// names the lines instead of "such"), or nothing when none were held back.
inline std::string SkippedNote(uint64_t skipped, const char* kind = "such") {
  return skipped ? " (" + std::to_string(skipped) + " " + kind + " lines not logged)" : std::string();
}

}  // namespace VELK::sLog
