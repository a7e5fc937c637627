#include "Streamlet/LibVDecoder/src/VStreamDecoderThread.h"

#include <ctime>

#include "Streamlet/LibNetwork/src/MetaUdpServer.h"
#include "VELKLog/log.h"
#include "base/framework/message_loop_proxy.h"

VStreamDecoderThread::VStreamDecoderThread()
    : NKMsgFrameThread("VStreamDecoderThread"), core_(shm_, [this] {
        int result = -1;
        SendSignal(&result, 0, nullptr, 0);
        return result;
      }) {}

VStreamDecoderThread::~VStreamDecoderThread() { Stop(); }

bool VStreamDecoderThread::Start() {
  if (IsRunning()) return false;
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
  std::lock_guard<std::mutex> lock(queueMutex_);
  queue_.clear();
  drainPosted_ = false;
  skipToKey_ = false;
  requestPending_ = false;
}

size_t VStreamDecoderThread::QueuedFrames() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return queue_.size();
}

void VStreamDecoderThread::OnPushVFrame(uint32_t frameidx, const std::string& frame) {
  if (stopping_) return;
  const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
  std::lock_guard<std::mutex> lock(queueMutex_);
  if (skipToKey_) {
    if (!IsKeyFrameBitstream(bytes, frame.size(), codecId_)) return;
    skipToKey_ = false;
  }
  if (queue_.size() >= kMaxQueuedFrames) {
    LOG(WARNING) << "decoder behind, dropped " << queue_.size() << " frames before frameidx=" << frameidx;
    queue_.clear();
    requestPending_ = true;
    if (!IsKeyFrameBitstream(bytes, frame.size(), codecId_)) {
      skipToKey_ = true;
      return;
    }
  }
  queue_.emplace_back(frameidx, frame);
  if (drainPosted_) return;
  auto proxy = message_loop_proxy();
  if (proxy && proxy->PostTask(ToWeakCallback([this] { DrainQueue(); }))) drainPosted_ = true;
}

void VStreamDecoderThread::DrainQueue() {
  for (;;) {
    std::pair<uint32_t, std::string> item;
    bool request = false;
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      if (stopping_ || (queue_.empty() && !requestPending_)) {
        drainPosted_ = false;
        return;
      }
      request = requestPending_;
      requestPending_ = false;
      if (!queue_.empty()) {
        item = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (request) core_.RequestIFrame();
    if (!item.second.empty()) {
      core_.DecodeFrame(item.first, item.second);
      codecId_ = core_.CodecId();
    }
  }
}

void VStreamDecoderThread::RequestIFrame() { core_.RequestIFrame(); }
