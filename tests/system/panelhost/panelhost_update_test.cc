// Panelhost's status loop and update control with a stand-in updater: the
// stand-in, named Upkeeper, lies in a temporary deliverables folder and
// records the arguments of every start. The versions come from the registry
// values Upkeeper keeps ("version", "newver").
#include <QElapsedTimer>
#include <QSignalSpy>

#include "PANELHOST/src/DeviceControl.h"
#include "PANELHOST/src/FileInfo.h"
#include "PANELHOST/src/ProcessManager.h"
#include "PANELHOST/tests/StandIn.h"
#include "PANELHOST/tests/TestSupport.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tests/support/qtest_support.h"

using testsupport::InstallStandIn;
using testsupport::StandInStarts;

namespace {

bool UpkeeperRuns() {
  std::vector<velk::platform::ProcessEntry> all;
  velk::platform::ListProcesses(&all);
  for (const auto& p : all)
    if (p.uid == geteuid() && velk::platform::ProcessNameMatches(p.exe_name, "Upkeeper"))
      return true;
  return false;
}

void SetVersions(const QString& version, const QString& newver) {
  FileInfo::saveRegistry(DeviceControl::kRegistryKey, "version", version);
  FileInfo::saveRegistry(DeviceControl::kRegistryKey, "newver", newver);
}

int Count(const QSignalSpy& spy, bool value) {
  int n = 0;
  for (const auto& args : spy)
    if (args.at(0).toBool() == value) ++n;
  return n;
}

}  // namespace

class UpdateTest : public QObject {
  Q_OBJECT
  QTemporaryDir m_dir;
  QString m_upkeeper;
  DeviceControl* dc = nullptr;

 private slots:
  // Panelhost ends every "Upkeeper" of the user when an update starts: the
  // test runs only in a PID namespace of its own.
  void initTestCase() {
    if (!velk_test::InOwnPidNamespace()) VELK_QSKIP_OR_FAIL(velk_test::kNeedsOwnPidNamespace);
    const QString deliverables = m_dir.path() + "/deliverables";
    m_upkeeper = InstallStandIn(deliverables, "Upkeeper");
    ProcessManager::setApplicationDir(deliverables);
    ProcessManager::killProcess("Upkeeper");
    QTRY_VERIFY(!UpkeeperRuns());
    qputenv("VELK_SYSFS_ROOT", (m_dir.path() + "/sys").toUtf8());
    dc = DeviceControl::instance();
  }

  void cleanupTestCase() {
    if (dc) dc->shutdown(false);
    if (velk_test::InOwnPidNamespace()) ProcessManager::killProcess("Upkeeper");
  }

  // The first pass finds no updater and starts it in background mode.
  void keepAliveStartsTheUpdater() {
    QTRY_COMPARE_WITH_TIMEOUT(StandInStarts(m_upkeeper).size(), 1, 30000);
    QCOMPARE(StandInStarts(m_upkeeper).at(0), (QStringList{"", ""}));
    QTRY_VERIFY(UpkeeperRuns());
    // Running: the later keep-alive passes start nothing.
    QTest::qWait(2500);
    QCOMPARE(StandInStarts(m_upkeeper).size(), 1);
  }

  void updateOfferInstallAndComplete() {
    QSignalSpy offer(dc, &DeviceControl::hasNewVersion);
    QSignalSpy completed(dc, &DeviceControl::updateCompleted);
    SetVersions("1.1.2", "1.1.3");
    QTRY_VERIFY_WITH_TIMEOUT(Count(offer, true) >= 2, 30000);  // offered on every pass
    QVERIFY(dc->checkUpdate());

    // Pressed twice: one installation.
    QElapsedTimer clock;
    clock.start();
    dc->startUpdate();
    dc->startUpdate();
    QTRY_VERIFY_WITH_TIMEOUT(!UpkeeperRuns(), 30000);  // the background updater is ended
    QTRY_COMPARE_WITH_TIMEOUT(StandInStarts(m_upkeeper).size(), 2, 30000);
    offer.clear();
    QVERIFY(clock.elapsed() >= 2900);  // started after the pause
    const QString self = QString::fromStdString(platform::paths::ExecutablePath());
    QCOMPARE(StandInStarts(m_upkeeper).at(1), (QStringList{"update", self}));
    QTest::qWait(2000);
    QCOMPARE(StandInStarts(m_upkeeper).size(), 2);
    QCOMPARE(Count(offer, true), 0);  // no offer while installing

    // The installer records the new version: completed on every pass.
    SetVersions("1.1.3", "1.1.3");
    QTRY_VERIFY_WITH_TIMEOUT(completed.count() >= 2, 30000);
    QVERIFY(Count(offer, false) >= 1);
  }

  // Giving up ends the installer; the next keep-alive pass brings the
  // background updater back.
  void timeoutReturnsToBackground() {
    QSignalSpy completed(dc, &DeviceControl::updateCompleted);
    dc->updateTimeout();
    QTRY_COMPARE_WITH_TIMEOUT(StandInStarts(m_upkeeper).size(), 3, 30000);
    QCOMPARE(StandInStarts(m_upkeeper).at(2), (QStringList{"", ""}));
    completed.clear();
    QTest::qWait(1000);
    QCOMPARE(completed.count(), 0);  // no update runs any more

    // A new version is offered again; a second installation can start.
    QSignalSpy offer(dc, &DeviceControl::hasNewVersion);
    SetVersions("1.1.3", "1.1.4");
    QTRY_VERIFY_WITH_TIMEOUT(Count(offer, true) >= 1, 30000);
    dc->startUpdate();
    QTRY_COMPARE_WITH_TIMEOUT(StandInStarts(m_upkeeper).size(), 4, 30000);
    QCOMPARE(StandInStarts(m_upkeeper).at(3).value(0), QString("update"));
  }

  // Shutdown stops the loop within a pass and joins it.
  void shutdownJoinsTheLoop() {
    dc->updateTimeout();
    dc->shutdown(false);
    dc = nullptr;
    const int starts = StandInStarts(m_upkeeper).size();
    ProcessManager::killProcess("Upkeeper");
    QTest::qWait(1500);
    QCOMPARE(StandInStarts(m_upkeeper).size(), starts);  // nothing restarts it
  }
};

PANELHOST_TEST_MAIN(UpdateTest)
#include "panelhost_update_test.moc"
