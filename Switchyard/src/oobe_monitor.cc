/*
 * Watches one DWORD value under a current-user registry key on a thread of its own, and when that
 * value changes to 0 from a different stored value, posts the finishing work to a separate task
 * thread. Start starts the task thread first, then the watcher. The watcher publishes an eventfd
 * in stop_event_, and Stop writes to it so that a blocking wait wakes. Stop sets stop_, signals,
 * joins the watcher and closes the eventfd, and only then stops the task thread, so no post can
 * arrive after it.
 */
#include "Switchyard/src/oobe_monitor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Switchyard/src/channel_manager.h"
#include "Switchyard/src/ncm_network_config.h"
#include "VELKLog/log.h"
#include "base/framework/message_loop_proxy.h"
#include "platform/crash_report.h"
#include "platform/registry.h"

namespace switchyard {

using velk::platform::RegHive;
using velk::platform::RegistryKeyWatch;
using velk::platform::RegStatus;

// make_shared cannot reach the private constructor, so the object is built with an explicit new.
std::shared_ptr<OOBEMonitor> OOBEMonitor::Create(std::string subKey, std::string valueName, FinishHook finish) {
  return std::shared_ptr<OOBEMonitor>(new OOBEMonitor(std::move(subKey), std::move(valueName), std::move(finish)));
}

OOBEMonitor::OOBEMonitor(std::string subKey, std::string valueName, FinishHook finish)
    : sub_key_(std::move(subKey)), value_name_(std::move(valueName)), finish_(std::move(finish)) {}

OOBEMonitor::~OOBEMonitor() { Stop(); }

// Must not be called while an earlier watcher thread is still joinable, because assigning to a
// joinable std::thread calls std::terminate.
void OOBEMonitor::Start() {
  LOG(INFO) << "OOBE monitor start!";
  bool started = process_thread_.Start();
  LOG(INFO) << "oobe process thread start:" << started;
  stop_ = false;
  watcher_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "oobe_monitor");
    platform::crash::EnsureAltStack();
    MonitorThread();
  });
}

void OOBEMonitor::Stop() {
  LOG(INFO) << "OOBE monitor stop!";
  stop_ = true;
  int fd = stop_event_.load();
  if (fd >= 0) {
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  }
  if (watcher_.joinable()) {
    if (watcher_.get_id() == std::this_thread::get_id())
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    watcher_.join();
  }
  // Exchanging to -1 lets a second Stop, such as the destructor's after an explicit call, skip
  // both the signal and the close.
  fd = stop_event_.exchange(-1);
  if (fd >= 0) close(fd);
  process_thread_.Stop();
}

// Example: stored 3, read 0: the stored value becomes 0 and the result is true; read 0 again: no
// change, false. So a start value of 0, or the initial 0 left by a failed start read, never leads
// to finishing.
bool OOBEMonitor::OnValue(uint32_t value) {
  if (value == status_.load()) return false;
  LOG(ERROR) << "oobe_status changed: " << value;
  status_.exchange(value);
  if (value != 0) return false;
  LOG(INFO) << "OOBE procedure finish!";
  return true;
}

void OOBEMonitor::MonitorThread() {
  LOG(INFO) << "OOBE monitor thread run!";
  RegistryKeyWatch watch;
  RegStatus st = watch.Open(RegHive::kCurrentUser, sub_key_);
  if (st != RegStatus::kOk) {
    LOG(ERROR) << "RegOpenKeyExA failed: " << velk::platform::RegStatusToWin32(st) << ", subKey:" << sub_key_
               << ", hKey:" << watch.fd();
    // armed_ is set on every exit path, failures included, so a caller waiting on armed() is never
    // left waiting.
    armed_ = true;
    return;
  }
  int stop_fd = eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) {
    LOG(ERROR) << "CreateEvent failed: " << errno;
    armed_ = true;
    return;
  }
  stop_event_ = stop_fd;
  uint32_t value = 0;
  // The start value is stored without going through OnValue, so a set-up that has already finished
  // at start does not run the finishing work.
  st = velk::platform::RegistryReadDword(RegHive::kCurrentUser, sub_key_, value_name_, &value);
  if (st == RegStatus::kOk) {
    status_ = value;
  } else {
    LOG(ERROR) << "RegQueryValueExA failed: " << velk::platform::RegStatusToWin32(st)
               << ", valueName:" << value_name_ << ", hKey:" << watch.fd();
  }
  armed_ = true;
  while (!stop_.load()) {
    RegistryKeyWatch::Result r = watch.Wait(-1, stop_fd);
    if (r == RegistryKeyWatch::kCancelled) break;
    if (r != RegistryKeyWatch::kChanged) {
      LOG(ERROR) << "WaitForMultipleObjects failed: " << errno;
      break;
    }
    if (watch.lost()) {
      // The key was deleted (or moved away): the watch is re-armed on the
      // key of that name when it comes back, and its value read again.
      LOG(WARNING) << "OOBE key removed, waiting for it to come back, subKey:" << sub_key_;
      if (!ReopenWhenBack(&watch, stop_fd)) break;
      LOG(INFO) << "OOBE key back, watch re-armed, subKey:" << sub_key_;
    }
    st = velk::platform::RegistryReadDword(RegHive::kCurrentUser, sub_key_, value_name_, &value);
    // Posting keeps the finishing work off this thread, where a hook that called Stop would hit
    // the self-join check and throw.
    if (st == RegStatus::kOk && OnValue(value)) {
      if (process_thread_.IsRunning()) {
        // The task thread is a member, stopped before this object goes.
        process_thread_.message_loop_proxy()->PostTask([this] { DoOOBEFinish(); });
      }
    }
    notifications_++;
  }
  watch.Close();
}

bool OOBEMonitor::ReopenWhenBack(RegistryKeyWatch* watch, int stop_fd) {
  constexpr int kLookAgainMs = 200;
  waiting_for_key_ = true;
  bool back = false;
  while (!stop_.load()) {
    if (watch->Open(RegHive::kCurrentUser, sub_key_) == RegStatus::kOk) {
      back = true;
      break;
    }
    pollfd p{stop_fd, POLLIN, 0};
    // Stop's write makes the eventfd readable, which ends this 200 ms wait early instead of trying
    // to open the key once more.
    if (poll(&p, 1, kLookAgainMs) > 0) break;
  }
  waiting_for_key_ = false;
  return back;
}

void OOBEMonitor::DoOOBEFinish() {
  LOG(INFO) << "Handling oobe finish!";
  if (finish_) {
    finish_();
    return;
  }
  NCMNetworkConfig::GetInstance()->ResetNCMDevices();
  ChannelManager::GetInstance()->StopUdpChannel(true);
}

}  // namespace switchyard
