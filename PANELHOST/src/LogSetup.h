// Panelhost's own log set-up: the logging library writes into the log
// folder; files of earlier runs move to the backup folder, which keeps the
// newest `keep` of this program.
#pragma once

#include <QString>

void InitLog(const QString& logFolder, const QString& backupFolder, const QString& fileName,
             int keep);
void MoveLogFile(const QString& filter, const QString& sourceFolder, const QString& targetFolder);
void ClearBackLog(const QString& filter, int keep, const QString& folder);
