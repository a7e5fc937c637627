/*
 * Builds the fixed 20-byte pointer datagram: magic and header bytes, event type, one point at
 * index 0, and its coordinates written most significant byte first, with the body length
 * little-endian.
 */
#include "PANELHOST/src/BridgeUdpPacket.h"

#include <bit>

namespace BridgeUdpPacket {
namespace {
void PutFloatBE(uint8_t* p, float v) {
  const uint32_t bits = std::bit_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(bits >> 24);
  p[1] = static_cast<uint8_t>(bits >> 16);
  p[2] = static_cast<uint8_t>(bits >> 8);
  p[3] = static_cast<uint8_t>(bits);
}
}  // namespace

std::array<uint8_t, kPacketSize> BuildPointer(int type, float x, float y) {
  std::array<uint8_t, kPacketSize> b{};
  b[0] = 'V';
  b[1] = 'E';
  b[2] = 'L';
  b[3] = 'K';
  b[4] = 0;
  b[5] = 2;
  b[6] = 0;  // pointer event
  b[9] = static_cast<uint8_t>(type & 0xff);
  b[10] = 1;  // point count
  b[11] = 0;  // index of the point
  PutFloatBE(&b[12], x);
  PutFloatBE(&b[16], y);
  // The body is everything after the 9-byte header: 20 - 9 = 11, so b[7] is 11 and b[8] is 0.
  const uint16_t bodyLength = kPacketSize - 9;
  b[7] = static_cast<uint8_t>(bodyLength & 0xff);
  b[8] = static_cast<uint8_t>(bodyLength >> 8);
  return b;
}

}  // namespace BridgeUdpPacket
