#include "Switchyard/src/channel_manager.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "VELKLog/log.h"
#include "platform/paths.h"

namespace switchyard {

namespace {

// The most recent loader error, as the log lines report it.
std::string LastLoadError() {
  const char* e = dlerror();
  return e ? e : std::to_string(errno);
}

IAVStreamInterface* g_av_stream = nullptr;  // written once, never released

}  // namespace

void EndProcess(int code) {
  google::FlushLogFiles(google::GLOG_INFO);
  fflush(stdout);
  fflush(stderr);
  _exit(code);
}

int TcpOperAdapter::SendData(int code, const void* data, int length) {
  if (!send_) {
    LOG(ERROR) << "tcp send func is null!";
    return 0;
  }
  int ret = send_(code, data, length);
  LOG(INFO) << "send tcp data, ret:" << ret;
  return ret;
}

ChannelManager* ChannelManager::GetInstance() {
  static ChannelManager* instance = new ChannelManager();  // lives until the process ends
  return instance;
}

ChannelManager::~ChannelManager() { delete tcp_oper_.exchange(nullptr); }

std::string ChannelManager::GetNetChannelDLLPath() {
  std::string path = platform::paths::Join(platform::paths::ExecutableDir(), "NetworkChannel");
  LOG(INFO) << "network channel dll path:" << path;
  return path;
}

bool ChannelManager::InitTcpChannel() {
  std::lock_guard<std::mutex> lk(lock_);
  const std::string path = GetNetChannelDLLPath() + "/Ferrylink.so";
  dlerror();
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);  // never closed
  if (lib) {
    // Each pointer is kept as found, even when another one is missing.
    bridge_init_ = reinterpret_cast<BridgeInitFn>(dlsym(lib, "Bridge_Init"));
    bridge_uninit_ = reinterpret_cast<BridgeUnInitFn>(dlsym(lib, "Bridge_UnInit"));
    bridge_send_ = reinterpret_cast<BridgeSendMsgFn>(dlsym(lib, "Bridge_SendMsg"));
    if (bridge_init_ && bridge_uninit_ && bridge_send_) {
      LOG(INFO) << "load Ferrylink.dll success!";
      return true;
    }
  }
  LOG(ERROR) << "load Ferrylink.dll, err:" << LastLoadError();
  return false;
}

IAVStreamInterface* ChannelManager::GetAVStream() {
  std::lock_guard<std::mutex> lk(lock_);
  if (g_av_stream) return g_av_stream;
  const std::string path = GetNetChannelDLLPath() + "/Streamlet.so";
  dlerror();
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);  // never closed
  if (!lib) return nullptr;
  auto create = reinterpret_cast<CreatePlugInterfaceFn>(dlsym(lib, "CreatePlugInterface"));
  if (create) g_av_stream = create();
  return g_av_stream;
}

void ChannelManager::BindSender(IAVStreamInterface* stream) {
  std::lock_guard<std::mutex> lk(lock_);
  BridgeSendMsgFn send = bridge_send_.load();
  if (!stream || !send || tcp_oper_.load()) return;
  auto* oper = new TcpOperAdapter(send);
  tcp_oper_ = oper;
  stream->SetTcpOper(oper);
  LOG(INFO) << "component init finish!";
}

void ChannelManager::Init() {
  if (!InitTcpChannel()) {
    LOG(ERROR) << "init tcp channel error:" << LastLoadError();
    return;
  }
  IAVStreamInterface* stream = GetAVStream();
  if (!stream) {
    LOG(ERROR) << "get av stream error:" << LastLoadError();
    return;
  }
  BindSender(stream);
}

bool ChannelManager::StartUdpChannel() {
  IAVStreamInterface* stream = GetAVStream();
  bool started = false;
  if (stream) {
    // A plug-in that could only be loaded now still gets its sender.
    BindSender(stream);
    started = stream->StartChan() != 0;
  } else {
    LOG(ERROR) << "get av stream error:" << LastLoadError();
  }
  LOG(INFO) << "start av stream, ret:" << started;
  return StartTcpChannel();
}

bool ChannelManager::StartTcpChannel() {
  BridgeInitFn init = bridge_init_.load();
  if (!init) {
    LOG(ERROR) << "tcp start func is null!";
    return false;
  }
  int ret = init();
  LOG(INFO) << "Tcp channel start, ret:" << ret;
  return true;
}

void ChannelManager::StopUdpChannel(bool /*stopStream*/) { EndProcess(200); }

}  // namespace switchyard
