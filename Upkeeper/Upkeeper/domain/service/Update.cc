/*
 * Installs the fetched version. It reads newver and its code, finds that version's folder and runs
 * the script. Then it records the code and version as installed, pauses and restarts the host.
 */
#include "Upkeeper/Upkeeper/domain/service/Update.h"

#include "Upkeeper/LibDataCenter/src/ProductRegistry.h"
#include "VELKLog/log.h"
#include "platform/wide_text.h"

namespace upkeeper {

bool Update::DoUpdate(const std::string& hostExePath, InstallRunner& runner) {
  auto& reg = VELK::sDataCenter::ProductRegistry::Instance();
  const std::string newver = velk::platform::WideToUtf8(reg.GetNewVer());
  const uint32_t newcode = reg.GetNewCode();
  if (newver.empty()) {
    LOG(ERROR) << "wsNewVer is null";
    return false;
  }
  const std::string folder = runner.VersionFolder(newver);
  if (folder.empty()) {
    LOG(ERROR) << "wsNewVer is no exists";
    return false;
  }
  if (!runner.RunScript(folder)) return false;
  // Recorded only after the script succeeds; a failed script leaves the installed version and code
  // as they were.
  reg.SetCode(newcode);
  reg.SetVersion(velk::platform::Utf8ToWide(newver));
  runner.Pause(runner.settings().recordPauseMs);
  return runner.RestartHost(hostExePath);
}

}  // namespace upkeeper
