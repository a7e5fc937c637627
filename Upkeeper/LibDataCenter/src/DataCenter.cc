/*
 * Holds what the updater knows about its own version. The constructor reads the base URL and CA
 * bundle from version.ini beside the program, and a non-empty environment setting overrides either
 * one. A bundle that platform::CaFileNotUsedLine objects to is logged and left unused. Init then
 * writes the installed version and code into ProductRegistry, reconciling the recorded pending
 * version, and looks up the device identifier, retrying on a detached thread when it is not yet
 * known. m_mutex guards the cached identifier and version text, while m_versionCode is atomic so
 * GetVersionCode reads it without the lock.
 */
#include "Upkeeper/LibDataCenter/src/DataCenter.h"

#include <chrono>
#include <thread>

#include "ROVAREV/src/device/deviceinfo.h"
#include "ROVAREV/src/file/FileHelper.h"
#include "ROVAREV/src/file/IniFile.h"
#include "Upkeeper/LibDataCenter/src/ProductRegistry.h"
#include "Upkeeper/LibDataCenter/src/VersionUtil.h"
#include "VELKLog/log.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "platform/trusted_file.h"
#include "platform/wide_text.h"

namespace VELK::sDataCenter {

using velk::platform::Utf8ToWide;
using velk::platform::WideToUtf8;

// Built on the first call, with the function-local static giving one-time construction across
// threads. It is never deleted, so the detached retry thread started by InitVersionConf keeps a
// live object.
DataCenter* DataCenter::Instance() {
  static DataCenter* instance = new DataCenter(platform::paths::ExecutableDir());
  return instance;
}

DataCenter::DataCenter(const std::string& upkeeperDir)
    : m_versionIni(platform::paths::Join(upkeeperDir, "version.ini")), m_upkeeperDir(upkeeperDir) {
  VELK::sFileManager::IniFile ini(m_versionIni);
  // A run's own update service reaches its programs through the
  // environment; the install's version.ini stays as it is.
  m_baseUrl = velk::platform::SettingString(kBaseUrlSetting, ini.GetString("Panelhost", "baseurl", kDefaultBaseUrl));
  const std::string iniCaFile = ini.GetString("Panelhost", "cafile", "");
  const std::string envCaFile = velk::platform::SettingString(kCaFileSetting, "");
  // The environment value wins whenever it is non-empty. For example, an empty VELK_UPDATE_CA_FILE
  // with cafile=/etc/ca.pem in the ini picks /etc/ca.pem.
  const std::string caFile = envCaFile.empty() ? iniCaFile : envCaFile;
  // A CA bundle decides whose servers are believed: used only when nobody
  // but us and root can have made or changed it, like every file read.
  if (!caFile.empty()) {
    // The refusal line names the source the path came from, either the ini key or the environment
    // setting, so the log points at where to change it.
    m_caFileRefused = platform::CaFileNotUsedLine(envCaFile.empty() ? "cafile" : kCaFileSetting, caFile);
    if (m_caFileRefused.empty())
      m_caFile = caFile;
    else
      LOG(WARNING) << m_caFileRefused;
  }
  // Read once, at construction. A later change to the registry value is not seen by GetDebugMode.
  m_debugMode = ProductRegistry::Instance().GetDebugMode();
}

DataCenter::~DataCenter() = default;

std::string DataCenter::OwnFileVersion() {
  using VELK::sFileManager::sFileHelper;
  return WideToUtf8(sFileHelper::File::GetFileVerInfo(sFileHelper::GetExePath(), L"FileVersion"));
}

void DataCenter::Init() {
  InitVersionConf();
  InitCurrentSystem();
}

void DataCenter::InitVersionConf() {
  std::string fileVersion;
  const uint32_t code = InitVersionValues(&fileVersion);
  const std::string ver = GetVersion();
  const std::string id = GetVelkId();
  if (id.empty()) {
    // The id is retried off this thread because each failed attempt waits kDevIdRetryMs. Init
    // returns without waiting for it.
    std::thread([this] { TryGetVelkID(); }).detach();
  } else {
    ProductRegistry::Instance().SetDevId(Utf8ToWide(id));
  }
  LOG(INFO) << "ini_ver: [" << ver << "], VER_CODE:[" << code << "], device_type :[" << m_deviceType
            << "], file_version: [" << fileVersion << "], dev_id: [" << id << "]";
}

uint32_t DataCenter::InitVersionValues(std::string* fileVersionOut) {
  auto& reg = ProductRegistry::Instance();
  VELK::sFileManager::IniFile ini(m_versionIni);
  const std::string fileVersion = OwnFileVersion();
  // The running program's file version is the fallback when version.ini has no version key.
  const std::string ver = ini.GetString("Panelhost", "version", fileVersion);
  const std::string ver3 = ThreePartVersion(ver);
  const uint32_t code = VersionCode(ver);
  const std::string newver = WideToUtf8(reg.GetNewVer());
  reg.SetVersion(Utf8ToWide(ver3));
  reg.SetCode(code);
  // A fetched version that is not installed yet stays recorded; one that is
  // not newer than the installed version is replaced by it (also when it
  // only differs by a fourth part, which the installed value never carries).
  const int order = IsDottedVersion(newver) ? CompareVersions(ver3, ThreePartVersion(newver)) : 1;
  if (order > 0 || (order == 0 && newver != ver3)) {
    reg.SetNewVer(Utf8ToWide(ver3));
    reg.SetNewCode(code);
  }
  // The full text, which may have a fourth part, is kept here, while the registry only ever
  // receives the three-part form.
  SetVersion(ver);
  if (fileVersionOut) *fileVersionOut = fileVersion;
  return code;
}

void DataCenter::InitCurrentSystem() {
  const std::string bios = WideToUtf8(ProductRegistry::Instance().GetBiosVersion());
  if (bios.empty()) LOG(ERROR) << "Get BIOSVersion failed.";
  LOG(INFO) << "BIOSVersion=" << bios;
}

// Makes kDevIdAttempts tries and also sleeps after the last failed one. The logged count runs from
// kDevIdAttempts-1 down to 0.
void DataCenter::TryGetVelkID() {
  for (int left = kDevIdAttempts - 1; left >= 0; --left) {
    const std::string id = GetVelkId();
    if (!id.empty()) {
      LOG(INFO) << "dev_id:" << id;
      ProductRegistry::Instance().SetDevId(Utf8ToWide(id));
      return;
    }
    LOG(INFO) << "get VelkID failed, iCount=" << left;
    Sleep(kDevIdRetryMs);
  }
}

// The lookup runs outside the lock, so two callers may both query the device helper, and the last
// one's result is stored. An empty result is stored too, but it fails the cache test, so the next
// call asks again.
std::string DataCenter::GetVelkId() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_devId.empty()) return m_devId;
  }
  std::string hit;
  const std::string id = VELK::SDeviceManager::CDeviceInfoHelper::GetVelkId({}, &hit);
  if (!id.empty()) LOG(INFO) << "hit netcard:" << hit;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_devId = id;
  return m_devId;
}

void DataCenter::SetVersion(const std::string& version) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_version = version;
  m_versionCode = VersionCode(version);
}

std::string DataCenter::GetVersion() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_version;
}

// A timed wait on m_sleepEvent. It returns after ms milliseconds unless the event is notified
// sooner.
void DataCenter::Sleep(int ms) {
  std::unique_lock<std::mutex> lock(m_sleepMutex);
  m_sleepEvent.wait_for(lock, std::chrono::milliseconds(ms));
}

}  // namespace VELK::sDataCenter
