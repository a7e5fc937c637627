/*
 * Builds the timing settings once. Each field starts at its default and is passed to SettingInt
 * under its environment name, as default, with bounds 0 and UINT32_MAX. Get caches the result for
 * the whole process.
 */
#include "Upkeeper/Upkeeper/application/Settings.h"

#include "platform/settings.h"

namespace upkeeper {

namespace {

void Read(const char* name, uint32_t* value) {
  *value = static_cast<uint32_t>(velk::platform::SettingInt(name, *value, 0, UINT32_MAX));
}

}  // namespace

Settings Settings::FromEnvironment() {
  Settings s;
  Read("UPKEEPER_FIRST_CHECK_MS", &s.firstCheckMs);
  Read("UPKEEPER_CHECK_PERIOD_MS", &s.checkPeriodMs);
  Read("UPKEEPER_DEBUG_PERIOD_MS", &s.debugPeriodMs);
  Read("UPKEEPER_STOP_WAIT_MS", &s.stopWaitMs);
  Read("UPKEEPER_POLL_COUNT", &s.pollCount);
  Read("UPKEEPER_POLL_MS", &s.pollMs);
  Read("UPKEEPER_RECORD_PAUSE_MS", &s.recordPauseMs);
  Read("UPKEEPER_KILL_PAUSE_MS", &s.killPauseMs);
  Read("UPKEEPER_HOST_STOP_WAIT_MS", &s.hostStopWaitMs);
  Read("UPKEEPER_SCRIPT_GRACE_MS", &s.scriptGraceMs);
  Read("UPKEEPER_LOW_SPEED_SECONDS", &s.lowSpeedSeconds);
  return s;
}

const Settings& Settings::Get() {
  // Built on the first call, which is thread-safe under the static-local rule; later changes to
  // the environment are not seen.
  static const Settings settings = FromEnvironment();
  return settings;
}

}  // namespace upkeeper
