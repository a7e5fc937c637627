// Runs DeviceControl's slow jobs (ini, registry and settings-database
// writes, application launches) one at a time on the task thread.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

class TaskQueue : public QObject {
  Q_OBJECT
 public:
  explicit TaskQueue(QObject* parent = nullptr);

 public slots:
  void addTask(QString task, QVariantList args);
};
