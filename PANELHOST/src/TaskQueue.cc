#include "PANELHOST/src/TaskQueue.h"

#include "PANELHOST/src/FileInfo.h"
#include "PANELHOST/src/Interface.h"
#include "VELKLog/log.h"

TaskQueue::TaskQueue(QObject* parent) : QObject(parent) {}

void TaskQueue::addTask(QString task, QVariantList args) {
  LOG(INFO) << "task:" << task.toStdString() << ", args:" << args.size();
  if (task == QLatin1String("saveConfig") && args.size() == 3) {
    FileInfo::saveConfig(args[0].toString(), args[1].toString(), args[2]);
  } else if (task == QLatin1String("saveRegistry") && args.size() == 3) {
    FileInfo::saveRegistry(args[0].toString(), args[1].toString(), args[2]);
  } else if (task == QLatin1String("saveDB") && args.size() == 2) {
    Interface::instance()->dbManager().save(args[0].toString(), args[1].toString());
  } else {
    LOG(WARNING) << "task not handled:" << task.toStdString();
  }
}
