// vframe_reader: reads pictures from the shared-memory frame block the way
// a display does, and checks them.
//
//   vframe_reader [--shm NAME] [--event NAME] [--count N] [--timeout-ms T]
//                 [--ref FILE --width W --height H] [--out FILE]
//                 [--event-only 1]
//
// Waits for the frame event (or polls the block's write sequence when the
// event cannot be opened; with --event-only 1 a picture is taken only when
// the event woke the reader, as Panelhost's reader does), copies each
// picture under the torn-frame guard
// and prints "frame idx=.. w=.. h=.. len=.. ref=.." per new picture. With
// --ref (raw NV12 pictures of W x H, as the ffmpeg CLI writes them) every
// picture must equal one of the reference pictures, in increasing order;
// ref= names which. Exit 0 after N pictures, 1 on a mismatch, 2 on time-out.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Streamlet/include/VFrameShm.h"
#include "platform/named_event.h"
#include "tests/peers/stream/annexb.h"

namespace {
uint64_t Fnv(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}
}  // namespace

int main(int argc, char** argv) {
  std::string shm = kVFrameShmName, event = kVFrameEventName, ref, out;
  long count = 1, timeoutMs = 30000;
  unsigned width = 0, height = 0;
  bool eventOnly = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--shm") shm = v;
    else if (a == "--event") event = v;
    else if (a == "--count") count = std::atol(v);
    else if (a == "--timeout-ms") timeoutMs = std::atol(v);
    else if (a == "--ref") ref = v;
    else if (a == "--width") width = static_cast<unsigned>(std::atoi(v));
    else if (a == "--height") height = static_cast<unsigned>(std::atoi(v));
    else if (a == "--out") out = v;
    else if (a == "--event-only") eventOnly = std::atoi(v) != 0;
  }
  std::unordered_map<uint64_t, long> refIndex;
  if (!ref.empty()) {
    std::string data;
    const size_t size = static_cast<size_t>(width) * height * 3 / 2;
    if (!streampeer::ReadFile(ref, data) || size == 0 || data.size() % size != 0) {
      std::fprintf(stderr, "bad reference\n");
      return 2;
    }
    for (size_t i = 0; i < data.size() / size; ++i)
      refIndex.emplace(Fnv(reinterpret_cast<const uint8_t*>(data.data()) + i * size, size), static_cast<long>(i));
  }
  FILE* outFile = out.empty() ? nullptr : std::fopen(out.c_str(), "wb");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const uint8_t* view = nullptr;
  platform::NamedEvent ev;
  while (!view) {
    const int fd = shm_open(("/" + shm).c_str(), O_RDONLY | O_NONBLOCK, 0);  // a FIFO at the name holds nobody
    if (fd >= 0) {
      void* v = mmap(nullptr, kVFrameBlockSize, PROT_READ, MAP_SHARED, fd, 0);
      close(fd);
      if (v != MAP_FAILED) view = static_cast<const uint8_t*>(v);
    }
    if (!view) {
      if (std::chrono::steady_clock::now() > deadline) return 2;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::vector<uint8_t> pic(kVFrameMaxPicture);
  uint32_t lastSeq = VFrameShmReadBegin(view);
  long got = 0, lastRef = -1;
  while (got < count) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "timeout after %ld pictures\n", got);
      return 2;
    }
    if (!ev.IsOpen()) ev.Open(event);
    bool woken = false;
    if (ev.IsOpen()) {
      woken = ev.Wait(200) == platform::NamedEvent::kWaitObject0;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(eventOnly ? 20 : 2));
    }
    if (eventOnly && !woken) continue;
    const uint32_t s1 = VFrameShmReadBegin(view);
    if (s1 == lastSeq || (s1 & 1u)) continue;
    const VFrameSlotHeader h = VFrameShmLoadHeader(view, view[0]);
    if (h.width == 0 || h.height == 0 || h.length == 0 || h.length > kVFrameMaxPicture) continue;
    std::memcpy(pic.data(), VFrameShmPicture(view, view[0]), h.length);
    if (!VFrameShmReadValid(view, s1)) continue;  // torn: wait for the next one
    lastSeq = s1;
    ++got;
    long r = -1;
    if (!ref.empty()) {
      auto it = refIndex.find(Fnv(pic.data(), h.length));
      if (it == refIndex.end() || h.width != width || h.height != height) {
        std::printf("mismatch idx=%u w=%u h=%u len=%u\n", h.frameidx, h.width, h.height, h.length);
        return 1;
      }
      r = it->second;
      if (r <= lastRef) {
        std::printf("out of order idx=%u ref=%ld after %ld\n", h.frameidx, r, lastRef);
        return 1;
      }
      lastRef = r;
    }
    if (outFile) std::fwrite(pic.data(), 1, h.length, outFile);
    std::printf("frame idx=%u w=%u h=%u len=%u ref=%ld\n", h.frameidx, h.width, h.height, h.length, r);
    std::fflush(stdout);
  }
  if (outFile) std::fclose(outFile);
  return 0;
}
