/*
 * Clears installation left-overs from disk. DeleteUpbakFiles removes the non-directory "*.upbak"
 * entries of one folder. PruneVersionFolders deletes the oldest version-named subfolders beyond a
 * kept count. Both stop listing at the first directory error, so a missing folder yields 0 or an
 * empty list, and neither stops on a failed removal.
 */
#include "Upkeeper/Upkeeper/application/Housekeeping.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "Upkeeper/LibDataCenter/src/VersionUtil.h"
#include "VELKLog/log.h"

namespace upkeeper {

namespace fs = std::filesystem;
using VELK::sDataCenter::CompareVersions;
using VELK::sDataCenter::IsDottedVersion;

int DeleteUpbakFiles(const std::string& folder) {
  int count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The name must be longer than the suffix, so an entry named just ".upbak" stays.
    if (name.size() > 6 && name.compare(name.size() - 6, 6, ".upbak") == 0 && !it->is_directory()) {
      std::error_code rm;
      if (fs::remove(it->path(), rm)) ++count;
    }
  }
  return count;
}

std::vector<std::string> PruneVersionFolders(const std::string& updateFolder, size_t keep,
                                             const std::set<std::string>& protect) {
  std::vector<std::string> versions;
  std::error_code ec;
  for (fs::directory_iterator it(updateFolder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory() || it->is_symlink()) continue;
    const std::string name = it->path().filename().string();
    if (IsDottedVersion(name)) versions.push_back(name);
  }
  std::vector<std::string> removed;
  if (versions.size() <= keep) return removed;
  std::sort(versions.begin(), versions.end(),
            [](const std::string& a, const std::string& b) {
              const int order = CompareVersions(a, b);
              // Versions that CompareVersions rates equal fall back to text order, which keeps the
              // sort order strict.
              return order != 0 ? order < 0 : a < b;
            });
  // Only the first size minus keep entries, the oldest, are candidates. With 5 versions and keep 2
  // these are indexes 0 to 2. A protected one among them is skipped, not replaced by a newer one.
  for (size_t i = 0; i + keep < versions.size(); ++i) {
    if (protect.count(versions[i])) continue;
    const std::string path = updateFolder + "/" + versions[i];
    std::error_code rm;
    const auto count = fs::remove_all(path, rm);
    // A failed removal logs 0 but the path is still reported as removed.
    LOG(INFO) << "del dir:" << path << " num:" << (rm ? 0 : count);
    removed.push_back(path);
  }
  return removed;
}

}  // namespace upkeeper
