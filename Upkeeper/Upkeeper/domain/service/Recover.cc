/*
 * Reinstalls the version recorded as installed. It finds that version's folder under the Upkeeper
 * folder, runs its install script through the runner and restarts the host only when the script
 * reports success.
 */
#include "Upkeeper/Upkeeper/domain/service/Recover.h"

#include "Upkeeper/LibDataCenter/src/ProductRegistry.h"
#include "VELKLog/log.h"
#include "platform/wide_text.h"

namespace upkeeper {

bool Recover::DoRecover(const std::string& hostExePath, InstallRunner& runner) {
  const std::string version =
      velk::platform::WideToUtf8(VELK::sDataCenter::ProductRegistry::Instance().GetVersion());
  if (version.empty()) {
    LOG(ERROR) << "OldVer is null";
    return false;
  }
  const std::string folder = runner.VersionFolder(version);
  if (folder.empty()) {
    LOG(ERROR) << "wsNewVer is no exists";
    return false;
  }
  if (!runner.RunScript(folder)) return false;
  return runner.RestartHost(hostExePath);
}

}  // namespace upkeeper
