// The shared-memory frame block as Panelhost reads it: slot index, slot
// header, write sequence and picture bytes all come from another process.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QVideoFrame>
#include <cstdint>
#include <cstring>
#include <string>

#include "PANELHOST/src/VFrameReader.h"
#include "fuzz/fuzz_support.h"
#include "platform/named_event.h"

namespace {

struct Block {
  uint8_t* view = nullptr;
  platform::NamedEvent event;  // held so that the reader can open it
  VFrameReader* reader = nullptr;
};

Block* Setup() {
  auto* b = new Block();
  const std::string name = "velk_fuzz_vframe_" + std::to_string(getpid());
  const std::string event = name + "_event";
  const int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  FUZZ_EXPECT(fd >= 0);
  // Every page taken, as the writer does: the reader maps no block with holes.
  FUZZ_EXPECT(posix_fallocate(fd, 0, static_cast<off_t>(kVFrameBlockSize)) == 0);
  void* p = mmap(nullptr, kVFrameBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  FUZZ_EXPECT(p != MAP_FAILED);
  close(fd);
  b->view = static_cast<uint8_t*>(p);
  FUZZ_EXPECT(b->event.Create(event, platform::NamedEvent::Kind::kAutoReset, false));
  b->reader = new VFrameReader(name, event);
  const bool connected = b->reader->connect();
  shm_unlink(("/" + name).c_str());  // both mappings stay; nothing is left behind
  FUZZ_EXPECT(connected);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velk_fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Block* block = Setup();
  // input: 4 bytes write sequence, 13 bytes slot index and header, then
  // the start of the picture
  uint8_t* view = block->view;
  uint32_t seq = 0;
  std::memcpy(&seq, data, std::min<size_t>(size, 4));
  VFrameShmSeq(view).store(seq);
  const size_t head = size > 4 ? std::min<size_t>(size - 4, kVFramePictureOffset) : 0;
  std::memset(view, 0, kVFramePictureOffset);
  if (head) std::memcpy(view, data + 4, head);
  if (size > 4 + kVFramePictureOffset)
    std::memcpy(view + kVFramePictureOffset, data + 4 + kVFramePictureOffset, size - 4 - kVFramePictureOffset);

  QVideoFrame frame;
  VFrameReader::Info info;
  const VFrameReader::Read r = block->reader->read(frame, info);
  if (r == VFrameReader::Read::kOk) {
    FUZZ_EXPECT(info.slot < kVFrameSlotCount);
    FUZZ_EXPECT(info.length == VFrameReader::Nv12Size(info.width, info.height));
    FUZZ_EXPECT(info.length <= kVFrameMaxPicture);
    FUZZ_EXPECT(frame.width() == info.width && frame.height() == info.height);
  }
  return 0;
}
