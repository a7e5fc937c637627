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
  bool StartTcpChannel();
  // Ends the process with exit code 200 (logs flushed first); nothing else
  // runs, whatever the argument.
  [[noreturn]] void StopUdpChannel(bool stopStream);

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
};

// False, with the reason in *why, when `path` is an ELF file cut short: its
// program header table or a segment it describes ends beyond the file's
// size (loading it would fault on the missing pages). Anything else, even a
// missing or foreign file, passes: the loader itself reports those.
bool LibraryFileComplete(const std::string& path, std::string* why);

// Flushes this module's logs and ends the process at once with `code`.
[[noreturn]] void EndProcess(int code);

}  // namespace switchyard
