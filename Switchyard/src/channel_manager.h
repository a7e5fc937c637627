// ChannelManager: binds Switchyard to its two run-time libraries,
// NetworkChannel/Ferrylink.so (the TCP bridge) and NetworkChannel/Streamlet.so
// (the stream plug-in), both beside the executable, loaded by path and never
// unloaded. TcpOperAdapter is the sender through which the plug-in's
// requests (the key-frame request) reach the bridge.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "Streamlet/include/IAVStreamInterface.h"
#include "Streamlet/include/ITcpOper.h"

namespace switchyard {

using BridgeInitFn = int32_t (*)();
using BridgeUnInitFn = int32_t (*)();
using BridgeSendMsgFn = int32_t (*)(int32_t type, const void* data, int32_t length);

class TcpOperAdapter : public ITcpOper {
 public:
  explicit TcpOperAdapter(BridgeSendMsgFn send) : send_(send) {}
  ~TcpOperAdapter() override = default;
  int SendData(int code, const void* data, int length) override;

 private:
  BridgeSendMsgFn send_;
};

class ChannelManager {
 public:
  static ChannelManager* GetInstance();
  virtual ~ChannelManager();

  // <executable folder>/NetworkChannel (computed on every call).
  std::string GetNetChannelDLLPath();
  // Loads Ferrylink and binds its three exports; true when all three exist.
  bool InitTcpChannel();
  // Loads the plug-in once and returns its interface; null when it cannot
  // be had (the next call tries again).
  IAVStreamInterface* GetAVStream();
  // Called once at start: the bridge, then the plug-in and its sender.
  void Init();
  // Starts the plug-in's stream, then the bridge. Called after every
  // successful adapter configuration.
  bool StartUdpChannel();
  // Starts the bridge (Bridge_Init); false when it is not bound or the
  // process is ending (StopBridgeForExit ran).
  bool StartTcpChannel();
  // Ends the process with exit code 200 through EndProcess; the plug-in's
  // stream is not stopped, whatever the argument.
  [[noreturn]] void StopUdpChannel(bool stopStream);
  // For the end of the process: stops a bridge that was started
  // (Bridge_UnInit), so that nothing it keeps for its life, such as its
  // relay's key file, outlives the process; after it no start of the
  // bridge runs. Waits for a start that is running.
  void StopBridgeForExit();

  // The sender handed to the plug-in; null until one was created.
  ITcpOper* tcp_oper() const { return tcp_oper_.load(); }

 private:
  ChannelManager() = default;
  // Creates the sender and hands it to the plug-in once both the plug-in
  // and Bridge_SendMsg are bound (whichever came later).
  void BindSender(IAVStreamInterface* stream);

  std::atomic<BridgeInitFn> bridge_init_{nullptr};
  std::atomic<BridgeUnInitFn> bridge_uninit_{nullptr};
  std::atomic<BridgeSendMsgFn> bridge_send_{nullptr};
  std::atomic<TcpOperAdapter*> tcp_oper_{nullptr};
  std::mutex lock_;  // library loading and sender creation
  // Held around Bridge_Init and Bridge_UnInit: a start either ends before
  // the stop or does not run.
  std::mutex bridge_lock_;
  bool bridge_started_ = false;  // under bridge_lock_
  bool ending_ = false;          // under bridge_lock_
};

// False, with the reason in *why, when `path` is an ELF file cut short: its
// program header table or a segment it describes ends beyond the file's
// size (loading it would fault on the missing pages). Anything else, even a
// missing or foreign file, passes: the loader itself reports those.
bool LibraryFileComplete(const std::string& path, std::string* why);

// Stops the bridge (ChannelManager::StopBridgeForExit), flushes this
// module's logs and ends the process with `code`; no destructor runs.
[[noreturn]] void EndProcess(int code);

}  // namespace switchyard
