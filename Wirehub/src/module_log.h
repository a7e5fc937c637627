// The library's own log set-up: never aborts or ends the host process.
#pragma once

#include <string>

namespace wirehub {

// Makes sure the log folder exists and that the lines reach a log when the
// host has set up none.
void SetUpModuleLog(const std::string& module, const std::string& folder, int keep);

}  // namespace wirehub
