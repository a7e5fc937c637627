// Upkeeper: "update <host path>" installs the fetched version, "recover
// <host path>" reinstalls the installed one, anything else runs the
// background version check until SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "ROVAREV/src/helper/cmd_line_args.h"
#include "ROVAREV/src/log/LogInit.h"
#include "ROVAREV/src/network/http/HttpCurl.h"
#include "Upkeeper/LibDataCenter/src/DataCenter.h"
#include "Upkeeper/Upkeeper/application/App.h"
#include "Upkeeper/Upkeeper/application/CommandLine.h"
#include "Upkeeper/Upkeeper/application/Settings.h"
#include "Upkeeper/Upkeeper/domain/service/Recover.h"
#include "Upkeeper/Upkeeper/domain/service/Update.h"
#include "Upkeeper/Upkeeper/domain/service/VelkVersionGuard.h"
#include "VELKLog/log.h"
#include "platform/named_event.h"
#include "platform/owner_only.h"
#include "platform/paths.h"
#include "platform/wide_text.h"

namespace {

[[noreturn]] void EndProcess(int code) {
  google::FlushLogFiles(google::GLOG_INFO);
  fflush(stderr);
  _exit(code);
}

}  // namespace

int main(int, char**) {
  // Before anything looks for the named objects' folder: a runtime folder
  // that is not ours alone is said once and dropped, for the libraries and
  // the programs started from here too.
  platform::DropUntrustedXdgRuntimeDir();
  if (const std::string refused = platform::paths::CheckStateRoot(); !refused.empty()) {
    std::fprintf(stderr, "%s\n", refused.c_str());
    return 1;
  }
  // The background loop ends on these; every thread started from here on
  // inherits the blocked set, so only the wait below receives them.
  sigset_t quitSignals;
  sigemptyset(&quitSignals);
  sigaddset(&quitSignals, SIGTERM);
  sigaddset(&quitSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  VELK::sLog::LogInit::SetLogPrefix(true, "", "", 5, platform::paths::Join(platform::paths::ProgramData(), "Panelhost"));
  const std::string commandLine = velk::platform::WideToUtf8(nbase::CmdLineArgs::ProcessCommandLine());
  LOG(INFO) << "cmd:" << commandLine;

  auto* dc = VELK::sDataCenter::DataCenter::Instance();
  VELK::sNetwork::HttpCurl::SetCaFile(dc->GetCaFile());

  const upkeeper::Command command = upkeeper::ParseCommandLine(commandLine);
  if (command.mode == upkeeper::Command::kError) EndProcess(command.exitCode);

  // One background instance, and one installation at a time, per folder; a
  // background and an installation instance may run side by side.
  platform::NamedEvent instance;
  const std::string instanceName = upkeeper::InstanceName(command.mode, dc->GetUpkeeperDir());
  if (!instance.Create(instanceName, platform::NamedEvent::Kind::kManualReset, false)) {
    LOG(WARNING) << "single-instance object not available: " << instanceName
                 << (instance.refused().empty() ? std::string() : " (" + instance.refused() + ")");
  } else if (instance.AlreadyExisted()) {
    LOG(WARNING) << "another Upkeeper runs in this mode (" << instanceName << "), nothing done";
    EndProcess(upkeeper::kExitAnotherInstance);
  }

  if (command.mode != upkeeper::Command::kBackground) {
    // Never destroyed: the process ends with _exit.
    auto* runner = new upkeeper::InstallRunner(dc->GetUpkeeperDir(), upkeeper::Settings::Get());
    // SIGTERM or SIGINT ends the polling and the pauses at once; a running
    // install script is left alone, and a host already stopped is started.
    std::thread([runner, quitSignals] {
      int received = 0;
      while (sigwait(&quitSignals, &received) != 0) {
      }
      LOG(INFO) << "quit on signal " << received;
      runner->Cancel();
    }).detach();
    const bool ok = command.mode == upkeeper::Command::kUpdate ? upkeeper::Update().DoUpdate(command.hostPath, *runner)
                                                               : upkeeper::Recover().DoRecover(command.hostPath, *runner);
    EndProcess(ok ? upkeeper::kExitSuccess : upkeeper::kExitFailed);
  }

  auto app = upkeeper::App::GetInstance();
  if (!app->Start()) {
    LOG(ERROR) << "upkeeper_main not started";
    EndProcess(upkeeper::kExitFailed);
  }
  int received = 0;
  while (sigwait(&quitSignals, &received) != 0) {
  }
  LOG(INFO) << "quit on signal " << received;
  // A transfer in progress ends at its next progress report; then the loops
  // end and their threads are joined.
  upkeeper::VelkVersionGuard::GetInstance()->CancelTransfers();
  app->Stop(upkeeper::Settings::Get().stopWaitMs * 2);
  LOG(INFO) << "background loop ended";
  EndProcess(upkeeper::kExitSuccess);
}
