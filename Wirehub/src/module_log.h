// The library's own log set-up: never aborts or ends the host process.
#pragma once

#include <string>

namespace wirehub {

// Starts the module's log files in `folder` under the name `module`.
void SetUpModuleLog(const std::string& module, const std::string& folder, int keep);

}  // namespace wirehub
