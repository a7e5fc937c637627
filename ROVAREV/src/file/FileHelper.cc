/*
 * Implements the file helpers by mapping Windows-style paths through platform::paths and
 * converting between UTF-8 and wide text. CreateDirs takes one of two routes: below the state root
 * it hands the path to OpenFolder, and elsewhere CreateDirsMapped recurses parent-first and
 * creates each missing level. GetFileVerInfo parses the module's version note and looks a field up
 * by its UTF-8 name.
 */
#include "ROVAREV/src/file/FileHelper.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "VELKLog/log.h"
#include "platform/paths.h"
#include "platform/version_note.h"
#include "platform/wide_text.h"

namespace VELK {
namespace sFileManager {
namespace {

// The SDK's name literal: the module that holds it holds the SDK code.
const char kSdkName[] = "ROVAREV";

bool Exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// Returns 1 when the folder exists afterwards, with parents created before the path itself. e.g.
// "/a/b/" is trimmed to "/a/b", "/a" is made first, then "/a/b/".
int CreateDirsMapped(const std::string& path) {
  if (path.empty()) return 0;
  if (path == "/" || Exists(path)) return 1;
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  size_t slash = parent.rfind('/');
  parent = slash == std::string::npos ? std::string() : parent.substr(0, slash == 0 ? 1 : slash);
  // Stops the recursion when the derived parent is the path itself, ignoring case.
  if (strcasecmp(parent.c_str(), path.c_str()) == 0) return 0;
  // A relative single name such as "logs" has the empty parent, which yields 0, so it only
  // succeeds when it already exists.
  if (!CreateDirsMapped(parent)) return 0;
  // EEXIST counts as success, so a folder created between the Exists check and mkdir still yields
  // 1.
  if (mkdir(path.c_str(), 0775) == 0 || errno == EEXIST) return 1;
  return 0;
}

}  // namespace

int sFileHelper::CreateDirs(const char* path) {
  if (!path || !*path) return 0;
  const std::string mapped = platform::paths::FromWindows(path);
  if (!platform::paths::UnderRoot(mapped)) return CreateDirsMapped(mapped);
  // Below the state root: made from the checked root, no link followed.
  const int fd = platform::paths::OpenFolder(mapped, true, 0775, 0775);
  // The descriptor only shows that the folder exists, so it is closed at once.
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

std::wstring sFileHelper::GetExePath() {
  return velk::platform::Utf8ToWide(platform::paths::ExecutablePath());
}

std::wstring sFileHelper::GetSdkModulePath() {
  return velk::platform::Utf8ToWide(platform::paths::ModulePathOf(kSdkName));
}

std::wstring sFileHelper::GetFileName(const std::wstring& path) {
  // Forward slashes become backslashes first so both separators split the name, e.g. "a/b\c.txt"
  // gives "c.txt".
  std::wstring p = path;
  for (wchar_t& c : p)
    if (c == L'/') c = L'\\';
  size_t slash = p.rfind(L'\\');
  return slash == std::wstring::npos ? p : p.substr(slash + 1);
}

std::wstring sFileHelper::GetFileNameNoExt(const std::wstring& path) {
  std::wstring name = GetFileName(path);
  size_t dot = name.rfind(L'.');
  // Only the last dot is cut: "x.tar.gz" gives "x.tar", and a name without a dot is returned
  // whole.
  if (!name.empty() && dot != std::wstring::npos) name.resize(dot);
  return name;
}

std::string sFileHelper::GetSystemDir() { return "C:\\Windows\\system32"; }

std::wstring sFileHelper::File::GetFileVerInfo(const std::wstring& modulePath,
                                               const std::wstring& fieldName) {
  if (modulePath.empty() || fieldName.empty()) {
    LOG(ERROR) << "param failed!";
    return {};
  }
  const std::string path =
      platform::paths::FromWindows(velk::platform::WideToUtf8(modulePath));
  auto note = platform::ReadVersionNote(path);
  if (!note) {
    LOG(ERROR) << "dwDataSize:" << 0;
    return {};
  }
  auto it = note->strings.find(velk::platform::WideToUtf8(fieldName));
  if (it == note->strings.end()) return {};
  return velk::platform::Utf8ToWide(it->second);
}

}  // namespace sFileManager
}  // namespace VELK
