/*
 * Turns kernel uevents into device-interface notifications in the Windows-style form the header
 * lists, and posts them to windows that registered for a class. UeventSource receives raw
 * datagrams from netlink or a Unix socket, ParseUevent splits them into action, devpath and
 * variables, and NotificationsForUevent maps one event to at most one named, class-tagged
 * notification. A single DeviceWatch owns the source and a thread that polls it beside a stop
 * eventfd. For each matching registration, Deliver stores a DeviceBroadcast under a fresh token
 * and posts only the token; the window's thread later claims it once with TakeDeviceNotification.
 * The first registration opens the source and starts the thread, and the last unregistration
 * signals the eventfd and joins it.
 */
#include "platform/device_watch.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/crash_report.h"
#include "platform/thread_message_queue.h"

namespace velk::platform {

const GUID kGuidDevinterfaceUsbDevice = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
const GUID kGuidDevinterfaceHid = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
const GUID kGuidKsCategoryCapture = {
    0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const GUID kGuidDevinterfaceNet = {
    0xCAC88484, 0x7515, 0x4C03, {0x82, 0xE6, 0x71, 0xA8, 0x7A, 0xBA, 0xC3, 0x61}};

std::string GuidToString(const GUID& g) {
  // 38 characters plus the NUL: "{" 8 "-" 4 "-" 4 "-" 4 "-" 12 "}".
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::string Uevent::Var(const std::string& key) const {
  auto it = vars.find(key);
  return it == vars.end() ? std::string() : it->second;
}

// Clears *out first, so a rejected message leaves it empty. Fields are NUL-separated; strnlen
// bounds the last field even without a trailing NUL, and pos may step one past size, which only
// ends the loop.
bool ParseUevent(const char* data, size_t size, Uevent* out) {
  *out = Uevent();
  size_t pos = 0;
  auto next = [&](std::string* field) {
    if (pos >= size) return false;
    size_t len = strnlen(data + pos, size - pos);
    field->assign(data + pos, len);
    pos += len + 1;
    return true;
  };
  std::string header;
  if (!next(&header)) return false;
  size_t at = header.find('@');
  // The header needs a non-empty action before '@' and a non-empty devpath after it; udev's
  // "libudev" messages have no '@' and are refused here.
  if (at == std::string::npos || at == 0 || at + 1 >= header.size()) return false;
  out->action = header.substr(0, at);
  out->devpath = header.substr(at + 1);
  std::string field;
  while (next(&field)) {
    size_t eq = field.find('=');
    // Fields without '=' or with an empty key are skipped; a repeated key keeps its last value.
    if (eq == std::string::npos || eq == 0) continue;
    out->vars[field.substr(0, eq)] = field.substr(eq + 1);
  }
  // ACTION and DEVPATH variables, when present and non-empty, override what the header said.
  if (!out->Var("ACTION").empty()) out->action = out->Var("ACTION");
  if (!out->Var("DEVPATH").empty()) out->devpath = out->Var("DEVPATH");
  return true;
}

namespace {

std::string SysfsRoot() {
  // An empty VELK_SYSFS_ROOT counts as unset, so sysfs is read from "/sys".
  const char* root = std::getenv("VELK_SYSFS_ROOT");
  return root && *root ? root : "/sys";
}

// Gives the first line of the file (at most 255 bytes) without trailing newline, CR or spaces, or
// an empty string when the file cannot be opened or is empty.
std::string ReadSysfsLine(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return {};
  char buf[256] = {0};
  if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
  std::fclose(f);
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Empty components are dropped: "/a//b/" gives {"a", "b"}.
std::vector<std::string> SplitPath(const std::string& devpath) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < devpath.size()) {
    size_t end = devpath.find('/', start);
    if (end == std::string::npos) end = devpath.size();
    if (end > start) parts.push_back(devpath.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// A USB device's kernel name: "1-2", "3-1.4.2" (bus "-" port path).
bool IsUsbDeviceName(const std::string& s) {
  size_t dash = s.find('-');
  // Only the first dash is allowed; "1-2:1.4" (an interface) is refused by the ':', and a second
  // dash fails the digit test.
  if (dash == std::string::npos || dash == 0 || s.find(':') != std::string::npos) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == dash) continue;
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.')) return false;
  }
  return true;
}

// Where a device sits on USB: the USB device's name and path, and the
// interface number when it hangs below an interface ("1-2:1.4" -> 4).
struct UsbPlace {
  std::string device;       // "1-2"
  std::string device_path;  // devpath of the USB device
  int interface = -1;
};

// Walks every component and keeps the last USB device name, so a device behind a hub ("1-2" then
// "1-2.1") resolves to the deepest one. The interface comes from the next component when it starts
// with "<device>:": "1-2.1:1.4" gives 4, read in decimal after the last '.'.
bool FindUsbPlace(const std::string& devpath, UsbPlace* place) {
  auto parts = SplitPath(devpath);
  std::string path;
  bool found = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    path += "/" + parts[i];
    if (IsUsbDeviceName(parts[i])) {
      place->device = parts[i];
      place->device_path = path;
      place->interface = -1;
      found = true;
      if (i + 1 < parts.size() && parts[i + 1].rfind(parts[i] + ":", 0) == 0) {
        size_t dot = parts[i + 1].rfind('.');
        if (dot != std::string::npos)
          place->interface = std::atoi(parts[i + 1].c_str() + dot + 1);
      }
    }
  }
  return found;
}

bool ParseHex16(const std::string& s, unsigned* out) {
  // One to four characters, and strtoul must consume all of them; "26f" gives 0x26F.
  if (s.empty() || s.size() > 4) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, 16);
  if (!end || *end) return false;
  *out = static_cast<unsigned>(v);
  return true;
}

// PRODUCT=351e/26f/100 of USB uevents.
bool ParseProduct(const std::string& product, unsigned* vid, unsigned* pid) {
  // "351e/26f/100" gives vid 0x351E and pid 0x26F; the third part is ignored, and without a second
  // slash the rest after the first is the pid.
  size_t a = product.find('/');
  if (a == std::string::npos) return false;
  size_t b = product.find('/', a + 1);
  return ParseHex16(product.substr(0, a), vid) &&
         ParseHex16(product.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1),
                    pid);
}

// Vendor and product of the USB device that holds `devpath`: from the
// event's PRODUCT, else from sysfs (present at arrival only).
bool UsbIds(const Uevent& ev, const UsbPlace& place, unsigned* vid, unsigned* pid) {
  // The event's PRODUCT comes first; sysfs is only consulted when it is absent, and on removal the
  // sysfs files are already gone.
  if (ParseProduct(ev.Var("PRODUCT"), vid, pid)) return true;
  std::string base = SysfsRoot() + place.device_path;
  return ParseHex16(ReadSysfsLine(base + "/idVendor"), vid) &&
         ParseHex16(ReadSysfsLine(base + "/idProduct"), pid);
}

std::string UsbName(const char* bus, unsigned vid, unsigned pid, int interface,
                    const std::string& instance, const GUID& guid) {
  // Each ID is printed as four upper-case hex digits and the interface as at least two, so vid
  // 0x351E, pid 0x26F, interface 2 gives "VID_351E&PID_026F&MI_02".
  char ids[48];
  if (interface >= 0)
    std::snprintf(ids, sizeof ids, "VID_%04X&PID_%04X&MI_%02X", vid, pid, interface);
  else
    std::snprintf(ids, sizeof ids, "VID_%04X&PID_%04X", vid, pid);
  // The literal is the "\\?\" prefix; e.g. "\\?\USB#VID_351E&PID_026F&MI_02#1-2.1#{...}" with the
  // class GUID in registry form.
  return std::string("\\\\?\\") + bus + "#" + ids + "#" + instance + "#" + GuidToString(guid);
}

}  // namespace

// Only "add" and "remove" produce anything; every branch pushes at most one notification and
// returns early, with nothing, when an ID or place cannot be found.
std::vector<DeviceNotification> NotificationsForUevent(const Uevent& ev) {
  std::vector<DeviceNotification> out;
  WPARAM event;
  if (ev.action == "add") event = DBT_DEVICEARRIVAL;
  else if (ev.action == "remove") event = DBT_DEVICEREMOVECOMPLETE;
  else return out;
  const std::string subsystem = ev.Var("SUBSYSTEM");
  UsbPlace place;
  const bool on_usb = FindUsbPlace(ev.devpath, &place);
  unsigned vid = 0, pid = 0;
  DeviceNotification n;
  n.event = event;

  if (subsystem == "usb" && ev.Var("DEVTYPE") == "usb_device") {
    // A whole USB device needs PRODUCT from the event itself; no sysfs fallback is tried here.
    if (!on_usb || !ParseProduct(ev.Var("PRODUCT"), &vid, &pid)) return out;
    n.class_guid = kGuidDevinterfaceUsbDevice;
    n.name = UsbName("USB", vid, pid, -1, place.device, n.class_guid);
    out.push_back(n);
  } else if (subsystem == "usb" && ev.Var("DEVTYPE") == "usb_interface") {
    // One function of a composite device.
    if (!on_usb || place.interface < 0 || !ParseProduct(ev.Var("PRODUCT"), &vid, &pid)) return out;
    n.class_guid = kGuidDevinterfaceUsbDevice;
    n.name = UsbName("USB", vid, pid, place.interface, place.device, n.class_guid);
    out.push_back(n);
  } else if (subsystem == "hidraw") {
    // ".../0003:351E:026F.0001/hidraw/hidraw0": bus, vendor, product.
    std::string hid_instance;
    for (auto& part : SplitPath(ev.devpath)) {
      unsigned bus;
      // Matches a component like "0003:351E:026F.0001" (bus, vendor, product in hex); the last
      // match in the path wins.
      if (part.size() >= 15 && part[4] == ':' && part[9] == ':' && part[14] == '.' &&
          ParseHex16(part.substr(0, 4), &bus) && ParseHex16(part.substr(5, 4), &vid) &&
          ParseHex16(part.substr(10, 4), &pid))
        hid_instance = part;
    }
    if (hid_instance.empty()) return out;
    n.class_guid = kGuidDevinterfaceHid;
    // On USB the instance is the USB device name, as for the other classes; otherwise it is the
    // matched HID component itself.
    n.name = UsbName("HID", vid, pid, on_usb ? place.interface : -1,
                     on_usb ? place.device : hid_instance, n.class_guid);
    out.push_back(n);
  } else if (subsystem == "video4linux") {
    if (!on_usb || !UsbIds(ev, place, &vid, &pid)) return out;
    n.class_guid = kGuidKsCategoryCapture;
    n.name = UsbName("USB", vid, pid, place.interface, place.device, n.class_guid);
    out.push_back(n);
  } else if (subsystem == "net") {
    n.interface = ev.Var("INTERFACE");
    if (n.interface.empty()) return out;
    n.class_guid = kGuidDevinterfaceNet;
    if (on_usb) {
      if (!UsbIds(ev, place, &vid, &pid)) return out;
      n.name = UsbName("USB", vid, pid, place.interface, place.device, n.class_guid);
    } else {
      // A network adapter not on USB is named by its kernel interface name under ROOT#NET.
      n.name = "\\\\?\\ROOT#NET#" + n.interface + "#" + GuidToString(n.class_guid);
    }
    out.push_back(n);
  }
  return out;
}

// ---- the source of uevents ----

namespace {

// True when a process listens on the datagram socket at `path`.
bool SocketIsLive(const std::string& path) {
  // A connect on a datagram socket succeeds only when a socket is bound at the path; a leftover
  // socket file with no listener fails, so it counts as stale.
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  bool live = false;
  // The path and its NUL must fit sun_path; a longer path is reported as not live.
  if (path.size() < sizeof addr.sun_path) {
    std::strcpy(addr.sun_path, path.c_str());
    live = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  close(fd);
  return live;
}

}  // namespace

UeventSource::~UeventSource() { Close(); }

bool UeventSource::Open(std::string* error) {
  // Closing first frees the previous descriptor and unlinks a previously bound path, so Open can
  // be called again on the same object.
  Close();
  auto fail = [&](const std::string& what) {
    // The message takes errno before Close runs, so it reports the failing call.
    if (error) *error = what + ": " + std::strerror(errno);
    Close();
    return false;
  };
  const char* path = std::getenv("VELK_UEVENT_SOCKET");
  if (path && *path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path) {
      errno = ENAMETOOLONG;
      return fail(path);
    }
    // A live listener keeps the path (another process of the system may
    // watch it too); this one then listens at "<path>.<pid>", where the
    // sender of test events also delivers. A stale socket file is replaced.
    std::string where = path;
    // With an own suffix the plain path is never taken; otherwise ".<pid>" is added only when
    // someone already listens at the plain path.
    if (!own_suffix_.empty())
      where += own_suffix_;
    else if (SocketIsLive(where))
      where += "." + std::to_string(getpid());
    if (where.size() >= sizeof addr.sun_path) {
      errno = ENAMETOOLONG;
      return fail(where);
    }
    std::strcpy(addr.sun_path, where.c_str());
    // Removes a stale socket file (bind fails when the path exists).
    unlink(where.c_str());
    // The socket file is created under a 0077 umask so that only this user's processes can send to
    // it; the old umask is restored right after.
    mode_t old = umask(0077);
    int rc = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(old);
    if (rc != 0) return fail("bind " + where);
    bound_path_ = where;
    int on = 1;
    // SO_PASSCRED makes the kernel attach the sender's credentials, which Read needs for its
    // SCM_CREDENTIALS check.
    setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    return true;
  }
  fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd_ < 0) return fail("netlink socket");
  // A 4 MiB buffer to survive bursts of uevents; SO_RCVBUFFORCE needs privilege, so on failure the
  // ordinary, capped SO_RCVBUF is tried.
  int size = 4 << 20;
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = 1;  // the kernel's own uevents
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("netlink bind");
  return true;
}

// Idempotent; it unlinks only the path this object bound.
void UeventSource::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!bound_path_.empty()) unlink(bound_path_.c_str());
  bound_path_.clear();
}

int UeventSource::Read(Uevent* out, int timeout_ms) {
  if (fd_ < 0) return -1;
  pollfd p{fd_, POLLIN, 0};
  int r = poll(&p, 1, timeout_ms);
  // An interrupted poll reads as a time-out (0), not as an error.
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (r == 0) return 0;
  char buf[8192];
  iovec iov{buf, sizeof buf};
  union {
    sockaddr_nl nl;
    sockaddr_un un;
  } from{};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // MSG_TRUNC makes recvmsg return the datagram's full length, so an oversized one is detected
  // below and dropped instead of parsed half.
  ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_TRUNC);
  // ENOBUFS means the receive buffer overflowed and messages were lost; reading simply goes on.
  if (n < 0) return (errno == EAGAIN || errno == EINTR || errno == ENOBUFS) ? 0 : -1;
  if (static_cast<size_t>(n) > sizeof buf) return 0;  // truncated: not a uevent we can use
  if (bound_path_.empty()) {
    // Only the kernel speaks on this group.
    if (from.nl.nl_pid != 0) return 0;
  } else {
    // Only this user (or root) may inject events.
    bool trusted = false;
    // Messages without credentials stay untrusted; if several credential blocks came, the last
    // decides.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        trusted = cred.uid == geteuid() || cred.uid == 0;
      }
    }
    if (!trusted) return 0;
  }
  return ParseUevent(buf, static_cast<size_t>(n), out) ? 1 : 0;
}

// ---- delivery to windows ----

DeviceBroadcast::DeviceBroadcast(const DeviceNotification& n) : event_(n.event) {
  // The record is the fixed header plus the name as wchar_t with its terminator; the vector of
  // uint64_t rounds the size up to whole 8-byte words (270 bytes become 34 words) and aligns the
  // record.
  const size_t chars = n.name.size() + 1;
  const size_t bytes = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + chars * sizeof(wchar_t);
  buffer_.assign((bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
  auto* b = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(buffer_.data());
  b->dbcc_size = static_cast<DWORD>(bytes);
  b->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  b->dbcc_reserved = 0;
  b->dbcc_classguid = n.class_guid;
  wchar_t* name = b->dbcc_name;
  // Each byte of the name becomes one wchar_t; no multi-byte decoding is done.
  for (size_t i = 0; i < n.name.size(); ++i)
    name[i] = static_cast<wchar_t>(static_cast<unsigned char>(n.name[i]));
  name[n.name.size()] = 0;
}

namespace {

class DeviceWatch {
 public:
  // Created once and never destroyed, so no destructor runs at exit while the watch thread may
  // still be joinable (destroying a joinable std::thread terminates the process).
  static DeviceWatch& Get() {
    static DeviceWatch* watch = new DeviceWatch;  // lives until the process ends
    return *watch;
  }

  // Returns 0 without adding a registration when the source cannot be opened; handles start at 1,
  // so 0 is never a valid handle.
  uintptr_t Register(uintptr_t window, const GUID& guid) {
    std::unique_lock<std::mutex> lock(mu_);
    if (registrations_.empty()) {
      // Opened here, so that it listens in this thread's network namespace.
      auto source = std::make_unique<UeventSource>();
      if (!source->Open()) return 0;
      // A previous watch thread left joinable (its last Unregister ran on that thread itself) is
      // joined first, with the lock released because Run's last step takes mu_.
      if (thread_.joinable()) {
        lock.unlock();
        thread_.join();
        lock.lock();
      }
      source_ = std::move(source);
      stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      thread_ = std::thread([this] {
        ::platform::crash::EnsureAltStack();
        Run();
      });
    }
    uintptr_t handle = ++last_handle_;
    registrations_.push_back({handle, window, guid});
    return handle;
  }

  // Returns false for an unknown handle. When the last registration goes, the eventfd wakes Run,
  // and the thread is moved out under the lock and joined outside it, since Run locks mu_ on its
  // way out; it is not joined from its own thread.
  bool Unregister(uintptr_t handle) {
    std::thread ending;
    {
      std::lock_guard<std::mutex> lock(mu_);
      size_t before = registrations_.size();
      std::erase_if(registrations_, [&](const Registration& r) { return r.handle == handle; });
      if (registrations_.size() == before) return false;
      if (registrations_.empty()) {
        uint64_t one = 1;
        ssize_t ignored = write(stop_fd_, &one, sizeof one);
        (void)ignored;
        if (thread_.get_id() != std::this_thread::get_id()) ending = std::move(thread_);
      }
    }
    if (ending.joinable()) ending.join();
    return true;
  }

  // Each token gives its broadcast once; a second call, or a token never issued, gives nullptr.
  std::unique_ptr<DeviceBroadcast> Take(LPARAM token) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(token);
    if (it == pending_.end()) return nullptr;
    auto b = std::move(it->second);
    pending_.erase(it);
    return b;
  }

 private:
  struct Registration {
    uintptr_t handle;
    uintptr_t window;
    GUID guid;
  };

  // Copies the source and eventfd under the lock, then polls without it. The stop signal is
  // checked before reading, and Read runs with a zero timeout because poll already reported data.
  // The loop ends on a poll error, a stop signal or a read error; the tail then frees the source
  // and closes the eventfd.
  void Run() {
    pthread_setname_np(pthread_self(), "velk_devwatch");
    UeventSource* source;
    int stop_fd;
    {
      std::lock_guard<std::mutex> lock(mu_);
      source = source_.get();
      stop_fd = stop_fd_;
    }
    for (;;) {
      pollfd fds[2] = {{source->fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int r = poll(fds, 2, -1);
      if (r < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) break;
      if (!(fds[0].revents & POLLIN)) continue;
      Uevent ev;
      int got = source->Read(&ev, 0);
      if (got < 0) break;
      if (got == 1) Deliver(ev);
    }
    std::lock_guard<std::mutex> lock(mu_);
    source_.reset();
    close(stop_fd_);
    stop_fd_ = -1;
  }

  // Maps the event outside the lock. arrived_ remembers each devpath's arrival notifications, so a
  // removal whose own attributes no longer yield a name reuses them with the event changed to
  // removal.
  void Deliver(const Uevent& ev) {
    auto notes = NotificationsForUevent(ev);
    std::lock_guard<std::mutex> lock(mu_);
    if (ev.action == "add" && !notes.empty()) {
      arrived_[ev.devpath] = notes;
    } else if (ev.action == "remove") {
      auto it = arrived_.find(ev.devpath);
      if (it != arrived_.end()) {
        // The device's attributes are gone by now; its arrival names stand.
        if (notes.empty()) {
          notes = it->second;
          for (auto& n : notes) n.event = DBT_DEVICEREMOVECOMPLETE;
        }
        // The arrival entry is dropped on any removal of that devpath, whether or not its names
        // were reused.
        arrived_.erase(it);
      }
    }
    // Every notification goes to every registration of its class, each with a fresh token and its
    // own broadcast.
    for (const auto& n : notes) {
      for (auto r = registrations_.begin(); r != registrations_.end();) {
        if (!(r->guid == n.class_guid)) {
          ++r;
          continue;
        }
        LPARAM token = static_cast<LPARAM>(++last_token_);
        pending_[token] = std::make_unique<DeviceBroadcast>(n);
        if (!::platform::ThreadMessageQueue::PostToWindow(r->window, kMsgDeviceNotify, n.event,
                                                        token)) {
          // A failed post frees its broadcast at once; when the window no longer exists, its
          // registration is dropped, so a later Unregister of that handle returns false.
          pending_.erase(token);
          if (!::platform::ThreadMessageQueue::IsWindow(r->window)) {
            r = registrations_.erase(r);  // its window is gone
            continue;
          }
        }
        ++r;
      }
    }
  }

  // Guards every member below; Run reads source_ and stop_fd_ only under it.
  std::mutex mu_;
  std::vector<Registration> registrations_;
  // Broadcasts posted but not yet taken, by token; those never taken stay until the process ends.
  std::map<LPARAM, std::unique_ptr<DeviceBroadcast>> pending_;
  // Arrival notifications by devpath, kept until that devpath's removal.
  std::map<std::string, std::vector<DeviceNotification>> arrived_;
  std::unique_ptr<UeventSource> source_;
  std::thread thread_;
  int stop_fd_ = -1;
  uintptr_t last_handle_ = 0;
  uint64_t last_token_ = 0;
};

}  // namespace

std::unique_ptr<DeviceBroadcast> TakeDeviceNotification(LPARAM token) {
  return DeviceWatch::Get().Take(token);
}

uintptr_t RegisterDeviceNotification(uintptr_t window, const GUID& class_guid) {
  return DeviceWatch::Get().Register(window, class_guid);
}

bool UnregisterDeviceNotification(uintptr_t handle) {
  return DeviceWatch::Get().Unregister(handle);
}

}  // namespace velk::platform
