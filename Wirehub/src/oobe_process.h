// Publishes the camera bar's set-up state in the registry value oobe_status
// and keeps Switchyard running exactly while the bar is in its set-up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace wirehub {

class OOBEProcess {
 public:
  static OOBEProcess* Instance();
  bool NotifyOOBE(int status);
  bool StartSwitchyard();
  bool Start();
  void Shutdown();  // process exit
  static std::string SwitchyardPath();

 private:
  OOBEProcess() = default;
  void Run();

  std::atomic<bool> run_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
};

}  // namespace wirehub
