/*
 * Reads and writes the product's update values under one key of the current-user registry hive
 * through CRegHelper. The firmware version comes from the machine hive or, failing that, from the
 * DMI file. The object holds no state: each call goes to the registry, so a value written by
 * another process is seen on the next read.
 */
#include "Upkeeper/LibDataCenter/src/ProductRegistry.h"

#include <fstream>

#include "ROVAREV/src/file/reghelper.h"

namespace VELK::sDataCenter {

using VELK::sFileManager::CRegHelper;

ProductRegistry& ProductRegistry::Instance() {
  static ProductRegistry instance;
  return instance;
}

// Joins the two constants with one backslash, giving kKeyPath, a backslash, then kProduct.
std::wstring ProductRegistry::Key() { return std::wstring(kKeyPath) + L"\\" + kProduct; }

uint32_t ProductRegistry::GetDword(const wchar_t* name) {
  DWORD value = 0;
  // A failed query yields 0, the same value as a stored zero.
  if (!CRegHelper::QueryRegDWORD(Key().c_str(), name, &value, HKEY_CURRENT_USER)) return 0;
  return value;
}

bool ProductRegistry::SetDword(const wchar_t* name, uint32_t value) {
  // Unlike the string setters, which pass the joined Key(), this one passes the parent path and
  // the product name separately to ModifyRegDWORD.
  return CRegHelper::ModifyRegDWORD(kKeyPath, kProduct, name, value, HKEY_CURRENT_USER) != 0;
}

uint32_t ProductRegistry::GetDebugMode() { return GetDword(L"debug_mode"); }
std::wstring ProductRegistry::GetVersion() { return CRegHelper::GetRegString(Key().c_str(), L"version", HKEY_CURRENT_USER); }
bool ProductRegistry::SetVersion(const std::wstring& v) {
  return CRegHelper::SetRegString(Key().c_str(), L"version", v, HKEY_CURRENT_USER) != 0;
}
uint32_t ProductRegistry::GetCode() { return GetDword(L"code"); }
bool ProductRegistry::SetCode(uint32_t code) { return SetDword(L"code", code); }
std::wstring ProductRegistry::GetNewVer() { return CRegHelper::GetRegString(Key().c_str(), L"newver", HKEY_CURRENT_USER); }
bool ProductRegistry::SetNewVer(const std::wstring& v) {
  return CRegHelper::SetRegString(Key().c_str(), L"newver", v, HKEY_CURRENT_USER) != 0;
}
uint32_t ProductRegistry::GetNewCode() { return GetDword(L"newcode"); }
bool ProductRegistry::SetNewCode(uint32_t code) { return SetDword(L"newcode", code); }
bool ProductRegistry::SetDevId(const std::wstring& id) {
  return CRegHelper::SetRegString(Key().c_str(), L"dev_id", id, HKEY_CURRENT_USER) != 0;
}

std::wstring ProductRegistry::GetBiosVersion() {
  std::wstring value = CRegHelper::GetRegString(L"SYSTEM\\CurrentControlSet\\Control\\SystemInformation",
                                                L"BIOSVersion", HKEY_LOCAL_MACHINE);
  // Only an empty result from the machine hive leads to the DMI fallback.
  if (!value.empty()) return value;
  // On Linux the firmware reports its version through DMI.
  std::ifstream in("/sys/class/dmi/id/bios_version");
  std::string line;
  std::getline(in, line);
  // Widens each byte on its own, which maps ASCII text one-to-one.
  return std::wstring(line.begin(), line.end());
}

}  // namespace VELK::sDataCenter
