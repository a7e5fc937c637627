// Installs the version the background mode fetched (registry value newver).
#pragma once

#include <string>

#include "Upkeeper/Upkeeper/domain/service/InstallRunner.h"

namespace upkeeper {

class Update {
 public:
  // True when the script reported success and the host was restarted.
  bool DoUpdate(const std::string& hostExePath, InstallRunner& runner);
};

}  // namespace upkeeper
