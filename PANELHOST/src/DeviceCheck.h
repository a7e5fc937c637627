// Scan of the attached device's microphone, camera and speaker. Holds the
// match rules of config.json; the scan itself arrives with the device-scan
// work and is a no-op until then.
#pragma once

#include <QString>

class DeviceControl;

class DeviceCheck {
 public:
  // Reads the match rules from the given config.json (missing file: none).
  void loadRules(const QString& path);
  // Updates the presence setters of `dc`; no rules, nothing reported.
  void scan(DeviceControl* dc);

 private:
  QString m_rulesPath;
};
