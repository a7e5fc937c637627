// What the updater knows about versions: version.ini beside the program,
// the product key's values and the device identifier.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace VELK::sDataCenter {

class DataCenter {
 public:
  static constexpr const char* kDeviceType = "Panelhosts";
  static constexpr const char* kDefaultBaseUrl = "https://update.panelhost.invalid";
  // Environment settings that, when set and not empty, stand for
  // version.ini's [Panelhost] baseurl and cafile.
  static constexpr const char* kBaseUrlSetting = "VELK_UPDATE_BASE_URL";
  static constexpr const char* kCaFileSetting = "VELK_UPDATE_CA_FILE";
  static constexpr int kDevIdAttempts = 10;
  static constexpr int kDevIdRetryMs = 10000;

  // The singleton for the running executable's folder.
  static DataCenter* Instance();
  // A store for the given Upkeeper folder (the singleton uses the
  // executable's folder).
  explicit DataCenter(const std::string& upkeeperDir);
  virtual ~DataCenter();

  // Background start-up: version values in the registry, BIOS line, device id.
  void Init();
  void InitVersionConf();
  // The version part of InitVersionConf (no device identifier); returns the
  // installed version code.
  uint32_t InitVersionValues(std::string* fileVersion = nullptr);
  void InitCurrentSystem();
  std::string GetVelkId();
  void SetVersion(const std::string& version);
  void Sleep(int ms);

  const std::string& GetUpkeeperDir() const { return m_upkeeperDir; }
  const std::string& GetVersionIniPath() const { return m_versionIni; }
  std::string GetVersion() const;
  uint32_t GetVersionCode() const { return m_versionCode; }
  uint32_t GetDebugMode() const { return m_debugMode; }
  bool IsBackground() const { return m_background; }
  void SetBackground(bool background) { m_background = background; }
  const std::string& GetBaseUrl() const { return m_baseUrl; }
  // CA bundle for the update service (VELK_UPDATE_CA_FILE, else
  // [Panelhost] cafile) when it passes platform/trusted_file.h's rule;
  // empty: the system's.
  const std::string& GetCaFile() const { return m_caFile; }
  // The line logged when a CA bundle was named but not used ("cafile <path>
  // not used: <why>; ..."); empty otherwise.
  const std::string& GetCaFileRefused() const { return m_caFileRefused; }
  // The file version of the running program (its version note).
  static std::string OwnFileVersion();

 private:
  void TryGetVelkID();

  std::mutex m_sleepMutex;
  std::condition_variable m_sleepEvent;
  mutable std::mutex m_mutex;
  std::string m_devId;
  std::string m_deviceType = kDeviceType;
  std::string m_version;
  std::atomic<uint32_t> m_versionCode{0};
  std::string m_versionIni;
  std::string m_upkeeperDir;
  uint32_t m_debugMode = 0;
  std::atomic<bool> m_background{false};
  std::string m_baseUrl;
  std::string m_caFile;
  std::string m_caFileRefused;
};

}  // namespace VELK::sDataCenter
