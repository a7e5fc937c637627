// The optional 8-byte transport header in front of a stream datagram and
// its RC4-enciphered form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace VELK {
namespace sNetwork {

#pragma pack(push, 1)
struct UdtHeader {
  uint16_t magic;  // kUdtMagicAck or kUdtMagicNoAck; anything else: no header
  uint16_t ackid;  // second number of the acknowledgement event name
  uint16_t seq;    // first number of the acknowledgement event name
  uint16_t reserved;
};
#pragma pack(pop)
static_assert(sizeof(UdtHeader) == 8, "transport header is 8 bytes");

constexpr uint16_t kUdtMagicAck = 0x4455;    // "UD": sender waits for the ack event
constexpr uint16_t kUdtMagicNoAck = 0x4955;  // "UI": no acknowledgement

// The published RC4 stream cipher: keys a fresh state and combines the
// keystream with `len` bytes in place.
void Rc4Crypt(const std::string& key, uint8_t* data, size_t len);

// The key the header is enciphered with: the environment variable
// VELK_UDT_RC4_KEY when set and not empty, else the device's key "Tq7vXe".
const std::string& UdtCipherKey();

struct UdtDatagram {
  uint16_t magic = 0;
  uint16_t ackid = 0;
  uint16_t seq = 0;
  std::string payload;  // bytes after the header; empty when there is none
};

// Deciphers the first 8 bytes of a datagram of 8 bytes or more and reads
// magic, ackid and seq; the payload is bytes 8 to the end. Shorter
// datagrams give magic 0 and an empty payload.
UdtDatagram UdtDecrypt(const char* data, size_t len, const std::string& key);

// Tells whether bytes form one payload the receiver can use.
using UdtPayloadCheck = std::function<bool(const char* data, size_t len)>;

// Splits a received datagram by the header rule: with magic "UD" or "UI"
// the payload follows the header, otherwise the whole datagram is the
// payload and magic is reported as read. Returns true for "UD" (the caller
// acknowledges).
// A datagram without header can decipher to "UD" or "UI" by chance. With a
// check, such a datagram whose bytes after the header are no usable payload
// while the whole datagram is one, is taken as headerless.
bool UdtSplit(const char* data, size_t len, const std::string& key, UdtDatagram& out,
              const UdtPayloadCheck& check = nullptr);

// Name of the event a "UD" sender waits on: "Global\velk_udt_seq:%08x-%04x".
std::string UdtAckEventName(uint16_t seq, uint16_t ackid);

}  // namespace sNetwork
}  // namespace VELK
