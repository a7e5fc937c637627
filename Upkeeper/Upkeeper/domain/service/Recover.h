// Runs the install script of the installed version (registry value version)
// again and restarts the host; records nothing.
#pragma once

#include <string>

#include "Upkeeper/Upkeeper/domain/service/InstallRunner.h"

namespace upkeeper {

class Recover {
 public:
  bool DoRecover(const std::string& hostExePath, InstallRunner& runner);
};

}  // namespace upkeeper
