/*
 * Deciphers the optional 8-byte transport header with RC4, decides whether a received datagram
 * carries it, and names the event an acknowledging sender waits on. UdtSplit runs UdtDecrypt
 * first, then uses the magic and an optional payload check to choose between a header followed by
 * a payload and a whole datagram taken as payload.
 */
#include "ROVAREV/src/network/udt/UdtHeader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace VELK {
namespace sNetwork {

void Rc4Crypt(const std::string& key, uint8_t* data, size_t len) {
  // An empty key leaves the data unchanged; without this return the key schedule would compute
  // key[i % 0].
  if (key.empty()) return;
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + static_cast<uint8_t>(key[i % key.size()])) & 0xff;
    std::swap(s[i], s[j]);
  }
  for (size_t n = 0, i = 0, j = 0; n < len; ++n) {
    i = (i + 1) & 0xff;
    j = (j + s[i]) & 0xff;
    std::swap(s[i], s[j]);
    data[n] ^= s[(s[i] + s[j]) & 0xff];
  }
}

const std::string& UdtCipherKey() {
  static const std::string key = [] {
    const char* env = std::getenv("VELK_UDT_RC4_KEY");
    return std::string(env && *env ? env : "Tq7vXe");
  }();
  return key;
}

UdtDatagram UdtDecrypt(const char* data, size_t len, const std::string& key) {
  UdtDatagram d;
  if (len < sizeof(UdtHeader)) return d;
  uint8_t head[sizeof(UdtHeader)];
  std::memcpy(head, data, sizeof head);
  Rc4Crypt(key, head, sizeof head);
  // Fields are little-endian: bytes 01 02 give 0x0201.
  d.magic = static_cast<uint16_t>(head[0] | head[1] << 8);
  d.ackid = static_cast<uint16_t>(head[2] | head[3] << 8);
  d.seq = static_cast<uint16_t>(head[4] | head[5] << 8);
  d.payload.assign(data + sizeof head, len - sizeof head);
  return d;
}

bool UdtSplit(const char* data, size_t len, const std::string& key, UdtDatagram& out,
              const UdtPayloadCheck& check) {
  out = UdtDecrypt(data, len, key);
  if (out.magic == kUdtMagicAck || out.magic == kUdtMagicNoAck) {
    // The datagram counts as headerless only when a check exists, rejects the bytes after the
    // header and accepts the whole datagram; with no check, a matching magic always counts as a
    // header.
    const bool headerless = check && !check(out.payload.data(), out.payload.size()) && check(data, len);
    if (!headerless) return out.magic == kUdtMagicAck;
  }
  out.payload.assign(data, len);
  return false;
}

std::string UdtAckEventName(uint16_t seq, uint16_t ackid) {
  char name[64];
  std::snprintf(name, sizeof name, "Global\\velk_udt_seq:%08x-%04x", static_cast<unsigned>(seq),
                static_cast<unsigned>(ackid));
  return name;
}

}  // namespace sNetwork
}  // namespace VELK
