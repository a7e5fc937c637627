// Runs DeviceControl's slow jobs (ini, registry and settings-database
// writes, application launches) one at a time, in arrival order, on the
// thread the queue lives in.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

struct Task {
  QString name;
  QVariantList args;
};

class TaskQueue : public QObject {
  Q_OBJECT
 public:
  explicit TaskQueue(QObject* parent = nullptr);
  ~TaskQueue() override;

 public slots:
  void addTask(QString task, QVariantList args);
  // The way out: runs the jobs still waiting, except application launches,
  // then ends the thread's event loop. Queued behind every job posted before
  // it, so a sign-out followed at once by Quit still clears the store.
  void finishAndQuit();

 private slots:
  void processTask();

 private:
  void runTask(const Task& task);

  QList<Task> m_tasks;
  bool m_processing = false;
};
