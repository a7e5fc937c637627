// The update service's reply to the version request, and what the version
// check makes of its fields.
#include <cstdint>
#include <string>

#include "Upkeeper/LibDataCenter/src/VersionUtil.h"
#include "Upkeeper/Upkeeper/domain/service/UpdatePkgInfo.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velk_fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace VELK::sDataCenter;
  upkeeper::BaseSvrJson reply;
  if (!reply.FromJson(std::string(reinterpret_cast<const char*>(data), size))) {
    FUZZ_EXPECT(!reply.error.empty());
    return 0;
  }
  const upkeeper::UpdatePkgInfo& info = reply.data;
  LeadingNumber(info.versionCode);
  const std::string offered = ThreePartVersion(info.versionName);
  if (IsDottedVersion(info.versionName)) {
    // the folder the package is unpacked into is named after it
    FUZZ_EXPECT(offered.find('/') == std::string::npos && offered != "." && offered != "..");
    CompareVersions(offered, "1.1.2");
  }
  VersionCode(info.versionName);
  return 0;
}
