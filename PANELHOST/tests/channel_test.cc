// Channel handling: what Panelhost does with each message from the device,
// what it answers, and the texts it builds.
#include <set>

#include "PANELHOST/src/CameraControl.h"
#include "PANELHOST/src/DealChannelMsg.h"
#include "PANELHOST/src/DeviceControl.h"
#include "PANELHOST/src/Interface.h"
#include "PANELHOST/src/WindowManager.h"
#include "PANELHOST/tests/TestSupport.h"

using testsupport::OnChannelRecv;
using testsupport::RecordingSender;
using testsupport::WithoutSeq;

// Feeds texts to DeviceControl::DealChannelMsg on a thread named ChannelRecv and checks two
// things: the state that DeviceControl or CameraControl ends up in, and what the recording sender
// caught.
class ChannelTest : public QObject {
  Q_OBJECT

 private:
  RecordingSender m_sender;
  DeviceControl* dc = nullptr;
  CameraControl* ptz = nullptr;

  // Delivers one message as Wirehub would and returns what was pushed.
  std::vector<testsupport::Sent> deliver(int id, const std::string& text) {
    // Drops earlier pushes, so the returned list holds only what this message caused.
    m_sender.take();
    // OnChannelRecv joins its thread, so pushes made while the message is handled are recorded
    // before take() runs.
    OnChannelRecv([&] { DeviceControl::DealChannelMsg(id, text); });
    return m_sender.take();
  }

 private slots:
  void initTestCase() {
    // Every reply in these tests reaches the recording sender; the sender is unset in
    // cleanupTestCase before shutdown.
    panelhost::SetChannelSender(&m_sender);
    dc = DeviceControl::instance();
    ptz = &Interface::instance()->cameraControl();
  }
  void cleanupTestCase() {
    panelhost::SetChannelSender(nullptr);
    dc->shutdown(false);
    WindowManager::instance()->shutdown();
  }

  void replyRules_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("reply");  // empty: no reply at all
    // A request (type 0) is answered with the same members and type 1; a notification (type 2) is
    // answered with type 3 and keeps its "seq". The expected texts list keys alphabetically.
    QTest::newRow("request answered as reply") << 3 << R"({"cmd":3,"type":0,"x":"y"})"
                                               << R"({"cmd":3,"type":1,"x":"y"})";
    QTest::newRow("notification answered") << 4 << R"({"cmd":4,"type":2,"seq":9})"
                                           << R"({"cmd":4,"seq":9,"type":3})";
    // Types 1 and 3 are themselves answers, so they get none.
    QTest::newRow("reply not answered") << 4 << R"({"cmd":4,"type":1})" << "";
    QTest::newRow("notify reply dropped") << 4 << R"({"cmd":4,"type":3})" << "";
    // A text with no "type" is treated as a request: the answer adds "type":1 to its members.
    QTest::newRow("no type counts as request") << 21 << R"({"cmd":21,"camerastatus":1})"
                                               << R"({"camerastatus":1,"cmd":21,"type":1})";
    QTest::newRow("unknown type not answered") << 4 << R"({"cmd":4,"type":7})" << "";
    QTest::newRow("bad json") << 4 << R"({"cmd":4,"type":0)" << "";
    QTest::newRow("array root") << 4 << R"([1,2,3])" << "";
    QTest::newRow("string root") << 4 << R"("text")" << "";
    QTest::newRow("empty") << 4 << "" << "";
    // The answer goes out under the id Wirehub gave, not under "cmd".
    QTest::newRow("reply under given id") << 7 << R"({"cmd":8,"type":0})"
                                          << R"({"cmd":8,"type":1})";
  }
  void replyRules() {
    QFETCH(int, id);
    QFETCH(QString, text);
    QFETCH(QString, reply);
    const auto sent = deliver(id, text.toStdString());
    // An empty reply column means nothing at all may be pushed.
    if (reply.isEmpty()) {
      QCOMPARE(sent.size(), size_t(0));
      return;
    }
    QCOMPARE(sent.size(), size_t(1));
    // The answer must carry the delivered id.
    QCOMPARE(sent[0].id, id);
    QCOMPARE(QString::fromStdString(sent[0].text), reply);
  }

  void volumeIsClampedAndEchoed() {
    // 150 is stored as 100, but the reply echoes the 150 that arrived; -4 below becomes 0, and 55
    // stays 55.
    const auto sent = deliver(1, R"({"cmd":1,"type":2,"volume":150})");
    QCOMPARE(dc->volume(), 100);
    QCOMPARE(dc->volumeReadyState(), 1);
    // Only the reply: the device's value is not sent back as a change.
    QCOMPARE(sent.size(), size_t(1));
    QCOMPARE(QString::fromStdString(sent[0].text), QString(R"({"cmd":1,"type":3,"volume":150})"));

    deliver(1, R"({"cmd":1,"type":2,"volume":-4})");
    QCOMPARE(dc->volume(), 0);
    deliver(1, R"({"cmd":1,"type":2,"volume":55})");
    QCOMPARE(dc->volume(), 55);
  }

  void shareSwitchTable_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("byod");
    QTest::addColumn<int>("zoom");
    // byod_status 2 gives byod 2 and zoom 0 whatever zoom_status says; otherwise zoom_status 2
    // gives zoom 2. With neither, is_byodui_show of exactly 1 gives byod 1 and zoom equal to
    // zoom_status (3); any other value gives 0 and 0.
    QTest::newRow("byod wins") << R"({"cmd":6,"type":2,"byod_status":2,"zoom_status":2})" << 2 << 0;
    QTest::newRow("zoom on") << R"({"cmd":6,"type":2,"byod_status":1,"zoom_status":2})" << 0 << 2;
    QTest::newRow("neither, ui hidden") << R"({"cmd":6,"type":2,"byod_status":1,"zoom_status":1})"
                                        << 0 << 0;
    QTest::newRow("neither, ui shown")
        << R"({"cmd":6,"type":2,"byod_status":1,"zoom_status":3,"is_byodui_show":1})" << 1 << 3;
    QTest::newRow("ui flag other value")
        << R"({"cmd":6,"type":2,"byod_status":1,"zoom_status":3,"is_byodui_show":2})" << 0 << 0;
  }
  void shareSwitchTable() {
    QFETCH(QString, text);
    QFETCH(int, byod);
    QFETCH(int, zoom);
    // Start from a state that differs from the expected one.
    OnChannelRecv([&] {
      // Starts at 2, or at 0 when 2 is expected, so a message that changed nothing fails the
      // compares below.
      dc->setByodSwitch(byod == 2 ? 0 : 2, 1);
      dc->setZoomSwitch(zoom == 2 ? 0 : 2, 1);
    });
    const auto sent = deliver(6, text.toStdString());
    QCOMPARE(dc->byodSwitch(), byod);
    QCOMPARE(dc->zoomSwitch(), zoom);
    QCOMPARE(dc->shareStatusReadyState(), 1);
    QCOMPARE(sent.size(), size_t(1));  // the reply only
    // One push, an answer to the notification (type 3).
    QCOMPARE(sent[0].json()["type"].get<int>(), 3);
  }

  void cameraMessages() {
    // Reported states never go back to the device.
    ptz->setAutoFraming(false, 1);
    auto sent = deliver(13, R"({"cmd":13,"type":1,"autoframestatus":2})");
    QVERIFY(ptz->autoFraming());
    QCOMPARE(sent.size(), size_t(0));
    sent = deliver(15, R"({"cmd":15,"type":1,"smartframestatus":1})");
    QVERIFY(ptz->smartFraming());
    QCOMPARE(sent.size(), size_t(0));

    QSignalSpy spy(ptz, &CameraControl::cameraSwitch);
    deliver(21, R"({"cmd":21,"camerastatus":1})");
    // QTRY_COMPARE lets the signal arrive after deliver returns.
    QTRY_COMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toInt(), 1);
  }

  void remoteVersion() {
    deliver(11, R"({"cmd":11,"type":1,"ota_ver":"4.0.1"})");
    QCOMPARE(dc->remoteVer(), QString("4.0.1"));
    QCOMPARE(dc->remoteVerReadyState(), 1);
  }

  void connectModeAndStrayMessages() {
    deliver(0, R"({"cmd":0,"isReady":3})");
    QCOMPARE(dc->connectMode(), 3);
    // Texts without a usable "cmd" must not drop the connection state.
    for (const char* text : {R"({"type":1})", R"({"cmd":"0","type":1})", R"({"cmd":0.5,"type":1})",
                             R"({"cmd":null,"isReady":0})"}) {
      deliver(0, text);
      QCOMPARE(dc->connectMode(), 3);
    }
    // A real id 0 without "isReady" does.
    OnChannelRecv([&] {
      dc->setByodSwitch(2, 1);
      dc->setZoomSwitch(0, 1);
    });
    // cmd 0 without "isReady" sets connectMode to 0, byodSwitch to 0, and the volume and share
    // ready states to 0, and none of this is pushed.
    const auto sent = deliver(0, R"({"cmd":0,"type":1})");
    QCOMPARE(dc->connectMode(), 0);
    QCOMPARE(dc->byodSwitch(), 0);
    QCOMPARE(dc->volumeReadyState(), 0);
    QCOMPARE(dc->shareStatusReadyState(), 0);
    QCOMPARE(sent.size(), size_t(0));  // switching off is never sent
  }

  void builderTexts() {
    // The five builders below number their texts before+1 to before+5 in call order, so no other
    // builder may run between these calls.
    const int before = DealChannelMsg::NextSeq();
    QCOMPARE(QString::fromStdString(DealChannelMsg::BuildNotifyValue(9, "byod_status", 2)),
             QString(R"({"byod_status":2,"cmd":9,"seq":%1,"type":2})").arg(before + 1));
    QCOMPARE(QString::fromStdString(DealChannelMsg::BuildScale(0, 1)),
             QString(R"({"cmd":18,"cmdtype":"CameraControl","control":"scale","scalestatus":1,)"
                     R"("scaletype":0,"seq":%1,"type":2})").arg(before + 2));
    QCOMPARE(QString::fromStdString(DealChannelMsg::BuildPreset(2, 1)),
             QString(R"({"cmd":19,"cmdtype":"CameraControl","control":"preset","presetindex":2,)"
                     R"("presetstatus":1,"seq":%1,"type":2})").arg(before + 3));
    QCOMPARE(QString::fromStdString(DealChannelMsg::BuildRequest(11)),
             QString(R"({"cmd":11,"seq":%1,"type":0})").arg(before + 4));
    QCOMPARE(QString::fromStdString(DealChannelMsg::BuildNotify(22)),
             QString(R"({"cmd":22,"seq":%1,"type":2})").arg(before + 5));
  }

  void seqUniqueAcrossThreads() {
    // 6 threads each build 2000 requests: all 12000 seq values must be distinct and must rise
    // within each thread.
    constexpr int kThreads = 6, kEach = 2000;
    std::vector<std::vector<int>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          seen[t].push_back(nlohmann::json::parse(DealChannelMsg::BuildRequest(11))["seq"]);
      });
    for (auto& th : threads) th.join();
    std::set<int> all;
    for (const auto& v : seen) {
      for (size_t i = 1; i < v.size(); ++i) QVERIFY(v[i] > v[i - 1]);  // increasing per thread
      all.insert(v.begin(), v.end());
    }
    QCOMPARE(all.size(), size_t(kThreads * kEach));
  }
};

PANELHOST_TEST_MAIN(ChannelTest)
#include "channel_test.moc"
