// ThreadMgr: Switchyard's main thread object. Its start hook brings up the
// channels, the OOBE watch and the adapter watch, in that order.
#pragma once

#include <memory>

#include "Switchyard/src/oobe_monitor.h"
#include "base/thread/framework_thread.h"

namespace switchyard {

class ThreadMgr : public nbase::FrameworkThread {
 public:
  ThreadMgr() : FrameworkThread("ThreadMgr") {}
  ~ThreadMgr() override = default;

  void InitOOBEMonitor();

 protected:
  void Init() override;
  void Cleanup() override;

 private:
  std::shared_ptr<OOBEMonitor> oobe_monitor_;
};

}  // namespace switchyard
