// The shared-memory frame block through which Streamlet publishes decoded
// pictures and Panelhost reads them. Header-only; depends on nothing but the
// standard library (and, on x86, the compiler's SSE header for the writer's
// store fence), so both the writer and any reader include it as is.
//
// Block "velk_vframe_header_2025_05_19" (POSIX: shm_open("/velk_vframe_header_2025_05_19")),
// 12441664 bytes, little-endian:
//
//   offset 0         u8    slot index (always 0: there is one slot)
//   offset 1         VFrameSlotHeader (12 bytes, packed):
//                      u32 frame index, u16 width, u16 height, u32 length
//   offset 13        length bytes of NV12: Y plane (width*height) then the
//                    interleaved UV plane, rows packed without padding
//   offset 12441613  unused
//   offset 12441616  u32 write sequence (see below), naturally aligned
//   offset 12441620  unused up to the end of the block
//
// After each picture the writer sets the auto-reset event
// "velk_vframe_event_2025_05_19".
//
// Torn-frame guard. The writer overwrites the one slot in place while a
// reader may be copying it, so the block carries a sequence counter in its
// otherwise unused tail (the layout above is unchanged for readers that
// ignore it). The counter is even while the slot is stable and odd while a
// write is in progress:
//
//   writer:  VFrameShmWriteBegin: seq = s + 1 (odd) -> release fence and
//              store fence
//            write the picture, then the slot header
//            VFrameShmWriteEnd: store fence -> seq = s + 2 (even, release
//              store)
//            set the event
//
// The fences are in the write begin and end, not in whatever writes the
// picture: a picture written with streaming (non-temporal) stores, as the
// writer's NV12 conversion and a C library's copy of a large block do, may
// otherwise pass the stores around it on x86 (ordinary stores are kept in
// order there, these are not). The store fence (sfence) after the odd value
// keeps "being written" ahead of every byte of the picture, the one before
// the even value keeps "complete" behind the last of them; the release
// fence and the release store order the ordinary stores for the compiler
// and for processors with weaker ordering.
//
// Read protocol (what a reader must do for every frame):
//   1. s1 = VFrameShmReadBegin(view). When s1 is odd a write is running:
//      skip this frame (the writer sets the event again when it is done).
//   2. Read the slot header once (VFrameShmLoadHeader) and check it
//      (width != 0, height != 0, 1 <= length <= kVFrameMaxPicture).
//   3. Copy at most `length` picture bytes (the sizes taken in step 2) out of
//      the block into the reader's own buffer.
//   4. If !VFrameShmReadValid(view, s1) the writer touched the slot during
//      the copy: discard the copy and wait for the next event. Otherwise the
//      copy is a whole picture and may be shown.
// A fresh block reads seq 0 with an all-zero header, which step 2 rejects.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#pragma pack(push, 1)
struct VFrameSlotHeader {
  uint32_t frameidx;
  uint16_t width;
  uint16_t height;
  uint32_t length;
};
#pragma pack(pop)
static_assert(sizeof(VFrameSlotHeader) == 12, "slot header is 12 bytes");

inline constexpr char kVFrameShmName[] = "velk_vframe_header_2025_05_19";
inline constexpr char kVFrameEventName[] = "velk_vframe_event_2025_05_19";
// Name of the block for shm_open.
inline constexpr char kVFrameShmPosixName[] = "/velk_vframe_header_2025_05_19";

inline constexpr size_t kVFrameMaxPicture = 12441600;  // 3840 x 2160 NV12
inline constexpr size_t kVFrameBlockSize = 12441664;   // largest picture + 64
inline constexpr size_t kVFrameSlotCount = 1;
inline constexpr size_t kVFrameSlotSize = sizeof(VFrameSlotHeader) + kVFrameMaxPicture;
inline constexpr size_t kVFrameSlotIndexOffset = 0;
inline constexpr size_t kVFrameSlotOffset = 1;  // slot i at 1 + i * kVFrameSlotSize
inline constexpr size_t kVFramePictureOffset = kVFrameSlotOffset + sizeof(VFrameSlotHeader);
inline constexpr size_t kVFrameSeqOffset = 12441616;

static_assert(kVFrameSlotOffset + kVFrameSlotCount * kVFrameSlotSize <= kVFrameSeqOffset,
              "sequence counter lies behind the slot");
static_assert(kVFrameSeqOffset % alignof(uint32_t) == 0 &&
                  kVFrameSeqOffset + sizeof(uint32_t) <= kVFrameBlockSize,
              "sequence counter is aligned and inside the block");

// The sequence counter of a mapped block (view = start of the mapping).
inline std::atomic_ref<uint32_t> VFrameShmSeq(void* view) {
  return std::atomic_ref<uint32_t>(
      *reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(view) + kVFrameSeqOffset));
}
inline std::atomic_ref<uint32_t> VFrameShmSeq(const void* view) {
  return VFrameShmSeq(const_cast<void*>(view));
}
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free,
              "the counter is shared between processes and must be lock-free");

// --- reader side ---------------------------------------------------------

// Step 1: the counter before the copy; odd means a write is in progress.
inline uint32_t VFrameShmReadBegin(const void* view) {
  return VFrameShmSeq(view).load(std::memory_order_acquire);
}

// Step 2: the header of slot `slot` (the reader takes the slot index from
// byte 0 and should check it is below kVFrameSlotCount).
inline VFrameSlotHeader VFrameShmLoadHeader(const void* view, uint8_t slot = 0) {
  VFrameSlotHeader h;
  std::memcpy(&h, static_cast<const uint8_t*>(view) + kVFrameSlotOffset + slot * kVFrameSlotSize,
              sizeof h);
  return h;
}

// The picture bytes of slot `slot`.
inline const uint8_t* VFrameShmPicture(const void* view, uint8_t slot = 0) {
  return static_cast<const uint8_t*>(view) + kVFramePictureOffset + slot * kVFrameSlotSize;
}

// Step 4: true when the bytes copied since VFrameShmReadBegin returned `begin`
// form one whole picture.
inline bool VFrameShmReadValid(const void* view, uint32_t begin) {
  if (begin & 1u) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return VFrameShmSeq(view).load(std::memory_order_relaxed) == begin;
}

// --- writer side (Streamlet) ----------------------------------------------

// Orders every store before it ahead of every store after it, streaming
// stores included (see the protocol above).
inline void VFrameShmStoreFence() {
#if defined(__SSE__)
  _mm_sfence();
#endif
}

// Marks the slot as being written; the picture and header may follow,
// written in any way.
inline void VFrameShmWriteBegin(void* view) {
  auto seq = VFrameShmSeq(view);
  const uint32_t s = seq.load(std::memory_order_relaxed);
  // Next odd value (also after a writer that died half-way left it odd).
  seq.store((s & 1u) ? s + 2u : s + 1u, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  VFrameShmStoreFence();
}

// Marks the slot as complete, after the last byte of the picture and header.
inline void VFrameShmWriteEnd(void* view) {
  VFrameShmStoreFence();
  auto seq = VFrameShmSeq(view);
  const uint32_t s = seq.load(std::memory_order_relaxed);
  seq.store((s | 1u) + 1u, std::memory_order_release);  // next even value
}
