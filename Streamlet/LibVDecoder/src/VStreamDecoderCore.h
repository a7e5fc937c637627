// The decode task of the decoder thread: decodes each complete frame,
// holds pictures back until the first I-frame, asks the device for key
// frames and publishes pictures in shared memory. Runs on whichever single
// thread calls it (the decoder thread in the plug-in).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Streamlet/LibVDecoder/src/VDecoder.h"
#include "VELKLog/log_rate.h"

class ShareMemVFrame;

class VStreamDecoderCore {
 public:
  // Least time between two key-frame requests while waiting for an I-frame.
  static constexpr uint32_t kRequestIntervalMs = 300;
  // Pictures a decoder may hold back for reordering (H.264's largest DPB).
  static constexpr uint32_t kMaxHeldBackFrames = 16;

  // Runs one decode and returns how long it took in microseconds. Empty:
  // timed with the steady clock.
  using DecodeTimer = std::function<uint64_t(const std::function<void()>& decode)>;

  // Decodes after an open that are not yet taken as the decoder's pace:
  // the first ones start the decoder's threads and fill its picture pool,
  // and on a busy machine take many times as long as the rest.
  static constexpr uint32_t kWarmUpDecodes = 8;

  // request: sends one key-frame request and returns the sender's result.
  // clockMs: the clock of the intervals between key-frame requests and
  // between pictures shown, and of the statistics (empty: the process clock).
  VStreamDecoderCore(ShareMemVFrame& shm, std::function<int()> request, int decodeThreads = 0,
                     DecodeTimer timer = {}, std::function<uint32_t()> clockMs = {});

  // While a backlog lasts, a picture is still shown this often.
  static constexpr uint32_t kLongestUnshownMs = 100;

  // Decodes one frame and, when due, publishes its picture. A frame with
  // newer ones queued behind it (newest false) is decoded and goes through
  // the I-frame gate, but its picture is neither converted nor published
  // (only the newest picture of a burst is worth showing), unless no picture
  // was shown for kLongestUnshownMs (a decoder slower than the stream).
  void DecodeFrame(uint32_t frameidx, const std::string& frame, bool newest = true);
  void RequestIFrame();

  // Back to waiting for an I-frame (the decoder itself is kept).
  void ResetGate() { gotIFrame_ = false; }
  // On the thread that decoded, when it ends: the decoder stays for the
  // next thread, its threads are no longer held to processors.
  void ThreadEnding() { decoder_.ThreadEnding(); }
  bool GotIFrame() const { return gotIFrame_; }
  uint32_t CodecId() const { return decoder_.CodecId(); }
  // Steady decodes that the pace is taken from: the median of the last
  // kPaceDecodes after the warm-up, known from kPaceLeastDecodes on.
  static constexpr uint32_t kPaceDecodes = 15;
  static constexpr uint32_t kPaceLeastDecodes = 2;
  // The decoder's pace: wall-clock microseconds per frame, the median of
  // its recent steady decodes (the lower middle one of an even number), so
  // that a decode held up by a stall of the machine does not count as slow
  // decoding, while a decoder that really is slow moves it within half the
  // window. 0 while not known; read from other threads.
  uint32_t DecodePaceUs() const { return paceUs_.load(std::memory_order_relaxed); }
  void SetStartStamp(const std::string& stamp) { startStamp_ = stamp; }

 private:
  void Publish(uint32_t frameidx, const VDecoder::Picture& pic, const std::string& frame);
  bool RequestDue() const;
  std::string DumpName(const VDecoder::Picture& pic) const;
  void CountDecode(uint32_t ms);
  void CountPace(uint32_t us);
  void RawDump(const std::string& name, const std::string& frame);

  ShareMemVFrame& shm_;
  VELK::sLog::LineBudget writeFailLog_{1, std::chrono::seconds(10)};  // one picture after another fails alike
  std::function<int()> request_;
  DecodeTimer timer_;
  std::function<uint32_t()> clockMs_;
  VDecoder decoder_;
  uint32_t decodesSinceOpen_ = 0;
  std::string startStamp_;
  bool gotIFrame_ = false;
  uint32_t lastFrameIdx_ = 0;
  uint32_t lastRequest_ = 0;
  bool requested_ = false;
  uint32_t noPictureRun_ = 0;
  uint32_t lastShown_ = 0;
  // decode statistics
  uint32_t decodeMs_ = 0;
  uint32_t decodedFrames_ = 0;
  uint32_t windowStart_ = 0;
  bool windowStarted_ = false;
  // recent steady decode times (a ring), and their median
  std::array<uint32_t, kPaceDecodes> paceSamples_{};
  uint32_t paceCount_ = 0;  // samples held
  uint32_t paceNext_ = 0;   // where the next one goes
  std::atomic<uint32_t> paceUs_{0};
};
