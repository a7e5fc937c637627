/*
 * Turns the platform's uevents into Windows-style device notifications on a thread of its own, and
 * routes each one by name to one of three signals. Start spawns the watch thread once; that thread
 * polls the uevent socket together with an eventfd. Shutdown writes to the eventfd to wake poll
 * and then joins the thread. Each uevent yields zero or more HID or USB notifications.
 * ProcessNotification upper-cases each name and matches it against the configured CH567 fragment,
 * then against the Android and camera-bar id patterns.
 */
#include "Wirehub/src/ch567_change_detect.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "VELKLog/log.h"
#include "Wirehub/src/channel_cfg.h"
#include "platform/crash_report.h"
#include "platform/device_watch.h"

namespace wirehub {

namespace {

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), ::toupper);
  return s;
}

}  // namespace

std::vector<DeviceEvent> DeviceEventsFromUevent(const velk::platform::Uevent& uevent) {
  std::vector<DeviceEvent> out;
  for (const auto& n : velk::platform::NotificationsForUevent(uevent)) {
    // the classes the watch registers for; cameras and network adapters are not followed
    if (n.class_guid == velk::platform::kGuidDevinterfaceHid ||
        n.class_guid == velk::platform::kGuidDevinterfaceUsbDevice)
      out.push_back({n.name, static_cast<int>(n.event)});
  }
  return out;
}

Ch567ChangeDetect* Ch567ChangeDetect::Instance() {
  static Ch567ChangeDetect* instance = new Ch567ChangeDetect();
  return instance;
}

void Ch567ChangeDetect::Start() {
  LOG(INFO) << "Ch567ChangeDetect start!";
  // exchange lets only the first Start spawn a thread; later calls log and return.
  if (running_.exchange(true)) {
    // the first watch keeps working and feeds the new check's slots
    LOG(ERROR) << "createWindow message window err:" << "the watch already runs";
    return;
  }
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "ch567_watch");
    platform::crash::EnsureAltStack();
    Watch();
  });
}

void Ch567ChangeDetect::Shutdown() {
  if (!running_.load()) return;
  uint64_t one = 1;
  // An eventfd write adds 1 to its 8-byte counter, which makes it readable and ends the blocking
  // poll.
  ssize_t r = write(stop_fd_, &one, sizeof one);
  (void)r;
  if (thread_.joinable()) thread_.join();
  close(stop_fd_);
  stop_fd_ = -1;
  running_ = false;
}

void Ch567ChangeDetect::Watch() {
  // A socket of its own beside $VELK_UEVENT_SOCKET: other watches of this
  // process (the host's) or of other programs keep theirs.
  velk::platform::UeventSource source(".wirehub-" + std::to_string(getpid()));
  std::string error;
  if (!source.Open(&error)) {
    LOG(ERROR) << "createWindow message window err:" << error;
    return;
  }
  LOG(INFO) << "device watch ready, source:"
            << (source.bound_path().empty() ? std::string("netlink") : source.bound_path());
  for (;;) {
    pollfd p[2] = {{source.fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // A readable stop fd ends the watch even when a uevent is pending too; any poll error other
    // than EINTR also ends it.
    if (r < 0 || (p[1].revents & POLLIN)) break;
    if (p[0].revents == 0) continue;
    velk::platform::Uevent uevent;
    int got = source.Read(&uevent, 0);
    if (got < 0) {
      LOG(ERROR) << "device watch read err:" << errno;
      break;
    }
    if (got == 0) continue;
    for (const auto& ev : DeviceEventsFromUevent(uevent)) ProcessNotification(ev.name, ev.event);
  }
}

void Ch567ChangeDetect::ProcessNotification(const std::string& raw_name, int event) {
  std::string name = Upper(raw_name);
  VELK::sLog::wlogI("Ch567ChangeDetect", "devicetype:0x%x, type:0x%x, name:%s", 5, event, name.c_str());
  // The fragment is read on the first notification and then cached, so a configuration loaded
  // later is not seen.
  if (!fragment_read_) {
    fragment_ = ChannelCfg::Instance()->GetHidCfg().ch567_change_event;
    fragment_read_ = true;
  }
  // Only the first matching pattern fires, so a name that matches the fragment is never also sent
  // as Android or bar; a name that matches none is dropped.
  if (name.find(fragment_) != std::string::npos)
    ch567_.emit(name, event);
  else if (name.find("USB#VID_351E&PID_0268&") != std::string::npos)
    android_.emit(name, event);
  else if (name.find("USB#VID_351E&PID_026F&") != std::string::npos)
    bar_.emit(name, event);
}

}  // namespace wirehub
