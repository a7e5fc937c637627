// The plug-in object behind IAVStreamInterface: starting the channel starts
// the plug-in thread, whose start-up starts the decoder thread and the
// stream receiver; stopping it stops both.
#pragma once

#include <atomic>
#include <mutex>

#include "ROVAREV/src/helper/sigslot.h"
#include "Streamlet/LibVDecoder/src/VStreamDecoderThread.h"
#include "Streamlet/include/IAVStreamInterface.h"
#include "libs/LibBaseext/NKMsgFrameThread.h"

class Streamlet : public IAVStreamInterface,
                  public NKMsgFrameThread,
                  public VELK::sHelper::sigslot::has_slots<VELK::sHelper::sigslot::multi_threaded_local>,
                  public virtual nbase::SupportWeakCallback {
 public:
  static constexpr DWORD kStopWaitMs = 3000;

  static Streamlet* GetInstance();

  int StartChan() override;
  void StopChan() override;
  void SetTcpOper(ITcpOper* oper) override;
  HWND StartScrcpy(HWND parent, UINT notifyMsg) override;
  void StopScrcpy() override;
  void ShowScrcpy(bool visible) override;

  // Slot of the decoder's SendSignal; runs on the decoder thread.
  void TcpSendData(int* result, uint32_t code, const void* data, uint32_t length);

  VStreamDecoderThread& Decoder() { return decoder_; }

 protected:
  void Init() override;
  void Cleanup() override;

 private:
  Streamlet();
  ~Streamlet() override;

  VStreamDecoderThread decoder_;
  // Set by the host at any time, read on the decoder thread.
  std::atomic<ITcpOper*> tcp_oper_{nullptr};
  std::mutex chanMutex_;
};
