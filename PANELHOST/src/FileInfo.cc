/*
 * Loads config.ini from beside the executable once, on first use of the singleton, logging the
 * whole file and then each setting it reads; a non-empty account-service setting then replaces the
 * ini's server URL. The file also reads the version stamps of a binary, writes an ini key and logs
 * it read back, and writes and reads registry values named by a "HIVE\key" path through the
 * platform registry wrapper.
 */
#include "PANELHOST/src/FileInfo.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>

#include <cstring>

#include "VELKLog/log.h"
#include "platform/registry.h"
#include "platform/settings.h"
#include "platform/version_note.h"

namespace {

using velk::platform::RegHive;

// Splits "HKEY_CURRENT_USER\a\b" into the hive and the key below it.
bool SplitKey(const QString& path, RegHive* hive, std::string* key) {
  // Without a backslash the whole path is the hive name and the key is empty; "hklm\Software\X"
  // gives root "HKLM" and key "Software\X", since only the root is upper-cased before matching.
  const int slash = path.indexOf('\\');
  const QString root = (slash < 0 ? path : path.left(slash)).toUpper();
  *key = slash < 0 ? std::string() : path.mid(slash + 1).toStdString();
  if (root == "HKEY_CURRENT_USER" || root == "HKCU") *hive = RegHive::kCurrentUser;
  else if (root == "HKEY_LOCAL_MACHINE" || root == "HKLM") *hive = RegHive::kLocalMachine;
  else if (root == "HKEY_USERS") *hive = RegHive::kUsers;
  else if (root == "HKEY_CLASSES_ROOT") *hive = RegHive::kClassesRoot;
  else return false;
  return true;
}

}  // namespace

FileInfo* FileInfo::instance() {
  static FileInfo s_instance(QDir(QCoreApplication::applicationDirPath()).filePath("config.ini"));
  return &s_instance;
}

FileInfo::FileInfo(const QString& path) : m_configPath(path) {
  readFile();
  // A run's own account service reaches its Panelhost through the
  // environment; the install's config.ini stays as it is.
  const std::string url = velk::platform::SettingString(kAccountUrlSetting, "");
  // Runs after readFile, so a non-empty value overrides Server/url; an empty one leaves the ini's
  // value.
  if (!url.empty()) {
    m_serverUrl = QString::fromStdString(url);
    LOG(INFO) << kAccountUrlSetting << ":" << url;
  }
}

void FileInfo::readFile() {
  if (!QFile::exists(m_configPath)) {
    LOG(ERROR) << m_configPath.toStdString() << " not exist!!!";
    return;
  }
  QFile file(m_configPath);
  if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    LOG(INFO) << m_configPath.toStdString() << "\n" << file.readAll().toStdString();
  } else {
    LOG(INFO) << "open " << m_configPath.toStdString()
              << " error:" << file.errorString().toStdString();
  }
  QSettings ini(m_configPath, QSettings::IniFormat);
  // Each field's current value is the default, so a missing key keeps the member's initial value;
  // e.g. an absent K4Z/lowest_ver keeps whatever m_k4zLowestVer held.
  auto readText = [&](const char* key, QString& field) {
    field = ini.value(key, field).toString();
    LOG(INFO) << key << ":" << field.toStdString();
  };
  auto readBool = [&](const char* key, bool& field) {
    field = ini.value(key, field).toBool();
    LOG(INFO) << key << ":" << field;
  };
  readText("K4Z/lowest_ver", m_k4zLowestVer);
  readBool("Panelhost/use_remote_device", m_useRemoteDevice);
  m_useRemoteDeviceInterval =
      ini.value("Panelhost/use_remote_device_interval", m_useRemoteDeviceInterval).toInt();
  LOG(INFO) << "Panelhost/use_remote_device_interval:" << m_useRemoteDeviceInterval;
  readBool("Panelhost/support_launch_zoom", m_supportLaunchZoom);
  readBool("Panelhost/support_launch_teams", m_supportLaunchTeams);
  readBool("Panelhost/support_launch_google", m_supportLaunchGoogle);
  readText("Server/url", m_serverUrl);
  readText("Panelhost/google_meeting_url", m_googleMeetingUrl);
}

QString FileInfo::getFileVersion(const QString& path) {
  std::array<uint16_t, 4> v, p;
  if (!platform::ReadFixedVersion(path.toStdString(), &v, &p)) return {};
  return QString("%1.%2.%3.%4").arg(v[0]).arg(v[1]).arg(v[2]).arg(v[3]);
}

QString FileInfo::getProductVersion(const QString& path) {
  std::array<uint16_t, 4> f, v;
  if (!platform::ReadFixedVersion(path.toStdString(), &f, &v)) return {};
  return QString("%1.%2.%3").arg(v[0]).arg(v[1]).arg(v[2]);
}

void FileInfo::saveConfig(const QString& path, const QString& key, const QVariant& value) {
  {
    QSettings ini(path, QSettings::IniFormat);
    ini.setValue(key, value);
    ini.sync();
  }
  QSettings check(path, QSettings::IniFormat);
  LOG(INFO) << "check " << path.toStdString() << " " << key.toStdString() << ":"
            << check.value(key).toString().toStdString();
}

void FileInfo::saveRegistry(const QString& path, const QString& key, const QVariant& value,
                            bool logValue) {
  RegHive hive;
  std::string sub;
  if (!SplitKey(path, &hive, &sub)) {
    LOG(ERROR) << "not a registry key:" << path.toStdString();
    return;
  }
  const std::string name = key.toStdString();
  velk::platform::RegStatus st;
  // Integers become DWORDs, everything else text (a bool as true/false).
  if (value.typeId() == QMetaType::Int || value.typeId() == QMetaType::UInt) {
    st = velk::platform::RegistryWriteDword(hive, sub, name, value.toUInt());
  } else if (value.typeId() == QMetaType::Bool) {
    st = velk::platform::RegistryWriteString(hive, sub, name, value.toBool() ? "true" : "false");
  } else {
    st = velk::platform::RegistryWriteString(hive, sub, name, value.toString().toStdString());
  }
  // A failed write is only logged; the read-back below still runs and logs whatever the key now
  // holds.
  if (st != velk::platform::RegStatus::kOk)
    LOG(ERROR) << "write " << path.toStdString() << " " << name
               << " failed:" << velk::platform::RegStatusText(st);
  const QString back = readRegistryString(path, key);
  LOG(INFO) << "check " << path.toStdString() << " " << name << ":"
            << (logValue ? back.toStdString() : "<" + std::to_string(back.size()) + " characters>");
}

QString FileInfo::readRegistryString(const QString& path, const QString& key) {
  RegHive hive;
  std::string sub;
  if (!SplitKey(path, &hive, &sub)) return {};
  velk::platform::RegValue v;
  if (velk::platform::RegistryReadValue(hive, sub, key.toStdString(), &v) !=
      velk::platform::RegStatus::kOk)
    return {};
  // A four-byte DWORD is copied as a host-order uint32 and returned in decimal; other types go
  // through RegistryDataAsString. A bad path or failed read returns an empty string, the same as
  // an empty value.
  if (v.type == velk::platform::kRegDword && v.data.size() == 4) {
    uint32_t d;
    std::memcpy(&d, v.data.data(), 4);
    return QString::number(d);
  }
  return QString::fromStdString(velk::platform::RegistryDataAsString(v.data));
}
