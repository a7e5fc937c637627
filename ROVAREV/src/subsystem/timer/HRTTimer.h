// Owner of the high-resolution timer state: while an HRTTimer exists the
// process asks for 1 ms timer precision (the calling thread's timer slack is
// narrowed, and restored by the destructor). It starts no timers; the ids it
// keeps can be killed one by one or all at once.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace VELK {
namespace sSubSystem {

class IHrtTimerProxy {
 public:
  virtual ~IHrtTimerProxy() = default;
  virtual void OnTimer(uint32_t timerId) = 0;
};

class HRTTimer {
 public:
  HRTTimer();
  virtual ~HRTTimer();
  HRTTimer(const HRTTimer&) = delete;
  HRTTimer& operator=(const HRTTimer&) = delete;

  bool InitHighTimer();
  void SetTimerProxy(IHrtTimerProxy* proxy);
  void KillTimer(uint32_t id);

  uint32_t period() const { return m_timerPeriod; }
  // How many period requests of this process are in force (all objects).
  static int ActiveRequests();

 private:
  uint32_t m_timerPeriod = 0;
  std::vector<uint32_t> m_timerIds;
  std::recursive_mutex m_lock;
  IHrtTimerProxy* m_timerProxy = nullptr;
  std::function<void()> m_callback;
  std::string m_name;
  unsigned long m_savedSlack = 0;
};

}  // namespace sSubSystem
}  // namespace VELK
