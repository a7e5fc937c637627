/*
 * Maps Win32-style registry calls onto the platform registry store. Every operation first passes
 * its hive and key through Resolve, which applies AdjustHive and turns the HKEY into a RegHive.
 * Only the four hives HiveOf knows are accepted. Reads check that the key exists before reading
 * the value, and writes create keys as needed. Failures are logged with the Win32 code of the
 * store status and returned as an empty string or 0.
 */
#include "ROVAREV/src/file/reghelper.h"

#include "ROVAREV/src/subsystem/process/ProcessHelper.h"
#include "ROVAREV/src/subsystem/user/CurrentUser.h"
#include "VELKLog/log.h"
#include "platform/registry.h"
#include "platform/wide_text.h"

namespace VELK {
namespace sFileManager {
namespace {

using velk::platform::RegHive;
using velk::platform::RegStatus;
using velk::platform::RegStatusToWin32;
using velk::platform::Utf8ToWide;
using velk::platform::WideToUtf8;

std::string Narrow(const wchar_t* text) { return text ? WideToUtf8(text) : std::string(); }

// Any other hive handle makes Resolve fail, so the calling operation reports failure.
bool HiveOf(HKEY hive, RegHive* out) {
  if (hive == HKEY_CURRENT_USER) *out = RegHive::kCurrentUser;
  else if (hive == HKEY_LOCAL_MACHINE) *out = RegHive::kLocalMachine;
  else if (hive == HKEY_USERS) *out = RegHive::kUsers;
  else if (hive == HKEY_CLASSES_ROOT) *out = RegHive::kClassesRoot;
  else return false;
  return true;
}

// The store's hive and key path an operation works on.
bool Resolve(HKEY hive, const wchar_t* subKey, RegHive* storeHive, std::string* key) {
  // hive is Resolve's own copy, so the switch to HKEY_USERS reaches only the hive used here.
  std::wstring adjusted = CRegHelper::AdjustHive(&hive, subKey);
  *key = WideToUtf8(adjusted);
  return HiveOf(hive, storeHive);
}

}  // namespace

std::wstring CRegHelper::AdjustHive(HKEY* hive, const wchar_t* subKey) {
  // A null sub key is the empty key, that is, the hive root.
  std::wstring key = subKey ? subKey : L"";
  // Running as the system account, HKEY_CURRENT_USER with "Software\X" becomes HKEY_USERS with
  // "<sid>\Software\X".
  if (*hive == HKEY_CURRENT_USER && sSubSystem::ProcessHelper::CheckRunInSystem()) {
    *hive = HKEY_USERS;
    return Utf8ToWide(sSubSystem::CurrentUser::GetSid()) + L"\\" + key;
  }
  return key;
}

std::wstring CRegHelper::GetRegString(const wchar_t* subKey, const wchar_t* valueName,
                                      HKEY hive) {
  RegHive storeHive;
  std::string key;
  // Starts as key-not-found so an unresolvable hive logs the same status as a missing key.
  RegStatus st = RegStatus::kKeyNotFound;
  if (Resolve(hive, subKey, &storeHive, &key) && velk::platform::RegistryKeyExists(storeHive, key))
    st = RegStatus::kOk;
  if (st != RegStatus::kOk) {
    LOG(INFO) << "lpSubKey :[" << Narrow(subKey) << "], lpValueName: [" << Narrow(valueName)
              << "], lRet:[" << RegStatusToWin32(st) << "], RegOpenKeyEx err";
    return std::wstring();
  }
  velk::platform::RegValue value;
  st = velk::platform::RegistryReadValue(storeHive, key, Narrow(valueName), &value);
  if (st != RegStatus::kOk) {
    LOG(ERROR) << "lpSubKey :[" << Narrow(subKey) << "], lpValueName: [" << Narrow(valueName)
               << "], lpValue:[], dwValueLen:[0], lRet:[" << RegStatusToWin32(st)
               << "], RegQueryValueEx err";
    return std::wstring();
  }
  // Stored with or without a terminator, the text ends at the first zero.
  return Utf8ToWide(velk::platform::RegistryDataAsString(value.data));
}

BOOL CRegHelper::QueryRegDWORD(const wchar_t* subKey, const wchar_t* valueName, DWORD* value,
                               HKEY hive) {
  // Reads *value when the log line is built, so it shows the caller's prior value, or 0 when value
  // is null.
  auto fields = [&](RegStatus st) {
    return "lpSubKey :[" + Narrow(subKey) + "], lpItemName: [" + Narrow(valueName) +
           "], dwValue:[" + std::to_string(value ? *value : 0) + "], lRet:[" +
           std::to_string(RegStatusToWin32(st)) + "], ";
  };
  RegHive storeHive;
  std::string key;
  if (!Resolve(hive, subKey, &storeHive, &key) ||
      !velk::platform::RegistryKeyExists(storeHive, key)) {
    LOG(INFO) << fields(RegStatus::kKeyNotFound) << "RegOpenKeyEx err 0";
    return 0;
  }
  uint32_t data = 0;
  RegStatus st = velk::platform::RegistryReadDword(storeHive, key, Narrow(valueName), &data);
  // A null output pointer also yields 0, even when the value was read.
  if (st != RegStatus::kOk || !value) {
    // A value of another type or size is no DWORD: it fails here.
    LOG(INFO) << fields(st) << "RegQueryValueEx err 1";
    return 0;
  }
  *value = data;
  return 1;
}

BOOL CRegHelper::ModifyRegDWORD(const wchar_t* keyPath, const wchar_t* subKey,
                                const wchar_t* valueName, DWORD value, HKEY hive) {
  auto fields = [&](const char* itemSep) {
    return "lpKeyPath :[" + Narrow(keyPath) + "], lpSubKey:[" + Narrow(subKey) + "], lpItem" +
           itemSep + "[" + Narrow(valueName) + "], dwValue:[" + std::to_string(value) + "], ";
  };
  RegHive storeHive;
  std::string path;
  if (!Resolve(hive, keyPath, &storeHive, &path) ||
      velk::platform::RegistryCreateKey(storeHive, path) != RegStatus::kOk) {
    LOG(INFO) << fields(":") << "RegCreateKeyEx  err 1";
    return 0;
  }
  std::string sub = Narrow(subKey);
  // An empty or null subKey writes directly under keyPath, otherwise under keyPath\subKey. e.g.
  // "Software\A" with "B" gives "Software\A\B". subKey itself is not passed through AdjustHive.
  std::string full = sub.empty() ? path : path + "\\" + sub;
  if (velk::platform::RegistryCreateKey(storeHive, full) != RegStatus::kOk) {
    LOG(INFO) << fields(": ") << "RegCreateKeyEx err 2";
    return 0;
  }
  if (velk::platform::RegistryWriteDword(storeHive, full, Narrow(valueName), value) !=
      RegStatus::kOk) {
    LOG(INFO) << fields(": ") << "RegSetValueEx err";
    return 0;
  }
  return 1;
}

BOOL CRegHelper::SetRegString(const wchar_t* subKey, const wchar_t* valueName,
                              const std::wstring& value, HKEY hive) {
  RegHive storeHive;
  std::string key;
  // Starts as an invalid-name status so an unknown hive is logged with that code rather than as a
  // creation failure.
  RegStatus st = RegStatus::kInvalidName;
  if (Resolve(hive, subKey, &storeHive, &key)) st = velk::platform::RegistryCreateKey(storeHive, key);
  if (st != RegStatus::kOk) {
    LOG(ERROR) << "lpSubKey :[" << Narrow(subKey) << "], lpValueName: [" << Narrow(valueName)
               << "], lpValue:[" << WideToUtf8(value) << "], lRet:[" << RegStatusToWin32(st)
               << "], RegOpenKeyExW err";
    return 0;
  }
  // The byte count is that of the stored text, whatever the size of wchar_t.
  return velk::platform::RegistryWriteString(storeHive, key, Narrow(valueName),
                                             WideToUtf8(value)) == RegStatus::kOk
             ? 1
             : 0;
}

}  // namespace sFileManager
}  // namespace VELK
