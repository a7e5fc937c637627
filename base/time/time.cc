/*
 * Builds the process-wide tick clock: monotonic milliseconds plus a test offset, cut to 32 bits,
 * are widened to 64 bits by a TickExtender that counts wraps. Now, RawTickCount and
 * SetTickWrapInForTesting each hold the shared mutex, so offset and extender change together.
 */
#include "base/time/time.h"

#include <time.h>

#include <mutex>

namespace nbase {

namespace {

struct TickState {
  std::mutex mutex;
  TickExtender extender;
  uint32_t offset = 0;  // added to the monotonic milliseconds (tests only)
};

TickState& GetTickState() {
  static TickState* state = new TickState;  // used until the last thread ends
  return *state;
}

uint64_t MonotonicMilliseconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t RawTicks(uint32_t offset) {
  return static_cast<uint32_t>(MonotonicMilliseconds() + offset);
}

}  // namespace

int64_t TickExtender::Extend(uint32_t raw) {
  // A read below the last one counts as a wrap: last 0xFFFFFFF0 then raw 0x10 gives 2^32 + 16.
  if (started_ && raw < last_) rollover_ += int64_t{1} << 32;
  started_ = true;
  last_ = raw;
  return static_cast<int64_t>(raw) + rollover_;
}

void TickExtender::Rebase(uint32_t new_raw) {
  const int64_t last_value = static_cast<int64_t>(last_) + rollover_;
  // Chosen so that new_raw + rollover_ equals the last value returned; it may go negative.
  rollover_ = last_value - static_cast<int64_t>(new_raw);
  last_ = new_raw;
  started_ = true;
}

TimeTicks TimeTicks::Now() {
  TickState& s = GetTickState();
  std::lock_guard<std::mutex> lock(s.mutex);
  const int64_t ms = s.extender.Extend(RawTicks(s.offset));
  return TimeTicks(ms * 1000);
}

uint32_t TimeTicks::RawTickCount() {
  TickState& s = GetTickState();
  std::lock_guard<std::mutex> lock(s.mutex);
  return RawTicks(s.offset);
}

void TimeTicks::SetTickWrapInForTesting(uint32_t ms_before_wrap) {
  TickState& s = GetTickState();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Bring the extender up to date with the current offset first.
  s.extender.Extend(RawTicks(s.offset));
  const uint64_t mono = MonotonicMilliseconds();
  // Makes (mono + offset) mod 2^32 equal 2^32 - ms_before_wrap, so the raw counter wraps
  // ms_before_wrap milliseconds later.
  s.offset = static_cast<uint32_t>((uint64_t{1} << 32) - ms_before_wrap - (mono & 0xffffffffu));
  s.extender.Rebase(RawTicks(s.offset));
}

}  // namespace nbase
