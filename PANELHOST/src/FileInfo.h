// Panelhost's start-up configuration (config.ini beside the executable),
// the version readers and the two write jobs of the task queue.
#pragma once

#include <QString>
#include <QVariant>

class FileInfo {
 public:
  static FileInfo* instance();

  QString configPath() const { return m_configPath; }
  QString k4zLowestVer() const { return m_k4zLowestVer; }
  int useRemoteDeviceInterval() const { return m_useRemoteDeviceInterval; }
  bool useRemoteDevice() const { return m_useRemoteDevice; }
  bool supportLaunchZoom() const { return m_supportLaunchZoom; }
  bool supportLaunchTeams() const { return m_supportLaunchTeams; }
  bool supportLaunchGoogle() const { return m_supportLaunchGoogle; }
  QString serverUrl() const { return m_serverUrl; }
  QString googleMeetingUrl() const { return m_googleMeetingUrl; }

  // Versions compiled into an executable; empty when it carries none.
  static QString getFileVersion(const QString& path);
  static QString getProductVersion(const QString& path);

  // Jobs: write one value, read it back for the log.
  static void saveConfig(const QString& path, const QString& key, const QVariant& value);
  // `path` is a registry key path such as
  // "HKEY_CURRENT_USER\System\CurrentControlSet\Control\Panelhost";
  // without `logValue` the log shows the value read back by its length.
  static void saveRegistry(const QString& path, const QString& key, const QVariant& value,
                           bool logValue = true);
  // The registry value as text; empty when absent.
  static QString readRegistryString(const QString& path, const QString& key);

  // Reads a config file from `path` (the constructor uses the one beside
  // the executable).
  explicit FileInfo(const QString& path);

  // Environment setting that, when set and not empty, stands for the
  // file's [Server] url.
  static constexpr const char* kAccountUrlSetting = "VELK_ACCOUNT_URL";

 private:
  void readFile();

  QString m_configPath;
  QString m_k4zLowestVer = QStringLiteral("3.9.6");
  int m_useRemoteDeviceInterval = 5000;
  bool m_useRemoteDevice = true;
  bool m_supportLaunchZoom = true;
  bool m_supportLaunchTeams = true;
  bool m_supportLaunchGoogle = true;
  QString m_serverUrl = QStringLiteral("https://account.velk.example");
  QString m_googleMeetingUrl = QStringLiteral("https://meet.google.com/landing?hs=197&authuser=0");
};
