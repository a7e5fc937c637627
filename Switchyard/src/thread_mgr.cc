#include "Switchyard/src/thread_mgr.h"

#include <sys/resource.h>

#include "Switchyard/src/channel_manager.h"
#include "Switchyard/src/ncm_network_config.h"
#include "VELKLog/log.h"
#include "base/thread/thread_map.h"

namespace switchyard {

namespace {
// The strongest priority that cannot starve the machine: a raised nice
// value for this thread and every thread it starts from here on (never a
// real-time class). Refused without the right to raise it; that is fine.
constexpr int kProcessNice = -10;
}  // namespace

void ThreadMgr::Init() {
  (void)setpriority(PRIO_PROCESS, 0, kProcessNice);
  nbase::ThreadMap::RegisterThread(0);
  ChannelManager::GetInstance()->Init();
  InitOOBEMonitor();
  NCMNetworkConfig::GetInstance()->Start();
  LOG(INFO) << "Initializing USB NCM monitor";
}

void ThreadMgr::Cleanup() { nbase::ThreadMap::UnregisterThread(); }

void ThreadMgr::InitOOBEMonitor() {
  oobe_monitor_ = OOBEMonitor::Create(kOobeKey, kOobeValue);
  oobe_monitor_->Start();
  LOG(INFO) << "Initializing OOBE monitor";
}

}  // namespace switchyard
