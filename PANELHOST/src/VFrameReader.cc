#include "PANELHOST/src/VFrameReader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "VELKLog/log.h"
#include "platform/named_event.h"
#include "platform/owner_only.h"

namespace {

// Rows of `rowBytes` packed in `src` into rows `stride` apart: one block copy
// when the plane has no padding.
void CopyPlane(uint8_t* dst, size_t stride, const uint8_t* src, size_t rowBytes, size_t rows) {
  if (stride == rowBytes) {
    std::memcpy(dst, src, rowBytes * rows);
    return;
  }
  for (size_t r = 0; r < rows; ++r) std::memcpy(dst + r * stride, src + r * rowBytes, rowBytes);
}

}  // namespace

VFrameReader::VFrameReader(std::string shmName, std::string eventName)
    : m_shmName(std::move(shmName)), m_eventName(std::move(eventName)) {}

VFrameReader::~VFrameReader() { release(); }

size_t VFrameReader::Nv12Size(size_t w, size_t h) {
  return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}

bool VFrameReader::connected() const { return m_view && m_event && m_event->IsOpen(); }

void VFrameReader::release() {
  if (m_view) munmap(const_cast<uint8_t*>(m_view), m_viewSize);
  m_view = nullptr;
  m_viewSize = 0;
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_event.reset();
}

bool VFrameReader::trusted(const struct stat& st) const {
  if (!S_ISREG(st.st_mode)) {
    LOG(ERROR) << "MapViewOfFile failed: block " << m_shmName << " " << platform::FileKind(st.st_mode)
               << ", not a shared-memory block, owned by uid " << st.st_uid << ", not read";
    return false;
  }
  // The picture is the desktop user's: only a block of our own user that
  // nobody else can open is read (the writer makes anew any other).
  if (platform::NotOursAlone(st).empty()) return true;
  LOG(ERROR) << "MapViewOfFile failed: block " << m_shmName << " owned by uid " << st.st_uid << " with mode "
             << platform::OctalMode(st.st_mode) << ", not read (ours: uid " << geteuid() << ", mode 0600)";
  return false;
}

bool VFrameReader::connect() {
  if (m_fd < 0) {
    // Without waiting: any user may put a FIFO at the block's name in
    // /dev/shm, and an open of one for reading would wait for a writer (and
    // Panelhost's quit, which joins this thread, with it).
    m_fd = shm_open(("/" + m_shmName).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    if (m_fd < 0) {
      LOG(ERROR) << "OpenFileMappingA [" << m_shmName << "] failed: " << errno;
      return false;
    }
  }
  if (!m_view) {
    struct stat st {};
    if (fstat(m_fd, &st) != 0 || !trusted(st)) {
      close(m_fd);
      m_fd = -1;
      return false;
    }
    // A block smaller than the frame layout would fault on access: refuse it.
    if (st.st_size < static_cast<off_t>(kVFrameBlockSize)) {
      LOG(ERROR) << "MapViewOfFile failed: block size " << st.st_size << " below "
                 << kVFrameBlockSize;
      close(m_fd);
      m_fd = -1;
      return false;
    }
    // /dev/shm takes a page when it is first touched, reading included, and
    // any user can fill it: reading a page the block does not hold yet then
    // ends the process with SIGBUS. The writer reserves every page before
    // it writes; a block it has not reserved (yet) is not read.
    const uint64_t reserved = static_cast<uint64_t>(st.st_blocks) * 512;
    if (reserved < kVFrameBlockSize) {
      LOG(ERROR) << "MapViewOfFile failed: block " << m_shmName << " holds " << reserved << " of its "
                 << kVFrameBlockSize << " bytes, not read until the writer has reserved them";
      close(m_fd);
      m_fd = -1;
      return false;
    }
    void* p = mmap(nullptr, kVFrameBlockSize, PROT_READ, MAP_SHARED, m_fd, 0);
    if (p == MAP_FAILED) {
      LOG(ERROR) << "MapViewOfFile failed: " << errno;
      return false;
    }
    m_view = static_cast<const uint8_t*>(p);
    m_viewSize = kVFrameBlockSize;
  }
  if (!m_event || !m_event->IsOpen()) {
    m_event = std::make_unique<platform::NamedEvent>();
    if (!m_event->Open(m_eventName)) {
      LOG(ERROR) << "OpenEventA [" << m_eventName << "] failed: " << errno
                 << (m_event->refused().empty() ? "" : ", " + m_event->refused());
      m_event.reset();
      return false;
    }
  }
  LOG(INFO) << "connect:" << m_shmName;
  return true;
}

VFrameReader::Wait VFrameReader::wait(int timeoutMs) {
  if (!m_event) return Wait::kFailed;
  const uint32_t r = m_event->Wait(static_cast<uint32_t>(timeoutMs));
  if (r == platform::NamedEvent::kWaitObject0) return Wait::kSignalled;
  if (r == platform::NamedEvent::kWaitTimeout) return Wait::kTimeout;
  return Wait::kFailed;
}

VFrameReader::Read VFrameReader::read(QVideoFrame& out, Info& info) {
  if (!m_view) return Read::kInvalid;
  const uint32_t begin = VFrameShmReadBegin(m_view);
  if (begin & 1u) return Read::kBusy;

  info = Info{};
  info.slot = m_view[kVFrameSlotIndexOffset];
  bool valid = info.slot < kVFrameSlotCount;
  size_t pictureOffset = 0;
  if (valid) {
    const VFrameSlotHeader h = VFrameShmLoadHeader(m_view, info.slot);
    info.frameIdx = h.frameidx;
    info.width = h.width;
    info.height = h.height;
    info.length = h.length;
    pictureOffset = kVFramePictureOffset + size_t(info.slot) * kVFrameSlotSize;
    valid = info.width != 0 && info.height != 0 && info.length >= 1 &&
            info.length <= kVFrameMaxPicture &&
            info.length == Nv12Size(info.width, info.height) &&
            pictureOffset + info.length <= m_viewSize;
  }
  if (!valid) {
    // A header caught in the middle of a write is not an error.
    if (!VFrameShmReadValid(m_view, begin)) return Read::kTorn;
    LOG(ERROR) << "error!!! index:" << int(info.slot) << ", w:" << info.width
               << ", h:" << info.height << ", len:" << info.length
               << ", frame_idx:" << info.frameIdx;
    return Read::kInvalid;
  }

  QVideoFrame frame(QVideoFrameFormat(QSize(info.width, info.height),
                                      QVideoFrameFormat::Format_NV12));
  if (!frame.map(QVideoFrame::WriteOnly)) return Read::kNoFrame;
  const size_t w = info.width, h = info.height;
  const size_t chromaRows = (h + 1) / 2, chromaBytes = 2 * ((w + 1) / 2);
  const uint8_t* src = m_view + pictureOffset;
  bool fits = frame.planeCount() >= 2 && size_t(frame.bytesPerLine(0)) >= w &&
              size_t(frame.bytesPerLine(1)) >= chromaBytes &&
              size_t(frame.mappedBytes(0)) >= size_t(frame.bytesPerLine(0)) * (h - 1) + w &&
              size_t(frame.mappedBytes(1)) >=
                  size_t(frame.bytesPerLine(1)) * (chromaRows - 1) + chromaBytes;
  if (fits) {
    CopyPlane(frame.bits(0), size_t(frame.bytesPerLine(0)), src, w, h);
    CopyPlane(frame.bits(1), size_t(frame.bytesPerLine(1)), src + w * h, chromaBytes, chromaRows);
  }
  frame.unmap();
  if (!fits) return Read::kNoFrame;
  if (!VFrameShmReadValid(m_view, begin)) return Read::kTorn;
  out = frame;
  return Read::kOk;
}
