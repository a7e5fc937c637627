/*
 * Reads and writes the bridge's masked messages from the device's side. Each message starts with a
 * 2-byte big-endian length and a marker byte; for marker 2, a sequence follows whose two bytes are
 * XORed with the two link keys. Every later byte is XOR-masked with a counter seeded from the
 * sequence's high byte. The PC's messages also fold their MAC's last byte into the mask past the
 * MAC, and the device's messages fold in the PC's MAC byte that the caller passes. ParseHex turns
 * test hex text into bytes.
 */
#include "tests/peers/bridge/device_codec.h"

#include <cctype>

#include "Ferrylink/src/link_key.h"

namespace bridge_peer {

PcMessage DecodePcMessage(const std::vector<uint8_t>& bytes) {
  PcMessage m;
  std::vector<uint8_t> b = bytes;
  // Fields are filled only as far as the bytes reach, so a truncated message returns with the
  // remaining fields at their defaults.
  if (b.size() < 2) return m;
  m.length = (b[0] << 8) | b[1];
  if (b.size() < 3) return m;
  m.marker = b[2];
  // Another marker, or fewer than 11 bytes, leaves sequence, MAC, type and body unset.
  if (m.marker != 2 || b.size() < 11) return m;
  // Sequence: low byte keyed with the first link key, high byte with the second.
  b[3] ^= ferrylink::kLinkKey1;
  b[4] ^= ferrylink::kLinkKey2;
  // The unkeyed high byte seeds every later mask. For example, high 0x01 masks byte 5 with 0x01
  // and byte 10 with 0x06.
  const uint8_t high = b[4];
  m.sequence = b[3] | (b[4] << 8);
  // The MAC carries only the position mask; everything after it also the
  // MAC's last byte.
  for (size_t i = 5; i <= 10; ++i) b[i] ^= static_cast<uint8_t>(high + i - 5);
  for (int i = 0; i < 6; ++i) m.mac[i] = b[5 + i];
  // Read after unmasking, so the PC's real MAC byte, not its masked form, joins the body mask.
  const uint8_t k = b[10];
  for (size_t i = 11; i < b.size(); ++i) b[i] ^= static_cast<uint8_t>(high + i - 5) ^ k;
  if (b.size() >= 12) {
    m.type = b[11];
    m.body.assign(b.begin() + 12, b.end());
  }
  return m;
}

std::vector<uint8_t> EncodeDeviceMessage(std::vector<uint8_t> plain, uint8_t pc_mac_last) {
  // Messages that are too short or have another marker come back unchanged.
  if (plain.size() < 5 || plain[2] != 2) return plain;
  // Taken before keying, matching the decoder, which takes it after unkeying.
  const uint8_t high = plain[4];
  // The device's messages carry no MAC, so masking starts at the type byte (byte 5) with counter
  // offset 0.
  for (size_t i = 5; i < plain.size(); ++i) plain[i] ^= static_cast<uint8_t>(high + i - 5) ^ pc_mac_last;
  plain[3] ^= ferrylink::kLinkKey1;
  plain[4] ^= ferrylink::kLinkKey2;
  return plain;
}

std::vector<uint8_t> DeviceCommand(uint16_t sequence, uint8_t type, uint8_t sub, uint8_t pc_mac_last) {
  // Length 7 is the whole message's size. Sequence 0x0102 puts 0x02 in byte 3 and 0x01 in byte 4.
  std::vector<uint8_t> plain = {0, 7, 2, static_cast<uint8_t>(sequence & 0xFF),
                                static_cast<uint8_t>(sequence >> 8), type, sub};
  return EncodeDeviceMessage(plain, pc_mac_last);
}

bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
  out->clear();
  // An odd-length string fails; an empty one succeeds with `out` empty. On a bad digit, `out`
  // keeps the bytes parsed before it.
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    if (!isxdigit(static_cast<unsigned char>(text[i])) ||
        !isxdigit(static_cast<unsigned char>(text[i + 1]))) {
      return false;
    }
    out->push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return true;
}

}  // namespace bridge_peer
