// Small file-system and module helpers of the SDK.
//
// Paths may be written the Windows way ("C:\ProgramData\x") or the Linux way;
// they are mapped with platform::paths::FromWindows. Results use "/".
// Failures show in the result (0 or an empty string); only GetFileVerInfo
// logs.
#pragma once

#include <string>

namespace VELK {
namespace sFileManager {

class sFileHelper {
 public:
  // 1 when the folder exists afterwards (every missing level is created),
  // 0 otherwise. A relative single name whose folder does not exist gives 0.
  static int CreateDirs(const char* path);

  // Full path of the running executable.
  static std::wstring GetExePath();

  // Full path of the module (shared library or program) holding the SDK code.
  static std::wstring GetSdkModulePath();

  // Part after the last "/" or "\" (the whole text when there is none).
  static std::wstring GetFileName(const std::wstring& path);
  // GetFileName cut before its last ".".
  static std::wstring GetFileNameNoExt(const std::wstring& path);

  // The Windows system folder in Windows form ("C:\Windows\system32"); map
  // it with platform::paths::FromWindows (its drive root is the state root).
  static std::string GetSystemDir();

  class File {
   public:
    // One string field (CompanyName, ProductName, OriginalFilename,
    // ProductVersion, LegalCopyright, FileDescription, FileVersion,
    // InternalName) of the module's version resource; empty on failure.
    static std::wstring GetFileVerInfo(const std::wstring& modulePath,
                                       const std::wstring& fieldName);
  };
};

}  // namespace sFileManager
}  // namespace VELK
