#include "Wirehub/src/ch567_change_detect.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include "VELKLog/log.h"
#include "Wirehub/src/channel_cfg.h"

namespace wirehub {

namespace {

constexpr const char* kGuidHid = "{4D1E55B2-F16F-11CF-88CB-001111000030}";
constexpr const char* kGuidUsb = "{A5DCBF10-6530-11D2-901F-00C04FB951ED}";

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), ::toupper);
  return s;
}

// "1-2:1.4" from ".../1-2/1-2:1.4/..." (the last USB interface on the path).
bool InterfaceOfDevpath(const std::string& devpath, std::string* device, int* number) {
  size_t pos = 0;
  bool found = false;
  while (true) {
    size_t slash = devpath.find('/', pos);
    std::string part = devpath.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    size_t colon = part.find(':'), dot = part.rfind('.');
    if (colon != std::string::npos && dot != std::string::npos && dot > colon && part.find('-') < colon &&
        part.size() < 32 && isdigit(static_cast<unsigned char>(part[0]))) {
      *device = part.substr(0, colon);
      *number = atoi(part.c_str() + dot + 1);
      found = true;
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return found;
}

}  // namespace

std::vector<DeviceEvent> DeviceEventsFromUevent(const char* data, size_t size) {
  std::vector<DeviceEvent> out;
  std::string head(data, strnlen(data, size));
  size_t at = head.find('@');
  if (at == std::string::npos) return out;  // udev's own messages carry no '@' head
  std::map<std::string, std::string> vars;
  for (size_t pos = head.size() + 1; pos < size;) {
    std::string kv(data + pos, strnlen(data + pos, size - pos));
    pos += kv.size() + 1;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  std::string action = vars.count("ACTION") ? vars["ACTION"] : head.substr(0, at);
  std::string devpath = vars.count("DEVPATH") ? vars["DEVPATH"] : head.substr(at + 1);
  int event = action == "add" ? kDeviceArrival : action == "remove" ? kDeviceRemoval : 0;
  if (!event) return out;
  char name[256];
  const std::string& subsystem = vars["SUBSYSTEM"];
  std::string device;
  int number = -1;
  if (subsystem == "usb" && vars["DEVTYPE"] == "usb_interface") {
    unsigned vid = 0, pid = 0;
    if (sscanf(vars["PRODUCT"].c_str(), "%x/%x", &vid, &pid) != 2) return out;
    if (!InterfaceOfDevpath(devpath, &device, &number)) return out;
    snprintf(name, sizeof name, "\\\\?\\USB#VID_%04X&PID_%04X&MI_%02X#%s#%s", vid, pid, number, device.c_str(),
             kGuidUsb);
    out.push_back({name, event});
  } else if (subsystem == "usb" && vars["DEVTYPE"] == "usb_device") {
    unsigned vid = 0, pid = 0;
    if (sscanf(vars["PRODUCT"].c_str(), "%x/%x", &vid, &pid) != 2) return out;
    std::string dev = devpath.substr(devpath.find_last_of('/') + 1);
    snprintf(name, sizeof name, "\\\\?\\USB#VID_%04X&PID_%04X#%s#%s", vid, pid, dev.c_str(), kGuidUsb);
    out.push_back({name, event});
  } else if (subsystem == "hidraw") {
    // .../<usb interface>/<bus>:<VID>:<PID>.<n>/hidraw/hidrawN
    size_t h = devpath.rfind("/hidraw/");
    if (h == std::string::npos) return out;
    std::string hid = devpath.substr(0, h);
    hid = hid.substr(hid.find_last_of('/') + 1);
    unsigned bus = 0, vid = 0, pid = 0;
    if (sscanf(hid.c_str(), "%x:%x:%x", &bus, &vid, &pid) != 3) return out;
    if (InterfaceOfDevpath(devpath, &device, &number))
      snprintf(name, sizeof name, "\\\\?\\HID#VID_%04X&PID_%04X&MI_%02X#%s#%s", vid, pid, number, device.c_str(),
               kGuidHid);
    else
      snprintf(name, sizeof name, "\\\\?\\HID#VID_%04X&PID_%04X#%s#%s", vid, pid, hid.c_str(), kGuidHid);
    out.push_back({name, event});
  }
  return out;
}

Ch567ChangeDetect* Ch567ChangeDetect::Instance() {
  static Ch567ChangeDetect* instance = new Ch567ChangeDetect();
  return instance;
}

void Ch567ChangeDetect::Start() {
  LOG(INFO) << "Ch567ChangeDetect start!";
  if (running_.exchange(true)) {
    // the first watch keeps working and feeds the new check's slots
    LOG(ERROR) << "createWindow message window err:" << "the watch already runs";
    return;
  }
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "ch567_watch");
    Watch();
  });
}

void Ch567ChangeDetect::Shutdown() {
  if (!running_.load()) return;
  uint64_t one = 1;
  ssize_t r = write(stop_fd_, &one, sizeof one);
  (void)r;
  if (thread_.joinable()) thread_.join();
  close(stop_fd_);
  stop_fd_ = -1;
  running_ = false;
}

void Ch567ChangeDetect::Watch() {
  int fd = -1;
  std::string bound;
  const char* path = getenv("VELK_UEVENT_SOCKET");
  if (path && *path) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A socket of its own beside the given path: other watches of this
    // process (the host's) or of other programs keep theirs.
    std::string own = std::string(path) + ".wirehub-" + std::to_string(getpid());
    if (fd >= 0 && own.size() < sizeof(addr.sun_path)) {
      strcpy(addr.sun_path, own.c_str());
      unlink(own.c_str());
      if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        bound = own;
      } else {
        close(fd);
        fd = -1;
      }
    }
  } else {
    fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    sockaddr_nl nl{};
    nl.nl_family = AF_NETLINK;
    nl.nl_groups = 1;  // the kernel's uevent group
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&nl), sizeof nl) != 0) {
      close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    LOG(ERROR) << "createWindow message window err:" << errno;
    return;
  }
  LOG(INFO) << "device watch ready, source:" << (bound.empty() ? std::string("netlink") : bound);
  std::vector<char> buf(16384);
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) break;
    ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) continue;
    for (const auto& ev : DeviceEventsFromUevent(buf.data(), static_cast<size_t>(n)))
      ProcessNotification(ev.name, ev.event);
  }
  close(fd);
  if (!bound.empty()) unlink(bound.c_str());
}

void Ch567ChangeDetect::ProcessNotification(const std::string& raw_name, int event) {
  std::string name = Upper(raw_name);
  VELK::sLog::wlogI("Ch567ChangeDetect", "devicetype:0x%x, type:0x%x, name:%s", 5, event, name.c_str());
  if (!fragment_read_) {
    fragment_ = ChannelCfg::Instance()->GetHidCfg().ch567_change_event;
    fragment_read_ = true;
  }
  if (name.find(fragment_) != std::string::npos)
    ch567_.emit(name, event);
  else if (name.find("USB#VID_351E&PID_0268&") != std::string::npos)
    android_.emit(name, event);
  else if (name.find("USB#VID_351E&PID_026F&") != std::string::npos)
    bar_.emit(name, event);
}

}  // namespace wirehub
