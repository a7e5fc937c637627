/*
 * Lists a log folder through the logging layer, keeps the files whose names carry the given prefix
 * and suffix, and either moves them to a backup folder or deletes all but the newest. MoveOldLogs
 * and PruneOldLogs both get their list from ListLogs, which pairs each path with its last-write
 * time. They hand each file to the logging layer's move or remove and print any nonzero error it
 * returns.
 */
#include "Ferrylink/src/log_files.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "VELKLog/log_files.h"

namespace ferrylink {
namespace fs = std::filesystem;

bool MatchesLogFilter(const std::string& name, const std::string& prefix,
                      const std::string& suffix) {
  // The length check keeps prefix and suffix from overlapping: with prefix "ab" and suffix "ba",
  // "aba" starts and ends right but has 3 characters, fewer than 4, so it fails.
  return name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

namespace {

struct LogFile {
  fs::path path;
  fs::file_time_type written;
};

// The plain files of `folder` that match, listed as the logging layer lists
// a log folder (no link followed below the state root).
std::vector<LogFile> ListLogs(const std::string& folder, const std::string& prefix,
                              const std::string& suffix) {
  std::vector<LogFile> files;
  for (const std::string& name : VELK::sLog::files::ListMatching(folder, "*")) {
    if (!MatchesLogFilter(name, prefix, suffix)) continue;
    const fs::path path = fs::path(folder) / name;
    std::error_code time_ec;
    // On error time_ec is set and the time is file_time_type::min(), so such a file sorts as the
    // oldest in PruneOldLogs.
    const fs::file_time_type written = fs::last_write_time(path, time_ec);
    files.push_back({path, written});
  }
  return files;
}

}  // namespace

void MoveOldLogs(const std::string& from, const std::string& to, const std::string& prefix,
                 const std::string& suffix) {
  if (!VELK::sLog::files::CreatePrivateFolder(to)) {
    printf("Failed to create destination directory: %s\n", to.c_str());
    fflush(stdout);
    return;
  }
  const std::vector<LogFile> files = ListLogs(from, prefix, suffix);
  if (files.empty()) {
    printf("No files found matching filter: %s\n", (fs::path(from) / (prefix + "*" + suffix)).c_str());
    printf("No files to move.\n");
  }
  for (const LogFile& f : files) {
    const fs::path target = fs::path(to) / f.path.filename();
    // Never over a file of the same name in the backup folder, and never a
    // file that some process still writes.
    const int error = VELK::sLog::files::MoveIfClosed(f.path.string(), target.string());
    if (error != 0) {
      printf("Failed to move %s (Error: %d)\n", f.path.c_str(), error);
    } else {
      printf("Moved: %s -> %s\n", f.path.c_str(), target.c_str());
    }
  }
  fflush(stdout);
}

void PruneOldLogs(const std::string& folder, const std::string& prefix, const std::string& suffix,
                  size_t keep) {
  std::vector<LogFile> files = ListLogs(folder, prefix, suffix);
  std::sort(files.begin(), files.end(),
            [](const LogFile& a, const LogFile& b) { return a.written > b.written; });
  // The list is sorted newest first, so indexes from keep on are the older files: with 5 files and
  // keep 2, the three oldest are removed, and keep 0 removes all.
  for (size_t i = keep; i < files.size(); ++i) {
    const int error = VELK::sLog::files::RemoveIfClosed(files[i].path.string());
    if (error != 0) {
      printf("Delete failed: %s (Error: %d)\n", files[i].path.c_str(), error);
    }
  }
  fflush(stdout);
}

}  // namespace ferrylink
