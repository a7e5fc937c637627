// Switchyard: lives while the camera bar is in its out-of-box set-up. It
// gives the bar's USB network adapter its address, loads the bridge and the
// stream plug-in, and ends with exit code 200 when the bar goes away or the
// set-up ends. A second instance ends at once with exit code 1; SIGTERM and
// SIGINT end it with exit code 0.
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "ROVAREV/src/log/LogInit.h"
#include "Switchyard/src/channel_manager.h"
#include "Switchyard/src/crash_handler.h"
#include "Switchyard/src/ncm_script.h"
#include "Switchyard/src/thread_mgr.h"
#include "VELKLog/log.h"
#include "base/framework/message_loop.h"
#include "platform/named_event.h"
#include "platform/owner_only.h"
#include "platform/paths.h"

namespace {

void InitLog() {
  const std::string logPath = platform::paths::FromWindows("C:\\ProgramData/Panelhost");
  VELK::sLog::LogInit::SetLogPrefix(true, "", "Switchyard", 5, logPath);
  LOG(INFO) << "Init log, logpath: " << logPath;
}

// SIGTERM and SIGINT (a logout, a shutdown, Ctrl+C) are a normal stop, not
// a crash: they are blocked in every thread, and one thread waits for them,
// ends a running adapter script with everything it started (as a removal
// does) and ends the process with exit code 0.
void BlockQuitSignals(sigset_t* quit) {
  sigemptyset(quit);
  sigaddset(quit, SIGTERM);
  sigaddset(quit, SIGINT);
  pthread_sigmask(SIG_BLOCK, quit, nullptr);
}

void QuitOnSignals(const sigset_t& quit) {
  std::thread([quit] {
    int received = 0;
    while (sigwait(&quit, &received) != 0) {
    }
    LOG(INFO) << "quit on signal " << received;
    switchyard::KillRunningScript();
    switchyard::EndProcess(0);
  }).detach();
}

}  // namespace

int main() {
  // Before the plug-ins load and anything looks for the named objects'
  // folder: a runtime folder that is not ours alone is said once and
  // dropped, for the plug-ins and the programs started from here too.
  platform::DropUntrustedXdgRuntimeDir();
  if (const std::string refused = platform::paths::CheckStateRoot(); !refused.empty()) {
    std::fprintf(stderr, "%s\n", refused.c_str());
    return 1;
  }
  // Before any thread starts, so that every thread inherits the mask.
  sigset_t quit;
  BlockQuitSignals(&quit);
  platform::NamedEvent instance;
  if (!instance.Create("_PanelhostSwitchyard_20250725_", platform::NamedEvent::Kind::kManualReset, false)) {
    // Before the log is set up: this line goes to standard error.
    LOG(ERROR) << "single-instance object not available"
               << (instance.refused().empty() ? std::string() : ": " + instance.refused());
    return 1;
  }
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
  QuitOnSignals(quit);

  static switchyard::ThreadMgr thread_mgr;
  thread_mgr.RunOnMainThread(nbase::MessageLoop::kUIMessageLoop);

  instance.Close();
  switchyard::EndProcess(0);
}
