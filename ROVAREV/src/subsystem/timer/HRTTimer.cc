#include "ROVAREV/src/subsystem/timer/HRTTimer.h"

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>

#include "VELKLog/log.h"

namespace VELK {
namespace sSubSystem {
namespace {

std::atomic<int> g_activeRequests{0};

}  // namespace

HRTTimer::HRTTimer() {
  bool ok = InitHighTimer();
  VELK_LOG_AT(WARNING, "VELK::sSubSystem::HRTTimer::HRTTimer", 43)
      << "InitHighTimer:" << (ok ? "ok" : "fail");
}

HRTTimer::~HRTTimer() {
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_timerIds.clear();  // no timer of this class is ever running
  }
  if (m_timerPeriod != 0) {
    prctl(PR_SET_TIMERSLACK, m_savedSlack, 0, 0, 0);
    --g_activeRequests;
  }
}

bool HRTTimer::InitHighTimer() {
  // The finest period the clock offers, at least 1 ms.
  timespec res{};
  if (clock_getres(CLOCK_MONOTONIC, &res) != 0) return false;
  long resMs = res.tv_sec * 1000 + (res.tv_nsec + 999999) / 1000000;
  uint32_t period = static_cast<uint32_t>(std::max<long>(resMs, 1));
  int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  if (slack < 0) return false;
  // Sleeps and timed waits of this thread wake on time, not up to the
  // default slack later.
  if (prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) != 0) return false;
  m_savedSlack = static_cast<unsigned long>(slack);
  m_timerPeriod = period;
  ++g_activeRequests;
  return true;
}

void HRTTimer::SetTimerProxy(IHrtTimerProxy* proxy) { m_timerProxy = proxy; }

void HRTTimer::KillTimer(uint32_t id) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  auto it = std::find(m_timerIds.begin(), m_timerIds.end(), id);
  if (it != m_timerIds.end()) m_timerIds.erase(it);
}

int HRTTimer::ActiveRequests() { return g_activeRequests; }

}  // namespace sSubSystem
}  // namespace VELK
