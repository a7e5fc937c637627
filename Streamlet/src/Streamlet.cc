#include "Streamlet/src/Streamlet.h"

#include <mutex>

#include "Streamlet/LibAdb/src/AdbScrcpy.h"
#include "Streamlet/LibNetwork/src/MetaUdpServer.h"
#include "Streamlet/src/PluginLog.h"
#include "VELKLog/log.h"

Streamlet* Streamlet::GetInstance() {
  static std::once_flag once;
  static Streamlet* instance = nullptr;
  // Built once and never destroyed: the host may end its process at any
  // time, with the plug-in's threads still running. The log starts first:
  // building the plug-in sets up the frame block, whose lines ("made anew",
  // "cannot be made anew") belong in the plug-in's log.
  std::call_once(once, [] {
    SetUpPluginLog();
    instance = new Streamlet();
  });
  return instance;
}

Streamlet::Streamlet() : NKMsgFrameThread("Streamlet") {
  decoder_.SendSignal.connect(this, &Streamlet::TcpSendData);
}

Streamlet::~Streamlet() {
  decoder_.SendSignal.disconnect(this);
  NKMsgFrameThread::Stop(kStopWaitMs);
}

int Streamlet::StartChan() {
  std::lock_guard<std::mutex> lock(chanMutex_);
  if (IsRunning()) return 1;
  const bool ok = Start();
  LOG(INFO) << "start av chan tid:" << thread_id();
  return ok ? 1 : 0;
}

void Streamlet::StopChan() {
  std::lock_guard<std::mutex> lock(chanMutex_);
  NKMsgFrameThread::Stop(kStopWaitMs);
}

void Streamlet::SetTcpOper(ITcpOper* oper) { tcp_oper_ = oper; }

HWND Streamlet::StartScrcpy(HWND parent, UINT notifyMsg) {
  return AdbScrcpy::GetInstance().Start(parent, notifyMsg);
}

void Streamlet::StopScrcpy() { AdbScrcpy::GetInstance().Stop(); }

void Streamlet::ShowScrcpy(bool visible) { AdbScrcpy::GetInstance().Show(visible); }

void Streamlet::TcpSendData(int* result, uint32_t code, const void* data, uint32_t length) {
  if (ITcpOper* oper = tcp_oper_.load()) *result = oper->SendData(static_cast<int>(code), data, static_cast<int>(length));
}

void Streamlet::Init() {
  NKMsgFrameThread::Init();
  decoder_.Start();
  MetaUdpServer::GetInstance()->StartListen(MetaUdpServer::StreamPort());
}

void Streamlet::Cleanup() {
  NKMsgFrameThread::Cleanup();
  MetaUdpServer::GetInstance()->Stop();
  decoder_.Stop();
}
