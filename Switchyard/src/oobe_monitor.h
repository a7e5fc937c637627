// OOBEMonitor: watches the registry value oobe_status that Wirehub writes
// while the camera bar is in its out-of-box set-up. A change to 0 from a
// different stored value ends the set-up: the finishing work (reset of the
// adapter, end of the process) runs on the "oobe_change_notify" thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/thread/framework_thread.h"

namespace velk::platform {
class RegistryKeyWatch;
}

namespace switchyard {

constexpr const char kOobeKey[] = "System\\CurrentControlSet\\Control\\Panelhost";
constexpr const char kOobeValue[] = "oobe_status";

class OOBEProcessThread : public nbase::FrameworkThread {
 public:
  OOBEProcessThread() : FrameworkThread("oobe_change_notify") {}
  ~OOBEProcessThread() override { Stop(); }
};

class OOBEMonitor {
 public:
  // The finishing work; empty: DoOOBEFinish (reset, then exit 200).
  using FinishHook = std::function<void()>;

  static std::shared_ptr<OOBEMonitor> Create(std::string subKey, std::string valueName,
                                             FinishHook finish = {});
  ~OOBEMonitor();

  void Start();
  void Stop();
  void DoOOBEFinish();

  // The last value seen.
  uint32_t status() const { return status_.load(); }
  // Change notifications handled so far (for tests waiting on the watch).
  int notifications() const { return notifications_.load(); }
  // True once the watcher has read the start value and armed the watch,
  // or has given up.
  bool armed() const { return armed_.load(); }
  // True while the watched key is gone and the watch waits for it to come
  // back.
  bool waiting_for_key() const { return waiting_for_key_.load(); }

 private:
  OOBEMonitor(std::string subKey, std::string valueName, FinishHook finish);
  void MonitorThread();
  // A value read after a change: true when the set-up is finished by it.
  bool OnValue(uint32_t value);
  // After the key went away: re-opens `watch` on the key once it exists
  // again. False when the monitor is stopped first.
  bool ReopenWhenBack(velk::platform::RegistryKeyWatch* watch, int stop_fd);

  std::atomic<uint32_t> status_{0};
  std::string sub_key_;
  std::string value_name_;
  std::thread watcher_;
  std::atomic<bool> stop_{false};
  std::atomic<int> stop_event_{-1};
  OOBEProcessThread process_thread_;
  FinishHook finish_;
  std::atomic<int> notifications_{0};
  std::atomic<bool> armed_{false};
  std::atomic<bool> waiting_for_key_{false};
};

}  // namespace switchyard
