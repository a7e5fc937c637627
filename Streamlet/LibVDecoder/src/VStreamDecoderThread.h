// The decoder thread: takes the complete frames of the stream receiver,
// decodes them one at a time and publishes the pictures in shared memory.
// Frames wait in a queue. Every queued frame is decoded (a P-frame needs all
// before it), but of a backlog only the newest picture is converted and
// published (and one at least every 100 ms while a backlog lasts), so a
// burst after a network stall drains at decoding speed.
// Only when the oldest queued frame has waited longer than a bound, the
// backlog is more than the decoder can work off within that bound at its
// steady pace (the warm-up decodes after an open do not count), or it holds
// more bytes than a cap, is it dropped up to the next key frame and a key
// frame requested.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "ROVAREV/src/helper/sigslot.h"
#include "Streamlet/LibVDecoder/src/ShareMemVFrame.h"
#include "Streamlet/LibVDecoder/src/VStreamDecoderCore.h"
#include "Streamlet/include/StreamClock.h"
#include "libs/LibBaseext/NKMsgFrameThread.h"

class VStreamDecoderThread
    : public VELK::sHelper::sigslot::has_slots<VELK::sHelper::sigslot::multi_threaded_local>,
      public NKMsgFrameThread {
 public:
  static constexpr DWORD kStopWaitMs = 1000;

  // When a backlog is given up (settings VELK_STREAM_BACKLOG_MS and
  // VELK_STREAM_BACKLOG_BYTES).
  struct BacklogLimits {
    uint32_t ms = 500;                 // decoding time the backlog may need, and the longest wait of a frame
    size_t bytes = 64u * 1024 * 1024;  // encoded bytes queued
  };
  static BacklogLimits LimitsFromSettings();
  // True when a backlog of `frames` frames and `bytes` bytes, whose oldest
  // frame has waited `oldestWaitMs`, is to be given up, the decoder taking
  // `decodeUs` per frame (0: not known yet).
  static bool BacklogExceeded(size_t frames, size_t bytes, uint32_t oldestWaitMs, uint32_t decodeUs,
                              const BacklogLimits& limits);

  // clockMs: the clock that frames' waits and the decoder's intervals
  // (pictures shown, key-frame requests) are measured with (empty: the
  // process clock); timer: how decodes are timed (empty: the steady clock).
  explicit VStreamDecoderThread(std::function<uint32_t()> clockMs = {},
                                VStreamDecoderCore::DecodeTimer timer = {});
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

 protected:
  void Cleanup() override;

 private:
  struct Queued {
    uint32_t frameidx;
    std::string bytes;
    uint32_t arrivedMs;
  };
  void DrainQueue();
  // Under the queue lock: gives up the backlog (keeping its newest key
  // frame and what follows when that is within the limits), or all of it
  // and the frames up to the next key frame.
  void DropBacklog(uint32_t now);
  bool IsKey(const std::string& frame) const;

  std::function<uint32_t()> clockMs_;
  ShareMemVFrame shm_;
  VStreamDecoderCore core_;
  std::string startStamp_;

  std::mutex queueMutex_;
  const BacklogLimits limits_;
  std::deque<Queued> queue_;
  size_t queuedBytes_ = 0;
  streamlet::LineRateLimit dropLines_;  // under queueMutex_
  bool drainPosted_ = false;
  bool skipToKey_ = false;
  bool requestPending_ = false;
  std::atomic<uint32_t> codecId_{0};
  std::atomic<bool> stopping_{false};
  bool connected_ = false;
};
