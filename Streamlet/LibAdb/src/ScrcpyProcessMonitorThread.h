// Watches one process (scrcpy) and posts a thread message when it has been
// found (WPARAM 1, LPARAM its id) and when it has ended (WPARAM 0, LPARAM 0).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ROVAREV/src/subsystem/event/AutoEvent.h"
#include "base/thread/thread.h"

class ScrcpyProcessMonitorThread : public nbase::Thread {
 public:
  ScrcpyProcessMonitorThread() = default;
  ~ScrcpyProcessMonitorThread() override;

  // Starts watching `processId`; messages go to `notifyThreadId` as
  // `notifyMsg`. True at once when already running.
  bool Start(uint32_t processId, uint32_t notifyThreadId, uint32_t notifyMsg);
  // Ends the watch and joins the thread.
  void Stop();

 protected:
  void Run() override;

 private:
  std::atomic<bool> running_{false};
  std::string exeName_;  // the process is known by its id
  std::atomic<uint32_t> pidToWatch_{0};
  std::atomic<uint32_t> watchedPid_{0};
  uint32_t notifyThreadId_ = 0;
  uint32_t notifyMsg_ = 0;
  VELK::sSubSystem::CMenualEvent stopEvent_;
};
