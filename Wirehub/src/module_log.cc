#include "Wirehub/src/module_log.h"

#include <filesystem>

#include "VELKLog/log.h"

namespace wirehub {

void SetUpModuleLog(const std::string& module, const std::string& folder, int keep) {
  (void)keep;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // glog is one library per process; initialising it a second time aborts,
  // so the library only logs to standard error when the host set up nothing.
  if (!google::IsGoogleLoggingInitialized()) FLAGS_logtostderr = true;
  LOG(INFO) << "log set-up, module:" << module << ", folder:" << folder;
}

}  // namespace wirehub
