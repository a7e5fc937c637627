/*
 * Runs the periodic version check on its own message thread. A timer set in Init first fires after
 * firstCheckMs and is then re-armed to the check or debug period. Each firing asks the service for
 * its offered package and decides whether that package is newer. If so, it downloads the package
 * into <upkeeper>/update and records newver and its code in the registry. m_mutex guards the
 * package info and the active downloader, so CancelTransfers from another thread can pause a
 * running download.
 */
#include "Upkeeper/Upkeeper/domain/service/VelkVersionGuard.h"

#include <mutex>

#include "ROVAREV/src/network/http/HttpCurl.h"
#include "ROVAREV/src/network/proxy/IEProxy.h"
#include "Upkeeper/LibDataCenter/src/DataCenter.h"
#include "Upkeeper/LibDataCenter/src/ProductRegistry.h"
#include "Upkeeper/LibDataCenter/src/VersionUtil.h"
#include "Upkeeper/LibUpgrade/src/ProfileFile.h"
#include "Upkeeper/LibUpgrade/src/VelkDownloadHttp.h"
#include "VELKLog/log.h"
#include "base/thread/thread_map.h"
#include "platform/thread_message_queue.h"
#include "platform/wide_text.h"

namespace upkeeper {

using VELK::sDataCenter::CompareVersions;
using VELK::sDataCenter::DataCenter;
using VELK::sDataCenter::IsDottedVersion;
using VELK::sDataCenter::LeadingNumber;
using VELK::sDataCenter::ProductRegistry;
using VELK::sDataCenter::ThreePartVersion;
using VELK::sNetwork::HttpCurl;
using VELK::sNetwork::IEProxy;
using VELK::sUpgrade::VelkDownloadHttp;

std::shared_ptr<VelkVersionGuard> VelkVersionGuard::GetInstance() {
  static std::once_flag once;
  static std::shared_ptr<VelkVersionGuard> instance;
  // Bound to the global data center and the process-wide settings; created once, on the first
  // call.
  std::call_once(once, [] { instance = std::make_shared<VelkVersionGuard>(DataCenter::Instance(), Settings::Get()); });
  return instance;
}

VelkVersionGuard::VelkVersionGuard(DataCenter* dataCenter, const Settings& settings)
    : NKMsgFrameThread("VelkVersionGuard::VelkVersionGuard"), m_dataCenter(dataCenter), m_settings(settings) {
  std::lock_guard<std::recursive_mutex> lock(m_handlerLock);
  RegisterMsgHandler(WM_TIMER, [this](WPARAM w, LPARAM l) { return OnVersionTimer(w, l); });
}

VelkVersionGuard::~VelkVersionGuard() { NKMsgFrameThread::Stop(m_settings.stopWaitMs); }

bool VelkVersionGuard::StartVerDetect() {
  // Both flags are reset before Start, so the first timer firing sees a running, uncancelled
  // guard.
  m_running = true;
  m_cancel = false;
  const bool started = Start();
  LOG(INFO) << "version thread start:" << "[" << (started ? "true" : "false") << "]" << " tid:" << thread_id();
  return started;
}

bool VelkVersionGuard::EndVerDetect() {
  // Flags first: a firing before the thread stops skips CheckOnce, and a running download is asked
  // to pause.
  m_running = false;
  CancelTransfers();
  NKMsgFrameThread::Stop(m_settings.stopWaitMs);
  LOG(INFO) << "exit version detect thread wait thread end...";
  return true;
}

void VelkVersionGuard::CancelTransfers() {
  // Set before the lock is taken, so the request's progress callback sees it at once, and a
  // download about to begin checks it under the lock.
  m_cancel = true;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_downloader) m_downloader->PauseDownload();
}

void VelkVersionGuard::Init() {
  NKMsgFrameThread::Init();
  nbase::ThreadMap::RegisterThread(kThreadId);
  LOG(INFO) << "InitInstance tid:" << platform::ThreadMessageQueue::CurrentThreadId();
  m_timerRearmed = false;
  m_timerId = platform::ThreadMessageQueue::SetTimer(0, 0, m_settings.firstCheckMs);
}

void VelkVersionGuard::Cleanup() {
  if (m_timerId) platform::ThreadMessageQueue::KillTimer(0, m_timerId);
  m_timerId = 0;
  NKMsgFrameThread::Cleanup();
}

bool VelkVersionGuard::OnVersionTimer(WPARAM wParam, LPARAM) {
  // Only this guard's own timer triggers a check; other timer ids are ignored, still returning
  // true.
  if (wParam != m_timerId) return true;
  if (!m_timerRearmed) {
    m_timerRearmed = true;
    // The period is chosen once, at the first firing, so a later change of debug mode does not
    // change it. With the defaults it is 5000 ms in debug mode and 1800000 ms otherwise.
    const uint32_t period = m_dataCenter->GetDebugMode() ? m_settings.debugPeriodMs : m_settings.checkPeriodMs;
    m_timerId = platform::ThreadMessageQueue::SetTimer(0, m_timerId, period);
  }
  if (m_running && !m_cancel) CheckOnce();
  return true;
}

UpdatePkgInfo VelkVersionGuard::PackageInfo() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pkgInfo;
}

std::string VelkVersionGuard::DownloadFolder() const { return m_dataCenter->GetUpkeeperDir() + "/update"; }

// Returns kNoReply when the request or the parse fails. Otherwise it compares the offer with the
// installed version, skips an offer already fetched and downloads any other.
VelkVersionGuard::CheckResult VelkVersionGuard::CheckOnce() {
  if (GetRemoteVerAndUrl() != 0) return CheckResult::kNoReply;
  const UpdatePkgInfo info = PackageInfo();
  const uint32_t remote = static_cast<uint32_t>(LeadingNumber(info.versionCode));
  const std::string offered = ThreePartVersion(info.versionName);
  auto& reg = ProductRegistry::Instance();
  // Debug mode skips the newer test, so any offer not yet fetched is downloaded, even an older
  // one.
  if (!m_dataCenter->GetDebugMode()) {
    // Newer by code, or by the version itself where the code cannot tell
    // (1.1.10 and 1.2.0 share a code).
    const bool newer = remote > m_dataCenter->GetVersionCode() ||
                       (IsDottedVersion(info.versionName) &&
                        CompareVersions(offered, ThreePartVersion(m_dataCenter->GetVersion())) > 0);
    if (!newer) return CheckResult::kUpToDate;
  }
  // Both the code and the three-part version must match what was fetched; a match on only one
  // downloads again.
  if (reg.GetNewCode() == remote && velk::platform::WideToUtf8(reg.GetNewVer()) == offered) {
    return CheckResult::kAlreadyFetched;
  }
  if (!IsDottedVersion(info.versionName)) {
    LOG(ERROR) << "versionName refused:[" << info.versionName << "]";
    return CheckResult::kRefused;
  }
  if (!DownLoadRemoteResource(info.url, info.versionName, DownloadFolder(), info.md5, false, 1)) {
    return CheckResult::kFetchFailed;
  }
  // Recorded only after a successful download, so a failed fetch is tried again at the next
  // firing.
  reg.SetNewVer(velk::platform::Utf8ToWide(offered));
  reg.SetNewCode(remote);
  return CheckResult::kFetched;
}

int VelkVersionGuard::GetRemoteVerAndUrl() {
  const std::string url = m_dataCenter->GetBaseUrl() + kRequestPath;
  LOG(INFO) << "get url:" << url;
  HttpCurl http;
  // CURLOPT_NOSIGNAL keeps libcurl from using signals for its time-outs, which matters off the
  // main thread; connecting and the whole request are each bounded by 30 s.
  http.SetOption(CURLOPT_HEADER, int64_t{0});
  http.SetOption(CURLOPT_NOSIGNAL, int64_t{1});
  http.SetOption(CURLOPT_CONNECTTIMEOUT, int64_t{30});
  http.SetOption(CURLOPT_TIMEOUT, int64_t{30});
  http.SetOption(CURLOPT_FORBID_REUSE, int64_t{1});
  // The callback returns 3 instead of 1 once m_cancel is set, so a cancel reaches a request in
  // progress.
  http.SetProgressCallback([this](int64_t, int64_t, int64_t, int64_t) { return m_cancel ? 3 : 1; });
  IEProxy::HandleProxy(
      [&http](const IEProxy::ProxyInfo& p) { http.SetProxy(p.host, p.port, p.user, p.password); },
      "VelkVersionGuard::GetRemoteVerAndUrl", 64, url);
  const std::string body = http.Get(url, {kRequestHeader});
  int result = 0;
  // Results are -1 for a transfer failure, -2 for an unreadable reply and 0 for success. On
  // failure m_pkgInfo keeps the previous offer.
  if (http.GetCurlCode() != 0) {
    LOG(ERROR) << "curl_easy_perform error, code:[" << http.GetCurlCode() << "]" << http.GetErrorString();
    result = -1;
  } else {
    LOG(INFO) << "curl_easy_perform res: " << body;
    BaseSvrJson reply;
    if (reply.FromJson(body)) {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Only the package part is kept; a reply without "data" leaves an empty package.
      m_pkgInfo = reply.data;
    } else {
      result = -2;
    }
  }
  LOG(INFO) << "return value:[" << result << "]";
  return result;
}

bool VelkVersionGuard::DownLoadRemoteResource(const std::string& url, const std::string& versionName,
                                              const std::string& downloadFolder, const std::string& md5, bool strict,
                                              uint32_t unzip) {
  // The folder carries the three-part version, the form the installed
  // version is recorded in.
  const std::string folderName = ThreePartVersion(versionName);
  auto downloader =
      std::make_unique<VelkDownloadHttp>(url, downloadFolder, folderName, kAppName, md5, unzip);
  downloader->SetLowSpeedSeconds(static_cast<long>(m_settings.lowSpeedSeconds));
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Publishing the pointer under the lock that CancelTransfers takes lets a cancel pause this
    // exact transfer. A cancel that came first means nothing is downloaded.
    if (m_cancel) return false;
    m_downloader = downloader.get();
  }
  const bool ok = downloader->GetRemoteResource(strict);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cleared before the local downloader is destroyed, so CancelTransfers never reaches a freed
    // object.
    m_downloader = nullptr;
  }
  if (!ok) {
    LOG(ERROR) << "DownLoad GetRemotePackage err";
    return false;
  }
  // Stores the offer's reinstall flag as "1" or "0" under the "reinstall" key of the state
  // section, the key the install step reads.
  VELK::sUpgrade::ProfileFile::SetString(downloader->StatePath(), VelkDownloadHttp::kStateSection, "reinstall",
                                         PackageInfo().reinstall ? "1" : "0");
  LOG(INFO) << "DownLoad GetRemotePackage Succ";
  return true;
}

}  // namespace upkeeper
