/*
 * Simulates USB HID devices for tests by building a fake sysfs tree and a hidraw node under
 * configurable roots, announcing arrival and removal as uevent datagrams, and answering the host
 * over the node. Plug writes the sysfs entries, plus video, sound and network interfaces for the
 * non-ch567 kinds, then binds a SOCK_SEQPACKET socket at the node path and starts a Serve thread;
 * Unplug stops that thread, closes the connections and removes what Plug made. Serve polls a wake
 * eventfd, the listener and every connection, and passes each received report to Handle. Handle
 * records the report and dispatches it to the ch567 JSON frame protocol or the report-3 command
 * protocol. mu_ guards the state shared between the serving thread and test calls, and cv_ signals
 * new connections and received reports.
 */
#include "tests/peers/device/device_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace devsim {

namespace {

constexpr uint16_t kVendor = 0x351E;
constexpr uint16_t kAndroidPid = 0x0268;
constexpr uint16_t kBarPid = 0x026F;
// Size of every ch567 input frame the device sends; six header bytes leave room for at most 506
// bytes of text.
constexpr int kCh567InputBytes = 512;
constexpr int kCh567OutputBytes = 511;
// Input payload of the command interface's report 3, so an acknowledgement is 39 bytes including
// the report number.
constexpr int kCommandInputBytes = 38;

// Monotonic milliseconds, used for the deadlines of delayed acknowledgements.
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Yields an empty string for an unset variable, so a path stays empty and Plug then fails.
std::string Env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Appends an item byte, then the value as two little-endian bytes; Put16(d, 0x96, 512) appends
// 0x96 0x00 0x02.
void Put16(std::vector<uint8_t>* d, uint8_t item, int value) {
  d->push_back(item);
  d->push_back(static_cast<uint8_t>(value & 0xFF));
  d->push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

// Vendor collection with unnumbered 512-byte input and 511-byte output.
std::vector<uint8_t> Ch567Descriptor() {
  std::vector<uint8_t> d = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x02,
                            0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08};
  // Sizes are spliced in from the constants, so the descriptor and the frames the code builds
  // agree.
  Put16(&d, 0x96, kCh567InputBytes);
  d.insert(d.end(), {0x81, 0x02, 0x09, 0x03});
  Put16(&d, 0x96, kCh567OutputBytes);
  d.insert(d.end(), {0x91, 0x02, 0xC0});
  return d;
}

// A keyboard on the bridge's first interface: must never be chosen.
std::vector<uint8_t> KeyboardDescriptor() {
  return {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x08, 0x81, 0x02, 0xC0};
}

// Three top-level collections: consumer (id 1), mouse (id 2), vendor (id 3).
std::vector<uint8_t> CommandDescriptor(int output_bytes) {
  // Report ids 1 and 2 are the ones SetNoise's extra replies use; commands travel only in id 3.
  std::vector<uint8_t> d = {
      0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02, 0xC0,
      0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x02, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02, 0xC0,
      0x06, 0x00, 0xFF, 0x09, 0x03, 0xA1, 0x01, 0x85, 0x03, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08};
  Put16(&d, 0x96, kCommandInputBytes);
  d.insert(d.end(), {0x81, 0x02});
  Put16(&d, 0x96, output_bytes);
  d.insert(d.end(), {0x91, 0x02, 0xC0});
  return d;
}

}  // namespace

// Used in the product file, HID_NAME and the sound card id; "?" covers a value outside the enum.
const char* Device::KindName(Kind kind) {
  switch (kind) {
    case Kind::kCh567: return "ch567";
    case Kind::kAndroid: return "android";
    case Kind::kCameraBar: return "camerabar";
  }
  return "?";
}

// Empty paths fall back to the variables PointSeamsAt sets. Port and hidraw index default by kind:
// ch567 gets port 1 and hidraw0, android port 2 and hidraw1, camerabar port 3 and hidraw2, so the
// three kinds can coexist. An android device's usb_dir_ is then "<sysfs>/devices/sim/usb1/1-2".
Device::Device(Options options) : opt_(std::move(options)) {
  if (opt_.sysfs_root.empty()) opt_.sysfs_root = Env("VELK_SYSFS_ROOT");
  if (opt_.dev_root.empty()) opt_.dev_root = Env("VELK_DEV_ROOT");
  if (opt_.uevent_socket.empty()) opt_.uevent_socket = Env("VELK_UEVENT_SOCKET");
  int k = opt_.kind == Kind::kCh567 ? 0 : opt_.kind == Kind::kAndroid ? 1 : 2;
  if (opt_.port <= 0) opt_.port = k + 1;
  if (opt_.hidraw_index < 0) opt_.hidraw_index = k;
  usb_name_ = "1-" + std::to_string(opt_.port);
  usb_dir_ = opt_.sysfs_root + "/devices/sim/usb1/" + usb_name_;
}

// Unplug joins the serving thread and removes the tree, so a destroyed Device leaves nothing
// behind.
Device::~Device() { Unplug(); }

std::string Device::node_path() const {
  return opt_.dev_root + "/hidraw" + std::to_string(opt_.hidraw_index);
}

// With default options an android device yields "HID#VID_351E&PID_0268&MI_00#1-2#"; ch567 uses its
// configured ids and MI_04.
std::string Device::hid_interface_fragment() const {
  uint16_t vid = opt_.kind == Kind::kCh567 ? opt_.ch567_vid : kVendor;
  uint16_t pid = opt_.kind == Kind::kCh567 ? opt_.ch567_pid : opt_.kind == Kind::kAndroid ? kAndroidPid : kBarPid;
  char buf[96];
  snprintf(buf, sizeof buf, "HID#VID_%04X&PID_%04X&MI_%02d#%s#", vid, pid, opt_.kind == Kind::kCh567 ? 4 : 0,
           usb_name_.c_str());
  return buf;
}

// Succeeds at once if already plugged and fails without both roots. Filesystem errors are
// collected in ec and ignored, so a partly written tree still counts as plugged.
bool Device::Plug() {
  if (plugged_) return true;
  if (opt_.sysfs_root.empty() || opt_.dev_root.empty()) return false;
  uint16_t vid = opt_.kind == Kind::kCh567 ? opt_.ch567_vid : kVendor;
  uint16_t pid = opt_.kind == Kind::kCh567 ? opt_.ch567_pid : opt_.kind == Kind::kAndroid ? kAndroidPid : kBarPid;
  char ids[64];
  std::error_code ec;
  fs::create_directories(usb_dir_, ec);
  snprintf(ids, sizeof ids, "%04x", vid);
  WriteFile(usb_dir_ + "/idVendor", std::string(ids) + "\n");
  snprintf(ids, sizeof ids, "%04x", pid);
  WriteFile(usb_dir_ + "/idProduct", std::string(ids) + "\n");
  WriteFile(usb_dir_ + "/bcdDevice", "0100\n");
  WriteFile(usb_dir_ + "/product", std::string("Simulated ") + KindName(opt_.kind) + "\n");
  // ch567 gets five interfaces with its HID on interface 4 and an extra keyboard on 0; the other
  // kinds get one interface, 0.
  int interfaces = opt_.kind == Kind::kCh567 ? 5 : 1;
  int hid_interface = opt_.kind == Kind::kCh567 ? 4 : 0;
  fs::create_directories(opt_.sysfs_root + "/bus/usb/devices", ec);
  fs::create_directories(opt_.sysfs_root + "/class/hidraw", ec);
  fs::create_directories(opt_.dev_root, ec);
  // The existing entry is removed first so that a replug replaces a stale symlink.
  auto link = [&](const std::string& target, const std::string& at) {
    fs::remove(at, ec);
    fs::create_symlink(target, at, ec);
  };
  link(usb_dir_, opt_.sysfs_root + "/bus/usb/devices/" + usb_name_);
  char hid[64];
  for (int i = 0; i < interfaces; ++i) {
    std::string intf = usb_name_ + ":1." + std::to_string(i);
    std::string dir = usb_dir_ + "/" + intf;
    fs::create_directories(dir, ec);
    snprintf(ids, sizeof ids, "%02x\n", i);
    WriteFile(dir + "/bInterfaceNumber", ids);
    link(dir, opt_.sysfs_root + "/bus/usb/devices/" + intf);
    bool keyboard = opt_.kind == Kind::kCh567 && i == 0;
    if (i != hid_interface && !keyboard) continue;
    // The keyboard's hidraw index is offset by 10, so with hidraw_index 0 it appears as hidraw10.
    // It gets sysfs entries but no node socket.
    int index = keyboard ? opt_.hidraw_index + 10 : opt_.hidraw_index;
    // The HID directory's last field is index + 1, so hidraw0 sits under ".0001".
    snprintf(hid, sizeof hid, "0003:%04X:%04X.%04X", vid, pid, index + 1);
    std::string hdir = dir + "/" + hid;
    fs::create_directories(hdir + "/hidraw/hidraw" + std::to_string(index), ec);
    snprintf(ids, sizeof ids, "HID_ID=0003:%08X:%08X\n", vid, pid);
    WriteFile(hdir + "/uevent", std::string(ids) + "HID_NAME=Simulated " + KindName(opt_.kind) +
                                    "\nHID_UNIQ=SIM" + std::to_string(opt_.port) + "\n");
    std::vector<uint8_t> desc = keyboard ? KeyboardDescriptor()
                                : opt_.kind == Kind::kCh567 ? Ch567Descriptor()
                                                            : CommandDescriptor(opt_.output_bytes);
    WriteFile(hdir + "/report_descriptor", std::string(desc.begin(), desc.end()));
    link(hdir + "/hidraw/hidraw" + std::to_string(index),
         opt_.sysfs_root + "/class/hidraw/hidraw" + std::to_string(index));
    // Only the device's own HID interface feeds hid_rel_, which the hid and hidraw uevents use.
    if (!keyboard) {
      hid_rel_ = intf + "/" + hid;
      hid_name_ = hid;
    }
  }
  if (opt_.kind != Kind::kCh567) PlugMedia();
  // the node: a listening socket
  std::string node = node_path();
  // bind refuses an existing path, so a leftover node from an earlier run is removed first.
  unlink(node.c_str());
  // Without a node only sysfs and uevents exist: no socket and no thread, and Unplug finds
  // listen_fd_ at -1.
  if (!opt_.node) {
    plugged_ = true;
    SendUevents("add");
    return true;
  }
  listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (listen_fd_ < 0 || node.size() >= sizeof(addr.sun_path)) return false;
  strcpy(addr.sun_path, node.c_str());
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 8) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  // Lets other threads interrupt Serve's poll.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Reset so a device plugged again after Unplug serves once more.
  stop_ = false;
  thread_ = std::thread([this] { Serve(); });
  plugged_ = true;
  // Sent only once the node listens, so a listener reacting to "add" can connect.
  SendUevents("add");
  return true;
}

// The camera and the sound card of the Android device and the camera bar,
// as a USB video class interface (1) and a USB audio interface (2) show
// them: class/video4linux/videoN (capture node, index 0, and its metadata
// node), class/sound/cardN with a capture and a playback PCM device.
void Device::PlugMedia() {
  std::error_code ec;
  const std::string product = std::string("Simulated ") + KindName(opt_.kind);
  auto link = [&](const std::string& target, const std::string& at) {
    fs::create_directories(fs::path(at).parent_path(), ec);
    fs::remove(at, ec);
    fs::create_symlink(target, at, ec);
  };
  auto iface = [&](int number, const char* cls) {
    const std::string intf = usb_name_ + ":1." + std::to_string(number);
    const std::string dir = usb_dir_ + "/" + intf;
    fs::create_directories(dir, ec);
    char text[8];
    snprintf(text, sizeof text, "%02x\n", number);
    WriteFile(dir + "/bInterfaceNumber", text);
    WriteFile(dir + "/bInterfaceClass", std::string(cls) + "\n");
    link(dir, opt_.sysfs_root + "/bus/usb/devices/" + intf);
    return dir;
  };
  const std::string video = iface(1, "0e");
  // Two video indexes per device: hidraw_index 1 gives video12 and video13.
  const int v = 10 + 2 * opt_.hidraw_index;
  for (int i = 0; i < 2; ++i) {
    const std::string name = "video" + std::to_string(v + i);
    const std::string dir = video + "/video4linux/" + name;
    fs::create_directories(dir, ec);
    WriteFile(dir + "/name", product + "\n");
    WriteFile(dir + "/index", std::to_string(i) + "\n");
    link(video, dir + "/device");
    link(dir, opt_.sysfs_root + "/class/video4linux/" + name);
  }
  const std::string audio = iface(2, "01");
  // hidraw_index 1 gives card11, with PCM devices pcmC11D0c and pcmC11D0p.
  const int c = 10 + opt_.hidraw_index;
  const std::string card = "card" + std::to_string(c);
  const std::string cardDir = audio + "/sound/" + card;
  fs::create_directories(cardDir, ec);
  WriteFile(cardDir + "/id", std::string(KindName(opt_.kind)) + "\n");
  WriteFile(cardDir + "/number", std::to_string(c) + "\n");
  link(audio, cardDir + "/device");
  link(cardDir, opt_.sysfs_root + "/class/sound/" + card);
  for (const char* dir : {"c", "p"}) {
    const std::string pcm = "pcmC" + std::to_string(c) + "D0" + dir;
    fs::create_directories(cardDir + "/" + pcm, ec);
    WriteFile(cardDir + "/" + pcm + "/pcm_class", "generic\n");
    link(cardDir, cardDir + "/" + pcm + "/device");
    link(cardDir + "/" + pcm, opt_.sysfs_root + "/class/sound/" + pcm);
  }
  // The USB network adapter: a CDC NCM interface (3) bound to cdc_ncm, with
  // its network interface under net/ (class/net/<name>), as udev sees it.
  const std::string ncm = iface(3, "02");
  // The driver link needs its target directory, which nothing else creates.
  fs::create_directories(opt_.sysfs_root + "/bus/usb/drivers/cdc_ncm", ec);
  link(opt_.sysfs_root + "/bus/usb/drivers/cdc_ncm", ncm + "/driver");
  // usb<hidraw_index>, for example usb1, also names the class/net entry.
  const std::string ifname = net_interface();
  const std::string netDir = ncm + "/net/" + ifname;
  fs::create_directories(netDir, ec);
  fs::create_directories(opt_.sysfs_root + "/class/net", ec);
  WriteFile(netDir + "/uevent", "INTERFACE=" + ifname + "\n");
  WriteFile(netDir + "/ifalias", "\n");
  link(opt_.sysfs_root + "/class/net", netDir + "/subsystem");
  link(netDir, opt_.sysfs_root + "/class/net/" + ifname);
}

std::string Device::net_interface() const { return "usb" + std::to_string(opt_.hidraw_index); }

void Device::Unplug() {
  if (!plugged_) return;
  // Cleared first so a second call, including the destructor's, returns at once.
  plugged_ = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  // stop_ is set under mu_ before the wake, so Serve sees it on its next pass and returns. After
  // the join no other thread touches the fds or queues, so they are closed and cleared without the
  // lock. Pending and delayed replies are dropped.
  Wake();
  if (thread_.joinable()) thread_.join();
  for (int fd : conns_) close(fd);
  conns_.clear();
  outbox_.clear();
  delayed_.clear();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
  unlink(node_path().c_str());
  std::error_code ec;
  // Only class entries whose symlink points inside this device's tree are removed. The trailing
  // "/" keeps 1-1 from matching entries under 1-10.
  for (const char* cls : {"/class/hidraw", "/class/sound", "/class/video4linux", "/class/net"}) {
    for (const auto& e : fs::directory_iterator(opt_.sysfs_root + cls, ec)) {
      std::error_code ec2;
      auto target = fs::read_symlink(e.path(), ec2);
      if (!ec2 && target.string().rfind(usb_dir_ + "/", 0) == 0) fs::remove(e.path(), ec2);
    }
  }
  for (const auto& e : fs::directory_iterator(opt_.sysfs_root + "/bus/usb/devices", ec)) {
    std::string n = e.path().filename().string();
    // Matches the device itself and its "1-N:" interfaces, but not another port such as 1-10.
    if (n == usb_name_ || n.rfind(usb_name_ + ":", 0) == 0) fs::remove(e.path(), ec);
  }
  fs::remove_all(usb_dir_, ec);
  // Sent after the tree is gone, so a listener reacting to "remove" no longer finds the device.
  SendUevents("remove");
}

// Repeats only the "add" uevents, without touching sysfs, to present duplicate arrivals.
void Device::RepeatArrival(int times) {
  for (int i = 0; i < times; ++i) SendUevents("add");
}

void Device::SendUevents(const char* action) {
  // Without a socket path no uevents are sent.
  if (opt_.uevent_socket.empty()) return;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // the socket itself and every listener's socket "<socket>.<name>" beside it
  std::vector<std::string> targets = {opt_.uevent_socket};
  {
    std::error_code ec;
    fs::path base(opt_.uevent_socket);
    std::string prefix = base.filename().string() + ".";
    for (const auto& e : fs::directory_iterator(base.parent_path(), ec)) {
      std::string n = e.path().filename().string();
      // Each socket named "<socket>.<suffix>" beside the main one receives its own copy.
      if (n.rfind(prefix, 0) == 0 && e.is_socket(ec)) targets.push_back(e.path().string());
    }
  }
  uint16_t vid = opt_.kind == Kind::kCh567 ? opt_.ch567_vid : kVendor;
  uint16_t pid = opt_.kind == Kind::kCh567 ? opt_.ch567_pid : opt_.kind == Kind::kAndroid ? kAndroidPid : kBarPid;
  char product[32];
  // Unpadded lowercase hex, such as "351e/268/100" for the android kind.
  snprintf(product, sizeof product, "%x/%x/100", vid, pid);
  std::string devpath = "/devices/sim/usb1/" + usb_name_;
  std::vector<std::vector<std::string>> events;
  events.push_back({devpath, "SUBSYSTEM=usb", "DEVTYPE=usb_device", std::string("PRODUCT=") + product});
  int interfaces = opt_.kind == Kind::kCh567 ? 5 : 1;
  for (int i = 0; i < interfaces; ++i)
    events.push_back({devpath + "/" + usb_name_ + ":1." + std::to_string(i), "SUBSYSTEM=usb",
                      "DEVTYPE=usb_interface", std::string("PRODUCT=") + product, "INTERFACE=3/0/0"});
  events.push_back({devpath + "/" + hid_rel_, "SUBSYSTEM=hid"});
  events.push_back({devpath + "/" + hid_rel_ + "/hidraw/hidraw" + std::to_string(opt_.hidraw_index),
                    "SUBSYSTEM=hidraw", "DEVNAME=hidraw" + std::to_string(opt_.hidraw_index)});
  // On removal the hidraw event goes first and the usb_device event last, so children leave before
  // their parents.
  if (strcmp(action, "remove") == 0) std::reverse(events.begin(), events.end());
  for (const auto& ev : events) {
    // Each datagram is "action@devpath" followed by NUL-terminated KEY=VALUE fields, ACTION and
    // DEVPATH first.
    std::string msg = std::string(action) + "@" + ev[0];
    msg.push_back('\0');
    msg += std::string("ACTION=") + action;
    msg.push_back('\0');
    msg += "DEVPATH=" + ev[0];
    msg.push_back('\0');
    for (size_t i = 1; i < ev.size(); ++i) {
      msg += ev[i];
      msg.push_back('\0');
    }
    for (const auto& target : targets) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // A target too long for sun_path is skipped. Send errors are ignored, so an absent listener
      // costs nothing.
      if (target.size() >= sizeof(addr.sun_path)) continue;
      strcpy(addr.sun_path, target.c_str());
      sendto(fd, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
  }
  close(fd);
}

// Bumps the eventfd counter without blocking; a failed write is ignored.
void Device::Wake() {
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t r = write(wake_fd_, &one, sizeof one);
    (void)r;
  }
}

// Each pass rebuilds the poll set under mu_ because connections, fault_ and the delayed list
// change between passes. fds[0] is the wake eventfd, fds[1] the listener, and the rest follow
// conns_ in order.
void Device::Serve() {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    std::vector<pollfd> fds;
    int timeout = -1;
    bool stall;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stop_) return;
      stall = fault_ == Fault::kStall;
      fds.push_back({wake_fd_, POLLIN, 0});
      fds.push_back({listen_fd_, POLLIN, 0});
      for (int fd : conns_) {
        // Under kStall connections are not read, so the host's writes pile up; queued replies
        // still ask for POLLOUT.
        short events = stall ? 0 : POLLIN;
        auto out = outbox_.find(fd);
        if (out != outbox_.end() && !out->second.empty()) events |= POLLOUT;
        fds.push_back({fd, events, 0});
      }
      long long now = NowMs();
      // The timeout is the time to the earliest delayed reply, or -1 (infinite) when none wait.
      // Deadlines 30 and 80 ms ahead give 30.
      for (auto& d : delayed_) {
        long long left = std::max(0LL, d.first - now);
        if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
      }
    }
    poll(fds.data(), fds.size(), timeout);
    // Drained so the eventfd does not stay readable and spin the loop.
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      ssize_t r = read(wake_fd_, &v, sizeof v);
      (void)r;
    }
    if (fds[1].revents & POLLIN) {
      int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        std::lock_guard<std::mutex> lk(mu_);
        conns_.push_back(c);
        // Wakes SendInput and DropConnections, which wait for a first connection.
        cv_.notify_all();
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents & POLLOUT) {
        std::lock_guard<std::mutex> lk(mu_);
        // Queued replies go out before new input is handled, so they keep their order ahead of
        // fresh answers.
        FlushOutbox(fds[i].fd);
      }
      if (fds[i].revents & POLLIN) {
        // SOCK_SEQPACKET keeps boundaries, so one recv is one report of up to 4096 bytes.
        ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) {
          Handle(fds[i].fd, Report(buf.begin(), buf.begin() + n));
          // A handled report skips the hangup check below.
          continue;
        }
      }
      // Readable but returning no data means the peer closed or failed, so it is treated like a
      // hangup. The connection's queue is dropped and the fd closed.
      if ((fds[i].revents & (POLLHUP | POLLERR)) || (fds[i].revents & POLLIN)) {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = std::find(conns_.begin(), conns_.end(), fds[i].fd);
        if (it != conns_.end()) {
          outbox_.erase(*it);
          close(*it);
          conns_.erase(it);
        }
      }
    }
    // delayed answers that are due
    std::vector<std::pair<int, Report>> due;
    {
      std::lock_guard<std::mutex> lk(mu_);
      long long now = NowMs();
      for (auto it = delayed_.begin(); it != delayed_.end();) {
        if (it->first <= now) {
          due.push_back(it->second);
          it = delayed_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Sent outside the lock because Reply takes mu_ itself.
    for (auto& d : due) Reply(d.first, d.second);
  }
}

// A device sends its input reports only as fast as the host takes them: a
// reply that does not fit the connection now waits for room, in order,
// instead of being lost.
void Device::Reply(int fd, const Report& report) {
  std::lock_guard<std::mutex> lk(mu_);
  // operator[] creates the queue on a connection's first reply.
  std::deque<Report>& queue = outbox_[fd];
  // A direct send is tried only when nothing is queued, so a new reply never overtakes older ones.
  if (queue.empty() && send(fd, report.data(), report.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return;
  // Failures other than a full connection drop the reply.
  if (!queue.empty() || errno == EAGAIN || errno == EWOULDBLOCK) queue.push_back(report);
}

// Sends what waits for `fd` until the connection is full again (mu_ held).
void Device::FlushOutbox(int fd) {
  auto it = outbox_.find(fd);
  if (it == outbox_.end()) return;
  std::deque<Report>& queue = it->second;
  while (!queue.empty()) {
    const Report& r = queue.front();
    if (send(fd, r.data(), r.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) queue.clear();  // the host is gone
      break;
    }
    queue.pop_front();
  }
}

void Device::Handle(int fd, const Report& report) {
  // The observer is copied under mu_ and called without it, so it may call Device methods that
  // lock mu_. Each report is recorded before dispatch, including ones the handlers ignore.
  std::function<void(const Report&)> observer;
  {
    std::lock_guard<std::mutex> lk(mu_);
    received_.push_back(report);
    observer = observer_;
  }
  cv_.notify_all();
  if (observer) observer(report);
  if (opt_.kind == Kind::kCh567)
    HandleFrame(fd, report);
  else
    HandleCommand(fd, report);
}

void Device::HandleCommand(int fd, const Report& r) {
  // Only reports numbered 3 with at least a command and a parameter byte are handled. The answer
  // defaults to echoing the parameter.
  if (r.size() < 3 || r[0] != 3) return;
  uint8_t cmd = r[1], param = r[2], answer = param;
  Fault fault;
  bool noise;
  {
    std::lock_guard<std::mutex> lk(mu_);
    fault = fault_;
    noise = noise_;
    // State changes even under a fault, because they are applied before the fault check.
    switch (cmd) {
      case 0x13: preset_ = param; break;
      case 0x16: auto_ = param; break;
      case 0x17: smart_ = param; break;
      // Bit 0 is the camera and bit 1 OOBE: camera on with OOBE off answers 1, both on answer 3.
      case 0x19: answer = static_cast<uint8_t>((camera_ ? 1 : 0) | (oobe_ ? 2 : 0)); break;
      case 0x1A: answer = static_cast<uint8_t>(preset_); break;
      case 0x1B: answer = static_cast<uint8_t>(auto_); break;
      case 0x1C: answer = static_cast<uint8_t>(smart_); break;
      case 0x1D:
        // Only the camera bar enters OOBE; the android kind just acknowledges.
        if (opt_.kind == Kind::kCameraBar) oobe_ = true;
        break;
      default: break;
    }
  }
  // kNoAck keeps any state change but sends nothing.
  if (fault == Fault::kNoAck) return;
  if (noise) {
    // The unsolicited reports numbered 1 and 2 arrive before the acknowledgement, so the host has
    // to skip them.
    Reply(fd, Report{1, 0xE9, 0x00});
    Reply(fd, Report{2, 0x01, 0x05, 0x05, 0x00});
  }
  Report ack(1 + kCommandInputBytes, 0);
  ack[0] = 3;
  ack[1] = cmd;
  ack[2] = fault == Fault::kWrongAck ? static_cast<uint8_t>(answer + 1) : answer;
  // For the query commands the command byte shifts as well: 0x1A comes back as 0x3A with the value
  // plus one.
  if (fault == Fault::kWrongAck && cmd >= 0x19 && cmd <= 0x1C) ack[1] = static_cast<uint8_t>(cmd + 0x20);
  if (fault == Fault::kLateAck) {
    std::lock_guard<std::mutex> lk(mu_);
    // This runs on the serving thread, so the next pass's poll timeout already includes this
    // deadline.
    delayed_.push_back({NowMs() + opt_.late_ack_ms, {fd, ack}});
    return;
  }
  Reply(fd, ack);
}

void Device::HandleFrame(int fd, const Report& r) {
  // report number 0, then the frame: reserved, id, length (LE32), text
  if (r.size() < 7) return;
  int id = r[2];
  // Byte 0 is the report number and byte 1 is reserved; the length is read as signed
  // little-endian.
  int32_t len = static_cast<int32_t>(r[3] | (r[4] << 8) | (r[5] << 16) | (static_cast<uint32_t>(r[6]) << 24));
  // A zero, negative or overlong length is ignored; a 512-byte report allows at most 505 text
  // bytes.
  if (len <= 0 || static_cast<size_t>(len) > r.size() - 7) return;
  std::string text(r.begin() + 7, r.begin() + 7 + len);
  // Parses without exceptions; malformed text yields a non-object and is ignored.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return;
  int type = j.value("type", 0);
  if (type == 1 || type == 3) return;  // replies are not answered
  nlohmann::json reply = j;
  // Type 2 is answered as 3; any other type, including a missing one read as 0, is answered as 1.
  reply["type"] = type == 2 ? 3 : 1;
  if (id == 11) reply["ota_ver"] = "1.0.7";
  // Input frames carry no report number: byte 0 is zero, the id is at byte 1, the length is
  // little-endian in bytes 2-5, and the text starts at byte 6.
  Report frame(kCh567InputBytes, 0);
  std::string out = reply.dump();
  if (out.size() > kCh567InputBytes - 6) return;  // no room for the answer
  frame[1] = static_cast<uint8_t>(id);
  uint32_t n = static_cast<uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) frame[2 + i] = static_cast<uint8_t>(n >> (8 * i));
  std::copy(out.begin(), out.end(), frame.begin() + 6);
  bool silent;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // kNoAck is checked after the frame is built, so a silent device still validates its input.
    silent = fault_ == Fault::kNoAck;
  }
  if (!silent) Reply(fd, frame);
}

void Device::DropConnections() {
  // Waits up to 5 s for a first connection, then shuts every connection down; Serve sees the
  // hangup and closes them. If none arrives, this returns after the wait without effect.
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, std::chrono::seconds(5), [&] { return !conns_.empty(); });
  for (int fd : conns_) shutdown(fd, SHUT_RDWR);
}

bool Device::SendFrame(int id, const std::string& text) {
  Report frame(kCh567InputBytes, 0);
  // Same layout as HandleFrame's answers; text over 506 bytes fails without sending.
  if (text.size() > kCh567InputBytes - 6) return false;
  frame[1] = static_cast<uint8_t>(id);
  uint32_t n = static_cast<uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) frame[2 + i] = static_cast<uint8_t>(n >> (8 * i));
  std::copy(text.begin(), text.end(), frame.begin() + 6);
  return SendInput(frame);
}

bool Device::SendInput(const Report& report) {
  std::unique_lock<std::mutex> lk(mu_);
  // Waits up to 5 s for a host, then sends straight to every connection, bypassing the outbox and
  // fault_. Returns true if any connection took the report.
  cv_.wait_for(lk, std::chrono::seconds(5), [&] { return !conns_.empty(); });
  bool sent = false;
  for (int fd : conns_) sent |= send(fd, report.data(), report.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
  return sent;
}

void Device::SetCamera(bool on) { std::lock_guard<std::mutex> lk(mu_); camera_ = on; }
void Device::SetOobe(bool on) { std::lock_guard<std::mutex> lk(mu_); oobe_ = on; }
void Device::SetNoise(bool on) { std::lock_guard<std::mutex> lk(mu_); noise_ = on; }
void Device::SetFault(Fault fault) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    fault_ = fault;
  }
  // The wake makes Serve rebuild its poll set, so entering or leaving kStall takes effect at once.
  Wake();
}
bool Device::camera() const { std::lock_guard<std::mutex> lk(mu_); return camera_; }
bool Device::oobe() const { std::lock_guard<std::mutex> lk(mu_); return oobe_; }
int Device::auto_framing() const { std::lock_guard<std::mutex> lk(mu_); return auto_; }
int Device::smart_framing() const { std::lock_guard<std::mutex> lk(mu_); return smart_; }
int Device::preset() const { std::lock_guard<std::mutex> lk(mu_); return preset_; }

std::vector<Report> Device::Received() const {
  std::lock_guard<std::mutex> lk(mu_);
  return received_;
}

// Host frames are read from a copy: byte 0 is the report number, byte 1 reserved, the id at byte
// 2, the little-endian length in bytes 3-6, and the text from byte 7. Reports that are too short,
// or whose length runs past the end, are skipped.
std::vector<std::pair<int, std::string>> Device::ReceivedFrames() const {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& r : Received()) {
    if (r.size() < 7) continue;
    uint32_t len = r[3] | (r[4] << 8) | (r[5] << 16) | (static_cast<uint32_t>(r[6]) << 24);
    if (len > r.size() - 7) continue;
    out.emplace_back(r[2], std::string(r.begin() + 7, r.begin() + 7 + len));
  }
  return out;
}

void Device::ClearReceived() {
  std::lock_guard<std::mutex> lk(mu_);
  received_.clear();
}

bool Device::WaitReceived(size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  // Counts every report since the last ClearReceived, whatever its kind; returns false on timeout.
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return received_.size() >= count; });
}

void Device::SetObserver(std::function<void(const Report&)> observer) {
  std::lock_guard<std::mutex> lk(mu_);
  // Replaces any earlier observer; an empty function turns observation off.
  observer_ = std::move(observer);
}

// Call this before constructing Devices with empty paths, since their constructors read these
// variables. The variables are overwritten even when already set.
void PointSeamsAt(const std::string& root) {
  std::filesystem::create_directories(root + "/sys/bus/usb/devices");
  std::filesystem::create_directories(root + "/sys/class/hidraw");
  std::filesystem::create_directories(root + "/dev");
  setenv("VELK_ROOT", (root + "/velk").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  setenv("VELK_SYSFS_ROOT", (root + "/sys").c_str(), 1);
  setenv("VELK_DEV_ROOT", (root + "/dev").c_str(), 1);
  setenv("VELK_UEVENT_SOCKET", (root + "/uevent.sock").c_str(), 1);
}

}  // namespace devsim
