// The device check: scans the USB devices at start, opens the device found
// (CH567 bridge before Android device before camera bar), starts the watch,
// and handles plug events on "ch567_change_notify".
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Wirehub/common/signal.h"
#include "base/thread/framework_thread.h"

namespace wirehub {

struct ScanEntry {
  unsigned short vid = 0;
  unsigned short pid = 0;
  std::string child;  // CH567: its USB interface 4
};
using ScanList = std::vector<ScanEntry>;

// The thread on which plug events are handled.
class Ch567ChangeThread : public nbase::FrameworkThread {
 public:
  Ch567ChangeThread() : nbase::FrameworkThread("ch567_change_notify") {}
  ~Ch567ChangeThread() override { Stop(); }
};

class Hid567Check : public HasSlots {
 public:
  Hid567Check();
  ~Hid567Check() override;
  bool Start();
  void Stop();
  static bool Scan(ScanList& ch567, ScanList& android, ScanList& bar);
  void InitWinHid(const ScanEntry& entry);

  void OnNotify567ChangeAsync(const std::string& name, int type);
  void OnNotifyAndroidChangeAsync(const std::string& name, int type);
  void OnNotifyBarChangeAsync(const std::string& name, int type);

 private:
  void Run();
  void Post(void (Hid567Check::*handler)(const std::string&, int), const std::string& name, int type);
  void On567Change(const std::string& name, int type);
  void OnAndroidChange(const std::string& name, int type);
  void OnBarChange(const std::string& name, int type);

  std::atomic<bool> run_{false};
  // Plug events posted but not yet begun, and the last one posted: an
  // arrival identical to a still-queued last one adds nothing.
  std::mutex queue_mu_;
  int queued_ = 0;
  std::string last_name_;
  int last_type_ = 0;
  void (Hid567Check::*last_handler_)(const std::string&, int) = nullptr;
  Ch567ChangeThread notify_thread_;
  std::thread thread_;
};

}  // namespace wirehub
