// The pointer datagram that Panelhost sends to the bridge's UDP port.
#pragma once

#include <array>
#include <cstdint>

namespace BridgeUdpPacket {

inline constexpr int kPacketSize = 20;  // one point
inline constexpr uint16_t kLocalPort = 49175;
inline constexpr uint16_t kBridgePort = 49176;

// "VELK", 0, 2, message type 0, body length (LE), event type (low byte of
// `type`), point count 1, point index 0, x and y as big-endian floats.
std::array<uint8_t, kPacketSize> BuildPointer(int type, float x, float y);

}  // namespace BridgeUdpPacket
