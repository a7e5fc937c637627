/*
 * Singleton that mirrors a device through a scrcpy child process. Start connects adb, spawns
 * scrcpy and polls X11 for a window matching the class and title words and owned by the child's
 * pid, then reparents that window under the caller's window. A pid monitor posts kScrcpyProcMsg to
 * this object's message thread, and its handler notifies the parent. mutex_ serialises Start, Show
 * and Stop over the shared pid, pid fd and window handles.
 */
#include "Streamlet/LibAdb/src/AdbScrcpy.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "ROVAREV/src/subsystem/process/ProcessHelper.h"
#include "Streamlet/LibAdb/src/X11Windows.h"
#include "VELKLog/log.h"
#include "base/thread/thread.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/thread_message_queue.h"

namespace {

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

// An address is pasted into scrcpy's arguments: host names and IPv4/IPv6
// literals only.
bool PlausibleAddress(const std::string& address) {
  if (address.empty() || address.size() > 253) return false;
  for (unsigned char c : address)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != ':') return false;
  return true;
}

}  // namespace

AdbScrcpy& AdbScrcpy::GetInstance() {
  static AdbScrcpy* instance = new AdbScrcpy();  // thread-safe first use; lives until the process ends
  return *instance;
}

AdbScrcpy::AdbScrcpy() : NKMsgFrameThread("AdbScrcpyThread") {
  RegisterMsgHandler(kScrcpyProcMsg,
                     [this](WPARAM wParam, LPARAM lParam) { return OnProcStartKill(wParam, lParam); });
}

AdbScrcpy::~AdbScrcpy() {
  Stop();
  NKMsgFrameThread::Stop(kStopWaitMs);
}

std::string AdbScrcpy::DeviceAddress() {
  const std::string address = velk::platform::SettingString("VELK_MIRROR_DEVICE_ADDRESS", kDeviceAddress);
  // An implausible setting silently falls back to kDeviceAddress rather than failing.
  return PlausibleAddress(address) ? address : std::string(kDeviceAddress);
}

std::string AdbScrcpy::ScrcpyProgram() {
  return velk::platform::SettingString(
      "VELK_SCRCPY_PROGRAM",
      platform::paths::Join(platform::paths::DirName(platform::paths::ThisModulePath()), "scrcpy/scrcpy"));
}

int AdbScrcpy::WindowSearchTries() {
  return static_cast<int>(velk::platform::SettingInt("VELK_MIRROR_FIND_TRIES", 3, 1, 1000));
}

int AdbScrcpy::WindowSearchIntervalMs() {
  // Start sleeps this many milliseconds before each of WindowSearchTries() scans, so values 3 and
  // 1000 give about 3 seconds at most.
  return static_cast<int>(velk::platform::SettingInt("VELK_MIRROR_FIND_INTERVAL_MS", 1000, 1, 60000));
}

bool AdbScrcpy::ConnectAdb() {
  const bool connected = adb_.Connect(DeviceAddress());
  LOG(INFO) << "connect adb " << (connected ? 1 : 0);
  return connected;
}

void AdbScrcpy::ForgetScrcpyProcess(bool kill) {
  // The kill goes through the pid fd only when both the pid and the fd are known; the fields are
  // then reset, so a second call does nothing.
  if (kill && scrcpyPid_ != 0 && scrcpyPidFd_ >= 0)
    velk::platform::KillOwnProcessFd(scrcpyPidFd_, static_cast<pid_t>(scrcpyPid_), SIGKILL);
  if (scrcpyPidFd_ >= 0) close(scrcpyPidFd_);
  scrcpyPidFd_ = -1;
  scrcpyPid_ = 0;
}

HWND AdbScrcpy::Start(HWND parent, UINT notifyMsg) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second Start while a window is held returns it without reconnecting or respawning.
  if (hScrcpy_) return hScrcpy_;
  std::string why;
  if (!X11EmbeddingAvailable(&why)) {
    LOG(ERROR) << "[SDK] " << "mirror window not available: " << why;
    return nullptr;
  }
  // If adb fails to connect, Start returns before hParent_ or notifyMsg_ change.
  if (!ConnectAdb()) return nullptr;
  hParent_ = parent;
  notifyMsg_ = notifyMsg;

  const std::string address = DeviceAddress();
  const std::string commandLine = "scrcpy --no-clean --force-adb-forward --tunnel-host=" + address +
                                  "  --tunnel-port=" + std::to_string(kScrcpyTunnelPort);
  // A scrcpy left from an earlier start of ours goes first; scrcpy of other
  // programs and sessions is none of ours.
  ForgetScrcpyProcess(true);
  const std::string program = ScrcpyProgram();
  PROCESS_INFORMATION info{};
  const DWORD pid = VELK::sSubSystem::ProcessHelper::CreateProcessW(
      program.c_str(), commandLine.c_str(), SW_HIDE, FALSE, nullptr, &info, nullptr);
  if (pid == 0) {
    // If the program is executable yet spawning failed, ENOEXEC is reported; otherwise errno from
    // access gives the reason, such as ENOENT for a missing file.
    const int error = access(program.c_str(), X_OK) == 0 ? ENOEXEC : errno;
    LOG(ERROR) << "[SDK] " << "create scrcpt hwnd fail:" << std::strerror(error);
    return nullptr;
  }
  scrcpyPid_ = pid;
  // hProcess holds the pid fd as an integer; a null value means no fd, recorded as -1.
  scrcpyPidFd_ = info.hProcess ? static_cast<int>(reinterpret_cast<intptr_t>(info.hProcess)) : -1;

  HWND window = nullptr;
  const int tries = WindowSearchTries();
  for (int i = 0; i < tries && !window; ++i) {
    nbase::Thread::Sleep(WindowSearchIntervalMs());
    // Only windows whose owning pid is the child's qualify, which skips scrcpy windows of other
    // processes that match the words.
    for (HWND candidate : FindWindows({kClassWord}, {kTitleWord})) {
      if (X11WindowProcessId(candidate) == pid) {
        window = candidate;
        break;
      }
    }
  }
  if (!window) return nullptr;  // scrcpy keeps running; the next start or Stop ends it

  hScrcpy_ = window;
  // The window is reparented only if the parent is still a live X11 window; otherwise it stays
  // top-level.
  if (hParent_ && X11IsWindow(hParent_)) {
    const bool ok = SetTopLevelAsChild(hScrcpy_, hParent_);
    LOG(INFO) << "SetTopLevelAsChild " << "[" << TrueFalse(ok) << "]" << " hParent_:" << hParent_
              << " hScrcpy_:" << hScrcpy_;
  }
  // The monitor is started only when the message thread is running or has just started, since its
  // messages go to thread_id(); the window is returned even if either step failed.
  if (!IsRunning() && !NKMsgFrameThread::Start()) {
    LOG(ERROR) << "create AdbScrcpy thread fail";
  } else if (!monitor_.Start(pid, thread_id(), kScrcpyProcMsg)) {
    LOG(ERROR) << "create monitorPid thread fail";
  }
  return hScrcpy_;
}

void AdbScrcpy::Show(bool visible) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool there = false;
  if (hScrcpy_ && X11IsWindow(hScrcpy_)) {
    there = true;
    X11ShowWindow(hScrcpy_, visible);
  }
  LOG(INFO) << "Show HWND " << hScrcpy_ << " visible:" << "[" << TrueFalse(visible) << "]"
            << " ret:" << "[" << TrueFalse(there) << "]";
}

void AdbScrcpy::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  ForgetScrcpyProcess(true);
  monitor_.Stop();
  NKMsgFrameThread::Stop(kStopWaitMs);
}

// A nonzero wParam is only logged. A zero wParam is forwarded to the parent as notifyMsg_ with
// wParam 1 and the pid from lParam, but only when a parent is set and notifyMsg_ is at or above
// WM_USER.
bool AdbScrcpy::OnProcStartKill(WPARAM wParam, LPARAM lParam) {
  LOG(INFO) << "PID:" << lParam << " w:" << wParam;
  if (wParam != 0) return true;
  if (hParent_ && notifyMsg_ >= WM_USER) {
    const bool posted = platform::ThreadMessageQueue::PostToWindow(
        reinterpret_cast<platform::WindowHandle>(hParent_), notifyMsg_, 1, lParam);
    LOG(INFO) << "post killed to scrcpy parent:" << hParent_ << "-" << "[" << TrueFalse(posted) << "]"
              << " w:" << wParam << " l:" << lParam;
  }
  return true;
}
