// Timings of the updater. Each has the product's value as default and can be
// changed through the environment (tests shorten them):
//   UPKEEPER_FIRST_CHECK_MS     first version check after start      5000
//   UPKEEPER_CHECK_PERIOD_MS    period of the checks                 1800000
//   UPKEEPER_DEBUG_PERIOD_MS    period with debug_mode set           5000
//   UPKEEPER_STOP_WAIT_MS       wait for the check thread at stop    3000
//   UPKEEPER_POLL_COUNT         polls for the install script's mark  110
//   UPKEEPER_POLL_MS            pause before each poll               1000
//   UPKEEPER_RECORD_PAUSE_MS    pause after recording the version    3000
//   UPKEEPER_KILL_PAUSE_MS      pause after stopping the host        1000
//   UPKEEPER_HOST_STOP_WAIT_MS  time the host gets to go away        10000
//   UPKEEPER_SCRIPT_GRACE_MS    install script's time to end after
//                               SIGTERM, before SIGKILL              10000
//   UPKEEPER_LOW_SPEED_SECONDS  stalled-transfer bound               120
#pragma once

#include <cstdint>

namespace upkeeper {

struct Settings {
  uint32_t firstCheckMs = 5000;
  uint32_t checkPeriodMs = 1800000;
  uint32_t debugPeriodMs = 5000;
  uint32_t stopWaitMs = 3000;
  uint32_t pollCount = 110;
  uint32_t pollMs = 1000;
  uint32_t recordPauseMs = 3000;
  uint32_t killPauseMs = 1000;
  uint32_t hostStopWaitMs = 10000;
  uint32_t scriptGraceMs = 10000;
  uint32_t lowSpeedSeconds = 120;

  // The defaults, overridden by the environment.
  static const Settings& Get();
  static Settings FromEnvironment();
};

}  // namespace upkeeper
