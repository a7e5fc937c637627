#include "Streamlet/LibVDecoder/src/VStreamDecoderCore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "Streamlet/LibVDecoder/src/ShareMemVFrame.h"
#include "Streamlet/include/StreamClock.h"
#include "VELKLog/log.h"

using streamlet::ProcessClockMs;

namespace {

struct DumpFolders {
  std::string plain;   // "raw-avfile/"
  std::string length;  // "raw-lenavfile/": records carry a 4-byte length
};

const DumpFolders& Folders() {
  static const DumpFolders folders = [] {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
    const auto slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash);
    return DumpFolders{dir + "/raw-avfile/", dir + "/raw-lenavfile/"};
  }();
  return folders;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

VStreamDecoderCore::VStreamDecoderCore(ShareMemVFrame& shm, std::function<int()> request, int decodeThreads,
                                       DecodeTimer timer, std::function<uint32_t()> clockMs)
    : shm_(shm),
      request_(std::move(request)),
      timer_(std::move(timer)),
      clockMs_(clockMs ? std::move(clockMs) : std::function<uint32_t()>(ProcessClockMs)),
      decoder_(decodeThreads) {
  if (!timer_) {
    timer_ = [](const std::function<void()>& decode) {
      const auto t0 = std::chrono::steady_clock::now();
      decode();
      return static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
    };
  }
}

void VStreamDecoderCore::RequestIFrame() {
  lastRequest_ = clockMs_();
  requested_ = true;
  const int ret = request_ ? request_() : -1;
  LOG(INFO) << "send REQUEST_CODE_FOR_I_FRAME nRet=" << ret;
}

bool VStreamDecoderCore::RequestDue() const {
  return !requested_ || clockMs_() - lastRequest_ > kRequestIntervalMs;
}

void VStreamDecoderCore::CountDecode(uint32_t ms) {
  const uint32_t now = clockMs_();
  if (!windowStarted_) {
    windowStart_ = now;
    windowStarted_ = true;
  }
  decodeMs_ += ms;
  ++decodedFrames_;
  if (now - windowStart_ >= 3000) {
    LOG(INFO) << decodeMs_ / decodedFrames_ << "(ms/df)";
    decodeMs_ = 0;
    decodedFrames_ = 0;
    windowStart_ = now;
  }
}

void VStreamDecoderCore::CountPace(uint32_t us) {
  // The median, not an average: one decode that a stall of the machine held
  // up for hundreds of milliseconds would otherwise stand for the pace of
  // several frames and give up a backlog the decoder can work off.
  paceSamples_[paceNext_] = std::max(us, 1u);
  paceNext_ = (paceNext_ + 1) % kPaceDecodes;
  const uint32_t n = paceCount_ = std::min(paceCount_ + 1, kPaceDecodes);
  if (n < kPaceLeastDecodes) return;
  std::array<uint32_t, kPaceDecodes> sorted = paceSamples_;
  const auto middle = sorted.begin() + (n - 1) / 2;
  std::nth_element(sorted.begin(), middle, sorted.begin() + n);
  paceUs_.store(*middle, std::memory_order_relaxed);
}

void VStreamDecoderCore::DecodeFrame(uint32_t frameidx, const std::string& frame, bool newest) {
  RawDump("netframe_" + startStamp_, frame);
  const uint32_t begin = clockMs_();

  VDecoder::Picture pic;
  const bool opened = decoder_.HasDecoder();  // else this frame pays the probe and the open
  const uint32_t codecBefore = decoder_.CodecId();
  auto result = VDecoder::Result::kError;
  const uint64_t us = timer_([&] {
    result = decoder_.Decode(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<uint32_t>(frame.size()), pic);
  });
  if (!opened || decoder_.CodecId() != codecBefore) {
    // A new decoder (also one opened for a codec switch): its pace is not
    // known until it has warmed up.
    decodesSinceOpen_ = 0;
    paceCount_ = 0;
    paceNext_ = 0;
    paceUs_.store(0, std::memory_order_relaxed);
  } else if (decodesSinceOpen_ < kWarmUpDecodes) {
    ++decodesSinceOpen_;
  } else {
    CountPace(static_cast<uint32_t>(std::min<uint64_t>(us, UINT32_MAX)));
  }
  if (result == VDecoder::Result::kError) {
    noPictureRun_ = 0;
    if (RequestDue()) {
      RequestIFrame();
      gotIFrame_ = false;
    }
    return;
  }
  if (result == VDecoder::Result::kNoPicture) {
    // The decoder wants more input first (pictures held back for
    // reordering): no failure, the decoder stays. Far more frames without
    // a picture than any reordering explains means this decoder cannot
    // decode the stream (another codec, no parameter sets): handled as a
    // failed decode.
    if (++noPictureRun_ > kMaxHeldBackFrames) {
      noPictureRun_ = 0;
      decoder_.Discard();
      if (RequestDue()) {
        RequestIFrame();
        gotIFrame_ = false;
      }
    }
    return;
  }
  noPictureRun_ = 0;

  CountDecode(clockMs_() - begin);
  if (!gotIFrame_ && pic.pictType == 1) {
    gotIFrame_ = true;
    lastFrameIdx_ = frameidx;
    LOG(INFO) << "recv i frame, frameidx=" << frameidx;
  }
  if (!gotIFrame_) {
    if (RequestDue()) RequestIFrame();
    return;
  }
  // A P-frame needs the frame just before it. After a gap its references
  // are lost; an index that went back or repeated belongs to a restarted
  // numbering (the sender stopped and started again), whose references are
  // not the pictures decoded so far. Either way its picture would be
  // corrupted: drop it and wait for a key frame.
  const auto gap = static_cast<int32_t>(frameidx - lastFrameIdx_);
  if (gap != 1 && pic.pictType == 2) {
    LOG(INFO) << "request i frame,drop frame,last frame=" << lastFrameIdx_ << " frameidx=" << frameidx;
    gotIFrame_ = false;
    RequestIFrame();
    return;
  }
  lastFrameIdx_ = frameidx;
  if (newest || clockMs_() - lastShown_ >= kLongestUnshownMs) {
    lastShown_ = clockMs_();
    Publish(frameidx, pic, frame);
  } else {
    RawDump(DumpName(pic), frame);  // the dump keeps every frame, shown or not
  }
}

std::string VStreamDecoderCore::DumpName(const VDecoder::Picture& pic) const {
  char name[256];
  std::snprintf(name, sizeof name, "%s_%ux%u_%s", decoder_.CodecName().c_str(), pic.width, pic.height,
                startStamp_.c_str());
  return name;
}

void VStreamDecoderCore::Publish(uint32_t frameidx, const VDecoder::Picture& pic, const std::string& frame) {
  const size_t length = decoder_.NV12Size();
  const bool ok = shm_.WriteWith(frameidx, pic.width, pic.height, length, [this](uint8_t* dst) {
    return decoder_.ConvertToNV12(dst, kVFrameMaxPicture);
  });
  RawDump(DumpName(pic), frame);
  if (uint64_t skipped = 0; !ok && writeFailLog_.Allow(&skipped))
    LOG(ERROR) << "[SDK] " << "write to mem fail" << VELK::sLog::SkippedNote(skipped);
}

void VStreamDecoderCore::RawDump(const std::string& name, const std::string& frame) {
  const DumpFolders& f = Folders();
  const bool plain = IsDir(f.plain);
  const bool withLength = IsDir(f.length);
  if (!plain && !withLength) return;
  const std::string path = (plain ? f.plain : f.length) + name;
  FILE* file = std::fopen(path.c_str(), "ab");
  if (!file) return;
  if (withLength) {
    const uint32_t n = static_cast<uint32_t>(frame.size());
    const uint8_t le[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
    std::fwrite(le, 1, sizeof le, file);
  }
  std::fwrite(frame.data(), 1, frame.size(), file);
  std::fclose(file);
}
