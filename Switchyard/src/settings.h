// Switchyard's tunables (environment; the defaults are the product's).
#pragma once

#include <string>

namespace switchyard {

struct Settings {
  int configure_attempts;    // VELK_SWITCHYARD_CONFIGURE_ATTEMPTS, 10
  int retry_pause_ms;        // VELK_SWITCHYARD_RETRY_PAUSE_MS, 1000
  int script_timeout_ms;     // VELK_SWITCHYARD_SCRIPT_TIMEOUT_MS, 30000
  std::string elevate;       // VELK_SWITCHYARD_ELEVATE, "pkexec"
};

const Settings& GetSettings();

}  // namespace switchyard
