// The decoder thread: takes the complete frames of the stream receiver,
// decodes them one at a time and publishes the pictures in shared memory.
// Frames wait in a bounded queue; when decoding falls that far behind, the
// queue is dropped up to the next key frame and a key frame is requested.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "ROVAREV/src/helper/sigslot.h"
#include "Streamlet/LibVDecoder/src/ShareMemVFrame.h"
#include "Streamlet/LibVDecoder/src/VStreamDecoderCore.h"
#include "libs/LibBaseext/NKMsgFrameThread.h"

class VStreamDecoderThread
    : public VELK::sHelper::sigslot::has_slots<VELK::sHelper::sigslot::multi_threaded_local>,
      public NKMsgFrameThread {
 public:
  // Frames waiting for the decoder at most (about 130 ms at 60 frames/s).
  static constexpr size_t kMaxQueuedFrames = 8;
  static constexpr DWORD kStopWaitMs = 1000;

  VStreamDecoderThread();
  ~VStreamDecoderThread() override;

  bool Start();
  void Stop();

  // The receiver's frame slot: queues the frame for the decoder thread.
  void OnPushVFrame(uint32_t frameidx, const std::string& frame);
  void RequestIFrame();

  // int* result (preset -1), code, data, length: the plug-in forwards it to
  // the host's sender.
  VELK::sHelper::sigslot::signal<int*, uint32_t, const void*, uint32_t> SendSignal;

  ShareMemVFrame& FrameWriter() { return shm_; }
  size_t QueuedFrames();

 private:
  void DrainQueue();

  ShareMemVFrame shm_;
  VStreamDecoderCore core_;
  std::string startStamp_;

  std::mutex queueMutex_;
  std::deque<std::pair<uint32_t, std::string>> queue_;
  bool drainPosted_ = false;
  bool skipToKey_ = false;
  bool requestPending_ = false;
  std::atomic<uint32_t> codecId_{0};
  std::atomic<bool> stopping_{false};
  bool connected_ = false;
};
