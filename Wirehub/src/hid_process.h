// The channel's routing: the attached device kind, the send thread
// "ChannelSend" (id 0), the receive thread "ChannelRecv" (id 1) and the
// reader thread of the CH567 bridge.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <string>
#include <thread>

#include "Wirehub/common/signal.h"
#include "base/thread/framework_thread.h"

namespace wirehub {

enum DeviceKind { kKindNone = 0, kKindCh567 = 1, kKindAndroid = 2, kKindCameraBar = 3 };

constexpr int kSendThreadId = 0;
constexpr int kRecvThreadId = 1;
constexpr size_t kFrameSize = 512;
constexpr size_t kFrameHeader = 6;
constexpr size_t kMaxFrameText = kFrameSize - 1 - kFrameHeader;  // 505
constexpr int kMaxMsgId = 22;

// Reads one frame of the bridge (`count` bytes): byte 1 the message id,
// bytes 2-5 the text length (little-endian), the text from byte 6.
// 1: *id and *text set; 0: empty text (dropped silently); -1: invalid
// (logged).
int ParseWinFrame(const unsigned char* buffer, int count, int* id, std::string* text);

class HidProcess : public nbase::SupportWeakCallback {
 public:
  static HidProcess* Instance();

  bool Start();  // the reader thread
  void Stop();
  int SendMsg(int msgId, const std::string& json);
  void InitK4ZType(int kind);
  // Sets the kind to 0 only while it is still `owner`; true when it was.
  bool ResetK4ZTypeIf(int owner);
  int GetType() const { return kind_.load(); }

  void SendByType(int msgId, const std::string& json);
  int SendWinMsg(int msgId, const std::string& json);
  void RecvWinMsg();
  bool IsValidMsg(const std::string& text);
  int SendAndroidBarMsg(int msgId, const std::string& json);

  MsgSignal& frame_signal() { return frame_signal_; }

 private:
  HidProcess() = default;
  void Run();
  // The reader's pauses: they end early when a CH567 bridge becomes the
  // device or the reader is stopped.
  void Pause(int ms);
  void Wake();

  MsgSignal frame_signal_;
  std::atomic<bool> run_{false};
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool woken_ = false;
  std::atomic<int> kind_{0};
  std::thread thread_;
};

class HidSend : public nbase::FrameworkThread, public HasSlots {
 public:
  HidSend() : nbase::FrameworkThread("ChannelSend") {}
  ~HidSend() override { Stop(); }

 protected:
  void Init() override;
  void Cleanup() override;
};

class HidRecv : public nbase::FrameworkThread, public HasSlots {
 public:
  explicit HidRecv(std::function<int(int, const std::string&)> callback);
  ~HidRecv() override;
  void OnRecvMsgProcess(int msgId, const std::string& json);

 protected:
  void Init() override;
  void Cleanup() override;

 private:
  std::function<int(int, const std::string&)> callback_;
};

}  // namespace wirehub
