// Switchyard: lives while the camera bar is in its out-of-box set-up. It
// gives the bar's USB network adapter its address, loads the bridge and the
// stream plug-in, and ends with exit code 200 when the bar goes away or the
// set-up ends. A second instance ends at once with exit code 1.
#include <signal.h>

#include <string>

#include "ROVAREV/src/log/LogInit.h"
#include "Switchyard/src/channel_manager.h"
#include "Switchyard/src/crash_handler.h"
#include "Switchyard/src/thread_mgr.h"
#include "VELKLog/log.h"
#include "base/framework/message_loop.h"
#include "platform/named_event.h"
#include "platform/paths.h"

namespace {

void InitLog() {
  const std::string logPath = platform::paths::FromWindows("C:\\ProgramData/Panelhost");
  VELK::sLog::LogInit::SetLogPrefix(true, "", "Switchyard", 5, logPath);
  LOG(INFO) << "Init log, logpath: " << logPath;
}

}  // namespace

int main() {
  platform::NamedEvent instance;
  if (!instance.Create("_PanelhostSwitchyard_20250725_", platform::NamedEvent::Kind::kManualReset, false)) return 1;
  if (instance.AlreadyExisted()) {
    instance.Close();
    return 1;
  }
  switchyard::InstallCrashHandler(
      [] { return platform::paths::FromWindows("C:\\ProgramData\\velk_temp\\log\\Switchyard"); });
  // A lost TCP peer must not end the process: writes to a closed socket
  // report EPIPE instead of raising SIGPIPE, in the loaded libraries too.
  signal(SIGPIPE, SIG_IGN);
  InitLog();

  static switchyard::ThreadMgr thread_mgr;
  thread_mgr.RunOnMainThread(nbase::MessageLoop::kUIMessageLoop);

  instance.Close();
  switchyard::EndProcess(0);
}
