/*
 * Keeps a first-in first-out list of named jobs and runs them one at a time. addTask appends a job
 * and, when the queue is idle, starts processTask. processTask takes the oldest job, runs it, then
 * re-posts itself through the event loop until the list is empty. m_processing marks a chain under
 * way, so a second addTask does not start another one. finishAndQuit runs the leftovers at once,
 * skipping launches.
 */
#include "PANELHOST/src/TaskQueue.h"

#include <QThread>
#include <QTimer>

#include "PANELHOST/src/FileInfo.h"
#include "PANELHOST/src/Interface.h"
#include "PANELHOST/src/ProcessManager.h"
#include "VELKLog/log.h"

TaskQueue::TaskQueue(QObject* parent) : QObject(parent) { LOG(INFO) << "TaskQueue"; }

TaskQueue::~TaskQueue() { LOG(INFO) << "~TaskQueue"; }

void TaskQueue::addTask(QString task, QVariantList args) {
  m_tasks.append(Task{task, args});
  // The first job of an idle queue runs right here, inside the caller's addTask; later ones run
  // from the posted calls.
  if (!m_processing) processTask();
}

void TaskQueue::processTask() {
  // Reached when the posted chain finds nothing left; clearing the flag lets the next addTask
  // start a new chain.
  if (m_tasks.isEmpty()) {
    m_processing = false;
    return;
  }
  m_processing = true;
  const Task task = m_tasks.takeFirst();
  LOG(INFO) << "task:" << task.name.toStdString();
  runTask(task);
  // Back to the event loop between two jobs, so jobs queued meanwhile are
  // appended before the next one is taken.
  QTimer::singleShot(0, this, &TaskQueue::processTask);
}

void TaskQueue::finishAndQuit() {
  while (!m_tasks.isEmpty()) {
    const Task task = m_tasks.takeFirst();
    // Any name beginning with "launch" is skipped, so no meeting application is opened while the
    // program exits.
    if (task.name.startsWith(QLatin1String("launch"))) {
      LOG(INFO) << "task dropped at exit:" << task.name.toStdString();
      continue;
    }
    LOG(INFO) << "task at exit:" << task.name.toStdString();
    runTask(task);
  }
  m_processing = false;
  // The loop is ended only when this runs on the queue's own thread; called from another thread,
  // the jobs still run but no thread is stopped.
  if (QThread* t = thread(); t && t == QThread::currentThread()) t->quit();
}

void TaskQueue::runTask(const Task& task) {
  const QVariantList& a = task.args;
  // Checks that at least n arguments came; with fewer, the job is logged and skipped, while extra
  // arguments are ignored.
  auto need = [&](int n) {
    if (a.size() >= n) return true;
    LOG(ERROR) << task.name.toStdString() << " needs " << n << " arguments, got " << a.size();
    return false;
  };
  const QString& n = task.name;
  // Names are compared exactly; a name matching none of the branches is still taken off the queue
  // and does nothing.
  if (n == QLatin1String("saveRegistry")) {
    // The fourth argument is optional and counts as true when absent, so a job with three
    // arguments passes true.
    if (need(3))
      FileInfo::saveRegistry(a[0].toString(), a[1].toString(), a[2], a.size() < 4 || a[3].toBool());
  } else if (n == QLatin1String("saveConfig")) {
    if (need(3)) FileInfo::saveConfig(a[0].toString(), a[1].toString(), a[2]);
  } else if (n == QLatin1String("saveDB")) {
    if (need(2)) Interface::instance()->dbManager().insert(a[0].toString(), a[1]);
  } else if (n == QLatin1String("clearDB")) {
    // Sign-out: runs after the stores queued before it, so none of them
    // brings a cleared value back.
    Interface::instance()->dbManager().clearUserData();
  } else if (n == QLatin1String("launchZoom")) {
    ProcessManager::launchZoom();
  } else if (n == QLatin1String("launchTeams")) {
    ProcessManager::launchTeams();
  } else if (n == QLatin1String("launchGoogleMeeting")) {
    ProcessManager::launchGoogleMeeting();
  }
}
