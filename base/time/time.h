// Durations and the monotonic tick clock used by loops, pumps and waits.
//
// TimeTicks counts microseconds of a 32-bit millisecond tick counter that is
// extended to 64 bits: a value smaller than the previous read means the
// counter wrapped, and 2^32 ms are added from then on. The clock therefore
// never runs backwards, as long as it is read at least once per wrap
// (every 49.7 days).
#pragma once

#include <cstdint>
#include <compare>
#include <limits>

namespace nbase {

class TimeDelta {
 public:
  constexpr TimeDelta() = default;

  static constexpr TimeDelta FromDays(int64_t d) { return TimeDelta(d * 86400LL * 1000000LL); }
  static constexpr TimeDelta FromHours(int64_t h) { return TimeDelta(h * 3600LL * 1000000LL); }
  static constexpr TimeDelta FromMinutes(int64_t m) { return TimeDelta(m * 60LL * 1000000LL); }
  static constexpr TimeDelta FromSeconds(int64_t s) { return TimeDelta(s * 1000000LL); }
  static constexpr TimeDelta FromMilliseconds(int64_t ms) { return TimeDelta(ms * 1000LL); }
  static constexpr TimeDelta FromMicroseconds(int64_t us) { return TimeDelta(us); }
  static constexpr TimeDelta Max() { return TimeDelta(std::numeric_limits<int64_t>::max()); }

  constexpr int64_t ToInternalValue() const { return delta_; }
  constexpr int64_t InMicroseconds() const { return delta_; }
  constexpr int64_t InMilliseconds() const { return delta_ / 1000; }
  // Whole milliseconds, any started millisecond counted (waits use this).
  constexpr int64_t InMillisecondsRoundedUp() const {
    return delta_ > 0 ? (delta_ + 999) / 1000 : delta_ / 1000;
  }
  constexpr double InMillisecondsF() const { return static_cast<double>(delta_) / 1000.0; }
  constexpr int64_t InSeconds() const { return delta_ / 1000000; }
  constexpr double InSecondsF() const { return static_cast<double>(delta_) / 1000000.0; }

  constexpr TimeDelta operator+(TimeDelta o) const { return TimeDelta(delta_ + o.delta_); }
  constexpr TimeDelta operator-(TimeDelta o) const { return TimeDelta(delta_ - o.delta_); }
  constexpr TimeDelta operator-() const { return TimeDelta(-delta_); }
  constexpr TimeDelta operator*(int64_t a) const { return TimeDelta(delta_ * a); }
  constexpr TimeDelta operator/(int64_t a) const { return TimeDelta(delta_ / a); }
  TimeDelta& operator+=(TimeDelta o) { delta_ += o.delta_; return *this; }
  TimeDelta& operator-=(TimeDelta o) { delta_ -= o.delta_; return *this; }
  constexpr auto operator<=>(const TimeDelta&) const = default;

 private:
  friend class TimeTicks;
  constexpr explicit TimeDelta(int64_t us) : delta_(us) {}
  int64_t delta_ = 0;
};

class TimeTicks {
 public:
  constexpr TimeTicks() = default;  // the null time

  // Reads the extended millisecond tick counter (process-wide, thread-safe).
  static TimeTicks Now();

  static constexpr TimeTicks FromInternalValue(int64_t us) { return TimeTicks(us); }
  constexpr int64_t ToInternalValue() const { return ticks_; }
  constexpr bool is_null() const { return ticks_ == 0; }

  constexpr TimeTicks operator+(TimeDelta d) const { return TimeTicks(ticks_ + d.delta_); }
  constexpr TimeTicks operator-(TimeDelta d) const { return TimeTicks(ticks_ - d.delta_); }
  constexpr TimeDelta operator-(TimeTicks o) const { return TimeDelta(ticks_ - o.ticks_); }
  TimeTicks& operator+=(TimeDelta d) { ticks_ += d.delta_; return *this; }
  TimeTicks& operator-=(TimeDelta d) { ticks_ -= d.delta_; return *this; }
  constexpr auto operator<=>(const TimeTicks&) const = default;

  // The raw 32-bit millisecond counter behind Now (monotonic clock in ms,
  // plus the offset below, modulo 2^32).
  static uint32_t RawTickCount();
  // Shifts the raw counter so that it wraps `ms_before_wrap` milliseconds
  // from now. Now() stays continuous across the change. For tests.
  static void SetTickWrapInForTesting(uint32_t ms_before_wrap);

 private:
  constexpr explicit TimeTicks(int64_t us) : ticks_(us) {}
  int64_t ticks_ = 0;
};

// Extends a 32-bit millisecond counter to 64 bits. Not locked: TimeTicks::Now
// keeps one under a process-wide lock.
class TickExtender {
 public:
  // Returns raw + 2^32 * (wraps seen so far) + adjustment.
  int64_t Extend(uint32_t raw);
  // Makes the next Extend(new_raw) continue from the last value returned.
  void Rebase(uint32_t new_raw);

 private:
  uint32_t last_ = 0;
  int64_t rollover_ = 0;
  bool started_ = false;
};

}  // namespace nbase
