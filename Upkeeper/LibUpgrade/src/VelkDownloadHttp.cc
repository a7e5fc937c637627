/*
 * Downloads an update package in resumable steps and unpacks it. GetRemoteResource checks the
 * inputs, keeps the records of the previously accepted package, and loops over InitDownloadCfg and
 * DownLoadFile. InitDownloadCfg compares the server's length with the velkcheck state file to
 * choose a resume offset. DownLoadFile fills the .part file and renames it to the .velk package,
 * and VerifyAndUnpack checks the MD5 and swaps the unpacked folder in. A failed verdict puts the
 * kept records back; success drops them.
 */
#include "Upkeeper/LibUpgrade/src/VelkDownloadHttp.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "ROVAREV/src/network/http/HttpCurl.h"
#include "ROVAREV/src/network/proxy/IEProxy.h"
#include "Upkeeper/LibDataCenter/src/VersionUtil.h"
#include "Upkeeper/LibUpgrade/src/Md5.h"
#include "Upkeeper/LibUpgrade/src/ProfileFile.h"
#include "Upkeeper/LibUpgrade/src/ZipReader.h"
#include "VELKLog/log.h"

namespace VELK::sUpgrade {

using VELK::sNetwork::HttpCurl;
using VELK::sNetwork::IEProxy;

namespace {

// Progress values shared by every download of the process; one download runs
// at a time.
struct ProgressState {
  // The download percentage, set from the resume offset and the progress reports.
  int percent = 0;
  // started and first mark when the process saw its first progress report. Elapsed seconds are
  // counted from then, across every later download.
  bool started = false;
  std::chrono::steady_clock::time_point first;
  // The last dlnow value seen. zeroCount counts consecutive reports with the same non-zero dlnow.
  int64_t lastNow = 0;
  int64_t zeroCount = 0;
  int64_t reports = 0;
};
ProgressState g_progress;
// When true, only every 200th progress report is logged.
std::atomic<bool> g_thinLog{false};

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  // -1 for a missing or unreadable file.
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

std::string Join(const std::string& a, const std::string& b) { return a + "/" + b; }

void ApplyProxy(HttpCurl* http, const char* caller, int line, const std::string& url) {
  // Sets the proxy on http whenever HandleProxy calls back with proxy details for this URL.
  IEProxy::HandleProxy(
      [http](const IEProxy::ProxyInfo& info) { http->SetProxy(info.host, info.port, info.user, info.password); },
      caller, line, url);
}

}  // namespace

void VelkDownloadHttp::SetThinProgressLog(bool thin) { g_thinLog = thin; }

VelkDownloadHttp::VelkDownloadHttp(const std::string& url, const std::string& downloadFolder,
                                   const std::string& versionName, const std::string& appName,
                                   const std::string& md5, uint32_t unzip)
    : m_strDownLocalPath(Join(downloadFolder, versionName)),
      m_strPackageUrl(url),
      m_versionName(versionName),
      m_appName(appName),
      m_strDstChecksum(md5),
      m_unzip(unzip) {
  // For example, folder /d, version 1.1.3 and app pkg give /d/1.1.3/pkg.velk, the folder
  // /d/1.1.3/pkg, /d/1.1.3/pkg.velk.part and /d/1.1.3/velkcheck.
  m_strLocalPackage = Join(m_strDownLocalPath, appName + ".velk");
  m_packageBase = Join(m_strDownLocalPath, appName);
  m_partialPath = m_strLocalPackage + ".part";
  m_statePath = Join(m_strDownLocalPath, "velkcheck");
}

void VelkDownloadHttp::WriteState(int64_t downloadLen) {
  // Each call rewrites the whole state file on its own.
  ProfileFile::SetString(m_statePath, kStateSection, "file_url", m_strPackageUrl);
  ProfileFile::SetString(m_statePath, kStateSection, "file_len", std::to_string(m_llDstPackageLen));
  ProfileFile::SetString(m_statePath, kStateSection, "download_len", std::to_string(downloadLen));
  ProfileFile::SetString(m_statePath, kStateSection, "checksum", m_strDstChecksum);
}

bool VelkDownloadHttp::GetRemoteResource(bool strict) {
  m_lastError.clear();
  // The version name becomes a folder name and later part of a script path;
  // the package runs as code, so it must come with a checksum.
  if (!VELK::sDataCenter::IsDottedVersion(m_versionName)) {
    LOG(ERROR) << "versionName refused:[" << m_versionName << "]";
    return false;
  }
  if (m_strDstChecksum.empty()) {
    LOG(ERROR) << "package without checksum refused, url:[" << m_strPackageUrl << "]";
    return false;
  }
  // Done before any transfer or cleanup can replace the current package and state.
  KeepAccepted();
  int retries = 0;
  int code = 0;
  // Only failed transfers count toward kMaxTransfers. The cancel flag is checked before each
  // attempt.
  while (retries < kMaxTransfers) {
    if (m_bCancelDownld) {
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    const int n = InitDownloadCfg();
    LOG(INFO) << "nInit:[" << n << "]";
    if (n < 0) {
      LOG(INFO) << "no new version";
      // The server's length could not be obtained, so nothing held is touched and the kept records
      // are left for a later attempt.
      return false;
    }
    // The held package is already complete and its MD5 matched, so no transfer is needed, code
    // stays 0, and VerifyAndUnpack runs.
    if (n == 1) break;
    code = DownLoadFile(m_strPackageUrl, strict);
    // A cancelled transfer ends the loop without a retry, and the code that is not 0 then makes
    // the call return false.
    if (code == 0 || code == CURLE_ABORTED_BY_CALLBACK) {
      LOG(INFO) << "dwDLCode:[" << code << "]";
      break;
    }
    ++retries;
    LOG(INFO) << "dwReTryTimes:[" << retries << "], dwDLCode:[" << code << "]";
  }
  LOG(INFO) << "dwDLCode:[" << code << "], dwReTryTimes:[" << retries << "]";
  if (code != 0) {
    LOG(INFO) << "abort download";
    return false;
  }
  return VerifyAndUnpack();
}

bool VelkDownloadHttp::VerifyAndUnpack() {
  // INT64_MAX as the end means the whole file.
  const std::string md5 = GetFileMd5(m_strLocalPackage, nullptr, 0, INT64_MAX);
  LOG(INFO) << "m_strDstChecksum:[" << m_strDstChecksum << "], szMd5:[" << md5 << "]";
  if (!Md5Matches(m_strDstChecksum, md5)) {
    // The package and state are deleted so the next attempt starts from zero. RestoreAccepted then
    // moves the previous accepted package's records back into those names.
    m_llCurrRange = 0;
    ::unlink(m_strLocalPackage.c_str());
    ::unlink(m_statePath.c_str());
    RestoreAccepted();
    return false;
  }
  if (UnZipPackage()) {
    DropAccepted();
    return true;
  }
  LOG(ERROR) << "unzip failed, delete zip package m_strLocalPackage: " << m_strLocalPackage;
  ::unlink(m_strLocalPackage.c_str());
  ::unlink(m_statePath.c_str());
  RestoreAccepted();
  return false;
}

// Kept once, before the first transfer into the folder; an attempt that
// ends without a verdict (a failed or stopped transfer) leaves the kept
// records for the attempt that resumes it.
void VelkDownloadHttp::KeepAccepted() {
  // The state file stands for an accepted package only when the unpacked folder exists beside it.
  // An existing kept state is never overwritten.
  const std::string keptState = KeptStatePath();
  if (Exists(keptState) || !Exists(m_packageBase) || !Exists(m_statePath)) return;
  // Any stale kept package is removed first, because link fails when the new name already exists.
  const std::string keptPackage = KeptPackagePath();
  ::unlink(keptPackage.c_str());
  // The package file is only ever replaced whole (renamed over or deleted),
  // so a second name for it keeps its bytes.
  if (Exists(m_strLocalPackage) && ::link(m_strLocalPackage.c_str(), keptPackage.c_str()) != 0) {
    LOG(ERROR) << "package file not kept: " << m_strLocalPackage << " " << std::strerror(errno);
    return;
  }
  // The kept state file comes last: it marks the kept records as whole.
  const std::string staged = keptState + ".tmp";
  std::error_code ec;
  std::filesystem::copy_file(m_statePath, staged, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec || ::rename(staged.c_str(), keptState.c_str()) != 0) {
    LOG(ERROR) << "state file not kept: " << m_statePath << " " << (ec ? ec.message() : std::strerror(errno));
    ::unlink(staged.c_str());
    ::unlink(keptPackage.c_str());
    return;
  }
  LOG(INFO) << "records of the accepted package kept: " << keptState;
}

void VelkDownloadHttp::RestoreAccepted() {
  const std::string keptState = KeptStatePath();
  if (!Exists(keptState)) return;
  const std::string keptPackage = KeptPackagePath();
  // The package goes back before the state file. The kept state's presence is the mark that a
  // restore is still owed, so it is moved last.
  if (Exists(keptPackage)) ::rename(keptPackage.c_str(), m_strLocalPackage.c_str());
  if (::rename(keptState.c_str(), m_statePath.c_str()) != 0) {
    LOG(ERROR) << "state file not put back: " << m_statePath << " " << std::strerror(errno);
    return;
  }
  LOG(INFO) << "records of the accepted package put back: " << m_statePath;
}

void VelkDownloadHttp::DropAccepted() {
  ::unlink(KeptStatePath().c_str());
  ::unlink(KeptPackagePath().c_str());
}

// Returns -1 when the server's length is unknown and the state file does not match it, 1 when the
// held package is complete with a matching MD5, and 0 otherwise. In every case m_llCurrRange
// becomes the offset to resume from.
int VelkDownloadHttp::InitDownloadCfg() {
  m_llDstPackageLen = GetFileLength();
  LOG(INFO) << "tmp_package:[" << m_partialPath << "], tmp_check:[" << m_statePath << "], m_llDstPackageLen:["
            << m_llDstPackageLen << "]";
  int n = 0;
  if (Exists(m_statePath)) {
    const std::string lastUrl = ProfileFile::GetString(m_statePath, kStateSection, "file_url", "");
    const int64_t lastLen = ProfileFile::GetInt64(m_statePath, kStateSection, "file_len", 0);
    const int64_t lastDownloadLen = ProfileFile::GetInt64(m_statePath, kStateSection, "download_len", 0);
    int64_t held = 0;
    // A complete package supersedes any partial file, which is deleted.
    if (Exists(m_strLocalPackage)) {
      held = FileSize(m_strLocalPackage);
      ::unlink(m_partialPath.c_str());
    } else if (Exists(m_partialPath)) {
      held = FileSize(m_partialPath);
    }
    LOG(INFO) << "llOrgPackageLen:[" << lastLen << "], m_llDstPackageLen:[" << m_llDstPackageLen
              << "], llLastDownloadLen:[" << lastDownloadLen << "], llCurFileSize:[" << held
              << "], m_strPackageUrl:[" << m_strPackageUrl << "], szLastUrl:[" << lastUrl << "]";
    // Trace with a state of url U and length 1000, and the server reporting 1000: a 400-byte part
    // resumes at 400, giving 40 percent. 1000 bytes are renamed and MD5-checked. 1200 bytes start
    // over. A different URL or length also starts over.
    if (held <= 0) {
      m_llCurrRange = 0;
    } else if (lastUrl == m_strPackageUrl && lastLen == m_llDstPackageLen) {
      m_llCurrRange = held;
      if (held == m_llDstPackageLen) {
        if (Exists(m_strLocalPackage)) {
          LOG(INFO) << "m_strLocalPackage:[" << m_strLocalPackage << "], cur filelen:[" << held << "], dst filelen:["
                    << m_llDstPackageLen << "]";
        } else if (Exists(m_partialPath)) {
          ::unlink(m_strLocalPackage.c_str());
          ::rename(m_partialPath.c_str(), m_strLocalPackage.c_str());
          LOG(INFO) << "tmp_package:[" << m_partialPath << "], cur filelen:[" << held << "], dst filelen:["
                    << m_llDstPackageLen << "]";
        }
        const std::string md5 = GetFileMd5(m_strLocalPackage, nullptr, 0, INT64_MAX);
        LOG(INFO) << "m_strDstChecksum:[" << m_strDstChecksum << "], szMd5:[" << md5 << "]";
        if (Md5Matches(m_strDstChecksum, md5)) {
          LOG(INFO) << "m_strDstChecksum:[" << m_strDstChecksum << "] and szMd5:[" << md5
                    << "] is equal, m_llDstPackageLen:[" << m_llDstPackageLen << "], m_llCurrRange:["
                    << m_llCurrRange << "]";
          m_llCurrRange = m_llDstPackageLen;
          n = 1;
        } else {
          n = 0;
          m_llCurrRange = 0;
          LOG(INFO) << "m_strDstChecksum:[" << m_strDstChecksum << "] and szMd5:[" << md5 << "] isn't equal";
        }
      } else if (held > m_llDstPackageLen) {
        n = 0;
        m_llCurrRange = 0;
      }
    } else if (m_llDstPackageLen == 0) {
      n = -1;
      LOG(INFO) << "Get dstination file size failed, nRet:[" << n << "]";
    } else {
      m_llCurrRange = 0;
    }
  }
  if (n < 0) {
    // The server could not be asked: what is held stays for a later attempt.
  } else if (m_llCurrRange == 0) {
    ::unlink(m_partialPath.c_str());
    ::unlink(m_strLocalPackage.c_str());
    // A restart discards both the partial file and the package.
    g_progress.percent = 0;
    LOG(INFO) << "remove m_strLocalPackage:" << m_strLocalPackage << ", tmp_package:" << m_partialPath
              << ", s_nPercent:[" << 0 << "]";
  } else {
    g_progress.percent = m_llDstPackageLen > 0 ? static_cast<int>(m_llCurrRange * 100 / m_llDstPackageLen) : 0;
    LOG(INFO) << "s_nPercent: [" << g_progress.percent << "]";
  }
  // Created after the cleanup so that later writes of the state and part files have a folder.
  if (!Exists(m_strDownLocalPath)) {
    std::error_code ec;
    std::filesystem::create_directories(m_strDownLocalPath, ec);
    if (ec) LOG(INFO) << "create fial:" << ec.message();
  }
  LOG(INFO) << "m_llCurrRange=[" << m_llCurrRange << "], m_llDstPackageLen:[" << m_llDstPackageLen << "], nRet:["
            << n << "]";
  // Without the server's answer the state still describes what is held; a
  // length of 0 written here would make the next attempt discard it.
  if (m_llDstPackageLen != 0) WriteState(m_llCurrRange);
  return n;
}

// Returns 0 when the body-less GET fails. It returns -1 when the server sends no length, which
// DownLoadFile's parameter check then rejects.
int64_t VelkDownloadHttp::GetFileLength() {
  HttpCurl http;
  http.SetOption(CURLOPT_CUSTOMREQUEST, std::string("GET"));
  http.SetOption(CURLOPT_NOBODY, int64_t{1});
  // libcurl's own low-speed timer restarts whenever receiving is resumed,
  // so the pause rhythm would keep it from ever firing.
  http.SetStallLimit(int64_t{m_lowSpeedSeconds} * 1000, kStallMinBytes);
  // Returns 3 when the download was cancelled, 1 otherwise.
  http.SetProgressCallback([this](int64_t, int64_t, int64_t, int64_t) { return m_bCancelDownld ? 3 : 1; });
  ApplyProxy(&http, "VelkDownloadHttp::GetFileLength", 223, m_strPackageUrl);
  http.Get(m_strPackageUrl, {kAcceptLanguage});
  if (http.GetCurlCode() != 0) {
    LOG(INFO) << "get remote dst file_size error, curlResult:[" << http.GetCurlCode() << "] "
              << http.GetErrorString();
    return 0;
  }
  curl_off_t length = -1;
  http.GetInfo(CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  LOG(INFO) << "get remote dst file_size: " << length;
  return length;
}

int VelkDownloadHttp::DownLoadFile(const std::string& url, bool strict) {
  LOG(INFO) << "strUrl: " << url << ", m_strDownLocalPath:" << m_strDownLocalPath
            << ", m_llDstPackageLen:" << m_llDstPackageLen;
  // A length of 0 or -1 from GetFileLength ends here as kFailedTransfer, which GetRemoteResource
  // counts as a retry.
  if (url.empty() || m_strDownLocalPath.empty() || m_llDstPackageLen <= 0) {
    LOG(ERROR) << "param error strUrl.empty() || m_strDownLocalPath.empty() || m_llDstPackageLen <= 0";
    return kFailedTransfer;
  }
  LOG(INFO) << "strUrl:[" << url << "], m_strDownLocalPath:[" << m_strDownLocalPath << "], tmp_package:["
            << m_partialPath << "], m_llDstPackageLen:[" << m_llDstPackageLen << "], m_llCurrRange:["
            << m_llCurrRange << "]";
  HttpCurl http;
  http.SetOption(CURLOPT_TCP_KEEPALIVE, int64_t{1});
  http.SetOption(CURLOPT_TCP_KEEPIDLE, int64_t{120});
  http.SetOption(CURLOPT_TCP_KEEPINTVL, int64_t{120});
  // The transfer resumes at the offset InitDownloadCfg chose.
  http.SetOption(CURLOPT_RESUME_FROM_LARGE, int64_t{m_llCurrRange});
  http.SetOption(CURLOPT_CONNECTTIMEOUT, int64_t{60});
  http.SetOption(CURLOPT_NOPROGRESS, int64_t{0});
  // libcurl's own low-speed timer restarts whenever receiving is resumed,
  // so the pause rhythm would keep it from ever firing.
  http.SetStallLimit(int64_t{m_lowSpeedSeconds} * 1000, kStallMinBytes);
  http.SetProgressCallback([this](int64_t a, int64_t b, int64_t c, int64_t d) {
    return progress_callback_new(a, b, c, d);
  });
  ApplyProxy(&http, "VelkDownloadHttp::DownLoadFile", 453, url);

  // Read by PauseDownload, which only logs differently while a transfer is running.
  m_downloading = true;
  m_llLocal_file_size_ = m_llCurrRange;
  http.DownloadFile(url, m_partialPath);
  m_downloading = false;
  int code = http.GetCurlCode();
  const long status = http.GetHttpCode();
  m_lastError = http.GetErrorString();
  // What the partial file really holds is what the next transfer resumes from.
  const int64_t held = FileSize(m_partialPath);
  m_llLocal_file_size_ = held < 0 ? 0 : held;

  // Checked before the success branch, so a range error is also logged and recorded by
  // SetDownloadFlag, with the size already reset to 0.
  if (code == CURLE_RANGE_ERROR) {
    // The server ignored the range: the held bytes cannot be extended, so
    // the next transfer starts over.
    LOG(WARNING) << "server ignores range requests, restart from 0, url:[" << url << "]";
    ::unlink(m_partialPath.c_str());
    m_llCurrRange = 0;
    m_llLocal_file_size_ = 0;
  }
  if (code == 0) {
    if (m_llDstPackageLen == m_llLocal_file_size_) {
      LOG(INFO) << "download end!, response_code_:[" << status << "], m_lluPackageLen:[" << m_llDstPackageLen
                << "], m_lluLocal_file_size_:[" << m_llLocal_file_size_ << "]";
    } else {
      LOG(INFO) << "m_llDstPackageLen:[" << m_llDstPackageLen << "] != m_llLocal_file_size_:["
                << m_llLocal_file_size_ << "]";
      // A finished transfer with the wrong size counts as a failure. An oversized part is deleted,
      // while a short one stays for the next resume.
      code = kFailedTransfer;
      if (m_llLocal_file_size_ > m_llDstPackageLen) ::unlink(m_partialPath.c_str());
    }
  } else {
    SetDownloadFlag();
    LOG(ERROR) << "download curl_err code:[" << code << "], url:[" << url << "] " << m_lastError;
  }
  // Written after every transfer, successful or not, so the next InitDownloadCfg sees the real
  // size.
  ProfileFile::SetString(m_statePath, kStateSection, "download_len", std::to_string(m_llLocal_file_size_));
  LOG(INFO) << "download_len m_strLocalPackage:[" << m_strLocalPackage << "], dst_file_size:[" << m_llDstPackageLen
            << "], local_file_size:[" << m_llLocal_file_size_ << "], return code:[" << code << "]";
  if (code == 0) {
    // Removing an absent package fails harmlessly, and its result is only logged.
    const int removed = ::unlink(m_strLocalPackage.c_str());
    const int removeErr = removed == 0 ? 0 : errno;
    const int renamed = ::rename(m_partialPath.c_str(), m_strLocalPackage.c_str());
    const int renameErr = renamed == 0 ? 0 : errno;
    LOG(INFO) << "rename: " << m_partialPath << " to : " << m_strLocalPackage << ", iRemove:" << removed
              << ", errno:" << removeErr << ", iRename:" << renamed << ", errno:" << renameErr;
    const int64_t finalSize = FileSize(m_strLocalPackage);
    // Only strict mode checks the renamed file's size. Without it, the rename's outcome is only
    // logged, and VerifyAndUnpack's MD5 check is left to catch a missing or wrong package.
    if (strict && (m_llDstPackageLen != m_llLocal_file_size_ || finalSize != m_llLocal_file_size_)) {
      LOG(INFO) << "m_llDstPackageLen:[" << m_llDstPackageLen << "] != m_llLocal_file_size_:["
                << m_llLocal_file_size_ << "], real llFinalFileSize:[" << finalSize << "]";
      code = kFailedTransfer;
      ::unlink(m_strLocalPackage.c_str());
      ::unlink(m_partialPath.c_str());
      ::unlink(m_statePath.c_str());
    }
  }
  return code;
}

// Returns 3 when cancelled. Otherwise it returns 0 during elapsed seconds that are a multiple of
// m_pausePeriodSeconds, for example 0, 10 and 20 with a period of 10, and 1 at all other times.
int VelkDownloadHttp::progress_callback_new(int64_t dltotal, int64_t dlnow, int64_t ultotal, int64_t ulnow) {
  const auto now = std::chrono::steady_clock::now();
  if (!g_progress.started) {
    g_progress.started = true;
    g_progress.first = now;
  }
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - g_progress.first).count();
  // A dlnow of 0 keeps resetting the count, so zeroCount grows only while the byte count is stuck
  // at a non-zero value.
  if (g_progress.lastNow == 0 || g_progress.lastNow != dlnow) {
    g_progress.lastNow = dlnow;
    g_progress.zeroCount = 0;
  } else {
    ++g_progress.zeroCount;
  }
  ++g_progress.reports;
  if (!g_thinLog || g_progress.reports % 200 == 0) {
    LOG(INFO) << "dltotal:[" << dltotal << "], dlnow:[" << dlnow << "], ultotal:[" << ultotal << "], ulnow:["
              << ulnow << "], gllCnt:[" << g_progress.reports << "], gllNowZeroCnt:[" << g_progress.zeroCount
              << "], pDownObj[" << static_cast<const void*>(this) << "]";
  }
  if (dlnow > 0) SetDownldProgress(dltotal, dlnow);
  if (m_bCancelDownld) {
    SetDownloadFlag();
    return 3;
  }
  // After 60 stuck reports it logs a message and restarts the count. It never stops the transfer.
  if (g_progress.zeroCount >= 60) {
    LOG(INFO) << "progress_callback  gllNowZeroCnt:[" << g_progress.zeroCount << "], check network";
    g_progress.zeroCount = 0;
  }
  return m_pausePeriodSeconds > 0 && elapsed % m_pausePeriodSeconds == 0 ? 0 : 1;
}

void VelkDownloadHttp::SetDownldProgress(int64_t, int64_t dlnow) {
  // dlnow counts only this transfer's bytes, so the resume offset is added. For example, an offset
  // of 400 plus 100 bytes of a 1000-byte package gives 50 percent.
  m_llLocal_file_size_ = m_llCurrRange + dlnow;
  if (m_llDstPackageLen > 0) g_progress.percent = static_cast<int>((m_llCurrRange + dlnow) * 100 / m_llDstPackageLen);
}

void VelkDownloadHttp::SetDownloadFlag() {
  ProfileFile::SetString(m_statePath, kStateSection, "download_len", std::to_string(m_llLocal_file_size_));
  LOG(INFO) << "tmp_check:[" << m_statePath << "], cur m_llLocal_file_size_:[" << m_llLocal_file_size_ << "]";
}

void VelkDownloadHttp::PauseDownload() {
  // Only sets the flag. A running transfer stops at its next progress report, when the callback
  // returns 3.
  m_bCancelDownld = true;
  LOG(INFO) << "m_bCancelDownld:[" << 1 << "]";
  if (m_downloading) LOG(INFO) << "curl_easy_pause CURLPAUSE_RECV curl_code:[" << 0 << "]";
}

// The package is unpacked into a fresh staging folder and swapped in only
// when every entry came out, so a refused or broken package never leaves
// half a folder behind, and the package folder that is there (perhaps the
// installed version's, which recovery runs again) stays whole until then.
bool VelkDownloadHttp::UnZipPackage() {
  // Each entry is extracted into a fresh staging folder. The staging folder replaces the package
  // folder only when every entry succeeds.
  auto reader = ZipReader::Open(m_strLocalPackage);
  if (!reader) return false;
  // The reader's total-size limit for the unpacked data is m_maxUnpackedBytes.
  reader->SetMaxTotalBytes(m_maxUnpackedBytes);
  const std::string staging = StagingFolder();
  RemoveFolder(staging);  // left by an unpacking that was interrupted
  bool result = reader->SetTargetDir(staging);
  ZipEntry count;
  // Entry -1 asks for the archive's summary, whose index field holds the number of entries.
  if (result && reader->GetEntry(-1, &count) != ZipReader::kOk) result = false;
  for (int i = 0; result && i < count.index; ++i) {
    ZipEntry entry;
    const uint32_t rc = reader->GetEntry(i, &entry);
    if (rc != ZipReader::kOk) {
      LOG(ERROR) << "GetZipItem error:" << m_strLocalPackage << " file:" << entry.name << " errno:" << rc;
      result = false;
      break;
    }
    const uint32_t xrc = reader->ExtractEntry(i, entry.name);
    if (xrc != ZipReader::kOk) {
      // A failure is skipped only for an entry with no compressed bytes, an attribute bit other
      // than the directory bit, and an error other than bad data or a failed write.
      if (entry.compressedSize == 0 && (entry.attributes & ~ZipReader::kAttrDirectory) != 0 &&
          xrc != ZipReader::kBadData && xrc != ZipReader::kWriteFailed) {
        LOG(ERROR) << "unzip error continue null file:" << entry.name << " errno:" << xrc;
        continue;
      }
      LOG(ERROR) << "unzip error:" << m_strLocalPackage << " file:" << entry.name << " errno:" << xrc;
      result = false;
    }
  }
  // Closed before the folder swap, whatever the result.
  reader->Close();
  if (result) result = SwapInPackageFolder(staging);
  if (!result) RemoveFolder(staging);
  return result;
}

bool VelkDownloadHttp::SwapInPackageFolder(const std::string& staging) {
  // RENAME_NOREPLACE moves the staging folder into place when no package folder exists yet. If one
  // exists, RENAME_EXCHANGE swaps the two folders in one step, leaving the old folder under the
  // staging name, and it is then removed. renameat2 with these flags is Linux-specific.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, m_packageBase.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST &&
      ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, m_packageBase.c_str(), RENAME_EXCHANGE) == 0) {
    RemoveFolder(staging);  // now the replaced package folder
    return true;
  }
  LOG(ERROR) << "package folder not replaced: " << m_packageBase << " " << std::strerror(errno);
  return false;
}

void VelkDownloadHttp::RemoveFolder(const std::string& path) {
  // An absent path is left alone. A removal error is only logged.
  if (!Exists(path)) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  LOG(INFO) << "remove dir:" << path << " ec:" << ec.message();
}

}  // namespace VELK::sUpgrade
