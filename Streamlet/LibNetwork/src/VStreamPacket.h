// The stream packet that every datagram payload on the stream port carries:
// an 8-byte big-endian header followed by the packet body.
#pragma once

#include <cstddef>
#include <cstdint>

struct VStreamPacketHeader {
  bool video = false;     // bit 15 of the first word
  bool is_final = false;  // bit 14: last packet of the frame
  uint16_t length = 0;    // bits 0-13: packet length including the header
  uint32_t frameidx = 0;
  uint16_t pkgindx = 0;
};

constexpr size_t kVStreamPacketHeaderSize = 8;
constexpr size_t kVStreamMinPayload = 10;
constexpr uint16_t kVStreamMaxPacketLength = 0x3fff;

// Reads the header fields of a payload of at least 8 bytes.
inline VStreamPacketHeader ParseVStreamPacketHeader(const uint8_t* p) {
  VStreamPacketHeader h;
  const uint16_t w = static_cast<uint16_t>(p[0] << 8 | p[1]);
  h.video = (w & 0x8000) != 0;
  h.is_final = (w & 0x4000) != 0;
  h.length = w & kVStreamMaxPacketLength;
  h.frameidx = static_cast<uint32_t>(p[2]) << 24 | static_cast<uint32_t>(p[3]) << 16 |
               static_cast<uint32_t>(p[4]) << 8 | p[5];
  h.pkgindx = static_cast<uint16_t>(p[6] << 8 | p[7]);
  return h;
}

// What the receiver makes of a datagram's payload before joining it.
enum class VStreamPayload { kPacket, kTooSmall, kNotVideo, kBadLength };

// Checks one payload; `*h` receives its header when it has one (all but
// kTooSmall). A kPacket's body is the `h->length - 8` bytes after the header.
inline VStreamPayload CheckVStreamPayload(const uint8_t* p, size_t len, VStreamPacketHeader* h) {
  if (len < kVStreamMinPayload) return VStreamPayload::kTooSmall;
  *h = ParseVStreamPacketHeader(p);
  if (!h->video) return VStreamPayload::kNotVideo;
  if (h->length < kVStreamPacketHeaderSize || h->length > len) return VStreamPayload::kBadLength;
  return VStreamPayload::kPacket;
}

// True when the bytes are exactly one stream packet of video.
inline bool IsWholeStreamPacket(const char* data, size_t len) {
  VStreamPacketHeader h;
  return CheckVStreamPayload(reinterpret_cast<const uint8_t*>(data), len, &h) == VStreamPayload::kPacket &&
         h.length == len;
}
