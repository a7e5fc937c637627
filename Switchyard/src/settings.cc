/*
 * Builds Switchyard's tunables from named settings once, on the first call. Later calls return
 * that same static object, so settings changed afterwards are never seen.
 */
#include "Switchyard/src/settings.h"

#include "platform/settings.h"

namespace switchyard {

const Settings& GetSettings() {
  using velk::platform::SettingInt;
  static const Settings s{
      static_cast<int>(SettingInt("VELK_SWITCHYARD_CONFIGURE_ATTEMPTS", 10, 1, 1000)),
      static_cast<int>(SettingInt("VELK_SWITCHYARD_RETRY_PAUSE_MS", 1000, 0, 600000)),
      static_cast<int>(SettingInt("VELK_SWITCHYARD_SCRIPT_TIMEOUT_MS", 30000, 1, 3600000)),
      velk::platform::SettingString("VELK_SWITCHYARD_ELEVATE", "pkexec"),
  };
  return s;
}

}  // namespace switchyard
