#include "PANELHOST/src/DeviceCheck.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "VELKLog/log.h"

// scanDevices compares these as text to choose a scan, and checkDevices scans the classes in this
// order.
const char kMediaClassGuid[] = "{4D36E96C-E325-11CE-BFC1-08002BE10318}";
const char kCameraClassGuid[] = "{CA3E7AB9-B4C3-4AE6-8251-579EF933890F}";
const char kAudioEndpointClassGuid[] = "{C166523C-FE0C-4A94-A586-F1A80CFBBF3E}";

namespace {

std::string S(const QString& s) { return s.toStdString(); }

QString SysfsRoot() {
  // Lets tests point every scan at a prepared directory tree.
  const QString root = qEnvironmentVariable("VELK_SYSFS_ROOT");
  return root.isEmpty() ? QStringLiteral("/sys") : root;
}

// Reads at most 4096 bytes and trims them. A missing or unreadable file gives the same empty
// string as an empty one.
QString ReadAttr(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.read(4096)).trimmed();
}

// The identity of the USB function a class device belongs to.
struct UsbParent {
  QString instanceId;  // USB\VID_xxxx&PID_xxxx&MI_xx\<port>&<interface>
  QString product;     // the device's product string
};

// Walks up from a class device to its USB interface and device.
bool FindUsbParent(const QString& classEntry, UsbParent* out) {
  // Resolving the class entry's link gives its real device path, whose parent directories include
  // the USB interface and the USB device.
  QDir dir(QFileInfo(classEntry).canonicalFilePath());
  const QString root = QFileInfo(SysfsRoot()).canonicalFilePath();
  // The walk stops at the root, or once it leaves the root, so a node with no USB ancestor yields
  // false.
  while (dir.absolutePath().startsWith(root) && dir.absolutePath() != root) {
    // The first ancestor that has bInterfaceNumber is the interface. Its parent directory holds
    // the device's idVendor, idProduct and product.
    if (dir.exists("bInterfaceNumber")) {
      const QString iface = ReadAttr(dir.filePath("bInterfaceNumber"));
      const QString intfName = dir.dirName();  // "1-3:1.2"
      QDir device = dir;
      if (!device.cdUp()) return false;
      bool okV = false, okP = false, okI = false;
      const uint vid = ReadAttr(device.filePath("idVendor")).toUInt(&okV, 16);
      const uint pid = ReadAttr(device.filePath("idProduct")).toUInt(&okP, 16);
      const uint mi = iface.toUInt(&okI, 16);
      if (!okV || !okP || !okI) return false;
      // Example: vendor 1a2b, product 3c4d and interface 02 in directory 1-3:1.2 give
      // USB\VID_1A2B&PID_3C4D&MI_02\1-3&0002.
      out->instanceId = QString("USB\\VID_%1&PID_%2&MI_%3\\%4")
                            .arg(vid, 4, 16, QChar('0'))
                            .arg(pid, 4, 16, QChar('0'))
                            .arg(mi, 2, 16, QChar('0'))
                            .arg(intfName.section(':', 0, 0) + "&" + QString("%1").arg(mi, 4, 16, QChar('0')))
                            .toUpper();
      out->product = ReadAttr(device.filePath("product"));
      return true;
    }
    if (!dir.cdUp()) break;
  }
  return false;
}

// Instance identifier and friendly name of one class device.
DevicePair Describe(const QString& entry, const QString& ownName) {
  UsbParent usb;
  const QString node = QFileInfo(entry).fileName();
  // For example, card1 under that interface becomes <instance>\CARD1, named by the USB product.
  // Without a USB parent it becomes LINUX\CARD1, named by ownName.
  if (FindUsbParent(entry, &usb)) return {usb.instanceId + "\\" + node.toUpper(), usb.product};
  return {"LINUX\\" + node.toUpper(), ownName};
}

// Sound cards: "card<N>".
void ScanSoundCards(QList<DevicePair>& devices) {
  const QDir cls(SysfsRoot() + "/class/sound");
  for (const QString& name : cls.entryList({"card*"}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
    const QString entry = cls.filePath(name);
    DevicePair d = Describe(entry, ReadAttr(entry + "/id"));
    // When the USB product string is empty, the card's id names it.
    if (d.second.isEmpty()) d.second = ReadAttr(entry + "/id");
    devices << d;
  }
}

// Video capture nodes (index 0 of a video function; higher indexes are its
// metadata nodes).
void ScanVideo(QList<DevicePair>& devices) {
  const QDir cls(SysfsRoot() + "/class/video4linux");
  for (const QString& name : cls.entryList({"video*"}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
    const QString entry = cls.filePath(name);
    const QString index = ReadAttr(entry + "/index");
    // A node without an index file is kept, as is one with index 0.
    if (!index.isEmpty() && index != "0") continue;
    DevicePair d = Describe(entry, ReadAttr(entry + "/name"));
    // The node's own name replaces the USB product string even when one was found.
    d.second = ReadAttr(entry + "/name");
    devices << d;
  }
}

// PCM devices of the sound cards, named as the system names endpoints:
// "Microphone (<card>)" for capture, "Speakers (<card>)" for playback.
void ScanPcm(QList<DevicePair>& devices) {
  const QDir cls(SysfsRoot() + "/class/sound");
  // For example, pcmC1D0c is card 1 and capture; the trailing p marks playback.
  static const QRegularExpression pcm("^pcmC(\\d+)D\\d+([cp])$");
  for (const QString& name : cls.entryList({"pcmC*"}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
    const QRegularExpressionMatch m = pcm.match(name);
    if (!m.hasMatch()) continue;
    const QString card = cls.filePath("card" + m.captured(1));
    UsbParent usb;
    // The card name falls back to the card's id when the card has no USB parent or its product
    // string is empty.
    QString cardName = FindUsbParent(card, &usb) ? usb.product : QString();
    if (cardName.isEmpty()) cardName = ReadAttr(card + "/id");
    DevicePair d = Describe(cls.filePath(name), cardName);
    d.second = (m.captured(2) == "c" ? "Microphone (" : "Speakers (") + cardName + ")";
    devices << d;
  }
}

// A filter's expression searches give up (no match) after kFilterMatchSteps
// backtracking steps, well under a millisecond. A hostile or careless filter
// such as "(a|a)+$" otherwise backtracks up to the matcher's own bound, a
// tenth of a second and more per search: with a few hundred such rules one
// pass would take many minutes. The rules of real devices need at most a few
// hundred steps. A filter that sets its own step bound (it could only raise
// ours: the last setting counts) is not tried as an expression; its literal
// text still is.
constexpr int kFilterMatchSteps = 10000;

// Both the identifier and the friendly name are tried. An expression that does not compile counts
// as no match, which leaves only the literal test in matchRules.
bool ExpressionMatches(const QString& filter, const DevicePair& device) {
  if (filter.contains(QLatin1String("(*LIMIT_MATCH="))) return false;
  const QRegularExpression re(QStringLiteral("(*LIMIT_MATCH=%1)").arg(kFilterMatchSteps) + filter,
                              QRegularExpression::CaseInsensitiveOption);
  return re.isValid() && (re.match(device.first).hasMatch() || re.match(device.second).hasMatch());
}

}  // namespace

// Appends and never clears, so one list can collect all three classes.
void scanDevices(const QString& classGuid, QList<DevicePair>& devices) {
  if (classGuid == QLatin1String(kMediaClassGuid)) ScanSoundCards(devices);
  else if (classGuid == QLatin1String(kCameraClassGuid)) ScanVideo(devices);
  else if (classGuid == QLatin1String(kAudioEndpointClassGuid)) ScanPcm(devices);
  else LOG(ERROR) << "SetupDiGetClassDevs err: unknown class " << S(classGuid);
}

// Each call appends to the rules already loaded. The whole file is logged before it is parsed.
bool DeviceCheck::ReadJsonConfig(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    LOG(ERROR) << "Failed to open config file:" << S(path);
    return false;
  }
  const QByteArray content = file.readAll();
  file.close();
  LOG(INFO) << S(path) << "\n" << content.toStdString();
  const QJsonDocument doc = QJsonDocument::fromJson(content);
  if (doc.isNull()) {
    LOG(ERROR) << "Failed to parse JSON: JSON document is null or invalid format.";
    return false;
  }
  if (!doc.isObject()) {
    LOG(ERROR) << "Failed to parse JSON: Root element is not an object.";
    return false;
  }
  const QJsonObject root = doc.object();
  // Only these three sections are read; any other key in the file is ignored.
  for (const char* section : {"velkmic", "velkcam", "velkspeaker"}) {
    QList<DeviceRule> rules;
    parseDeviceRules(root, section, rules);
    for (const DeviceRule& r : rules) m_rules[r.section].append(r);
  }
  int n = 0;
  for (auto it = m_rules.cbegin(); it != m_rules.cend(); ++it) {
    for (const DeviceRule& r : it.value()) {
      LOG(INFO) << "---------------" << ++n << "----------------------";
      LOG(INFO) << "velkdev :" << S(r.section);
      LOG(INFO) << "devtype :" << S(r.devtype);
      LOG(INFO) << "proptype:" << S(r.proptype);
      LOG(INFO) << "filter  :" << S(r.filter);
    }
  }
  return true;
}

void DeviceCheck::parseDeviceRules(const QJsonObject& root, const QString& section,
                                   QList<DeviceRule>& rules) {
  // A missing or non-array section adds nothing. Each entry's devtype is copied into every rule
  // made from its nodes, and missing fields become empty strings and level 0.
  if (!root.contains(section) || !root.value(section).isArray()) return;
  for (const QJsonValue& entryValue : root.value(section).toArray()) {
    const QJsonObject entry = entryValue.toObject();
    const QString devtype = entry.value("devtype").toString();
    for (const QJsonValue& nodeValue : entry.value("nodes").toArray()) {
      const QJsonObject node = nodeValue.toObject();
      rules.append(DeviceRule{section, devtype, node.value("level").toInt(0),
                              node.value("cls").toString(), node.value("proptype").toString(),
                              node.value("filter").toString()});
    }
  }
}

bool DeviceCheck::matchRules(const QString& section, const QList<DeviceRule>& rules,
                             const DevicePair& device) const {
  // Rules are tried in order and the first hit wins. The filter is tried first as a
  // case-insensitive expression, then as literal text anywhere in either string. An empty filter
  // matches every device.
  for (const DeviceRule& rule : rules) {
    if (rule.section != section) continue;
    if (ExpressionMatches(rule.filter, device)) return true;
    const QRegularExpression literal(QRegularExpression::escape(rule.filter),
                                     QRegularExpression::CaseInsensitiveOption);
    if (literal.match(device.first).hasMatch() || literal.match(device.second).hasMatch())
      return true;
  }
  return false;
}

// Scans once per call, then tests each section's rules against all devices, whatever class they
// came from. Only sections that have rules appear in the result or reach a setter, and an empty
// setter is skipped. Example: velkcam rules matching any video node give found["velkcam"] = 1 and
// cam(1).
QMap<QString, int> DeviceCheck::checkDevices() {
  QList<DevicePair> devices;
  for (const char* guid : {kMediaClassGuid, kCameraClassGuid, kAudioEndpointClassGuid})
    scanDevices(guid, devices);
  QMap<QString, int> found;
  for (auto it = m_rules.cbegin(); it != m_rules.cend(); ++it) {
    bool present = false;
    for (const DevicePair& d : devices) {
      // Stops at the first device that matches.
      present = matchRules(it.key(), it.value(), d);
      if (present) break;
    }
    const int flag = present ? 1 : 0;
    if (it.key() == "velkmic") {
      found.insert(it.key(), flag);
      if (m_setters.mic) m_setters.mic(flag);
    } else if (it.key() == "velkcam") {
      found.insert(it.key(), flag);
      if (m_setters.cam) m_setters.cam(flag);
    } else if (it.key() == "velkspeaker") {
      found.insert(it.key(), flag);
      if (m_setters.speaker) m_setters.speaker(flag);
    }
  }
  return found;
}
