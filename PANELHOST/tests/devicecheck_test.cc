// DeviceCheck: the rules of config.json against a fake sysfs tree that the
// device simulator fills with the sound cards, PCM devices and video nodes
// of the camera bar and the Android device.
#include <QJsonDocument>

#include "PANELHOST/src/DeviceCheck.h"
#include "PANELHOST/tests/TestSupport.h"
#include "tests/peers/device/device_sim.h"

using devsim::Device;
using devsim::Kind;
using devsim::Options;

namespace {

// The static counter gives each call a new file name (config-1.json, config-2.json, ...), so no
// file is rewritten while a check may read it.
QString WriteConfig(const QString& dir, const QByteArray& json) {
  static int n = 0;
  const QString path = QString("%1/config-%2.json").arg(dir).arg(++n);
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  f.write(json);
  return path;
}

// One entry of one section with one node filtering by `filter`.
QByteArray Rule(const char* section, const QString& filter) {
  // For example, Rule("velkcam", "") yields
  // {"velkcam":[{"devtype":"t","nodes":[{"cls":"x","filter":"","level":0,"proptype":"p"}]}]}.
  const QJsonObject node{{"level", 0}, {"cls", "x"}, {"proptype", "p"}, {"filter", filter}};
  const QJsonObject entry{{"devtype", "t"}, {"nodes", QJsonArray{node}}};
  return QJsonDocument(QJsonObject{{section, QJsonArray{entry}}}).toJson();
}

}  // namespace

// Plugs simulated devices into a sysfs tree in the temporary folder and checks the device lists
// that DeviceCheck scans and how its config rules are matched against them.
class DeviceCheckTest : public QObject {
  Q_OBJECT
  QTemporaryDir m_dir;
  std::unique_ptr<Device> m_device;

  // Removes the previous device before making the next one; the sysfs root here is the one named
  // by VELK_SYSFS_ROOT, so DeviceCheck scans what the simulator wrote.
  void plug(Kind kind) {
    m_device.reset();
    Options o;
    o.kind = kind;
    o.sysfs_root = (m_dir.path() + "/sys").toStdString();
    o.dev_root = (m_dir.path() + "/dev").toStdString();
    o.node = false;
    m_device = std::make_unique<Device>(o);
    QVERIFY(m_device->Plug());
  }

 private slots:
  void initTestCase() {
    QDir().mkpath(m_dir.path() + "/sys");
    qputenv("VELK_SYSFS_ROOT", (m_dir.path() + "/sys").toUtf8());
    qputenv("VELK_UEVENT_SOCKET", "");
  }
  // Runs after every test row, so rows that plug nothing see an empty tree.
  void cleanup() { m_device.reset(); }

  // What the scan sees of the camera bar, class by class.
  void devicesInWindowsForm() {
    plug(Kind::kCameraBar);
    QList<DevicePair> cards, video, pcm;
    scanDevices(kMediaClassGuid, cards);
    scanDevices(kCameraClassGuid, video);
    scanDevices(kAudioEndpointClassGuid, pcm);
    QCOMPARE(cards, (QList<DevicePair>{{"USB\\VID_351E&PID_026F&MI_02\\1-3&0002\\CARD12",
                                        "Simulated camerabar"}}));
    // The metadata node (index 1) is no capture device.
    QCOMPARE(video, (QList<DevicePair>{{"USB\\VID_351E&PID_026F&MI_01\\1-3&0001\\VIDEO14",
                                        "Simulated camerabar"}}));
    QCOMPARE(pcm, (QList<DevicePair>{
                      {"USB\\VID_351E&PID_026F&MI_02\\1-3&0002\\PCMC12D0C",
                       "Microphone (Simulated camerabar)"},
                      {"USB\\VID_351E&PID_026F&MI_02\\1-3&0002\\PCMC12D0P",
                       "Speakers (Simulated camerabar)"}}));
  }

  void rules_data() {
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<bool>("plugged");
    QTest::addColumn<QString>("result");  // section=flag, in key order
    // An empty filter matches any scanned device, so the section is 1 when the camera bar is
    // plugged and 0 when nothing is.
    QTest::newRow("empty filter, device") << Rule("velkcam", "") << true << "velkcam=1";
    QTest::newRow("empty filter, nothing") << Rule("velkcam", "") << false << "velkcam=0";
    QTest::newRow("missing filter") << QByteArray("{\"velkmic\":[{\"nodes\":[{}]}]}") << true
                                    << "velkmic=1";
    QTest::newRow("literal brackets") << Rule("velkmic", "Microphone (Simulated camerabar)")
                                      << true << "velkmic=1";
    // "camerabar)" has an unbalanced bracket, yet the row still matches, since the filter is also
    // tried as literal text.
    QTest::newRow("invalid expression, literal text") << Rule("velkmic", "camerabar)")
                                                      << true << "velkmic=1";
    // Matching ignores case: "speakers (SIMULATED" matches "Speakers (Simulated camerabar)".
    QTest::newRow("case") << Rule("velkspeaker", "speakers (SIMULATED") << true
                          << "velkspeaker=1";
    QTest::newRow("regular expression") << Rule("velkcam", "VID_351E&PID_026F&MI_\\d+\\\\.*VIDEO")
                                        << true << "velkcam=1";
    QTest::newRow("no match") << Rule("velkcam", "VID_FFFF") << true << "velkcam=0";
    // A section given as an object is skipped, so only velkmic appears in the result.
    QTest::newRow("object instead of array")
        << QByteArray("{\"velkcam\":{\"devtype\":\"x\",\"nodes\":[{\"filter\":\"\"}]},"
                      "\"velkmic\":[{\"nodes\":[{\"filter\":\"Microphone\"}]}]}")
        << true << "velkmic=1";
    // The first entry fails on VID_0000 and the second entry's second node matches the PCM capture
    // id ending in D0C: one matching node in any entry is enough.
    QTest::newRow("two entries")
        << QByteArray("{\"velkmic\":[{\"nodes\":[{\"filter\":\"VID_0000\"}]},"
                      "{\"nodes\":[{\"filter\":\"nothing\"},{\"filter\":\"PCMC\\\\d+D0C$\"}]}]}")
        << true << "velkmic=1";
    // A member named velkother adds no entry to the result.
    QTest::newRow("other members ignored")
        << QByteArray("{\"velkother\":[{\"nodes\":[{\"filter\":\"\"}]}]}") << true << "";
  }
  void rules() {
    QFETCH(QByteArray, config);
    QFETCH(bool, plugged);
    QFETCH(QString, result);
    if (plugged) plug(Kind::kCameraBar);
    DeviceCheck check;
    QVERIFY(check.ReadJsonConfig(WriteConfig(m_dir.path(), config)));
    QStringList got;
    const QMap<QString, int> found = check.checkDevices();
    // QMap iterates in key order, so the result lists sections alphabetically.
    for (auto it = found.cbegin(); it != found.cend(); ++it)
      got << QString("%1=%2").arg(it.key()).arg(it.value());
    QCOMPARE(got.join(' '), result);
  }

  void badConfigs() {
    DeviceCheck check;
    // A missing file, broken JSON and an array root are all refused, and leave no rules behind.
    QVERIFY(!check.ReadJsonConfig(m_dir.path() + "/none.json"));
    QVERIFY(!check.ReadJsonConfig(WriteConfig(m_dir.path(), "{nope")));
    QVERIFY(!check.ReadJsonConfig(WriteConfig(m_dir.path(), "[1]")));
    QVERIFY(check.rules().isEmpty());
    QVERIFY(check.checkDevices().isEmpty());
  }

  // Filters whose search backtracks without end give up and count as no
  // match; the literal try is still made.
  void backtrackingFilters_data() {
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("match");
    const QString shortRun = QString(8, 'a') + "X";
    const QString longRun = QString(22, 'a') + "X";  // 2^22 ways to fail first
    // With 8 a's the anchored branch fails quickly and the X branch matches.
    QTest::newRow("few steps") << "^(a|a)*$|X" << shortRun << true;
    QTest::newRow("too many steps") << "^(a|a)*$|X" << longRun << false;
    // A step bound written into the pattern still leaves 22 a's without a match.
    QTest::newRow("own step bound") << "(*LIMIT_MATCH=10000000)^(a|a)*$|X" << longRun << false;
    // The regex with its one-step bound fails, but the whole filter text is found in the name
    // ignoring case, so the literal try matches.
    QTest::newRow("own step bound, literal") << "(*LIMIT_MATCH=1)a" << "x(*limit_match=1)A" << true;
    // A leading (*UCP) stays in effect, and the case-insensitive anchored search matches.
    QTest::newRow("start options kept") << "(*UCP)^microphone \\(" << "Microphone (cam)" << true;
  }
  void backtrackingFilters() {
    QFETCH(QString, filter);
    QFETCH(QString, name);
    QFETCH(bool, match);
    const QList<DeviceRule> rules{DeviceRule{"velkmic", "t", 0, "x", "p", filter}};
    QCOMPARE(DeviceCheck().matchRules("velkmic", rules, {"USB\\VID_351E", name}), match);
  }

  // The shipped rules: each device shows its microphone, camera and
  // speaker; nothing when unplugged.
  void shippedRules_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("result");
    QTest::newRow("camera bar") << int(Kind::kCameraBar) << "velkcam=1 velkmic=1 velkspeaker=1";
    QTest::newRow("android") << int(Kind::kAndroid) << "velkcam=1 velkmic=1 velkspeaker=1";
    // The Ch567 gives this tree no sound card and no video node, so all three sections are 0.
    QTest::newRow("ch567 (no sound card here)") << int(Kind::kCh567)
                                                << "velkcam=0 velkmic=0 velkspeaker=0";
    // -1 plugs nothing, and all three sections still appear with 0.
    QTest::newRow("nothing") << -1 << "velkcam=0 velkmic=0 velkspeaker=0";
  }
  void shippedRules() {
    QFETCH(int, kind);
    QFETCH(QString, result);
    if (kind >= 0) plug(Kind(kind));
    DeviceCheck check;
    QVERIFY(check.ReadJsonConfig(PANELHOST_CONFIG_JSON));
    QStringList got;
    const QMap<QString, int> found = check.checkDevices();
    for (auto it = found.cbegin(); it != found.cend(); ++it)
      got << QString("%1=%2").arg(it.key()).arg(it.value());
    QCOMPARE(got.join(' '), result);
  }
};

PANELHOST_TEST_MAIN(DeviceCheckTest)
#include "devicecheck_test.moc"
