// A value file of the registry store, as any reader of the store takes it:
// typed reads, listing, and the proxy settings read from it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ROVAREV/src/file/reghelper.h"
#include "ROVAREV/src/network/proxy/IEProxy.h"
#include "fuzz/fuzz_support.h"
#include "platform/registry.h"

namespace {
using namespace velk::platform;
using VELK::sNetwork::IEProxy;
constexpr const char* kKey = IEProxy::kSettingsKey;
std::string g_folder;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velk_fuzz::QuietLogs();
  setenv("VELK_ROOT", (velk_fuzz::Scratch() + "/root").c_str(), 1);
  FUZZ_EXPECT(RegistryCreateKey(RegHive::kCurrentUser, kKey) == RegStatus::kOk);
  g_folder = RegistryKeyFolder(RegHive::kCurrentUser, kKey);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // the same file under the three names the proxy look-up reads
  for (const char* name : {"=proxyenable", "=proxyserver", "=autoconfigurl"})
    velk_test::WriteFile(g_folder + "/" + name, bytes);

  RegValue value;
  if (RegistryReadValue(RegHive::kCurrentUser, kKey, "ProxyServer", &value) == RegStatus::kOk)
    FUZZ_EXPECT(value.name.size() + value.data.size() + 12 == size);
  uint32_t dword = 0;
  if (RegistryReadDword(RegHive::kCurrentUser, kKey, "ProxyEnable", &dword) == RegStatus::kOk)
    FUZZ_EXPECT(value.type == kRegDword && value.data.size() == 4);
  std::string text;
  RegistryReadString(RegHive::kCurrentUser, kKey, "AutoConfigURL", &text);
  std::vector<RegValue> values;
  RegistryListValues(RegHive::kCurrentUser, kKey, &values);
  FUZZ_EXPECT(values.size() <= 3);

  const IEProxy::ProxyConfig config = IEProxy::RegProxyGet();
  IEProxy::ParseProxyServer(config.proxyServer);
  VELK::sFileManager::CRegHelper::GetRegString(L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                                               L"ProxyServer", HKEY_CURRENT_USER);
  return 0;
}
