/*
 * Sets up logging at start-up and clears away earlier runs' files. InitLog creates the log folder,
 * points the logging library at it and sets its flags. It then moves each file matching
 * "<fileName>*.log" into the backup folder (MoveLogFile) and trims that folder (ClearBackLog).
 * Moves and removals report an error number that is logged through strerror, so a failed move or
 * removal never stops start-up.
 */
#include "PANELHOST/src/LogSetup.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "VELKLog/log.h"
#include "VELKLog/log_files.h"



// Both use the logging layer's moves and deletions: never over a file that
// exists, never a file that a process still writes, and no link followed
// below the state root.
void MoveLogFile(const QString& filter, const QString& sourceFolder, const QString& targetFolder) {
  namespace files = VELK::sLog::files;
  std::vector<std::string> names = files::ListMatching(sourceFolder.toStdString(), filter.toStdString());
  // Sorting fixes the order of the moves, so name order decides which file gets the backup name
  // when several clash on it.
  std::sort(names.begin(), names.end());
  for (const std::string& file : names) {
    const QString name = QString::fromStdString(file);
    const QString from = QDir(sourceFolder).filePath(name);
    const QString to = QDir::cleanPath(QDir(targetFolder).filePath(name));
    if (files::MoveIfClosed(from.toStdString(), to.toStdString()) == 0) {
      LOG(INFO) << "Moved file:" << from.toStdString() << " to:" << to.toStdString();
      continue;
    }
    // Second try under baseName plus "_x.log": "panel.7.log" becomes "panel_x.log". baseName stops
    // at the first dot, so files sharing that prefix all ask for the same backup name.
    const QString alt =
        QDir::cleanPath(QDir(targetFolder).filePath(QFileInfo(name).baseName() + "_x.log"));
    if (const int error = files::MoveIfClosed(from.toStdString(), alt.toStdString()); error == 0) {
      LOG(INFO) << "Moved file with backup name:" << from.toStdString() << " to:" << alt.toStdString();
    } else {
      LOG(INFO) << "Failed to move file:" << from.toStdString() << " Error:" << strerror(error);
    }
  }
}

void ClearBackLog(const QString& filter, int keep, const QString& folder) {
  namespace files = VELK::sLog::files;
  // The set holds each absolute path once, in QString order, so the first entries are the smallest
  // names.
  std::set<QString> paths;
  for (const std::string& name : files::ListMatching(folder.toStdString(), filter.toStdString()))
    paths.insert(QDir(folder).absoluteFilePath(QString::fromStdString(name)));
  // With 5 matches and keep 3, the two first in order are tried. A failed removal still leaves the
  // set, so more than keep files can remain. A negative keep converts to a huge size and removes
  // nothing.
  while (paths.size() > static_cast<size_t>(keep)) {
    const QString path = *paths.begin();
    paths.erase(paths.begin());
    if (const int error = files::RemoveIfClosed(path.toStdString()); error == 0) {
      LOG(INFO) << "Removed old log file:" << path.toStdString();
    } else {
      LOG(INFO) << "Failed to remove file:" << path.toStdString() << " Error:" << strerror(error);
    }
  }
}

void InitLog(const QString& logFolder, const QString& backupFolder, const QString& fileName,
             int keep) {
  namespace sLog = VELK::sLog;
  // Both folders are the user's alone (see VELKLog/README.md).
  sLog::files::CreatePrivateFolder(logFolder.toStdString());
  // The folder exists before logging starts, since the destination lies inside it.
  sLog::InitGoogleLogging(fileName.toStdString().c_str());
  sLog::SetLogDestination(google::GLOG_INFO, QDir(logFolder).filePath(fileName).toStdString());
  sLog::SetLogFilenameExtension(".log");
  // Crash-handler output lands in the log file as ERROR lines.
  sLog::InstallFailureSignalHandler();
  sLog::LogFlags& flags = sLog::Flags();
  flags.logbufsecs = 0;
  flags.logtostderr = false;
  flags.alsologtostderr = true;
  flags.colorlogtostderr = true;
  flags.max_log_size = 8;
  flags.stop_logging_if_full_disk = true;
  flags.log_backup_dir = backupFolder.toStdString();
  flags.backup_keep = static_cast<uint32_t>(keep);
  // The backup folder is created before anything is moved into it.
  sLog::files::CreatePrivateFolder(backupFolder.toStdString());
  const QString filter = fileName + "*.log";
  MoveLogFile(filter, logFolder, backupFolder);
  // A keep of 0 skips trimming, so the backup folder then keeps every file.
  if (keep != 0) ClearBackLog(filter, keep, backupFolder);
}
