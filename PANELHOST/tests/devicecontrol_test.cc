// DeviceControl and CameraControl as QML drives them: what each setter and
// command sends, the heartbeat, the pointer datagrams and the frame path.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>

#include <QJsonObject>
#include <QLocalSocket>
#include <QLockFile>
#include <QScopeGuard>
#include <QUdpSocket>
#include <QVideoSink>

#include "Ferrylink/src/relay_key.h"
#include "PANELHOST/src/BridgeUdpPacket.h"
#include "PANELHOST/src/CameraControl.h"
#include "PANELHOST/src/DeviceControl.h"
#include "PANELHOST/src/Interface.h"
#include "PANELHOST/src/LogRateLimiter.h"
#include "PANELHOST/src/PanelhostApp.h"
#include "PANELHOST/src/SingleInstance.h"
#include "PANELHOST/src/WindowManager.h"
#include "PANELHOST/tests/TestSupport.h"
#include "PANELHOST/tests/TestFrameWriter.h"
#include "platform/local_key.h"
#include "platform/tests/local_key_holder.h"

using testsupport::OnChannelRecv;
using testsupport::RecordingSender;
using testsupport::CaptureStderr;
using testsupport::WithoutSeq;

namespace {
QByteArray Hex(const char* text) { return QByteArray::fromHex(QByteArray(text).replace(' ', "")); }
// A folder of this run's own (its TMPDIR).
QString testDir() { return QDir::tempPath(); }
}  // namespace

class DeviceControlTest : public QObject {
  Q_OBJECT

 private:
  RecordingSender m_sender;
  DeviceControl* dc = nullptr;
  CameraControl* ptz = nullptr;
  std::unique_ptr<TestFrameWriter> m_writer;

  std::vector<std::string> sentTexts() {
    std::vector<std::string> out;
    for (const auto& s : m_sender.take()) out.push_back(WithoutSeq(s.text));
    return out;
  }

 private slots:
  void initTestCase() {
    // The frame block of this run; the reader thread picks the names up when
    // DeviceControl starts.
    const std::string suffix = std::to_string(getpid());
    m_writer = std::make_unique<TestFrameWriter>("panelhost_test_vframe_" + suffix,
                                                 "panelhost_test_vevent_" + suffix);
    QVERIFY(m_writer->ok());
    qputenv("VELK_VFRAME_SHM", m_writer->shmName().c_str());
    qputenv("VELK_VFRAME_EVENT", m_writer->eventName().c_str());
    qputenv("VELK_STATUS_PASS_MS", "20");
    panelhost::SetChannelSender(&m_sender);
    dc = DeviceControl::instance();
    ptz = &Interface::instance()->cameraControl();
  }
  void cleanupTestCase() {
    panelhost::SetChannelSender(nullptr);
    dc->shutdown(false);
    WindowManager::instance()->shutdown();
  }
  void init() {
    OnChannelRecv([&] { dc->setConnectMode(0); });
    m_sender.take();
  }

  void volumeSetter() {
    dc->setVolume(40);
    dc->setVolume(40);
    auto sent = sentTexts();
    QCOMPARE(sent.size(), size_t(1));
    QCOMPARE(QString::fromStdString(sent[0]), QString(R"({"cmd":1,"type":2,"volume":40})"));
    // Reported by the device: stored, nothing sent.
    dc->setVolume(41, 1);
    QCOMPARE(dc->volume(), 41);
    QCOMPARE(m_sender.count(), size_t(0));
  }

  void shareSwitchSetters_data() {
    QTest::addColumn<QString>("which");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("direction");
    QTest::addColumn<QString>("expected");  // empty: nothing sent
    QTest::newRow("byod on from window") << "byod" << 2 << 0 << R"({"byod_status":2,"cmd":9,"type":2})";
    QTest::newRow("byod off from window") << "byod" << 0 << 0 << "";
    QTest::newRow("byod on from device") << "byod" << 2 << 1 << "";
    QTest::newRow("zoom on from window") << "zoom" << 2 << 0 << R"({"cmd":10,"type":2,"zoom_status":2})";
    QTest::newRow("zoom off from window") << "zoom" << 0 << 0 << "";
    QTest::newRow("zoom on from device") << "zoom" << 2 << 1 << "";
  }
  void shareSwitchSetters() {
    QFETCH(QString, which);
    QFETCH(int, value);
    QFETCH(int, direction);
    QFETCH(QString, expected);
    auto set = [&](int v, int d) {
      if (which == "byod") dc->setByodSwitch(v, d);
      else dc->setZoomSwitch(v, d);
    };
    set(value == 2 ? 0 : 2, 1);  // a different starting value, silently
    m_sender.take();
    QSignalSpy jobs(dc, &DeviceControl::addTask);
    set(value, direction);
    set(value, direction);  // unchanged: nothing more
    const auto sent = sentTexts();
    QCOMPARE(sent.size(), expected.isEmpty() ? size_t(0) : size_t(1));
    if (!expected.isEmpty()) QCOMPARE(QString::fromStdString(sent[0]), expected);
    if (which == "byod") {
      // Every BYOD change records the local-device switch.
      QCOMPARE(jobs.count(), 1);
      QCOMPARE(jobs.at(0).at(0).toString(), QString("saveRegistry"));
      QCOMPARE(jobs.at(0).at(1).toList().at(1).toString(), QString("disable_local_dev"));
      QCOMPARE(jobs.at(0).at(1).toList().at(2).toInt(), value == 2 ? 1 : 0);
    }
  }

  // A QML handler of a notify signal may call a setter again at once.
  void setterFromOwnNotifyHandler() {
    int calls = 0;
    auto conn = connect(dc, &DeviceControl::volumeChanged, dc, [&] {
      if (++calls == 1) dc->setVolume(dc->volume() + 1);
    }, Qt::DirectConnection);
    std::atomic<bool> done{false};
    std::thread t([&] {
      dc->setVolume(10);
      done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 10000);
    t.join();
    disconnect(conn);
    QCOMPARE(dc->volume(), 11);
    QCOMPARE(calls, 2);
  }

  void connectModeRequests() {
    QSignalSpy show(WindowManager::instance(), &WindowManager::requestShow);
    QSignalSpy remote(WindowManager::instance(), &WindowManager::requestShowCheckRemote);
    OnChannelRecv([&] { dc->setConnectMode(3); });
    QTRY_COMPARE(show.count(), 1);
    QCOMPARE(show.at(0).at(0).toBool(), true);
    QCOMPARE(remote.at(0).at(0).toBool(), true);
    OnChannelRecv([&] { dc->setConnectMode(1); });
    QTRY_COMPARE(show.count(), 2);
    QCOMPARE(remote.at(1).at(0).toBool(), false);
    OnChannelRecv([&] {
      dc->setByodSwitch(2, 1);
      dc->setConnectMode(0);
    });
    QTRY_COMPARE(remote.count(), 3);
    QCOMPARE(remote.at(2).at(0).toBool(), false);
    QCOMPARE(show.count(), 2);
    QCOMPARE(dc->byodSwitch(), 0);
  }

  void heartbeatOnlyInModesOneAndTwo() {
    QTest::qWait(100);
    QCOMPARE(m_sender.count(), size_t(0));  // mode 0: silent
    OnChannelRecv([&] { dc->setConnectMode(2); });
    QTRY_VERIFY(m_sender.count() >= 3);
    OnChannelRecv([&] { dc->setConnectMode(3); });
    QTest::qWait(100);
    for (const auto& s : m_sender.take())
      QCOMPARE(QString::fromStdString(WithoutSeq(s.text)), QString(R"({"cmd":11,"type":0})"));
    QTest::qWait(100);
    QCOMPARE(m_sender.count(), size_t(0));  // mode 3: silent again
  }

  void cameraSequences() {
    ptz->setSmartFraming(true, 1);
    ptz->setAutoFraming(false, 1);
    ptz->setAutoFraming(true);
    ptz->setAutoFraming(true);
    ptz->setAutoFraming(false);
    ptz->requestStatus();
    ptz->scale(CameraControl::Manual_ZoomIn, CameraControl::Btn_Down);
    ptz->scale(CameraControl::Manual_ZoomIn, CameraControl::Btn_Up);
    ptz->preset(CameraControl::Preset_P2, CameraControl::Preset_Save);
    ptz->setSmartFraming(false);
    const auto all = m_sender.take();
    const std::vector<std::string> expected = {
        R"({"autoframestatus":1,"cmd":13,"type":2})",
        R"({"cmd":15,"smartframestatus":1,"type":2})",
        R"({"autoframestatus":0,"cmd":13,"type":2})",
        R"({"cmd":14,"type":0})",
        R"({"cmd":16,"type":0})",
        R"({"cmd":21,"type":0})",
        R"({"cmd":18,"cmdtype":"CameraControl","control":"scale","scalestatus":0,"scaletype":0,"type":2})",
        R"({"cmd":18,"cmdtype":"CameraControl","control":"scale","scalestatus":1,"scaletype":0,"type":2})",
        R"({"cmd":19,"cmdtype":"CameraControl","control":"preset","presetindex":1,"presetstatus":1,"type":2})",
        R"({"cmd":15,"smartframestatus":0,"type":2})",
    };
    QCOMPARE(all.size(), expected.size());
    int lastSeq = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      QCOMPARE(QString::fromStdString(WithoutSeq(all[i].text)), QString::fromStdString(expected[i]));
      QCOMPARE(all[i].id, all[i].json()["cmd"].get<int>());
      const int seq = all[i].json()["seq"];
      QVERIFY(seq > lastSeq);
      lastSeq = seq;
    }
  }

  void otherCommands() {
    dc->startBYOD();
    dc->startSetupBarOOBE();
    const auto sent = sentTexts();
    QCOMPARE(sent.size(), size_t(2));
    QCOMPARE(QString::fromStdString(sent[0]), QString(R"({"cmd":12,"type":0})"));
    QCOMPARE(QString::fromStdString(sent[1]), QString(R"({"cmd":22,"type":2})"));
  }

  void pointerDatagrams_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<float>("x");
    QTest::addColumn<float>("y");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("press") << 0 << 0.5f << 0.25f
                           << Hex("56454C4B 00 02 00 0B00 00 01 00 3F000000 3E800000");
    QTest::newRow("move") << 2 << 1.0f << 0.0f
                          << Hex("56454C4B 00 02 00 0B00 02 01 00 3F800000 00000000");
    QTest::newRow("low byte of type") << 258 << 0.0f << 1.0f
                                      << Hex("56454C4B 00 02 00 0B00 02 01 00 00000000 3F800000");
  }
  void pointerDatagrams() {
    QFETCH(int, type);
    QFETCH(float, x);
    QFETCH(float, y);
    QFETCH(QByteArray, bytes);
    QUdpSocket bridge;
    QVERIFY(bridge.bind(QHostAddress::LocalHost, 0));
    qputenv("VELK_POINTER_BRIDGE_PORT", QByteArray::number(bridge.localPort()));
    // The relay's key, as the relay on that port stores it.
    platform::LocalKey key;
    int held = -1;
    std::string error, path;
    QVERIFY2(platform::MakeLocalKey(ferrylink::RelayKeyName(bridge.localPort()), &key, &held, &error, &path),
             error.c_str());
    const auto release = qScopeGuard([&] {
      platform::RemoveLocalKey(path, key);
      close(held);
    });
    const QByteArray keyBytes(reinterpret_cast<const char*>(key.data()), int(key.size()));
    const QByteArray log = CaptureStderr(testDir() + "/stderr.txt", [&] { dc->getMouseEvent(type, x, y); });
    QTRY_VERIFY(bridge.hasPendingDatagrams());
    const QNetworkDatagram d = bridge.receiveDatagram();
    QCOMPARE(d.data().toHex(' '), (bytes + keyBytes).toHex(' '));
    QCOMPARE(d.senderAddress(), QHostAddress(QHostAddress::LocalHost));
    // The line (always for a press or release, at most once a second for a
    // move) shows the packet and not the key.
    if (qgetenv("GLOG_encrypt") == "0") {
      const QByteArray shown = "send to 127.0.0.1:" + QByteArray::number(bridge.localPort()) + " [" +
                               HexBytes(bytes).toUtf8() + "]";
      if ((type & 0xff) != 2 || log.contains("send to ")) QVERIFY2(log.contains(shown), log.constData());
      QVERIFY2(!log.contains(HexBytes(keyBytes.left(8)).toUtf8()), log.constData());
    }
  }

  // The key is read at each send: a relay that started again (a new key)
  // gets the new one; without a key file, or with one that is not a
  // regular file of this user's with mode 0600 and the key's size, nothing
  // is sent and a line says why.
  void pointerKeyFile() {
    QUdpSocket bridge;
    QVERIFY(bridge.bind(QHostAddress::LocalHost, 0));
    qputenv("VELK_POINTER_BRIDGE_PORT", QByteArray::number(bridge.localPort()));
    const std::string name = ferrylink::RelayKeyName(bridge.localPort());
    const QString file = qEnvironmentVariable("XDG_RUNTIME_DIR") + "/velk-objects/" + QString::fromStdString(name);
    const QByteArray path = QFile::encodeName(file);
    auto sentKey = [&]() -> QByteArray {
      dc->getMouseEvent(0, 0.5f, 0.5f);
      if (!bridge.waitForReadyRead(5000)) return QByteArray();
      return bridge.receiveDatagram().data().mid(BridgeUdpPacket::kPacketSize);
    };
    platform::LocalKey first, second;
    int firstHeld = -1, secondHeld = -1;
    const auto release = qScopeGuard([&] {
      for (int fd : {firstHeld, secondHeld})
        if (fd >= 0) close(fd);
    });
    std::string error;
    QVERIFY2(platform::MakeLocalKey(name, &first, &firstHeld, &error), error.c_str());
    QCOMPARE(sentKey(), QByteArray(reinterpret_cast<const char*>(first.data()), int(first.size())));
    QVERIFY2(platform::MakeLocalKey(name, &second, &secondHeld, &error), error.c_str());
    QCOMPARE(sentKey(), QByteArray(reinterpret_cast<const char*>(second.data()), int(second.size())));

    const QString elsewhere = testDir() + "/planted.key";
    auto keyAt = [&](const QString& where, mode_t mode, int size) {
      QFile f(where);
      QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write(QByteArray(size, 'k'));
      f.close();
      QCOMPARE(chmod(QFile::encodeName(where).constData(), mode), 0);
    };
    struct Case {
      const char* name;
      std::function<void()> plant;
      const char* why;
      bool needsRoot;
    };
    const Case cases[] = {
        {"no file", [] {}, "cannot be read: No such file or directory", false},
        {"a link to a key file of ours",
         [&] {
           keyAt(elsewhere, 0600, int(platform::kLocalKeySize));
           QCOMPARE(symlink(QFile::encodeName(elsewhere).constData(), path.constData()), 0);
         },
         "refused: a link", false},
        {"mode 0644", [&] { keyAt(file, 0644, int(platform::kLocalKeySize)); }, "lets group or others in", false},
        {"mode 0400", [&] { keyAt(file, 0400, int(platform::kLocalKeySize)); }, "mode 0400, not 0600", false},
        {"shorter than a key", [&] { keyAt(file, 0600, 16); }, "refused: 16 bytes, not 32", false},
        {"a folder", [&] { QVERIFY(QDir().mkpath(file)); }, "refused: not a regular file", false},
        {"another user's",
         [&] {
           keyAt(file, 0600, int(platform::kLocalKeySize));
           QCOMPARE(chown(path.constData(), 65534, 65534), 0);
         },
         "refused: owned by uid 65534", true},
    };
    for (const Case& c : cases) {
      if (c.needsRoot && geteuid() != 0) continue;
      QDir().rmdir(file);
      QFile::remove(file);
      c.plant();
      const QByteArray log = CaptureStderr(testDir() + "/stderr.txt", [&] { dc->getMouseEvent(0, 0.5f, 0.5f); });
      QVERIFY2(!bridge.waitForReadyRead(300), c.name);
      if (qgetenv("GLOG_encrypt") == "0") {
        QVERIFY2(log.contains("Cannot send data: key file " + path), (QByteArray(c.name) + "\n" + log).constData());
        QVERIFY2(log.contains(c.why), (QByteArray(c.name) + "\n" + log).constData());
      }
    }
    QDir().rmdir(file);
    QFile::remove(file);
    QFile::remove(elsewhere);
  }

  // The key file also proves that a relay still holds the port: the key of
  // a live relay (another process) is used; once that relay is gone (here
  // SIGKILLed, so that its key file stays), nothing is sent, whoever holds
  // the port now, and a line says why.
  void pointerStaleKey() {
    QUdpSocket bridge;
    QVERIFY(bridge.bind(QHostAddress::LocalHost, 0));
    qputenv("VELK_POINTER_BRIDGE_PORT", QByteArray::number(bridge.localPort()));
    const std::string name = ferrylink::RelayKeyName(bridge.localPort());
    const QByteArray path =
        QFile::encodeName(qEnvironmentVariable("XDG_RUNTIME_DIR") + "/velk-objects/" + QString::fromStdString(name));
    const auto cleanup = qScopeGuard([&] { QFile::remove(QFile::decodeName(path)); });
    // The next datagram the socket receives: its packet and its key in hex.
    auto next = [&]() -> std::pair<QByteArray, QByteArray> {
      if (!bridge.waitForReadyRead(5000)) return {};
      const QByteArray d = bridge.receiveDatagram().data();
      return {d.left(BridgeUdpPacket::kPacketSize).toHex(), d.mid(BridgeUdpPacket::kPacketSize).toHex()};
    };
    const auto packet = [](float x) {
      const auto p = BridgeUdpPacket::BuildPointer(0, x, 0.5f);
      return QByteArray(reinterpret_cast<const char*>(p.data()), int(p.size())).toHex();
    };

    velk_test::LocalKeyHolder live;
    QVERIFY2(live.Start(LOCAL_KEY_HOLDER_EXE, name), live.key().c_str());
    dc->getMouseEvent(0, 0.25f, 0.5f);
    QCOMPARE(next(), std::make_pair(packet(0.25f), QByteArray::fromStdString(live.key())));

    live.Kill();
    QVERIFY(QFile::exists(QFile::decodeName(path)));
    const QByteArray log = CaptureStderr(testDir() + "/stderr.txt", [&] { dc->getMouseEvent(0, 0.5f, 0.5f); });
    if (qgetenv("GLOG_encrypt") == "0") {
      QVERIFY2(log.contains("Cannot send data: key file " + path + " is stale: no process holds it"), log.constData());
    }
    // A relay that starts again gets the next press; the one in between
    // was never sent (datagrams on loopback arrive in the order sent).
    velk_test::LocalKeyHolder again;
    QVERIFY2(again.Start(LOCAL_KEY_HOLDER_EXE, name), again.key().c_str());
    dc->getMouseEvent(0, 0.75f, 0.5f);
    QCOMPARE(next(), std::make_pair(packet(0.75f), QByteArray::fromStdString(again.key())));
    QVERIFY(!bridge.hasPendingDatagrams());
    QCOMPARE(again.End(), 0);
  }

  // Anyone on this PC can send to the pointer socket: its "recv from" lines
  // are budgeted, and a later line says how many were left out.
  void receivedDatagramLinesAreBudgeted() {
    if (qgetenv("GLOG_encrypt") != "0") QSKIP("the log is scrambled (GLOG_encrypt is not 0)");
    QUdpSocket peer;
    QVERIFY(peer.bind(QHostAddress::LocalHost, 0));
    const quint16 port = dc->udpClient()->localPort();
    QVERIFY(port != 0);
    const QByteArray log = CaptureStderr(testDir() + "/stderr.txt", [&] {
      for (int i = 0; i < 200; ++i) {
        peer.writeDatagram("flood", 5, QHostAddress::LocalHost, port);
        if (i % 20 == 0) QCoreApplication::processEvents();
      }
      QTest::qWait(1500);  // the GUI loop queues them, the receiving thread takes them
    });
    const int lines = log.count("recv from 127.0.0.1:" + QByteArray::number(peer.localPort()));
    QVERIFY2(lines >= 1 && lines <= 5, log.constData());
  }

  void udpClientQueue() {
    UdpClient client;
    QVERIFY(client.bind(0));
    QVERIFY(client.bind(0));  // second bind: already bound, still true
    QUdpSocket peer;
    QVERIFY(peer.bind(QHostAddress::LocalHost, 0));
    std::atomic<int> got{0};
    QByteArray payload;
    std::thread receiver([&] {
      QNetworkDatagram d;
      if (client.receive(d, 10000)) payload = d.data();
      got = 1;
    });
    peer.writeDatagram("abc", 3, QHostAddress::LocalHost, client.localPort());
    QTRY_VERIFY_WITH_TIMEOUT(got.load() == 1, 15000);  // the GUI loop queues it
    receiver.join();
    QCOMPARE(payload, QByteArray("abc"));

    // Stopping wakes a receiver at once.
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
      QNetworkDatagram d;
      client.receive(d, 60000);
      returned = true;
    });
    QTest::qWait(50);
    client.stop();
    QTRY_VERIFY_WITH_TIMEOUT(returned.load(), 10000);
    waiter.join();
  }

  void moveLogLinesRateLimited() {
    using namespace std::chrono_literals;
    LogRateLimiter limiter(1s);
    const auto t0 = LogRateLimiter::Clock::time_point{} + 100s;
    int skipped = -1;
    QVERIFY(limiter.allow(t0, &skipped));
    QCOMPARE(skipped, 0);
    // A minute of moves at 60 per second: one line a second gets through.
    int written = 1;
    for (int i = 1; i < 60 * 60; ++i)
      if (limiter.allow(t0 + i * 16667us, &skipped)) ++written;
    QCOMPARE(written, 60);
    QVERIFY(skipped > 50);  // the lines held back are counted
    QVERIFY(limiter.allow(t0 + 120s, &skipped));
  }

  // The remote-device switch reaches the registry at once for the first
  // change and then at most once per interval, the last state winning.
  void remoteDeviceApplyRate_data() {
    QTest::addColumn<QList<bool>>("toggles");
    QTest::addColumn<int>("writesAtExpiry");
    QTest::newRow("back to the written state") << QList<bool>{false, true, false} << 0;
    QTest::newRow("ends in a new state") << QList<bool>{false, true} << 1;
  }
  void remoteDeviceApplyRate() {
    QFETCH(QList<bool>, toggles);
    QFETCH(int, writesAtExpiry);
    // Let an earlier run's timer expire first.
    dc->setUseRemoteDevice(true);
    QTRY_VERIFY_WITH_TIMEOUT(!dc->applyPending(), 60000);
    QSignalSpy jobs(dc, &DeviceControl::addTask);
    auto registryWrites = [&] {
      int n = 0;
      for (const auto& j : jobs)
        if (j.at(0).toString() == "saveRegistry") ++n;
      return n;
    };
    for (bool t : toggles) dc->setUseRemoteDevice(t);
    QCOMPARE(registryWrites(), 1);
    // Each change is written to config.ini at once.
    int configWrites = 0;
    for (const auto& j : jobs)
      if (j.at(0).toString() == "saveConfig") ++configWrites;
    QCOMPARE(configWrites, toggles.size());
    QVERIFY(dc->applyPending());
    QTRY_VERIFY_WITH_TIMEOUT(!dc->applyPending() || registryWrites() > 1, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!dc->applyPending(), 60000);  // the expiry's own write restarts it
    QCOMPARE(registryWrites(), 1 + writesAtExpiry);
  }

  void signInAndOut() {
    // The task thread is held at a first job until the sign-out is queued, so
    // the clear meets the sign-in's stores still pending: a config save
    // waits for the lock file that QSettings takes beside the ini file.
    QTemporaryDir gateDir;
    const QString gateIni = gateDir.filePath("gate.ini");
    QLockFile gate(gateIni + ".lock");
    QVERIFY(gate.tryLock(0));
    emit dc->addTask("saveConfig", {gateIni, "gate", 1});
    QSignalSpy jobs(dc, &DeviceControl::addTask);
    dc->setFirstName("Old");
    const QJsonObject root{{"data", QJsonObject{{"token", "tok-1"},
                                                {"user", QJsonObject{{"email", "ann@example.com"}}}}}};
    dc->loginSuccess(root);
    QVERIFY(dc->login());
    QCOMPARE(dc->token(), QString("tok-1"));
    QCOMPARE(dc->email(), QString("ann@example.com"));
    QCOMPARE(dc->firstName(), QString());  // fields the reply lacks read as empty
    QStringList dbKeys;
    bool usernameSaved = false;
    for (const auto& j : jobs) {
      const QVariantList args = j.at(1).toList();
      if (j.at(0).toString() == "saveDB") dbKeys << args.at(0).toString();
      if (j.at(0).toString() == "saveRegistry" && args.at(1).toString() == "username")
        usernameSaved = args.at(2).toString() == "ann@example.com";
    }
    QVERIFY(usernameSaved);
    QCOMPARE(dbKeys, (QStringList{"token", "userId", "email", "firstName", "lastName", "company",
                                  "title"}));  // no "picture"

    // A picture becomes the user image.
    dc->profileRequestSuccess(QJsonObject{{"firstName", "Ann"}, {"picture", "iVBORw0KGgo="}});
    QCOMPARE(dc->firstName(), QString("Ann"));
    QCOMPARE(dc->userImage(), QString("data:image/png;base64,iVBORw0KGgo="));

    // A reply without the expected objects changes no profile field.
    dc->loginSuccess(QJsonObject{{"data", "nope"}});
    QCOMPARE(dc->firstName(), QString("Ann"));
    dc->profileUpdateSuccess(QJsonObject{});
    QCOMPARE(dc->firstName(), QString("Ann"));

    dc->setUserId("u-7");
    dc->setLogin(false);
    QVERIFY(!dc->login());
    QCOMPARE(dc->email(), QString());
    QCOMPARE(dc->token(), QString());
    QCOMPARE(dc->userImage(), QString("qrc:/images/user_84x84.png"));
    QCOMPARE(dc->userId(), QString("u-7"));  // kept in memory
    // The clear runs on the task thread behind the stores queued before it:
    // once a job queued after it has run, nothing of the user is left.
    DBManager& db = Interface::instance()->dbManager();
    emit dc->addTask("saveDB", {"marker", "after sign-out"});
    QCOMPARE(db.getUserData("email").toString(), QString());  // nothing stored yet
    gate.unlock();
    QTRY_COMPARE_WITH_TIMEOUT(db.getUserData("marker").toString(), QString("after sign-out"), 30000);
    QCOMPARE(db.getUserData("email").toString(), QString());
    QCOMPARE(db.getUserData("token").toString(), QString());
  }

  void trayAndLocalServer() {
    WindowManager* wm = WindowManager::instance();
    QVERIFY(wm->listening());
    QSignalSpy show(wm, &WindowManager::requestShow);
    QMetaObject::invokeMethod(wm, "onTrayIconActivated",
                              Q_ARG(QSystemTrayIcon::ActivationReason, QSystemTrayIcon::Trigger));
    QCOMPARE(show.count(), 0);  // a single click does nothing
    QMetaObject::invokeMethod(wm, "onTrayIconActivated",
                              Q_ARG(QSystemTrayIcon::ActivationReason, QSystemTrayIcon::DoubleClick));
    QCOMPARE(show.count(), 1);
    QCOMPARE(show.at(0).at(0).toBool(), true);
    // Without a tray on the desktop the window is not hidden (it minimizes).
    WindowManager::setTrayAvailableCheck([] { return false; });
    QVERIFY(!wm->hideToTray());
    QCOMPARE(show.count(), 1);
    WindowManager::setTrayAvailableCheck([] { return true; });
    QVERIFY(wm->hideToTray());
    WindowManager::setTrayAvailableCheck(nullptr);
    QCOMPARE(show.count(), 2);
    QCOMPARE(show.at(1).at(0).toBool(), false);
    // Any client of the local server brings the window up.
    QLocalSocket client;
    client.connectToServer(LocalServerPath());
    QVERIFY(client.waitForConnected(10000));
    client.write("activate", 8);
    client.flush();
    QTRY_COMPARE(show.count(), 3);
    QCOMPARE(show.at(2).at(0).toBool(), true);
  }

  void framesReachTheSink() {
    QVideoSink sink;
    QSignalSpy frames(&sink, &QVideoSink::videoFrameChanged);
    dc->setVideoSink(QVariant::fromValue(&sink));
    dc->monitorPlay(true);
    const int before = dc->frameIndex();
    // Keep publishing until the reader (which retries once a second) shows it.
    QTRY_VERIFY_WITH_TIMEOUT(
        (m_writer->write(7, 1920, 1080, TestFrameWriter::Pattern(1920, 1080, 3)), frames.count() > 0),
        15000);
    const QVideoFrame f = sink.videoFrame();
    QCOMPARE(f.size(), QSize(1920, 1080));
    QVERIFY(dc->frameIndex() > before);
    dc->monitorPlay(false);
    dc->setVideoSink(QVariant());
  }

  // Last: the program's shutdown. Nothing may push to the channel once it is
  // being closed (Wirehub's Close must not overlap a PushMsg); the close here
  // takes a while, as the real one does while it joins its threads.
  void shutdownJoinsWorkersBeforeTheChannelCloses() {
    struct Sender : panelhost::IChannelSender {
      std::atomic<bool> closing{false};
      std::atomic<int> before{0}, after{0};
      int PushMsg(int, const std::string&) override {
        (closing ? after : before)++;
        return 0;
      }
    } sender;
    panelhost::SetChannelSender(&sender);
    OnChannelRecv([&] { dc->setConnectMode(1); });
    QTRY_VERIFY(sender.before >= 2);  // the heartbeat runs
    const panelhost::ChannelHooks hooks{nullptr, [&] {
                                          sender.closing = true;
                                          std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                        }};
    panelhost::Shutdown(hooks, false);
    QVERIFY(sender.closing);
    QCOMPARE(sender.after.load(), 0);
    // The channel callback is off as well: a late message changes nothing.
    DeviceControl::DealChannelMsg(0, R"({"cmd":0,"isReady":2,"type":0})");
    QCOMPARE(dc->connectMode(), 1);
    QCOMPARE(sender.after.load(), 0);
  }
};

PANELHOST_TEST_MAIN(DeviceControlTest)
#include "devicecontrol_test.moc"
