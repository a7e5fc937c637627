// CPU time of the whole process and of the calling thread, in milliseconds.
#pragma once

#include <time.h>

inline double CpuClockMs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

inline double ProcessCpuMs() { return CpuClockMs(CLOCK_PROCESS_CPUTIME_ID); }
inline double ThreadCpuMs() { return CpuClockMs(CLOCK_THREAD_CPUTIME_ID); }
