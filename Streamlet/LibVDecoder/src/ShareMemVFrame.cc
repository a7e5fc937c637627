#include "Streamlet/LibVDecoder/src/ShareMemVFrame.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ROVAREV/src/subsystem/event/AutoEvent.h"
#include "VELKLog/log.h"
#include "platform/settings.h"

using velk::platform::SettingString;

std::string ShareMemVFrame::DefaultShmName() { return SettingString("VELK_VFRAME_SHM_NAME", kVFrameShmName); }
std::string ShareMemVFrame::DefaultEventName() { return SettingString("VELK_VFRAME_EVENT_NAME", kVFrameEventName); }

ShareMemVFrame::ShareMemVFrame() : ShareMemVFrame(DefaultShmName(), DefaultEventName()) {}

ShareMemVFrame::ShareMemVFrame(const std::string& shmName, const std::string& eventName)
    : shmName_(shmName), eventName_(eventName) {
  event_ = std::make_shared<VELK::sSubSystem::CAutoEvent>(eventName_, FALSE, true);
  Map(false);
}

ShareMemVFrame::~ShareMemVFrame() {
  void* view = view_;
  VELK::sNetwork::ShmUnmapView(view, block_);
  VELK::sNetwork::ShmClose(block_);
}

bool ShareMemVFrame::Map(bool again) {
  // Mapped once for the writer's life; a smaller block left behind is
  // grown, never mapped short. A try that fails as the last one did says
  // nothing more: the pictures' own line tells that none is published.
  // Tried again with a picture, at most once a second: a try may reserve
  // 12 MB of pages before it finds there are not enough.
  auto later = [this] { nextTry_ = std::chrono::steady_clock::now() + std::chrono::seconds(1); };
  auto fail = [&](const std::string& line) {
    if (!again || line != lastFailure_) LOG(ERROR) << line;
    lastFailure_ = line;
    later();
    return false;
  };
  // The event's state file takes a page of the named objects' folder, which
  // may be full too: the event is made again with the block, until it is
  // made. Without it a reader is never told of a picture.
  if (again && !event_->IsValid()) event_->Create(FALSE, true, false);
  if (!event_->IsValid()) {
    if (!eventMissing_) LOG(ERROR) << "memory event create fail name:" << eventName_ << "; no picture is announced";
    eventMissing_ = true;
    later();
  } else if (eventMissing_) {
    eventMissing_ = false;
    LOG(INFO) << "memory event " << eventName_ << " made, pictures are announced";
  }
  if (view_) return !eventMissing_;
  std::string why;
  if (!VELK::sNetwork::ShmCreate(block_, shmName_, kVFrameBlockSize, &why)) {
    const int err = errno;
    return fail("memory create fail:" + std::to_string(err) + " name:" + shmName_ + (why.empty() ? "" : ", " + why) +
                "; no picture is published");
  }
  if (!why.empty()) LOG(WARNING) << "memory " << shmName_ << ": " << why;
  void* view = nullptr;
  if (!VELK::sNetwork::ShmMapView(view, block_, true)) return fail("memory OpenView fail:" + std::to_string(errno));
  view_ = static_cast<uint8_t*>(view);
  if (again) LOG(INFO) << "memory " << shmName_ << ": block made, pictures are published";
  return !eventMissing_;
}

bool ShareMemVFrame::WriteTo(uint32_t frameidx, uint32_t width, uint32_t height,
                             const std::vector<uint8_t>& picture) {
  return WriteWith(frameidx, width, height, picture.size(), [&picture](uint8_t* dst) {
    if (!picture.empty()) std::memcpy(dst, picture.data(), picture.size());
    return true;
  });
}

bool ShareMemVFrame::WriteWith(uint32_t frameidx, uint32_t width, uint32_t height, size_t length,
                               const std::function<bool(uint8_t* dst)>& fill) {
  if (length > kVFrameMaxPicture) {
    LOG(ERROR) << "memory VFRAME too large";
    return false;
  }
  if ((!view_ || !event_->IsValid()) && std::chrono::steady_clock::now() >= nextTry_) Map(true);
  if (!view_) {
    // Why the block is missing was said when it was made; one line per
    // picture would say it 30 times a second.
    if (uint64_t skipped = 0; missingBlockLog_.Allow(&skipped))
      LOG(ERROR) << "memory OpenView fail:" << ENOENT << VELK::sLog::SkippedNote(skipped);
    return false;
  }
  const uint8_t slot = static_cast<uint8_t>((writeCounter_.fetch_add(1) + 1) % kVFrameSlotCount);
  uint8_t* slotBase = view_ + kVFrameSlotOffset + slot * kVFrameSlotSize;

  VFrameShmWriteBegin(view_);
  const bool filled = fill(slotBase + sizeof(VFrameSlotHeader));
  VFrameSlotHeader h{};
  h.width = static_cast<uint16_t>(width);
  h.height = static_cast<uint16_t>(height);
  h.length = filled ? static_cast<uint32_t>(length) : 0;
  h.frameidx = frameidx;
  std::memcpy(slotBase, &h, sizeof h);
  VFrameShmWriteEnd(view_);
  if (!filled) return false;

  // A picture no reader is told of is not published. An event that cannot
  // be set (its shared state cut short) is let go and made again with the
  // next picture.
  if (!event_->Set()) {
    if (event_->IsValid()) {
      LOG(ERROR) << "memory event " << eventName_ << " cannot be set; it is made again";
      event_->Close();
    }
    return false;
  }
  return true;
}
