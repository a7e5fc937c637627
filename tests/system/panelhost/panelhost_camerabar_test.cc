// Panelhost with the real channel library against the simulated camera bar:
// the heartbeat brings the camera state into the camera page, and the zoom
// button drives the camera (HID commands 0x11 and 0x12).
#include <QElapsedTimer>
#include <QProcess>

#include "PANELHOST/src/DeviceControl.h"
#include "tests/system/panelhost/wirehub_window.h"

// Slots run in declaration order and share one simulator and one window: initTestCase starts the
// simulator, then Panelhost, and opens the camera page, and later slots rely on the device state
// the earlier ones reached.
class CameraBarTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir m_dir;
  QProcess m_sim;
  // Simulator output not yet split into lines; a partial last line stays here until a later read
  // completes it.
  QByteArray m_simOut;
  WirehubWindow m_w;
  QQuickWindow* m_window = nullptr;

  QQuickItem* item(const char* name) { return m_w.item(name); }
  QPoint centre(QQuickItem* it) { return testsupport::Centre(it); }
  // Reports the simulator received since the last call, as hex lines.
  QList<QByteArray> received() {
    m_simOut += m_sim.readAllStandardOutput();
    QList<QByteArray> rx;
    int nl;
    while ((nl = m_simOut.indexOf('\n')) >= 0) {
      const QByteArray line = m_simOut.left(nl).trimmed();
      // Drops the consumed line with its newline, so the next search starts at the following line.
      m_simOut.remove(0, nl + 1);
      if (line.startsWith("rx ")) rx << line.mid(3);
    }
    return rx;
  }
  // Waits for a camera command report (report id 3, the given command).
  bool waitForCommand(uint8_t command, int ms = 20000) {
    // For 0x11 this is "03" + "11" = "0311"; for 0x5 the single digit "5" is padded to "05",
    // giving "0305"; QByteArray::number writes lower-case hex digits.
    const QByteArray prefix = QByteArray("03") + QByteArray::number(command, 16).rightJustified(2, '0');
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      for (const QByteArray& r : received())
        if (r.startsWith(prefix)) return true;
      // qWait keeps the event loop running, so Panelhost can send its command while this loop
      // polls.
      QTest::qWait(50);
    }
    return false;
  }
  void simCommand(const char* line) {
    m_sim.write(QByteArray(line) + "\n");
    // Makes sure the line has reached the simulator before the caller starts waiting for its
    // effect in the window.
    m_sim.waitForBytesWritten(5000);
  }

 private slots:
  void initTestCase() {
    const QString root = m_dir.path();
    QDir(root).mkpath("sys");
    QDir(root).mkpath("dev");
    QDir(root).mkpath("global");
    qputenv("VELK_SYSFS_ROOT", (root + "/sys").toUtf8());
    qputenv("VELK_DEV_ROOT", (root + "/dev").toUtf8());
    qputenv("VELK_UEVENT_SOCKET", (root + "/uevent.sock").toUtf8());
    qputenv("VELK_GLOBAL_RUNTIME_DIR", (root + "/global").toUtf8());

    m_sim.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    m_sim.start(DEVICE_SIM_EXE, {"--kind", "camerabar"});
    QVERIFY(m_sim.waitForStarted(30000));
    QElapsedTimer t;
    t.start();
    while (!m_simOut.contains("ready") && t.elapsed() < 30000) {
      m_sim.waitForReadyRead(200);
      m_simOut += m_sim.readAllStandardOutput();
    }
    QVERIFY2(m_simOut.contains("ready"), m_sim.readAllStandardError().constData());
    // Clears the startup text so that received() only parses what comes after it.
    m_simOut.clear();

    QVERIFY(m_w.start());
    m_window = m_w.window;

    DeviceControl::instance()->setLogin(true);
    QTRY_VERIFY(item("mainPage") && item("mainPage")->isVisible());
    QTest::mouseClick(m_window, Qt::LeftButton, {}, centre(item("nav_1")));
    QTRY_VERIFY(item("cameraPage")->isVisible());
  }

  void deviceBecomesReady() {
    // The channel reports the camera bar; the heartbeat then runs.
    QTRY_VERIFY_WITH_TIMEOUT(DeviceControl::instance()->connectMode() == 1, 60000);
  }

  void heartbeatShowsCameraState() {
    QTRY_VERIFY_WITH_TIMEOUT(item("ptzPanel")->isVisible(), 60000);
    simCommand("camera off");
    QTRY_VERIFY_WITH_TIMEOUT(item("cameraOffText")->isVisible(), 60000);
    simCommand("camera on");
    QTRY_VERIFY_WITH_TIMEOUT(item("ptzPanel")->isVisible(), 60000);
  }

  void zoomButtonDrivesTheCamera() {
    QQuickItem* zoomIn = item("zoomInButton");
    QVERIFY(zoomIn && zoomIn->isVisible());
    // Discards reports from before the press, so waitForCommand sees only those the press causes.
    received();
    QTest::mousePress(m_window, Qt::LeftButton, {}, centre(zoomIn));
    QVERIFY2(waitForCommand(0x11), "no start-zoom command reached the camera bar");
    // The start command must arrive while the button is still held; only the release should bring
    // the stop command.
    QTest::mouseRelease(m_window, Qt::LeftButton, {}, centre(zoomIn));
    QVERIFY2(waitForCommand(0x12), "no stop-zoom command reached the camera bar");
  }

  void cleanupTestCase() {
    // Passes false, so the shutdown does not end Switchyard; the simulator is then asked to quit
    // and killed if it is still running after 10 s.
    m_w.stop(false);
    simCommand("quit");
    if (!m_sim.waitForFinished(10000)) m_sim.kill();
  }
};

PANELHOST_TEST_MAIN(CameraBarTest)
#include "panelhost_camerabar_test.moc"
