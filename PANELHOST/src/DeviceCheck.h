// Presence of the device's microphone, camera and speaker: the sound cards,
// video capture devices and PCM endpoints the system shows are matched
// against the rules of config.json. Each found device is a pair of its
// instance identifier in the Windows form (USB\VID_xxxx&PID_xxxx&MI_xx\...)
// and its friendly name, so rules written for those identifiers match here.
#pragma once

#include <functional>
#include <utility>

#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

class QJsonObject;

struct DeviceRule {
  QString section;   // "velkmic", "velkcam" or "velkspeaker"
  QString devtype;
  int level = 0;
  QString cls;
  QString proptype;
  QString filter;    // regular expression, case-insensitive
};

// instance identifier, friendly name
using DevicePair = QPair<QString, QString>;

// The setup classes scanned, in scan order.
extern const char kMediaClassGuid[];         // sound cards
extern const char kCameraClassGuid[];        // video capture devices
extern const char kAudioEndpointClassGuid[]; // PCM endpoints of the sound cards

// Appends the present devices of one setup class (read under
// $VELK_SYSFS_ROOT, default /sys).
void scanDevices(const QString& classGuid, QList<DevicePair>& devices);

// Where a scan pass reports its flags (1 present, 0 absent): DeviceControl's
// setVelkMicStatus, setVelkCamStatus and setVelkSpkStatus.
struct PresenceSetters {
  std::function<void(int)> mic;
  std::function<void(int)> cam;
  std::function<void(int)> speaker;
};

class DeviceCheck {
 public:
  // setters receive the presence flags; none: checkDevices only returns them.
  explicit DeviceCheck(PresenceSetters setters = {}) : m_setters(std::move(setters)) {}

  bool ReadJsonConfig(const QString& path);
  // One scan pass; reports each section with rules to the owner and returns
  // what it reported (section -> 1 present / 0 absent).
  QMap<QString, int> checkDevices();
  bool matchRules(const QString& section, const QList<DeviceRule>& rules,
                  const DevicePair& device) const;
  void parseDeviceRules(const QJsonObject& root, const QString& section,
                        QList<DeviceRule>& rules);

  const QMap<QString, QList<DeviceRule>>& rules() const { return m_rules; }

 private:
  PresenceSetters m_setters;
  QMap<QString, QList<DeviceRule>> m_rules;
};
