// Upkeeper: "update <host path>" installs the fetched version, "recover
// <host path>" reinstalls the installed one, anything else runs the
// background version check until SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <string>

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
  switch (command.mode) {
    case upkeeper::Command::kError:
      EndProcess(command.exitCode);
    case upkeeper::Command::kUpdate: {
      upkeeper::InstallRunner runner(dc->GetUpkeeperDir(), upkeeper::Settings::Get());
      const bool ok = upkeeper::Update().DoUpdate(command.hostPath, runner);
      EndProcess(ok ? upkeeper::kExitSuccess : upkeeper::kExitFailed);
    }
    case upkeeper::Command::kRecover: {
      upkeeper::InstallRunner runner(dc->GetUpkeeperDir(), upkeeper::Settings::Get());
      const bool ok = upkeeper::Recover().DoRecover(command.hostPath, runner);
      EndProcess(ok ? upkeeper::kExitSuccess : upkeeper::kExitFailed);
    }
    case upkeeper::Command::kBackground:
      break;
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
