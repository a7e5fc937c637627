/*
 * Queues the frames that the network signal delivers and decodes them on this message-loop thread
 * through VStreamDecoderCore. OnPushVFrame runs on the sender's thread: it appends under
 * queueMutex_, checks the backlog against the limits and the core's measured pace, cuts the queue
 * back to the newest key frame when it is too long, and posts one DrainQueue task at a time.
 * DrainQueue pops frames one by one, tells the core whether newer ones wait behind, and sends any
 * key-frame request that a drop left pending. Start connects the signal once and stamps dump
 * names; Stop sets stopping_ first so that neither side takes further frames.
 */
#include "Streamlet/LibVDecoder/src/VStreamDecoderThread.h"

#include <ctime>
#include <utility>

#include "Streamlet/LibNetwork/src/MetaUdpServer.h"
#include "Streamlet/include/StreamClock.h"
#include "VELKLog/log.h"
#include "base/framework/message_loop_proxy.h"
#include "platform/settings.h"

using streamlet::ProcessClockMs;

// Each setting is clamped to its range (1 to 600000 ms, 1 byte to 2^40 bytes); BacklogLimits
// supplies the defaults.
VStreamDecoderThread::BacklogLimits VStreamDecoderThread::LimitsFromSettings() {
  BacklogLimits limits;
  limits.ms = static_cast<uint32_t>(velk::platform::SettingInt("VELK_STREAM_BACKLOG_MS", limits.ms, 1, 600000));
  limits.bytes = static_cast<size_t>(
      velk::platform::SettingInt("VELK_STREAM_BACKLOG_BYTES", static_cast<long long>(limits.bytes), 1, 1ll << 40));
  return limits;
}

// Example: 20 frames at 8000 us each need 160000 us; with limits.ms 100 that is more than 100000
// us, so the backlog is exceeded. A pace of 0 (not known yet) never exceeds by the last test, and
// the 64-bit products cannot overflow.
bool VStreamDecoderThread::BacklogExceeded(size_t frames, size_t bytes, uint32_t oldestWaitMs, uint32_t decodeUs,
                                           const BacklogLimits& limits) {
  if (frames == 0) return false;
  if (bytes > limits.bytes) return true;
  // The decoder has been behind this long already (whatever it measured).
  if (oldestWaitMs > limits.ms) return true;
  // Or it needs longer than the bound to work the backlog off.
  return static_cast<uint64_t>(frames) * decodeUs > static_cast<uint64_t>(limits.ms) * 1000;
}

VStreamDecoderThread::VStreamDecoderThread(std::function<uint32_t()> clockMs, VStreamDecoderCore::DecodeTimer timer)
    : NKMsgFrameThread("VStreamDecoderThread"),
      clockMs_(clockMs ? std::move(clockMs) : std::function<uint32_t()>(ProcessClockMs)),
      core_(
          shm_,
          [this] {
            int result = -1;
            SendSignal(&result, 0, nullptr, 0);
            return result;
          },
          0, std::move(timer), clockMs_),
      limits_(LimitsFromSettings()) {}

VStreamDecoderThread::~VStreamDecoderThread() { Stop(); }

bool VStreamDecoderThread::Start() {
  if (IsRunning()) return false;
  // A restarted thread waits for an I-frame again, though the decoder is kept.
  core_.ResetGate();
  stopping_ = false;
  const bool ok = NKMsgFrameThread::Start();
  if (!connected_) {
    MetaUdpServer::GetInstance()->FrameSignal.connect(this, &VStreamDecoderThread::OnPushVFrame);
    connected_ = true;
  }
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &tm);
  startStamp_ = stamp;
  core_.SetStartStamp(startStamp_);
  return ok;
}

void VStreamDecoderThread::Stop() {
  stopping_ = true;  // the decoder finishes its frame and takes no further one
  NKMsgFrameThread::Stop(kStopWaitMs);
  if (connected_) {
    MetaUdpServer::GetInstance()->FrameSignal.disconnect(this);
    connected_ = false;
  }
  // Cleared after the thread has stopped; drainPosted_ false lets the first frame after the next
  // Start post a new drain.
  std::lock_guard<std::mutex> lock(queueMutex_);
  queue_.clear();
  queuedBytes_ = 0;
  drainPosted_ = false;
  skipToKey_ = false;
  requestPending_ = false;
}

void VStreamDecoderThread::Cleanup() {
  // The decoder outlives this thread (a later Start decodes on with it);
  // the threads this thread held to processors would keep their one
  // processor with no one left to review it.
  core_.ThreadEnding();
  NKMsgFrameThread::Cleanup();
}

size_t VStreamDecoderThread::QueuedFrames() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return queue_.size();
}

bool VStreamDecoderThread::IsKey(const std::string& frame) const {
  // Any codec: the stream may have switched codec since the last decode.
  return IsKeyFrameOfAnyCodec(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), codecId_);
}

void VStreamDecoderThread::OnPushVFrame(uint32_t frameidx, const std::string& frame) {
  if (stopping_) return;
  const uint32_t now = clockMs_();
  std::lock_guard<std::mutex> lock(queueMutex_);
  // After a drop that kept no key frame, frames are refused on arrival until a key frame, since
  // their references are gone.
  if (skipToKey_) {
    if (!IsKey(frame)) return;
    skipToKey_ = false;
  }
  queue_.push_back(Queued{frameidx, frame, now});
  queuedBytes_ += frame.size();
  // The last argument is how long the oldest queued frame has waited.
  if (BacklogExceeded(queue_.size(), queuedBytes_, now - queue_.front().arrivedMs, core_.DecodePaceUs(), limits_))
    DropBacklog(now);
  // Only one drain task is in flight; if posting fails, drainPosted_ stays false and the next
  // frame tries again.
  if (queue_.empty() || drainPosted_) return;
  auto proxy = message_loop_proxy();
  if (proxy && proxy->PostTask(ToWeakCallback([this] { DrainQueue(); }))) drainPosted_ = true;
}

void VStreamDecoderThread::DropBacklog(uint32_t now) {
  const size_t frames = queue_.size();
  const size_t bytes = queuedBytes_;
  const uint32_t waited = now - queue_.front().arrivedMs;
  // From the newest key frame on, the backlog may be short enough.
  size_t keep = queue_.size();
  size_t keptBytes = 0;
  for (size_t i = queue_.size(); i-- > 0;) {
    keptBytes += queue_[i].bytes.size();
    if (IsKey(queue_[i].bytes)) {
      keep = i;
      break;
    }
  }
  if (keep < queue_.size() && keep > 0 &&
      !BacklogExceeded(queue_.size() - keep, keptBytes, now - queue_[keep].arrivedMs, core_.DecodePaceUs(),
                       limits_)) {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(keep));
    queuedBytes_ = keptBytes;
  } else {
    // The request is left to the decode thread through requestPending_ rather than sent from the
    // sender's thread.
    const bool lastIsKey = keep + 1 == queue_.size();  // the frame that just arrived
    if (lastIsKey) {
      queue_.erase(queue_.begin(), queue_.end() - 1);
      queuedBytes_ = queue_.back().bytes.size();
    } else {
      queue_.clear();
      queuedBytes_ = 0;
      skipToKey_ = true;
    }
    requestPending_ = true;
  }
  uint64_t heldBack = 0;
  if (dropLines_.Allow(heldBack, now))
    LOG(WARNING) << "decoder behind, dropped " << frames - queue_.size() << " of " << frames << " frames ("
                 << bytes << " bytes, oldest waited " << waited << " ms, decoding " << core_.DecodePaceUs()
                 << " us/frame)" << (skipToKey_ ? ", waiting for a key frame" : ", going on from a key frame")
                 << " (" << heldBack << " such lines left out)";
}

void VStreamDecoderThread::DrainQueue() {
  for (;;) {
    Queued item;
    bool request = false;
    bool newest = true;
    bool have = false;
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      // drainPosted_ is cleared under the same lock that OnPushVFrame checks it with, so a frame
      // pushed after this posts a fresh drain.
      if (stopping_ || (queue_.empty() && !requestPending_)) {
        drainPosted_ = false;
        return;
      }
      request = requestPending_;
      requestPending_ = false;
      if (!queue_.empty()) {
        item = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= item.bytes.size();
        newest = queue_.empty();
        have = true;
      }
    }
    // Outside the lock, so that the sender's thread is not held up by the request or the decode.
    if (request) core_.RequestIFrame();
    if (have) {
      core_.DecodeFrame(item.frameidx, item.bytes, newest);
      // Kept for IsKey, which judges arriving frames against the codec decoded last.
      codecId_ = core_.CodecId();
    }
  }
}

void VStreamDecoderThread::RequestIFrame() { core_.RequestIFrame(); }
