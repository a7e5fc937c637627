// The two fixed key bytes of the bridge link. The device masks and unmasks
// with the same values: change them only together with the device firmware.
#pragma once

#include <cstdint>

namespace ferrylink {

// Mixed into byte 3 (low byte of the sequence number) of every masked message.
inline constexpr uint8_t kLinkKey1 = 0x5A;
// Mixed into byte 4 (high byte of the sequence number) of every masked message.
inline constexpr uint8_t kLinkKey2 = 0xA7;

}  // namespace ferrylink
