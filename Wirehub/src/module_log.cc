#include "Wirehub/src/module_log.h"

#include "ROVAREV/src/log/LogInit.h"

namespace wirehub {

void SetUpModuleLog(const std::string& module, const std::string& folder, int keep) {
  // lines also go to standard error; the default backup folder
  VELK::sLog::LogInit::SetLogPrefix(true, std::string(), module, static_cast<unsigned>(keep), folder);
}

}  // namespace wirehub
