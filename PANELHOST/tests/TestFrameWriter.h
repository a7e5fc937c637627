// A writer of the shared-memory frame block, as the stream plug-in writes
// it, for the reader's tests.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Streamlet/include/VFrameShm.h"
#include "platform/named_event.h"

// Creates a POSIX shared-memory block and an auto-reset named event, then fills the block's slot
// header and picture area between VFrameShmWriteBegin and VFrameShmWriteEnd and sets the event, so
// that a reader under test can wait on the event and then read one frame. The constructor unlinks
// any block of the same name first, so each writer starts from a new zero-filled object, and the
// destructor unmaps, closes and unlinks it again. write and writeRaw use m_view directly, so a
// test checks ok() before calling them.
class TestFrameWriter {
 public:
  TestFrameWriter(std::string shmName, std::string eventName, size_t blockSize = kVFrameBlockSize)
      : m_shmName(std::move(shmName)), m_eventName(std::move(eventName)), m_size(blockSize) {
    // Removing a block left by an earlier run makes the open below create a new object instead of
    // reusing old contents.
    shm_unlink(("/" + m_shmName).c_str());
    m_fd = shm_open(("/" + m_shmName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // On any failure the constructor returns with m_view null and no event, which ok() reports as
    // false; posix_fallocate reserves the storage before the mapping is touched.
    if (m_fd < 0 || ftruncate(m_fd, off_t(m_size)) != 0 || posix_fallocate(m_fd, 0, off_t(m_size)) != 0) return;
    void* p = mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
    if (p == MAP_FAILED) return;
    m_view = static_cast<uint8_t*>(p);
    m_event.Create(m_eventName, platform::NamedEvent::Kind::kAutoReset, false);
  }
  ~TestFrameWriter() {
    if (m_view) munmap(m_view, m_size);
    if (m_fd >= 0) close(m_fd);
    shm_unlink(("/" + m_shmName).c_str());
  }

  bool ok() const { return m_view != nullptr && m_event.IsOpen(); }
  const std::string& shmName() const { return m_shmName; }
  const std::string& eventName() const { return m_eventName; }
  uint8_t* view() { return m_view; }
  platform::NamedEvent& event() { return m_event; }

  // Publishes one picture the way the plug-in does and sets the event.
  void write(uint32_t frameIdx, uint32_t width, uint32_t height, const std::vector<uint8_t>& pic) {
    writeRaw(frameIdx, width, height, uint32_t(pic.size()), pic);
  }
  // Any header, also a hostile one; copies at most what fits.
  void writeRaw(uint32_t frameIdx, uint32_t width, uint32_t height, uint32_t length,
                const std::vector<uint8_t>& pic, bool signal = true) {
    VFrameShmWriteBegin(m_view);
    // Width and height are cut to 16 bits, so a width of 70000 arrives as 4464 (70000 - 65536).
    VFrameSlotHeader h{frameIdx, uint16_t(width), uint16_t(height), length};
    std::memcpy(m_view + kVFrameSlotOffset, &h, sizeof h);
    // The header's length may claim more than is copied here, which is how a test builds a header
    // that lies about the picture size.
    const size_t room = kVFrameBlockSize - kVFramePictureOffset;
    std::memcpy(m_view + kVFramePictureOffset, pic.data(), std::min(pic.size(), room));
    VFrameShmWriteEnd(m_view);
    // With signal false a test can change the block without waking the reader.
    if (signal) m_event.Set();
  }

  // NV12 test picture: luma rows r + seed, chroma bytes 128 + seed.
  static std::vector<uint8_t> Pattern(size_t w, size_t h, uint8_t seed) {
    // Luma takes w*h bytes and interleaved chroma takes two bytes per 2x2 block, rounding odd
    // sides up: for 3x3 that is 9 + 2*2*2 = 17 bytes.
    std::vector<uint8_t> pic(w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2));
    // Row r gets the byte r + seed, wrapping modulo 256.
    for (size_t r = 0; r < h; ++r) std::memset(pic.data() + r * w, uint8_t(r + seed), w);
    std::memset(pic.data() + w * h, uint8_t(128 + seed), pic.size() - w * h);
    return pic;
  }

 private:
  std::string m_shmName;
  std::string m_eventName;
  size_t m_size;
  int m_fd = -1;
  uint8_t* m_view = nullptr;
  platform::NamedEvent m_event;
};
