// NCMNetworkConfig: finds the camera bar's USB network adapter, gives it its
// address through the adapter script (with retries) and then starts the
// channels; reconfigures on a device arrival and ends the process on its
// removal. At the end of the set-up it moves the adapter to the reset
// address.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "ROVAREV/src/helper/sigslot.h"
#include "Switchyard/src/ncm_script.h"
#include "base/thread/framework_thread.h"
#include "base/thread/thread.h"
#include "platform/win_types.h"

namespace switchyard {

class NcmNetChangeThread : public nbase::FrameworkThread {
 public:
  NcmNetChangeThread() : FrameworkThread("ncm_change_notify") {}
  ~NcmNetChangeThread() override { Stop(); }
};

class NCMNetworkConfig : public nbase::Thread,
                         public VELK::sHelper::sigslot::has_slots<VELK::sHelper::sigslot::multi_threaded_local> {
 public:
  static NCMNetworkConfig* GetInstance();
  ~NCMNetworkConfig() override;

  bool Start();
  bool TryConfigureNCMDevices();
  bool ConfigureNCMDevices();
  std::string GetNCMInterface();
  bool IsInterfaceConfigured(const std::string& name);
  bool ConfigureNCMInterface(const std::string& name);
  std::string CreateBatchFile(const std::string& name);
  bool ExecuteBatchFile(const std::string& path, const std::string& name);
  void ResetNCMDevices();
  bool ResetNCMInterface(const std::string& name);
  std::string CreateResetBatchFile(const std::string& name);

  void OnNotifyNcmChangeAsync(std::string name, WPARAM event);
  void HandleDeviceConnect();
  void HandleDeviceDisconnect();

 protected:
  void Run() override;

 private:
  NCMNetworkConfig() = default;
  // The script to run for `kind`: the installed one when it is safe to run
  // elevated, else the generated one, written now. Empty on failure.
  std::string WriteScriptFile(ScriptKind kind, const char* fail_text, const char* done_text);
  // Runs the script for an adapter of the current list and waits for it;
  // true when it ended with 0.
  bool RunScriptFor(const std::string& path, const std::string& name);

  std::atomic<bool> started_{false};
  std::mutex mutex_;
  NcmNetChangeThread change_thread_;
};

}  // namespace switchyard
