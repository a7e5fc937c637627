// A whole Panelhost, in-process over the real libWirehub.so, driven through
// its window inside the composition of scripts/start-system: sign-in at the
// account service, the camera bar's set-up with the stream and the pointer
// relay (when the network part runs), the meetings page walking through the
// bar's microphone, speaker and camera, the camera control and settings
// pages, and last the update that the background Upkeeper fetched. The
// update ends this process: it runs as <prefix>/Panelhost, and Upkeeper ends
// every Panelhost before its package script installs the new one and starts
// it again.
//
//   panelhost_system_driver                 the drive (run as <prefix>/Panelhost)
//   panelhost_system_driver --check-update  after the drive ended: the package
//                                           was served, the registry store and
//                                           the restarted Panelhost have the
//                                           new version
//
// Environment: what start-system gives its command (VELK_RUN_DIR,
// VELK_RUN_PREFIX, VELK_RUN_NETWORK, VELK_DEMO_USER, VELK_DEMO_PASSWORD,
// VELK_RUN_NEW_VERSION, DISPLAY, ...), plus VELK_WHOLE_SHOTS (folder of the
// screenshots) and VELK_WHOLE_MARKER (written before "Update Now").
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>
#include <QSet>
#include <QUrlQuery>
#include <QtTest>

#include "PANELHOST/src/DeviceControl.h"
#include "PANELHOST/src/FileInfo.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/version_note.h"
#include "tests/system/panelhost/wirehub_window.h"

namespace {

constexpr int kLongMs = 120000;  // generous: the machine may be busy

QString Env(const char* name) { return qEnvironmentVariable(name); }
QString RunFile(const QString& name) { return Env("VELK_RUN_DIR") + "/" + name; }

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// One JSON object per line (the peers' request logs).
QList<QJsonObject> JsonLines(const QString& path) {
  QList<QJsonObject> out;
  for (const QByteArray& line : ReadAll(path).split('\n'))
    if (!line.trimmed().isEmpty()) out << QJsonDocument::fromJson(line).object();
  return out;
}

// "a.b.c" of the update peer against "a.b.c" or "a.b.c.d".
bool SameVersion(const QString& have, const QString& want) {
  return !want.isEmpty() && (have == want || have.startsWith(want + "."));
}

// Distinct colours on a grid over `area` of the picture: a uniform picture
// (nothing drawn, a black frame) has one or two.
int DistinctColours(const QImage& img, QRect area = {}) {
  if (area.isNull()) area = img.rect();
  area &= img.rect();
  QSet<QRgb> seen;
  for (int gy = 0; gy < 24; ++gy)
    for (int gx = 0; gx < 32; ++gx)
      seen << img.pixel(area.x() + area.width() * (2 * gx + 1) / 64, area.y() + area.height() * (2 * gy + 1) / 48);
  return int(seen.size());
}

// Saves the picture as <VELK_WHOLE_SHOTS>/NN-name.png, numbered on from
// the pictures already there (the check runs after the drive).
void SavePicture(const QImage& img, const QString& name) {
  const QString dir = Env("VELK_WHOLE_SHOTS");
  if (dir.isEmpty()) return;
  QDir().mkpath(dir);
  static int number = int(QDir(dir).entryList({"*.png"}, QDir::Files).size());
  const QString path = QDir(dir).filePath(QString("%1-%2.png").arg(++number, 2, 10, QChar('0')).arg(name));
  QVERIFY2(!img.isNull() && img.save(path), qPrintable(path));
}

}  // namespace

class WholeSystemDrive : public QObject {
  Q_OBJECT

 private:
  WirehubWindow m_w;
  QQuickWindow* m_window = nullptr;
  QQuickItem* m_meetings = nullptr;
  bool m_network = false;
  bool m_stepFailed = false;  // a step failed: the update is not started
  DeviceControl* dc() { return DeviceControl::instance(); }

  QQuickItem* item(const char* name, QQuickWindow* w = nullptr) { return m_w.item(name, w); }
  bool shown(const char* name) {
    QQuickItem* it = item(name);
    return it && it->isVisible();
  }
  void click(const char* name) {
    QQuickItem* it = item(name);
    QVERIFY2(it && it->isVisible(), name);
    QTest::mouseClick(m_window, Qt::LeftButton, {}, testsupport::Centre(it));
  }
  void shot(const QString& name, QQuickWindow* w = nullptr) {
    QTest::qWait(300);  // let animations settle
    SavePicture((w ? w : m_window)->grabWindow(), name);
  }
  int meetingsPage() { return m_meetings->property("subPage").toInt(); }
  QString status() { return m_meetings->property("statusText").toString(); }
  QQuickWindow* monitor() {
    return qobject_cast<QQuickWindow*>(m_window->property("monitorWindow").value<QObject*>());
  }
  void showSettingsTab(int tab) {
    item("mainPage")->setProperty("currentPage", 3);
    QTRY_VERIFY(shown("settingsPage"));
    click(QString("settingsTab_%1").arg(tab).toUtf8());
  }
  // Camera bar reports of that command the simulator has received.
  int simCommands(uint8_t command) {
    const QByteArray prefix = "rx 03" + QByteArray::number(command, 16).rightJustified(2, '0');
    int n = 0;
    for (const QByteArray& line : ReadAll(RunFile("sim.out")).split('\n'))
      if (line.trimmed().startsWith(prefix)) ++n;
    return n;
  }
  // Messages of the pointer type (0) the bridge peer received:
  // "MSG <ms> <seq> <type> <mac> <length> <body>".
  int bridgePointerMessages() {
    int n = 0;
    for (const QByteArray& line : ReadAll(RunFile("bridge.out")).split('\n')) {
      const QList<QByteArray> w = line.simplified().split(' ');
      if (w.size() > 3 && w[0] == "MSG" && w[3] == "0") ++n;
    }
    return n;
  }
  // A command line to the simulated bar, when the composition gave it an
  // input (a FIFO).
  bool simCommand(const QByteArray& line) {
    const int fd = open(RunFile("sim.in").toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const QByteArray text = line + "\n";
    const bool ok = write(fd, text.constData(), size_t(text.size())) == text.size();
    close(fd);
    return ok;
  }

 private slots:
  void initTestCase() {
    for (const char* name : {"VELK_RUN_DIR", "VELK_RUN_PREFIX", "VELK_DEMO_USER", "VELK_DEMO_PASSWORD",
                             "VELK_RUN_NEW_VERSION", "VELK_WHOLE_MARKER", "VELK_SYSFS_ROOT"})
      QVERIFY2(!Env(name).isEmpty(), name);
    m_network = Env("VELK_RUN_NETWORK") == "1";
    // The update restarts the executable of this process: it must be the
    // installed one.
    QCOMPARE(QFileInfo(QString::fromStdString(platform::paths::ExecutablePath())).canonicalFilePath(),
             QFileInfo(Env("VELK_RUN_PREFIX") + "/Panelhost").canonicalFilePath());

    QVERIFY(m_w.start());
    m_window = m_w.window;
    m_meetings = item("meetingsPage");
    QVERIFY(m_meetings);
    // The channel library took SIGTERM for its crash report: a stop of the
    // composition ends the drive at once instead.
    signal(SIGTERM, SIG_DFL);
  }

  // QTest goes on after a failed step; the update ends this process, which
  // would hide the failure, so it only runs after steps that all passed.
  void cleanup() { m_stepFailed = m_stepFailed || QTest::currentTestFailed(); }

  void signIn() {
    if (dc()->login()) dc()->setLogin(false);  // a sign-in kept from an earlier run
    QTRY_VERIFY(shown("loginPage"));
    shot("login");
    const QString user = Env("VELK_DEMO_USER");
    item("signInEmail")->setProperty("text", user);
    item("signInPassword")->setProperty("text", Env("VELK_DEMO_PASSWORD"));
    shot("login-filled");
    click("signInButton");
    QTRY_VERIFY_WITH_TIMEOUT(dc()->login(), 60000);
    QTRY_VERIFY(shown("mainPage"));
    QCOMPARE(dc()->email(), user);
    // The sign-in reached the account service, with the demo user's name.
    bool seen = false;
    for (const QJsonObject& r : JsonLines(RunFile("account/requests.log"))) {
      const QUrlQuery q(r["query"].toString());
      const QByteArray name = QByteArray::fromBase64(q.queryItemValue("username").toLatin1(),
                                                     QByteArray::Base64UrlEncoding);
      seen = seen || (r["method"] == "POST" && r["path"] == "/nc/auth/login" && name == user.toUtf8());
    }
    QVERIFY2(seen, "no sign-in of the demo user in the account service's request log");
    shot("signed-in");
  }

  // The bar starts in its set-up: "Start Setup" opens the monitor window,
  // which shows the bar's stream (relayed by Switchyard's Streamlet), and a
  // press on the picture reaches the bar's bridge through Ferrylink.
  void barSetupAndMonitor() {
    if (!m_network)
      QSKIP(qPrintable("the composition runs without its network part: " + Env("VELK_RUN_NETWORK_OFF")));
    item("mainPage")->setProperty("currentPage", 0);
    QTRY_VERIFY_WITH_TIMEOUT(dc()->connectMode() == 2, kLongMs);
    QTRY_COMPARE(meetingsPage(), 4);
    shot("bar-detected");
    click("startSetupButton");
    QCOMPARE(meetingsPage(), 5);
    QQuickWindow* mon = monitor();
    QVERIFY(mon);
    QVERIFY(QTest::qWaitForWindowExposed(mon));
    shot("bar-setup");
    // Frames flow: the monitor shows the video (page 0) and the frame index
    // keeps rising.
    QTRY_VERIFY_WITH_TIMEOUT(mon->property("subPage").toInt() == 0 && dc()->frameIndex() > 10, kLongMs);
    const int frames = dc()->frameIndex();
    QTRY_VERIFY_WITH_TIMEOUT(dc()->frameIndex() > frames + 10, 30000);
    QQuickItem* video = item("videoOutput", mon);
    QVERIFY(video);
    QImage picture;
    const QRect area = video->mapRectToScene(QRectF(0, 0, video->width(), video->height())).toRect();
    QTRY_VERIFY_WITH_TIMEOUT(DistinctColours(picture = mon->grabWindow(), area) >= 8, 30000);
    SavePicture(picture, "monitor-stream");

    // A press and release on the picture's centre: pointer messages at the
    // bar's bridge.
    const int before = bridgePointerMessages();
    const QPoint centre = area.center();
    QTest::mousePress(mon, Qt::LeftButton, {}, centre);
    QTest::mouseRelease(mon, Qt::LeftButton, {}, centre);
    QTRY_VERIFY2_WITH_TIMEOUT(bridgePointerMessages() >= before + 2, "no pointer message at the bridge peer",
                              kLongMs);

    // The bar ends its set-up: the monitor says so and closes.
    if (!simCommand("oobe off"))
      QSKIP("the composition gives the simulated bar no input ($VELK_RUN_DIR/sim.in): it stays in its set-up");
    QTRY_COMPARE_WITH_TIMEOUT(mon->property("subPage").toInt(), 3, kLongMs);
    shot("monitor-complete", mon);
    QTRY_VERIFY_WITH_TIMEOUT(!monitor(), kLongMs);
  }

  // The bar's sound card and camera appear one after another, up to "You
  // are ready on Air".
  void meetingsWalk() {
    if (dc()->connectMode() == 2) QSKIP("the bar is still in its set-up (see the set-up step)");
    item("mainPage")->setProperty("currentPage", 0);
    QTRY_VERIFY(m_meetings->isVisible());
    // What the bar shows the system: a video and a sound interface.
    const QDir sys(Env("VELK_SYSFS_ROOT"));
    QVERIFY(!QDir(sys.filePath("class/video4linux")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
    QVERIFY(!QDir(sys.filePath("class/sound")).entryList({"card*"}).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(dc()->connectMode() == 1, kLongMs);
    QTRY_COMPARE_WITH_TIMEOUT(status(), QString("Connecting Microphone"), kLongMs);
    shot("meetings-microphone");
    QTRY_VERIFY_WITH_TIMEOUT(m_meetings->property("micShown").toBool(), kLongMs);
    QTRY_COMPARE_WITH_TIMEOUT(status(), QString("Connecting Speaker"), kLongMs);
    shot("meetings-speaker");
    QTRY_VERIFY_WITH_TIMEOUT(m_meetings->property("spkShown").toBool(), kLongMs);
    QTRY_COMPARE_WITH_TIMEOUT(status(), QString("Connecting Camera"), kLongMs);
    shot("meetings-camera");
    QTRY_VERIFY_WITH_TIMEOUT(m_meetings->property("camShown").toBool(), kLongMs);
    QTRY_COMPARE_WITH_TIMEOUT(meetingsPage(), 2, kLongMs);
    QVERIFY(shown("connectedPage"));
    QVERIFY(dc()->velkMicStatus() && dc()->velkSpkStatus() && dc()->velkCamStatus());
    shot("meetings-ready-on-air");
  }

  // The camera follows the zoom button (HID commands at the simulator).
  void cameraControl() {
    click("nav_1");
    QTRY_VERIFY(shown("cameraPage"));
    QTRY_VERIFY_WITH_TIMEOUT(shown("ptzPanel"), kLongMs);
    shot("camera-control");
    const int starts = simCommands(0x11), stops = simCommands(0x12);
    QQuickItem* zoomIn = item("zoomInButton");
    QVERIFY(zoomIn && zoomIn->isVisible());
    QTest::mousePress(m_window, Qt::LeftButton, {}, testsupport::Centre(zoomIn));
    QTRY_VERIFY2_WITH_TIMEOUT(simCommands(0x11) > starts, "no start-zoom command at the bar", 30000);
    QTest::mouseRelease(m_window, Qt::LeftButton, {}, testsupport::Centre(zoomIn));
    QTRY_VERIFY2_WITH_TIMEOUT(simCommands(0x12) > stops, "no stop-zoom command at the bar", 30000);
  }

  void settingsAndProfile() {
    showSettingsTab(0);
    QTRY_VERIFY(shown("generalPage"));
    shot("settings-general");
    showSettingsTab(1);
    QTRY_VERIFY(shown("launcherPage"));
    shot("settings-launcher");
    showSettingsTab(2);
    QTRY_VERIFY(shown("byodPage"));
    shot("settings-byod");
    // The profile of the demo user, read from the account service.
    click("userButton");
    QTRY_VERIFY(shown("personalPage"));
    QTRY_VERIFY_WITH_TIMEOUT(shown("profileView") && dc()->firstName() == "Demo", 60000);
    shot("profile");
  }

  // The background Upkeeper (kept alive by the program) fetched the newer
  // package: "Update", "Update Now"; the installation ends this process.
  void update() {
    if (m_stepFailed) QFAIL("an earlier step failed: the update is not started");
    showSettingsTab(0);
    QTRY_VERIFY(shown("generalPage"));
    const QString want = Env("VELK_RUN_NEW_VERSION");
    QTRY_VERIFY2_WITH_TIMEOUT(shown("newVersionText"), "no new version offered", 300000);
    QVERIFY2(SameVersion(dc()->newVersion(), want), qPrintable(dc()->newVersion() + " offered, " + want + " wanted"));
    QVERIFY(!SameVersion(dc()->version(), want));
    shot("update-offered");
    click("updateButton");
    QQuickItem* general = item("generalPage");
    QCOMPARE(general->property("subPage").toInt(), 1);
    shot("update-dialog");
    {
      QFile marker(Env("VELK_WHOLE_MARKER"));
      QVERIFY(marker.open(QIODevice::WriteOnly | QIODevice::Truncate));
      marker.write("update started\n");
    }
    click("updateNowButton");
    QCOMPARE(general->property("subPage").toInt(), 2);
    shot("updating");
    // Upkeeper ends this process; coming back from here is the failure.
    QTest::qWait(600000);
    QFAIL("the update did not end the program within 10 minutes");
  }

  void cleanupTestCase() { m_w.stop(true); }
};

// After the drive: the package was served, the registry store holds the new
// version, and the installed Panelhost of that version runs again.
class UpdateCheck : public QObject {
  Q_OBJECT

 private:
  QString m_want;
  QString m_host;

  // Processes whose executable is the installed Panelhost.
  QList<pid_t> hosts() {
    QList<pid_t> out;
    std::vector<velk::platform::ProcessEntry> list;
    velk::platform::ListProcesses(&list);
    for (const auto& p : list) {
      const QString exe = QFile::symLinkTarget(QString("/proc/%1/exe").arg(p.pid));
      if (exe == m_host) out << p.pid;
    }
    return out;
  }
  // An Upkeeper of the prefix in its background mode (no "update" or
  // "recover" keyword), 0 when none runs.
  pid_t backgroundUpdater() {
    const QString exe = QFileInfo(Env("VELK_RUN_PREFIX") + "/Upkeeper").canonicalFilePath();
    std::vector<velk::platform::ProcessEntry> list;
    velk::platform::ListProcesses(&list);
    for (const auto& p : list) {
      if (QFile::symLinkTarget(QString("/proc/%1/exe").arg(p.pid)) != exe) continue;
      const QList<QByteArray> args = ReadAll(QString("/proc/%1/cmdline").arg(p.pid)).split('\0');
      if (!args.contains("update") && !args.contains("recover")) return p.pid;
    }
    return 0;
  }

 private slots:
  void initTestCase() {
    m_want = Env("VELK_RUN_NEW_VERSION");
    QVERIFY(!m_want.isEmpty());
    m_host = QFileInfo(Env("VELK_RUN_PREFIX") + "/Panelhost").canonicalFilePath();
    QVERIFY(!m_host.isEmpty());
  }

  void packageServed() {
    const QList<QJsonObject> log = JsonLines(RunFile("update/requests.log"));
    bool asked = false, fetched = false;
    for (const QJsonObject& r : log) {
      const QString path = r["path"].toString();
      if (r["method"] != "GET") continue;
      if (path.endsWith("/latest"))
        asked = true;
      else if (!path.isEmpty())
        fetched = true;
    }
    QVERIFY2(asked, "the update service was never asked for the latest version");
    QVERIFY2(fetched, "the update service never served the package");
  }

  void panelhostOfTheNewVersionRunsAgain() {
    QTRY_VERIFY2_WITH_TIMEOUT(!hosts().isEmpty(), qPrintable("no process runs " + m_host), kLongMs);
    std::string error;
    const auto note = platform::ReadVersionNote(m_host.toStdString(), &error);
    QVERIFY2(note, error.c_str());
    const QString version = QString::fromStdString(platform::VersionToString(note->file_version));
    QVERIFY2(SameVersion(version, m_want), qPrintable(version));
  }

  // Upkeeper recorded the new version, and the background Upkeeper that the
  // restarted program keeps running (it records the installed version at
  // its start and at its first check) keeps it.
  void registryHasTheNewVersion() {
    QTRY_VERIFY2_WITH_TIMEOUT(backgroundUpdater() != 0, "the restarted Panelhost started no Upkeeper", kLongMs);
    QTest::qWait(8000);  // past its first version check
    const QString have = FileInfo::readRegistryString(DeviceControl::kRegistryKey, "version");
    QVERIFY2(SameVersion(have, m_want), qPrintable("registry version " + have + ", wanted " + m_want));
  }

  // The restarted program's window on the screen (an empty X screen is one
  // colour).
  void screenShowsTheRestartedWindow() {
    QScreen* screen = QGuiApplication::primaryScreen();
    QVERIFY(screen);
    QImage whole;
    QTRY_VERIFY_WITH_TIMEOUT(DistinctColours(whole = screen->grabWindow(0).toImage()) >= 4, kLongMs);
    QTest::qWait(2000);  // the window finished drawing
    whole = screen->grabWindow(0).toImage();
    SavePicture(whole, "restarted-panelhost");
    QVERIFY(!hosts().isEmpty());
  }
};

int main(int argc, char* argv[]) {
  // The drive is made for an X server (the composition's Xvfb).
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
  bool check = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--check-update")
      check = true;
    else
      args.push_back(argv[i]);
  }
  int n = int(args.size());
  QApplication app(n, args.data());
  if (check) {
    UpdateCheck tc;
    return QTest::qExec(&tc, n, args.data());
  }
  WholeSystemDrive tc;
  return QTest::qExec(&tc, n, args.data());
}

#include "panelhost_system_driver.moc"
