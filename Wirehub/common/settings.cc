#include "Wirehub/common/settings.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace wirehub {

namespace {
int Setting(const char* name, int fallback) {
  const char* v = getenv((std::string("VELK_WIREHUB_") + name).c_str());
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = strtol(v, &end, 10);
  return (end && *end == '\0' && n >= 0 && n < 1000000) ? static_cast<int>(n) : fallback;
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
