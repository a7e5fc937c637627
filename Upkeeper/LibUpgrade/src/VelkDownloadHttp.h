// Fetches one update package into its version folder and survives
// interruptions: bytes go into a partial file that later transfers extend
// with a range request, and the state file velkcheck beside it records which
// URL, length and checksum the partial file belongs to.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace VELK::sUpgrade {

class VelkDownloadHttp {
 public:
  static constexpr int kMaxTransfers = 10;
  static constexpr int kFailedTransfer = 99;
  static constexpr const char* kStateSection = "VELK_CHECK";
  static constexpr const char* kAcceptLanguage =
      "Accept-Language: zh-CN,zh;q=0.9,en;q=0.8,en-GB;q=0.7,en-US;q=0.6";
  // A transfer that receives fewer than kStallMinBytes within this many
  // seconds (time held by the pause rhythm not counted) is ended and retried.
  static constexpr long kDefaultLowSpeedSeconds = 120;
  static constexpr int64_t kStallMinBytes = 1024;
  // Receiving is held during every second whose distance from the first
  // progress report of the process is a multiple of this.
  static constexpr long kDefaultPausePeriodSeconds = 20;

  VelkDownloadHttp(const std::string& url, const std::string& downloadFolder, const std::string& versionName,
                   const std::string& appName, const std::string& md5, uint32_t unzip);

  bool GetRemoteResource(bool strict);
  int InitDownloadCfg();
  int64_t GetFileLength();
  int DownLoadFile(const std::string& url, bool strict);
  int progress_callback_new(int64_t dltotal, int64_t dlnow, int64_t ultotal, int64_t ulnow);
  void SetDownldProgress(int64_t dltotal, int64_t dlnow);
  void SetDownloadFlag();
  void PauseDownload();
  bool UnZipPackage();

  const std::string& PackagePath() const { return m_strLocalPackage; }
  const std::string& PartialPath() const { return m_partialPath; }
  const std::string& StatePath() const { return m_statePath; }
  // Where the state file and the package file of the package accepted before
  // in this folder wait while another package is fetched (see KeepAccepted).
  std::string KeptStatePath() const { return m_statePath + ".kept"; }
  std::string KeptPackagePath() const { return m_strLocalPackage + ".kept"; }
  const std::string& PackageFolder() const { return m_packageBase; }
  const std::string& LastError() const { return m_lastError; }
  int64_t CurrentRange() const { return m_llCurrRange; }

  void SetLowSpeedSeconds(long seconds) { m_lowSpeedSeconds = seconds; }
  void SetPausePeriodSeconds(long seconds) { m_pausePeriodSeconds = seconds; }
  // Where a package is unpacked before it replaces the package folder.
  std::string StagingFolder() const { return m_packageBase + ".new"; }
  void SetMaxUnpackedBytes(int64_t bytes) { m_maxUnpackedBytes = bytes; }
  // Thins the progress log to one line per 200 reports (background mode).
  static void SetThinProgressLog(bool thin);

 private:
  bool VerifyAndUnpack();
  // The records of a package accepted before (its state file and package
  // file, beside its unpacked folder) are what recovery and a later check
  // rely on: another package fetched into the same folder (two builds of one
  // three-part version) may replace them only once it is accepted.
  void KeepAccepted();
  void RestoreAccepted();
  void DropAccepted();
  bool SwapInPackageFolder(const std::string& staging);
  static void RemoveFolder(const std::string& path);
  void WriteState(int64_t downloadLen);

  std::atomic<bool> m_bCancelDownld{false};
  std::atomic<bool> m_downloading{false};
  int64_t m_llCurrRange = 0;
  int64_t m_llDstPackageLen = 0;
  int64_t m_llLocal_file_size_ = 0;
  std::string m_strLocalPackage;
  std::string m_strDownLocalPath;
  std::string m_packageBase;
  std::string m_strPackageUrl;
  std::string m_versionName;
  std::string m_appName;
  std::string m_strDstChecksum;
  uint32_t m_unzip = 1;
  std::string m_lastError;

  std::string m_partialPath;
  std::string m_statePath;
  long m_lowSpeedSeconds = kDefaultLowSpeedSeconds;
  long m_pausePeriodSeconds = kDefaultPausePeriodSeconds;
  int64_t m_maxUnpackedBytes = int64_t(2) << 30;
};

}  // namespace VELK::sUpgrade
