/*
 * Finds the supported USB device at start, opens it through the matching transmitter, and keeps it
 * opened or closed as devices come and go. Start connects the three Ch567ChangeDetect signals to
 * the Async slots and runs Run on a thread of its own. Run scans sysfs and opens the CH567 bridge,
 * else an Android device, else a camera bar; only then does it start the notify thread and the
 * watch. Slots fire on the watch thread, and Post moves each event to notify_thread_, where the
 * On*Change handlers rescan and call Init or UnInit. run_ gates both the posting and the running
 * of events.
 */
#include "Wirehub/src/hid567_check.h"

#include <cstdio>
#include <mutex>

#include "VELKLog/log.h"
#include "base/framework/message_loop_proxy.h"
#include "Wirehub/common/settings.h"
#include "Wirehub/src/ch567_change_detect.h"
#include "Wirehub/src/channel_cfg.h"
#include "Wirehub/src/hid567_transmit.h"
#include "Wirehub/src/hid_android_transmit.h"
#include "Wirehub/src/hid_process.h"
#include "Wirehub/src/sysfs.h"
#include "platform/crash_report.h"

namespace wirehub {

namespace {

constexpr unsigned short kVendor = 0x351E;
constexpr unsigned short kAndroidPid = 0x0268;
constexpr unsigned short kBarPid = 0x026F;

std::string HardId(unsigned vid, unsigned pid) {
  char buf[32];
  // Example: HardId(kVendor, kBarPid) gives "VID_351E&PID_026F", the form matched as a substring
  // of the hardware ids built in Scan.
  snprintf(buf, sizeof buf, "VID_%04X&PID_%04X", vid & 0xFFFF, pid & 0xFFFF);
  return buf;
}

struct CachedCfg {
  unsigned short vid = 0;
  unsigned short pid = 0;
  bool pc = false;
};
// Read once, so the vid, pid and device type in use stay fixed for the process even if the
// configuration changes later.
const CachedCfg& Cfg() {
  static const CachedCfg cfg = [] {
    CachedCfg c;
    HidCfg h = ChannelCfg::Instance()->GetHidCfg();
    c.vid = static_cast<unsigned short>(h.ch567_vid & 0xFFFF);
    c.pid = static_cast<unsigned short>(h.ch567_pid & 0xFFFF);
    c.pc = ChannelCfg::Instance()->IsPc();
    return c;
  }();
  return cfg;
}

}  // namespace

Hid567Check::Hid567Check() = default;

Hid567Check::~Hid567Check() { Stop(); }

bool Hid567Check::Start() {
  if (run_.load()) {
    LOG(INFO) << "hid567 check has started!";
    return true;
  }
  auto* detect = Ch567ChangeDetect::Instance();
  detect->ch567_signal().connect(this, &Hid567Check::OnNotify567ChangeAsync);
  detect->android_signal().connect(this, &Hid567Check::OnNotifyAndroidChangeAsync);
  detect->bar_signal().connect(this, &Hid567Check::OnNotifyBarChangeAsync);
  // run_ is set before the thread starts, so Run's later check and Post both see it.
  run_ = true;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "hid567_check");
    platform::crash::EnsureAltStack();
    Run();
  });
  LOG(INFO) << "hid567check start, bCreate:" << run_.load();
  return run_.load();
}

void Hid567Check::Stop() {
  // Disconnecting first stops new events. Clearing run_ makes queued tasks skip their handler and
  // lets Run return before starting the watch.
  disconnect_all();
  run_ = false;
  if (thread_.joinable()) thread_.join();
  notify_thread_.Stop();
}

bool Hid567Check::Scan(ScanList& ch567, ScanList& android, ScanList& bar) {
  ch567.clear();
  android.clear();
  bar.clear();
  const CachedCfg& cfg = Cfg();
  std::string cfg_id = HardId(cfg.vid, cfg.pid);
  std::string android_id = HardId(kVendor, kAndroidPid);
  std::string bar_id = HardId(kVendor, kBarPid);
  LOG(INFO) << "cfg_hardid:" << cfg_id << ", deviceType:" << (cfg.pc ? 1 : 0);
  LOG(INFO) << "cfg_hardid_android:" << android_id;

  const std::string dir = SysfsRoot() + "/bus/usb/devices";
  std::vector<std::string> names;
  for (int attempt = 1;; ++attempt) {
    names = ListDir(dir);
    // Retrying ends on a non-empty listing or on a directory that resolves. Only a missing
    // directory is retried, up to 99 times, with scan_retry_pause between attempts.
    if (!names.empty() || RealPath(dir).size()) break;
    LOG(ERROR) << "SetupDiGetClassDevsA [USB] failed! err:" << 2 << ", trytime:" << attempt;
    if (attempt >= 99) {
      LOG(ERROR) << "devInfoSet is invalid!";
      return false;
    }
    SleepMs(GetTimings().scan_retry_pause);
  }
  for (const auto& name : names) {
    std::string dev = dir + "/" + name;
    long vid = HexAttr(dev + "/idVendor"), pid = HexAttr(dev + "/idProduct");
    if (vid < 0 || pid < 0) continue;  // USB interfaces (HID among them) are not devices
    char hardid[64];
    long rev = HexAttr(dev + "/bcdDevice");
    // Example: vid 0x351E, pid 0x026F and no bcdDevice give "USB\VID_351E&PID_026F&REV_0000",
    // which matches bar_id.
    snprintf(hardid, sizeof hardid, "USB\\VID_%04lX&PID_%04lX&REV_%04lX", vid, pid, rev < 0 ? 0 : rev);
    std::string id = hardid;
    LOG(INFO) << "str_hardid:" << id;
    if (id.find(cfg_id) != std::string::npos) {
      LOG(INFO) << "DEVPKEY_Device_HardwareIds:" << id;
      // every interface of the bridge is examined for number 4
      std::vector<std::string> children;
      for (const auto& child : ListDir(dev))
        if (child.rfind(name + ":", 0) == 0) children.push_back(child);
      if (!children.empty()) LOG(INFO) << "DEVPKEY_Device_Children:" << children.front();
      for (const auto& child : children) {
        // Only the first child whose bInterfaceNumber is 4 is kept.
        if (!ch567.empty()) break;
        if (HexAttr(dev + "/" + child + "/bInterfaceNumber") == 4) {
          LOG(INFO) << "DEVPKEY_Device_Children:" << child;
          ch567.push_back({cfg.vid, cfg.pid, child});
        }
      }
    } else if (id.find(android_id) != std::string::npos) {
      // At most one entry is kept per kind, and it carries no interface.
      if (android.empty()) android.push_back({kVendor, kAndroidPid, {}});
    } else if (id.find(bar_id) != std::string::npos) {
      if (bar.empty()) bar.push_back({kVendor, kBarPid, {}});
    }
  }
  return true;
}

void Hid567Check::InitWinHid(const ScanEntry& entry) {
  if (Hid567_transmit::Instance()->Init(entry.vid, entry.pid, entry.child)) {
    LOG(INFO) << "hid567_transmit init success!";
  } else {
    LOG(INFO) << "hid567_transmit init error!";
    Hid567_transmit::Instance()->UnInit();
  }
}

void Hid567Check::Run() {
  ScanList ch567, android, bar;
  Scan(ch567, android, bar);
  LOG(INFO) << "ch567 size:" << ch567.size() << ", android size:" << android.size() << ", bar size:" << bar.size();
  // Only one device is opened, in the order CH567, Android, camera bar.
  if (!ch567.empty()) {
    InitWinHid(ch567.front());
    LOG(INFO) << "Init windows hid!";
  } else if (!android.empty()) {
    HidAndroid_transmit::Instance()->Init(android.front().vid, android.front().pid, kKindAndroid);
    LOG(INFO) << "Init android hid!";
  } else if (!bar.empty()) {
    HidAndroid_transmit::Instance()->Init(bar.front().vid, bar.front().pid, kKindCameraBar);
    LOG(INFO) << "Init bar hid!";
  } else {
    LOG(ERROR) << "Not found valid VID and PID!";
  }
  // Opening can take several attempts with pauses, so Stop may have come in the meantime; in that
  // case the notify thread and the watch are left unstarted.
  if (!run_.load()) return;  // stopped while opening
  // The notify thread starts before the watch, so the first event already finds a loop to post to.
  notify_thread_.Start();
  Ch567ChangeDetect::Instance()->Start();
}

void Hid567Check::Post(void (Hid567Check::*handler)(const std::string&, int), const std::string& name, int type) {
  if (!run_.load()) return;
  // dropped while the thread has no loop
  auto proxy = notify_thread_.message_loop_proxy();
  if (!proxy) return;
  {
    std::lock_guard<std::mutex> lk(queue_mu_);
    // Tasks run in order, so while any is queued the last one posted is
    // queued too: a repeat of that arrival is one arrival.
    if (type == kDeviceArrival && queued_ > 0 && handler == last_handler_ && type == last_type_ &&
        name == last_name_) {
      return;
    }
    ++queued_;
    last_handler_ = handler;
    last_type_ = type;
    last_name_ = name;
  }
  // The name is captured by value, since the caller's string may be gone by the time the task
  // runs.
  proxy->PostTask([this, handler, name, type] {
    {
      std::lock_guard<std::mutex> lk(queue_mu_);
      --queued_;
    }
    // Events still pending when the channel closes are dropped.
    if (run_.load()) (this->*handler)(name, type);
  });
}

void Hid567Check::OnNotify567ChangeAsync(const std::string& name, int type) { Post(&Hid567Check::On567Change, name, type); }
void Hid567Check::OnNotifyAndroidChangeAsync(const std::string& name, int type) {
  Post(&Hid567Check::OnAndroidChange, name, type);
}
void Hid567Check::OnNotifyBarChangeAsync(const std::string& name, int type) { Post(&Hid567Check::OnBarChange, name, type); }

namespace {
void LogEvent(const std::string& name, int type) {
  VELK::sLog::wlogI("Hid567Check", "type:0x%x, name:%s", type, name.c_str());
  // The pause runs on the notify thread, so it delays this event and every later queued one.
  SleepMs(GetTimings().plug_delay);
}
}  // namespace

void Hid567Check::On567Change(const std::string& name, int type) {
  LogEvent(name, type);
  if (type == kDeviceArrival) {
    LOG(INFO) << "ch567 plug in type!";
    ScanList ch567, android, bar;
    // The arrival's name is not used to open the device. A rescan finds the bridge's interface 4,
    // and nothing is opened if none is found.
    Scan(ch567, android, bar);
    LOG(INFO) << "ch567 size:" << ch567.size() << ", android size:" << android.size() << ", bar size:" << bar.size();
    if (!ch567.empty()) {
      const ScanEntry& e = ch567.front();
      // Init may retry up to open_attempts times with pauses, holding up later events on this
      // thread.
      bool ret = Hid567_transmit::Instance()->Init(e.vid, e.pid, e.child);
      LOG(INFO) << "ch567 plug in init, vid:" << e.vid << ", pid:" << e.pid << ", child_mi_04:" << e.child
                << ", ret:" << ret;
    }
  } else if (type == kDeviceRemoval) {
    LOG(INFO) << "ch567 plug out type!";
    // Every removal that matches the fragment closes the bridge; no rescan is made first.
    bool ret = Hid567_transmit::Instance()->UnInit();
    LOG(INFO) << "ch567 plug out UnInit result:" << ret;
  }
}

void Hid567Check::OnAndroidChange(const std::string& name, int type) {
  LogEvent(name, type);
  if (type == kDeviceArrival) {
    HidAndroid_transmit::Instance()->Init(kVendor, kAndroidPid, kKindAndroid);
    LOG(INFO) << "android plug in type!";
  } else if (type == kDeviceRemoval) {
    ScanList ch567, android, bar;
    Scan(ch567, android, bar);
    LOG(INFO) << "android plug out type! ch567list size:" << ch567.size() << ", androidlist size:" << android.size()
              << ", barlist size:" << bar.size();
    // only an open Android device is closed by its own removal
    if (android.empty() && HidAndroid_transmit::Instance()->OpenedKind() == kKindAndroid)
      HidAndroid_transmit::Instance()->UnInit(name);
  }
}

void Hid567Check::OnBarChange(const std::string& name, int type) {
  LogEvent(name, type);
  if (type == kDeviceArrival) {
    HidAndroid_transmit::Instance()->Init(kVendor, kBarPid, kKindCameraBar);
    LOG(INFO) << "bar plug in type!";
  } else if (type == kDeviceRemoval) {
    ScanList ch567, android, bar;
    Scan(ch567, android, bar);
    LOG(INFO) << "bar plug out type! ch567list size:" << ch567.size() << ", androidlist size:" << android.size()
              << ", barlist size:" << bar.size();
    // The same rule as in the Android case, applied to the camera bar.
    if (bar.empty() && HidAndroid_transmit::Instance()->OpenedKind() == kKindCameraBar)
      HidAndroid_transmit::Instance()->UnInit(name);
  }
}

}  // namespace wirehub
