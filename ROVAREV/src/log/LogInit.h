// One-call start-up of a module's logging (see VELKLog/log.h).
#pragma once

#include <string>

namespace VELK {
namespace sLog {

class LogInit {
 public:
  virtual ~LogInit() = default;

  // Sets the module's logging up under the program name:
  //  - programName empty: the executable's file name without extension;
  //  - logFolder empty: the executable's folder; relative: taken relative to
  //    the executable's folder (the working directory is never changed);
  //  - backupFolder empty: "C:\ProgramData\velk_temp\log\" (mapped to Linux);
  //  - keepCount: files of this program kept in the backup folder (0: all).
  // When the program's single-instance event exists already (another
  // process or another module of this process started under that name) only
  // the settings are applied and this module logs to standard error only.
  // Otherwise the module's log files start, earlier files move to the
  // backup folder, the oldest beyond keepCount are deleted and the version
  // lines are written. Never throws and never ends the process.
  static void SetLogPrefix(bool alsoToStderr, const std::string& backupFolder,
                           const std::string& programName, unsigned keepCount,
                           const std::string& logFolder);
};

// Steps of SetLogPrefix, reachable for callers that move or prune on their
// own. Files that a process still writes are never moved or deleted, and a
// move never replaces an existing file.
namespace logfiles {

// Moves every file matching `pattern` in `source` (the executable's folder
// when empty) into `destination` under its own name, or under its stem +
// "_x.log" when that name is taken. Logs one line per file.
void MoveLogFile(const std::string& pattern, const std::string& source,
                 const std::string& destination);

// Deletes the files matching `pattern` in `folder`, smallest path first,
// until at most `keep` remain.
void ClearBackLog(const std::string& pattern, unsigned keep,
                  const std::string& folder);

}  // namespace logfiles
}  // namespace sLog
}  // namespace VELK
