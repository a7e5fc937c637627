#include "PANELHOST/src/DeviceCheck.h"

#include <QJsonObject>

#include "PANELHOST/src/DeviceControl.h"

const char kMediaClassGuid[] = "{4D36E96C-E325-11CE-BFC1-08002BE10318}";
const char kCameraClassGuid[] = "{CA3E7AB9-B4C3-4AE6-8251-579EF933890F}";
const char kAudioEndpointClassGuid[] = "{C166523C-FE0C-4A94-A586-F1A80CFBBF3E}";

void scanDevices(const QString&, QList<DevicePair>&) {}

bool DeviceCheck::ReadJsonConfig(const QString&) { return false; }

QMap<QString, int> DeviceCheck::checkDevices() { return {}; }

bool DeviceCheck::matchRules(const QString&, const QList<DeviceRule>&, const DevicePair&) const {
  return false;
}

void DeviceCheck::parseDeviceRules(const QJsonObject&, const QString&, QList<DeviceRule>&) {}
