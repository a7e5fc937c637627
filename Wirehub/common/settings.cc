/*
 * Builds the library's delays and time-outs from the environment and offers a sleep helper. The
 * values are read once into a function-local static, so the first GetTimings call fixes them for
 * the rest of the process.
 */
#include "Wirehub/common/settings.h"

#include <chrono>
#include <string>
#include <thread>

#include "platform/settings.h"

namespace wirehub {

namespace {
// Example: Setting("IDLE_PAUSE_MS", 100) reads VELK_WIREHUB_IDLE_PAUSE_MS, passing 100 as the
// fallback and 0 and 999999 as the bounds.
int Setting(const char* name, int fallback) {
  return static_cast<int>(
      velk::platform::SettingInt((std::string("VELK_WIREHUB_") + name).c_str(), fallback, 0, 999999));
}
}  // namespace

const Timings& GetTimings() {
  static const Timings t = {
      Setting("OPEN_RETRY_PAUSE_MS", 3000),  Setting("OPEN_ATTEMPTS", 9),
      Setting("CH567_READ_TIMEOUT_MS", 3000), Setting("NOT_OPEN_PAUSE_MS", 2000),
      Setting("READ_ERROR_PAUSE_MS", 100),   Setting("IDLE_PAUSE_MS", 100),
      Setting("CH567_WRITE_RETRY_PAUSE_MS", 1000), Setting("COMMAND_IO_TIMEOUT_MS", 1000),
      Setting("COMMAND_RETRY_PAUSE_MS", 100), Setting("PLUG_DELAY_MS", 100),
      Setting("OOBE_PERIOD_MS", 1000),       Setting("SCAN_RETRY_PAUSE_MS", 50),
  };
  return t;
}

void SleepMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace wirehub
