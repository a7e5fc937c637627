// The meetings page following the device (with shortened timings) and the
// monitor window: frames from the shared-memory block, and the pointer
// mapping checked at the datagrams a test socket receives.
#include <unistd.h>

#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QQmlProperty>
#include <QUdpSocket>
#include <QVideoSink>

#include "Ferrylink/src/relay_key.h"
#include "PANELHOST/tests/FakeNetwork.h"
#include "PANELHOST/tests/QmlFixture.h"
#include "PANELHOST/tests/TestFrameWriter.h"
#include "platform/local_key.h"

namespace {
struct Pointer {
  int type;
  float x, y;
};
float FloatBE(const QByteArray& d, int at) {
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits = (bits << 8) | uint8_t(d[at + i]);
  return std::bit_cast<float>(bits);
}
}  // namespace

// The moments at which a property of an item took its values, each taken as
// the change happens: a busy machine can only make a test look later, never
// move the changes themselves closer together.
class ChangeTimes : public QObject {
  Q_OBJECT

 public:
  ChangeTimes(QObject* item, const char* property, const QElapsedTimer& clock)
      : m_property(item, property), m_clock(clock) {
    m_property.connectNotifySignal(this, SLOT(changed()));
  }
  // When the property first took `value` (ms on the clock); -1 if never.
  qint64 firstAt(const QVariant& value) const {
    for (const auto& change : m_changes)
      if (change.first == value) return change.second;
    return -1;
  }

 private slots:
  void changed() { m_changes.append({m_property.read(), m_clock.elapsed()}); }

 private:
  QQmlProperty m_property;
  const QElapsedTimer& m_clock;
  QList<QPair<QVariant, qint64>> m_changes;
};

class MeetingsTest : public QObject {
  Q_OBJECT

 private:
  FakeNetwork m_net;
  testsupport::RecordingSender m_sender;
  qmlfixture::Window m_w;
  QQuickItem* m_page = nullptr;
  QUdpSocket m_bridge;
  platform::LocalKey m_key{};
  int m_keyHeld = -1;  // holds the key file's lock, as the relay does
  std::string m_keyPath;
  std::unique_ptr<TestFrameWriter> m_frames;
  uint32_t m_frameIdx = 0;
  DeviceControl* dc() { return DeviceControl::instance(); }

  QVariant prop(const char* name) { return m_page->property(name); }
  QString tint(const char* symbol) {
    return m_w.item(symbol)->property("tint").value<QColor>().name(QColor::HexArgb);
  }
  void setDevices(int mic, int spk, int cam) {
    dc()->setVelkMicStatus(mic);
    dc()->setVelkSpkStatus(spk);
    dc()->setVelkCamStatus(cam);
  }
  QQuickWindow* monitor() {
    return qobject_cast<QQuickWindow*>(m_w.window->property("monitorWindow").value<QObject*>());
  }
  int monitorPage() { return monitor()->property("subPage").toInt(); }
  // Writes frames of that size until the monitor window shows one.
  bool showFrame(int w, int h) {
    const auto pic = TestFrameWriter::Pattern(w, h, int(m_frameIdx));
    QQuickItem* out = testsupport::FindItem(monitor()->contentItem(), "videoOutput");
    auto* sink = out->property("videoSink").value<QVideoSink*>();
    for (int i = 0; i < 200; ++i) {
      const int before = dc()->frameIndex();
      m_frames->write(++m_frameIdx, w, h, pic);
      if (QTest::qWaitFor([&] { return dc()->frameIndex() != before; }, 100)) {
        if (QTest::qWaitFor([&] { return sink->videoSize() == QSize(w, h) && monitorPage() == 0; }, 2000))
          return true;
        qWarning() << "frame size" << sink->videoSize();
      }
    }
    return false;
  }
  // The next pointer datagram (type -1 when none came).
  Pointer nextPointer(int timeoutMs = 5000) {
    if (!m_bridge.hasPendingDatagrams()) m_bridge.waitForReadyRead(timeoutMs);
    if (!m_bridge.hasPendingDatagrams()) return {-1, 0, 0};
    const QByteArray d = m_bridge.receiveDatagram().data();
    // The packet, then the relay's key.
    if (d.size() != 20 + int(m_key.size()) || !d.startsWith("VELK") ||
        d.mid(20) != QByteArray(reinterpret_cast<const char*>(m_key.data()), int(m_key.size())))
      return {-2, 0, 0};
    return {uint8_t(d[9]), FloatBE(d, 12), FloatBE(d, 16)};
  }
  // The camera bar in its set-up and "Start Setup" pressed.
  QQuickWindow* openMonitor() {
    dc()->setConnectMode(2);
    if (!QTest::qWaitFor([&] { return prop("subPage").toInt() == 4; })) return nullptr;
    m_w.click("startSetupButton");
    QQuickWindow* mon = monitor();
    return mon && QTest::qWaitForWindowExposed(mon) ? mon : nullptr;
  }
  void drainPointers() {
    while (m_bridge.hasPendingDatagrams()) m_bridge.receiveDatagram();
  }

 private slots:
  void initTestCase() {
    const std::string tag = "panelhost_meetings_" + std::to_string(getpid());
    qputenv("VELK_VFRAME_SHM", (tag + "_shm").c_str());
    qputenv("VELK_VFRAME_EVENT", (tag + "_event").c_str());
    m_frames = std::make_unique<TestFrameWriter>(tag + "_shm", tag + "_event");
    QVERIFY(m_frames->ok());
    QVERIFY(m_bridge.bind(QHostAddress::LocalHost, 0));
    qputenv("VELK_POINTER_BRIDGE_PORT", QByteArray::number(m_bridge.localPort()));
    // The key a relay on that port would keep.
    std::string error;
    QVERIFY2(platform::MakeLocalKey(ferrylink::RelayKeyName(m_bridge.localPort()), &m_key, &m_keyHeld, &error,
                                    &m_keyPath),
             error.c_str());
    panelhost::SetChannelSender(&m_sender);
    QVERIFY(m_w.start(&m_net));
    dc()->setLogin(true);
    m_page = m_w.item("meetingsPage");
    QVERIFY(m_page);
    QTRY_VERIFY(m_page->isVisible());
    const QVariantMap fast{{"checkPeriodMs", 20},     {"showDelayMs", 300}, {"firstDelayDefaultMs", 300},
                           {"firstDelayMs", 300},     {"blinkOnMs", 35},    {"blinkOffMs", 65},
                           {"completeDelayMs", 200}, {"monitorNoFrameMs", 1500}, {"monitorCloseMs", 300}};
    for (auto it = fast.begin(); it != fast.end(); ++it) m_page->setProperty(it.key().toUtf8(), it.value());
  }
  void init() {
    m_page->setProperty("connectTimeoutMs", 30000);
    dc()->setConnectMode(0);
    setDevices(0, 0, 0);
    QTRY_COMPARE(prop("subPage").toInt(), 0);
    m_sender.take();
  }

  void cablePageWithoutDevice() {
    QVERIFY(m_w.item("cablePage")->isVisible());
    m_w.shot("meetings_cable");
  }

  // Microphone after the delay plus the first-device delay, then speaker and
  // camera one delay apart each, then the connected page.
  void devicesShownOneAfterAnother() {
    setDevices(1, 1, 1);
    QElapsedTimer t;
    t.start();
    const ChangeTimes micAt(m_page, "micShown", t), spkAt(m_page, "spkShown", t), camAt(m_page, "camShown", t),
        pageAt(m_page, "subPage", t);
    dc()->setConnectMode(1);
    QTRY_COMPARE(prop("statusText").toString(), QString("Connecting Microphone"));
    m_w.shot("meetings_connecting");
    // The microphone symbol blinks while it is waited for.
    QSet<QString> seen;
    while (!prop("micShown").toBool() && t.elapsed() < 20000) {
      seen << tint("micSymbol");
      QCOMPARE(tint("spkSymbol"), QString("#00000000"));
      QTest::qWait(10);
    }
    QVERIFY(prop("micShown").toBool());
    const qint64 mic = micAt.firstAt(true);
    QVERIFY2(mic >= 600, qPrintable(QString::number(mic)));
    QVERIFY(seen.contains("#ff4daf4e") && seen.contains("#00000000"));
    QTRY_COMPARE(prop("statusText").toString(), QString("Connecting Speaker"));
    QTRY_VERIFY_WITH_TIMEOUT(prop("spkShown").toBool(), 20000);
    const qint64 spk = spkAt.firstAt(true);
    QVERIFY2(spk - mic >= 300, qPrintable(QString::number(spk - mic)));
    QTRY_COMPARE(prop("statusText").toString(), QString("Connecting Camera"));
    QTRY_VERIFY_WITH_TIMEOUT(prop("camShown").toBool(), 20000);
    const qint64 cam = camAt.firstAt(true);
    QVERIFY2(cam - spk >= 300, qPrintable(QString::number(cam - spk)));
    QTRY_COMPARE_WITH_TIMEOUT(prop("subPage").toInt(), 2, 20000);
    // The connected page follows the camera by the delay, not at once.
    const qint64 connected = pageAt.firstAt(2);
    QVERIFY2(connected - cam >= 200, qPrintable(QString::number(connected - cam)));
    m_w.shot("meetings_connected");

    // "Go": the launcher, the BYOD share on and BYOD started.
    m_sender.take();
    m_w.click("goButton");
    QCOMPARE(prop("subPage").toInt(), 3);
    const auto sent = m_sender.take();
    QCOMPARE(sent.size(), size_t(2));
    QCOMPARE(sent[0].id, 9);
    QCOMPARE(sent[1].id, 12);
    m_w.shot("meetings_launch");
    // The launches themselves are the process manager's: nothing is started
    // from this test, the jobs are only looked at.
    QObject::disconnect(dc(), &DeviceControl::addTask, nullptr, nullptr);
    QSignalSpy tasks(dc(), &DeviceControl::addTask);
    for (const char* b : {"zoomButton", "teamsButton", "googleButton"}) m_w.click(b);
    QCOMPARE(tasks.count(), 3);
    QCOMPARE(tasks[0][0].toString(), QString("launchZoom"));
    QCOMPARE(tasks[1][0].toString(), QString("launchTeams"));
    QCOMPARE(tasks[2][0].toString(), QString("launchGoogleMeeting"));
    // Only the applications switched on in the launcher list are offered.
    dc()->setSupportLaunchTeams(false);
    QTRY_VERIFY(!m_w.item("teamsButton") || !m_w.item("teamsButton")->isVisible());
    QVERIFY(m_w.item("zoomButton")->isVisible());
    dc()->setSupportLaunchTeams(true);
    QTRY_VERIFY(m_w.item("teamsButton")->isVisible());
  }

  void missingCameraTimesOut() {
    setDevices(1, 1, 0);
    QElapsedTimer t;
    t.start();
    dc()->setConnectMode(1);
    // The time-out is shortened once the speaker is shown, so that on a busy
    // machine it cannot come before the speaker.
    QTRY_VERIFY_WITH_TIMEOUT(prop("spkShown").toBool(), 20000);
    m_page->setProperty("connectTimeoutMs", 1500);
    QTRY_COMPARE_WITH_TIMEOUT(prop("statusText").toString(),
                              QString("Connection failed. Please reconnect the device."), 20000);
    QVERIFY(t.elapsed() >= 1500);
    QCOMPARE(tint("camSymbol"), QString("#ffdb4747"));
    QTRY_COMPARE(tint("spkSymbol"), QString("#ff4daf4e"));
    QCOMPARE(tint("micSymbol"), QString("#ff4daf4e"));
    m_w.shot("meetings_connection_failed");
    QTest::qWait(200);  // nothing else changes
    QCOMPARE(prop("statusText").toString(), QString("Connection failed. Please reconnect the device."));
    QCOMPARE(prop("subPage").toInt(), 1);
  }

  void unplugWhileConnecting() {
    setDevices(1, 1, 1);
    dc()->setConnectMode(1);
    QTRY_VERIFY_WITH_TIMEOUT(prop("micShown").toBool(), 20000);
    QCOMPARE(prop("firstDelayMs").toInt(), 0);
    dc()->setConnectMode(0);
    QCOMPARE(prop("subPage").toInt(), 0);
    QCOMPARE(prop("statusText").toString(), QString());
    QVERIFY(!prop("micShown").toBool());
    QCOMPARE(prop("firstDelayMs").toInt(), 300);
    // Plugged in again: the first device waits the extra delay once more.
    QElapsedTimer t;
    t.start();
    dc()->setConnectMode(1);
    QTRY_VERIFY_WITH_TIMEOUT(prop("micShown").toBool(), 20000);
    QVERIFY(t.elapsed() >= 600);
    // A device that goes away is no longer shown.
    dc()->setVelkMicStatus(0);
    QTRY_VERIFY(!prop("micShown").toBool());
    QTRY_COMPARE(prop("statusText").toString(), QString("Connecting Microphone"));
  }

  void barSetupAndMonitorWindow() {
    dc()->setConnectMode(2);
    QTRY_COMPARE(prop("subPage").toInt(), 4);
    m_w.shot("meetings_bar_detected");
    m_sender.take();
    m_w.click("startSetupButton");
    QCOMPARE(prop("subPage").toInt(), 5);
    const auto sent = m_sender.take();
    QCOMPARE(sent.size(), size_t(1));
    QCOMPARE(sent[0].id, 22);
    QQuickWindow* mon = monitor();
    QVERIFY(mon);
    QCOMPARE(mon->title(), QString("VELK Bar"));
    QVERIFY(mon->width() >= 1440 && mon->height() >= 810);
    QCOMPARE(mon->minimumSize(), QSize(1440, 810));
    QCOMPARE(mon->color(), QColor("#282828"));
    QCOMPARE(monitorPage(), 1);
    QVERIFY(QTest::qWaitForWindowExposed(mon));
    m_w.shot("meetings_bar_setup");
    qmlfixture::Window::shot(mon, "monitor_waiting");
    // A second "Start Setup" opens no second window.
    QMetaObject::invokeMethod(m_page, "openMonitor");
    QCOMPARE(monitor(), mon);

    QVERIFY(showFrame(1920, 1080));
    QCOMPARE(monitorPage(), 0);
    qmlfixture::Window::shot(mon, "monitor_video");

    // No frame for the no-frame time: failed; a frame later: the video again.
    QTRY_COMPARE_WITH_TIMEOUT(monitorPage(), 2, 20000);
    QVERIFY(!mon->property("played").toBool());
    qmlfixture::Window::shot(mon, "monitor_failed");
    QVERIFY(showFrame(1920, 1080));
    QCOMPARE(monitorPage(), 0);

    // The bar leaves its set-up after frames were shown: complete, closed
    // shortly after, and the page follows the device again.
    dc()->setConnectMode(1);
    QCOMPARE(monitorPage(), 3);
    qmlfixture::Window::shot(mon, "monitor_complete");
    QTRY_VERIFY_WITH_TIMEOUT(!monitor(), 20000);
    QTRY_COMPARE(prop("subPage").toInt(), 1);
  }

  void monitorClosesWhenBarLeaves() {
    dc()->setConnectMode(2);
    QTRY_COMPARE(prop("subPage").toInt(), 4);
    m_w.click("startSetupButton");
    QVERIFY(monitor());
    // A request to show the program raises the monitor window instead.
    m_w.window->hide();
    emit WindowManager::instance()->requestShow(true);
    QTest::qWait(100);
    QVERIFY(!m_w.window->isVisible());
    QVERIFY(monitor()->isVisible());
    dc()->setConnectMode(0);
    QTRY_VERIFY(!monitor());
    QCOMPARE(prop("subPage").toInt(), 0);
    emit WindowManager::instance()->requestShow(true);
    QTRY_VERIFY(m_w.window->isVisible());
    // Leaving the set-up without a frame shown closes the window too.
    dc()->setConnectMode(2);
    m_w.click("startSetupButton");
    QVERIFY(monitor());
    dc()->setConnectMode(1);
    QTRY_VERIFY(!monitor());
    QCOMPARE(prop("subPage").toInt(), 1);
  }

  void pointerMapping_data() {
    QTest::addColumn<int>("fw");
    QTest::addColumn<int>("fh");
    QTest::addColumn<QPointF>("at");        // fraction of the window
    QTest::addColumn<bool>("inside");
    QTest::newRow("exact fit, centre") << 1920 << 1080 << QPointF(0.5, 0.5) << true;
    QTest::newRow("exact fit, near corner") << 1920 << 1080 << QPointF(0.1, 0.9) << true;
    QTest::newRow("wide, centre") << 1920 << 540 << QPointF(0.5, 0.5) << true;
    QTest::newRow("wide, inside band") << 1920 << 540 << QPointF(0.25, 0.6) << true;
    QTest::newRow("wide, letterbox above") << 1920 << 540 << QPointF(0.5, 0.1) << false;
    QTest::newRow("wide, letterbox below") << 1920 << 540 << QPointF(0.3, 0.95) << false;
    QTest::newRow("tall, inside") << 540 << 1080 << QPointF(0.45, 0.3) << true;
    QTest::newRow("tall, pillarbox left") << 540 << 1080 << QPointF(0.1, 0.5) << false;
    QTest::newRow("tall, pillarbox right") << 540 << 1080 << QPointF(0.9, 0.5) << false;
  }
  void pointerMapping() {
    QFETCH(int, fw);
    QFETCH(int, fh);
    QFETCH(QPointF, at);
    QFETCH(bool, inside);
    QQuickWindow* mon = openMonitor();
    QVERIFY(mon);
    QVERIFY(showFrame(fw, fh));
    drainPointers();
    const double w = mon->width(), h = mon->height();
    const QPoint p(qRound(at.x() * w), qRound(at.y() * h));
    // Expected place in the picture, from the picture's own rectangle.
    const double aspect = double(fw) / fh;
    double pw = w, ph = h, ox = 0, oy = 0;
    if (aspect > w / h) {
      ph = w / aspect;
      oy = (h - ph) / 2;
    } else {
      pw = h * aspect;
      ox = (w - pw) / 2;
    }
    QTest::mousePress(mon, Qt::LeftButton, {}, p);
    QTest::mouseRelease(mon, Qt::LeftButton, {}, p);
    // A press on the picture's centre follows, so an absent datagram is seen
    // without waiting for nothing.
    const QPoint centre(qRound(ox + pw / 2), qRound(oy + ph / 2));
    QTest::mousePress(mon, Qt::LeftButton, {}, centre);
    if (inside) {
      for (int type : {0, 1}) {
        const Pointer ptr = nextPointer();
        QCOMPARE(ptr.type, type);
        QVERIFY2(qAbs(ptr.x - (p.x() - ox) / pw) < 0.002, qPrintable(QString::number(ptr.x)));
        QVERIFY2(qAbs(ptr.y - (p.y() - oy) / ph) < 0.002, qPrintable(QString::number(ptr.y)));
      }
    }
    const Pointer c = nextPointer();
    QCOMPARE(c.type, 0);
    QVERIFY(qAbs(c.x - 0.5) < 0.002 && qAbs(c.y - 0.5) < 0.002);
    QTest::mouseRelease(mon, Qt::LeftButton, {}, centre);
    QCOMPARE(nextPointer().type, 1);
  }

  // A drag that leaves the picture sends nothing while outside and resumes
  // when it comes back.
  void dragLeavesPicture() {
    QQuickWindow* mon = openMonitor();
    QVERIFY(mon);
    QVERIFY(showFrame(1920, 540));
    drainPointers();
    const int w = mon->width(), h = mon->height();
    const int top = qRound((h - w * 540.0 / 1920) / 2);
    QTest::mousePress(mon, Qt::LeftButton, {}, QPoint(w / 2, h / 2));
    QTest::mouseMove(mon, QPoint(w / 2, top - 20));  // above the picture
    QTest::mouseMove(mon, QPoint(w / 2 + 10, top - 10));
    QTest::mouseMove(mon, QPoint(w / 2 + 20, h / 2));  // back
    QTest::mouseRelease(mon, Qt::LeftButton, {}, QPoint(w / 2 + 20, h / 2));
    QCOMPARE(nextPointer().type, 0);
    const Pointer back = nextPointer();
    QCOMPARE(back.type, 2);
    QVERIFY(qAbs(back.y - 0.5) < 0.002);
    QCOMPARE(nextPointer().type, 1);
    dc()->setConnectMode(0);
    QTRY_VERIFY(!monitor());
  }

  void noWarnings() { QVERIFY2(qmlfixture::Warnings().isEmpty(), qPrintable(qmlfixture::Warnings().join("\n"))); }

  void cleanupTestCase() {
    dc()->setConnectMode(0);
    m_w.stop();
    panelhost::SetChannelSender(nullptr);
    platform::RemoveLocalKey(m_keyPath, m_key);
    if (m_keyHeld >= 0) close(m_keyHeld);
  }
};

PANELHOST_TEST_MAIN(MeetingsTest)
#include "meetings_test.moc"
