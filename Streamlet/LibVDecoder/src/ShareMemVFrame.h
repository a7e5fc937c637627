// Owns the shared-memory frame block and the event that announces each new
// picture (layout in Streamlet/include/VFrameShm.h). The block is created
// (or the existing one opened) and mapped at construction, and kept mapped.
// A block that could not be made then (no room in /dev/shm, another user's
// block in the way) is tried again with a picture at most once a second;
// pictures are published from the first try that makes it. So is the event
// (no room in the named objects' folder): until it is made, a picture is
// written but not announced, and the write counts as failed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ROVAREV/src/network/udt/ShmMapping.h"
#include "Streamlet/include/VFrameShm.h"
#include "VELKLog/log_rate.h"

namespace VELK {
namespace sSubSystem {
class CAutoEvent;
}
}  // namespace VELK

class ShareMemVFrame {
 public:
  // Names default to the block and event of the system; the environment
  // variables VELK_VFRAME_SHM_NAME and VELK_VFRAME_EVENT_NAME override them
  // (tests run several pipelines side by side).
  ShareMemVFrame();
  ShareMemVFrame(const std::string& shmName, const std::string& eventName);
  ~ShareMemVFrame();
  ShareMemVFrame(const ShareMemVFrame&) = delete;
  ShareMemVFrame& operator=(const ShareMemVFrame&) = delete;

  // Publishes one picture; true when written and announced. WriteTo and
  // WriteWith are called by one thread at a time.
  bool WriteTo(uint32_t frameidx, uint32_t width, uint32_t height, const std::vector<uint8_t>& picture);

  // Publishes a picture of `length` bytes that `fill` writes straight into
  // the block (no intermediate copy), in any way (streaming stores too: the
  // block's write begin and end fence them). `fill` returns false to
  // abandon the picture; the slot then stays marked as not valid for readers.
  bool WriteWith(uint32_t frameidx, uint32_t width, uint32_t height, size_t length,
                 const std::function<bool(uint8_t* dst)>& fill);

  bool IsMapped() const { return view_ != nullptr; }
  const std::string& ShmName() const { return shmName_; }
  const std::string& EventName() const { return eventName_; }

  static std::string DefaultShmName();
  static std::string DefaultEventName();

 private:
  // Makes the event and makes and maps the block, whichever is missing;
  // true when both are there. `again`: a later try, whose failure is logged
  // only when it differs from the one logged last.
  bool Map(bool again);

  std::string shmName_;
  std::string eventName_;
  std::atomic<uint8_t> writeCounter_{0};
  std::shared_ptr<VELK::sSubSystem::CAutoEvent> event_;
  VELK::sNetwork::ShmHandle block_;
  uint8_t* view_ = nullptr;
  VELK::sLog::LineBudget missingBlockLog_{1, std::chrono::seconds(10)};
  std::chrono::steady_clock::time_point nextTry_{};
  std::string lastFailure_;
  bool eventMissing_ = false;  // said once until it is made
};
