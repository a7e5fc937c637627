// The device's side of the bridge message format: reading the PC's masked
// messages and masking the device's own commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace bridge_peer {

struct PcMessage {
  int length = 0;       // total length from the 2-byte header
  int marker = 0;       // byte 2
  int sequence = 0;     // 15-bit sequence number
  uint8_t mac[6] = {};  // the PC's MAC
  int type = -1;        // byte 11 (-1 when the message is shorter)
  std::vector<uint8_t> body;  // bytes 12 and on
};

// Unmasks one complete message as the device reads it. `bytes` holds the
// whole message, starting with its 2-byte big-endian length.
PcMessage DecodePcMessage(const std::vector<uint8_t>& bytes);

// Masks a message of the device for a PC whose MAC ends in `pc_mac_last`.
// `plain` holds the whole message, its length in bytes 0-1 (big-endian).
std::vector<uint8_t> EncodeDeviceMessage(std::vector<uint8_t> plain, uint8_t pc_mac_last);

// The device command {length 7, marker 2, sequence, type, sub-command}.
std::vector<uint8_t> DeviceCommand(uint16_t sequence, uint8_t type, uint8_t sub, uint8_t pc_mac_last);

using velk_test::Hex;
bool ParseHex(const std::string& text, std::vector<uint8_t>* out);

}  // namespace bridge_peer
