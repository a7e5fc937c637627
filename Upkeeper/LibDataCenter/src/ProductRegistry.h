// The product key's update values, shared with Panelhost:
// HKEY_CURRENT_USER\SYSTEM\CurrentControlSet\Control\Panelhost.
#pragma once

#include <cstdint>
#include <string>

namespace VELK::sDataCenter {

// A process-wide accessor for the product key's update values. The private constructor means
// Instance() is the only way to get one.
class ProductRegistry {
 public:
  static constexpr const wchar_t* kKeyPath = L"SYSTEM\\CurrentControlSet\\Control";
  static constexpr const wchar_t* kProduct = L"Panelhost";

  static ProductRegistry& Instance();

  // A DWORD that reads as 0 when absent.
  uint32_t GetDebugMode();
  std::wstring GetVersion();
  bool SetVersion(const std::wstring& version);
  uint32_t GetCode();
  bool SetCode(uint32_t code);
  // The newer version the updater has recorded. DataCenter::InitVersionValues overwrites it
  // whenever it is not newer than the installed version.
  std::wstring GetNewVer();
  bool SetNewVer(const std::wstring& version);
  uint32_t GetNewCode();
  bool SetNewCode(uint32_t code);
  bool SetDevId(const std::wstring& id);
  std::wstring GetBiosVersion();

 private:
  ProductRegistry() = default;
  // The full key path below HKEY_CURRENT_USER.
  static std::wstring Key();
  uint32_t GetDword(const wchar_t* name);
  bool SetDword(const wchar_t* name, uint32_t value);
};

}  // namespace VELK::sDataCenter
