// The background version check: a message-handler thread whose timer asks
// the update service for the latest package (5 s after start, then every
// 30 minutes, or every 5 s in debug mode) and fetches a newer version.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "Upkeeper/Upkeeper/application/Settings.h"
#include "Upkeeper/Upkeeper/domain/service/UpdatePkgInfo.h"
#include "libs/LibBaseext/NKMsgFrameThread.h"

namespace VELK::sDataCenter {
class DataCenter;
}
namespace VELK::sUpgrade {
class VelkDownloadHttp;
}

namespace upkeeper {

class VelkVersionGuard : public NKMsgFrameThread {
 public:
  static constexpr const char* kRequestPath = "/velk-support/apps/com.velk.panelhost.controller/latest";
  static constexpr const char* kRequestHeader = "content-type:application/json";
  static constexpr const char* kAppName = "Panelhost";
  static constexpr int kThreadId = 3;

  enum class CheckResult { kNoReply, kUpToDate, kAlreadyFetched, kRefused, kFetchFailed, kFetched };

  static std::shared_ptr<VelkVersionGuard> GetInstance();
  VelkVersionGuard(VELK::sDataCenter::DataCenter* dataCenter, const Settings& settings);
  ~VelkVersionGuard() override;

  bool StartVerDetect();
  bool EndVerDetect();
  // Ends a request or transfer in progress at its next progress report and
  // keeps later checks from starting (any thread).
  void CancelTransfers();

  // 0: reply read; -1: transfer failed; -2: reply unreadable.
  int GetRemoteVerAndUrl();
  bool DownLoadRemoteResource(const std::string& url, const std::string& versionName,
                              const std::string& downloadFolder, const std::string& md5, bool strict = false,
                              uint32_t unzip = 1);
  // One check, as the timer runs it.
  CheckResult CheckOnce();
  UpdatePkgInfo PackageInfo() const;
  std::string DownloadFolder() const;

 protected:
  void Init() override;
  void Cleanup() override;

 private:
  bool OnVersionTimer(WPARAM wParam, LPARAM lParam);

  VELK::sDataCenter::DataCenter* m_dataCenter;
  Settings m_settings;
  mutable std::mutex m_mutex;
  UpdatePkgInfo m_pkgInfo;
  uintptr_t m_timerId = 0;
  bool m_timerRearmed = false;
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_cancel{false};
  VELK::sUpgrade::VelkDownloadHttp* m_downloader = nullptr;  // under m_mutex
};

}  // namespace upkeeper
