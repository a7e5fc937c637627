/*
 * Runs the background mode's application thread as one shared instance. Init prepares the data
 * center, deletes "*.upbak" left-overs, prunes old version folders and then starts the version
 * guard's checks. Cleanup ends those checks after the base cleanup. The data center must be
 * initialised before its Upkeeper folder is read for housekeeping.
 */
#include "Upkeeper/Upkeeper/application/App.h"

#include <mutex>

#include "Upkeeper/LibDataCenter/src/DataCenter.h"
#include "Upkeeper/LibDataCenter/src/ProductRegistry.h"
#include "Upkeeper/LibUpgrade/src/VelkDownloadHttp.h"
#include "Upkeeper/Upkeeper/application/Housekeeping.h"
#include "Upkeeper/Upkeeper/application/Settings.h"
#include "Upkeeper/Upkeeper/domain/service/VelkVersionGuard.h"
#include "base/thread/thread_map.h"
#include "platform/wide_text.h"

namespace upkeeper {

using VELK::sDataCenter::DataCenter;
using VELK::sDataCenter::ProductRegistry;

std::shared_ptr<App> App::GetInstance() {
  static std::once_flag once;
  static std::shared_ptr<App> instance;
  std::call_once(once, [] { instance = std::make_shared<App>(); });
  return instance;
}

App::App() : NKMsgFrameThread("upkeeper_main") {}

// Gives the thread twice the stop wait that the version guard uses, 6000 ms with the defaults.
App::~App() { NKMsgFrameThread::Stop(Settings::Get().stopWaitMs * 2); }

void App::Init() {
  NKMsgFrameThread::Init();
  nbase::ThreadMap::RegisterThread(kThreadId);
  DataCenter* dc = DataCenter::Instance();
  dc->SetBackground(true);
  VELK::sUpgrade::VelkDownloadHttp::SetThinProgressLog(true);
  dc->Init();
  DeleteUpbakFiles(dc->GetUpkeeperDir());
  auto& reg = ProductRegistry::Instance();
  // Keeps the two newest version folders and never removes the installed or the fetched version,
  // even when either is older.
  PruneVersionFolders(dc->GetUpkeeperDir() + "/update", kVersionFoldersKept,
                      {velk::platform::WideToUtf8(reg.GetVersion()), velk::platform::WideToUtf8(reg.GetNewVer())});
  VelkVersionGuard::GetInstance()->StartVerDetect();
}

void App::Cleanup() {
  NKMsgFrameThread::Cleanup();
  VelkVersionGuard::GetInstance()->EndVerDetect();
}

}  // namespace upkeeper
