#include "PANELHOST/src/LogSetup.h"

#include <set>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "VELKLog/log.h"
#include "VELKLog/log_files.h"



void MoveLogFile(const QString& filter, const QString& sourceFolder, const QString& targetFolder) {
  const QDir source(sourceFolder);
  for (const QString& name : source.entryList({filter}, QDir::Files)) {
    const QString from = source.filePath(name);
    const QString to = QDir::cleanPath(QDir(targetFolder).filePath(name));
    QFile file(from);
    if (file.rename(to)) {
      LOG(INFO) << "Moved file:" << from.toStdString() << " to:" << to.toStdString();
      continue;
    }
    const QString alt =
        QDir::cleanPath(QDir(targetFolder).filePath(QFileInfo(name).baseName() + "_x.log"));
    if (file.rename(alt)) {
      LOG(INFO) << "Moved file with backup name:" << from.toStdString() << " to:" << alt.toStdString();
    } else {
      LOG(INFO) << "Failed to move file:" << from.toStdString()
                << " Error:" << file.errorString().toStdString();
    }
  }
}

void ClearBackLog(const QString& filter, int keep, const QString& folder) {
  const QDir dir(folder);
  std::set<QString> paths;
  for (const QFileInfo& fi : dir.entryInfoList({filter}, QDir::Files))
    paths.insert(fi.absoluteFilePath());
  while (paths.size() > static_cast<size_t>(keep)) {
    const QString path = *paths.begin();
    paths.erase(paths.begin());
    QFile file(path);
    if (file.remove()) {
      LOG(INFO) << "Removed old log file:" << path.toStdString();
    } else {
      LOG(INFO) << "Failed to remove file:" << path.toStdString()
                << " Error:" << file.errorString().toStdString();
    }
  }
}

void InitLog(const QString& logFolder, const QString& backupFolder, const QString& fileName,
             int keep) {
  namespace sLog = VELK::sLog;
  // Both folders are the user's alone (see VELKLog/README.md).
  sLog::files::CreatePrivateFolder(logFolder.toStdString());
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
  sLog::files::CreatePrivateFolder(backupFolder.toStdString());
  const QString filter = fileName + "*.log";
  MoveLogFile(filter, logFolder, backupFolder);
  if (keep != 0) ClearBackLog(filter, keep, backupFolder);
}
