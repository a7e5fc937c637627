/*
 * Starts a module's logging under a program name. SetLogPrefix resolves the name and the log
 * folder, creates the folder, and then branches on whether a named event for that name exists. If
 * it does, only the flags, outputs and backup folder are set. If not, logging is initialized,
 * earlier name*.log files move to the backup folder, the oldest beyond keepCount are pruned and
 * the version lines are written. The logfiles functions carry out the move and prune steps.
 */
#include "ROVAREV/src/log/LogInit.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "ROVAREV/src/file/FileHelper.h"
#include "VELKLog/log.h"
#include "VELKLog/log_files.h"
#include "platform/named_event.h"
#include "platform/paths.h"
#include "platform/wide_text.h"

namespace VELK {
namespace sLog {
namespace {

constexpr char kDefaultBackupDir[] = "C:\\ProgramData\\velk_temp\\log\\";
constexpr char kMoveTag[] = "`anonymous-namespace'::MoveLogFile";
constexpr char kClearFunction[] = "`anonymous-namespace'::ClearBackLog";
constexpr char kVersionFunction[] = "`anonymous-namespace'::LogVersion";
constexpr char kFailureWriter[] = "`anonymous-namespace'::FailureWriter";

// Called on both paths, so a module started under an existing name gets the same flags as the
// first one.
void ApplyFlags(bool alsoToStderr) {
  LogFlags& f = Flags();
  f.logbufsecs = 0;
  f.logtostderr = false;
  f.alsologtostderr = alsoToStderr;
  f.max_log_size = 8;
  f.stop_logging_if_full_disk = true;
  f.colorlogtostderr = true;
}

// Standard error takes INFO and above when alsoToStderr is set, otherwise WARNING and above.
void ApplyOutputs(bool alsoToStderr, const std::string& base, int writerLine) {
  SetStderrLogging(alsoToStderr ? google::GLOG_INFO : google::GLOG_WARNING);
  SetLogDestination(google::GLOG_INFO, base);
  SetLogFilenameExtension(".log");
  InstallFailureSignalHandler(kFailureWriter, writerLine);
}

// Every line is written at WARNING, which passes either stderr threshold that ApplyOutputs can
// set.
void LogVersion() {
  using sFileManager::sFileHelper;
  const std::wstring module = sFileHelper::GetSdkModulePath();
  VELK_LOG_AT(WARNING, kVersionFunction, 164) << "[SDK Version]:" << "1.0.0.0";
  VELK_LOG_AT(WARNING, kVersionFunction, 165) << "build date:" << __DATE__ " " __TIME__;
  static const char* const kFields[] = {"CompanyName",    "ProductName",    "OriginalFilename",
                                        "ProductVersion", "LegalCopyright", "FileDescription",
                                        "FileVersion",    "InternalName"};
  int line = 166;
  for (const char* field : kFields) {
    const std::wstring value = sFileHelper::File::GetFileVerInfo(
        module, velk::platform::Utf8ToWide(field));
    VELK_LOG_AT(WARNING, kVersionFunction, line++)
        << field << ": " << velk::platform::WideToUtf8(value);
  }
}

// The executable's file name without its extension.
std::string ExeProgramName() {
  const std::string exe = platform::paths::ExecutablePath();
  // With no slash, npos + 1 wraps to 0 and the whole path is kept; only the last extension is cut,
  // so /opt/app/tool.v2.bin gives tool.v2.
  std::string name = exe.substr(exe.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (!name.empty() && dot != std::string::npos) name.resize(dot);
  return name;
}

// A relative parameter is joined to exeDir, not to the working directory: exeDir /opt/app and
// logs/../out/ normalize to /opt/app/out/, then the trailing slashes are dropped, though a lone /
// is kept.
std::string ResolveLogFolder(const std::string& param, const std::string& exeDir) {
  if (param.empty()) return exeDir;
  std::filesystem::path p(platform::paths::FromWindows(param));
  if (p.is_relative()) p = std::filesystem::path(exeDir) / p;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

namespace logfiles {

void MoveLogFile(const std::string& pattern, const std::string& source,
                 const std::string& destination) {
  const std::string src = source.empty() ? platform::paths::ExecutableDir()
                                         : platform::paths::FromWindows(source);
  const std::string dst = platform::paths::FromWindows(destination);
  if (files::SameFolder(src, dst)) return;  // nothing to move, and no "_x" renames
  for (const std::string& name : files::ListMatching(src, pattern)) {
    const std::string from = platform::paths::Join(src, name);
    // A nonzero result is a failed move; the file is then tried once more in dst under Stem(name)
    // + _x.log.
    const int first = files::MoveIfClosed(from, platform::paths::Join(dst, name));
    int lastError = first;
    if (first != 0) {
      const std::string second = platform::paths::Join(dst, files::Stem(name) + "_x.log");
      const int rc = files::MoveIfClosed(from, second);
      if (rc != 0) {
        lastError = rc;
        wlogI(kMoveTag, "OLD FILE:[%s] NEW FILE:[%s],ret:[%d],lasterror:[%d]", name.c_str(),
              second.c_str(), -1, rc);
      }
    }
    // ret reflects the first attempt only; lasterror is the second attempt's code when that
    // attempt also failed, otherwise the first attempt's code.
    wlogI(kMoveTag, "FILE:[%s],ret:[%d],lasterror:[%d]", name.c_str(), first == 0 ? 0 : -1,
          lastError);
  }
}

void ClearBackLog(const std::string& pattern, unsigned keep, const std::string& folder) {
  const std::string dir = platform::paths::FromWindows(folder);
  // Each (path, code) pair from PruneOldest is logged as an error with the code's strerror text.
  for (const auto& [path, rc] : files::PruneOldest(dir, pattern, keep))
    VELK_LOG_AT(ERROR, kClearFunction, 153) << strerror(rc) << " [" << path << "]";
}

}  // namespace logfiles

void LogInit::SetLogPrefix(bool alsoToStderr, const std::string& backupFolder,
                           const std::string& programName, unsigned keepCount,
                           const std::string& logFolder) {
  try {
    const std::string exeDir = platform::paths::ExecutableDir();
    const std::string name = programName.empty() ? ExeProgramName() : programName;
    std::string folder = exeDir;
    // A log folder that cannot be resolved falls back to the executable's folder instead of
    // abandoning set-up.
    try {
      folder = ResolveLogFolder(logFolder, exeDir);
    } catch (...) {
      folder = exeDir;
    }
    files::CreatePrivateFolder(folder);
    const std::string base = platform::paths::Join(folder, name);

    // This path moves and prunes nothing and ignores keepCount.
    if (platform::NamedEvent::Exists(name)) {
      // Started under this name already: settings only, standard error only.
      ApplyOutputs(alsoToStderr, base, 268);
      ApplyFlags(alsoToStderr);
      ApplyEncryptSwitchFromFile();
      // Here an empty backupFolder leaves log_backup_dir empty; only the other path falls back to
      // kDefaultBackupDir.
      const std::string backup =
          backupFolder.empty() ? std::string() : platform::paths::FromWindows(backupFolder);
      if (!backup.empty()) files::CreatePrivateFolder(backup);
      Flags().log_backup_dir = backup;
      return;
    }

    ApplyFlags(alsoToStderr);
    Flags().backup_keep = keepCount;
    const std::string backup = platform::paths::FromWindows(
        backupFolder.empty() ? std::string(kDefaultBackupDir) : backupFolder);
    Flags().log_backup_dir = backup;
    files::CreatePrivateFolder(backup);
    InitGoogleLogging(name.c_str());
    ApplyOutputs(alsoToStderr, base, 253);
    const std::string pattern = name + "*.log";
    // Runs after logging has started, so its per-file lines land in the new log.
    logfiles::MoveLogFile(pattern, folder, backup);
    // A keepCount of 0 skips pruning, so every file in the backup folder stays.
    if (keepCount != 0) logfiles::ClearBackLog(pattern, keepCount, backup);
    LogVersion();
  } catch (...) {
    // The log set-up never takes its program down.
  }
}

}  // namespace sLog
}  // namespace VELK
