// Registry helper: static reads and writes of string and DWORD values in the
// registry store (platform/registry.h). HKEY_CURRENT_USER is the store of
// the user this process runs as.
#pragma once

#include <string>

#include "platform/win_types.h"

namespace VELK {
namespace sFileManager {

class CRegHelper {
 public:
  // The string value (REG_SZ / REG_EXPAND_SZ data as text), empty on failure.
  static std::wstring GetRegString(const wchar_t* subKey, const wchar_t* valueName,
                                   HKEY hive = HKEY_CURRENT_USER);
  // TRUE and *value set when the value is a REG_DWORD; FALSE otherwise
  // (missing key or value, or a value of another type).
  static BOOL QueryRegDWORD(const wchar_t* subKey, const wchar_t* valueName, DWORD* value,
                            HKEY hive = HKEY_CURRENT_USER);
  // Writes a REG_DWORD under keyPath\subKey, creating both on the way.
  static BOOL ModifyRegDWORD(const wchar_t* keyPath, const wchar_t* subKey,
                             const wchar_t* valueName, DWORD value,
                             HKEY hive = HKEY_CURRENT_USER);
  // Writes a REG_SZ, creating the key when missing.
  static BOOL SetRegString(const wchar_t* subKey, const wchar_t* valueName,
                           const std::wstring& value, HKEY hive = HKEY_CURRENT_USER);
  // The hive and sub key an operation really works on: HKEY_CURRENT_USER of
  // the system account goes to HKEY_USERS\<console user's id>; since the
  // console user is this process's own user, that is the same store.
  static std::wstring AdjustHive(HKEY* hive, const wchar_t* subKey);
};

}  // namespace sFileManager
}  // namespace VELK
