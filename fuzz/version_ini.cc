// version.ini beside the updater: service address, CA file and the
// installed version, and the version arithmetic done on that version.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ROVAREV/src/file/IniFile.h"
#include "Upkeeper/LibDataCenter/src/DataCenter.h"
#include "Upkeeper/LibDataCenter/src/VersionUtil.h"
#include "fuzz/fuzz_support.h"

// Points VELK_ROOT at a folder inside the scratch directory, once per run, before any DataCenter
// is built.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velk_fuzz::QuietLogs();
  setenv("VELK_ROOT", (velk_fuzz::Scratch() + "/root").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace VELK::sDataCenter;
  const std::string dir = velk_fuzz::Scratch();
  // Each input overwrites version.ini in the folder DataCenter is given next.
  velk_test::WriteFile(dir + "/version.ini", std::string(reinterpret_cast<const char*>(data), size));
  DataCenter center(dir);
  center.GetBaseUrl();
  VELK::sFileManager::IniFile ini(center.GetVersionIniPath());
  const std::string version = ini.GetString("Panelhost", "version", "1.1.2.729");
  const std::string three = ThreePartVersion(version);
  VersionCode(version);
  // Only versions that IsDottedVersion accepts must stay dotted once cut to three parts; other
  // text still reaches the comparisons below.
  if (IsDottedVersion(version)) FUZZ_EXPECT(IsDottedVersion(three));
  // Comparison results are ignored; only a crash or sanitizer report counts here.
  CompareVersions(three, "1.1.2");
  CompareVersions(version, three);
  return 0;
}
