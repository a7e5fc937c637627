// Reading side of the shared-memory frame block that Streamlet writes.
// Opens the block and its frame-ready event, waits for frames and copies one
// frame into a Qt video frame after checking its header against the block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <QVideoFrame>

#include "Streamlet/include/VFrameShm.h"

struct stat;

namespace platform {
class NamedEvent;
}

class VFrameReader {
 public:
  enum class Wait { kSignalled, kTimeout, kFailed };
  enum class Read { kOk, kInvalid, kBusy, kTorn, kNoFrame };

  struct Info {
    uint8_t slot = 0;
    uint32_t frameIdx = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t length = 0;
  };

  VFrameReader(std::string shmName = kVFrameShmName, std::string eventName = kVFrameEventName);
  ~VFrameReader();

  bool connected() const;
  // Opens the block (checking its owner, its mode, its size and that its
  // pages are reserved before it is mapped) and the event; logs failures.
  bool connect();
  void release();
  Wait wait(int timeoutMs);
  // Reads the current frame. kInvalid: bad header (logged); kBusy/kTorn: the
  // writer was at work, try again at the next event; kNoFrame: the video
  // frame could not be mapped.
  Read read(QVideoFrame& out, Info& info);

  const std::string& eventName() const { return m_eventName; }
  // NV12 size of a picture of w x h (chroma rounded up for odd sizes).
  static size_t Nv12Size(size_t w, size_t h);

 private:
  bool trusted(const struct stat& st) const;

  std::string m_shmName;
  std::string m_eventName;
  int m_fd = -1;
  const uint8_t* m_view = nullptr;
  size_t m_viewSize = 0;
  std::unique_ptr<platform::NamedEvent> m_event;
};
